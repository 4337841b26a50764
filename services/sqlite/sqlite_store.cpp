// The SQLite performance database: opening and checking the file, the batch
// in memory and its commit, the logs' times and kept reports, and the
// summaries of the logs.  Its parts: the log index (log_index.h, read from
// the file by index_file.h), the writer (log_writer.h), the reader
// (reader.h) and the upgrade (upgrade.h).
#include "services/sqlite/sqlite_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <queue>
#include <thread>

#include "host/host_services.h"
#include "services/record_layout.h"
#include "services/sqlite/index_file.h"
#include "services/sqlite/schema.h"
#include "services/sqlite/sql_util.h"
#include "services/sqlite/upgrade.h"
#include "services/traffic.h"

namespace svc::sqlite {

using namespace sql;

namespace {

bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The file's header says WAL mode (its read and write versions are 2).
bool in_wal_mode(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    unsigned char header[20] = {};
    const bool wal = ::pread(fd, header, sizeof header, 0) == ssize_t(sizeof header) &&
                     header[18] == 2 && header[19] == 2;
    ::close(fd);
    return wal;
}

// This process may write the file and the folder where SQLite would make
// its -wal and -shm (beside the file the path leads to).
bool may_write_beside(const std::string& path) {
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real) return false;
    std::string file = real;
    std::free(real);
    const size_t slash = file.rfind('/');
    const std::string folder = slash == 0 ? "/" : file.substr(0, slash);
    return ::access(file.c_str(), W_OK) == 0 && ::access(folder.c_str(), W_OK) == 0;
}

// A shared lock of the kind SQLite's rollback readers take on the file (a
// read lock on its shared bytes, through its pending byte), on a descriptor
// of its own: while held, no SQLite connection of another process gets the
// exclusive lock it needs to fold a WAL into the file at its close, nor to
// change the file's journal mode.  Waits up to wait_ms for a writer that
// holds the file exclusively.  The descriptor, or -1.
int hold_shared_lock(const std::string& path, int wait_ms) {
    constexpr off_t kPending = 0x40000000, kSharedFirst = kPending + 2, kSharedSize = 510;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    auto lock = [fd](short type, off_t start, off_t len) {
        struct flock l {};
        l.l_type = type;
        l.l_whence = SEEK_SET;
        l.l_start = start;
        l.l_len = len;
        return ::fcntl(fd, F_SETLK, &l) == 0;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        if (lock(F_RDLCK, kPending, 1)) {
            const bool shared = lock(F_RDLCK, kSharedFirst, kSharedSize);
            lock(F_UNLCK, kPending, 1);
            if (shared) return fd;
        }
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(fd);
    return -1;
}

// A path as an SQLite URI ("file:" and the path, every byte but the plain
// ones percent-encoded), so that parameters can follow it.
std::string file_uri(const std::string& path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (unsigned char c : path) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            std::strchr("/-._~", c)) {
            uri += char(c);
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 15];
        }
    }
    return uri;
}

}  // namespace

