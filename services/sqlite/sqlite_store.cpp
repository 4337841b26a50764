// The SQLite performance database: opening and checking the file, the log
// slots kept beside it, adding and reading records, and the batches.
#include "services/sqlite/sqlite_store.h"

#include <sqlite3.h>

#include <cstdio>

#include "host/host_services.h"
#include "services/record_layout.h"
#include "services/sqlite/schema.h"

namespace svc::sqlite {
namespace {

// Every message of the store names the file, once, in front.
std::string in_database(const std::string& path, const std::string& what) {
    return "database \"" + path + "\": " + what;
}

int64_t query_int(sqlite3* db, const char* sql, bool& ok) {
    sqlite3_stmt* st = nullptr;
    int64_t value = 0;
    ok = sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
         sqlite3_step(st) == SQLITE_ROW;
    if (ok) value = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return value;
}

// Runs a script of statements; on failure, what SQLite said.
bool exec(sqlite3* db, const std::string& sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
    error = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return false;
}

}  // namespace

std::unique_ptr<SqliteStore> SqliteStore::open(const std::string& path, std::string& error,
                                               Mode mode) {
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
    int flags =
        mode == Mode::ReadOnly ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    flags |= SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &s->db_, flags, nullptr);
    // A reader opens for writing when it may (never creating the file), so
    // that closing folds the WAL back into the file (it runs nothing but
    // queries).  A file it may not write is opened read-only.
    if (mode == Mode::ReadOnly && rc != SQLITE_OK && rc != SQLITE_NOMEM) {
        sqlite3_close(s->db_);
        s->db_ = nullptr;
        rc = sqlite3_open_v2(path.c_str(), &s->db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    }
    if (rc != SQLITE_OK) {
        std::string why = s->db_ ? sqlite3_errmsg(s->db_) : "out of memory";
        if (mode == Mode::ReadOnly) why += " (does the file exist and can it be read?)";
        return failed(why);
    }
    sqlite3_extended_result_codes(s->db_, 1);
    sqlite3_busy_timeout(s->db_, 2000);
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
    if (tables == 0 && application_id == 0) {
        if (mode == Mode::ReadOnly) return failed("holds no performance records (empty database)");
        if (!exec(s->db_, schema::create_sql(), why))
            return failed("cannot create the tables: " + why);
    } else if (application_id != schema::kApplicationId) {
        return failed("an SQLite database, but not a performance database of bridgeperf");
    } else if (version == 1 && mode == Mode::ReadWrite) {
        // Readers need no upgrade: both versions have the columns they read.
        if (!exec(s->db_, schema::upgrade_sql(), why)) {
            sqlite3_exec(s->db_, "ROLLBACK", nullptr, nullptr, nullptr);
            return failed("cannot upgrade it from schema version 1: " + why);
        }
    } else if (version != 1 && version != schema::kVersion) {
        return failed("schema version " + std::to_string(version) + ", this program knows 1 and " +
                      std::to_string(schema::kVersion));
    }

    auto prepare = [&](const char* sql, sqlite3_stmt** st) {
        return sqlite3_prepare_v3(s->db_, sql, -1, SQLITE_PREPARE_PERSISTENT, st, nullptr) ==
               SQLITE_OK;
    };
    if (mode == Mode::ReadWrite) {
        // WAL lets readers (records, plot) run beside a replay; FULL makes
        // each commit survive a power cut, at one sync per batch.
        // The WAL is folded back into the file at 2048 pages (64 MB at the
        // page size a new file gets) rather than SQLite's 1000: a long run
        // copies its pages far less often, and the WAL stays bounded.
        // Closing folds in the rest.
        const char* pragmas =
            "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA cache_size = -65536; "
            "PRAGMA wal_autocheckpoint = 2048;";
        if (!exec(s->db_, pragmas, why)) return failed(why);
        if (!prepare("INSERT INTO record_bytes (kind, raw) VALUES (?1, ?2)", &s->insert_) ||
            !prepare("DELETE FROM record_bytes WHERE id = ?1", &s->delete_) ||
            !prepare("SELECT raw FROM record_bytes WHERE id = ?1", &s->by_id_) ||
            !prepare("PRAGMA data_version", &s->data_version_stmt_))
            return failed(sqlite3_errmsg(s->db_));
        if (!s->ensure_index(why)) return failed(why);
    } else {
        // A reader asks rarely and keeps no index: a scan serves.
        const char* get =
            "SELECT raw FROM records WHERE kind = ?1 AND bridge = ?2 ORDER BY id DESC LIMIT 1";
        if (!prepare(get, &s->latest_)) return failed(sqlite3_errmsg(s->db_));
    }
    return s;
}

SqliteStore::~SqliteStore() {
    std::string error;
    if (in_txn_ && !commit(error) && report_) std::fprintf(stderr, "%s\n", error.c_str());
    for (sqlite3_stmt* st : {insert_, delete_, by_id_, data_version_stmt_, latest_})
        sqlite3_finalize(st);
    sqlite3_close(db_);
}

uint16_t SqliteStore::fail(const std::string& what) {
    failures_++;
    last_error_ = in_database(path_, what);
    // A full disk fails every add in turn: say it once, not per record.
    if (report_ && last_error_ != last_reported_) {
        std::fprintf(stderr, "%s\n", last_error_.c_str());
        last_reported_ = last_error_;
    }
    return DB_FAILED;
}

void SqliteStore::set_busy_timeout(int ms) { sqlite3_busy_timeout(db_, ms); }

void SqliteStore::note(db::Kind kind, std::string_view bridge, std::string_view port, uint16_t seq,
                       int64_t id, bool scanning) {
    db::log_key(key_, kind, bridge, port);
    std::vector<int64_t>& ids = slots_[key_];
    if (ids.size() <= seq) ids.resize(size_t(seq) + 1, 0);
    // The scan goes in order of addition, so a slot seen twice keeps the
    // later row.
    if (scanning && ids[seq] != 0) orphans_.push_back(ids[seq]);
    ids[seq] = id;
    db::bridge_key(key_, kind, bridge);
    latest_ids_[key_] = id;
}

bool SqliteStore::ensure_index(std::string& error) {
    // Read before the scan: a commit that lands between the two is then
    // seen as a change next time, never missed.
    sqlite3_stmt* st = data_version_stmt_;
    sqlite3_reset(st);
    if (sqlite3_step(st) != SQLITE_ROW) {
        error = sqlite3_errmsg(db_);
        sqlite3_reset(st);
        return false;
    }
    int64_t version = sqlite3_column_int64(st, 0);
    sqlite3_reset(st);
    if (index_ok_ && version == data_version_) return true;

    // Another program wrote to the file (or this is the first look): read
    // every log slot and each bridge's latest record afresh.
    slots_.clear();
    latest_ids_.clear();
    orphans_.clear();
    index_ok_ = false;
    const bool ok = scan(
        Filter{},
        [&](int64_t id, const db::Record& r) {
            note(r.kind, r.bridge, r.port, r.seq, id, true);
            return true;
        },
        error);
    if (!ok) return false;
    data_version_ = version;
    index_ok_ = true;
    return true;
}

bool SqliteStore::begin(std::string& error) {
    if (in_txn_ && index_ok_ && orphans_.empty()) return true;
    const bool began = !in_txn_;
    if (began) {
        if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
            error = sqlite3_errmsg(db_);
            return false;
        }
        in_txn_ = true;
    }
    if (!ensure_index(error)) {
        if (began) {
            sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            in_txn_ = false;
        }
        return false;
    }
    // Rows that lost their slot to a newer row (a replacement whose delete
    // failed): removed now, so that each slot holds one record.
    while (!orphans_.empty()) {
        sqlite3_bind_int64(delete_, 1, orphans_.back());
        int rc = sqlite3_step(delete_);
        sqlite3_reset(delete_);
        if (rc != SQLITE_DONE) break;  // tried again at the next batch
        orphans_.pop_back();
    }
    return true;
}

