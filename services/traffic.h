// Traffic of a stored record: the frames its port groups forwarded and
// discarded in its interval.  The one reading of "forwarded" and "discarded"
// that the summary, the chart and any other reader of records share.
#ifndef PNPFN_SERVICES_TRAFFIC_H
#define PNPFN_SERVICES_TRAFFIC_H

#include <cstdint>

#include "services/perfdb.h"

namespace svc {

struct Traffic {
    uint64_t forwarded = 0;
    uint64_t discarded = 0;
};

// The port groups of a record: two for a two-port record (ports 1 and 2),
// one for a multiport record (its port).
unsigned port_groups(db::Kind kind);

// Frames of one port group (0 or 1 for a two-port record, 0 for a multiport
// one), and of the whole record.  rec holds the record's full size.
// Counters are summed as unsigned 32-bit values, whatever the sign of the
// field: an interval value is an unsigned difference.  Filtered frames are
// no discards: filtering is configured, not lost.
Traffic group_traffic(db::Kind kind, const uint8_t* rec, unsigned group);
Traffic record_traffic(db::Kind kind, const uint8_t* rec);

// What a record adds to its log's sums: the frames forwarded and discarded
// of each port group that is not a counter fall, and the groups that are
// (falls as db::Record::falls has them).  The one rule behind every log's
// kept sums.
struct RecordSums {
    uint64_t forwarded = 0, discarded = 0;
    uint8_t fallen = 0;
};
RecordSums record_sums(db::Kind kind, const uint8_t* rec, uint8_t falls);

}  // namespace svc

#endif
