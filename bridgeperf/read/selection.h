// Which records `records` and `plot` read: the options they share (--since,
// --until, --port, and --limit for records), their turn into the store's
// filter, and the message for a bridge or port that the database does not
// hold.
#ifndef PNPFN_BRIDGEPERF_READ_SELECTION_H
#define PNPFN_BRIDGEPERF_READ_SELECTION_H

#include <cstdint>
#include <string>

#include "services/sqlite/sqlite_store.h"

namespace CLI {
class App;
}

namespace bp {

struct Selection {
    std::string bridge;        // empty: every bridge
    std::string kind;          // empty, "twoport" or "multiport"
    std::string port;          // empty; a multiport port's address; "1" or "2": two-port records
    std::string since, until;  // report times, "YYYY-MM-DD HH:MM:SS", both included
    uint64_t limit = 0;        // the last N of the selection; 0: all
};

// Adds --since, --until and --port to cmd, and --limit when with_limit.
void add_selection_options(CLI::App& cmd, Selection& s, bool with_limit);

// True for "1" and "2", the ports of a two-port bridge: a two-port record
// holds both, so such a port selects two-port records whole.
bool is_twoport_port(const std::string& port);

// The store's filter for the selection, --limit left out.  False, with error
// naming the option, for a time that is no report time or a range that is
// empty by its bounds.
bool make_filter(const Selection& s, svc::sqlite::Filter& filter, std::string& error);

// Narrows filter to the last s.limit records it selects, when a limit is set.
bool apply_limit(svc::sqlite::SqliteStore& store, const Selection& s, svc::sqlite::Filter& filter,
                 std::string& error);

// When s names a bridge or a port that the database at db holds no record
// of, a message that names what it holds instead; else empty.  Kind and time
// range play no part: a selection they empty is an empty answer, no mistake.
// An empty db is named "the database".
std::string not_held(svc::sqlite::SqliteStore& store, const Selection& s, const std::string& db,
                     std::string& error);

}  // namespace bp

#endif
