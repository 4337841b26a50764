// The LAN simulator.  Every bridge (two-port) or bridge port (multiport) is a
// stream of reports: the interval counts come from a traffic model that
// follows a working day, the reports carry running totals of those counts,
// and a few streams are given the awkward habits that real bridges have
// (wrapping counters, short counter forms, a restart, left-out subfields,
// counts that need no differencing).  All randomness comes from splitmix64,
// so a seed gives the same files on every platform and library version.
#include "bridgeperf/commands/simulate.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <queue>
#include <set>
#include <sstream>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "bridgeperf/commands/command.h"
#include "bridgeperf/run/report_time.h"
#include "services/hex.h"
#include "services/report_builder.h"

namespace sim {
namespace {

namespace build = svc::build;
using bp::days_from_civil;
using bp::report_time_text;

// ---- randomness -------------------------------------------------------------

struct Rng {
    uint64_t state;
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }  // [0, 1)
    double range(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    unsigned below(unsigned n) { return n ? static_cast<unsigned>(next() % n) : 0; }
};

// An independent stream per bridge or port, so that one stream's draws do
// not shift another's when the options change.
Rng stream_rng(uint64_t seed, uint64_t id) {
    Rng r{seed ^ (id * 0xD1B54A32D192ED03ull)};
    r.next();
    return r;
}

// ---- time -------------------------------------------------------------------

// The run starts at midnight of a Monday.
const int64_t kStart = days_from_civil(1994, 3, 7) * bp::kDaySeconds;

// ---- traffic ----------------------------------------------------------------

double bump(double h, double centre, double width) {
    double x = (h - centre) / width;
    return std::exp(-x * x);
}
double ramp(double h, double from, double to) {  // 0 before from, 1 after to, smooth between
    if (h <= from) return 0;
    if (h >= to) return 1;
    double x = (h - from) / (to - from);
    return x * x * (3 - 2 * x);
}

// Share of a port's peak load at hour h of the day: quiet nights, a morning
// rise, a dip at lunch, an afternoon fall, and on some rings a nightly backup.
double day_load(double h, bool backup) {
    double work = ramp(h, 7, 9.5) * (1 - ramp(h, 16.5, 19.5));
    work *= 1 - 0.3 * bump(h, 12.5, 0.7);
    work *= 1 + 0.12 * bump(h, 10.3, 1.3) + 0.08 * bump(h, 14.8, 1.3);
    double load = 0.05 + 0.9 * work;
    if (backup) load += 0.45 * ramp(h, 1.0, 1.3) * (1 - ramp(h, 2.6, 2.9));
    return load;
}

// One port's habits, drawn once per port.
struct PortModel {
    double frames_per_second;  // specifically routed / non-broadcast frames at peak
    double broadcast_share;    // broadcast (explorer) frames, as a share of the above
    double frame_bytes;        // mean size of a non-broadcast frame
    double broadcast_bytes;    // mean size of a broadcast frame
    double filtered_share;     // frames that the bridge's filters drop
    bool backup;
    double phase_hours;  // the ring's day runs a little early or late
};

PortModel draw_port(Rng& r) {
    PortModel m;
    m.frames_per_second = r.range(60, 650);
    m.broadcast_share = r.range(0.015, 0.06);
    m.frame_bytes = r.range(280, 1400);
    m.broadcast_bytes = r.range(90, 240);
    m.filtered_share = r.uniform() < 0.4 ? r.range(0.002, 0.02) : 0;
    m.backup = r.uniform() < 0.35;
    m.phase_hours = r.range(-0.4, 0.4);
    return m;
}

uint64_t count(double v) { return v <= 0 ? 0 : static_cast<uint64_t>(std::llround(v)); }

// What a port did in one interval of dt seconds that ended at second t of the
// run: the load of the interval's middle, with some noise on top.
struct Traffic {
    double load;        // share of peak
    double frames;      // non-broadcast frames
    double broadcasts;  // broadcast frames
};

Traffic traffic(const PortModel& m, Rng& r, int64_t t, double dt) {
    double mid = static_cast<double>(t) - dt / 2;
    double h = std::fmod(mid / 3600.0 + m.phase_hours + 48.0, 24.0);
    double load = day_load(h, m.backup) * r.range(0.88, 1.12);
    if (r.uniform() < 0.03) load *= r.range(1.2, 1.5);  // a burst
    Traffic tr;
    tr.load = load;
    tr.frames = m.frames_per_second * load * dt;
    tr.broadcasts = m.frames_per_second * m.broadcast_share * (0.35 + 0.65 * load) * dt;
    return tr;
}

// Congestion losses grow steeply once a port runs near its peak.
double congestion(const Traffic& tr, Rng& r) {
    double over = std::max(0.0, tr.load - 0.7);
    return tr.frames * 0.012 * over * over * r.range(0.5, 1.5);
}
// Rare outage of a neighbouring ring: frames for it are dropped.
double outage(const Traffic& tr, Rng& r) {
    return r.uniform() < 0.012 ? tr.frames * r.range(0.001, 0.01) : 0;
}

// ---- counters ---------------------------------------------------------------

// Interval counts of a two-port bridge's port, in the order of TwoPortCounters.
constexpr unsigned kTwoPortCounters = 10;
constexpr unsigned kTwoPortWidth[kTwoPortCounters] = {32, 48, 32, 48, 32, 32, 32, 48, 32, 32};

void twoport_counts(const PortModel& m, Rng& r, int64_t t, double dt, uint64_t* out) {
    Traffic tr = traffic(m, r, t, dt);
    double link_err =
        tr.frames * 2e-5 * r.range(0.5, 1.5) + (r.uniform() < 0.02 ? r.range(40, 600) : 0);
    out[0] = count(tr.broadcasts);
    out[1] = count(tr.broadcasts * m.broadcast_bytes * r.range(0.95, 1.05));
    out[2] = count(tr.frames);
    out[3] = count(tr.frames * m.frame_bytes * r.range(0.9, 1.1));
    out[4] = count(outage(tr, r));
    out[5] = count(congestion(tr, r));
    out[6] = count(link_err);
    out[7] = count(link_err * m.frame_bytes * r.range(0.4, 0.8));
    out[8] = count(tr.frames * 1e-4 * r.range(0.5, 1.5));
    out[9] = count(tr.frames * m.filtered_share * r.range(0.9, 1.1));
}

// Interval counts of a multiport bridge's port, counters 1 to 23.
constexpr unsigned kMultiPortCounters = 23;

unsigned multiport_width(unsigned i) { return i >= 3 && i <= 5 ? 48 : 32; }

void multiport_counts(const PortModel& m, Rng& r, int64_t t, double dt, uint64_t* out) {
    Traffic tr = traffic(m, r, t, dt);
    Traffic in = tr;  // what arrives on the port is about what leaves it
    in.frames *= r.range(0.85, 1.15);
    double are = tr.broadcasts * 0.7, ste = tr.broadcasts * 0.3;
    out[0] = count(are);
    out[1] = count(ste);
    out[2] = count(tr.frames);
    out[3] = count(are * m.broadcast_bytes * r.range(0.95, 1.05));
    out[4] = count(ste * m.broadcast_bytes * r.range(0.95, 1.05));
    out[5] = count(tr.frames * m.frame_bytes * r.range(0.9, 1.1));
    out[6] = count(tr.frames * m.filtered_share * r.range(0.9, 1.1));
    out[7] = count(outage(tr, r));
    out[8] = count(congestion(tr, r));
    out[9] = count(r.uniform() < 0.05 ? r.range(1, 12) : 0);  // too large
    out[10] = count(congestion(tr, r) * 0.05);                // transit delay
    out[11] = count(tr.frames * 3e-5 * r.range(0.5, 1.5));    // non-specific
    out[12] = count(are * r.range(0.8, 1.2));
    out[13] = count(ste * r.range(0.8, 1.2));
    out[14] = count(in.frames);
    out[15] = count(in.frames * m.filtered_share * 0.5 * r.range(0.9, 1.1));
    out[16] = count(in.broadcasts * 0.002 * r.range(0.5, 1.5));  // hop count
    out[17] = count(congestion(in, r));
    out[18] = count(r.uniform() < 0.1 ? r.range(1, 20) : 0);  // bad routing
    out[19] = count(in.frames * 2e-6 * r.range(0, 2));
    out[20] = count(in.broadcasts * 0.01 * r.range(0.5, 1.5));  // duplicate segment
    out[21] = count(r.uniform() < 0.05 ? r.range(1, 30) : 0);
    out[22] = count(in.frames * 2e-5 * r.range(0.5, 1.5));
}

uint64_t modulus(unsigned bits) { return bits >= 64 ? 0 : uint64_t{1} << bits; }

// ---- streams ----------------------------------------------------------------

// How a stream misbehaves.
struct Quirks {
    std::vector<unsigned> wrap;  // counters started near their wrap point
    bool restart = false;        // goes down for a while, counters back near zero
    bool no_deltas = false;      // reports carry counts of the interval, not totals
    bool short_forms = false;    // 2-byte forms of the three counters that have them
};

// One source of reports: a two-port bridge, or one port of a multiport
// bridge.  Its reports are generated on the fly, twice: a first pass finds
// where its counters must start for the wraps to fall inside the run, the
// second writes the reports.  Memory stays small however long the run.
struct Plan {
    uint32_t bridge = 0;
    bool twoport = true;
    unsigned port = 0;  // multiport: index into the bridge's ports
    uint64_t id = 0;    // names the stream's random streams
    int64_t phase = 0;  // seconds after the start of each interval at which it reports
    std::vector<PortModel> models;
    std::vector<unsigned> widths;
    Quirks q;
    unsigned down_from = 0, down_to = 0;         // reports [from, to) are missing (bridge down)
    std::map<unsigned, std::set<uint8_t>> omit;  // report -> subfields left out
    std::vector<uint64_t> start;  // totals of the first report, set by the first pass
};

// Walks a stream's reports in order: time and interval counts of each.
struct Walk {
    const Plan& plan;
    unsigned interval;
    Rng times, traffic;
    unsigned k = 0;
    int64_t time = 0;
    std::vector<uint64_t> inc;  // counts of the interval that report k closes

