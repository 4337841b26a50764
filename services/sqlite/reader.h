// The store's reader: every read of the records that the store and its
// callers make, from one way to name a selection (Filter) and one builder of
// the statements over it (Query, Reader::prepare), which binds every value.
// Files from version 5 on are read through the logs table and the logs'
// slots (a log's records by their row ids, a page at a time where a read
// goes through the whole file); older files through the records view, their
// counter-fall verdicts decided at the default speed.  Messages of the entry
// points that the store hands on name the file; rows(), records(), each_id()
// and prepare() leave that to their caller.
#ifndef PNPFN_SERVICES_SQLITE_READER_H
#define PNPFN_SERVICES_SQLITE_READER_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "services/perfdb.h"
#include "services/sqlite/filter.h"

struct sqlite3;
struct sqlite3_stmt;

namespace svc::sqlite {

struct Index;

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

// A statement over the records, or over the logs that name them, as
// Reader::prepare writes it: "SELECT columns FROM <from> WHERE <rows, the
// filter's log key and times> ORDER BY <order> LIMIT ?9".  Its parameters,
// all bound by prepare but ?8: ?1 kind, ?2 bridge, ?3 port, ?4 since, ?5
// until, ?6 the first row (the filter's min_id), ?7 the row a range ends
// below, ?8 the one row of a read by id (bound for each row, bind_id), ?9
// the limit.  Columns and order name columns only, never a value.
struct Query {
    enum class From {
        Records,     // the records view (every version): key columns worked out of raw
        Bytes,       // the record_bytes table (version 2 on): id, kind, raw, falls (4 on)
        Logs,        // the logs table as l (version 5 on)
        LogsNewest,  // l, each with its newest record as r (a log without one left out)
        LogsEnds,    // l, with its first record as f and its newest as r (NULL: missing)
    };
    enum class Rows {
        All,
        From,   // id >= ?6
        Range,  // ?6 <= id < ?7
        ById,   // id = ?8
    };
    enum class Times {
        None,    // the filter's times are not looked at
        Where,   // rows outside them left out
        Column,  // one more column, last: 1 when the times keep the row, else 0
    };
    enum class Order { None, Oldest, Newest, ByLog };

    Query(From source, const char* what) : from(source), columns(what) {}
    Query& where_rows(Rows r) { return rows = r, *this; }
    Query& in_times(Times t) { return times = t, *this; }
    Query& by_key() { return key = true, *this; }
    Query& held_only() { return held = true, *this; }
    Query& ordered(Order o) { return order = o, *this; }
    Query& below(int64_t row) { return upper = row, *this; }
    Query& at_most(uint64_t n);

    From from;
    const char* columns;
    Rows rows = Rows::All;
    Times times = Times::None;  // the records only: never of the logs
    bool key = false;           // the filter's kind, bridge and port
    bool held = false;          // the logs only: those that hold a record
    Order order = Order::None;
    int64_t upper = 0;             // Rows::Range: ?7
    std::optional<int64_t> limit;  // ?9
};

struct StatementFree {
    void operator()(sqlite3_stmt* st) const;
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFree>;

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

    // The query's statement over the filter, every parameter but ?8 bound.
    // Null, with SQLite's message, when SQLite refuses it.
    Statement prepare(const Query& query, const Filter& filter, std::string& error) const;
    // Resets st and binds id to its ?8.
    static void bind_id(sqlite3_stmt* st, int64_t id);
    // Steps a statement of prepare() to its end, each row to take; false
    // when it was not made (error already says why) or SQLite failed
    // (error: its message), or when take refuses a row (take says why).
    static bool step(const Statement& st, const std::function<bool(sqlite3_stmt* row)>& take,
                     std::string& error);

    // The selection's rows in order of addition.
    bool rows(const Filter& filter, const RowVisit& visit, std::string& error);
    // rows(), each as a db::Record.
    bool records(const Filter& filter,
                 const std::function<bool(int64_t id, const db::Record&)>& visit,
                 std::string& error);
    // The rows of these ids, each read by its id in turn: found false (and
    // no bytes) for an id the file does not hold.  A row that holds no
    // record fails the read.
    using IdVisit = std::function<bool(int64_t id, bool found, db::Kind kind, const uint8_t* bytes,
                                       uint8_t falls)>;
    bool each_id(const std::vector<int64_t>& ids, const IdVisit& visit, std::string& error);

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
    bool logs(const std::string& bridge, size_t max, std::vector<LogName>& out, std::string& error);
    // Each log's count and newest record as the logs table keeps them
    // (version 5 on).
    bool summaries(std::vector<LogSummary>& out, std::string& error);
    // The same out of an index of the file (a writer's, or one read for the
    // answer), each newest record read by its row id.
    bool summaries(const Index& index, std::vector<LogSummary>& out, std::string& error);
    // A bridge's newest record of a kind, read from the file: false found
    // when it holds none.
    bool newest_bytes(db::Kind kind, const std::string& bridge, std::vector<uint8_t>& out,
                      bool& found, std::string& error);

private:
    // A row as a read visits it: the time range keeps it (in) or not.
    using PageVisit = std::function<bool(int64_t id, db::Kind kind, const uint8_t* bytes,
                                         uint8_t falls, bool in)>;
    // The columns a read of records takes: id, kind, raw, falls (version 4
    // on; decided here before), and the times' column when asked for.
    const char* record_columns() const;
    // The records of a selection of every log (records or record_bytes).
    Query::From records_source(const Filter& filter) const;
    // Steps st, a statement of record_columns(), to its end (ids null), or
    // once for each of ids bound to ?8; each row to visit, with the times'
    // column when in_column, until visit returns false (stopped).  An id the
    // file no longer holds goes to gone, when given.  Error without the
    // file's name.
    bool step_rows(sqlite3_stmt* st, const std::vector<int64_t>* ids, bool in_column,
                   const PageVisit& visit, const std::function<bool(int64_t)>& gone, bool& stopped,
                   std::string& error);
    // One page (each_row_page, last_rows_page, and rows() from version 5
    // on), in a read transaction of its own unless one is open: no more
    // than budget rows of the selection from `from` on (or below it,
    // backward) looked at, each visited with whether the time range keeps
    // it; next takes the row the next page starts from (below, backward),
    // 0 when none is left.  Error without the file's name.
    bool page(const Filter& filter, int64_t from, size_t budget, bool backward,
              const PageVisit& visit, int64_t& next, std::string& error);
    // The rows in the logs table of the logs a filter selects (version 5 on).
    bool selected_logs(const Filter& filter, std::vector<int64_t>& log_rows, std::string& error);
    // The row ids the selected logs' slots hold, from min_id on, in order
    // (version 5 on).
    bool selected_ids(const Filter& filter, std::vector<int64_t>& ids, std::string& error);
    // The result of a read of many rows named as the entry points name it.
    bool named(bool ok, const std::string& why, std::string& error) const;

    sqlite3*& db_;
    const int& version_;
    const std::string& path_;
};

}  // namespace svc::sqlite

#endif