std::unique_ptr<SqliteStore> SqliteStore::open(const std::string& path, std::string& error,
                                               Mode mode, int busy_timeout_ms) {
    // Memory statistics cost a global mutex on every allocation; this
    // program keeps none.  Only possible before SQLite starts, so a process
    // that already used SQLite keeps its setting (the call then fails).
    static const bool configured = [] {
        sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return true;
    }();
    (void)configured;
    std::unique_ptr<SqliteStore> s(new SqliteStore());
    s->path_ = path;
    s->read_only_ = mode == Mode::ReadOnly;
    auto failed = [&](const std::string& what) {
        error = in_database(path, what);
        return nullptr;
    };
    // One connection, used by one thread: no mutexes needed.
    int rc;
    if (mode == Mode::ReadOnly) {
        // A reader never writes a record, reads one committed state of the
        // file while writers start, commit and fold their WAL in beside it,
        // and leaves behind no file that was not there.  Never immutable
        // while a writer may be at work: SQLite then reads wrong pages or
        // calls the file malformed.
        // - A -wal or -journal beside the file: a writer has it open (or
        //   left work to recover); SQLite reads through them, with locks.
        // - A file in rollback mode: read under SQLite's shared lock, which
        //   keeps writers, and a change into WAL mode, out until it ends.
        // - A file in WAL mode with neither: SQLite needs a -wal and a -shm
        //   to read it with locks, and a read-only connection would leave
        //   them behind.  Where this process may write the file and its
        //   folder, it reads as a connection that may write but is set to
        //   write nothing (query_only), whose close, as the last one, takes
        //   both away again.  Where it may not, no writer runs now (one
        //   would have made the -wal): the file is read as it is, under a
        //   shared lock held by the store, so that a writer that starts
        //   meanwhile cannot fold its WAL into the file at its close while
        //   the read lasts.
        if (!exists(path)) return failed("no such file");
        rc = SQLITE_CANTOPEN;
        for (int tries = 0; tries < 3 && !s->db_; tries++) {
            const bool quiet = !exists(path + "-wal") && !exists(path + "-journal");
            if (!quiet || !in_wal_mode(path)) {
                rc = sqlite3_open_v2(path.c_str(), &s->db_,
                                     SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
            } else if (may_write_beside(path)) {
                rc = sqlite3_open_v2(path.c_str(), &s->db_,
                                     SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
                if (rc == SQLITE_OK) {
                    std::string why;
                    if (!exec(s->db_, "PRAGMA query_only = 1", why)) return failed(why);
                }
            } else {
                s->lock_fd_ = hold_shared_lock(path, busy_timeout_ms);
                if (s->lock_fd_ < 0)
                    return failed("cannot take a shared lock on the file: " +
                                  std::string(std::strerror(errno)));
                // A writer that started before the lock: read through its WAL.
                if (exists(path + "-wal") || exists(path + "-journal")) {
                    ::close(s->lock_fd_);
                    s->lock_fd_ = -1;
                    continue;
                }
                const std::string uri = file_uri(path) + "?immutable=1";
                rc = sqlite3_open_v2(uri.c_str(), &s->db_,
                                     SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                                     nullptr);
            }
        }
    } else {
        rc = sqlite3_open_v2(path.c_str(), &s->db_,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    }
    if (rc != SQLITE_OK) {
        std::string why = s->db_ ? sqlite3_errmsg(s->db_) : "out of memory";
        if (mode == Mode::ReadOnly) why += " (can the file be read?)";
        return failed(why);
    }
    sqlite3_extended_result_codes(s->db_, 1);
    sqlite3_busy_timeout(s->db_, busy_timeout_ms);
    if (mode == Mode::ReadWrite && sqlite3_db_readonly(s->db_, "main") == 1)
        return failed("the file cannot be written");

    // The first read of the file: a file that is not SQLite fails here.
    bool ok;
    int64_t tables = query_int(s->db_, "SELECT count(*) FROM sqlite_schema", ok);
    if (!ok) return failed(sqlite3_errmsg(s->db_));
    int64_t application_id = query_int(s->db_, "PRAGMA application_id", ok);
    int64_t version = ok ? query_int(s->db_, "PRAGMA user_version", ok) : 0;
    if (!ok) return failed(sqlite3_errmsg(s->db_));

    std::string why;
    s->version_ = int(version);
    if (tables == 0 && application_id == 0) {
        if (mode == Mode::ReadOnly) return failed("holds no performance records (empty database)");
        if (!exec(s->db_, schema::create_sql(), why))
            return failed("cannot create the tables: " + why);
        s->version_ = schema::kVersion;
    } else if (application_id != schema::kApplicationId) {
        return failed("an SQLite database, but not a performance database of bridgeperf");
    } else if (version < 1 || version > schema::kVersion) {
        return failed("schema version " + std::to_string(version) + ", this program knows 1 to " +
                      std::to_string(schema::kVersion));
    } else if (version < schema::kVersion && mode == Mode::ReadWrite) {
        // Readers need no upgrade: every version has the columns they read.
        if (!upgrade_file(s->db_, s->version_, s->reader_, s->writer_, why, &s->index_))
            return failed(why);
        s->indexed_ = false;
    }

    if (mode == Mode::ReadWrite) {
        if (!exec(s->db_, kWriterPragmas, why)) return failed(why);
        if (!s->prepare_writes()) return failed(sqlite3_errmsg(s->db_));
        std::vector<HistoryStep> steps;
        if (!read_history(s->db_, s->version_, true, steps, why)) return failed(why);
        s->writer_.set_steps(std::move(steps));
        // A read transaction: the slots and the log times are read as of
        // one moment.
        if (!exec(s->db_, "BEGIN", why)) return failed(why);
        bool missing_row = false;
        bool read = s->refresh(why, &missing_row);
        sqlite3_exec(s->db_, "COMMIT", nullptr, nullptr, nullptr);
        if (!read && missing_row) {
            // Records removed behind the store's back (by hand, say): the
            // logs' slots, counts and sums are worked out again from the
            // records there are, as the upgrade works them out.
            const std::string repaired = why;
            if (!exec(s->db_, "BEGIN IMMEDIATE", why)) return failed(why);
            const bool worked =
                exec(s->db_,
                     "DELETE FROM log_slots; UPDATE logs SET records = 0, first_id = NULL, "
                     "last_id = NULL, forwarded = 0, discarded = 0, fallen = 0;",
                     why) &&
                rebuild_logs(s->reader_, s->writer_, why, &s->index_) &&
                exec(s->db_, "COMMIT", why);
            if (!worked) {
                sqlite3_exec(s->db_, "ROLLBACK", nullptr, nullptr, nullptr);
                return failed("cannot work the logs out again from the records: " + why);
            }
            std::fprintf(stderr, "%s\n",
                         in_database(path, "warning: " + repaired +
                                               " (removed by another program?): each "
                                               "log's slots, counts and sums were worked "
                                               "out again from the records there are")
                             .c_str());
            s->indexed_ = false;
            if (!exec(s->db_, "BEGIN", why)) return failed(why);
            read = s->refresh(why);
            sqlite3_exec(s->db_, "COMMIT", nullptr, nullptr, nullptr);
        }
        if (!read) return failed(why);
    }
    return s;
}

bool SqliteStore::prepare_writes() {
    return (writer_.prepared() || writer_.prepare(db_)) &&
           sqlite3_prepare_v3(db_, "PRAGMA data_version", -1, SQLITE_PREPARE_PERSISTENT,
                              &data_version_stmt_, nullptr) == SQLITE_OK;
}

SqliteStore::~SqliteStore() {
    std::string error;
    if (!failed_ && (sealed_ || !pending_.empty() || !index_.dirty.empty()) && !commit(error) &&
        report_)
        std::fprintf(stderr, "%s\n", error.c_str());
    writer_.finalize();
    sqlite3_finalize(data_version_stmt_);
    sqlite3_close(db_);
    // After the connection: closing it would drop this process's locks too.
    if (lock_fd_ >= 0) ::close(lock_fd_);
}

bool SqliteStore::checkpoint(std::string& error) {
    int log = 0, done = 0;
    const int rc = sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log, &done);
    if (rc == SQLITE_OK) return true;
    error = in_database(path_,
                        std::string("cannot fold the WAL into the file: ") + sqlite3_errmsg(db_));
    return false;
}

bool SqliteStore::begin_read(std::string& error) {
    bool ok = sqlite3_get_autocommit(db_) == 0 || exec(db_, "BEGIN", error);
    // BEGIN waits for the first read to take its snapshot: take it now.
    if (ok) query_int(db_, "SELECT count(*) FROM sqlite_schema", ok);
    if (!ok) {
        if (error.empty()) error = sqlite3_errmsg(db_);
        error = in_database(path_, error);
    }
    return ok;
}

uint16_t SqliteStore::fail(const std::string& what) {
    failures_++;
    last_error_ = in_database(path_, what);
    // A failed store fails every add in turn: say it once, not per record.
    if (report_ && last_error_ != last_reported_) {
        std::fprintf(stderr, "%s\n", last_error_.c_str());
        last_reported_ = last_error_;
    }
    return DB_FAILED;
}

void SqliteStore::set_busy_timeout(int ms) { sqlite3_busy_timeout(db_, ms); }

uint16_t SqliteStore::add(const db::Record& r) {
    if (r.bytes.size() != layout::record_size(r.kind)) return DB_UNKNOWN_REQUEST;
    return add(r.kind, r.bytes.data(), r.bridge, r.port, r.seq,
               falls::judge(r.kind, r.bytes.data(), {}));
}

uint16_t SqliteStore::add_bytes(db::Kind kind, const uint8_t* bytes) {
    return add(kind, bytes, falls::judge(kind, bytes, {}));
}

uint16_t SqliteStore::add(db::Kind kind, const uint8_t* bytes, const falls::Verdict& verdict) {
    const db::RecordKey key = db::record_key(kind, bytes);
    return add(kind, bytes, key.bridge, key.port, key.seq, verdict);
}

uint16_t SqliteStore::add(db::Kind kind, const uint8_t* bytes, std::string_view bridge,
                          std::string_view port, uint16_t seq, const falls::Verdict& verdict) {
    if (read_only_ || !writer_.prepared()) return fail("opened for reading only");
    if (failed_) return fail("a commit failed; nothing more is stored");
    const uint32_t at = log_at(kind, bridge, port);
    Log& log = index_.logs[at];
    Pending& p = pending_.emplace_back();
    p.kind = kind;
    p.seq = seq;
    p.falls = verdict.falls;
    p.sums = verdict.sums;
    p.speeds = verdict.speeds;
    p.log = at;
    const size_t size = layout::record_size(kind);
    std::memcpy(p.bytes.data(), bytes, size);
    index_.latest[log.latest_entry].assign(bytes, bytes + size);
    return 0;
}

uint32_t SqliteStore::log_at(db::Kind kind, std::string_view bridge, std::string_view port) {
    // The writing thread reads the logs it writes in place: the owner may
    // add a log only where the index has room for it, or once it is done.
    if (sealed_ && before_growth_ && index_.logs.size() == index_.logs.capacity() &&
        !index_.find(kind, bridge, port))
        before_growth_();
    return index_.log(kind, bridge, port);
}

SqliteStore::Later& SqliteStore::later(uint32_t at) {
    auto [it, added] = later_.try_emplace(at);
    if (added) it->second = static_cast<const LogReport&>(index_.logs[at]);
    return it->second;
}

const SqliteStore::Later* SqliteStore::later_of(const Log* log) const {
    if (later_.empty() || !log) return nullptr;
    auto it = later_.find(uint32_t(log - index_.logs.data()));
    return it == later_.end() ? nullptr : &it->second;
}

void SqliteStore::lay_later() {
    for (auto& [at, l] : later_) {
        static_cast<LogReport&>(index_.logs[at]) = std::move(l);
        index_.mark_dirty(at);
    }
    later_.clear();
}

std::optional<int64_t> SqliteStore::newest(db::Kind kind, std::string_view bridge,
                                           std::string_view port) {
    const Log* log = find_log(kind, bridge, port);
    if (const Later* l = later_of(log)) {
        if (!l->timed) return std::nullopt;
        return l->newest_time;
    }
    if (!log || !log->timed) return std::nullopt;
    return log->newest_time;
}

void SqliteStore::took(const KeptReport& r, const std::vector<uint8_t>& bytes, uint32_t capacity) {
    const uint32_t at = log_at(r.kind, r.bridge, r.port);
    // While a batch is sealed, what it wrote stays as it was: the next batch
    // sees this report through later_.
    LogReport& to = sealed_ ? later(at) : index_.logs[at];
    to.newest_time = r.time;
    to.timed = true;
    to.kept.assign(bytes.begin(), bytes.end());
    to.kept_handle = r.handle;
    to.kept_time = r.time;
    to.kept_cont = r.cont;
    to.capacity = capacity;
    if (!sealed_) index_.mark_dirty(at);
}

void SqliteStore::forget_kept(db::Kind kind) {
    for (uint32_t at = 0; at < index_.logs.size(); at++) {
        Log& log = index_.logs[at];
        if (log.kind != kind) continue;
        if (sealed_) {
            const Later* l = later_of(&log);
            if (!(l ? l->kept.empty() : log.kept.empty())) later(at).kept.clear();
            continue;
        }
        if (log.kept.empty()) continue;
        log.kept.clear();
        index_.mark_dirty(at);
    }
}

void SqliteStore::forget_kept(db::Kind kind, std::string_view bridge, std::string_view port) {
    Log* log = find_log(kind, bridge, port);
    if (log && sealed_) {
        const Later* l = later_of(log);
        if (!(l ? l->kept.empty() : log->kept.empty()))
            later(uint32_t(log - index_.logs.data())).kept.clear();
        return;
    }
    if (!log || log->kept.empty()) return;
    log->kept.clear();
    index_.mark_dirty(uint32_t(log - index_.logs.data()));
}

bool SqliteStore::kept(db::Kind kind, std::string_view bridge, std::string_view port,
                       KeptReport& out) {
    const Log* log = find_log(kind, bridge, port);
    if (!log) return false;
    out.kind = log->kind;
    out.bridge = log->bridge;
    out.port = log->port;
    if (const Later* l = later_of(log)) {
        if (l->kept.empty()) return false;
        out.handle = l->kept_handle;
        out.time = l->kept_time;
        out.cont = l->kept_cont;
        out.bytes = l->kept;
        return true;
    }
    if (log->kept.empty()) return false;
    out.handle = log->kept_handle;
    out.time = log->kept_time;
    out.cont = log->kept_cont;
    out.bytes = log->kept;
    return true;
}

std::vector<SqliteStore::KeptReport> SqliteStore::kept_reports() {
    std::vector<KeptReport> out;
    for (const Log& log : index_.logs) {
        if (log.kept.empty()) continue;
        KeptReport& r = out.emplace_back();
        kept(log.kind, log.bridge, log.port, r);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const KeptReport& a, const KeptReport& b) { return a.time < b.time; });
    return out;
}

size_t SqliteStore::port_logs(std::string_view bridge) const {
    auto it = index_.port_logs.find(std::string(bridge));
    return it == index_.port_logs.end() ? 0 : it->second;
}

uint16_t SqliteStore::latest(db::Kind kind, const std::string& bridge, std::vector<uint8_t>& out) {
    if (!read_only_) {
        if (failed_) return fail("a commit failed; nothing more is read");
        // Another program's records count once the file says it wrote; the
        // store answers from memory all the same if it cannot look (nor
        // while a sealed batch has the connection).
        std::string ignored;
        if (!sealed_ && sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK) {
            refresh(ignored);
            sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
        }
        db::bridge_key(index_.key, kind, bridge);
        auto it = index_.latest_at.find(index_.key);
        if (it == index_.latest_at.end() || index_.latest[it->second].empty()) return DB_NO_RECORD;
        out = index_.latest[it->second];
        return 0;
    }
    // A reader asks rarely and keeps no index: the file is asked.
    std::string why;
    bool found = false;
    if (!reader_.newest_bytes(kind, bridge, out, found, why)) return fail(why);
    return found ? 0 : DB_NO_RECORD;
}

bool SqliteStore::named(bool ok, std::string& error) const {
    if (!ok) error = in_database(path_, error);
    return ok;
}

bool SqliteStore::first_of_last(const Filter& filter, uint64_t n, int64_t& min_id,
                                std::string& error) {
    return reader_.first_of_last(filter, n, min_id, error);
}

bool SqliteStore::newest_row(const Filter& filter, int64_t& id, std::string& error) {
    return reader_.newest_row(filter, id, error);
}

bool SqliteStore::each_row_page(const Filter& filter, size_t budget,
                                const std::function<bool(int64_t, const db::Record&)>& visit,
                                int64_t& next, std::string& error) {
    return reader_.each_row_page(filter, budget, visit, next, error);
}

bool SqliteStore::last_rows_page(const Filter& filter, size_t budget, uint64_t& wanted,
                                 int64_t& min_id, int64_t& below, std::string& error) {
    return reader_.last_rows_page(filter, budget, wanted, min_id, below, error);
}

bool SqliteStore::log_figures(const Filter& filter, std::vector<LogFigures>& out,
                              std::string& error) {
    return reader_.log_figures(filter, out, error);
}

bool SqliteStore::kinds(const Filter& filter, bool& twoport, bool& multiport, std::string& error) {
    return reader_.kinds(filter, twoport, multiport, error);
}

bool SqliteStore::logs(const std::string& bridge, size_t max, std::vector<LogName>& out,
                       std::string& error) {
    return reader_.logs(bridge, max, out, error);
}

std::vector<db::Record> SqliteStore::all() {
    std::vector<db::Record> out;
    std::string why;
    if (!reader_.records(
            Filter{},
            [&](int64_t, const db::Record& r) {
                out.push_back(r);
                return true;
            },
            why))
        fail(why);
    return out;
}

const char* commit_failure_name(CommitFailure f) {
    switch (f) {
        case CommitFailure::None:
            return "";
        case CommitFailure::Busy:
            return "busy";
        case CommitFailure::Locked:
            return "locked";
        case CommitFailure::Full:
            return "full";
        case CommitFailure::Other:
            break;
    }
    return "other";
}

namespace {

// What kind of failure SQLite's last result on db was.
CommitFailure classify(sqlite3* db) {
    const int code = sqlite3_extended_errcode(db);
    switch (code & 0xff) {
        case SQLITE_BUSY:
            return CommitFailure::Busy;
        case SQLITE_LOCKED:
            return CommitFailure::Locked;
        case SQLITE_FULL:
            return CommitFailure::Full;
        case SQLITE_IOERR: {
            // A write or sync that found no room: SQLite says full for some of
            // them only.
            const int e = sqlite3_system_errno(db);
            if (e == ENOSPC || e == EDQUOT) return CommitFailure::Full;
            break;
        }
        default:
            break;
    }
    return CommitFailure::Other;
}

// The test hook: the commit is turned into a rollback.
int refuse_commit(void*) { return 1; }

}  // namespace

void SqliteStore::drop_batch() {
    if (read_only_ || failed_) return;
    failed_ = true;
    pending_.clear();
    sealed_pending_.clear();
    sealed_ = false;
    later_.clear();
    last_error_ = in_database(path_, "the batch was given up; nothing more is stored");
    last_reported_ = last_error_;
}

bool SqliteStore::commit(std::string& error) {
    commit_failure_ = CommitFailure::None;
    if (read_only_) return true;
    if (failed_) {
        error = last_error_;
        commit_failure_ = CommitFailure::Other;
        return false;
    }
    // A batch sealed before, then what came after it.
    while (sealed_ || seal())
        if (!finish_sealed(write_sealed(), error)) return false;
    return true;
}

bool SqliteStore::seal() {
    if (read_only_ || failed_ || sealed_) return false;
    if (pending_.empty() && index_.orphans.empty() && index_.dirty.empty()) return false;
    std::swap(pending_, sealed_pending_);
    pending_.clear();
    // Room for the logs the next batch makes while this one is written.
    if (index_.logs.capacity() - index_.logs.size() < 64)
        index_.logs.reserve(index_.logs.size() * 2 + 64);
    sealed_ = true;
    return true;
}

namespace {

// COMMIT, or the test hook's refusal of it; false with why and failure
// (None: as SQLite says).
bool end_transaction(sqlite3* db, int& fail_commits, CommitFailure fail_as, std::string& why,
                     CommitFailure& failure) {
    if (fail_commits > 0) {
        fail_commits--;
        sqlite3_commit_hook(db, refuse_commit, nullptr);
        const bool ok = exec(db, "COMMIT", why);
        sqlite3_commit_hook(db, nullptr, nullptr);
        if (!ok) {
            failure = fail_as;
            why = std::string("(test) ") + commit_failure_name(failure) + ": " + why;
        }
        return ok;
    }
    return exec(db, "COMMIT", why);
}

}  // namespace

SqliteStore::WriteOutcome SqliteStore::write_sealed() {
    // Inside the write transaction: when another program wrote since the
    // index was read, the owner reads it again (it owns the index); else
    // the writer writes the batch and stages what it changes, and the index
    // takes the stage only once COMMIT succeeded (finish_sealed).
    WriteOutcome o;
    bool ok = exec(db_, "BEGIN IMMEDIATE", o.why);
    if (ok) {
        sqlite3_stmt* st = data_version_stmt_;
        sqlite3_reset(st);
        ok = sqlite3_step(st) == SQLITE_ROW;
        if (!ok) o.why = sqlite3_errmsg(db_);
        const int64_t version = ok ? sqlite3_column_int64(st, 0) : 0;
        sqlite3_reset(st);
        if (ok && (version != data_version_ || !indexed_)) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            o.stale = true;
            return o;
        }
    }
    ok = ok && writer_.write(index_, sealed_pending_, false, stage_, o.why);
    ok = ok && end_transaction(db_, fail_commits_, fail_commits_as_, o.why, o.failure);
    if (!ok) {
        if (o.failure == CommitFailure::None) o.failure = classify(db_);
        if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        stage_.clear();
        o.ok = false;
    }
    return o;
}

