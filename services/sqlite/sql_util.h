// What the store's parts share in speaking SQL: messages that name the
// file, one-shot statements, a log's key in a WHERE clause, column reads.
// Internal to services/sqlite.
#ifndef PNPFN_SERVICES_SQLITE_SQL_UTIL_H
#define PNPFN_SERVICES_SQLITE_SQL_UTIL_H

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "services/perfdb.h"
#include "services/record_layout.h"
#include "services/sqlite/filter.h"

namespace svc::sqlite::sql {

// Every message of the store names the file, once, in front.
inline std::string in_database(const std::string& path, const std::string& what) {
    return "database \"" + path + "\": " + what;
}

inline int64_t query_int(sqlite3* db, const char* sql, bool& ok) {
    sqlite3_stmt* st = nullptr;
    int64_t value = 0;
    ok = sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
         sqlite3_step(st) == SQLITE_ROW;
    if (ok) value = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return value;
}

// Runs a script of statements; on failure, what SQLite said.
inline bool exec(sqlite3* db, const std::string& sql, std::string& error) {
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
    error = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return false;
}


inline uint64_t get_le64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
    return v;
}


// The conditions on a log's key that a filter sets (kind ?1, bridge ?2, port
// ?3), each " AND column = ?n", the columns named with prefix; and their
// binding.  The kind of a filter that names none is any.
inline std::string log_key_sql(const Filter& f, const char* prefix) {
    std::string sql;
    if (!f.any_kind) sql += std::string(" AND ") + prefix + "kind = ?1";
    if (!f.bridge.empty()) sql += std::string(" AND ") + prefix + "bridge = ?2";
    if (!f.port.empty()) sql += std::string(" AND ") + prefix + "port = ?3";
    return sql;
}

inline void bind_log_key(sqlite3_stmt* st, const Filter& f) {
    if (!f.any_kind) sqlite3_bind_text(st, 1, layout::kind_name(f.kind), -1, SQLITE_STATIC);
    if (!f.bridge.empty())
        sqlite3_bind_text(st, 2, f.bridge.data(), int(f.bridge.size()), SQLITE_TRANSIENT);
    if (!f.port.empty())
        sqlite3_bind_text(st, 3, f.port.data(), int(f.port.size()), SQLITE_TRANSIENT);
}

// The name of a log in messages.
inline std::string log_name(db::Kind kind, const std::string& bridge, const std::string& port) {
    return kind == db::Kind::TwoPort ? bridge : bridge + " port " + port;
}


inline std::string_view column_text(sqlite3_stmt* st, int col) {
    const unsigned char* t = sqlite3_column_text(st, col);
    return std::string_view(t ? reinterpret_cast<const char*>(t) : "",
                            size_t(sqlite3_column_bytes(st, col)));
}

// Steps a statement to its end, each row to take; false with SQLite's
// message when it fails, or when take refuses a row (take says why).
template <typename Take>
bool each_result(sqlite3* db, const char* sql, Take take, std::string& error) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
        error = sqlite3_errmsg(db);
        sqlite3_finalize(st);
        return false;
    }
    int rc;
    bool ok = true;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW)
        if (!take(st)) {
            ok = false;
            break;
        }
    if (ok && rc != SQLITE_ROW && rc != SQLITE_DONE) {
        error = sqlite3_errmsg(db);
        ok = false;
    }
    sqlite3_finalize(st);
    return ok;
}

}  // namespace svc::sqlite::sql

#endif
