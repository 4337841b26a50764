// The store's reader: every read of the records that the store's callers
// make, from one way to name a selection (Filter) and one builder of the
// statements over it.  Files from version 5 on are read through the logs
// table and the logs' slots (a log's records by their row ids, a page at a
// time where a read goes through the whole file); older files through the
// records view, their counter-fall verdicts decided at the default speed.
// Messages of the entry points that the store hands on name the file; rows()
// and records() leave that to their caller.
#ifndef PNPFN_SERVICES_SQLITE_READER_H
#define PNPFN_SERVICES_SQLITE_READER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "services/perfdb.h"
#include "services/sqlite/filter.h"

struct sqlite3;
struct sqlite3_stmt;

namespace svc::sqlite {

// A log's totals as the file keeps them: the records it holds, the sums of
// their traffic (counter falls left out, and counted as the port groups that
// fell), its first and last record in order of addition.
struct LogFigures {
    db::Kind kind;
    std::string bridge, port;
    uint64_t records = 0, forwarded = 0, discarded = 0, fallen = 0;
    db::Record first, last;
};

// A log's name: (kind, bridge, port).
struct LogName {
    db::Kind kind;
    std::string bridge, port;
};

// A log with the number of records it holds and its newest record.
struct LogSummary {
    db::Kind kind;
    std::string bridge, port;
    size_t records = 0;
    db::Record newest;
};

class Reader {
public:
    // A row of a selection: its id, kind, bytes (record_size(kind) of them,
    // valid during the call only) and counter-fall verdict; false stops.
    using RowVisit =
        std::function<bool(int64_t id, db::Kind kind, const uint8_t* bytes, uint8_t falls)>;

    // The store's connection, the file's schema version and its path, as
    // the store keeps them (they change while it opens and upgrades the file).
    Reader(sqlite3*& db, const int& version, const std::string& path)
        : db_(db), version_(version), path_(path) {}

    // The selection's rows in order of addition.
    bool rows(const Filter& filter, const RowVisit& visit, std::string& error);
    // rows(), each as a db::Record.
    bool records(const Filter& filter,
                 const std::function<bool(int64_t id, const db::Record&)>& visit,
                 std::string& error);

    // What SqliteStore's entry points of the same names answer (see there).
    bool first_of_last(const Filter& filter, uint64_t n, int64_t& min_id, std::string& error);
    bool newest_row(const Filter& filter, int64_t& id, std::string& error);
    bool each_row_page(const Filter& filter, size_t budget,
                       const std::function<bool(int64_t id, const db::Record&)>& visit,
                       int64_t& next, std::string& error);
    bool last_rows_page(const Filter& filter, size_t budget, uint64_t& wanted, int64_t& min_id,
                        int64_t& below, std::string& error);
    bool log_figures(const Filter& filter, std::vector<LogFigures>& out, std::string& error);
    bool kinds(const Filter& filter, bool& twoport, bool& multiport, std::string& error);
    bool logs(const std::string& bridge, size_t max, std::vector<LogName>& out,
              std::string& error);
    // Each log's count and newest record as the logs table keeps them
    // (version 5 on).
    bool summaries(std::vector<LogSummary>& out, std::string& error);

private:
    // A statement over the selection: "SELECT columns FROM records WHERE
    // <filter> tail", its parameters bound; by_id: the record whose id is
    // bound to ?8, within the filter's times.  Null, with error, when SQLite
    // refuses it.
    sqlite3_stmt* select(const Filter& filter, const std::string& columns, const char* tail,
                         std::string& error, bool by_id = false);
    // One page (each_row_page, last_rows_page), version 5 on: every row
    // looked at is visited with whether the time range keeps it; error
    // without the file's name.
    bool page(const Filter& filter, int64_t from, size_t budget, bool backward,
              const std::function<bool(int64_t, db::Kind, const uint8_t*, uint8_t, bool)>& visit,
              int64_t& next, std::string& error);
    // The rows in the logs table of the logs a filter selects (version 5 on).
    bool selected_logs(const Filter& filter, std::vector<int64_t>& log_rows, std::string& error);
    // The row ids the selected logs' slots hold, from min_id on, in order
    // (version 5 on).
    bool selected_ids(const Filter& filter, std::vector<int64_t>& ids, std::string& error);

    sqlite3*& db_;
    const int& version_;
    const std::string& path_;
};

}  // namespace svc::sqlite

#endif