bool SqliteStore::commit_here(WriteOutcome& o) {
    // Another program wrote: the index is read again with both batches laid
    // over it (the sealed one as the batch, the next one after it), then the
    // sealed batch is written, all on the owner's thread.
    struct Named {
        db::Kind kind;
        std::string bridge, port;
        Later later;
    };
    std::vector<Named> saved;
    for (auto& [at, l] : later_) {
        const Log& log = index_.logs[at];
        saved.push_back({log.kind, log.bridge, log.port, std::move(l)});
    }
    later_.clear();
    std::swap(pending_, sealed_pending_);
    o = WriteOutcome{};
    bool ok = exec(db_, "BEGIN IMMEDIATE", o.why);
    ok = ok && refresh(o.why);
    for (Pending& p : sealed_pending_) {
        const db::RecordKey key = db::record_key(p.kind, p.bytes.data());
        p.log = index_.log(p.kind, key.bridge, key.port);
        const size_t size = db::record_size(p.kind);
        index_.latest[index_.logs[p.log].latest_entry].assign(p.bytes.data(),
                                                              p.bytes.data() + size);
    }
    for (Named& n : saved) later_[index_.log(n.kind, n.bridge, n.port)] = std::move(n.later);
    ok = ok && writer_.write(index_, pending_, false, stage_, o.why);
    ok = ok && end_transaction(db_, fail_commits_, fail_commits_as_, o.why, o.failure);
    std::swap(pending_, sealed_pending_);
    if (!ok) {
        if (o.failure == CommitFailure::None) o.failure = classify(db_);
        if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        stage_.clear();
        o.ok = false;
    }
    return ok;
}

