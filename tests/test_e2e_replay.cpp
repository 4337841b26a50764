// bridgeperf end to end: the real program, the dlopened library and a real
// SQLite file in a temporary folder.  Expected records come from the same
// reports run through the statically linked library in this process, with
// the in-memory database behind it, plus fields checked by hand.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "bridgeperf/run/report_time.h"
#include "host/host_services.h"
#include "host/pnpfn.h"
#include "services/directory.h"
#include "services/heap.h"
#include "services/hex.h"
#include "services/perfdb.h"
#include "services/record_layout.h"
#include "services/report_builder.h"
#include "services/sqlite/sqlite_store.h"
#include "services/testing.h"
#include "tests/bridge1_report.h"
#include "tests/cli_support.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using svc::build::Bytes;
using svc::db::Kind;

const char* kDirectory = R"({
  "date_format": 2,
  "bridges": [
    { "handle": 1, "name": "BRIDGE01", "bridge_number": "A", "perform_log_limit": 96,
      "ports": [
        { "handle": 101, "address": "10005A000001", "segment": "0A1" },
        { "handle": 102, "address": "10005A000002", "segment": "0B2" } ] },
    { "handle": 2, "name": "MPBRG", "bridge_number": "3", "perform_log_limit": 96 }
  ]
})";

// A two-port report of bridge 1: both port groups, counters from n.
Bytes TwoPortReport(uint32_t n) {
    svc::build::TwoPortCounters a, b;
    a.bcFrames = 1000 * n;
    a.nonBcBytes = 0xFFFFFFFFF000ull + 70000ull * n;  // 48-bit wrap on the way
    a.discOther = 3 * n;
    b.bcFrames = 0xFFFFFF00u + 500 * n;  // 32-bit wrap on the way
    b.filtered = 7 * n;
    return Bridge1TwoPortReport(a, b);
}

Bytes MultiPortReport(uint32_t n, uint8_t port) {
    svc::build::MultiPortSpec m;
    m.port_number = port;
    m.port_id = {0x40, 0x00, 0x00, 0xC9, 0x00, port};
    m.segment = 0x100 + port;
    for (unsigned i = 0; i < 23; i++) m.counters[i] = (i + 1) * 11ull * n + port;
    return svc::build::multiport_report(m);
}

std::string Time(unsigned minutes) {
    unsigned h = 8 + minutes / 60, m = minutes % 60;
    char buf[32];
    std::snprintf(buf, sizeof buf, "1994-03-07 %02u:%02u:00", h, m);
    return buf;
}

std::string ReportLine(unsigned minutes, uint32_t bridge, const char* kind, const Bytes& r) {
    return std::string("{\"time\": \"") + Time(minutes) +
           "\", \"bridge\": " + std::to_string(bridge) + ", \"kind\": \"" + kind +
           "\", \"report\": \"" + svc::hex::encode(r) + "\"}";
}

class E2eReplay : public ::testing::Test {
protected:
    void SetUp() override {
        svc::reset_all();
        ASSERT_TRUE(dir_.ok());
        Write("directory.json", kDirectory);
    }
    void TearDown() override { svc::reset_all(); }
    std::string P(const std::string& name) const { return dir_ / name; }
    void Write(const std::string& name, const std::string& text) const { WriteFile(P(name), text); }
    void WriteLines(const std::string& name, const std::vector<std::string>& lines) const {
        std::string t;
        for (const auto& l : lines) t += l + "\n";
        Write(name, t);
    }

    // Replays the FIFO "pipe" into perf.db with a results file; pid is set
    // as soon as the program runs, for a test that signals it.
    Outcome ReplayPipe(std::atomic<pid_t>& pid) {
        std::vector<std::string> args = {"replay",     "--directory",     P("directory.json"),
                                         "--capture",  P("pipe"),         "--db",
                                         P("perf.db"), "--results",       P("results.jsonl"),
                                         "--library",  PNPFN_LIBRARY_PATH};
        return Bridgeperf(args, &pid);
    }
    // Runs bridgeperf with args; stdin from /dev/null.  announce, when
    // given, takes the pid as soon as the program runs.
    Outcome Bridgeperf(std::vector<std::string> args, std::atomic<pid_t>* announce = nullptr) {
        RunIo io;
        io.out_base = dir_.Fresh("run");
        io.pid = announce;
        return RunProgram(PNPFN_BRIDGEPERF_EXE, std::move(args), io);
    }
    Outcome Replay(const std::string& capture, const std::string& db,
                   std::vector<std::string> extra = {}) {
        std::vector<std::string> a = {"replay",    "--directory", P("directory.json"),
                                      "--capture", P(capture),    "--db",
                                      P(db),       "--library",   PNPFN_LIBRARY_PATH};
        a.insert(a.end(), extra.begin(), extra.end());
        return Bridgeperf(a);
    }

