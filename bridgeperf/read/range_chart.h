// Charts of a bridge over a range of time that ends at its newest report (or
// at a time asked for): a day from the records, a week, a month and a year
// from the consolidated series the database keeps.  Each step's average
// (its sum over its seconds) is a line, the highest rate of one interval in
// the step a light band above it; the values are frames, bits or the
// share of the port's media speed.
#ifndef PNPFN_BRIDGEPERF_READ_RANGE_CHART_H
#define PNPFN_BRIDGEPERF_READ_RANGE_CHART_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridgeperf/read/plot.h"
#include "services/sqlite/series.h"

namespace svc::sqlite {
class SqliteStore;
}

namespace bp {

enum class ChartRange { Day, Week, Month, Year };
enum class ChartMetric { Frames, Bits, Utilisation };
inline constexpr std::array<ChartRange, 4> kChartRanges = {ChartRange::Day, ChartRange::Week,
                                                           ChartRange::Month, ChartRange::Year};
inline constexpr std::array<ChartMetric, 3> kChartMetrics = {ChartMetric::Frames, ChartMetric::Bits,
                                                             ChartMetric::Utilisation};

const char* range_name(ChartRange r);    // "day", "week", "month", "year"
const char* metric_name(ChartMetric m);  // "frames", "bits", "utilisation"
bool range_from_name(std::string_view name, ChartRange& r);
bool metric_from_name(std::string_view name, ChartMetric& m);
// How far back a range goes: 1, 7, 31 and 365 days.
int64_t range_seconds(ChartRange r);

// The finest step of those a file keeps whose keep reaches back over the
// whole range; 0 when none does.  A day is drawn from the records.
uint32_t step_for(ChartRange r, const std::vector<svc::sqlite::HistoryStep>& kept);

// One line of a chart: a port group's steps, oldest first (for the day, one
// point per record with its interval as seconds and its rates as peaks).
struct RangePort {
    std::string name;    // "port 1", or a multiport port's address
    uint16_t mbit = 16;  // the media speed its utilisation is taken against
    std::vector<svc::sqlite::SeriesPoint> points;
};

struct RangeChart {
    std::string bridge;     // as shown
    std::string kind_text;  // "two-port bridge", "multiport bridge"
    ChartRange range = ChartRange::Day;
    uint32_t step = 0;  // seconds a point; 0: a point per record
    int64_t end = 0;    // the right edge, seconds since 1970
    std::vector<RangePort> ports;
    std::string empty_why;  // what the chart says when no port has a point
};

// The chart as an SVG document (a height of 0 becomes the one chosen).
// Always a chart: one with no point says why.
std::string render_range_svg(const RangeChart& c, ChartMetric metric, ChartSize& size);

// What read_range_chart reads: the bridge, one port or all (port as `plot
// --port` takes it: "1" or "2" of a two-port bridge, a multiport address,
// empty for all), the range, and its end (none: the newest report of what
// is asked for).
struct RangeAsk {
    std::string bridge, port;
    ChartRange range = ChartRange::Day;
    std::optional<int64_t> until;
};

// The chart's data from the store: false, with error, when a read fails.
// A bridge or port the store does not hold gives a chart of no port.
bool read_range_chart(svc::sqlite::SqliteStore& store, const RangeAsk& ask, RangeChart& out,
                      std::string& error);

}  // namespace bp

#endif