bool SqliteStore::finish_sealed(const WriteOutcome& outcome, std::string& error) {
    if (!sealed_) return true;
    WriteOutcome here;
    const WriteOutcome* o = &outcome;
    if (outcome.stale) {
        commit_here(here);
        o = &here;
    }
    const size_t n = sealed_pending_.size();
    if (!o->ok) {
        const CommitFailure failure =
            o->failure == CommitFailure::None ? CommitFailure::Other : o->failure;
        failures_++;
        commit_failure_ = failure;
        last_error_ = error =
            in_database(path_, "cannot commit " + std::to_string(n) + " records: " + o->why);
        last_reported_ = last_error_;  // the owner says it
        if (!retryable(failure)) {
            failed_ = true;
            pending_.clear();
            sealed_pending_.clear();
            sealed_ = false;
            later_.clear();
        }
        return false;
    }
    commit_failure_ = CommitFailure::None;
    stage_.apply(index_);
    stage_.clear();
    for (uint32_t at : index_.dirty) index_.logs[at].dirty = false;
    index_.dirty.clear();
    added_ += n;
    if (on_commit_) {
        for (const Pending& p : sealed_pending_) {
            const Log& log = index_.logs[p.log];
            on_commit_(CommittedRecord{p.kind, log.bridge, log.port, p.falls, p.bytes.data(),
                                       log.held, log.capacity});
        }
    }
    sealed_pending_.clear();
    sealed_ = false;
    lay_later();
    return true;
}

