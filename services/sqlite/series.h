// The consolidated series of the circular logs: for each log and port group,
// at each step the file keeps (by default 30 minutes kept 14 days, 2 hours
// kept 62 days, a day kept 800 days), the traffic of the intervals whose
// report time falls in the step.  They are written by the store's writer in
// the same transaction as the records, independent of a log's limit, so
// that history outlasts the circular log; their size is bounded by the
// steps and how long each is kept.  Steps are whole multiples of their
// length since 1970, report times taken as UTC.  A port group that is a
// counter fall adds nothing, its seconds neither.
#ifndef PNPFN_SERVICES_SQLITE_SERIES_H
#define PNPFN_SERVICES_SQLITE_SERIES_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "services/perfdb.h"

namespace svc::sqlite {

// One consolidation: steps of `step` seconds, each kept while it is no
// more than `keep` seconds older than its series' newest step.
struct HistoryStep {
    uint32_t step = 0;  // seconds, more than 0
    uint32_t keep = 0;  // seconds, at least step
};

// 30 minutes for 14 days, 2 hours for 62 days, 1 day for 800 days.
const std::vector<HistoryStep>& default_history();

// Which series to read: one port group of one log at one step.  port is the
// log's port as stored ("" for a two-port log); group 0 or 1 for a two-port
// log (ports 1 and 2), 0 for a multiport log.  since and until bound the
// steps' starts, seconds since 1970, both included.
struct SeriesSelection {
    db::Kind kind = db::Kind::TwoPort;
    std::string bridge, port;
    unsigned group = 0;
    uint32_t step = 0;
    std::optional<int64_t> since, until;
};

// A discard reason's frames in one step (the reason as the counter table
// names it, services/counter_fields.h, with the direction of a multiport
// port: "out:congestion").
struct ReasonFrames {
    std::string reason;
    uint64_t frames = 0;
};

// One step of one series.
struct SeriesPoint {
    int64_t start = 0;       // seconds since 1970, a whole multiple of the step
    uint64_t intervals = 0;  // intervals counted (falls left out)
    uint64_t seconds = 0;    // the seconds they cover
    uint64_t forwarded = 0;  // frames forwarded
    uint64_t discarded = 0;  // frames discarded
    uint64_t bytes = 0;      // bytes forwarded
    // The highest per-second rate of any one interval of the step.
    double peak_forwarded = 0, peak_discarded = 0, peak_bytes = 0;
    std::vector<ReasonFrames> discards;  // by reason, where the record has it
};

}  // namespace svc::sqlite

#endif
