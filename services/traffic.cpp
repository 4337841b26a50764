// Which counters of each record sum to frames forwarded and discarded.
#include "services/traffic.h"

#include <vector>

#include "services/counter_fields.h"
#include "services/record_layout.h"

namespace svc {
namespace {

namespace layout = svc::layout;
using svc::db::Kind;

// The frames forwarded and discarded of a port group, as the table of
// counter fields classes them.  Two-port ports: broadcast and non-broadcast
// frames forwarded; discarded for an inoperative segment, congestion, link
// errors and other reasons.  Multiport port: explorer, spanning-tree
// explorer and routed frames out; every discard out and in.
struct ResolvedGroup {
    std::vector<const layout::Field*> forwarded, discarded;
};

ResolvedGroup resolve(Kind kind, unsigned index) {
    ResolvedGroup r;
    for (const counters::CounterField& c : counters::counter_fields(kind)) {
        if (c.group != index) continue;
        if (c.what == counters::Class::FramesForwarded) r.forwarded.push_back(c.field);
        if (c.what == counters::Class::FramesDiscarded) r.discarded.push_back(c.field);
    }
    return r;
}

const ResolvedGroup& group(Kind kind, unsigned index) {
    static const ResolvedGroup two[2] = {resolve(Kind::TwoPort, 0), resolve(Kind::TwoPort, 1)};
    static const ResolvedGroup multi = resolve(Kind::MultiPort, 0);
    return kind == Kind::TwoPort ? two[index % 2] : multi;
}

uint64_t sum(const std::vector<const layout::Field*>& fields, const uint8_t* rec) {
    uint64_t s = 0;
    for (const layout::Field* f : fields) s += uint32_t(layout::integer(*f, rec));
    return s;
}

}  // namespace

unsigned port_groups(Kind kind) { return kind == Kind::TwoPort ? 2 : 1; }

Traffic group_traffic(Kind kind, const uint8_t* rec, unsigned index) {
    const ResolvedGroup& g = group(kind, index);
    return {sum(g.forwarded, rec), sum(g.discarded, rec)};
}

Traffic record_traffic(Kind kind, const uint8_t* rec) {
    Traffic t;
    for (unsigned i = 0; i < port_groups(kind); i++) {
        Traffic g = group_traffic(kind, rec, i);
        t.forwarded += g.forwarded;
        t.discarded += g.discarded;
    }
    return t;
}

RecordSums record_sums(Kind kind, const uint8_t* rec, uint8_t falls) {
    RecordSums s;
    for (unsigned g = 0; g < port_groups(kind); g++) {
        if (falls & (1u << g)) {
            s.fallen++;
            continue;
        }
        const Traffic t = group_traffic(kind, rec, g);
        s.forwarded += t.forwarded;
        s.discarded += t.discarded;
    }
    return s;
}

}  // namespace svc