bool SqliteStore::log_summaries(std::vector<LogSummary>& out, std::string& error) {
    out.clear();
    std::string why;
    if (read_only_ && version_ >= 5) return reader_.summaries(out, error);
    if (read_only_) {
        // A reader of an older file keeps no index: it reads one for the
        // answer, out of every record.
        Index index;
        bool missing_row = false;
        if (!read_index(db_, reader_, version_, index, missing_row, why)) {
            error = in_database(path_, why);
            return false;
        }
        return reader_.summaries(index, out, error);
    }
    if (!refresh(why)) {
        error = in_database(path_, why);
        return false;
    }
    return reader_.summaries(index_, out, error);
}

bool SqliteStore::log_limits(std::unordered_map<std::string, uint32_t>& out, std::string& error) {
    out.clear();
    if (version_ < 6) return true;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, "SELECT kind, bridge, port, capacity FROM logs", -1, &st,
                           nullptr) != SQLITE_OK) {
        error = in_database(path_, sqlite3_errmsg(db_));
        return false;
    }
    std::string key;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        db::Kind kind;
        const int64_t limit = sqlite3_column_int64(st, 3);
        if (!layout::kind_from_name(column_text(st, 0), kind) || limit <= 0 || limit > UINT32_MAX)
            continue;
        db::log_key(key, kind, column_text(st, 1), column_text(st, 2));
        out[key] = uint32_t(limit);
    }
    if (rc != SQLITE_DONE) error = in_database(path_, sqlite3_errmsg(db_));
    sqlite3_finalize(st);
    return rc == SQLITE_DONE;
}