    std::vector<svc::db::Record> Stored(const std::string& db) {
        std::string error;
        auto s = svc::sqlite::SqliteStore::open(P(db), error, svc::sqlite::Mode::ReadOnly);
        EXPECT_TRUE(s) << error;
        return s ? s->all() : std::vector<svc::db::Record>{};
    }

    // The same capture through the static library in this process.
    std::vector<svc::db::Record> InProcess(const std::vector<std::string>& capture) {
        svc::reset_all();
        std::string error;
        EXPECT_TRUE(svc::dir::load_text(kDirectory, error)) << error;
        _PNPFNRESET();
        for (const auto& l : capture) {
            if (l.empty() || l[0] == '#') continue;
            json ev = json::parse(l);
            if (!ev.contains("report")) continue;
            Bytes r;
            EXPECT_TRUE(svc::hex::decode(ev["report"].get<std::string>(), r, error));
            sTIMESTAMP ts;
            EXPECT_TRUE(bp::parse_report_time(ev["time"].get<std::string>(), ts, error)) << error;
            uint32_t h = ev["bridge"];
            uint8_t* block = svc::heap::alloc_copy(r);
            if (ev["kind"] == "twoport")
                _PNPFN(block, &h, &ts);
            else
                _PNPFNMP(block, &h, &ts);
        }
        auto all = svc::db::memory_store().all();
        _PNPFNRESET();
        return all;
    }

    TempDir dir_;
};

int64_t Field(const svc::db::Record& r, const char* name) {
    const auto* f = svc::layout::find(r.kind, name);
    EXPECT_NE(f, nullptr) << name;
    return f ? svc::layout::integer(*f, r.bytes.data()) : -1;
}

std::vector<std::string> MixedCapture() {
    std::vector<std::string> c = {"# both kinds, interleaved"};
    for (unsigned i = 0; i < 4; i++) {
        c.push_back(ReportLine(15 * i, 1, "twoport", TwoPortReport(i + 1)));
        c.push_back(ReportLine(15 * i, 2, "multiport", MultiPortReport(i + 1, 1)));
        c.push_back(ReportLine(15 * i + 1, 2, "multiport", MultiPortReport(i + 1, 2)));
    }
    return c;
}

