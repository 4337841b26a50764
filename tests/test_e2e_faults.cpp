// bridgeperf replay under faults, end to end: whatever ends or hinders a run
// (a full disk, another program's lock, kill -9, SIGTERM, a damaged old
// file), the database afterwards holds exactly what a clean replay of the
// lines that have a result stores.  Then the re-import rule (records not
// newer than their log store nothing) and readers that may not write.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "services/record_layout.h"
#include "services/sqlite/sqlite_store.h"
#include "tests/cli_support.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using svc::db::Kind;
using svc::db::Record;

// Runs bridgeperf with args, stdin from /dev/null, stdout and stderr into
// files beside out_base; pid, when given, takes the child's pid at once.
Outcome Spawn(std::vector<std::string> args, const std::string& out_base,
              std::atomic<pid_t>* pid_out = nullptr) {
    RunIo io;
    io.out_base = out_base;
    io.pid = pid_out;
    return RunProgram(PNPFN_BRIDGEPERF_EXE, std::move(args), io);
}

std::vector<Record> Stored(const std::string& db) {
    std::string error;
    auto s = svc::sqlite::SqliteStore::open(db, error, svc::sqlite::Mode::ReadOnly);
    EXPECT_TRUE(s) << error;
    return s ? s->all() : std::vector<Record>{};
}

void ExpectSameRecords(const std::vector<Record>& got, const std::vector<Record>& want,
                       const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i].bytes, want[i].bytes) << what << i;
}

// The last line that has a result; results come in the order of the lines.
size_t Acknowledged(const std::string& results) {
    size_t last = 0;
    for (const std::string& l : SplitLines(ReadFile(results))) {
        const size_t line = json::parse(l)["line"].get<size_t>();
        EXPECT_GT(line, last) << l;
        last = line;
    }
    return last;
}