uint16_t SqliteStore::add(const db::Record& r) {
    if (r.bytes.size() != layout::record_size(r.kind)) return DB_UNKNOWN_REQUEST;
    return add(r.kind, r.bytes.data(), r.bridge, r.port, r.seq);
}

uint16_t SqliteStore::add_bytes(db::Kind kind, const uint8_t* bytes) {
    const db::RecordKey key = db::record_key(kind, bytes);
    return add(kind, bytes, key.bridge, key.port, key.seq);
}

uint16_t SqliteStore::add(db::Kind kind, const uint8_t* bytes, std::string_view bridge,
                          std::string_view port, uint16_t seq) {
    if (read_only_ || !insert_) return fail("opened for reading only");
    const size_t size = layout::record_size(kind);
    std::string error;
    if (!begin(error)) return fail("cannot start a transaction: " + error);

    // The log slot is kept here, not by a unique key in the file: a number
    // the log holds is replaced by adding the new row, which takes the next
    // id, and then deleting the old one.  In that order a failed add leaves
    // the old record where it was.
    int64_t old_id = 0;
    db::log_key(key_, kind, bridge, port);
    if (auto it = slots_.find(key_); it != slots_.end() && seq < it->second.size())
        old_id = it->second[seq];
    sqlite3_bind_text(insert_, 1, layout::kind_name(kind), -1, SQLITE_STATIC);
    sqlite3_bind_blob(insert_, 2, bytes, int(size), SQLITE_STATIC);
    int rc = sqlite3_step(insert_);
    sqlite3_reset(insert_);
    const int64_t new_id = sqlite3_last_insert_rowid(db_);
    if (rc == SQLITE_DONE && old_id) {
        sqlite3_bind_int64(delete_, 1, old_id);
        rc = sqlite3_step(delete_);
        sqlite3_reset(delete_);
        // The new row stays; reading the slots again finds the old one and
        // removes it.  The add still answers 1202 below.
    }
    if (rc != SQLITE_DONE) {
        std::string what = std::string("cannot add the ") + layout::kind_name(kind) + " record " +
                           std::to_string(seq) + " of " + std::string(bridge) + ": " +
                           sqlite3_errmsg(db_);
        // The slots may no longer be what the file holds: read them again.
        index_ok_ = false;
        // Some failures roll the whole batch back; say what that lost.
        if (in_txn_ && sqlite3_get_autocommit(db_)) {
            in_txn_ = false;
            what += " (the batch of " + std::to_string(pending_) +
                    " records since the last commit was rolled back)";
            pending_ = 0;
        }
        return fail(what);
    }
    note(kind, bridge, port, seq, new_id, false);
    pending_++;
    added_++;
    return 0;
}