TEST_F(E2eReplay, BothKindsGiveResultsNotificationsAndRecords) {
    auto capture = MixedCapture();
    WriteLines("capture.jsonl", capture);
    Outcome r = Replay("capture.jsonl", "perf.db",
                       {"--results", P("results.jsonl"), "--notifications", P("notes.jsonl")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("9 records stored"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "") << "the summary goes to standard error";

    auto results = SplitLines(ReadFile(P("results.jsonl")));
    ASSERT_EQ(results.size(), 12u);
    EXPECT_EQ(results[0], R"({"line": 2, "call": "PnPfn", "rc": 0})");
    EXPECT_EQ(results[1], R"({"line": 3, "call": "PnPfnMp", "rc": 0})");

    // One notification per two-port report; the first carries the totals.
    auto notes = SplitLines(ReadFile(P("notes.jsonl")));
    ASSERT_EQ(notes.size(), 4u);
    json n0 = json::parse(notes[0]), n1 = json::parse(notes[1]);
    EXPECT_EQ(n0["line"], 2);
    EXPECT_EQ(n0["type"], 3);
    EXPECT_EQ(n0["raw"].get<std::string>().size(), 236u);
    EXPECT_EQ(n0["achBrgName"], "BRIDGE01");
    EXPECT_EQ(n0["ulBFramesForwarded1"], 1000);
    EXPECT_EQ(n1["line"], 5);
    EXPECT_EQ(n1["achSeg2"], "0B2");
    EXPECT_EQ(n1["ulBFramesForwarded2"], 500) << "across the 32-bit wrap";
    EXPECT_EQ(n1["dNonBBytesForwarded1"], 70000) << "across the 48-bit wrap";
    EXPECT_EQ(n1["ulFramesNotRecFiltered2"], 7);

    // The SQLite file holds exactly what the library stored in process.
    auto stored = Stored("perf.db");
    auto expected = InProcess(capture);
    ASSERT_EQ(stored.size(), 9u);
    ASSERT_EQ(stored.size(), expected.size());
    for (size_t i = 0; i < stored.size(); i++) {
        EXPECT_EQ(stored[i].kind, expected[i].kind) << i;
        EXPECT_EQ(stored[i].bytes, expected[i].bytes) << "record " << i;
    }
    const auto& t = stored[0];
    EXPECT_EQ(t.kind, Kind::TwoPort);
    EXPECT_EQ(t.bytes.size(), 147u);
    EXPECT_EQ(Field(t, "usSequenceNo"), 1);
    EXPECT_EQ(Field(t, "lIntervalSeconds"), 900);
    EXPECT_EQ(Field(t, "lBcFramesFor2"), 500);
    EXPECT_EQ(Field(t, "lFramesDiscOther1"), 3);
    EXPECT_EQ(svc::layout::text(*svc::layout::find(Kind::TwoPort, "achDate"), t.bytes.data()),
              "1994-03-07");
    const auto& m = stored[2];  // port 2's first record
    EXPECT_EQ(m.kind, Kind::MultiPort);
    EXPECT_EQ(m.bytes.size(), 156u);
    EXPECT_EQ(m.port, "400000C90002");
    EXPECT_EQ(Field(m, "usSequenceNo"), 1);
    EXPECT_EQ(Field(m, "lotherIn"), 23 * 11);
    EXPECT_EQ(svc::heap::live_count("host"), 0u) << "every report buffer was released";
}

TEST_F(E2eReplay, RecordsListsEveryFieldInEachFormat) {
    WriteLines("capture.jsonl", MixedCapture());
    ASSERT_EQ(Replay("capture.jsonl", "perf.db").status, 0);
    auto stored = Stored("perf.db");

    Outcome j =
        Bridgeperf({"records", "--db", P("perf.db"), "--format", "json", "--kind", "multiport"});
    ASSERT_EQ(j.status, 0) << j.err;
    auto lines = SplitLines(j.out);
    ASSERT_EQ(lines.size(), 6u);
    json first = json::parse(lines[0]);
    EXPECT_EQ(first["kind"], "multiport");
    EXPECT_EQ(first["raw"], svc::hex::encode(stored[1].bytes));
    EXPECT_EQ(first.size(), 4 + svc::layout::fields(Kind::MultiPort).size());
    EXPECT_EQ(first["time"], "1994-03-07 08:15:00");
    EXPECT_EQ(first["counter_fall"], json::array());
    EXPECT_EQ(first["achAdapAddr"], "400000C90001");
    EXPECT_EQ(first["lnbcFramesOut"], 33);

    Outcome c =
        Bridgeperf({"records", "--db", P("perf.db"), "--format", "csv", "--bridge", "BRIDGE01"});
    ASSERT_EQ(c.status, 0) << c.err;
    lines = SplitLines(c.out);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].rfind("kind,achBridgeName,achTime,achDate,lIntervalSeconds,", 0), 0u)
        << lines[0];
    EXPECT_NE(lines[0].find(",usSequenceNo,lTime"), std::string::npos);
    EXPECT_EQ(lines[1].rfind("twoport,BRIDGE01,08:15:00,1994-03-07,900,0A1,0B2,A,1000,", 0), 0u)
        << lines[1];

    Outcome t = Bridgeperf({"records", "--db", P("perf.db")});
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_NE(t.out.find("twoport records"), std::string::npos);
    EXPECT_NE(t.out.find("multiport records"), std::string::npos);
    // Per port, the frames forwarded and discarded of the interval.
    EXPECT_NE(t.out.find("BRIDGE01      1  1994-03-07 08:15:00       900        1000           3"
                         "         500           0\n"),
              std::string::npos)
        << t.out;

    // Per log, the frames of its three intervals.  Two-port: port 1 forwards
    // 1000 broadcast frames an interval and discards 3, port 2 forwards 500
    // and filters 7, which are no discards.  Multiport port p: counters 1 to
    // 3 forwarded (11 + 22 + 33), 8 to 12 and 17 to 23 discarded (190 x 11),
    // the filtered 7 and 16 not.
    Outcome s = Bridgeperf({"records", "--db", P("perf.db"), "--summary"});
    ASSERT_EQ(s.status, 0) << s.err;
    EXPECT_EQ(s.out,
              "kind      bridge   port         records     numbers first                last       "
              "             frames fwd  discarded  falls   limit  covers\n"
              "twoport   BRIDGE01 -                  3        1..3 1994-03-07 08:15:00  1994-03-07 "
              "08:45:00           4500          9      0      96  30m\n"
              "multiport MPBRG    400000C90001       3        1..3 1994-03-07 08:15:00  1994-03-07 "
              "08:45:00            198       6270      0      96  30m\n"
              "multiport MPBRG    400000C90002       3        1..3 1994-03-07 08:16:00  1994-03-07 "
              "08:46:00            198       6270      0      96  30m\n"
              "9 records in 3 logs\n"
              "each line covers what its circular log holds now (at most its limit of records, "
              "the oldest overwritten), not all history: records --step gives the consolidated "
              "series\n");
}