class E2eFaults : public ::testing::Test {
protected:
    // A small simulated LAN: three two-port bridges (wrapping counters and a
    // short log, short counter forms, the product whose reports need no
    // deltas) and a multiport bridge of two ports.  Logs long enough that no
    // record is replaced, so a database is a prefix of a full replay's.
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        Outcome r = Spawn({"simulate", "--out", P("sim"), "--twoport", "3", "--multiport", "1",
                           "--ports", "2", "--hours", "24", "--interval", "60", "--seed", "3"},
                          P("sim"));
        ASSERT_EQ(r.status, 0) << r.err;
        std::string directory = ReadFile(P("sim/directory.json"));
        for (size_t at; (at = directory.find("\"perform_log_limit\": ")) != std::string::npos;) {
            size_t end = directory.find_first_of(",\n}", at);
            directory.replace(at, end - at, "\"perform_log_limit\"  : 9999");
        }
        WriteFile(P("directory.json"), directory);
        lines_ = SplitLines(ReadFile(P("sim/capture.jsonl")));
        ASSERT_GT(lines_.size(), 1500u);
    }
    std::string P(const std::string& name) const { return dir_ / name; }

    Outcome Replay(const std::string& capture, const std::string& db,
                   std::vector<std::string> extra = {}, std::atomic<pid_t>* pid = nullptr) {
        std::vector<std::string> a = {
            "replay", "--directory", P("directory.json"), "--capture",    capture, "--db",
            db,       "--library",   PNPFN_LIBRARY_PATH,  "--no-progress"};
        a.insert(a.end(), extra.begin(), extra.end());
        static int n = 0;
        return Spawn(a, P("run" + std::to_string(n++)), pid);
    }
    // Lines first to last (1-based) of the capture, into a file of their own.
    std::string Part(const std::string& name, size_t first, size_t last) {
        std::string text;
        for (size_t i = first; i <= last && i <= lines_.size(); i++) text += lines_[i - 1] + "\n";
        WriteFile(P(name), text);
        return P(name);
    }
    // The records of a clean replay of lines 1 to k into a fresh database;
    // in two runs, the first ending after line split, when split is given.
    std::vector<Record> Clean(size_t k, size_t split = 0) {
        static int n = 0;
        const std::string db = P("clean" + std::to_string(n++) + ".db");
        if (split) {
            EXPECT_EQ(Replay(Part("clean.jsonl", 1, split), db).status, 0);
        }
        Outcome r = Replay(Part("clean.jsonl", split + 1, k), db);
        EXPECT_LE(r.status, 1) << r.err;
        return Stored(db);
    }
    // Feeds the capture into the FIFO "pipe" at a steady pace until stop,
    // a line every `pace` lines a millisecond.  Never blocks: the FIFO is
    // opened and written without waiting, and given up on after 60 s.
    std::thread Feeder(std::atomic<bool>& stop, std::atomic<size_t>& written, size_t pace = 8) {
        return std::thread([this, &stop, &written, pace] {
            signal(SIGPIPE, SIG_IGN);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            auto late = [&] { return stop || std::chrono::steady_clock::now() >= until; };
            int fd = -1;
            while (fd < 0 && !late()) {
                fd = open(P("pipe").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            if (fd < 0) return;
            for (size_t i = 0; i < lines_.size() && !late(); i++) {
                const std::string l = lines_[i] + "\n";
                size_t at = 0;
                while (at < l.size() && !late()) {
                    const ssize_t n = write(fd, l.data() + at, l.size() - at);
                    if (n > 0) {
                        at += size_t(n);
                    } else if (n < 0 && errno == EAGAIN) {
                        pollfd p{fd, POLLOUT, 0};
                        poll(&p, 1, 100);
                    } else {
                        break;
                    }
                }
                if (at < l.size()) break;
                written = i + 1;
                if (i % pace == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            close(fd);
        });
    }

    TempDir dir_;
    std::vector<std::string> lines_;
};

enum class Fault { DiskFull, LockLonger, LockShorter, Kill, Term };

// Each fault ends or hinders a run; the file then holds what a clean replay
// of the acknowledged lines holds (after kill -9: at least that, and nothing
// a full replay would not hold before it), and the summary counts only that.
TEST_F(E2eFaults, DatabaseHoldsWhatTheAcknowledgedLinesStore) {
    const std::vector<Record> full = Clean(lines_.size());
    struct Case {
        const char* name;
        Fault fault;
        int status;  // -1: any
    };
    const Case cases[] = {
        {"disk full", Fault::DiskFull, 2},
        {"lock held past the busy timeout", Fault::LockLonger, 2},
        {"lock held shorter than the busy timeout", Fault::LockShorter, 0},
        {"kill -9", Fault::Kill, 128 + SIGKILL},
        {"SIGTERM", Fault::Term, 128 + SIGTERM},
    };
    std::mt19937 random(std::random_device{}());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(P("w"));
        fs::create_directory(P("w"));
        std::string db = P("w/perf.db");
        const std::string results = P("results.jsonl");
        size_t before = 0;  // lines stored by an earlier run into the same file
        Outcome r;
        struct Unmount {
            std::string at;
            ~Unmount() {
                if (!at.empty()) umount(at.c_str());
            }
        } unmount;
        if (c.fault == Fault::DiskFull) {
            if (geteuid() != 0) {
                std::printf("disk full: skipped, mounting a small tmpfs needs root\n");
                continue;
            }
            ASSERT_EQ(mount("tmpfs", P("w").c_str(), "tmpfs", 0, "size=1m"), 0)
                << std::strerror(errno);
            unmount.at = P("w");
            ASSERT_EQ(mkfifo(P("pipe").c_str(), 0600), 0);
            std::atomic<bool> stop{false};
            std::atomic<size_t> written{0};
            std::thread feeder = Feeder(stop, written);
            r = Replay(P("pipe"), db, {"--results", results});
            stop = true;
            int unblock = open(P("pipe").c_str(), O_RDONLY | O_NONBLOCK);
            feeder.join();
            if (unblock >= 0) close(unblock);
            fs::remove(P("pipe"));
        } else if (c.fault == Fault::LockLonger || c.fault == Fault::LockShorter) {
            before = 300;
            ASSERT_EQ(Replay(Part("a.jsonl", 1, before), db).status, 0);
            sqlite3* other = nullptr;
            ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
            std::thread release;
            if (c.fault == Fault::LockShorter)
                release = std::thread([other] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
                });
            r = Replay(Part("b.jsonl", before + 1, lines_.size()), db,
                       {"--results", results, "--busy-timeout",
                        c.fault == Fault::LockLonger ? "1" : "20"});
            if (release.joinable()) release.join();
            sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(other);
        } else {
            ASSERT_EQ(mkfifo(P("pipe").c_str(), 0600), 0);
            std::atomic<bool> stop{false};
            std::atomic<size_t> written{0};
            std::atomic<pid_t> pid{0};
            std::thread feeder = Feeder(stop, written);
            const size_t at = 200 + random() % (lines_.size() - 400);
            std::thread killer([&] {
                for (int i = 0; i < 4000 && (written < at || pid == 0); i++)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                if (pid != 0) kill(pid, c.fault == Fault::Kill ? SIGKILL : SIGTERM);
            });
            r = Replay(P("pipe"), db, {"--results", results}, &pid);
            stop = true;
            int unblock = open(P("pipe").c_str(), O_RDONLY | O_NONBLOCK);
            killer.join();
            feeder.join();
            if (unblock >= 0) close(unblock);
            fs::remove(P("pipe"));
        }
        if (c.status >= 0) {
            EXPECT_EQ(r.status, c.status) << r.err;
        }
        const size_t acked = before + Acknowledged(results);
        const auto stored = Stored(db);
        if (c.fault == Fault::Kill) {
            // The last commit may have come after the last result written.
            ASSERT_GE(stored.size(), Clean(acked).size());
            ExpectSameRecords(
                stored,
                std::vector<Record>(full.begin(),
                                    full.begin() + std::min(stored.size(), full.size())),
                "a prefix of the full replay, record ");
        } else {
            ExpectSameRecords(stored, Clean(acked, before), "record ");
            if (c.status == 2) {
                EXPECT_NE(r.err.find("commit failed"), std::string::npos) << r.err;
                EXPECT_NE(r.err.find("are lost: their records are not in the file"),
                          std::string::npos)
                    << r.err;
            }
            if (c.fault != Fault::LockLonger && c.fault != Fault::LockShorter) {
                // Built by appends: GCC 12 warns (-Wrestrict) about " " + a string at -O3.
                std::string summary(1, ' ');
                summary += std::to_string(stored.size());
                summary += " records stored";
                EXPECT_NE(r.err.find(summary), std::string::npos) << r.err;
            }
        }
        if (c.fault == Fault::LockShorter) {
            EXPECT_EQ(acked, lines_.size());
        }
    }
}

// A version-1 file with a record that is no record: refused before anything
// is written, and the file is left byte for byte as it was.
TEST_F(E2eFaults, DamagedOldFileIsRefusedUnchanged) {
    const std::string db = P("old.db");
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h,
                           "CREATE TABLE records (id INTEGER PRIMARY KEY, kind TEXT NOT NULL, "
                           "bridge TEXT NOT NULL, port TEXT NOT NULL, seq INTEGER NOT NULL, "
                           "raw BLOB NOT NULL, UNIQUE (kind, bridge, port, seq));"
                           "INSERT INTO records VALUES (1, 'twoport', 'B1', '', 1, zeroblob(147));"
                           "INSERT INTO records VALUES (2, 'twoport', 'B1', '', 2, x'0102');"
                           "PRAGMA application_id = 1347309638; PRAGMA user_version = 1;",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(h);
    const std::string bytes = ReadFile(db);
    Outcome r = Replay(Part("a.jsonl", 1, 100), db);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("cannot upgrade it from schema version 1: record 2 holds 2 bytes"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(ReadFile(db) == bytes) << "the file changed";
    EXPECT_FALSE(fs::exists(db + "-wal"));
}

// The same capture twice, and a capture followed by one that overlaps it,
// store no interval twice.  A two-port log ends byte for byte as one replay
// of the union leaves it, but for the first newer record of the product
// whose reports need no deltas, which counts 60 s as after any restart.  A
// multiport port goes on numbering from its bridge's newest record.
TEST_F(E2eFaults, RecordsNotNewerThanTheirLogAreNotStoredAgain) {
    const size_t n = lines_.size(), cut = n / 2;
    const std::string all = Part("all.jsonl", 1, n);
    ASSERT_EQ(Replay(all, P("twice.db")).status, 0);
    Outcome again = Replay(all, P("twice.db"));
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(again.err.find(" 0 records stored"), std::string::npos) << again.err;
    EXPECT_NE(again.err.find("reports not newer than their log: not stored again"),
              std::string::npos)
        << again.err;
    EXPECT_NE(again.err.find("reports older than the newest of their log"), std::string::npos)
        << again.err;
    const auto union_records = Stored(P("twice.db"));
    ExpectSameRecords(union_records, Clean(n), "replayed twice, record ");

    ASSERT_EQ(Replay(Part("first.jsonl", 1, cut), P("overlap.db")).status, 0);
    ASSERT_EQ(Replay(Part("second.jsonl", cut / 2, n), P("overlap.db")).status, 0);
    const auto overlap = Stored(P("overlap.db"));

    auto log_of = [](const Record& r) {
        return std::string(r.kind == Kind::TwoPort ? "T" : "M") + r.bridge + "/" + r.port;
    };
    auto seconds = [](const Record& r) { return svc::layout::seconds(r.kind, r.bytes.data()); };
    std::map<std::string, std::vector<const Record*>> by_log, union_by_log;
    for (const Record& r : overlap) by_log[log_of(r)].push_back(&r);
    for (const Record& r : union_records) union_by_log[log_of(r)].push_back(&r);
    ASSERT_EQ(by_log.size(), union_by_log.size());
    const auto* interval = svc::layout::find(Kind::TwoPort, "lIntervalSeconds");
    ASSERT_NE(interval, nullptr);
    for (const auto& [log, records] : by_log) {
        SCOPED_TRACE(log);
        std::set<int64_t> times;
        for (const Record* r : records)
            EXPECT_TRUE(times.insert(seconds(*r)).second) << "an interval stored twice";
        const auto& want = union_by_log[log];
        ASSERT_EQ(records.size(), want.size());
        if (log[0] == 'M') {
            // Numbered on from the bridge's newest record at the restart.
            for (size_t i = 0; i < records.size(); i++)
                EXPECT_EQ(seconds(*records[i]), seconds(*want[i])) << i;
            continue;
        }
        for (size_t i = 0; i < records.size(); i++) {
            if (records[i]->bytes == want[i]->bytes) continue;
            // Only the no-deltas bridge's first record after the restart differs, in its
            // interval alone, which is 60 s.
            auto a = records[i]->bytes, b = want[i]->bytes;
            EXPECT_EQ(svc::layout::integer(*interval, a.data()), 60) << i;
            std::fill_n(a.begin() + interval->offset, interval->width, 0);
            std::fill_n(b.begin() + interval->offset, interval->width, 0);
            EXPECT_EQ(a, b) << "record " << i << " differs beyond its interval";
        }
    }
}

// records opens the file read-only: in a folder it may or may not write,
// with or without a writer's WAL beside the file, it lists every committed
// record and leaves the folder as it found it.  Run as nobody.
TEST_F(E2eFaults, ReadersNeedNoWriteAccessAndLeaveNothingBehind) {
    const std::string folder = P("ro");
    fs::create_directory(folder);
    const std::string db = folder + "/perf.db";
    ASSERT_EQ(Replay(Part("a.jsonl", 1, 200), db).status, 0);
    const size_t committed = Stored(db).size();
    ASSERT_GT(committed, 50u);
    fs::create_directory(P("out"));
    fs::permissions(P("out"), fs::perms::all);
    fs::permissions(P(""), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    auto listing = [&] {
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename());
        return names;
    };
    for (bool writable : {false, true})
        for (bool writer : {false, true}) {
            SCOPED_TRACE(std::string(writable ? "writable" : "read-only") + " folder, " +
                         (writer ? "a writer's WAL beside" : "no WAL"));
            fs::permissions(folder, writable ? fs::perms::all
                                             : fs::perms::owner_all | fs::perms::others_read |
                                                   fs::perms::others_exec | fs::perms::group_read |
                                                   fs::perms::group_exec);
            std::unique_ptr<svc::sqlite::SqliteStore> w;
            if (writer) {
                std::string error;
                w = svc::sqlite::SqliteStore::open(db, error);
                ASSERT_TRUE(w) << error;
                ASSERT_TRUE(fs::exists(db + "-wal"));
            }
            const auto before = listing();
            const std::string out = P("out/records");
            const int status = RunAsNobody([&] {
                RunIo io;
                io.out_base = out;
                io.report_failed_start = false;  // no assertion in the child
                const std::vector<std::string> args = {"records", "--db", db, "--format", "json"};
                return RunProgram(PNPFN_BRIDGEPERF_EXE, args, io).status;
            });
            EXPECT_EQ(status, 0) << ReadFile(out + ".err");
            EXPECT_EQ(SplitLines(ReadFile(out + ".out")).size(), committed);
            EXPECT_EQ(listing(), before);
            w.reset();
            EXPECT_EQ(listing(), std::set<std::string>{"perf.db"});
        }
}

// The program with standard output appended to the file out (or into the
// pipe end out_fd), standard error to err; its exit status, or -1 when it
// ran longer than 30 s (then killed).
int SpawnWithOutput(const std::vector<std::string>& args, const std::string& out, int out_fd,
                    const std::string& err, const std::function<void()>& meanwhile = {}) {
    std::vector<std::string> a = args;
    a.insert(a.begin(), PNPFN_BRIDGEPERF_EXE);
    std::vector<char*> argv;
    for (auto& x : a) argv.push_back(x.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0)
        posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    else
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_APPEND, 0);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    if (meanwhile) meanwhile();
    int st = 0;
    for (int i = 0; i < 3000; i++) {
        if (waitpid(pid, &st, WNOHANG) == pid)
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return -1;
}

// Standard output that is the capture (">> capture") is refused at the start,
// by replay and by serve, creating nothing and leaving the capture as it was.
TEST_F(E2eFaults, StandardOutputThatIsTheCaptureIsRefused) {
    const std::string capture = Part("c.jsonl", 1, 300), before = ReadFile(capture);
    const std::vector<std::string> common = {
        "--directory", P("directory.json"), "--capture", capture,
        "--db",        P("c.db"),           "--library", PNPFN_LIBRARY_PATH};
    std::vector<std::string> replay = {"replay", "--results", "-"},
                             serve = {"serve",       "--notifications", "-",          "--http",
                                      "127.0.0.1:0", "--ingest",        "127.0.0.1:0"};
    for (auto* args : {&replay, &serve}) {
        SCOPED_TRACE((*args)[0]);
        args->insert(args->end(), common.begin(), common.end());
        EXPECT_EQ(SpawnWithOutput(*args, capture, -1, P("c.err")), 2);
        const std::string err = ReadFile(P("c.err"));
        EXPECT_NE(err.find("- (standard output) is the file that --capture names"),
                  std::string::npos)
            << err;
        EXPECT_TRUE(ReadFile(capture) == before) << "the capture changed";
        EXPECT_FALSE(fs::exists(P("c.db")));
    }
}

// A reader of records that goes away: records says so and fails (no death
// by SIGPIPE); so does a replay whose results go to such a pipe.
TEST_F(E2eFaults, ClosedStandardOutputIsAnOutputError) {
    ASSERT_EQ(Replay(Part("a.jsonl", 1, lines_.size()), P("a.db")).status, 0);
    const struct {
        std::vector<std::string> args;
        const char* said;
    } cases[] = {
        {{"records", "--db", P("a.db"), "--format", "json"}, "cannot write standard output"},
        {{"replay", "--directory", P("directory.json"), "--capture", P("a.jsonl"), "--db",
          P("b.db"), "--library", PNPFN_LIBRARY_PATH, "--results", "-"},
         "cannot write --results - (standard output)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        int p[2];
        ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
        // Ten bytes read, as by head -c 10, then the reader goes away.
        const int status = SpawnWithOutput(c.args, "", p[1], P("e.err"), [&] {
            close(p[1]);
            char buf[10];
            size_t got = 0;
            for (int i = 0; i < 300 && got < sizeof buf; i++) {
                pollfd f{p[0], POLLIN, 0};
                if (poll(&f, 1, 100) <= 0) continue;
                const ssize_t n = read(p[0], buf, sizeof buf - got);
                if (n <= 0) break;
                got += size_t(n);
            }
            close(p[0]);
        });
        EXPECT_EQ(status, 2);
        const std::string err = ReadFile(P("e.err"));
        EXPECT_NE(err.find(std::string(c.said) + ": Broken pipe"), std::string::npos) << err;
    }
}

// Thirty readers started one after another while a replay writes the file,
// from before its first commit on: each exits 0 and lists
// one committed state, which here (no log is long enough to replace a
// record) is the first K records of the full replay for some K.
TEST_F(E2eFaults, ReadersSeeOneCommittedStateBesideAWriter) {
    const std::vector<Record> full = Clean(lines_.size());
    std::vector<std::string> want;
    for (const Record& r : full) {
        std::string hex;
        for (uint8_t b : r.bytes) {
            char h[3];
            std::snprintf(h, sizeof h, "%02x", b);
            hex += h;
        }
        want.push_back(hex);
    }
    const std::string db = P("live.db");
    ASSERT_EQ(mkfifo(P("pipe").c_str(), 0600), 0);
    std::atomic<bool> stop{false};
    std::atomic<size_t> written{0};
    std::thread feeder = Feeder(stop, written, 4);
    std::atomic<pid_t> pid{0};
    std::thread writer([&] {
        Outcome r = Replay(P("pipe"), db, {}, &pid);
        EXPECT_EQ(r.status, 0) << r.err;
    });
    for (int i = 0; i < 400 && !fs::exists(db); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::vector<std::thread> readers;
    std::vector<Outcome> outcomes(30);
    for (size_t i = 0; i < outcomes.size(); i++) {
        readers.emplace_back([&, i] {
            outcomes[i] =
                Spawn({"records", "--db", db, "--format", "json"}, P("reader" + std::to_string(i)));
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
    }
    for (auto& t : readers) t.join();
    writer.join();
    stop = true;
    feeder.join();
    size_t partial = 0;
    for (size_t i = 0; i < outcomes.size(); i++) {
        SCOPED_TRACE("reader " + std::to_string(i));
        EXPECT_EQ(outcomes[i].status, 0) << outcomes[i].err;
        const auto got = SplitLines(outcomes[i].out);
        ASSERT_LE(got.size(), want.size());
        partial += got.size() < want.size();
        for (size_t k = 0; k < got.size(); k++) {
            std::string raw = json::parse(got[k])["raw"].get<std::string>();
            for (char& ch : raw) ch = char(std::tolower(static_cast<unsigned char>(ch)));
            ASSERT_EQ(raw, want[k]) << "record " << k;
        }
    }
    std::printf("%zu of %zu readers saw the file before the last commit\n", partial,
                outcomes.size());
    EXPECT_EQ(Stored(db).size(), full.size());
}

}  // namespace
