// The live server's routes, apart from the transport that carries them: the
// request target taken apart, the query parameters checked, and the answer
// of each path.  Answers that hold many records come with a reader of rows
// that the transport drives a page at a time, so that no request holds a
// thread or a read transaction for long.
#ifndef PNPFN_BRIDGEPERF_SERVER_HTTP_ROUTES_H
#define PNPFN_BRIDGEPERF_SERVER_HTTP_ROUTES_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridgeperf/read/range_chart.h"
#include "bridgeperf/read/selection.h"
#include "bridgeperf/server/serve_state.h"
#include "services/perfdb.h"
#include "services/sqlite/sqlite_store.h"

namespace bp {

// One answer, whole.  Every answer also carries the headers the transport
// adds to all (nosniff, no-store) and its Content-Length.
struct HttpAnswer {
    unsigned status = 200;
    std::string type = "text/plain; charset=utf-8";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // besides the type
    bool close = false;                                        // the connection is closed after it
};

// A plain-text answer: text and a newline.
HttpAnswer text_answer(unsigned status, const std::string& text);

// The answer to any method but GET and HEAD.
HttpAnswer method_not_allowed(std::string_view method);

// A request target taken apart: the path and the query's parameters in the
// order given, each %-decoded (and '+' a space in the query).
struct HttpTarget {
    std::string path;
    std::vector<std::pair<std::string, std::string>> params;
};
HttpTarget parse_target(std::string_view target);

// Whether a Host header's value names this machine's loopback: localhost,
// 127.x.y.z or [::1] (any IPv6 loopback form), with or without a port.
bool loopback_host(std::string_view host);

// An error answer of an /api/ path: {"error": "..."} as JSON, the text's
// newline left out; other answers as they are.
HttpAnswer as_api_error(HttpAnswer a);
// Whether the request target's path is under /api/.
bool is_api_target(std::string_view target);

// The rows of a selection, read a step at a time, each step in a short read
// transaction of its own and bounded in the rows it looks at, up to the
// newest row the selection's logs held when the reader was made: rows added
// meanwhile wait for the next request.  With a limit, the first steps go
// back from that row to where the last `limit` rows start; with first, the
// rows end after the first `first`.
class RowPager {
public:
    static constexpr size_t kPageRows = 256;   // rows handed out in one step
    static constexpr size_t kLookRows = 4096;  // rows looked at in one step
    RowPager(std::unique_ptr<svc::sqlite::SqliteStore> store, svc::sqlite::Filter filter,
             int64_t last, uint64_t limit = 0, uint64_t first = 0);
    bool done() const {
        return last_ == 0 || (wanted_ == 0 && (filter_.min_id > last_ || left_ == 0));
    }
    // Hands up to kPageRows more rows to take (none while it still looks for
    // where the last `limit` rows start).  False, with error, when the read
    // fails.
    bool next(const std::function<void(const svc::db::Record&)>& take, std::string& error);

private:
    std::unique_ptr<svc::sqlite::SqliteStore> store_;
    svc::sqlite::Filter filter_;  // min_id: the next row to read
    int64_t last_;
    uint64_t wanted_;  // rows of the limit still to find, going back
    uint64_t left_;    // rows still to hand out (first)
    int64_t below_;    // going back: the next step looks below this row
    int64_t first_ = 0;
};

// What a GET (or HEAD) gets: a whole answer from memory, or one that needs
// the database: open() then makes its head (or an error answer) and the
// reader of its rows, which the transport drives a step at a time.
struct HttpRouted {
    enum class Body { Whole, RecordLines, BridgePage, Series };
    HttpAnswer answer;  // whole, or the status, type and headers of a paged one
    Body body = Body::Whole;
    std::unique_ptr<RowPager> rows;  // RecordLines, BridgePage, once opened
    std::string bridge;              // BridgePage: its name
    Selection selection;             // RecordLines, Series: as the query gave it
    svc::sqlite::Filter filter;      // and its filter
    // BridgePage: the metric and the range asked for (all four when none),
    // and once opened each range's chart data.
    ChartMetric metric = ChartMetric::Frames;
    std::optional<ChartRange> range;
    std::vector<RangeChart> charts;
    std::string step;  // Series: the step asked for, "" for the shortest kept
};

class HttpRoutes {
public:
    // db: the database's path, opened read-only by the requests that need
    // it, with busy_ms as the server's busy timeout.
    HttpRoutes(std::string db, int busy_ms, const ServeState& state);

    // From memory only: the whole answer, or a Body that needs open().
    HttpRouted get(std::string_view target) const;
    // Reads the database: the head of a paged answer and its rows, or the
    // answer (Body::Whole) when it fails or selects what the file lacks.
    void open(HttpRouted& r) const;

    // One step of /api/v1/records' JSON Lines, appended to out.
    static bool record_lines(RowPager& rows, std::string& out, std::string& error);
    // The page of a bridge, once the last of its records are read.
    HttpAnswer bridge_page(const std::string& bridge, const std::vector<svc::db::Record>& records,
                           const HttpRouted& routed) const;
    // A message of the store without the database's path.
    std::string without_path(std::string message) const;

private:
    // The health the pages show: the reason without the database's path.
    ServeState::Health page_health() const;
    HttpRouted records(const HttpTarget& t) const;
    HttpRouted bridge(const HttpTarget& t, const std::string& name) const;
    HttpRouted series(const HttpTarget& t) const;
    // /api/v1/series read whole from the database (its points are bounded
    // by the steps the file keeps).
    HttpAnswer series_answer(svc::sqlite::SqliteStore& store, const HttpRouted& r) const;

    std::string db_;
    int busy_ms_;
    const ServeState& state_;
};

}  // namespace bp

#endif