// A capture replayed in two runs, split anywhere, stores byte for byte what
// one replay stores: a start primes the library with each log's kept report.
// The capture holds a bridge that needs deltas, one that stores its first
// report too, a multiport bridge whose node numbers from the bridge's latest
// record, a port whose first report comes after its bridge's other port
// stored records, a purge, a reset, and lines that are not newer than their
// log.  Settings live in memory, so no split falls between the purge's line
// and the call that carries the purge out.
TEST_F(E2eReplay, ACaptureSplitAnywhereStoresWhatOneReplayStores) {
    Write("directory.json", R"({
  "bridges": [
    { "handle": 1, "name": "BRIDGE01", "perform_log_limit": 5,
      "ports": [
        { "handle": 101, "address": "10005A000001", "segment": "0A1" },
        { "handle": 102, "address": "10005A000002", "segment": "0B2" } ] },
    { "handle": 2, "name": "MPBRG", "perform_log_limit": 4 },
    { "handle": 3, "name": "NODELTA", "class": 2, "version": 2, "release": 0,
      "product": "B2917560", "perform_log_limit": 12,
      "ports": [
        { "handle": 301, "address": "10005A000001", "segment": "0A1" },
        { "handle": 302, "address": "10005A000002", "segment": "0B2" } ] }
  ]
})");
    std::vector<std::string> lines;
    size_t purge = 0;
    for (unsigned i = 0; i < 6; i++) {
        if (i == 2) {
            lines.push_back("{\"status_flags\": 64}");
            purge = lines.size();
        }
        lines.push_back(ReportLine(15 * i, 1, "twoport", TwoPortReport(i + 1)));
        lines.push_back(ReportLine(15 * i, 3, "twoport", TwoPortReport(2 * i + 1)));
        lines.push_back(ReportLine(15 * i, 2, "multiport", MultiPortReport(i + 1, 1)));
        if (i >= 2) lines.push_back(ReportLine(15 * i + 1, 2, "multiport", MultiPortReport(i, 2)));
        if (i == 3) lines.push_back("{\"reset\": true}");
        if (i == 4) lines.push_back(ReportLine(15 * i - 1, 1, "twoport", TwoPortReport(9)));
    }
    WriteLines("all.jsonl", lines);
    ASSERT_EQ(Replay("all.jsonl", "one.db").status, 0);
    auto logs = [&](const std::string& db) {
        std::vector<std::string> rows;
        sqlite3* h = nullptr;
        sqlite3_open_v2(P(db).c_str(), &h, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(h,
                           "SELECT kind || bridge || port || ' ' || newest || ' ' || records FROM "
                           "logs ORDER BY 1",
                           -1, &st, nullptr);
        while (sqlite3_step(st) == SQLITE_ROW)
            rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
        sqlite3_close(h);
        return rows;
    };
    const auto one = Stored("one.db");
    ASSERT_GE(one.size(), 12u);
    for (size_t k = 1; k < lines.size(); k++) {
        if (k == purge) continue;
        SCOPED_TRACE("split before line " + std::to_string(k + 1));
        WriteLines("a.jsonl", std::vector<std::string>(lines.begin(), lines.begin() + long(k)));
        WriteLines("b.jsonl", std::vector<std::string>(lines.begin() + long(k), lines.end()));
        const std::string db = "split" + std::to_string(k) + ".db";
        ASSERT_EQ(Replay("a.jsonl", db).status, 0);
        Outcome second = Replay("b.jsonl", db);
        ASSERT_EQ(second.status, 0) << second.err;
        const auto two = Stored(db);
        ASSERT_EQ(two.size(), one.size());
        for (size_t i = 0; i < one.size(); i++) {
            EXPECT_EQ(two[i].kind, one[i].kind) << "record " << i;
            EXPECT_EQ(two[i].bytes, one[i].bytes) << "record " << i;
        }
        EXPECT_EQ(logs(db), logs("one.db"));
    }
}

