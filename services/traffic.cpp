// Which counters of each record sum to frames forwarded and discarded.
#include "services/traffic.h"

#include <cstdlib>
#include <vector>

#include "services/record_layout.h"

namespace svc {
namespace {

namespace layout = svc::layout;
using svc::db::Kind;

struct GroupFields {
    std::vector<const char*> forwarded, discarded;
};

// Two-port ports: broadcast and non-broadcast frames forwarded; discarded
// for an inoperative segment, congestion, link errors and other reasons.
const GroupFields kTwoPort[2] = {
    {{"lBcFramesFor1", "lNonBcFramesFor1"},
     {"lFramesDiscSegInOp1", "lFramesNotRecCongest1", "lFramesDiscLinkErr1", "lFramesDiscOther1"}},
    {{"lBcFramesFor2", "lNonBcFramesFor2"},
     {"lFramesDiscSegInOp2", "lFramesNotRecCongest2", "lFramesDiscLinkErr2", "lFramesDiscOther2"}},
};

// Multiport port: explorer, spanning-tree explorer and routed frames out;
// every discard out and in.
const GroupFields kMultiPort = {
    {"lbcExplorerOut", "lstExplorerOut", "lnbcFramesOut"},
    {"ltargetInoperative", "ldiscardedCongest", "lframeTooLarge", "ltransitDelay", "lnonSpecific",
     "lhopCountIn", "lcongestedIn", "lbadRoutingIn", "lnbcDupSegIn", "lstDupSegIn",
     "lexplorerMismatch", "lotherIn"},
};

// The names above, looked up once in the record layout.
struct ResolvedGroup {
    std::vector<const layout::Field*> forwarded, discarded;
};

ResolvedGroup resolve(Kind kind, const GroupFields& g) {
    ResolvedGroup r;
    auto look_up = [&](const std::vector<const char*>& names,
                       std::vector<const layout::Field*>& into) {
        for (const char* n : names) {
            const layout::Field* f = layout::find(kind, n);
            if (!f) std::abort();  // a name the layout lacks: a mistake in this file
            into.push_back(f);
        }
    };
    look_up(g.forwarded, r.forwarded);
    look_up(g.discarded, r.discarded);
    return r;
}

const ResolvedGroup& group(Kind kind, unsigned index) {
    static const ResolvedGroup two[2] = {resolve(Kind::TwoPort, kTwoPort[0]),
                                         resolve(Kind::TwoPort, kTwoPort[1])};
    static const ResolvedGroup multi = resolve(Kind::MultiPort, kMultiPort);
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