uint16_t SqliteStore::latest(db::Kind kind, const std::string& bridge, std::vector<uint8_t>& out) {
    sqlite3_stmt* st = latest_;
    if (!read_only_) {
        std::string error;
        if (!ensure_index(error))
            return fail("cannot read the latest record of " + bridge + ": " + error);
        db::bridge_key(key_, kind, bridge);
        auto it = latest_ids_.find(key_);
        if (it == latest_ids_.end()) return DB_NO_RECORD;
        st = by_id_;
        sqlite3_reset(st);
        sqlite3_bind_int64(st, 1, it->second);
    } else {
        sqlite3_reset(st);
        sqlite3_bind_text(st, 1, layout::kind_name(kind), -1, SQLITE_STATIC);
        sqlite3_bind_text(st, 2, bridge.data(), int(bridge.size()), SQLITE_TRANSIENT);
    }
    int rc = sqlite3_step(st);
    uint16_t result;
    if (rc == SQLITE_ROW) {
        const auto* raw = static_cast<const uint8_t*>(sqlite3_column_blob(st, 0));
        const int size = sqlite3_column_bytes(st, 0);
        if (size != int(layout::record_size(kind)) || !raw) {
            result = fail("the latest " + std::string(layout::kind_name(kind)) + " record of " +
                          bridge + " holds " + std::to_string(size) + " bytes");
        } else {
            out.assign(raw, raw + size);
            result = 0;
        }
    } else if (rc == SQLITE_DONE) {
        result = DB_NO_RECORD;
    } else {
        result = fail("cannot read the latest record of " + bridge + ": " + sqlite3_errmsg(db_));
    }
    sqlite3_reset(st);
    return result;
}

bool SqliteStore::each(const Filter& filter, const std::function<bool(const db::Record&)>& visit,
                       std::string& error) {
    std::string why;
    if (scan(
            filter, [&](int64_t, const db::Record& r) { return visit(r); }, why))
        return true;
    error = in_database(path_, why);
    return false;
}

bool SqliteStore::scan(const Filter& filter,
                       const std::function<bool(int64_t, const db::Record&)>& visit,
                       std::string& error) {
    const char* sql =
        "SELECT id, kind, raw FROM records WHERE (?1 IS NULL OR kind = ?1) AND "
        "(?2 IS NULL OR bridge = ?2) ORDER BY id";
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db_);
        return false;
    }
    if (!filter.any_kind)
        sqlite3_bind_text(st, 1, layout::kind_name(filter.kind), -1, SQLITE_STATIC);
    if (!filter.bridge.empty())
        sqlite3_bind_text(st, 2, filter.bridge.data(), int(filter.bridge.size()), SQLITE_TRANSIENT);
    bool ok = true;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const int64_t id = sqlite3_column_int64(st, 0);
        const char* kind_text = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
        db::Kind kind;
        if (!kind_text || !layout::kind_from_name(kind_text, kind)) {
            error = "record " + std::to_string(id) + " has an unknown kind";
            ok = false;
            break;
        }
        const auto* raw = static_cast<const uint8_t*>(sqlite3_column_blob(st, 2));
        const int size = sqlite3_column_bytes(st, 2);
        if (!raw || size != int(layout::record_size(kind))) {
            error = "record " + std::to_string(id) + " holds " + std::to_string(size) +
                    " bytes, a " + kind_text + " record has " +
                    std::to_string(layout::record_size(kind));
            ok = false;
            break;
        }
        if (!visit(id, db::record_from_bytes(kind, raw))) break;
    }
    if (ok && rc != SQLITE_ROW && rc != SQLITE_DONE) {
        error = sqlite3_errmsg(db_);
        ok = false;
    }
    sqlite3_finalize(st);
    return ok;
}

std::vector<db::Record> SqliteStore::all() {
    std::vector<db::Record> out;
    std::string why;
    if (!scan(
            Filter{},
            [&](int64_t, const db::Record& r) {
                out.push_back(r);
                return true;
            },
            why))
        fail(why);
    return out;
}

bool SqliteStore::commit(std::string& error) {
    if (!in_txn_) return true;
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = in_database(path_, "cannot commit " + std::to_string(pending_) +
                                       " records: " + sqlite3_errmsg(db_));
        failures_++;
        if (sqlite3_get_autocommit(db_)) {
            in_txn_ = false;
            pending_ = 0;
        }
        return false;
    }
    in_txn_ = false;
    pending_ = 0;
    return true;
}

}  // namespace svc::sqlite
