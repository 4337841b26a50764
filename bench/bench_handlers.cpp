// The two report handlers in steady state, against the floor that no handler
// can go below: parsing the same reports with PRNPA alone, as often as the
// handler parses each one, and copying one record; and against the list
// floor: the bare walk of the same history nodes to the measured one.
//
// Every handled report is differenced against its node and stored into the
// in-memory database; notifications go to no one (not kept).  The history
// holds 1, 100, 1000 or 10000 nodes, and the measured bridge (two-port) or
// bridge port (multiport) is the oldest node, the last that the linear
// search reaches: the worst case.  Each timed iteration handles a batch of
// reports whose buffers the host allocated beforehand, untimed, since the
// handler releases them.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/pnpfn.h"
#include "multiport/qavpnmp.h"
#include "services/call_context.h"
#include "services/directory.h"
#include "services/heap.h"
#include "services/notify.h"
#include "services/perfdb.h"
#include "services/report_builder.h"
#include "services/testing.h"
#include "twoport/qavpnpfn.h"

namespace {

using svc::build::Bytes;
using Clock = std::chrono::steady_clock;

constexpr int kReports = 1024;     // distinct reports of the measured bridge, a minute apart
constexpr int kBatch = 256;        // reports per timed iteration
constexpr uint32_t kLogLimit = 4;  // small: the store replaces records instead of growing
constexpr uint32_t kMeasured = 1;  // bridge handle measured; its node is created first
constexpr unsigned kMpPortsPerBridge = 8;

struct Input {
    Bytes report;
    sTIMESTAMP stamp;
};

sTIMESTAMP StampAt(unsigned minutes) {
    sTIMESTAMP ts{};
    ts.GbfUserYear = 1992;
    ts.GbfUserMonth = 6;
    ts.GbfUserDay = static_cast<uint8_t>(1 + minutes / 1440);
    ts.GbfUserHour = static_cast<uint8_t>(minutes / 60 % 24);
    ts.GbfUserMin = static_cast<uint8_t>(minutes % 60);
    return ts;
}

// ---- two-port -------------------------------------------------------------

std::array<uint8_t, 6> TpAddress(uint32_t h, uint8_t port) {
    return {0x10,
            port,
            static_cast<uint8_t>(h >> 24),
            static_cast<uint8_t>(h >> 16),
            static_cast<uint8_t>(h >> 8),
            static_cast<uint8_t>(h)};
}
uint16_t TpSegment(uint32_t h, uint8_t port) {
    return static_cast<uint16_t>((2 * h + port) & 0xFFF);
}

void AddTwoPortBridge(uint32_t h) {
    svc::dir::Bridge b;
    b.handle = h;
    char name[16];
    std::snprintf(name, sizeof name, "TP%06u", h % 1000000);
    b.name = name;
    b.perform_log_limit = kLogLimit;
    for (uint8_t p = 1; p <= 2; ++p) {
        svc::dir::Port port;
        port.handle = h * 10 + p;
        port.address = TpAddress(h, p);
        port.segment = TpSegment(h, p);
        b.ports.push_back(port);
    }
    svc::dir::add(b);
}

// Report i of bridge h: running totals that grow with i.
Input TwoPortInput(uint32_t h, unsigned i) {
    svc::build::TwoPortGroupSpec g[2];
    for (uint8_t p = 0; p < 2; ++p) {
        svc::build::TwoPortGroupSpec& s = g[p];
        s.port_number = static_cast<uint16_t>(p + 1);
        s.address = TpAddress(h, static_cast<uint8_t>(p + 1));
        s.segment = TpSegment(h, static_cast<uint8_t>(p + 1));
        uint32_t k = i * (p + 1);
        s.counters.bcFrames = 1200 * k;
        s.counters.bcBytes = 1200ull * 150 * k;
        s.counters.nonBcFrames = 50000 * k;
        s.counters.nonBcBytes = 50000ull * 900 * k;
        s.counters.discSegInop = 3 * k;
        s.counters.notRecCongest = 7 * k;
        s.counters.discLinkErrFrames = 2 * k;
        s.counters.discLinkErrBytes = 2ull * 400 * k;
        s.counters.discOther = 5 * k;
        s.counters.filtered = 900 * k;
    }
    return {svc::build::twoport_report(g[0], g[1]), StampAt(i)};
}

const std::vector<Input>& TwoPortInputs() {
    static std::vector<Input> inputs = [] {
        std::vector<Input> v;
        for (unsigned i = 0; i < kReports; ++i) v.push_back(TwoPortInput(kMeasured, i));
        return v;
    }();
    return inputs;
}

// ---- multiport ------------------------------------------------------------

// Node j of the history: port j % 8 of bridge 1 + j / 8.
uint32_t MpBridge(unsigned j) { return 1 + j / kMpPortsPerBridge; }

std::array<uint8_t, 6> MpPortId(unsigned j) {
    uint32_t h = MpBridge(j);
    return {0x40,
            0x00,
            static_cast<uint8_t>(h >> 16),
            static_cast<uint8_t>(h >> 8),
            static_cast<uint8_t>(h),
            static_cast<uint8_t>(j % kMpPortsPerBridge)};
}

void AddMultiportBridge(uint32_t h) {
    svc::dir::Bridge b;
    b.handle = h;
    char name[16];
    std::snprintf(name, sizeof name, "MP%06u", h % 1000000);
    b.name = name;
    b.cls = 4;
    b.perform_log_limit = kLogLimit;
    svc::dir::add(b);
}

Input MultiportInput(unsigned j, unsigned i) {
    svc::build::MultiPortSpec m;
    m.port_id = MpPortId(j);
    m.segment = static_cast<uint16_t>(0x100 + j % 0xE00);
    for (unsigned c = 0; c < 23; ++c)
        m.counters[c] = static_cast<uint64_t>(i) * (c + 1) * (c >= 3 && c <= 5 ? 50000 : 100);
    return {svc::build::multiport_report(m), StampAt(i)};
}

const std::vector<Input>& MultiportInputs() {
    static std::vector<Input> inputs = [] {
        std::vector<Input> v;
        for (unsigned i = 0; i < kReports; ++i) v.push_back(MultiportInput(0, i));
        return v;
    }();
    return inputs;
}

// ---- set-up ---------------------------------------------------------------

size_t HeapInUse() { return mallinfo2().uordblks; }

// Empties both histories and every host service.  The heap reset frees the
// nodes' blocks, so the history heads are cleared with them.
void ResetAll() {
    _PNPFNRESET();
    svc::reset_all();
    pHeadRec = nullptr;
    svc::call_context().keep_notifications = false;
}

// Process heap taken per history node, measured while the history grows
// from 1000 nodes to n (set-up only; the heap's quarantine is full by then,
// so the figure is the node's block and the host heap's record of it).
struct NodeMemory {
    size_t from = 0;
    size_t bytes = 0;
};

// node_bytes: the record; block_bytes: the block the system heap hands out
// for it (usable size plus its size word); heap_bytes_per_node: all of it.
void NodeMemoryCounters(benchmark::State& state, const NodeMemory& m, size_t n, size_t node_size,
                        void* node) {
    state.counters["node_bytes"] = static_cast<double>(node_size);
    if (node != nullptr)
        state.counters["block_bytes"] =
            static_cast<double>(malloc_usable_size(node) + sizeof(size_t));
    // Sanitizer builds have an allocator of their own, which mallinfo2 does not see.
    if (n > m.from && m.from != 0 && m.bytes != 0)
        state.counters["heap_bytes_per_node"] =
            static_cast<double>(m.bytes) / static_cast<double>(n - m.from);
}

// The last node of a history: the measured one.
template <typename Node>
Node* Oldest(Node* p) {
    while (p != nullptr && p->pNext != nullptr) p = p->pNext;
    return p;
}

// The measured bridge reports first, then n - 1 others once each: each of
// those becomes a primed node in front of it.
bool PrimeTwoPort(size_t n, NodeMemory& memory) {
    ResetAll();
    for (uint32_t h = 1; h <= n; ++h) AddTwoPortBridge(h);
    size_t at = 0;
    for (uint32_t h = 1; h <= n; ++h) {
        if (h == 1001) {
            memory.from = 1000;
            at = HeapInUse();
        }
        Input in = h == kMeasured ? TwoPortInputs()[0] : TwoPortInput(h, 0);
        if (_PNPFN(svc::heap::alloc_copy(in.report), &h, &in.stamp) != 0) return false;
    }
    if (at != 0 && HeapInUse() > at) memory.bytes = HeapInUse() - at;
    return true;
}

bool PrimeMultiport(size_t n, NodeMemory& memory) {
    ResetAll();
    for (uint32_t h = 1; h <= MpBridge(static_cast<unsigned>(n - 1)); ++h) AddMultiportBridge(h);
    size_t at = 0;
    for (unsigned j = 0; j < n; ++j) {
        if (j == 1000) {
            memory.from = 1000;
            at = HeapInUse();
        }
        uint32_t h = MpBridge(j);
        Input in = j == 0 ? MultiportInputs()[0] : MultiportInput(j, 0);
        if (_PNPFNMP(svc::heap::alloc_copy(in.report), &h, &in.stamp) != 0) return false;
    }
    if (at != 0 && HeapInUse() > at) memory.bytes = HeapInUse() - at;
    return true;
}

// One iteration: the host copies the next kBatch reports into buffers of its
// heap (untimed), then work handles each (timed by hand).  With
// release_after the buffers are released afterwards, untimed; otherwise work
// has released them.
template <typename Work>
void RunBatches(benchmark::State& state, const std::vector<Input>& inputs, bool release_after,
                Work work) {
    uint8_t* buffers[kBatch];
    unsigned next = 1;  // report 0 primed the node
    double total = 0;
    for (auto _ : state) {
        for (int k = 0; k < kBatch; ++k)
            buffers[k] = svc::heap::alloc_copy(inputs[(next + k) % kReports].report);
        auto t0 = Clock::now();
        for (int k = 0; k < kBatch; ++k) work(buffers[k], inputs[(next + k) % kReports]);
        auto t1 = Clock::now();
        double seconds = std::chrono::duration<double>(t1 - t0).count();
        state.SetIterationTime(seconds);
        total += seconds;
        if (release_after)
            for (int k = 0; k < kBatch; ++k) UTRELHEAP(buffers[k]);
        next = (next + kBatch) % kReports;
    }
    double reports = static_cast<double>(state.iterations()) * kBatch;
    state.counters["ns_per_report"] = total * 1e9 / reports;
    state.SetItemsProcessed(static_cast<int64_t>(reports));
}

// ---- benchmarks -----------------------------------------------------------

void BM_PnPfn(benchmark::State& state) {
    size_t n = static_cast<size_t>(state.range(0));
    NodeMemory memory;
    if (!PrimeTwoPort(n, memory)) {
        state.SkipWithError("priming the history failed");
        return;
    }
    const uint32_t h = kMeasured;
    uint16_t failed = 0;
    RunBatches(state, TwoPortInputs(), false, [&](uint8_t* buffer, const Input& in) {
        uint16_t rc = _PNPFN(buffer, &h, &in.stamp);
        if (rc != 0) failed = rc;
    });
    if (failed != 0) state.SkipWithError(("PnPfn returned " + std::to_string(failed)).c_str());
    // Every report wrote a record: the log is full, and no larger.
    if (svc::db::memory_store().all().size() != kLogLimit)
        state.SkipWithError("the memory store does not hold exactly one full log");
    NodeMemoryCounters(state, memory, n, sizeof(sPERFMEMREC), Oldest(pFirstRec));
}

void BM_PnPfnMp(benchmark::State& state) {
    size_t n = static_cast<size_t>(state.range(0));
    NodeMemory memory;
    if (!PrimeMultiport(n, memory)) {
        state.SkipWithError("priming the history failed");
        return;
    }
    const uint32_t h = MpBridge(0);
    int32_t failed = 0;
    RunBatches(state, MultiportInputs(), false, [&](uint8_t* buffer, const Input& in) {
        int32_t rc = _PNPFNMP(buffer, &h, &in.stamp);
        if (rc != 0) failed = rc;
    });
    if (failed != 0) state.SkipWithError(("PnPfnMp returned " + std::to_string(failed)).c_str());
    // Every report wrote a record: the log is full, and no larger.
    if (svc::db::memory_store().all().size() != kLogLimit)
        state.SkipWithError("the memory store does not hold exactly one full log");
    NodeMemoryCounters(state, memory, n, sizeof(sMPPERFREPORTREC), Oldest(pHeadRec));
}

enum class Kind { TwoPort, MultiPort };

uint16_t ReportLength(const uint8_t* report) {
    return static_cast<uint16_t>(report[0] << 8 | report[1]);
}

// PRNPA as often as the handler calls it per report (twice for a two-port
// report, once per port group; once for a multiport report) with the
// handler's own table, plus one copy of the record that it stores.
void BM_ParseFloor(benchmark::State& state, Kind kind) {
    ResetAll();
    static sPERFDBREC twoPortRec;
    static sMPPERFDBREC multiportRec;
    uint16_t failed = 0;
    if (kind == Kind::TwoPort) {
        RunBatches(state, TwoPortInputs(), true, [&](uint8_t* buffer, const Input&) {
            uint16_t len = ReportLength(buffer);
            sPERFDBREC rec;
            for (uint8_t occ = 1; occ <= 2; ++occ) {
                Frame_8509.Sv_Occurence.bOccurence = occ;
                uint16_t rc = PRNPA(buffer, len, reinterpret_cast<sSVENTRY*>(&Frame_8509),
                                    sizeof(Frame_8509));
                if (rc != 0 && rc != PRNPA_NOT_FOUND) failed = rc;
            }
            benchmark::DoNotOptimize(Frame_8509);
            std::memcpy(&rec, &twoPortRec, sizeof rec);
            benchmark::DoNotOptimize(rec);
        });
    } else {
        RunBatches(state, MultiportInputs(), true, [&](uint8_t* buffer, const Input&) {
            uint16_t len = ReportLength(buffer);
            sMPPERFDBREC rec;
            SubVectors.svMajorVector[0] = buffer[2];
            SubVectors.svMajorVector[1] = buffer[3];
            uint16_t rc =
                PRNPA(buffer, len, reinterpret_cast<sSVENTRY*>(&SubVectors), sizeof(SubVectors));
            if (rc != 0 && rc != PRNPA_NOT_FOUND) failed = rc;
            benchmark::DoNotOptimize(SubVectors);
            std::memcpy(&rec, &multiportRec, sizeof rec);
            benchmark::DoNotOptimize(rec);
        });
    }
    if (failed != 0) state.SkipWithError(("PRNPA returned " + std::to_string(failed)).c_str());
}

// The list floor: the walk that the handler's search must make, and nothing
// else.  The history is built through the handler exactly as for BM_PnPfn and
// BM_PnPfnMp (the same heap blocks, in the same order); then each report is
// replaced by one walk from the head to the measured node, comparing only the
// key (two-port: hBridge; multiport: hBridge and achPortId).  The host still
// allocates and releases the batch's buffers, untimed, as for the handlers.
template <typename Node, typename Same>
const Node* ChaseTo(const Node* head, Same same) {
    const Node* p = head;
    while (p != nullptr && !same(p)) p = p->pNext;
    return p;
}

void BM_ListFloor(benchmark::State& state, Kind kind) {
    size_t n = static_cast<size_t>(state.range(0));
    NodeMemory memory;
    bool missed = false;
    if (kind == Kind::TwoPort) {
        if (!PrimeTwoPort(n, memory)) {
            state.SkipWithError("priming the history failed");
            return;
        }
        const sPERFMEMREC* measured = Oldest(pFirstRec);
        RunBatches(state, TwoPortInputs(), true, [&](uint8_t*, const Input&) {
            uint32_t h = kMeasured;
            benchmark::DoNotOptimize(h);
            const sPERFMEMREC* p =
                ChaseTo(pFirstRec, [h](const sPERFMEMREC* r) { return r->hBridge == h; });
            benchmark::DoNotOptimize(p);
            if (p != measured) missed = true;
        });
    } else {
        if (!PrimeMultiport(n, memory)) {
            state.SkipWithError("priming the history failed");
            return;
        }
        const sMPPERFREPORTREC* measured = Oldest(pHeadRec);
        char key[sizeof measured->achPortId];
        std::memcpy(key, measured->achPortId, sizeof key);
        RunBatches(state, MultiportInputs(), true, [&](uint8_t*, const Input&) {
            uint32_t h = MpBridge(0);
            benchmark::DoNotOptimize(h);
            benchmark::DoNotOptimize(key);
            const sMPPERFREPORTREC* p = ChaseTo(pHeadRec, [h, &key](const sMPPERFREPORTREC* r) {
                return r->hBridge == h && std::memcmp(r->achPortId, key, sizeof key) == 0;
            });
            benchmark::DoNotOptimize(p);
            if (p != measured) missed = true;
        });
    }
    if (missed) state.SkipWithError("the walk did not end at the measured node");
}

void HistorySizes(benchmark::internal::Benchmark* b) {
    b->ArgName("nodes")->Arg(1)->Arg(100)->Arg(1000)->Arg(10000)->UseManualTime();
}

BENCHMARK(BM_PnPfn)->Apply(HistorySizes);
BENCHMARK(BM_PnPfnMp)->Apply(HistorySizes);
BENCHMARK_CAPTURE(BM_ParseFloor, twoport, Kind::TwoPort)->UseManualTime();
BENCHMARK_CAPTURE(BM_ParseFloor, multiport, Kind::MultiPort)->UseManualTime();
BENCHMARK_CAPTURE(BM_ListFloor, twoport, Kind::TwoPort)->Apply(HistorySizes);
BENCHMARK_CAPTURE(BM_ListFloor, multiport, Kind::MultiPort)->Apply(HistorySizes);

}  // namespace

BENCHMARK_MAIN();
