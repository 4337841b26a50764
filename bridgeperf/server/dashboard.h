// The dashboard's pages: the table of every log with its newest interval
// and a small chart of its recent ones, a page per bridge with the charts
// of `plot` and its newest records, and the script and style they load from
// this server.  Every text from the directory or the records is escaped.
#ifndef PNPFN_BRIDGEPERF_SERVER_DASHBOARD_H
#define PNPFN_BRIDGEPERF_SERVER_DASHBOARD_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridgeperf/read/range_chart.h"
#include "bridgeperf/server/serve_state.h"

namespace bp::dashboard {

// The headers every page carries: a policy that lets it load and fetch
// from this server only, and no framing.
std::vector<std::pair<std::string, std::string>> page_headers();

// Every page shows the server's health (id="health", class "ok" or "bad")
// as /healthz gives it, with since when it has been so; the reason must hold
// no file path of the host.

// "/": the table of logs (id="logs", a row per log with
// data-log="kind/bridge/port"), complete without the script.
std::string index_page(const ServeSnapshot& snap, const ServeState::Health& health);
// What the script polls: {"generation": N, "health": {"ok": b, "reason":
// "..." or null, "since": "YYYY-MM-DDTHH:MM:SSZ" or null}, "rows": "<tr ...>..."}.
std::string rows_json(const ServeSnapshot& snap, const ServeState::Health& health);
// What the bridge page shows: the metric, the range shown alone (none:
// all four, one under the other), and each range's chart drawn for a
// desktop's and for a phone's width.
struct RangeView {
    ChartRange range = ChartRange::Day;
    std::string svg, narrow_svg;
};
struct BridgeView {
    ChartMetric metric = ChartMetric::Frames;
    std::optional<ChartRange> range;
    std::vector<RangeView> charts;
};
// "/bridge/NAME": the bridge's logs, links that choose the metric and the
// range (plain links: the page needs no script), the charts, its newest
// records (oldest first).
std::string bridge_page(const ServeSnapshot& snap, const ServeState::Health& health,
                        const std::string& bridge, const BridgeView& view,
                        const std::vector<svc::db::Record>& newest);

const std::string& script();
const std::string& style();

}  // namespace bp::dashboard

#endif