    Walk(const Plan& p, unsigned iv, uint64_t seed)
        : plan(p),
          interval(iv),
          times(stream_rng(seed, p.id * 4 + 1)),
          traffic(stream_rng(seed, p.id * 4 + 2)),
          inc(p.widths.size()) {}

    void step() {
        const int64_t prev = time;
        time = plan.phase + static_cast<int64_t>(k) * interval + times.below(3);
        // The first report covers a whole interval, or for a bridge that
        // reports interval counts the minute since it came up.
        double span =
            k == 0 ? (plan.q.no_deltas ? 60.0 : interval) : static_cast<double>(time - prev);
        if (plan.twoport) {
            twoport_counts(plan.models[0], traffic, time, span, &inc[0]);
            twoport_counts(plan.models[1], traffic, time, span, &inc[kTwoPortCounters]);
        } else {
            multiport_counts(plan.models[0], traffic, time, span, inc.data());
        }
    }
};

// First pass: the totals of the first report.  A wrapping counter starts so
// that it passes its limit inside the interval of a report late enough in
// the run for a short log to keep it (later still for wider counters).
void first_pass(Plan& plan, unsigned reports, unsigned interval, uint64_t seed) {
    const size_t c = plan.widths.size();
    plan.start.assign(c, 0);
    if (plan.q.no_deltas) return;
    Rng setup = stream_rng(seed, plan.id * 4 + 3);
    std::vector<uint64_t> before(c, 0), mid(c, 0);
    std::vector<bool> placed(c, false);
    std::vector<bool> wraps(c, false);
    for (unsigned i : plan.q.wrap) wraps[i] = true;
    Walk w(plan, interval, seed);
    for (w.k = 0; w.k < reports; w.k++) {
        w.step();
        if (w.k == reports / 2) mid = w.inc;
        for (size_t i = 0; i < c; i++) {
            if (!wraps[i] || placed[i] || w.k == 0) continue;
            const uint64_t m = modulus(plan.widths[i]);
            const unsigned target = std::max(1u, reports * (plan.widths[i] == 48 ? 8 : 7) / 10);
            if (w.k >= target && (w.inc[i] >= 2 || w.k + 1 == reports)) {
                plan.start[i] = (m - (before[i] + w.inc[i] / 2) % m) % m;
                placed[i] = true;
            }
            before[i] = (before[i] + w.inc[i]) % m;
        }
    }
    for (size_t i = 0; i < c; i++)
        if (!wraps[i])  // the bridge has been up for days already
            plan.start[i] = count(static_cast<double>(mid[i]) * setup.range(30, 1500)) %
                            modulus(plan.widths[i]);
}

// ---- the LAN ----------------------------------------------------------------

struct PortInfo {
    uint32_t handle;
    std::string name;
    std::array<uint8_t, 6> address;
    uint16_t segment;
};

struct BridgeInfo {
    uint32_t handle;
    std::string name;
    bool twoport;
    uint16_t version = 1;
    std::string product;
    std::string comment;
    char number;
    uint32_t log_limit;
    std::vector<PortInfo> ports;
};

PortInfo make_port(uint32_t bridge, unsigned index, uint16_t segment) {
    PortInfo p;
    p.handle = bridge * 100 + index;
    char name[16];
    std::snprintf(name, sizeof name, "RING%03X", segment);
    p.name = name;
    // Locally administered addresses: 40 00, the bridge handle, the port.
    p.address = {0x40,
                 0x00,
                 static_cast<uint8_t>(bridge >> 8),
                 static_cast<uint8_t>(bridge),
                 0x00,
                 static_cast<uint8_t>(index)};
    p.segment = segment;
    return p;
}

std::string hex_address(const std::array<uint8_t, 6>& a) {
    return svc::hex::encode(build::Bytes(a.begin(), a.end()));
}

constexpr uint16_t kBackbone = 0x001;
const char kNoDeltasProduct[] = "B2917560";  // second character on: the product number

// One report line of the capture.
std::string report_line(int64_t time, uint32_t bridge, bool twoport, const build::Bytes& report) {
    return "{\"time\": \"" + report_time_text(time) + "\", \"bridge\": " + std::to_string(bridge) +
           ", \"kind\": \"" + (twoport ? "twoport" : "multiport") + "\", \"report\": \"" +
           svc::hex::encode(report) + "\"}\n";
}

}  // namespace

uint64_t estimate_bytes(const SimOptions& o) {
    const double reports = std::floor(o.hours * 3600 / o.interval) + 1;
    // A report of each kind as the run writes most of them: every subfield,
    // the long counter forms.
    build::TwoPortGroupSpec a, b;
    b.port_number = 2;
    build::MultiPortSpec m;
    const double twoport_line =
        double(report_line(kStart, 10, true, build::twoport_report(a, b)).size());
    const double multiport_line =
        double(report_line(kStart, 201, false, build::multiport_report(m)).size());
    // The directory: about 400 bytes a bridge and 150 a port.
    const double bridges = o.twoport + o.multiport;
    const double ports = 2.0 * o.twoport + double(o.multiport) * o.ports;
    const double total =
        reports * (o.twoport * twoport_line + double(o.multiport) * o.ports * multiport_line) +
        400 * bridges + 150 * ports + 1000;
    return total >= 1.8e19 ? UINT64_MAX : uint64_t(total);
}

bool check_options(const SimOptions& o, std::string& error) {
    auto fail = [&](const std::string& what) {
        error = what;
        return false;
    };
    if (o.twoport > 99)
        return fail("--twoport: expected 0 to 99 bridges, not " + std::to_string(o.twoport));
    if (o.multiport > 16)
        return fail("--multiport: expected 0 to 16 bridges, not " + std::to_string(o.multiport));
    if (o.ports < 2 || o.ports > 63)
        return fail("--ports: expected 2 to 63 ports per bridge, not " + std::to_string(o.ports));
    if (o.twoport + o.multiport == 0)
        return fail("--twoport and --multiport: the LAN has no bridge");
    if (o.interval < 60 || o.interval > 86400)
        return fail("--interval: expected 60 to 86400 seconds, not " + std::to_string(o.interval));
    if (!(o.hours > 0) || o.hours > 24 * 366)
        return fail("--hours: expected more than 0 and at most 8784");
    if (o.hours * 3600 / o.interval < 3)
        return fail(
            "--hours and --interval: a run needs at least 4 reports per bridge; "
            "raise --hours or lower --interval");
    return true;
}

namespace {

// Builds the directory and the stream plans, then writes the capture.  Every
// 1024 lines the stream is checked and tick, when given, told the bytes
// written so far; false from it stops the run.
bool simulate_to(const SimOptions& o, std::string& directory_json, std::ostream& capture,
                 SimSummary* summary, std::string& error, const Tick* tick = nullptr) {
    if (!check_options(o, error)) return false;
    const unsigned reports = static_cast<unsigned>(o.hours * 3600 / o.interval) + 1;

    // Who gets which habit.  With few bridges some habits share a bridge;
    // the no-deltas product needs a bridge of its own, and the multiport
    // bridges take the restart and the short log when there is no two-port
    // bridge to take them.
    const int no_deltas = o.twoport >= 2 ? static_cast<int>(o.twoport) - 1 : -1;
    const unsigned others = no_deltas >= 0 ? o.twoport - 1 : o.twoport;
    const int wrap_bridge = others > 0 ? 0 : -1;
    const int short_bridge = others > 0 ? static_cast<int>(1 % others) : -1;
    const int restart_bridge = others > 0 ? static_cast<int>(2 % others) : -1;
    const unsigned small_limit = std::max(2u, (reports - 1) / 3);
    const uint32_t normal_limit = std::max(96u, reports);
    // The bridge is down for up to two reports from the middle of the run;
    // the report after that is its first since the restart.
    const unsigned down_from = reports / 2;
    const unsigned down = std::min(2u, reports - down_from >= 3 ? reports - down_from - 2 : 0u);
    const std::string restart_time =
        report_time_text(kStart + static_cast<int64_t>(down_from) * o.interval);
    const std::string short_log = "log limit " + std::to_string(small_limit) + " of " +
                                  std::to_string(reports - 1) + " records";

    std::vector<BridgeInfo> bridges;
    std::vector<Plan> plans;
    std::vector<std::string> notes;  // one comment line per bridge with a habit

    for (unsigned i = 0; i < o.twoport; i++) {
        const int ii = static_cast<int>(i);
        BridgeInfo b;
        b.handle = i + 1;
        char name[24];
        std::snprintf(name, sizeof name, "BRIDGE%02u", i + 1);
        b.name = name;
        b.twoport = true;
        b.number = "0123456789ABCDEF"[(i + 1) % 16];
        b.log_limit = ii == wrap_bridge ? small_limit : normal_limit;
        b.ports = {make_port(b.handle, 1, kBackbone),
                   make_port(b.handle, 2, static_cast<uint16_t>(0x100 + i))};

        Plan plan;
        plan.bridge = b.handle;
        plan.twoport = true;
        plan.id = b.handle;
        std::string note, tags;
        auto add = [&](const std::string& n, const std::string& t) {
            note += (note.empty() ? "" : "; ") + n;
            tags += (tags.empty() ? "" : ", ") + t;
        };
        if (ii == no_deltas) {
            plan.q.no_deltas = true;
            b.version = 2;
            b.product = kNoDeltasProduct;
            add("reports carry the counts of each interval, no deltas needed",
                "counts need no deltas");
        }
        if (ii == wrap_bridge) {
            // Port 1: non-broadcast frames (32 bits); port 2: broadcast
            // frames and non-broadcast bytes (48 bits).
            plan.q.wrap = {2, kTwoPortCounters + 0, kTwoPortCounters + 3};
            add("32-bit frame and 48-bit byte counters wrap; " + short_log,
                "counters wrap, short log");
        }
        if (ii == short_bridge) {
            plan.q.short_forms = true;
            for (unsigned c : {4u, 5u, 8u}) {
                plan.q.wrap.push_back(c);
                plan.q.wrap.push_back(kTwoPortCounters + c);
            }
            // A few reports without the link-error byte counter or the
            // broadcast byte counter.
            plan.omit[reports / 5].insert(0x42);
            plan.omit[reports / 5 + 1].insert(0x42);
            plan.omit[reports * 3 / 4].insert(0x27);
            add("2-byte counter forms that wrap; port 2 reported first; a few reports leave "
                "subfields out",
                "2-byte forms wrap, subfields left out");
        }
        if (ii == restart_bridge) {
            plan.q.restart = true;
            plan.down_from = down_from;
            plan.down_to = down_from + down;
            add("restarts at " + restart_time + " (counters back near zero)", "restarts");
        }
        b.comment = tags.empty() ? "simulated" : tags.substr(0, 40);

        Rng setup = stream_rng(o.seed, plan.id * 4);
        plan.models = {draw_port(setup), draw_port(setup)};
        plan.phase = setup.below(std::min(o.interval / 2, 120u));
        for (int port = 0; port < 2; port++)
            for (unsigned c = 0; c < kTwoPortCounters; c++)
                plan.widths.push_back(
                    plan.q.short_forms && (c == 4 || c == 5 || c == 8) ? 16 : kTwoPortWidth[c]);
        if (!note.empty()) notes.push_back(b.name + ": " + note);
        bridges.push_back(std::move(b));
        plans.push_back(std::move(plan));
    }

    for (unsigned j = 0; j < o.multiport; j++) {
        BridgeInfo b;
        b.handle = 201 + j;
        char name[24];
        std::snprintf(name, sizeof name, "MPBRG%02u", j + 1);
        b.name = name;
        b.twoport = false;
        b.number = "0123456789ABCDEF"[(j + 1) % 16];
        // Without two-port bridges the first multiport bridge takes the
        // short log and the restart too.
        const bool alone = o.twoport == 0 && j == 0;
        b.log_limit = alone ? small_limit : normal_limit;
        for (unsigned p = 1; p <= o.ports; p++)
            b.ports.push_back(make_port(
                b.handle, p, p == 1 ? kBackbone : static_cast<uint16_t>(0x200 + j * 0x40 + p)));

        std::string note, tags;
        auto add = [&](const std::string& n, const std::string& t) {
            note += (note.empty() ? "" : "; ") + n;
            tags += (tags.empty() ? "" : ", ") + t;
        };
        if (j == 0)
            add("port 1: 32-bit frame and 48-bit byte counters wrap; port 2: a few reports leave "
                "subfields out",
                "counters wrap, subfields left out");
        if (alone) {
            add(short_log + " per port", "short log");
            add("restarts at " + restart_time + " (counters back near zero)", "restarts");
        }
        b.comment = tags.empty() ? "simulated" : tags.substr(0, 40);

        Rng bridge_setup = stream_rng(o.seed, uint64_t{b.handle} * 4);
        const int64_t phase = bridge_setup.below(std::min(o.interval / 2, 120u));
        for (unsigned p = 1; p <= o.ports; p++) {
            Plan plan;
            plan.bridge = b.handle;
            plan.twoport = false;
            plan.port = p - 1;
            plan.id = uint64_t{b.handle} << 8 | p;
            Rng setup = stream_rng(o.seed, plan.id * 4);
            plan.models = {draw_port(setup)};
            plan.phase = phase + p - 1;  // the ports of a bridge report one after the other
            for (unsigned c = 0; c < kMultiPortCounters; c++)
                plan.widths.push_back(multiport_width(c));
            if (j == 0 && p == 1) plan.q.wrap = {2, 5};  // specifically routed frames and bytes out
            if (j == 0 && p == 2) {
                plan.omit[reports / 3].insert(0x05);  // no segment number
                plan.omit[reports / 3 + 1] = {0x62, 0x63};
            }
            if (alone) {
                plan.q.restart = true;
                plan.down_from = down_from;
                plan.down_to = down_from + down;
            }
            plans.push_back(std::move(plan));
        }
        if (!note.empty()) notes.push_back(b.name + ": " + note);
        bridges.push_back(std::move(b));
    }

    // The directory file.
    nlohmann::ordered_json dir;
    dir["date_format"] = 0;
    dir["bridges"] = nlohmann::ordered_json::array();
    for (const BridgeInfo& b : bridges) {
        nlohmann::ordered_json jb;
        jb["handle"] = b.handle;
        jb["name"] = b.name;
        jb["class"] = 2;
        jb["state"] = 1;
        jb["version"] = b.version;
        jb["release"] = 0;
        jb["modification"] = 0;
        jb["manufacturer"] = "";
        jb["product"] = b.product;
        jb["comment"] = b.comment;
        jb["bridge_number"] = std::string(1, b.number);
        jb["perform_log_limit"] = b.log_limit;
        jb["ports"] = nlohmann::ordered_json::array();
        for (const PortInfo& p : b.ports) {
            char seg[8];
            std::snprintf(seg, sizeof seg, "%03X", p.segment);
            jb["ports"].push_back({{"handle", p.handle},
                                   {"name", p.name},
                                   {"address", hex_address(p.address)},
                                   {"segment", seg},
                                   {"media_speed", 16}});
        }
        dir["bridges"].push_back(std::move(jb));
    }
    directory_json = dir.dump(2) + "\n";

    for (Plan& plan : plans) {
        first_pass(plan, reports, o.interval, o.seed);
        if (tick && !(*tick)(0)) {  // a long run plans for a while: a stop is heard here too
            error = "stopped";
            return false;
        }
    }

    capture << "# Simulated LAN: " << o.twoport << " two-port and " << o.multiport
            << " multiport bridges (" << o.ports << " ports each), " << reports
            << " reports of each bridge or port, one every " << o.interval << " s from "
            << report_time_text(kStart) << "; seed " << o.seed << ".\n";
    for (const std::string& n : notes) capture << "# " << n << "\n";

    // Second pass: every stream's reports, merged in order of time (ties in
    // the order of the streams).
    std::map<uint32_t, const BridgeInfo*> by_handle;
    for (const BridgeInfo& b : bridges) by_handle[b.handle] = &b;
    std::vector<std::unique_ptr<Walk>> walks;
    std::vector<std::vector<uint64_t>> totals(plans.size());
    using Next = std::pair<int64_t, size_t>;  // time of a stream's next report, stream
    std::priority_queue<Next, std::vector<Next>, std::greater<Next>> queue;
    for (size_t s = 0; s < plans.size(); s++) {
        walks.push_back(std::make_unique<Walk>(plans[s], o.interval, o.seed));
        walks[s]->step();
        queue.push({walks[s]->time, s});
    }
    SimSummary sum;
    sum.reports_per_bridge = reports;
    std::string line;
    uint64_t bytes = 0;
    while (!queue.empty()) {
        const size_t s = queue.top().second;
        queue.pop();
        const Plan& plan = plans[s];
        Walk& w = *walks[s];
        const unsigned k = w.k;
        std::vector<uint64_t>& v = totals[s];
        if (plan.q.no_deltas) {
            v = w.inc;
        } else if (k == 0) {
            v = plan.start;
        } else {
            for (size_t i = 0; i < v.size(); i++) {
                const uint64_t m = modulus(plan.widths[i]);
                v[i] = plan.q.restart && k == plan.down_to
                           ? w.inc[i] / 3  // counted since the restart
                           : (v[i] + w.inc[i]) % m;
            }
        }
        const bool present = !(k >= plan.down_from && k < plan.down_to);
        if (present) {
            const BridgeInfo& b = *by_handle.at(plan.bridge);
            auto om = plan.omit.find(k);
            const std::set<uint8_t> none, &omit = om == plan.omit.end() ? none : om->second;
            build::Bytes report;
            if (plan.twoport) {
                build::TwoPortGroupSpec g[2];
                for (size_t p = 0; p < 2; p++) {
                    const uint64_t* c = &v[p * kTwoPortCounters];
                    g[p].port_number = static_cast<uint16_t>(p + 1);
                    g[p].address = b.ports[p].address;
                    g[p].segment = b.ports[p].segment;
                    build::TwoPortCounters& t = g[p].counters;
                    t.bcFrames = static_cast<uint32_t>(c[0]);
                    t.bcBytes = c[1];
                    t.nonBcFrames = static_cast<uint32_t>(c[2]);
                    t.nonBcBytes = c[3];
                    t.discSegInop = static_cast<uint32_t>(c[4]);
                    t.notRecCongest = static_cast<uint32_t>(c[5]);
                    t.discLinkErrFrames = static_cast<uint32_t>(c[6]);
                    t.discLinkErrBytes = c[7];
                    t.discOther = static_cast<uint32_t>(c[8]);
                    t.filtered = static_cast<uint32_t>(c[9]);
                    g[p].omit = omit;
                    if (plan.q.short_forms)
                        g[p].discSegInopForm = g[p].notRecCongestForm = g[p].discOtherForm =
                            build::Form::Short;
                }
                report = plan.q.short_forms ? build::twoport_report(g[1], g[0])
                                            : build::twoport_report(g[0], g[1]);
                sum.twoport_reports++;
            } else {
                build::MultiPortSpec m;
                const PortInfo& p = b.ports[plan.port];
                m.port_number = static_cast<uint16_t>(plan.port + 1);
                m.port_id = p.address;
                m.segment = p.segment;
                for (unsigned c = 0; c < kMultiPortCounters; c++) m.counters[c] = v[c];
                m.omit = omit;
                report = build::multiport_report(m);
                sum.multiport_reports++;
            }
            line = report_line(kStart + w.time, plan.bridge, plan.twoport, report);
            capture << line;
            sum.lines++;
            bytes += line.size();
            if (sum.lines % 1024 == 0) {
                if (!capture) {
                    error = std::string("cannot write the capture: ") + std::strerror(errno);
                    return false;
                }
                if (tick && !(*tick)(bytes)) {
                    error = "stopped";
                    return false;
                }
            }
        }
        if (++w.k < reports) {
            w.step();
            queue.push({w.time, s});
        }
    }
    if (summary) *summary = sum;
    return true;
}

}  // namespace

bool simulate_text(const SimOptions& o, std::string& directory_json, std::string& capture_jsonl,
                   SimSummary* summary, std::string& error) {
    std::ostringstream capture;
    if (!simulate_to(o, directory_json, capture, summary, error)) return false;
    capture_jsonl = capture.str();
    return true;
}

bool simulate_lan(const SimOptions& options, const std::string& out_dir, std::string& error,
                  SimSummary* summary, const Tick* tick) {
    if (!check_options(options, error)) return false;
    namespace fs = std::filesystem;
    // The folders this run creates, deepest first, so that a failed run can
    // take away what it made and nothing else.
    std::vector<fs::path> made;
    std::error_code ec;
    for (fs::path p = fs::path(out_dir); !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
        made.push_back(p);
        if (p == p.parent_path()) break;
    }
    fs::create_directories(out_dir, ec);
    if (ec) {
        error = "cannot create directory \"" + out_dir + "\": " + ec.message();
        return false;
    }
    const std::string dir_path = (fs::path(out_dir) / "directory.json").string();
    const std::string cap_path = (fs::path(out_dir) / "capture.jsonl").string();
    std::vector<std::string> written;
    auto undo = [&] {
        std::error_code ignored;
        for (const std::string& f : written) fs::remove(f, ignored);
        for (const fs::path& d : made) fs::remove(d, ignored);  // only while empty
        return false;
    };
    auto cannot_write = [&](const std::string& path) {
        error = "cannot write \"" + path + "\": " + std::strerror(errno);
        return undo();
    };
    std::ofstream capture(cap_path, std::ios::binary | std::ios::trunc);
    if (!capture) return cannot_write(cap_path);
    written.push_back(cap_path);
    std::string directory;
    if (!simulate_to(options, directory, capture, summary, error, tick)) return undo();
    capture.close();
    if (!capture) return cannot_write(cap_path);
    std::ofstream dir(dir_path, std::ios::binary | std::ios::trunc);
    if (dir) written.push_back(dir_path);
    if (dir) dir.write(directory.data(), static_cast<std::streamsize>(directory.size()));
    if (dir) dir.close();
    if (!dir) return cannot_write(dir_path);
    return true;
}

}  // namespace sim

