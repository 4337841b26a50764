// Counter falls: a port group of a stored record whose interval values are
// more than its port could have carried in the record's interval.  A counter
// that fell between two reports (the bridge restarted, a 2-byte counter form
// passed 65535, a counter was left out of one report) comes out of the
// library as a huge interval value; the host service that makes a record
// marks such groups (judge() below) and hands the verdict to the store with
// the record, so that no reader shows them as traffic.
#ifndef PNPFN_SERVICES_COUNTER_FALL_H
#define PNPFN_SERVICES_COUNTER_FALL_H

#include <cstdint>
#include <string_view>

#include "services/perfdb.h"
#include "services/traffic.h"

namespace svc::falls {

// What a counter fall is, in the one wording that charts, pages, metrics and
// summaries use.
inline constexpr const char* kMeaning =
    "the counter went back (a restart, a short counter passing its top, a field left out of one "
    "report), not counted as traffic";

// Ring speed, Mbit/s, of a port the directory does not list.
inline constexpr uint16_t kDefaultMediaSpeed = 16;

// The media speeds of a record's port groups: [0] port 1, or a multiport
// record's one port; [1] port 2.
struct Speeds {
    uint16_t group[2] = {kDefaultMediaSpeed, kDefaultMediaSpeed};
};

// True when a value of the group (0 or 1 for a two-port record, 0 for a
// multiport one) is more than a port of media_speed Mbit/s carries in the
// record's lIntervalSeconds: a frame counter above speed x 10^6 / 8 / 21
// frames a second (21 bytes being the shortest frame on a ring), a byte count
// above speed x 10^6 / 8 bytes a second.  32-bit fields are read as unsigned.
// rec holds the record's full size.
bool group_fell(db::Kind kind, const uint8_t* rec, unsigned group, uint16_t media_speed);

// The fallen groups of a record as db::Record::falls has them: bit 0 port 1
// (a multiport record's group), bit 1 port 2.
uint8_t record_falls(db::Kind kind, const uint8_t* rec, const Speeds& speeds);

// A record's verdict as it is made: its fallen groups at its log's speeds,
// and what it adds to its log's sums (services/traffic.h).  Decided once,
// where the record is made, and handed to the store with it.
struct Verdict {
    uint8_t falls = 0;
    RecordSums sums;
    Speeds speeds;  // what it was judged at (the consolidated series keep it)
};
Verdict judge(db::Kind kind, const uint8_t* rec, const Speeds& speeds);

// The speeds that the directory in force gives a record's log: for a
// two-port bridge its first and next port, for a multiport port the bridge's
// port whose address is the record's; the default for what it does not list.
Speeds directory_speeds(db::Kind kind, std::string_view bridge, std::string_view port);

}  // namespace svc::falls

#endif
