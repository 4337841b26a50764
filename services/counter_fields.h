// The counter fields of the stored records, each once: what each counts (its
// class: frames or bytes; forwarded, received, discarded or filtered) and
// what tells it from the others of its class (the cast of frame, the reason
// of a discard, the direction on a multiport port).  The one table that the
// traffic of a record (traffic.h) and the server's metrics both read.
#ifndef PNPFN_SERVICES_COUNTER_FIELDS_H
#define PNPFN_SERVICES_COUNTER_FIELDS_H

#include <cstdint>
#include <span>

#include "services/perfdb.h"
#include "services/record_layout.h"

namespace svc::counters {

enum class Class : uint8_t {
    FramesForwarded,
    BytesForwarded,
    FramesReceived,
    FramesDiscarded,
    BytesDiscarded,
    FramesFiltered,
};
inline constexpr unsigned kClasses = 6;

struct CounterField {
    const layout::Field* field;
    uint8_t group;  // the port group: 0 or 1 of a two-port record (port 1, 2); 0 for multiport
    Class what;
    // Empty where it does not apply.
    const char* cast;       // "broadcast", "all_routes_explorer", ...
    const char* reason;     // of a discard: "congestion", "link_error", ...
    const char* direction;  // on a multiport port: "out" or "in"
};

// Every counter field of the kind, each once: a two-port record's port 1,
// then its port 2, each in one order; a multiport record's out, then in.
std::span<const CounterField> counter_fields(db::Kind kind);

}  // namespace svc::counters

#endif
