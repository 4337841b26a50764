// What the store's parts share in speaking SQL: messages that name the
// file, one-shot statements, column reads.
// Internal to services/sqlite.
#ifndef PNPFN_SERVICES_SQLITE_SQL_UTIL_H
#define PNPFN_SERVICES_SQLITE_SQL_UTIL_H

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "services/perfdb.h"
#include "services/record_layout.h"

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

// The name of a log in messages.
inline std::string log_name(db::Kind kind, const std::string& bridge, const std::string& port) {
    return kind == db::Kind::TwoPort ? bridge : bridge + " port " + port;
}

inline std::string_view column_text(sqlite3_stmt* st, int col) {
    const unsigned char* t = sqlite3_column_text(st, col);
    return std::string_view(t ? reinterpret_cast<const char*>(t) : "",
                            size_t(sqlite3_column_bytes(st, col)));
}

}  // namespace svc::sqlite::sql

#endif
