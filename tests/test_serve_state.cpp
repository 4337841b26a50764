// The live server's state: metrics from committed records (sums per field
// as unsigned, falls counted instead of traffic, every counter field in one
// sample), label escaping, the exposition checked by promtool, and the logs
// answer against `records --format json`.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bridgeperf/commands/records.h"
#include "bridgeperf/server/metrics_text.h"
#include "bridgeperf/server/serve_state.h"
#include "services/record_layout.h"
#include "services/sqlite/sqlite_store.h"
#include "services/traffic.h"
#include "tests/cli_support.h"
#include "tests/support.h"

namespace {

using json = nlohmann::json;
using svc::db::Kind;
using svc::sqlite::SqliteStore;
namespace layout = svc::layout;

std::vector<uint8_t> Bytes(Kind kind, const std::string& bridge, uint16_t seq,
                           const std::string& port = "") {
    return StoredRecordBytes(kind, bridge, seq, port);
}

void Set(std::vector<uint8_t>& b, Kind kind, const char* name, double v) {
    const layout::Field* f = layout::find(kind, name);
    ASSERT_NE(f, nullptr) << name;
    if (f->type == layout::Type::F64)
        PutDouble(b, f->offset, v);
    else
        PutLe(b, f->offset, uint64_t(v), f->width);
}

void Commit(bp::ServeState& s, Kind kind, const std::string& bridge, const std::string& port,
            const std::vector<uint8_t>& bytes, uint8_t falls = 0, size_t log_records = 1) {
    s.record_committed({kind, bridge, port, falls, bytes.data(), log_records, 0});
}

// The samples of an exposition: "name{labels}" -> value.
std::map<std::string, std::string> Samples(const std::string& text) {
    std::map<std::string, std::string> out;
    for (const std::string& l : SplitLines(text)) {
        if (l.empty() || l[0] == '#') continue;
        const size_t sp = l.rfind(' ');
        out[l.substr(0, sp)] = l.substr(sp + 1);
    }
    return out;
}

// What promtool check metrics says of an exposition, and its exit status;
// nullopt when promtool is not installed.
std::optional<std::pair<int, std::string>> PromtoolCheck(const std::string& text) {
    if (!std::filesystem::exists("/usr/bin/promtool")) return std::nullopt;
    TempDir dir;
    WriteFile(dir / "metrics.txt", text);
    RunIo io;
    io.in = dir / "metrics.txt";
    io.out_base = dir / "promtool";
    Outcome r = RunProgram("/usr/bin/promtool", {"check", "metrics"}, io);
    return std::pair{r.status, r.out + r.err};
}

// promtool's lint wants bytes as the unit of every family; the bits gauge is
// in bits per second, as links are rated, and this is the one line it gets.
const char kBitsLint[] =
    "bridgeperf_port_bits_forwarded_per_second use base unit \"bytes\" instead of \"bits\"\n";

bool IsCounterField(Kind kind, const layout::Field& f) {
    const std::string n = f.name;
    return f.type != layout::Type::Text && n != "lIntervalSeconds" && n != "usSequenceNo" &&
           n != "lTime" && n != "lLongSeconds";
    (void)kind;
}

// Every counter field of both kinds feeds exactly one sample: the table
// covers the layout's counters once each, no two share (family, port
// group, labels), and a record whose every counter holds a different value
// shows each value in exactly one sample of its log.
TEST(ServeStateMetrics, EveryCounterFieldInExactlyOneSample) {
    for (Kind kind : {Kind::TwoPort, Kind::MultiPort}) {
        std::multiset<std::string> covered;
        std::set<std::tuple<int, int, std::string>> keys;
        for (const auto& s : bp::metrics::field_samples(kind)) {
            covered.insert(s.field->name);
            EXPECT_TRUE(keys.insert({s.family, s.group, s.labels}).second) << s.field->name;
        }
        std::multiset<std::string> counters;
        for (const auto& f : layout::fields(kind))
            if (IsCounterField(kind, f)) counters.insert(f.name);
        EXPECT_EQ(covered, counters);
        EXPECT_EQ(counters.size(), kind == Kind::TwoPort ? 20u : 23u);

        bp::ServeState state;
        state.load({});
        auto b = Bytes(kind, "B1", 1, kind == Kind::MultiPort ? "400000C90001" : "");
        std::set<std::string> values;
        unsigned i = 0;
        for (const auto& f : layout::fields(kind)) {
            if (!IsCounterField(kind, f)) continue;
            const uint64_t v = 1000003 + 1000 * ++i;
            Set(b, kind, f.name, double(v));
            values.insert(std::to_string(v));
        }
        Commit(state, kind, "B1", kind == Kind::MultiPort ? "400000C90001" : "", b);
        state.commit_done(0.01, {});
        std::string text;
        state.metrics_text(text);
        std::multiset<std::string> seen;
        size_t log_samples = 0;
        for (const auto& [name, value] : Samples(text)) {
            bool counter_family = false;
            for (const auto& fam : bp::metrics::counter_families())
                counter_family = counter_family || name.rfind(std::string(fam.name) + "{", 0) == 0;
            if (!counter_family) continue;
            log_samples++;
            if (values.count(value)) seen.insert(value);
        }
        EXPECT_EQ(log_samples, counters.size());
        EXPECT_EQ(seen, std::multiset<std::string>(values.begin(), values.end()));
    }
}

// Sums over records: 32-bit fields as unsigned, byte counts whole; a fallen
// port group adds nothing and counts one fall; the other group still adds.
TEST(ServeStateMetrics, SumsAsUnsignedAndFallsCountedInsteadOfTraffic) {
    bp::ServeState state;
    state.load({});
    auto b = Bytes(Kind::TwoPort, "BRIDGE01", 1);
    Set(b, Kind::TwoPort, "lBcFramesFor1", 4294967000.0);  // above 2^31: unsigned
    Set(b, Kind::TwoPort, "dBcBytesFor1", 281474976710000.0);
    Set(b, Kind::TwoPort, "lBcFramesFor2", 7);
    Commit(state, Kind::TwoPort, "BRIDGE01", "", b);
    Commit(state, Kind::TwoPort, "BRIDGE01", "", b);
    Commit(state, Kind::TwoPort, "BRIDGE01", "", b, /*falls=*/1);  // port 1 fell
    auto m = Bytes(Kind::MultiPort, "MPBRG", 1, "400000C90001");
    Set(m, Kind::MultiPort, "ldiscardedCongest", -1.0);  // int32 -1: 4294967295 as unsigned
    Commit(state, Kind::MultiPort, "MPBRG", "400000C90001", m);
    Commit(state, Kind::MultiPort, "MPBRG", "400000C90001", m, 1);

    std::string text;
    state.metrics_text(text);
    EXPECT_EQ(text.find("BRIDGE01"), std::string::npos)
        << "nothing is published before commit_done";
    state.commit_done(0.002, {});
    state.metrics_text(text);
    auto s = Samples(text);
    const std::string p1 = "bridge=\"BRIDGE01\",port=\"1\",kind=\"twoport\"";
    const std::string p2 = "bridge=\"BRIDGE01\",port=\"2\",kind=\"twoport\"";
    const std::string mp = "bridge=\"MPBRG\",port=\"400000C90001\",kind=\"multiport\"";
    EXPECT_EQ(s["bridgeperf_frames_forwarded_total{" + p1 + ",cast=\"broadcast\"}"], "8589934000");
    EXPECT_EQ(s["bridgeperf_bytes_forwarded_total{" + p1 + ",cast=\"broadcast\"}"],
              "562949953420000");
    EXPECT_EQ(s["bridgeperf_frames_forwarded_total{" + p2 + ",cast=\"broadcast\"}"], "21");
    EXPECT_EQ(s["bridgeperf_fallen_intervals_total{" + p1 + "}"], "1");
    EXPECT_EQ(s["bridgeperf_fallen_intervals_total{" + p2 + "}"], "0");
    EXPECT_EQ(
        s["bridgeperf_frames_discarded_total{" + mp + ",reason=\"congestion\",direction=\"out\"}"],
        "4294967295");
    EXPECT_EQ(s["bridgeperf_fallen_intervals_total{" + mp + "}"], "1");
    EXPECT_EQ(s["bridgeperf_commits_total"], "1");
    EXPECT_EQ(s["bridgeperf_commit_duration_seconds_bucket{le=\"0.0025\"}"], "1");
    EXPECT_EQ(s["bridgeperf_commit_duration_seconds_bucket{le=\"0.001\"}"], "0");
}

// Loop counts and the server's gauges; a hostile bridge name is escaped in
// its labels; promtool finds nothing wrong in the text.
TEST(ServeStateMetrics, LabelsEscapedAndPromtoolFindsNothing) {
    bp::ServeState state;
    state.load({});
    const std::string hostile = "a\"b\\c\nd";  // quote, backslash, newline
    auto b = Bytes(Kind::TwoPort, hostile, 1);
    Commit(state, Kind::TwoPort, hostile, "", b);
    auto m = Bytes(Kind::MultiPort, "M\"P", 1, "40\"0\\C9");
    Commit(state, Kind::MultiPort, "M\"P", "40\"0\\C9", m, 1);
    bp::RunStats totals;
    totals.lines = 12;
    totals.refused = 2;
    totals.twoport_codes = {{0, 8}, {1204, 1}};
    totals.multiport_codes = {{0, 1}};
    state.set_queue(3, 300);
    state.set_connections(2);
    state.connection_refused();
    state.commit_done(0.02, totals);
    std::string text;
    state.metrics_text(text);
    auto s = Samples(text);
    // Bytes outside printable ASCII (and the backslash) shown as \xNN, then
    // escaped as the format wants.
    EXPECT_EQ(s.count("bridgeperf_frames_forwarded_total{bridge=\"a\\\"b\\\\x5Cc\\\\x0Ad\",port="
                      "\"1\",kind=\"twoport\",cast=\"broadcast\"}"),
              1u)
        << text.substr(0, 2000);
    EXPECT_EQ(s["bridgeperf_reports_total{kind=\"twoport\",rc=\"1204\"}"], "1");
    EXPECT_EQ(s["bridgeperf_reports_total{kind=\"multiport\",rc=\"0\"}"], "1");
    EXPECT_EQ(s["bridgeperf_lines_refused_total"], "2");
    EXPECT_EQ(s["bridgeperf_lines_total"], "12");
    EXPECT_EQ(s["bridgeperf_queue_lines"], "3");
    EXPECT_EQ(s["bridgeperf_queue_bytes"], "300");
    EXPECT_EQ(s["bridgeperf_ingest_connections"], "2");
    EXPECT_EQ(s["bridgeperf_ingest_connections_refused_total"], "1");
    EXPECT_EQ(s["bridgeperf_healthy"], "1");
    for (const std::string& l : SplitLines(text))
        if (l.rfind("# TYPE ", 0) == 0) {
            const std::string name = l.substr(7, l.find(' ', 7) - 7);
            EXPECT_NE(text.find("# HELP " + name + " "), std::string::npos) << name;
        }

    const auto check = PromtoolCheck(text);
    if (!check) GTEST_SKIP() << "promtool not installed";
    // No error in the format, and no lint finding but the bits unit.
    EXPECT_EQ(check->second, kBitsLint);
}

// Health: 503 with the reason before the database is open and after a
// failed commit, which stays.
TEST(ServeStateHealth, ReasonsUntilTheExit) {
    bp::ServeState state;
    std::string reason;
    EXPECT_FALSE(state.healthy(reason));
    EXPECT_NE(reason, "");
    state.load({});
    EXPECT_TRUE(state.healthy(reason));
    state.commit_failed("perf.db: cannot commit 3 records: disk I/O error");
    state.commit_done(0.01, {});
    EXPECT_FALSE(state.healthy(reason));
    EXPECT_EQ(reason, "perf.db: cannot commit 3 records: disk I/O error");
}

class ServeStateStore : public HostServicesTest {
protected:
    void TearDown() override {
        HostServicesTest::TearDown();
        svc::reset_all();
    }
    // `records --format json` of the last record of a log.
    std::string RecordsJson(const std::string& bridge, const std::string& port) {
        bp::RecordsOptions o;
        o.db = db_;
        o.format = "json";
        o.select.bridge = bridge;
        o.select.port = port;
        o.select.limit = 1;
        FILE* f = std::tmpfile();
        EXPECT_EQ(bp::run_records(o, f), 0);
        std::rewind(f);
        std::string out;
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.append(buf, n);
        std::fclose(f);
        return out;
    }
    TempDir dir_;
    std::string db_ = dir_ / "perf.db";
};

// /api/v1/logs from the committed records, and from load() after a
// restart: one object per log, sorted by bridge, kind, port, the newest
// record exactly as `records --format json` writes it.
TEST_F(ServeStateStore, LogsJsonIsRecordsJsonOfTheNewest) {
    std::string error, first;
    {
        auto store = SqliteStore::open(db_, error);
        ASSERT_TRUE(store) << error;
        bp::ServeState state;
        std::vector<SqliteStore::LogSummary> none;
        state.load(none);
        store->set_commit_listener(
            [&](const SqliteStore::CommittedRecord& r) { state.record_committed(r); });
        auto add = [&](Kind k, const std::string& b, uint16_t seq, const std::string& p,
                       uint32_t v) {
            auto bytes = Bytes(k, b, seq, p);
            Set(bytes, k, k == Kind::TwoPort ? "lBcFramesFor2" : "lnbcFramesOut", v);
            Set(bytes, k, k == Kind::TwoPort ? "lTime" : "lLongSeconds", kStampBase + 900.0 * seq);
            ASSERT_EQ(store->add_bytes(k, bytes.data()), 0);
        };
        add(Kind::TwoPort, "ZED", 1, "", 5);
        add(Kind::MultiPort, "ALPHA", 1, "400000C90002", 6);
        add(Kind::MultiPort, "ALPHA", 1, "400000C90001", 7);
        add(Kind::TwoPort, "ALPHA", 1, "", 8);
        ASSERT_TRUE(store->commit(error)) << error;
        state.commit_done(0.001, {});
        const uint64_t g = state.generation();
        add(Kind::TwoPort, "ZED", 2, "", 9);
        ASSERT_TRUE(store->commit(error)) << error;
        state.commit_done(0.001, {});
        EXPECT_GT(state.generation(), g);
        state.logs_json(first);
    }
    const json logs = json::parse(first);
    ASSERT_EQ(logs.size(), 4u);
    const std::vector<std::tuple<std::string, std::string, json, int>> want = {
        {"ALPHA", "twoport", nullptr, 1},
        {"ALPHA", "multiport", "400000C90001", 1},
        {"ALPHA", "multiport", "400000C90002", 1},
        {"ZED", "twoport", nullptr, 2}};
    for (size_t i = 0; i < want.size(); i++) {
        const auto& [bridge, kind, port, records] = want[i];
        EXPECT_EQ(logs[i]["bridge"], bridge);
        EXPECT_EQ(logs[i]["kind"], kind);
        EXPECT_EQ(logs[i]["port"], port);
        EXPECT_EQ(logs[i]["records"], records);
        EXPECT_EQ(
            logs[i]["newest"].dump() + "\n",
            json::parse(RecordsJson(bridge, port.is_null() ? "" : port.get<std::string>())).dump() +
                "\n");
    }
    // Byte for byte: the newest object is the records line itself.
    EXPECT_NE(first.find(RecordsJson("ZED", "").substr(0, RecordsJson("ZED", "").size() - 1)),
              std::string::npos);

    // After a restart the state starts from the file's summaries.
    auto reader = SqliteStore::open(db_, error, svc::sqlite::Mode::ReadOnly);
    ASSERT_TRUE(reader) << error;
    std::vector<SqliteStore::LogSummary> summaries;
    ASSERT_TRUE(reader->log_summaries(summaries, error)) << error;
    bp::ServeState again;
    again.load(summaries);
    std::string second;
    again.logs_json(second);
    EXPECT_EQ(second, first);
}

// The gauges of each log's newest stored interval, by its report time,
// after the commits that stored them and from the file after a restart: a
// two-port log (its older record shows nowhere), one whose port 1 fell in
// its newest interval (port 1's rates left out, port 2's there), a
// multiport port, and one whose interval has no length (no rates).  Fill, interval and report time
// per log; the rates per port group; the last stored time from this host's clock.
TEST_F(ServeStateStore, GaugesOfTheNewestIntervalAfterCommitsAndARestart) {
    struct Rec {
        Kind kind;
        std::string bridge, port;
        uint16_t seq;
        uint8_t falls;
        uint32_t capacity;  // said by took(); 0: never said
        std::vector<std::pair<const char*, double>> fields;
    };
    const uint32_t t0 = kStampBase;
    const std::vector<Rec> recs = {
        {Kind::TwoPort,
         "TWO",
         "",
         1,
         0,
         40,
         {{"lTime", t0}, {"lIntervalSeconds", 900}, {"lBcFramesFor1", 123456}}},
        {Kind::TwoPort,
         "TWO",
         "",
         2,
         0,
         40,
         {{"lTime", t0 + 600},
          {"lIntervalSeconds", 600},
          {"lBcFramesFor1", 6000},
          {"lNonBcFramesFor1", 600},  // 11 frames/s
          {"dBcBytesFor1", 60000},
          {"dNonBcBytesFor1", 15000},  // 1000 bits/s
          {"lFramesDiscSegInOp1", 30},
          {"lFramesDiscOther1", 30},    // 0.1 frames/s
          {"lFramesNRFiltered1", 600},  // filtered: no discard
          {"lBcFramesFor2", 1200},
          {"dNonBcBytesFor2", 750},
          {"lFramesNotRecCongest2", 6}}},
        {Kind::TwoPort,
         "FELL",
         "",
         1,
         1,
         0,
         {{"lTime", t0 + 7},
          {"lIntervalSeconds", 900},
          {"lBcFramesFor1", 4000000000.0},
          {"lBcFramesFor2", 900}}},
        {Kind::MultiPort,
         "MP",
         "400000C90001",
         1,
         0,
         96,
         {{"lLongSeconds", t0 + 300},
          {"lIntervalSeconds", 300},
          {"lnbcFramesOut", 1500},
          {"lbcExplorerOut", 300},       // 6 frames/s
          {"dnbcExplorerBytes", 37500},  // 1000 bits/s
          {"ldiscardedCongest", 3},
          {"lcongestedIn", 3}}},  // out and in: 0.02 frames/s
        {Kind::MultiPort,
         "MP",
         "400000C90002",
         1,
         0,
         96,
         {{"lLongSeconds", t0 + 300}, {"lIntervalSeconds", 0}, {"lnbcFramesOut", 5}}},
    };
    const std::string two = "bridge=\"TWO\",port=\"\",kind=\"twoport\"";
    const std::string two1 = "bridge=\"TWO\",port=\"1\",kind=\"twoport\"";
    const std::string two2 = "bridge=\"TWO\",port=\"2\",kind=\"twoport\"";
    const std::string fell = "bridge=\"FELL\",port=\"\",kind=\"twoport\"";
    const std::string fell1 = "bridge=\"FELL\",port=\"1\",kind=\"twoport\"";
    const std::string fell2 = "bridge=\"FELL\",port=\"2\",kind=\"twoport\"";
    const std::string mp = "bridge=\"MP\",port=\"400000C90001\",kind=\"multiport\"";
    const std::string mp0 = "bridge=\"MP\",port=\"400000C90002\",kind=\"multiport\"";
    auto unix_of = [](uint32_t secs) { return std::to_string(int64_t(secs) - 86400); };
    // Each sample's value; "" for one that must not be there.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"bridgeperf_log_records{" + two + "}", "2"},
        {"bridgeperf_log_records{" + fell + "}", "1"},
        {"bridgeperf_log_records{" + mp + "}", "1"},
        {"bridgeperf_log_capacity{" + two + "}", "40"},
        {"bridgeperf_log_capacity{" + fell + "}", ""},
        {"bridgeperf_log_capacity{" + mp + "}", "96"},
        {"bridgeperf_log_newest_report_timestamp_seconds{" + two + "}", unix_of(t0 + 600)},
        {"bridgeperf_log_newest_report_timestamp_seconds{" + fell + "}", unix_of(t0 + 7)},
        {"bridgeperf_log_newest_report_timestamp_seconds{" + mp + "}", unix_of(t0 + 300)},
        {"bridgeperf_log_interval_seconds{" + two + "}", "600"},
        {"bridgeperf_log_interval_seconds{" + fell + "}", "900"},
        {"bridgeperf_log_interval_seconds{" + mp + "}", "300"},
        {"bridgeperf_port_frames_forwarded_per_second{" + two1 + "}", "11"},
        {"bridgeperf_port_frames_discarded_per_second{" + two1 + "}", "0.1"},
        {"bridgeperf_port_bits_forwarded_per_second{" + two1 + "}", "1000"},
        {"bridgeperf_port_frames_forwarded_per_second{" + two2 + "}", "2"},
        {"bridgeperf_port_frames_discarded_per_second{" + two2 + "}", "0.01"},
        {"bridgeperf_port_bits_forwarded_per_second{" + two2 + "}", "10"},
        {"bridgeperf_port_frames_forwarded_per_second{" + fell1 + "}", ""},
        {"bridgeperf_port_frames_discarded_per_second{" + fell1 + "}", ""},
        {"bridgeperf_port_bits_forwarded_per_second{" + fell1 + "}", ""},
        {"bridgeperf_port_frames_forwarded_per_second{" + fell2 + "}", "1"},
        {"bridgeperf_port_frames_discarded_per_second{" + fell2 + "}", "0"},
        {"bridgeperf_port_bits_forwarded_per_second{" + fell2 + "}", "0"},
        {"bridgeperf_port_frames_forwarded_per_second{" + mp + "}", "6"},
        {"bridgeperf_port_frames_discarded_per_second{" + mp + "}", "0.02"},
        {"bridgeperf_port_bits_forwarded_per_second{" + mp + "}", "1000"},
        {"bridgeperf_log_interval_seconds{" + mp0 + "}", "0"},
        {"bridgeperf_port_frames_forwarded_per_second{" + mp0 + "}", ""},
        {"bridgeperf_port_frames_discarded_per_second{" + mp0 + "}", ""},
        {"bridgeperf_port_bits_forwarded_per_second{" + mp0 + "}", ""},
    };
    auto check = [&](const std::string& text, double stored_from, double stored_to,
                     const char* when) {
        SCOPED_TRACE(when);
        auto s = Samples(text);
        for (const auto& [key, value] : want) {
            if (value.empty())
                EXPECT_EQ(s.count(key), 0u) << key;
            else
                EXPECT_EQ(s[key], value) << key;
        }
        for (const std::string& log : {two, fell, mp, mp0}) {
            const std::string key = "bridgeperf_log_last_stored_timestamp_seconds{" + log + "}";
            ASSERT_EQ(s.count(key), 1u) << key;
            const double at = std::stod(s[key]);
            // Written to the millisecond.
            EXPECT_GE(at, stored_from - 0.001) << key;
            EXPECT_LE(at, stored_to + 0.001) << key;
        }
    };
    auto clock = [] {
        return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    };

