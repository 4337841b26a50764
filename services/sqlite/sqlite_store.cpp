// The SQLite performance database.
#include "services/sqlite/sqlite_store.h"

#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <set>

#include "host/host_services.h"
#include "services/sqlite/record_layout.h"

namespace svc::sqlite {
namespace {

// Marks the file as ours ("PNPF"); user_version is the schema version.
constexpr int kApplicationId = 0x504E5046;
constexpr int kSchemaVersion = 1;

const char* sql_type(layout::Type t) {
    switch (t) {
    case layout::Type::Text: return "TEXT";
    case layout::Type::F64: return "REAL";
    default: return "INTEGER";
    }
}

// The field columns: every field of the two-port record, then those of the
// multiport record not already named (the identity fields are shared).
struct Column {
    const char* name;
    layout::Type type;
};

const std::vector<Column>& field_columns() {
    static const std::vector<Column> cols = [] {
        std::vector<Column> c;
        std::set<std::string> seen;
        for (db::Kind k : {db::Kind::TwoPort, db::Kind::MultiPort})
            for (const layout::Field& f : layout::fields(k))
                if (seen.insert(f.name).second) c.push_back({f.name, f.type});
        return c;
    }();
    return cols;
}

std::string schema_sql() {
    std::string s =
        "CREATE TABLE records (\n"
        "  id INTEGER PRIMARY KEY,\n"
        "  kind TEXT NOT NULL CHECK (kind IN ('twoport', 'multiport')),\n"
        "  bridge TEXT NOT NULL,\n"
        "  port TEXT NOT NULL,\n"
        "  seq INTEGER NOT NULL,\n"
        "  seconds INTEGER NOT NULL,\n"
        "  interval INTEGER NOT NULL,\n";
    for (const Column& c : field_columns())
        s += std::string("  ") + c.name + " " + sql_type(c.type) + ",\n";
    s += "  raw BLOB NOT NULL,\n"
         "  UNIQUE (kind, bridge, port, seq)\n"
         ");\n";
    for (db::Kind k : {db::Kind::TwoPort, db::Kind::MultiPort}) {
        s += std::string("CREATE VIEW ") + layout::kind_name(k) +
             "_records AS SELECT id, bridge, port, seq, seconds, interval";
        for (const layout::Field& f : layout::fields(k)) s += std::string(", ") + f.name;
        s += std::string(", raw FROM records WHERE kind = '") + layout::kind_name(k) + "';\n";
    }
    s += "PRAGMA application_id = " + std::to_string(kApplicationId) + ";\n" +
         "PRAGMA user_version = " + std::to_string(kSchemaVersion) + ";\n";
    return s;
}

std::string insert_sql() {
    std::string s = "INSERT OR REPLACE INTO records (kind, bridge, port, seq, seconds, interval";
    std::string v = "?, ?, ?, ?, ?, ?";
    for (const Column& c : field_columns()) {
        s += std::string(", ") + c.name;
        v += ", ?";
    }
    return s + ", raw) VALUES (" + v + ", ?)";
}

// Parameter index of each field column (the six key columns come first).
int field_param(const char* name) {
    const auto& cols = field_columns();
    for (size_t i = 0; i < cols.size(); i++)
        if (std::strcmp(cols[i].name, name) == 0) return int(7 + i);
    return 0;
}

int raw_param() { return int(7 + field_columns().size()); }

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
        // Large pages: a row is some 700 bytes, so the b-trees split far
        // less often while a replay inserts.  Only a new file takes it.
        std::string sql = "PRAGMA page_size = 32768;\nBEGIN IMMEDIATE;\n" + schema_sql() + "COMMIT;";
        char* msg = nullptr;
        if (sqlite3_exec(s->db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
            std::string m = msg ? msg : sqlite3_errmsg(s->db_);
            sqlite3_free(msg);
            return failed("cannot create the tables: " + m);
        }
    } else if (app != kApplicationId) {
        return failed("an SQLite database, but not a performance database of bridgeperf");
    } else if (version != kSchemaVersion) {
        return failed("schema version " + std::to_string(version) + ", this program knows " +
                      std::to_string(kSchemaVersion));
    }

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
        std::string ins = insert_sql();
        if (sqlite3_prepare_v3(s->db_, ins.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s->insert_,
                               nullptr) != SQLITE_OK)
            return failed(sqlite3_errmsg(s->db_));
    }
    // Rare (a history that starts afresh), so the unique key's prefix serves:
    // it scans only that bridge's logs, which their limits keep small.
    const char* get = "SELECT raw FROM records WHERE kind = ?1 AND bridge = ?2 ORDER BY id DESC LIMIT 1";
    if (sqlite3_prepare_v3(s->db_, get, -1, SQLITE_PREPARE_PERSISTENT, &s->latest_, nullptr) !=
        SQLITE_OK)
        return failed(sqlite3_errmsg(s->db_));
    return s;
}