// Invented port addresses cannot fill the memory, the file and the metrics:
// a multiport bridge's reports create logs for its listed ports and 64 more,
// and a report of a further new port is refused before the library.  Ports
// that have a log go on; each port the directory does not list is warned
// of once.
TEST_F(E2eReplay, AMultiportBridgeCreatesABoundedNumberOfPortLogs) {
    auto report = [](unsigned port, uint32_t n) {
        svc::build::MultiPortSpec m;
        m.port_number = 1;
        m.port_id = {0x40, 0x00, 0x00, 0xC9, uint8_t(port >> 8), uint8_t(port)};
        m.segment = 0x101;
        for (unsigned i = 0; i < 23; i++) m.counters[i] = (i + 1) * 11ull * n;
        return svc::build::multiport_report(m);
    };
    std::vector<std::string> lines;
    for (unsigned p = 1; p <= 70; p++) lines.push_back(ReportLine(0, 2, "multiport", report(p, 1)));
    lines.push_back(ReportLine(15, 2, "multiport", report(1, 2)));   // a port with a log
    lines.push_back(ReportLine(15, 2, "multiport", report(70, 2)));  // still refused
    lines.push_back(ReportLine(16, 2, "multiport", report(1, 3)));
    WriteLines("capture.jsonl", lines);
    Outcome r = Replay("capture.jsonl", "perf.db", {"--results", P("results.jsonl")});
    EXPECT_EQ(r.status, 1) << "refused lines";
    auto results = SplitLines(ReadFile(P("results.jsonl")));
    ASSERT_EQ(results.size(), lines.size());
    for (size_t i = 0; i < 64; i++) EXPECT_EQ(json::parse(results[i])["rc"], 0) << i;
    EXPECT_EQ(json::parse(results[64])["error"],
              "bridge MPBRG already has 64 port logs (its 0 listed ports and 64 more); a report "
              "of the new port 400000C90041 is refused: list the port in the directory");
    EXPECT_TRUE(json::parse(results[71]).contains("error"));
    EXPECT_EQ(json::parse(results[70])["rc"], 0);
    EXPECT_EQ(json::parse(results[72])["rc"], 0);
    EXPECT_EQ(Stored("perf.db").size(), 2u) << "port 1's two intervals";
    size_t warned = 0;
    for (const auto& l : SplitLines(r.err))
        warned += l.find("which its directory entry does not list") != std::string::npos;
    EXPECT_EQ(warned, 64u) << r.err;
}

