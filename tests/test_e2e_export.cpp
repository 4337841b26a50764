// export end to end over a simulated LAN and the clock-ahead fixture: the
// OpenMetrics text read back sample by sample and held to the records that
// `records --format json` lists (running sums with falls left out, the
// gauges of each interval), the selections, the refusals and failed writes
// (nothing claimed, a file at --out left as it was), and a log whose newest
// time was set back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/bridge1_report.h"
#include "tests/cli_support.h"

namespace {

using json = nlohmann::json;

const std::string kFixtures = std::string(PNPFN_SOURCE_DIR) + "/tests/fixtures/";

struct Point {
    std::string value;
    int64_t time;
};
// Each series' samples by its name and labels, as written; fails the test on
// a line that is no sample, comment or # EOF.
std::map<std::string, std::vector<Point>> Samples(const std::string& text) {
    std::map<std::string, std::vector<Point>> out;
    for (const std::string& line : SplitLines(text)) {
        if (line.rfind("# ", 0) == 0) continue;
        // name{labels} value time
        const size_t t = line.rfind(' ');
        const size_t v = t == std::string::npos || t == 0 ? t : line.rfind(' ', t - 1);
        if (v == std::string::npos || v == 0 || line[v - 1] != '}' ||
            line.find_first_not_of("-0123456789", t + 1) != std::string::npos) {
            ADD_FAILURE() << "not a sample: " << line;
            continue;
        }
        out[line.substr(0, v)].push_back(
            {line.substr(v + 1, t - v - 1), std::stoll(line.substr(t + 1))});
    }
    return out;
}

int64_t UnixTime(const std::string& report_time) {
    std::tm tm{};
    strptime(report_time.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
    return timegm(&tm);
}

uint64_t Unsigned(const json& v) {
    const int64_t n = v.get<int64_t>();
    return n < 0 ? uint64_t(n) + (uint64_t(1) << 32) : uint64_t(n);
}

// The simulated LAN: BRIDGE03 restarts at 01:30 and reports again at
// 02:01:15 (a fall on both ports); MPBRG01 has ports 400000C90001 and
// 400000C90002.
class E2eExport : public SuiteFolder<E2eExport> {
protected:
    static void SetUpTestSuite() {
        SimulateAndReplay({"--twoport", "4", "--multiport", "1", "--ports", "2", "--hours", "3",
                           "--interval", "900"});
    }
    static Outcome Export(std::vector<std::string> args) {
        args.insert(args.begin(), {"export", "--db", Db()});
        return Run(std::move(args));
    }
    static std::vector<json> Records(std::vector<std::string> args) {
        args.insert(args.begin(), {"records", "--db", Db(), "--format", "json"});
        Outcome r = Run(std::move(args));
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<json> v;
        for (const std::string& l : SplitLines(r.out)) v.push_back(json::parse(l));
        return v;
    }
};

// Each sample of BRIDGE03 against its records: the counters' running sums
// (the fall adds nothing and counts as one), the rates of each interval (none
// at the fall), the interval and the report time.  --out holds the same text
// as standard output.
TEST_F(E2eExport, SamplesAreTheRecordsAtTheirReportTimes) {
    Outcome r = Export({"--bridge", "BRIDGE03"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto samples = Samples(r.out);
    const std::vector<json> recs = Records({"--bridge", "BRIDGE03"});
    ASSERT_GT(recs.size(), 4u);

    const std::string log = R"(bridge="BRIDGE03",port="",kind="twoport")";
    for (const std::string port : {"1", "2"}) {
        const std::string g = R"(bridge="BRIDGE03",port=")" + port + R"(",kind="twoport")";
        const auto& bc =
            samples.at("bridgeperf_frames_forwarded_total{" + g + R"(,cast="broadcast"})");
        const auto& falls = samples.at("bridgeperf_fallen_intervals_total{" + g + "}");
        const auto& congest =
            samples.at("bridgeperf_frames_discarded_total{" + g + R"(,reason="congestion"})");
        const auto& fwd = samples.at("bridgeperf_port_frames_forwarded_per_second{" + g + "}");
        const auto& bits = samples.at("bridgeperf_port_bits_forwarded_per_second{" + g + "}");
        ASSERT_EQ(bc.size(), recs.size());
        ASSERT_EQ(falls.size(), recs.size());
        uint64_t sum_bc = 0, sum_congest = 0, fell = 0;
        size_t rate = 0;
        for (size_t i = 0; i < recs.size(); i++) {
            const json& rec = recs[i];
            const int64_t t = UnixTime(rec["time"]);
            const bool fallen =
                rec["counter_fall"].dump().find('"' + port + '"') != std::string::npos;
            const double seconds = rec["lIntervalSeconds"].get<double>();
            if (fallen) {
                fell++;
            } else {
                sum_bc += Unsigned(rec["lBcFramesFor" + port]);
                sum_congest += Unsigned(rec["lFramesNotRecCongest" + port]);
                ASSERT_LT(rate, fwd.size());
                EXPECT_EQ(fwd[rate].time, t);
                const double frames = double(Unsigned(rec["lBcFramesFor" + port]) +
                                             Unsigned(rec["lNonBcFramesFor" + port]));
                EXPECT_DOUBLE_EQ(std::stod(fwd[rate].value), frames / seconds) << rec["time"];
                const double bytes = rec["dBcBytesFor" + port].get<double>() +
                                     rec["dNonBcBytesFor" + port].get<double>();
                EXPECT_DOUBLE_EQ(std::stod(bits[rate].value), 8 * bytes / seconds) << rec["time"];
                rate++;
            }
            EXPECT_EQ(bc[i].time, t);
            EXPECT_EQ(bc[i].value, std::to_string(sum_bc)) << rec["time"];
            EXPECT_EQ(congest[i].value, std::to_string(sum_congest)) << rec["time"];
            EXPECT_EQ(falls[i].value, std::to_string(fell)) << rec["time"];
        }
        EXPECT_EQ(fell, 1u) << "the restart no longer falls on port " << port;
        EXPECT_EQ(rate, fwd.size());
    }
    const auto& newest = samples.at("bridgeperf_log_newest_report_timestamp_seconds{" + log + "}");
    const auto& interval = samples.at("bridgeperf_log_interval_seconds{" + log + "}");
    ASSERT_EQ(newest.size(), recs.size());
    ASSERT_EQ(interval.size(), recs.size());
    for (size_t i = 0; i < recs.size(); i++) {
        EXPECT_EQ(newest[i].value, std::to_string(UnixTime(recs[i]["time"])));
        EXPECT_EQ(interval[i].value, std::to_string(recs[i]["lIntervalSeconds"].get<int>()));
    }

    Outcome f = Export({"--bridge", "BRIDGE03", "--out", P("bridge03.om")});
    ASSERT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(f.out, "");
    EXPECT_EQ(ReadFile(P("bridge03.om")), r.out);
}

// --port picks a port group of a two-port log (with the log's own gauges) or
// one multiport port; --kind a kind.
TEST_F(E2eExport, SelectionsPickTheirSeries) {
    struct Case {
        std::vector<std::string> args;
        std::string group, log;  // in every series of a port group, of the log
        size_t logs;             // the report-time gauge's series
    } cases[] = {
        {{"--bridge", "BRIDGE01", "--port", "2"},
         R"(bridge="BRIDGE01",port="2",kind="twoport")",
         R"(bridge="BRIDGE01",port="",kind="twoport")",
         1},
        {{"--port", "400000C90002"},
         R"(bridge="MPBRG01",port="400000C90002",kind="multiport")",
         R"(bridge="MPBRG01",port="400000C90002",kind="multiport")",
         1},
        {{"--kind", "multiport"},
         R"(bridge="MPBRG01",port="400000C9000)",
         R"(bridge="MPBRG01",port="400000C9000)",
         2},
    };
    for (const Case& c : cases) {
        Outcome r = Export(c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        size_t logs = 0;
        for (const auto& [series, points] : Samples(r.out)) {
            const bool of_log = series.rfind("bridgeperf_log_", 0) == 0;
            if (series.rfind("bridgeperf_log_newest", 0) == 0) logs++;
            EXPECT_NE(series.find(of_log ? c.log : c.group), std::string::npos) << series;
            EXPECT_FALSE(points.empty()) << series;
        }
        EXPECT_EQ(logs, c.logs) << c.args[1];
    }
}

// What cannot be exported says why and writes nothing; a time range that
// holds no record is an export of no sample.
TEST_F(E2eExport, RefusalsAndEmptySelections) {
    WriteFile(P("kept.om"), "what was there\n");
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;  // in the message
    } cases[] = {
        {{"--format", "json"}, 2, "--format"},
        {{"--bridge", "NOPE"}, 1, R"(no records of bridge "NOPE")"},
        {{"--port", "400000C9FFFF"}, 1, R"(of port "400000C9FFFF")"},
        {{"--kind", "multiport", "--port", "1"}, 2, "--port 1 is a port of a two-port bridge"},
        {{"--since", "1994-03-07 02:00:00", "--until", "1994-03-07 01:00:00"}, 2, "--since"},
        {{"--since", "1994-03-07 25:00:00"}, 2, "--since"},
        {{"--out", Db()}, 2, "is the database itself"},
        {{"--out", Db() + "-wal"}, 2, "is the database"},
        {{"--out", P("no/such/folder/x.om")}, 2, "no/such/folder/x.om"},
        {{"--out", P("")}, 2, "is a folder"},
        {{"--bridge", "NOPE", "--out", P("kept.om")}, 1, "NOPE"},
        {{"--since", "1994-03-07 12:00:00"}, 0, ""},
        {{"--bridge", "BRIDGE01", "--since", "2000-01-01 00:00:00"}, 0, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        Outcome r = Export(args);
        const std::string what = c.args[0] + " " + c.args[1];
        EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
        if (c.status != 0) {
            EXPECT_NE(r.err.find(c.err), std::string::npos) << what << ": " << r.err;
            EXPECT_EQ(r.out, "") << what;
            continue;
        }
        // Families without samples, then the end.
        EXPECT_EQ(r.err, "") << what;
        EXPECT_EQ(Samples(r.out).size(), 0u) << what;
        EXPECT_NE(r.out.find("# TYPE bridgeperf_frames_forwarded counter\n"), std::string::npos);
        EXPECT_TRUE(r.out.size() >= 6 && r.out.substr(r.out.size() - 6) == "# EOF\n") << r.out;
    }
    Outcome nodb = Run({"export", "--db", P("none.db")});
    EXPECT_EQ(nodb.status, 2);
    EXPECT_NE(nodb.err.find("none.db"), std::string::npos) << nodb.err;
    // The file at --out as it was, nothing beside it.
    EXPECT_EQ(ReadFile(P("kept.om")), "what was there\n");
    for (const auto& e : std::filesystem::directory_iterator(P("")))
        EXPECT_EQ(e.path().filename().string().find(".kept.om"), std::string::npos) << e.path();

    // Standard output that takes nothing: the failure said, no success claimed.
    RunIo io;
    io.out_base = dir_->Fresh("run");
    Outcome full = RunProgram(
        "/bin/sh", {"-c", R"(exec "$0" export --db "$1" >/dev/full)", PNPFN_BRIDGEPERF_EXE, Db()},
        io);
    EXPECT_EQ(full.status, 2);
    EXPECT_NE(full.err.find("cannot write standard output"), std::string::npos) << full.err;
}

// A log too long for all of a family's series in one read: the family is read
// more than once, and its sums still end at the log's totals.
TEST(E2eExportLongLog, FamiliesReadInPartsEndAtTheLogsTotals) {
    TempDir dir;
    auto run = [&](std::vector<std::string> args) {
        RunIo io;
        io.out_base = dir.Fresh("run");
        return RunProgram(PNPFN_BRIDGEPERF_EXE, std::move(args), io);
    };
    // A month of one report a minute, all of it kept.
    ASSERT_EQ(run({"simulate", "--out", dir / "", "--twoport", "1", "--multiport", "0", "--hours",
                   "720", "--interval", "60", "--quiet"})
                  .status,
              0);
    json directory = json::parse(ReadFile(dir / "directory.json"));
    for (json& b : directory["bridges"]) b["perform_log_limit"] = 50000;
    WriteFile(dir / "directory.json", directory.dump());
    const std::string db = dir / "perf.db";
    Outcome r = run({"replay", "--directory", dir / "directory.json", "--capture",
                     dir / "capture.jsonl", "--db", db, "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run({"records", "--db", db, "--summary", "--format", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const json summary = json::parse(r.out);
    ASSERT_GT(summary["records"].get<uint64_t>(), 40000u);

    r = run({"export", "--db", db, "--out", dir / "long.om"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The last sample of each series of the two frame families, summed.
    std::map<std::string, uint64_t> last;
    std::ifstream in(dir / "long.om");
    std::string line, end;
    size_t lines = 0;
    while (std::getline(in, line)) {
        lines++;
        end = line;
        for (const char* family :
             {"bridgeperf_frames_forwarded_total{", "bridgeperf_frames_discarded_total{"}) {
            if (line.rfind(family, 0) != 0) continue;
            const size_t t = line.rfind(' '), v = line.rfind(' ', t - 1);
            last[line.substr(0, v)] = std::stoull(line.substr(v + 1, t - v - 1));
        }
    }
    EXPECT_EQ(end, "# EOF");
    uint64_t forwarded = 0, discarded = 0;
    for (const auto& [series, value] : last)
        (series.rfind("bridgeperf_frames_forwarded", 0) == 0 ? forwarded : discarded) += value;
    EXPECT_EQ(last.size(), 4u + 8u);
    EXPECT_EQ(forwarded, summary["frames_forwarded"].get<uint64_t>());
    EXPECT_EQ(discarded, summary["frames_discarded"].get<uint64_t>());
    EXPECT_GT(lines, 40000u * 30);
}

// A report of BRIDGE01 whose counters grow with n, as the fixture's capture
// made them.
std::string TwoPortLine(const std::string& time, uint32_t n) {
    svc::build::TwoPortCounters a, b;
    a.bcFrames = 100 * n;
    a.nonBcFrames = 1000 * n;
    b.bcFrames = 50 * n;
    b.nonBcFrames = 700 * n;
    b.filtered = 3 * n;
    return Bridge1TwoPortLine(time, a, b);
}

// A log stuck by a report dated 2099, set back and stored again after: its
// records after the 2099 one are left out with a warning that names it, and
// --until before it exports them in order.
TEST(E2eExportSetBack, RecordsBehindAnEarlierOneAreLeftOutAndNamed) {
    TempDir dir;
    const std::string db = dir / "perf.db";
    std::filesystem::copy_file(kFixtures + "clock-ahead-v5.db", db);
    auto run = [&](std::vector<std::string> args) {
        RunIo io;
        io.out_base = dir.Fresh("run");
        return RunProgram(PNPFN_BRIDGEPERF_EXE, std::move(args), io);
    };
    ASSERT_EQ(run({"logs", "--db", db, "--bridge", "BRIDGE01", "--set-newest", "records"}).status,
              0);
    WriteFile(dir / "capture.jsonl", TwoPortLine("1994-03-07 09:00:00", 6) + "\n" +
                                         TwoPortLine("1994-03-07 09:15:00", 7) + "\n" +
                                         TwoPortLine("1994-03-07 09:30:00", 8) + "\n");
    Outcome r =
        run({"replay", "--directory", kFixtures + "clock-ahead-directory.json", "--capture",
             dir / "capture.jsonl", "--db", db, "--library", PNPFN_LIBRARY_PATH, "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;

    const std::string series =
        R"(bridgeperf_log_newest_report_timestamp_seconds{bridge="BRIDGE01",port="",kind="twoport"})";
    auto times = [&](const Outcome& o) {
        std::vector<int64_t> t;
        const auto samples = Samples(o.out);
        if (samples.count(series))
            for (const Point& p : samples.at(series)) t.push_back(p.time);
        return t;
    };
    r = run({"export", "--db", db, "--bridge", "BRIDGE01"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "bridgeperf export: warning: bridge BRIDGE01: 2 records left out, not after the "
              "report time 2099-01-01 00:00:00 of a record before them in the log (a series' "
              "times must increase); --until before 2099-01-01 00:00:00 exports them\n");
    const std::vector<int64_t> kept = times(r);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept.back(), UnixTime("2099-01-01 00:00:00"));

    r = run({"export", "--db", db, "--bridge", "BRIDGE01", "--until", "2098-12-31 23:59:59"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(times(r), (std::vector<int64_t>{UnixTime("1994-03-07 08:30:00"),
                                              UnixTime("1994-03-07 09:15:00"),
                                              UnixTime("1994-03-07 09:30:00")}));
}

}  // namespace