bool SqliteStore::history(std::vector<HistoryStep>& out, std::string& error) {
    std::string why;
    if (!read_history(db_, version_, false, out, why)) return named(false, error = why);
    return true;
}

bool SqliteStore::set_history(const std::vector<HistoryStep>& steps, std::string& error) {
    if (read_only_ || !writer_.prepared()) {
        error = in_database(path_, "opened for reading only");
        return false;
    }
    if (sealed_ || failed_) {
        error = in_database(path_, "the steps of the series are set before the first commit");
        return false;
    }
    std::string why;
    // The same steps as the file's: nothing to write.
    std::vector<HistoryStep> all, written;
    if (!read_history(db_, version_, false, all, why) ||
        !read_history(db_, version_, true, written, why))
        return named(false, error = why);
    auto same = [&](const std::vector<HistoryStep>& a) {
        return std::equal(a.begin(), a.end(), steps.begin(), steps.end(),
                          [](const HistoryStep& x, const HistoryStep& y) {
                              return x.step == y.step && x.keep == y.keep;
                          });
    };
    if (same(all) && same(written)) {
        writer_.set_steps(steps);
        return true;
    }
    const bool ok = exec(db_, "BEGIN IMMEDIATE", why) &&
                    write_history(db_, reader_, writer_.series(), steps, why) &&
                    exec(db_, "COMMIT", why);
    if (!ok) {
        if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        error = in_database(path_, "cannot set the steps of the series: " + why);
        return false;
    }
    writer_.set_steps(steps);
    return true;
}

