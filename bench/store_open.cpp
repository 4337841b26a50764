// store_open DB [--repeat N]
//
// Times what a reader and a writer of the SQLite store pay before they can
// answer anything, on an existing database (bench/scale runs it on the kept
// benchmark database):
//
//   read:  SqliteStore::open(path, error, Mode::ReadOnly) + log_summaries(),
//          the dashboard's and /api/v1/logs' path: every log with its count
//          and newest record;
//   write: SqliteStore::open(path, error, Mode::ReadWrite) and its
//          destruction, what `replay` and `serve` pay at start and stop.
//
// Each is run N times (default 3), alternately, each time on a new
// connection; prints one JSON object: the times in ms of every run, the
// logs and records that log_summaries found (those of the last read, which
// every other read must match).  The database must already be of the build's
// schema (bench/scale checks that first): a first writer that changes its
// PRAGMA user_version has upgraded it, and the run stops there (exit 1),
// since the figure would be the upgrade's.  A failure to open or read exits 2.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "services/sqlite/sqlite_store.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

[[noreturn]] void fail(int status, const std::string& message) {
    std::fprintf(stderr, "store_open: %s\n", message.c_str());
    std::exit(status);
}

// PRAGMA user_version of the file, read without the store (read-only, no
// file left beside it).
int user_version(const std::string& path) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        std::string why = db ? sqlite3_errmsg(db) : "out of memory";
        sqlite3_close(db);
        fail(2, path + ": " + why);
    }
    sqlite3_stmt* st = nullptr;
    int v = -1;
    if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        v = sqlite3_column_int(st, 0);
    std::string why = sqlite3_errmsg(db);
    sqlite3_finalize(st);
    sqlite3_close(db);
    if (v < 0) fail(2, path + ": " + why);
    return v;
}

std::string list(const std::vector<double>& v) {
    std::string s = "[";
    for (size_t i = 0; i < v.size(); i++) {
        char b[32];
        std::snprintf(b, sizeof b, "%s%.3f", i ? ", " : "", v[i]);
        s += b;
    }
    return s + "]";
}

}  // namespace

int main(int argc, char** argv) {
    std::string path;
    long repeat = 3;
    for (int i = 1; i < argc; i++) {
        if (std::strcmp(argv[i], "--repeat") == 0 && i + 1 < argc) {
            char* end = nullptr;
            repeat = std::strtol(argv[++i], &end, 10);
            if (*end || repeat < 1 || repeat > 100) fail(2, "--repeat takes 1 to 100");
        } else if (argv[i][0] == '-' || !path.empty()) {
            fail(2, std::string("unknown argument: ") + argv[i] +
                        " (usage: store_open DB [--repeat N])");
        } else {
            path = argv[i];
        }
    }
    if (path.empty()) fail(2, "usage: store_open DB [--repeat N]");

    const int have = user_version(path);

    std::vector<double> open_read, summaries, read_total, open_write;
    size_t logs = 0, records = 0;
    for (long run = 0; run < repeat; run++) {
        std::string error;
        auto t0 = Clock::now();
        auto reader = svc::sqlite::SqliteStore::open(path, error, svc::sqlite::Mode::ReadOnly);
        if (!reader) fail(2, error);
        const double opened = ms_since(t0);
        std::vector<svc::sqlite::SqliteStore::LogSummary> out;
        auto t1 = Clock::now();
        if (!reader->log_summaries(out, error)) fail(2, error);
        const double summed = ms_since(t1);
        const double total = ms_since(t0);
        reader.reset();
        size_t n = 0;
        for (const auto& s : out) n += s.records;
        if (run > 0 && (out.size() != logs || n != records))
            fail(2, path + ": the log summaries changed between two reads");
        logs = out.size();
        records = n;
        open_read.push_back(opened);
        summaries.push_back(summed);
        read_total.push_back(total);

        auto t2 = Clock::now();
        auto writer = svc::sqlite::SqliteStore::open(path, error, svc::sqlite::Mode::ReadWrite);
        if (!writer) fail(2, error);
        writer.reset();
        open_write.push_back(ms_since(t2));
        if (run == 0 && user_version(path) != have)
            fail(1, path + ": opening for writing upgraded it from schema version " +
                        std::to_string(have) + ": rebuild it with this build first");
    }
    std::printf(
        "{\"user_version\": %d, \"logs\": %zu, \"records\": %zu, \"open_read_ms\": %s, "
        "\"log_summaries_ms\": %s, \"newest_of_every_log_ms\": %s, \"open_for_writing_ms\": "
        "%s}\n",
        have, logs, records, list(open_read).c_str(), list(summaries).c_str(),
        list(read_total).c_str(), list(open_write).c_str());
    return 0;
}
