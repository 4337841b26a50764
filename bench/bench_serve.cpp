// The live server's readers and its publishing: /metrics and /api/v1/logs
// rendered over 1, 100 and 1000 logs (half two-port, half multiport ports),
// and the commit_done that publishes one record of every log, which is all
// the committing thread spends on the state.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "bridgeperf/server/serve_state.h"
#include "multiport/qavpnmp.h"
#include "twoport/qavpnpfn.h"

namespace {

using svc::db::Kind;

// One prepared commit: bytes is the raw image of an sPERFDBREC or an sMPPERFDBREC, as kind says,
// and port stays empty for a two-port log. commit_all passes bytes by pointer.
struct Log {
    Kind kind;
    std::string bridge, port;
    std::vector<uint8_t> bytes;
};

std::vector<Log> make_logs(size_t n) {
    std::vector<Log> logs;
    for (size_t i = 0; i < n; i++) {
        Log l;
        // Even indexes become two-port logs and odd ones multiport, so n = 1 measures a single
        // two-port log.
        l.kind = i % 2 ? Kind::MultiPort : Kind::TwoPort;
        l.bridge = (l.kind == Kind::TwoPort ? "TP" : "MP") + std::to_string(i / 64);
        l.bytes.resize(svc::db::record_size(l.kind));
        if (l.kind == Kind::TwoPort) {
            // Zeroed first: the name is copied without a terminator, and the counters not set
            // below count as 0.
            sPERFDBREC r{};
            std::memcpy(r.achBridgeName, l.bridge.data(), l.bridge.size());
            r.lIntervalSeconds = 900;
            r.lBcFramesFor1 = 123456;
            r.dBcBytesFor1 = 9876543210.0;
            std::memcpy(l.bytes.data(), &r, sizeof r);
        } else {
            l.port = "4000" + std::to_string(100000000 + i);
            sMPPERFDBREC r{};
            std::memcpy(r.achBridgeName, l.bridge.data(), l.bridge.size());
            std::memcpy(r.achAdapAddr, l.port.data(), 12);
            r.lIntervalSeconds = 900;
            r.lnbcFramesOut = 4242;
            std::memcpy(l.bytes.data(), &r, sizeof r);
        }
        logs.push_back(std::move(l));
    }
    return logs;
}

// Hands over one record per log, then publishes them together with a single commit_done. The two
// readers' benchmarks call it once, untimed, to fill the state that they render.
void commit_all(bp::ServeState& s, const std::vector<Log>& logs) {
    for (const Log& l : logs) s.record_committed({l.kind, l.bridge, l.port, 0, l.bytes.data(), 1});
    s.commit_done(0.001, {});
}

void BM_MetricsText(benchmark::State& state) {
    bp::ServeState s;
    s.load({});
    commit_all(s, make_logs(size_t(state.range(0))));
    std::string out;
    for (auto _ : state) {
        s.metrics_text(out);
        benchmark::DoNotOptimize(out.data());
    }
    // The size of the last text rendered, to set the time against.
    state.counters["bytes"] = double(out.size());
}
BENCHMARK(BM_MetricsText)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_LogsJson(benchmark::State& state) {
    bp::ServeState s;
    s.load({});
    commit_all(s, make_logs(size_t(state.range(0))));
    std::string out;
    for (auto _ : state) {
        s.logs_json(out);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_LogsJson)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

// The records are built before the loop, so the time covers only the record_committed calls and
// the commit_done. The state is kept between iterations: from the second one on, the same logs are
// committed over those already there.
void BM_CommitOfEveryLog(benchmark::State& state) {
    bp::ServeState s;
    s.load({});
    const auto logs = make_logs(size_t(state.range(0)));
    for (auto _ : state) commit_all(s, logs);
}
BENCHMARK(BM_CommitOfEveryLog)->Arg(1)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