// The capture comes through a pipe fed without end, so the replay is busy
// when SIGINT arrives.  Every line it reports as handled must have its
// records in the file: a fresh replay of exactly those lines gives the same
// records.
TEST_F(E2eReplay, InterruptKeepsEveryAcknowledgedRecord) {
    ASSERT_EQ(mkfifo(P("pipe").c_str(), 0600), 0);
    auto line = [](unsigned i) {
        unsigned b = i % 3;
        if (b == 0) return ReportLine(i, 1, "twoport", TwoPortReport(i));
        return ReportLine(i, 2, "multiport", MultiPortReport(i, uint8_t(b)));
    };
    std::atomic<bool> stop{false};
    std::atomic<unsigned> written{0};
    std::thread feeder([&] {
        signal(SIGPIPE, SIG_IGN);
        int fd = open(P("pipe").c_str(), O_WRONLY);
        if (fd < 0) return;
        fcntl(fd, F_SETFL, O_NONBLOCK);  // a full pipe must not hold the feeder past stop
        for (unsigned i = 0; !stop; i++) {
            std::string l = line(i % 900) + "\n";  // times stay within the day
            size_t at = 0;
            while (at < l.size() && !stop) {
                ssize_t n = write(fd, l.data() + at, l.size() - at);
                if (n > 0)
                    at += size_t(n);
                else if (n < 0 && errno == EAGAIN)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
                else
                    break;
            }
            if (at < l.size()) break;
            written = i + 1;
        }
        close(fd);
    });
    std::atomic<pid_t> pid{0};
    std::atomic<bool> done{false};
    std::thread killer([&] {
        // Waits for a few thousand lines to be taken, for 20 s at most.
        for (int i = 0; i < 4000 && !done && (written < 3000 || pid == 0); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (!done && pid != 0) kill(pid, SIGINT);
    });
    Outcome r = ReplayPipe(pid);
    done = true;
    stop = true;
    // A feeder still waiting for a reader is let go.
    int unblock = open(P("pipe").c_str(), O_RDONLY | O_NONBLOCK);
    killer.join();
    feeder.join();
    if (unblock >= 0) close(unblock);
    ASSERT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.err.find("interrupted by SIGINT"), std::string::npos) << r.err;

    auto results = SplitLines(ReadFile(P("results.jsonl")));
    ASSERT_GT(results.size(), 100u);
    size_t handled = json::parse(results.back())["line"];
    EXPECT_EQ(handled, results.size());
    std::vector<std::string> prefix;
    for (unsigned i = 0; i < handled; i++) prefix.push_back(line(i % 900));
    WriteLines("prefix.jsonl", prefix);
    ASSERT_EQ(Replay("prefix.jsonl", "again.db").status, 0);
    auto interrupted = Stored("perf.db"), again = Stored("again.db");
    ASSERT_GT(interrupted.size(), 50u);
    ASSERT_EQ(interrupted.size(), again.size());
    for (size_t i = 0; i < again.size(); i++) ASSERT_EQ(interrupted[i].bytes, again[i].bytes) << i;
}

// A pipe that stays open and brings nothing more: what came is committed
// within a second, and a signal still ends the run at once.
TEST_F(E2eReplay, InterruptWhileThePipeIsSilent) {
    ASSERT_EQ(mkfifo(P("pipe").c_str(), 0600), 0);
    constexpr unsigned kLines = 40;
    std::atomic<bool> done{false};
    std::thread feeder([&] {
        signal(SIGPIPE, SIG_IGN);
        int fd = open(P("pipe").c_str(), O_WRONLY);
        if (fd < 0) return;
        for (unsigned i = 0; i < kLines; i++) {
            std::string l = ReportLine(i, 1, "twoport", TwoPortReport(i)) + "\n";
            if (write(fd, l.data(), l.size()) != ssize_t(l.size())) break;
        }
        while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        close(fd);
    });
    std::atomic<pid_t> pid{0};
    size_t stored_while_silent = 0;
    std::thread killer([&] {
        // Waits (20 s at most) until every line is handled and committed:
        // the run commits once a second while the pipe is silent.
        for (int i = 0;
             i < 2000 && !done && SplitLines(ReadFile(P("results.jsonl"))).size() < kLines; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!done) stored_while_silent = Stored("perf.db").size();
        if (pid != 0) kill(pid, SIGINT);
        // A run that does not end within 10 s is stuck: SIGKILL fails the test.
        for (int i = 0; i < 1000 && !done; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!done && pid != 0) kill(pid, SIGKILL);
    });
    Outcome r = ReplayPipe(pid);
    done = true;
    // A feeder still waiting for a reader (a run that never opened the pipe)
    // is let go; its few lines fit in the pipe, so its writes never wait.
    int unblock = open(P("pipe").c_str(), O_RDONLY | O_NONBLOCK);
    killer.join();
    feeder.join();
    if (unblock >= 0) close(unblock);
    ASSERT_EQ(r.status, 130) << r.err;
    EXPECT_EQ(stored_while_silent, kLines - 1) << "the first report of the bridge only primes";
    EXPECT_EQ(SplitLines(ReadFile(P("results.jsonl"))).size(), kLines);
    EXPECT_EQ(Stored("perf.db").size(), kLines - 1);
}