    std::string error, text;
    double before = 0, after = 0;
    {
        auto store = SqliteStore::open(db_, error);
        ASSERT_TRUE(store) << error;
        bp::ServeState state;
        state.load({}, {});
        store->set_commit_listener(
            [&](const SqliteStore::CommittedRecord& r) { state.record_committed(r); });
        for (const Rec& r : recs) {
            auto bytes = Bytes(r.kind, r.bridge, r.seq, r.port);
            for (const auto& [name, v] : r.fields) Set(bytes, r.kind, name, v);
            if (r.capacity) {
                SqliteStore::KeptReport k;
                k.kind = r.kind;
                k.bridge = r.bridge;
                k.port = r.port;
                k.time = svc::layout::unix_time(r.kind, bytes.data());
                store->took(k, {0x01}, r.capacity);
            }
            svc::falls::Verdict v{r.falls, svc::record_sums(r.kind, bytes.data(), r.falls), {}};
            ASSERT_EQ(store->add(r.kind, bytes.data(), v), 0);
        }
        before = clock();
        ASSERT_TRUE(store->commit(error)) << error;
        state.commit_done(0.001, {});
        after = clock();
        state.metrics_text(text);
        check(text, before, after, "after the commit");
    }
    if (const auto promtool = PromtoolCheck(text)) {
        EXPECT_EQ(promtool->second, kBitsLint);
    }

    // A restart: the same gauges from the file; the last stored time is
    // when the database was loaded, the file having no commit times.
    auto reader = SqliteStore::open(db_, error, svc::sqlite::Mode::ReadOnly);
    ASSERT_TRUE(reader) << error;
    std::vector<SqliteStore::LogSummary> summaries;
    std::vector<SqliteStore::LogState> states;
    ASSERT_TRUE(reader->log_summaries(summaries, error)) << error;
    ASSERT_TRUE(reader->log_states(states, error)) << error;
    bp::ServeState again;
    before = clock();
    again.load(summaries, std::string(), states);
    after = clock();
    again.metrics_text(text);
    check(text, before, after, "after a restart");
}

}  // namespace