bool SqliteStore::series(const SeriesSelection& sel,
                         const std::function<bool(const SeriesPoint&)>& visit, std::string& error) {
    std::string why;
    if (!read_series(db_, version_, sel, visit, why)) return named(false, error = why);
    return true;
}

bool SqliteStore::series_speed(db::Kind kind, const std::string& bridge, const std::string& port,
                               unsigned group, uint16_t& mbit, std::string& error) {
    std::string why;
    if (!read_series_speed(db_, version_, kind, bridge, port, group, mbit, why))
        return named(false, error = why);
    return true;
}

bool SqliteStore::log_states(std::vector<LogState>& out, std::string& error) {
    out.clear();
    std::string why;
    // A reader keeps no index: it reads one for the answer (the logs and
    // their slots; a file before version 5, every record).
    Index read;
    bool missing_row = false;
    if (read_only_ ? !read_index(db_, reader_, version_, read, missing_row, why) : !refresh(why)) {
        error = in_database(path_, why);
        return false;
    }
    for (const Log& log : read_only_ ? read.logs : index_.logs) {
        LogState s;
        s.kind = log.kind;
        s.bridge = log.bridge;
        s.port = log.port;
        s.records = log.held;
        s.capacity = log.capacity;
        if (log.timed) s.newest = log.newest_time;
        s.kept = !log.kept.empty();
        out.push_back(std::move(s));
    }
    return true;
}

