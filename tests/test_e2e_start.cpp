// bridgeperf replay's start, end to end: outputs that name an input are
// refused, and a start refused for any reason leaves its folder exactly as it
// was, no file created and none changed.  Cases that need permissions to bind
// run the program as nobody when the tests run as root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/bridge1_report.h"
#include "tests/cli_support.h"

namespace {

namespace fs = std::filesystem;

const char* kDirectory = R"({"bridges": [{ "handle": 1, "name": "BRIDGE01",
  "ports": [{ "handle": 101, "address": "10005A000001", "segment": "0A1" },
            { "handle": 102, "address": "10005A000002", "segment": "0B2" }] }]})";

std::string ReportLine(unsigned n) {
    return Bridge1TwoPortLine("1994-03-07 08:" + std::to_string(10 + n) + ":00",
                              {.bcFrames = 1000 * n}, {.bcFrames = 500 * n}) +
           "\n";
}

// Every name under root with what it holds: a file's bytes, a symlink's
// target, a folder's mark.
std::map<std::string, std::string> Snapshot(const fs::path& root) {
    std::map<std::string, std::string> s;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(e.path(), root).string();
        if (e.is_symlink())
            s[name] = "-> " + fs::read_symlink(e.path()).string();
        else if (e.is_directory())
            s[name] = "<folder>";
        else
            s[name] = ReadFile(e.path().string());
    }
    return s;
}

struct StartCase {
    const char* what;
    std::vector<std::string> args;  // of replay, beside --library
    const char* says;               // what standard error says, after "bridgeperf replay: "
    bool as_nobody = false;
};

class E2eStart : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(work_.ok() && logs_.ok() && bin_.ok());
        // Open to nobody: the program run as nobody reads and writes here.
        fs::permissions(P(""), fs::perms::all);
        fs::permissions(logs_ / "", fs::perms::all);
        WriteFile(P("directory.json"), kDirectory);
        WriteFile(P("capture.jsonl"), ReportLine(1) + ReportLine(2));
        // The program and library where nobody can reach them, wherever the
        // build is: linked, or copied across file systems.
        exe_ = PNPFN_BRIDGEPERF_EXE;
        lib_ = PNPFN_LIBRARY_PATH;
        if (geteuid() == 0) {
            fs::permissions(bin_ / "", fs::perms::owner_all | fs::perms::group_read |
                                           fs::perms::group_exec | fs::perms::others_read |
                                           fs::perms::others_exec);
            exe_ = Reachable(exe_, "bridgeperf");
            lib_ = Reachable(lib_, "libpnpfn.so");
        }
    }
    std::string Reachable(const std::string& file, const std::string& name) {
        const std::string to = bin_ / name;
        std::error_code ec;
        fs::create_hard_link(file, to, ec);
        if (ec) fs::copy_file(file, to);
        return to;
    }
    std::string P(const std::string& name) const { return work_ / name; }

    // bridgeperf replay with args (by default the directory and capture of
    // SetUp), run in the work folder; its output is left beside logs_/run.
    int Replay(const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"replay", "--library", lib_, "--no-progress"};
        args.insert(args.end(), extra.begin(), extra.end());
        for (const char* o : {"--directory", "--capture"}) {
            if (std::find(extra.begin(), extra.end(), o) != extra.end()) continue;
            args.push_back(o);
            args.push_back(o[2] == 'd' ? "directory.json" : "capture.jsonl");
        }
        RunIo io;
        io.out_base = logs_ / "run";
        io.cwd = P("");
        io.report_failed_start = false;  // it may run inside RunAsNobody
        return RunProgram(exe_, args, io).status;
    }
    // What the last replay wrote to standard error.
    std::string Err() const { return ReadFile(logs_ / "run.err"); }

    // Each case exits 2 saying why (as the message starts, or somewhere in
    // it), and leaves the work folder as it was.
    void ExpectRefused(const std::vector<StartCase>& cases, bool says_first) {
        for (const StartCase& c : cases) {
            SCOPED_TRACE(c.what);
            const auto before = Snapshot(P(""));
            const int status =
                c.as_nobody ? RunAsNobody([&] { return Replay(c.args); }) : Replay(c.args);
            const std::string err = Err();
            EXPECT_EQ(status, 2) << err;
            if (says_first)
                EXPECT_EQ(err.rfind(std::string("bridgeperf replay: ") + c.says, 0), 0u) << err;
            else
                EXPECT_NE(err.find(c.says), std::string::npos) << err;
            EXPECT_EQ(Snapshot(P("")), before) << "the folder is as it was";
        }
    }

    TempDir work_, logs_, bin_;
    std::string exe_, lib_;
};