struct BadLine {
    const char* line;
    const char* says;
};

TEST_F(E2eReplay, BadCaptureLinesAreNamedAndTheRestIsHandled) {
    const std::string good = ReportLine(0, 1, "twoport", TwoPortReport(1));
    const std::string hex = svc::hex::encode(TwoPortReport(2));
    const std::string t = "\"time\": \"1994-03-07 08:15:00\", ";
    const std::vector<BadLine> bad = {
        {"{\"time\": ", "not valid JSON"},
        {"[1, 2]", "expected a JSON object"},
        {"{\"colour\": 3}", "not a capture event"},
        {"{\"bridge\": 1, \"kind\": \"twoport\", \"report\": \"0004 8509\"}",
         "missing field \"time\""},
        {"{\"time\": \"1994-03-07 08:15:00\", \"kind\": \"twoport\", \"report\": \"0004 8509\"}",
         "missing field \"bridge\""},
        {"{\"time\": \"1994-03-07 08:15:00\", \"bridge\": 1, \"report\": \"0004 8509\"}",
         "missing field \"kind\""},
        {"{\"time\": \"1994-03-07 08:15:00\", \"bridge\": 1, \"kind\": \"twoport\"}",
         "missing field \"report\""},
        {"{\"time\": \"1994-02-29 08:15:00\", \"bridge\": 1, \"kind\": \"twoport\", \"report\": "
         "\"0004 8509\"}",
         "no valid date"},
        {"{\"time\": \"1994-03-07 24:00:00\", \"bridge\": 1, \"kind\": \"twoport\", \"report\": "
         "\"0004 8509\"}",
         "no valid date"},
        {"{\"time\": \"7 March 1994\", \"bridge\": 1, \"kind\": \"twoport\", \"report\": \"0004 "
         "8509\"}",
         "YYYY-MM-DD HH:MM:SS"},
        {"{\"time\": \"1994-03-07 08:15:00\", \"bridge\": -1, \"kind\": \"twoport\", \"report\": "
         "\"0004 8509\"}",
         "field \"bridge\""},
        {"{\"time\": \"1994-03-07 08:15:00\", \"bridge\": 1, \"kind\": \"fourport\", \"report\": "
         "\"0004 8509\"}",
         "field \"kind\""},
        {"{\"time\": \"1994-03-07 08:15:00\", \"bridge\": 1, \"kind\": \"twoport\", \"report\": "
         "\"0004 85G9\"}",
         "not hexadecimal: 'G'"},
        {"{\"time\": \"1994-03-07 08:15:00\", \"bridge\": 1, \"kind\": \"twoport\", \"report\": "
         "\"0004 850\"}",
         "odd number"},
        {"{\"time\": \"1994-03-07 08:15:00\", \"bridge\": 1, \"kind\": \"twoport\", \"report\": "
         "\"0030 8509 0000\"}",
         "declares 48 bytes, 6 are given"},
        {"{\"time\": \"1994-03-07 08:15:00\", \"bridge\": 1, \"kind\": \"twoport\", \"report\": "
         "\"00\"}",
         "too short"},
        {"{\"status_flags\": 65536}", "field \"status_flags\""},
        {"{\"date_format\": \"iso\"}", "field \"date_format\""},
        {"{\"reset\": false}", "field \"reset\""},
        {"{\"reset\": true, \"status_flags\": 0}", "one event a line"},
    };
    std::vector<std::string> capture = {good};
    for (const auto& b : bad) capture.push_back(b.line);
    capture.push_back("");
    capture.push_back(std::string("{") + t +
                      "\"bridge\": 1, \"kind\": \"twoport\", \"report\": \"" + hex + "\"}");
    WriteLines("capture.jsonl", capture);
    Outcome r = Replay("capture.jsonl", "perf.db", {"--results", P("results.jsonl")});
    EXPECT_EQ(r.status, 1);
    auto err = SplitLines(r.err);
    ASSERT_GT(err.size(), bad.size()) << r.err;
    EXPECT_EQ(err[bad.size()].rfind("replay: ", 0), 0u) << "the summary follows the refusals";
    for (size_t i = 0; i < bad.size(); i++) {
        std::string prefix = P("capture.jsonl") + ": line " + std::to_string(i + 2) + ": ";
        EXPECT_EQ(err[i].rfind(prefix, 0), 0u) << err[i];
        EXPECT_NE(err[i].find(bad[i].says), std::string::npos) << bad[i].line << " -> " << err[i];
    }
    auto results = SplitLines(ReadFile(P("results.jsonl")));
    ASSERT_EQ(results.size(), bad.size() + 2);
    EXPECT_EQ(json::parse(results[1])["line"], 2);
    EXPECT_TRUE(json::parse(results[1]).contains("error"));
    EXPECT_EQ(results.back(),
              "{\"line\": " + std::to_string(capture.size()) + ", \"call\": \"PnPfn\", \"rc\": 0}");
    EXPECT_EQ(Stored("perf.db").size(), 1u) << "the last report still made its record";
}

