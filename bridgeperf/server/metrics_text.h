// The Prometheus text exposition (version 0.0.4) of the live server: which
// counter family and labels each counter field of a record feeds, the label
// escaping, and the rendering of a published state (the counters by commit
// time, the gauges of each log's newest interval by report time).
#ifndef PNPFN_BRIDGEPERF_SERVER_METRICS_TEXT_H
#define PNPFN_BRIDGEPERF_SERVER_METRICS_TEXT_H

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "bridgeperf/server/serve_state.h"
#include "services/record_layout.h"

namespace bp::metrics {

// A counter family that record fields feed.
struct Family {
    const char* name;  // ends in _total
    const char* help;
};
std::span<const Family> counter_families();

// One counter field of a record and the sample it adds into: the family, the
// port group (0 or 1 of a two-port record; 0 for multiport) and the labels
// beyond bridge, port and kind (`cast="broadcast"`, or empty).
struct FieldSample {
    const svc::layout::Field* field;
    uint8_t group;
    uint8_t family;  // index into counter_families()
    std::string labels;
};
// Every counter field of the kind, each once, in record order.
std::span<const FieldSample> field_samples(svc::db::Kind kind);

// The field's interval value as the whole number it adds: a 32-bit field
// read as unsigned, a byte count (a double) as its whole value; a value no
// counter can hold (negative, not finite) adds 0.
uint64_t field_value(const FieldSample& s, const uint8_t* rec);

// The gauges of an interval by its report time, which /metrics gives for
// each log's newest stored interval and export for every record: one name
// and help each, in one place.
struct Gauge {
    const char* name;
    const char* help;
};
extern const Gauge kNewestReportTime, kIntervalSeconds;         // a log's
extern const Gauge kFramesForwardedRate, kFramesDiscardedRate,  // a port group's
    kBitsForwardedRate;

// The per-second rates of one port group's interval.  A group that is a
// counter fall (bit `group` of falls), or an interval of no length, has
// none: its samples are left out, not kept from an older interval.
struct IntervalRates {
    bool known = false;
    double forwarded = 0, discarded = 0, bits = 0;
};
IntervalRates interval_rates(svc::db::Kind kind, const uint8_t* rec, uint8_t falls, unsigned group);

// A label value, escaped as the format wants (backslash, quote, newline).
void append_label_value(std::string& out, std::string_view v);
// The labels of a log's samples: bridge="..",port="..",kind="..", escaped;
// port is a two-port log's port group (1 or 2) or a multiport log's port
// address.
std::string log_labels(std::string_view bridge, std::string_view port, svc::db::Kind kind);

// The whole exposition of a published state and the live gauges.
void render(const ServeSnapshot& snap, const ServeState::Live& live, bool healthy,
            std::string& out);

}  // namespace bp::metrics

#endif
