// The table of counter fields, by name, checked against the record layout
// when it is first read.
#include "services/counter_fields.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace svc::counters {
namespace {

using db::Kind;

// A row as written in the tables below: build() looks field up by name in the record layout and
// copies the other members as they stand. The texts are string literals, so the finished
// CounterField rows can keep the bare pointers.
struct Named {
    const char* field;
    Class what;
    const char* cast;
    const char* reason;
    const char* direction;
};

// A two-port port's ten counters; the names lack the port digit.
constexpr Named kTwoPort[] = {
    {"lBcFramesFor", Class::FramesForwarded, "broadcast", "", ""},
    {"dBcBytesFor", Class::BytesForwarded, "broadcast", "", ""},
    {"lNonBcFramesFor", Class::FramesForwarded, "non_broadcast", "", ""},
    {"dNonBcBytesFor", Class::BytesForwarded, "non_broadcast", "", ""},
    {"lFramesDiscSegInOp", Class::FramesDiscarded, "", "segment_inoperative", ""},
    {"lFramesNotRecCongest", Class::FramesDiscarded, "", "congestion", ""},
    {"lFramesDiscLinkErr", Class::FramesDiscarded, "", "link_error", ""},
    {"dBytesDiscLinkErr", Class::BytesDiscarded, "", "link_error", ""},
    {"lFramesDiscOther", Class::FramesDiscarded, "", "other", ""},
    {"lFramesNRFiltered", Class::FramesFiltered, "", "", ""},
};

// A multiport port: explorer, spanning-tree explorer and specifically routed
// frames out and in, the discards each way.
constexpr Named kMultiPort[] = {
    {"lbcExplorerOut", Class::FramesForwarded, "all_routes_explorer", "", ""},
    {"lstExplorerOut", Class::FramesForwarded, "spanning_tree_explorer", "", ""},
    {"lnbcFramesOut", Class::FramesForwarded, "specifically_routed", "", ""},
    {"dbcExplorerBytes", Class::BytesForwarded, "all_routes_explorer", "", ""},
    {"dstExplorerBytes", Class::BytesForwarded, "spanning_tree_explorer", "", ""},
    {"dnbcExplorerBytes", Class::BytesForwarded, "specifically_routed", "", ""},
    {"ldiscardedFiltered", Class::FramesFiltered, "", "", "out"},
    {"ltargetInoperative", Class::FramesDiscarded, "", "segment_inoperative", "out"},
    {"ldiscardedCongest", Class::FramesDiscarded, "", "congestion", "out"},
    {"lframeTooLarge", Class::FramesDiscarded, "", "frame_too_large", "out"},
    {"ltransitDelay", Class::FramesDiscarded, "", "transit_delay", "out"},
    {"lnonSpecific", Class::FramesDiscarded, "", "other", "out"},
    {"lbcExplorerIn", Class::FramesReceived, "all_routes_explorer", "", ""},
    {"lstExplorerIn", Class::FramesReceived, "spanning_tree_explorer", "", ""},
    {"lnbcFramesIn", Class::FramesReceived, "specifically_routed", "", ""},
    {"lfilteredIn", Class::FramesFiltered, "", "", "in"},
    {"lhopCountIn", Class::FramesDiscarded, "", "hop_count", "in"},
    {"lcongestedIn", Class::FramesDiscarded, "", "congestion", "in"},
    {"lbadRoutingIn", Class::FramesDiscarded, "", "bad_routing", "in"},
    {"lnbcDupSegIn", Class::FramesDiscarded, "", "duplicate_segment_specifically_routed", "in"},
    {"lstDupSegIn", Class::FramesDiscarded, "", "duplicate_segment_spanning_tree", "in"},
    {"lexplorerMismatch", Class::FramesDiscarded, "", "explorer_segment_mismatch", "in"},
    {"lotherIn", Class::FramesDiscarded, "", "other", "in"},
};

// Runs while the tables are first built, so a misspelled name stops the process at the first use
// of the counter fields instead of leaving a null field pointer in a row.
const layout::Field* must_find(Kind kind, const std::string& name) {
    const layout::Field* f = layout::find(kind, name);
    if (!f) std::abort();  // a name the layout lacks: a mistake in the tables above
    return f;
}

std::vector<CounterField> build(Kind kind) {
    std::vector<CounterField> out;
    if (kind == Kind::TwoPort) {
        // The port digit is the group plus one: "lBcFramesFor" gives "lBcFramesFor1" in group 0
        // and "lBcFramesFor2" in group 1. Ten rows a port make 20 fields, port 1's ahead of port
        // 2's.
        for (uint8_t g = 0; g < 2; g++)
            for (const Named& n : kTwoPort)
                out.push_back({must_find(kind, n.field + std::to_string(g + 1)), g, n.what, n.cast,
                               n.reason, n.direction});
    } else {
        // Multiport names are complete as written, and the record describes one port, so the 23
        // fields share group 0.
        for (const Named& n : kMultiPort)
            out.push_back({must_find(kind, n.field), 0, n.what, n.cast, n.reason, n.direction});
    }
    return out;
}

}  // namespace

// The spans point into static vectors that are not changed once built, so callers may hold them
// while the program runs.
std::span<const CounterField> counter_fields(Kind kind) {
    // Both tables are built on the first call whichever kind is asked for, so a bad multiport name
    // also stops a program that reads two-port records alone. The language makes this first
    // building safe against concurrent first calls.
    static const std::vector<CounterField> two = build(Kind::TwoPort);
    static const std::vector<CounterField> multi = build(Kind::MultiPort);
    // A kind other than TwoPort gets the multiport table; a third kind would need its own branch
    // here and in build().
    return kind == Kind::TwoPort ? two : multi;
}

}  // namespace svc::counters