void SqliteStore::lay_pending(Index& index) {
    for (Pending& p : pending_) {
        const db::RecordKey key = db::record_key(p.kind, p.bytes.data());
        p.log = index.log(p.kind, key.bridge, key.port);
        const size_t size = db::record_size(p.kind);
        index.latest[index.logs[p.log].latest_entry].assign(p.bytes.data(), p.bytes.data() + size);
    }
}

bool SqliteStore::refresh(std::string& error, bool* missing_row) {
    sqlite3_stmt* st = data_version_stmt_;
    sqlite3_reset(st);
    if (sqlite3_step(st) != SQLITE_ROW) {
        error = sqlite3_errmsg(db_);
        sqlite3_reset(st);
        return false;
    }
    const int64_t version = sqlite3_column_int64(st, 0);
    sqlite3_reset(st);
    if (version == data_version_ && indexed_) return true;

    // Another program wrote to the file (or this is the first look): read
    // every log slot, each bridge's latest record and the log times afresh.
    Index fresh;
    bool missing = false;
    if (!read_index(db_, reader_, version_, fresh, missing, error)) {
        if (missing_row) *missing_row = missing;
        return false;
    }
    // What this run knows beyond the file: its batch, the times of its
    // batch's reports, which logs it has named already, and the traffic of
    // the rows it knows.
    lay_pending(fresh);
    for (const Log& old : index_.logs) {
        Log& log = fresh.logs[fresh.log(old.kind, old.bridge, old.port)];
        // The rows still in their slots keep the traffic known of them.
        log.slots.keep_sums(old.slots);
        if (old.dirty && (!log.timed || old.newest_time > log.newest_time)) {
            log.newest_time = old.newest_time;
            log.timed = true;
        }
        if (old.dirty) {
            log.kept = old.kept;
            log.kept_handle = old.kept_handle;
            log.kept_time = old.kept_time;
            log.kept_cont = old.kept_cont;
            if (old.capacity) log.capacity = old.capacity;
            log.dirty = true;
            fresh.dirty.push_back(fresh.log(old.kind, old.bridge, old.port));
        }
    }
    index_ = std::move(fresh);
    data_version_ = version;
    indexed_ = true;
    return true;
}

}  // namespace svc::sqlite
