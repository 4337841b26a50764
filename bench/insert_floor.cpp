// insert_floor SOURCE.db OUT.db [--batch N]
//
// The floor under replay's rate: the records that a replay stored in
// SOURCE.db (their kind, bytes and falls, in order of addition) read into
// memory first, then inserted into a new file OUT.db by a bare program, with
// the store's own schema and writer settings (schema::create_sql,
// kWriterPragmas) and in batches of the replay's size (kCommitRecords), one
// transaction each: no library, no host services, no log index, no slots.
// bench/scale times replay against it.  Prints one JSON object: the records
// inserted and the seconds the inserts took (from the first BEGIN to the
// close).  Exit 2 on any failure.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bridgeperf/run/run_loop.h"
#include "services/sqlite/schema.h"
#include "services/sqlite/sqlite_store.h"

namespace {

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "insert_floor: %s\n", message.c_str());
    std::exit(2);
}

struct Row {
    std::string kind;
    std::vector<uint8_t> raw;
    int falls;
};

void exec(sqlite3* db, const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK)
        fail(std::string(sql).substr(0, 60) + ": " + (err ? err : "?"));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) fail("usage: insert_floor SOURCE.db OUT.db [--batch N]");
    size_t batch = bp::kCommitRecords;
    for (int i = 3; i < argc; i++) {
        if (std::strcmp(argv[i], "--batch") == 0 && i + 1 < argc)
            batch = size_t(std::strtoull(argv[++i], nullptr, 10));
        else
            fail(std::string("unknown argument ") + argv[i]);
    }
    if (batch == 0) fail("--batch must be at least 1");

    std::vector<Row> rows;
    sqlite3* src = nullptr;
    if (sqlite3_open_v2(argv[1], &src, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        fail(std::string(argv[1]) + ": cannot be opened");
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(src, "SELECT kind, raw, falls FROM record_bytes ORDER BY id", -1, &st,
                           nullptr) != SQLITE_OK)
        fail(std::string(argv[1]) + ": " + sqlite3_errmsg(src));
    while (sqlite3_step(st) == SQLITE_ROW) {
        Row& r = rows.emplace_back();
        r.kind = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        const auto* raw = static_cast<const uint8_t*>(sqlite3_column_blob(st, 1));
        r.raw.assign(raw, raw + sqlite3_column_bytes(st, 1));
        r.falls = sqlite3_column_int(st, 2);
    }
    sqlite3_finalize(st);
    sqlite3_close(src);
    if (rows.empty()) fail(std::string(argv[1]) + ": holds no records");

    std::remove(argv[2]);
    std::remove((std::string(argv[2]) + "-wal").c_str());
    std::remove((std::string(argv[2]) + "-shm").c_str());
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(argv[2], &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK)
        fail(std::string(argv[2]) + ": cannot be created");
    exec(db, svc::sqlite::schema::create_sql().c_str());
    exec(db, svc::sqlite::kWriterPragmas);
    sqlite3_stmt* insert = nullptr;
    if (sqlite3_prepare_v3(db, "INSERT INTO record_bytes (kind, raw, falls) VALUES (?1, ?2, ?3)",
                           -1, SQLITE_PREPARE_PERSISTENT, &insert, nullptr) != SQLITE_OK)
        fail(sqlite3_errmsg(db));
    const auto t0 = std::chrono::steady_clock::now();
    for (size_t at = 0; at < rows.size(); at += batch) {
        exec(db, "BEGIN IMMEDIATE");
        for (size_t i = at; i < rows.size() && i < at + batch; i++) {
            const Row& r = rows[i];
            sqlite3_bind_text(insert, 1, r.kind.data(), int(r.kind.size()), SQLITE_STATIC);
            sqlite3_bind_blob(insert, 2, r.raw.data(), int(r.raw.size()), SQLITE_STATIC);
            sqlite3_bind_int(insert, 3, r.falls);
            if (sqlite3_step(insert) != SQLITE_DONE) fail(sqlite3_errmsg(db));
            sqlite3_reset(insert);
        }
        exec(db, "COMMIT");
    }
    sqlite3_finalize(insert);
    if (sqlite3_close(db) != SQLITE_OK) fail("cannot close the file");
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("{\"records\": %zu, \"seconds\": %.4f, \"records_per_s\": %.0f}\n", rows.size(),
                seconds, double(rows.size()) / seconds);
    return 0;
}