// Each output against each input, however the path names the file; the
// database holds records, so any write to it would show.
TEST_F(E2eStart, OutputsThatNameAnInputAreRefused) {
    ASSERT_EQ(Replay({"--db", "perf.db"}), 0) << Err();
    fs::create_directory(P("sub"));
    fs::create_symlink("perf.db", P("db-link"));
    fs::create_symlink("capture.jsonl", P("capture-link"));
    fs::create_hard_link(P("directory.json"), P("directory-hardlink"));
    fs::create_symlink("r.jsonl", P("r-link"));  // to a file not yet there
    const std::vector<StartCase> cases = {
        {"the database",
         {"--db", "perf.db", "--results", "perf.db"},
         "--results \"perf.db\" is the file that --db names; an output never overwrites an input"},
        {"the database by ..",
         {"--db", "perf.db", "--notifications", "sub/../perf.db"},
         "--notifications \"sub/../perf.db\" is the file that --db names"},
        {"its -wal file",
         {"--db", "perf.db", "--results", "perf.db-wal"},
         "--results \"perf.db-wal\" is the -wal file of the database that --db names"},
        {"its -journal file, the database named through a symlink",
         {"--db", "db-link", "--results", "./perf.db-journal"},
         "--results \"./perf.db-journal\" is the -journal file of the database that --db names"},
        {"a database not yet there",
         {"--db", "new.db", "--results", "sub/../new.db"},
         "--results \"sub/../new.db\" is the file that --db names"},
        {"the -shm file of a database not yet there",
         {"--db", "new.db", "--results", "new.db-shm"},
         "--results \"new.db-shm\" is the -shm file of the database that --db names"},
        {"the capture",
         {"--db", "perf.db", "--results", "capture.jsonl"},
         "--results \"capture.jsonl\" is the file that --capture names"},
        {"the capture through a symlink",
         {"--db", "perf.db", "--notifications", "capture-link"},
         "--notifications \"capture-link\" is the file that --capture names"},
        {"the directory through a hard link",
         {"--db", "perf.db", "--results", "directory-hardlink"},
         "--results \"directory-hardlink\" is the file that --directory names"},
        {"each other",
         {"--db", "perf.db", "--results", "r.jsonl", "--notifications", "./r.jsonl"},
         "--notifications \"./r.jsonl\" is the file that --results names; each output needs a "
         "file of its own"},
        {"each other through a symlink to a file not yet there",
         {"--db", "perf.db", "--results", "r-link", "--notifications", "sub/../r.jsonl"},
         "--notifications \"sub/../r.jsonl\" is the file that --results names"},
    };
    ExpectRefused(cases, true);
}

// Every file is checked before the database is created or opened for writing,
// and a database that cannot be opened leaves no output behind.
TEST_F(E2eStart, ARefusedStartCreatesAndChangesNothing) {
    WriteFile(P("old.jsonl"), "kept\n");
    WriteFile(P("bad-dir.json"), R"({"bridges": [{"handle": 1}]})");
    WriteFile(P("secret.jsonl"), ReportLine(1));
    fs::permissions(P("secret.jsonl"), fs::perms::owner_write);
    WriteFile(P("ro.jsonl"), "kept\n");
    fs::permissions(P("ro.jsonl"), fs::perms::owner_read | fs::perms::others_read);
    WriteFile(P("corrupt.db"), std::string(4096, 'x'));
    const std::vector<StartCase> cases = {
        {"results in a folder that is not there",
         {"--db", "new.db", "--results", "nodir/r.jsonl"},
         "cannot write \"nodir/r.jsonl\""},
        {"notifications that cannot be created, after results that could",
         {"--db", "new.db", "--results", "r.jsonl", "--notifications", "nodir/n.jsonl"},
         "cannot write \"nodir/n.jsonl\""},
        {"a results file that cannot be written",
         {"--db", "new.db", "--results", "ro.jsonl"},
         "cannot write \"ro.jsonl\"",
         true},
        {"a capture that cannot be read",
         {"--db", "new.db", "--results", "r.jsonl", "--capture", "secret.jsonl"},
         "cannot open capture file \"secret.jsonl\"",
         true},
        {"a capture that is not there",
         {"--db", "new.db", "--results", "r.jsonl", "--capture", "none.jsonl"},
         "cannot open capture file \"none.jsonl\""},
        {"a bad directory file",
         {"--db", "new.db", "--results", "r.jsonl", "--directory", "bad-dir.json"},
         "bad-dir.json: "},
        {"a database in a folder that is not there",
         {"--db", "nodir/perf.db", "--results", "old.jsonl", "--notifications", "n.jsonl"},
         "nodir/perf.db"},
        {"a file that is no database",
         {"--db", "corrupt.db", "--results", "r.jsonl", "--notifications", "old.jsonl"},
         "corrupt.db"},
    };
    ExpectRefused(cases, false);
}

// The outputs are emptied only once the run starts, and then they are.
TEST_F(E2eStart, AStartedRunReplacesItsOutputs) {
    WriteFile(P("r.jsonl"), std::string(10000, '#') + "\n");
    fs::create_symlink("n-target.jsonl", P("n-link"));
    ASSERT_EQ(Replay({"--db", "perf.db", "--results", "r.jsonl", "--notifications", "n-link"}), 0)
        << Err();
    EXPECT_EQ(ReadFile(P("r.jsonl")),
              "{\"line\": 1, \"call\": \"PnPfn\", \"rc\": 0}\n"
              "{\"line\": 2, \"call\": \"PnPfn\", \"rc\": 0}\n");
    EXPECT_EQ(SplitLines(ReadFile(P("n-target.jsonl"))).size(), 2u)
        << "a symlink to nowhere creates its target";
}

}  // namespace
