// The SQLite performance database.
#include "services/sqlite/sqlite_store.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <set>

#include "host/host_services.h"
#include "services/record_layout.h"

namespace svc::sqlite {
namespace {

// Marks the file as ours ("PNPF"); user_version is the schema version.
// Version 1 stored every field in a column of its own and kept the log slot
// as a unique key; version 2 stores only the bytes and derives the columns.
constexpr int kApplicationId = 0x504E5046;
constexpr int kSchemaVersion = 2;

// The view reads its columns out of raw with SQLite's built-in functions
// only, so that any SQLite client can read them.  SQLite has no function
// that reads a number out of a blob, so a byte is read as its two hex digits
// ('0' is not in the digit string: instr gives 0 for it).
std::string byte_sql(unsigned offset) {
    std::string h = "hex(substr(raw," + std::to_string(offset + 1) + ",1))";
    return "(instr('123456789ABCDEF',substr(" + h + ",1,1))*16+instr('123456789ABCDEF',substr(" +
           h + ",2,1)))";
}

// Little-endian unsigned integer of width bytes (at most 6).
std::string le_sql(unsigned offset, unsigned width) {
    std::string s = "(" + byte_sql(offset);
    for (unsigned i = 1; i < width; i++)
        s += "+(" + byte_sql(offset + i) + "<<" + std::to_string(8 * i) + ")";
    return s + ")";
}

std::string field_sql(const layout::Field& f) {
    const unsigned o = f.offset, w = f.width;
    switch (f.type) {
    case layout::Type::Text: {
        // The bytes up to the first zero within the field.
        std::string part = "substr(raw," + std::to_string(o + 1) + "," + std::to_string(w) + ")";
        std::string zero = "instr(" + part + ",x'00')";
        return "CAST(substr(" + part + ",1,CASE " + zero + " WHEN 0 THEN " + std::to_string(w) +
               " ELSE " + zero + "-1 END) AS TEXT)";
    }
    case layout::Type::U16:
    case layout::Type::U32: return le_sql(o, w);
    case layout::Type::I16: return "((" + le_sql(o, 2) + "<<48)>>48)";
    case layout::Type::I32: return "((" + le_sql(o, 4) + "<<32)>>32)";
    case layout::Type::F64: {
        // The library stores whole numbers (byte counts of up to 48 bits):
        // the integer part of the double, exact below 2^63; 0 below 1.
        std::string b6 = byte_sql(o + 6), b7 = byte_sql(o + 7);
        std::string e = "(((" + b7 + "&127)<<4)|(" + b6 + ">>4))";
        std::string m = "(((" + b6 + "&15)<<48)|" + le_sql(o, 6) + ")";
        return "((1-2*(" + b7 + ">>7))*CASE WHEN " + e + "<1023 THEN 0.0 ELSE CAST((" + m +
               "+4503599627370496)>>(1075-" + e + ") AS REAL) END)";
    }
    }
    return "NULL";
}

// A column that each kind may read in its own way: one expression when the
// kinds agree (or only one has it), else a choice by kind; NULL for a kind
// that has no such field.
std::string by_kind_sql(const std::string& twoport, const std::string& multiport) {
    if (twoport == multiport) return twoport;
    std::string s = "CASE kind";
    if (!twoport.empty()) s += " WHEN 'twoport' THEN " + twoport;
    if (!multiport.empty()) s += " WHEN 'multiport' THEN " + multiport;
    return s + " END";
}

std::string kind_field_sql(db::Kind k, const char* name) {
    const layout::Field* f = layout::find(k, name);
    return f ? field_sql(*f) : std::string();
}

// The names of the field columns: every field of the two-port record, then
// those of the multiport record not already named (the identity fields are
// shared).  Built once, for a new file or an upgrade.
std::vector<const char*> field_columns() {
    std::vector<const char*> names;
    std::set<std::string> seen;
    for (db::Kind k : {db::Kind::TwoPort, db::Kind::MultiPort})
        for (const layout::Field& f : layout::fields(k))
            if (seen.insert(f.name).second) names.push_back(f.name);
    return names;
}

std::string views_sql() {
    std::string s;
    for (db::Kind k : {db::Kind::TwoPort, db::Kind::MultiPort}) {
        s += std::string("CREATE VIEW ") + layout::kind_name(k) +
             "_records AS SELECT id, bridge, port, seq, seconds, interval";
        for (const layout::Field& f : layout::fields(k)) s += std::string(", ") + f.name;
        s += std::string(", raw FROM records WHERE kind = '") + layout::kind_name(k) + "';\n";
    }
    return s;
}

// The records as stored: the bytes, their kind, and the order of addition.
constexpr const char* kTableSql =
    "CREATE TABLE record_bytes (\n"
    "  id INTEGER PRIMARY KEY,\n"
    "  kind TEXT NOT NULL CHECK (kind IN ('twoport', 'multiport')),\n"
    "  raw BLOB NOT NULL\n"
    ");\n";

// The columns people query, read from the bytes by a view rather than by
// generated columns: SQLite works out every generated column of a row when
// the row is added, a view only what a query asks for.
// A field of the kind read as unsigned, whatever its sign in the record:
// the key columns are.
layout::Field unsigned_field(db::Kind kind, const char* name) {
    layout::Field f = *layout::find(kind, name);
    if (f.type == layout::Type::I16) f.type = layout::Type::U16;
    if (f.type == layout::Type::I32) f.type = layout::Type::U32;
    return f;
}

std::string records_view_sql() {
    using db::Kind;
    auto both = [](const char* twoport, const char* multiport) {
        return by_kind_sql(field_sql(unsigned_field(Kind::TwoPort, twoport)),
                           field_sql(unsigned_field(Kind::MultiPort, multiport)));
    };
    auto col = [](const std::string& expr, const char* name) {
        return "  " + expr + " AS " + name + ",\n";
    };
    std::string s = "CREATE VIEW records AS SELECT\n  id,\n  kind,\n";
    s += col(kind_field_sql(Kind::TwoPort, "achBridgeName"), "bridge");
    s += col(by_kind_sql("''", kind_field_sql(Kind::MultiPort, "achAdapAddr")), "port");
    s += col(both("usSequenceNo", "usSequenceNo"), "seq");
    s += col(both("lTime", "lLongSeconds"), "seconds");
    s += col(both("lIntervalSeconds", "lIntervalSeconds"), "interval");
    for (const char* name : field_columns())
        s += col(by_kind_sql(kind_field_sql(Kind::TwoPort, name),
                             kind_field_sql(Kind::MultiPort, name)),
                 name);
    s += "  raw\nFROM record_bytes;\n";
    return s;
}

std::string new_file_sql() {
    return kTableSql + records_view_sql() + views_sql() + "PRAGMA application_id = " +
           std::to_string(kApplicationId) + ";\n" + "PRAGMA user_version = " +
           std::to_string(kSchemaVersion) + ";\n";
}

// A version 1 file takes the new table in one transaction: the bytes and the
// order of addition move over, the columns follow from the bytes.
std::string upgrade_sql() {
    return std::string("BEGIN IMMEDIATE;\n") + kTableSql +
           "INSERT INTO record_bytes (id, kind, raw) SELECT id, kind, raw FROM records ORDER BY id;\n"
           "DROP VIEW IF EXISTS twoport_records;\nDROP VIEW IF EXISTS multiport_records;\n"
           "DROP TABLE records;\n" +
           records_view_sql() + views_sql() + "PRAGMA user_version = " +
           std::to_string(kSchemaVersion) + ";\nCOMMIT;";
}

int64_t query_int(sqlite3* db, const char* sql, bool& ok) {
    sqlite3_stmt* st = nullptr;
    int64_t v = 0;
    ok = sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
         sqlite3_step(st) == SQLITE_ROW;
    if (ok) v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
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
        error = "database \"" + path + "\": " + what;
        return nullptr;
    };
    // One connection, used by one thread: no mutexes needed.
    int flags = mode == Mode::ReadOnly ? SQLITE_OPEN_READWRITE
                                       : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    flags |= SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &s->db_, flags, nullptr);
    // A reader opens for writing when it may (never creating the file), so
    // that closing folds the WAL back into the file (it runs nothing but
    // queries).  A file it may not write is opened read-only.
    if (mode == Mode::ReadOnly && rc != SQLITE_OK && rc != SQLITE_NOMEM) {
        sqlite3_close(s->db_);
        s->db_ = nullptr;
        rc = sqlite3_open_v2(path.c_str(), &s->db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
    }
    if (rc != SQLITE_OK) {
        std::string msg = s->db_ ? sqlite3_errmsg(s->db_) : "out of memory";
        if (mode == Mode::ReadOnly) msg += " (does the file exist and can it be read?)";
        return failed(msg);
    }
    sqlite3_extended_result_codes(s->db_, 1);
    sqlite3_busy_timeout(s->db_, 2000);
    if (mode == Mode::ReadWrite && sqlite3_db_readonly(s->db_, "main") == 1)
        return failed("the file cannot be written");

    // The first read of the file: a file that is not SQLite fails here.
    bool ok;
    int64_t tables = query_int(s->db_, "SELECT count(*) FROM sqlite_schema", ok);
    if (!ok) return failed(sqlite3_errmsg(s->db_));
    int64_t app = query_int(s->db_, "PRAGMA application_id", ok);
    int64_t version = ok ? query_int(s->db_, "PRAGMA user_version", ok) : 0;
    if (!ok) return failed(sqlite3_errmsg(s->db_));

    if (tables == 0 && app == 0) {
        if (mode == Mode::ReadOnly) return failed("holds no performance records (empty database)");
        // Large pages: fewer splits of the table's b-tree while a replay
        // appends.  Only a new file takes it.
        std::string sql = "PRAGMA page_size = 32768;\nBEGIN IMMEDIATE;\n" + new_file_sql() + "COMMIT;";
        char* msg = nullptr;
        if (sqlite3_exec(s->db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
            std::string m = msg ? msg : sqlite3_errmsg(s->db_);
            sqlite3_free(msg);
            return failed("cannot create the tables: " + m);
        }
    } else if (app != kApplicationId) {
        return failed("an SQLite database, but not a performance database of bridgeperf");
    } else if (version == 1 && mode == Mode::ReadWrite) {
        // Readers need no upgrade: both versions have the columns they read.
        char* msg = nullptr;
        if (sqlite3_exec(s->db_, upgrade_sql().c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
            std::string m = msg ? msg : sqlite3_errmsg(s->db_);
            sqlite3_free(msg);
            sqlite3_exec(s->db_, "ROLLBACK", nullptr, nullptr, nullptr);
            return failed("cannot upgrade it from schema version 1: " + m);
        }
    } else if (version != 1 && version != kSchemaVersion) {
        return failed("schema version " + std::to_string(version) + ", this program knows 1 and " +
                      std::to_string(kSchemaVersion));
    }

    auto prepare = [&](const char* sql, sqlite3_stmt** st) {
        return sqlite3_prepare_v3(s->db_, sql, -1, SQLITE_PREPARE_PERSISTENT, st, nullptr) ==
               SQLITE_OK;
    };
    if (mode == Mode::ReadWrite) {
        // WAL lets readers (records, plot) run beside a replay; FULL makes
        // each commit survive a power cut, at one sync per batch.
        char* msg = nullptr;
        // The WAL is folded back into the file at 2048 pages (64 MB at the
        // page size a new file gets) rather than SQLite's 1000: a long run
        // copies its pages far less often, and the WAL stays bounded.
        // Closing folds in the rest.
        const char* pragmas =
            "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL; PRAGMA cache_size = -65536; "
            "PRAGMA wal_autocheckpoint = 2048;";
        if (sqlite3_exec(s->db_, pragmas, nullptr, nullptr, &msg) != SQLITE_OK) {
            std::string m = msg ? msg : sqlite3_errmsg(s->db_);
            sqlite3_free(msg);
            return failed(m);
        }
        if (!prepare("INSERT INTO record_bytes (kind, raw) VALUES (?1, ?2)", &s->insert_) ||
            !prepare("DELETE FROM record_bytes WHERE id = ?1", &s->delete_) ||
            !prepare("SELECT raw FROM record_bytes WHERE id = ?1", &s->by_id_) ||
            !prepare("PRAGMA data_version", &s->data_version_stmt_))
            return failed(sqlite3_errmsg(s->db_));
        std::string e;
        if (!s->ensure_index(e)) return failed(e);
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
    for (sqlite3_stmt* st : {insert_, delete_, by_id_, data_version_stmt_, latest_}) sqlite3_finalize(st);
    sqlite3_close(db_);
}

uint16_t SqliteStore::fail(const std::string& what) {
    failures_++;
    last_error_ = "database \"" + path_ + "\": " + what;
    // A full disk fails every add in turn: say it once, not per record.
    if (report_ && last_error_ != last_reported_) {
        std::fprintf(stderr, "%s\n", last_error_.c_str());
        last_reported_ = last_error_;
    }
    return DB_FAILED;
}

void SqliteStore::set_busy_timeout(int ms) { sqlite3_busy_timeout(db_, ms); }

void SqliteStore::note(db::Kind kind, std::string_view bridge, std::string_view port,
                       uint16_t seq, int64_t id, bool scanning) {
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
    std::string e;
    bool ok = each(Filter{},
                   std::function<bool(int64_t, const db::Record&)>(
                       [&](int64_t id, const db::Record& r) {
                           note(r.kind, r.bridge, r.port, r.seq, id, true);
                           return true;
                       }),
                   e);
    if (!ok) {
        error = e.substr(e.find("\": ") + 3);
        return false;
    }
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
        std::string msg = sqlite3_errmsg(db_);
        std::string what = std::string("cannot add the ") + layout::kind_name(kind) +
                           " record " + std::to_string(seq) + " of " + std::string(bridge) + ": " + msg;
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
        if (!ensure_index(error)) return fail("cannot read the latest record of " + bridge + ": " + error);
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
        const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, 0));
        int n = sqlite3_column_bytes(st, 0);
        if (n != int(layout::record_size(kind)) || !p) {
            result = fail("the latest " + std::string(layout::kind_name(kind)) + " record of " +
                          bridge + " holds " + std::to_string(n) + " bytes");
        } else {
            out.assign(p, p + n);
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
    return each(filter, [&](int64_t, const db::Record& r) { return visit(r); }, error);
}

bool SqliteStore::each(const Filter& filter,
                       const std::function<bool(int64_t, const db::Record&)>& visit,
                       std::string& error) {
    const char* sql =
        "SELECT id, kind, raw FROM records WHERE (?1 IS NULL OR kind = ?1) AND "
        "(?2 IS NULL OR bridge = ?2) ORDER BY id";
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &st, nullptr) != SQLITE_OK) {
        error = "database \"" + path_ + "\": " + sqlite3_errmsg(db_);
        return false;
    }
    if (!filter.any_kind) sqlite3_bind_text(st, 1, layout::kind_name(filter.kind), -1, SQLITE_STATIC);
    if (!filter.bridge.empty())
        sqlite3_bind_text(st, 2, filter.bridge.data(), int(filter.bridge.size()), SQLITE_TRANSIENT);
    bool ok = true;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        int64_t id = sqlite3_column_int64(st, 0);
        const char* k = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
        db::Kind kind;
        if (!k || !layout::kind_from_name(k, kind)) {
            error = "database \"" + path_ + "\": record " + std::to_string(id) + " has an unknown kind";
            ok = false;
            break;
        }
        const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(st, 2));
        int n = sqlite3_column_bytes(st, 2);
        if (!p || n != int(layout::record_size(kind))) {
            error = "database \"" + path_ + "\": record " + std::to_string(id) + " holds " +
                    std::to_string(n) + " bytes, a " + k + " record has " +
                    std::to_string(layout::record_size(kind));
            ok = false;
            break;
        }
        if (!visit(id, db::record_from_bytes(kind, p))) break;
    }
    if (ok && rc != SQLITE_ROW && rc != SQLITE_DONE) {
        error = "database \"" + path_ + "\": " + sqlite3_errmsg(db_);
        ok = false;
    }
    sqlite3_finalize(st);
    return ok;
}

std::vector<db::Record> SqliteStore::all() {
    std::vector<db::Record> out;
    std::string error;
    if (!each(Filter{}, [&](const db::Record& r) { out.push_back(r); return true; }, error))
        fail(error.substr(error.find(": ") + 2));
    return out;
}

bool SqliteStore::commit(std::string& error) {
    if (!in_txn_) return true;
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = "database \"" + path_ + "\": cannot commit " + std::to_string(pending_) +
                " records: " + sqlite3_errmsg(db_);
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