namespace bp {
namespace {

// A run larger than this needs --force.
constexpr uint64_t kLargeRun = 2000000000;

std::string human_bytes(uint64_t n) {
    char buf[32];
    if (n >= 1000000000)
        std::snprintf(buf, sizeof buf, "%.1f GB", double(n) / 1e9);
    else if (n >= 1000000)
        std::snprintf(buf, sizeof buf, "%.1f MB", double(n) / 1e6);
    else
        std::snprintf(buf, sizeof buf, "%.1f kB", double(n) / 1e3);
    return buf;
}

// The progress line on a terminal, four times a second at most.
struct SimProgress {
    bool shown = false;
    uint64_t expected = 1;
    std::chrono::steady_clock::time_point last{};

    void update(uint64_t bytes) {
        const auto now = std::chrono::steady_clock::now();
        if (!shown || now - last < std::chrono::milliseconds(250)) return;
        last = now;
        const double share = std::min(1.0, double(bytes) / double(expected));
        std::fprintf(stderr, "\r%.0f%%, %s of about %s   ", share * 100, human_bytes(bytes).c_str(),
                     human_bytes(expected).c_str());
    }
    void clear() {
        if (shown) std::fprintf(stderr, "\r\033[K");
    }
};

}  // namespace

void register_simulate(CLI::App& app, int* rc) {
    struct Args {
        sim::SimOptions options;
        std::string out;
        bool force = false;
        bool quiet = false;
    };
    auto args = std::make_shared<Args>();
    CLI::App* cmd = app.add_subcommand(
        "simulate",
        "Write a bridge directory and a capture of a made-up token-ring LAN to try "
        "the other subcommands on; the same seed gives the same files");
    // The one line above is the subcommand's in the program's help; what the
    // run holds is said here, under the options.
    cmd->footer(
        "The run holds traffic that follows a working day, counters that wrap, a short "
        "counter form, a bridge restart, reports with subfields left out, a bridge whose "
        "counts need no deltas, and a log shorter than the run.\n\n" +
        app.get_footer());
    sim::SimOptions& o = args->options;
    cmd->add_option("--out", args->out, "the folder for the two files; created when missing")
        ->required()
        ->type_name("DIR");
    cmd->add_option("--twoport", o.twoport, "two-port bridges, 0 to 99")
        ->transform(whole_number(0, 99))
        ->capture_default_str()
        ->type_name("N");
    cmd->add_option("--multiport", o.multiport, "multiport bridges, 0 to 16")
        ->transform(whole_number(0, 16))
        ->capture_default_str()
        ->type_name("N");
    cmd->add_option("--ports", o.ports, "ports of each multiport bridge, 2 to 63")
        ->transform(whole_number(2, 63))
        ->capture_default_str()
        ->type_name("N");
    cmd->add_option("--hours", o.hours, "length of the run in hours, more than 0 and at most 8784")
        ->check(number_in(0, 8784))
        ->capture_default_str()
        ->type_name("HOURS");
    cmd->add_option("--interval", o.interval,
                    "seconds between two reports of a bridge, 60 to 86400")
        ->transform(whole_number(60, 86400))
        ->capture_default_str()
        ->type_name("SECONDS");
    cmd->add_option("--seed", o.seed, "seed of the simulation, 0 to 18446744073709551615")
        ->transform(whole_number(0, UINT64_MAX))
        ->capture_default_str()
        ->type_name("N");
    cmd->add_flag("--force", args->force, "write a run larger than 2 GB");
    cmd->add_flag("--quiet", args->quiet,
                  "no progress line and no summary; warnings and errors are still written");
    cmd->callback([args, rc, cmd] {
        if (cmd->count("--ports") && args->options.multiport == 0) {
            *rc = fail("simulate", "--ports: needs --multiport of 1 or more", 2);
            return;
        }
        std::string error;
        if (!sim::check_options(args->options, error)) {
            *rc = fail("simulate", error, 2);
            return;
        }
        namespace fs = std::filesystem;
        const std::string cap_path = (fs::path(args->out) / "capture.jsonl").string();
        const uint64_t expected = sim::estimate_bytes(args->options);
        if (expected > kLargeRun && !args->force) {
            *rc = fail("simulate",
                       "the run would write about " + human_bytes(expected) +
                           ", more than the 2 GB a run may write without --force; "
                           "lower --hours or the number of bridges, or give --force",
                       2);
            return;
        }
        if (!args->quiet) {
            std::printf("writing about %s in %s\n", human_bytes(expected).c_str(),
                        args->out.c_str());
            std::fflush(stdout);
        }
        SimProgress progress;
        progress.shown = !args->quiet && isatty(STDERR_FILENO);
        progress.expected = std::max<uint64_t>(expected, 1);
        catch_stop_signals();
        const sim::Tick tick = [&progress](uint64_t bytes) {
            progress.update(bytes);
            return stop_signal() == 0;
        };
        sim::SimSummary s;
        const bool ok = sim::simulate_lan(args->options, args->out, error, &s, &tick);
        progress.clear();
        // A signal after the last line leaves the files whole: the run is done.
        if (!ok && stop_signal()) {
            const int sig = stop_signal();
            *rc = fail("simulate",
                       std::string("interrupted by ") + (sig == SIGINT ? "SIGINT" : "SIGTERM") +
                           "; the partial files are removed",
                       128 + sig);
            return;
        }
        if (!ok) {
            *rc = fail("simulate", error, 2);
            return;
        }
        if (!args->quiet)
            std::printf(
                "wrote %s and %s: %zu two-port and %zu multiport reports, %u per bridge or port\n",
                (fs::path(args->out) / "directory.json").string().c_str(), cap_path.c_str(),
                s.twoport_reports, s.multiport_reports, s.reports_per_bridge);
        *rc = 0;
    });
}

}  // namespace bp