TEST_F(E2eReplay, FilesThatCannotBeUsedExitWith2AndSayWhy) {
    WriteLines("capture.jsonl", MixedCapture());
    Write("bad-dir.json", R"({"bridges": [{"handle": 1, "name": "BRIDGE01"},
                                          {"handle": 2, "name": "MPBRG", "perform_log_limit": -4}]})");
    Outcome r =
        Bridgeperf({"replay", "--directory", P("bad-dir.json"), "--capture", P("capture.jsonl"),
                    "--db", P("perf.db"), "--library", PNPFN_LIBRARY_PATH});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("MPBRG"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("perform_log_limit"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(P("perf.db"))) << "nothing is created for a run that cannot start";

    Write("corrupt.db", std::string(4096, 'x'));
    r = Replay("capture.jsonl", "corrupt.db");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("corrupt.db"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("not a database"), std::string::npos) << r.err;

    r = Replay("capture.jsonl", "no-such-folder/perf.db");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("no-such-folder/perf.db"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("the folder \"" + P("no-such-folder") + "\" does not exist"),
              std::string::npos)
        << r.err;

    r = Replay("no-such-capture.jsonl", "perf.db");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("no-such-capture.jsonl"), std::string::npos) << r.err;

    r = Bridgeperf({"replay", "--directory", P("directory.json")});
    EXPECT_EQ(r.status, 2) << "usage error";
    EXPECT_NE(r.err.find("--capture"), std::string::npos) << r.err;
    EXPECT_EQ(Bridgeperf({"replay", "--help"}).status, 0);
}

TEST_F(E2eReplay, LibraryThatCannotServeIsNamed) {
    WriteLines("capture.jsonl", MixedCapture());
    Outcome r =
        Bridgeperf({"replay", "--directory", P("directory.json"), "--capture", P("capture.jsonl"),
                    "--db", P("perf.db"), "--library", P("libnothing.so")});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("libnothing.so"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(P("perf.db"))) << "nothing is created for a run that cannot start";

    // A real shared library, but not ours: the missing entry points are named.
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&sqlite3_libversion), &info), 0);
    r = Bridgeperf({"replay", "--directory", P("directory.json"), "--capture", P("capture.jsonl"),
                    "--db", P("perf.db"), "--library", info.dli_fname});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("lacks the entry points _PNPFN, _PNPFNMP, _PNPFNRESET"), std::string::npos)
        << r.err;
}

// A log limit above 65535 runs, with a warning on standard error that names
// the file, the bridge and the field.
TEST_F(E2eReplay, LogLimitAbove65535RunsWithAWarning) {
    WriteLines("capture.jsonl", MixedCapture());
    Write("big-limit.json", R"({"bridges": [
        {"handle": 1, "name": "BRIDGE01", "ports": [{"handle": 101}, {"handle": 102}]},
        {"handle": 2, "name": "MPBRG", "perform_log_limit": 100000}]})");
    Outcome r =
        Bridgeperf({"replay", "--directory", P("big-limit.json"), "--capture", P("capture.jsonl"),
                    "--db", P("perf.db"), "--library", PNPFN_LIBRARY_PATH});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("directory \"" + P("big-limit.json") +
                         "\": warning: bridge 2 (\"MPBRG\"): field \"perform_log_limit\": 100000"),
              std::string::npos)
        << r.err;
    EXPECT_FALSE(Stored("perf.db").empty());
}

}  // namespace