SqliteStore::~SqliteStore() {
    std::string error;
    if (in_txn_ && !commit(error) && report_) std::fprintf(stderr, "%s\n", error.c_str());
    sqlite3_finalize(insert_);
    sqlite3_finalize(latest_);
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

bool SqliteStore::begin(std::string& error) {
    if (in_txn_) return true;
    if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db_);
        return false;
    }
    in_txn_ = true;
    return true;
}

uint16_t SqliteStore::add(const db::Record& r) {
    if (read_only_ || !insert_) return fail("opened for reading only");
    if (r.bytes.size() != layout::record_size(r.kind)) return DB_UNKNOWN_REQUEST;
    std::string error;
    if (!begin(error)) return fail("cannot start a transaction: " + error);

    const uint8_t* rec = r.bytes.data();
    sqlite3_stmt* st = insert_;
    sqlite3_reset(st);
    // Every column of this kind is bound below; the other kind's columns
    // must be NULL, so clear only when the kind changes.
    const int kind_index = r.kind == db::Kind::TwoPort ? 0 : 1;
    if (bound_kind_ != kind_index) {
        sqlite3_clear_bindings(st);
        bound_kind_ = kind_index;
    }
    sqlite3_bind_text(st, 1, layout::kind_name(r.kind), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, r.bridge.data(), int(r.bridge.size()), SQLITE_STATIC);
    sqlite3_bind_text(st, 3, r.port.data(), int(r.port.size()), SQLITE_STATIC);
    sqlite3_bind_int(st, 4, r.seq);
    sqlite3_bind_int64(st, 5, layout::seconds(r.kind, rec));
    sqlite3_bind_int64(st, 6, layout::interval(r.kind, rec));
    // Parameter numbers of this kind's fields, worked out once.
    static const std::vector<int> params[2] = {
        [] {
            std::vector<int> p;
            for (const auto& f : layout::fields(db::Kind::TwoPort)) p.push_back(field_param(f.name));
            return p;
        }(),
        [] {
            std::vector<int> p;
            for (const auto& f : layout::fields(db::Kind::MultiPort)) p.push_back(field_param(f.name));
            return p;
        }(),
    };
    const auto& fs = layout::fields(r.kind);
    const auto& ps = params[kind_index];
    for (size_t i = 0; i < fs.size(); i++) {
        const layout::Field& f = fs[i];
        if (f.type == layout::Type::Text) {
            // The field's bytes up to its first zero, straight from the record.
            const char* t = reinterpret_cast<const char*>(rec + f.offset);
            sqlite3_bind_text(st, ps[i], t, int(strnlen(t, f.width)), SQLITE_STATIC);
        } else if (f.type == layout::Type::F64) {
            sqlite3_bind_double(st, ps[i], layout::real(f, rec));
        } else {
            sqlite3_bind_int64(st, ps[i], layout::integer(f, rec));
        }
    }
    sqlite3_bind_blob(st, raw_param(), rec, int(r.bytes.size()), SQLITE_STATIC);
    int rc = sqlite3_step(st);
    sqlite3_reset(st);
    if (rc != SQLITE_DONE) {
        std::string msg = sqlite3_errmsg(db_);
        std::string what = std::string("cannot add the ") + layout::kind_name(r.kind) +
                           " record " + std::to_string(r.seq) + " of " + r.bridge + ": " + msg;
        // Some failures roll the whole batch back; say what that lost.
        if (in_txn_ && sqlite3_get_autocommit(db_)) {
            in_txn_ = false;
            what += " (the batch of " + std::to_string(pending_) +
                    " records since the last commit was rolled back)";
            pending_ = 0;
        }
        return fail(what);
    }
    pending_++;
    added_++;
    return 0;
}

uint16_t SqliteStore::latest(db::Kind kind, const std::string& bridge, std::vector<uint8_t>& out) {
    sqlite3_stmt* st = latest_;
    sqlite3_reset(st);
    sqlite3_bind_text(st, 1, layout::kind_name(kind), -1, SQLITE_STATIC);
    sqlite3_bind_text(st, 2, bridge.data(), int(bridge.size()), SQLITE_TRANSIENT);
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
        if (!visit(db::record_from_bytes(kind, p))) break;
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
