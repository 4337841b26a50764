// Which records `records` and `plot` read: the options they share (--since,
// --until, --port, and --first and --limit for records), the one reader of
// time input (report times and spans back from the newest report), their
// turn into the store's filter, and the message for a bridge or port that
// the database does not hold.
#ifndef PNPFN_BRIDGEPERF_READ_SELECTION_H
#define PNPFN_BRIDGEPERF_READ_SELECTION_H

#include <cstdint>
#include <string>
#include <string_view>

#include "services/sqlite/sqlite_store.h"

namespace CLI {
class App;
}

namespace bp {

struct Selection {
    std::string bridge;        // empty: every bridge
    std::string kind;          // empty, "twoport" or "multiport"
    std::string port;          // empty; a multiport port's address; "1" or "2": two-port records
    std::string since, until;  // as given (parse_time_input), both included; empty: none
    uint64_t limit = 0;        // the last N of the selection; 0: all
    uint64_t first = 0;        // the first N of the selection; 0: all (never with limit)
};

// Adds --since, --until and --port to cmd, and --first and --limit when
// with_limit.
void add_selection_options(CLI::App& cmd, Selection& s, bool with_limit);

// A bound of a time range as given: a report time, or a span to go back
// from the newest report of the selection.
struct TimeInput {
    bool back = false;    // seconds is a span, not a time
    int64_t seconds = 0;  // seconds since 1970-01-01 00:00:00, or the span's length
};

// The longest span a time may go back, in its unit.
inline constexpr int64_t kMaxSpan = 999999999;

// The forms a time is given in, for help and messages.
extern const char* const kTimeForms;

// Reads the text of a time bound: YYYY-MM-DD, YYYY-MM-DD HH:MM,
// YYYY-MM-DD HH:MM:SS (a T may stand for the space), or -N followed by s,
// m, h or d, a span back from the newest report.  Report times have no
// zone.  A bound given to the day or to the minute stands for its start,
// or for its end when until (a day alone is the whole day).  False, with
// error naming option and quoting the text, for anything else: a zone, a
// date the calendar does not have, a year outside 1970..9999, a span of 0
// or longer than kMaxSpan.
bool parse_time_input(std::string_view text, bool until, const char* option, TimeInput& out,
                      std::string& error);

// True for "1" and "2", the ports of a two-port bridge: a two-port record
// holds both, so such a port selects two-port records whole.
bool is_twoport_port(const std::string& port);

// The store's filter for the selection, --first and --limit left out, and
// the time bounds given as spans too (resolve_spans sets them).  False, with
// error naming the option, for a time that parse_time_input refuses, a range
// that is empty by its bounds, or --first with --limit.
bool make_filter(const Selection& s, svc::sqlite::Filter& filter, std::string& error);

// Sets the bounds of filter given as spans: back from the newest report time
// of the records of the selection's logs (its bridge, kind and port; the time
// bounds play no part), so that --since -2h is the last two hours of what the
// bridge reported.  A selection that holds no records keeps none.  False,
// with error, when the file cannot be read or the range comes out empty by
// its bounds (unread, when given, tells the two apart).
bool resolve_spans(svc::sqlite::SqliteStore& store, const Selection& s, svc::sqlite::Filter& filter,
                   std::string& error, bool* unread = nullptr);

// Narrows filter to the last s.limit records it selects, when a limit is set.
bool apply_limit(svc::sqlite::SqliteStore& store, const Selection& s, svc::sqlite::Filter& filter,
                 std::string& error);

// How many of the first n records that filter selects are two-port records,
// and how many multiport ones (for output that shows each kind apart).
bool first_by_kind(svc::sqlite::SqliteStore& store, const svc::sqlite::Filter& filter, uint64_t n,
                   uint64_t& twoport, uint64_t& multiport, std::string& error);

// When s names a bridge or a port that the database at db holds no record
// of, a message that names what it holds instead; else empty.  Kind and time
// range play no part: a selection they empty is an empty answer, no mistake.
// An empty db is named "the database".
std::string not_held(svc::sqlite::SqliteStore& store, const Selection& s, const std::string& db,
                     std::string& error);

}  // namespace bp

#endif
