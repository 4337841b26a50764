// The context of a library call: what the host services act on while the
// library runs.  The library reaches its host only through the exported C
// functions (DBGET, DBADD, NVQAPI_SENDNOTIFICATION, ...), which carry no
// context of their own, so the one they share lives here, one for the
// process: svc::call_context().
//
// The host that calls the library sets it, on the one thread that calls the
// library: bridgeperf's run loop (bridgeperf/run/run_loop.cpp) puts its
// store and its notification listener here for its lifetime, and sets
// `call` before each library call; tests, benchmarks and fuzz targets set
// what they use, and svc::reset_all() puts it back as it starts.
#ifndef PNPFN_SERVICES_CALL_CONTEXT_H
#define PNPFN_SERVICES_CALL_CONTEXT_H

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "services/counter_fall.h"
#include "services/notify.h"
#include "services/perfdb.h"

namespace svc {

struct CallContext {
    // The store behind DBGET and DBADD; null: the in-memory store.
    db::Store* store = nullptr;
    // Given each notification sent, during the call that sends it.
    std::function<void(const notify::Notification&)> on_notification;
    // notify::all() keeps a copy of each one too (tests); off for long runs.
    bool keep_notifications = true;

    // The report of the call in hand, as the host found it before the call,
    // and what the database services noted of the call.  Set whole before
    // each call (which clears the notes).
    struct Call {
        // The report's log (views valid during the call), when the host found
        // it: the records of that log are judged with its media speeds in
        // the directory in force; a record of another log, or of a report
        // whose log was not found, with the directory's speeds of its own.
        bool found = false;
        db::Kind kind = db::Kind::TwoPort;
        std::string_view bridge, port;
        falls::Speeds speeds;
        // Priming the library's history: DBGET answers a record of this
        // number, DBADD stores nothing.
        std::optional<uint16_t> prime;
        // Notes: the number the call's node continues from (what DBGET gave
        // it, or what DBADD stored), and whether it added a record (while
        // priming: would have).
        std::optional<uint16_t> cont;
        bool added = false;
    } call;
};

CallContext& call_context();

}  // namespace svc

#endif
