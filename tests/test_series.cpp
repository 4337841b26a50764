// The consolidated series against the records they come from: a simulated
// LAN of 40 days replayed into a file whose logs hold every record and into
// one whose logs hold the default 96 (overwritten many times over); every
// kept step of both equals the sums of the records whose report time falls
// in it, counter falls left out.  The same after the upgrade of a file made
// without series, after the steps change, and after a commit that failed and
// was tried again.  `records --step` and its errors.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "host/host_services.h"
#include "services/counter_fields.h"
#include "services/record_layout.h"
#include "services/sqlite/series.h"
#include "services/sqlite/sqlite_store.h"
#include "services/sqlite/test_seam.h"
#include "services/traffic.h"
#include "tests/cli_support.h"
#include "tests/support.h"

namespace {

using json = nlohmann::json;
using svc::db::Kind;
using svc::sqlite::HistoryStep;
using svc::sqlite::Mode;
using svc::sqlite::SeriesPoint;
using svc::sqlite::SqliteStore;

// A step of one series: kind, bridge, port, group, step, start.
using Key = std::tuple<Kind, std::string, std::string, unsigned, uint32_t, int64_t>;
struct Sums {
    uint64_t intervals = 0, seconds = 0, forwarded = 0, discarded = 0, bytes = 0;
    double peak_forwarded = 0, peak_discarded = 0, peak_bytes = 0;
    bool operator==(const Sums&) const = default;
};
using Series = std::map<Key, Sums>;

std::ostream& operator<<(std::ostream& o, const Sums& s) {
    return o << "{" << s.intervals << " intervals, " << s.seconds << " s, " << s.forwarded
             << " fwd, " << s.discarded << " disc, " << s.bytes << " bytes, peaks "
             << s.peak_forwarded << " " << s.peak_discarded << " " << s.peak_bytes << "}";
}

Outcome Program(TempDir& dir, std::vector<std::string> args) {
    RunIo io;
    io.out_base = dir.Fresh("run");
    return RunProgram(PNPFN_BRIDGEPERF_EXE, std::move(args), io);
}

std::unique_ptr<SqliteStore> OpenStore(const std::string& path, Mode mode) {
    std::string error;
    auto s = SqliteStore::open(path, error, mode);
    EXPECT_TRUE(s) << error;
    if (s) s->set_report_to_stderr(false);
    return s;
}

// The bytes forwarded of a port group, read from the record's byte fields.
uint64_t BytesForwarded(Kind kind, const uint8_t* rec, unsigned group) {
    uint64_t n = 0;
    for (const auto& c : svc::counters::counter_fields(kind))
        if (c.group == group && c.what == svc::counters::Class::BytesForwarded)
            n += uint64_t(svc::layout::real(*c.field, rec));
    return n;
}

// What the records of the file at path add to each step of `steps`, each
// series cut to the steps no more than keep older than its newest.
Series FromRecords(const std::string& path, const std::vector<HistoryStep>& steps) {
    Series out;
    auto s = OpenStore(path, Mode::ReadOnly);
    if (!s) return out;
    std::string error;
    EXPECT_TRUE(s->each_bytes(
        {},
        [&](Kind kind, const uint8_t* rec, uint8_t falls) {
            const auto key = svc::db::record_key(kind, rec);
            const int64_t time = svc::layout::unix_time(kind, rec);
            const uint32_t seconds = svc::layout::interval(kind, rec);
            for (unsigned g = 0; g < svc::port_groups(kind); g++) {
                if (falls & (1u << g)) continue;
                const svc::Traffic t = svc::group_traffic(kind, rec, g);
                const uint64_t bytes = BytesForwarded(kind, rec, g);
                for (const HistoryStep& st : steps) {
                    const int64_t start = time - (time % st.step + st.step) % st.step;
                    Sums& p = out[{kind, std::string(key.bridge), std::string(key.port), g, st.step,
                                   start}];
                    p.intervals++;
                    p.seconds += seconds;
                    p.forwarded += t.forwarded;
                    p.discarded += t.discarded;
                    p.bytes += bytes;
                    if (seconds) {
                        p.peak_forwarded =
                            std::max(p.peak_forwarded, double(t.forwarded) / seconds);
                        p.peak_discarded =
                            std::max(p.peak_discarded, double(t.discarded) / seconds);
                        p.peak_bytes = std::max(p.peak_bytes, double(bytes) / seconds);
                    }
                }
            }
            return true;
        },
        error))
        << error;
    // Each series' newest start, then what its keep leaves.
    std::map<std::tuple<Kind, std::string, std::string, unsigned, uint32_t>, int64_t> newest;
    for (const auto& [k, v] : out) {
        auto& n = newest[{std::get<0>(k), std::get<1>(k), std::get<2>(k), std::get<3>(k),
                          std::get<4>(k)}];
        n = std::max(n, std::get<5>(k));
    }
    for (auto it = out.begin(); it != out.end();) {
        const auto& k = it->first;
        uint32_t keep = 0;
        for (const HistoryStep& st : steps)
            if (st.step == std::get<4>(k)) keep = st.keep;
        const int64_t n = newest[{std::get<0>(k), std::get<1>(k), std::get<2>(k), std::get<3>(k),
                                  std::get<4>(k)}];
        it = std::get<5>(k) < n - int64_t(keep) ? out.erase(it) : std::next(it);
    }
    return out;
}

// The series the file keeps at `steps`, every log and port group; the
// discards by reason of each step checked against its discards.
Series FromSeries(SqliteStore& s, const std::vector<HistoryStep>& steps) {
    Series out;
    std::string error;
    std::vector<SqliteStore::LogName> logs;
    EXPECT_TRUE(s.logs("", SIZE_MAX, logs, error)) << error;
    for (const auto& log : logs)
        for (unsigned g = 0; g < svc::port_groups(log.kind); g++)
            for (const HistoryStep& st : steps) {
                svc::sqlite::SeriesSelection sel;
                sel.kind = log.kind;
                sel.bridge = log.bridge;
                sel.port = log.port;
                sel.group = g;
                sel.step = st.step;
                EXPECT_TRUE(s.series(
                    sel,
                    [&](const SeriesPoint& p) {
                        uint64_t by_reason = 0;
                        for (const auto& d : p.discards) by_reason += d.frames;
                        EXPECT_EQ(by_reason, p.discarded) << log.bridge << " " << p.start;
                        EXPECT_EQ(p.start % st.step, 0) << "steps align to whole multiples";
                        out[{log.kind, log.bridge, log.port, g, st.step, p.start}] = {
                            p.intervals, p.seconds,        p.forwarded,      p.discarded,
                            p.bytes,     p.peak_forwarded, p.peak_discarded, p.peak_bytes};
                        return true;
                    },
                    error))
                    << error;
            }
    return out;
}

void ExpectSame(const Series& want, const Series& got, const std::string& what) {
    EXPECT_EQ(want.size(), got.size()) << what;
    size_t shown = 0;
    for (const auto& [k, v] : want) {
        auto it = got.find(k);
        if (it != got.end() && it->second == v) continue;
        if (++shown > 5) break;
        ADD_FAILURE() << what << ": " << std::get<1>(k) << " " << std::get<2>(k) << " group "
                      << std::get<3>(k) << " step " << std::get<4>(k) << " start " << std::get<5>(k)
                      << ": want " << v << ", got "
                      << (it == got.end() ? std::string("none")
                                          : ::testing::PrintToString(it->second));
    }
}

// A 40-day LAN (two two-port bridges, a multiport one of three ports, a
// report every 15 minutes), replayed into a file whose logs hold it all and
// into one whose logs hold 96 records each.
class SeriesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        TempDir& d = *dir_;
        ASSERT_EQ(Program(d, {"simulate", "--out", d / "lan", "--twoport", "2", "--multiport", "1",
                              "--ports", "3", "--hours", "960", "--quiet"})
                      .status,
                  0);
        json directory = json::parse(ReadFile(d / "lan/directory.json"));
        json full = directory, short_logs = directory;
        for (auto& b : full["bridges"]) b["perform_log_limit"] = 65535;
        for (auto& b : short_logs["bridges"]) b.erase("perform_log_limit");
        WriteFile(d / "full.json", full.dump());
        WriteFile(d / "short.json", short_logs.dump());
        for (const char* name : {"full", "short"}) {
            Outcome r = Program(
                d, {"replay", "--directory", d / (std::string(name) + ".json"), "--capture",
                    d / "lan/capture.jsonl", "--db", d / (std::string(name) + ".db"), "--quiet"});
            ASSERT_EQ(r.status, 0) << r.err;
        }
    }
    static void TearDownTestSuite() { delete dir_; }
    static std::string Full() { return *dir_ / "full.db"; }
    static std::string Short() { return *dir_ / "short.db"; }
    static TempDir* dir_;
};
TempDir* SeriesTest::dir_ = nullptr;

TEST_F(SeriesTest, EveryStepEqualsItsRecordsBeforeAndAfterTheLogOverwroteThem) {
    const auto& steps = svc::sqlite::default_history();
    const Series want = FromRecords(Full(), steps);
    ASSERT_GT(want.size(), 3000u);
    auto full = OpenStore(Full(), Mode::ReadOnly);
    auto short_logs = OpenStore(Short(), Mode::ReadOnly);
    ASSERT_TRUE(full && short_logs);
    std::string error;
    std::vector<SqliteStore::LogState> states;
    ASSERT_TRUE(short_logs->log_states(states, error)) << error;
    for (const auto& s : states) EXPECT_LE(s.records, 96u) << s.bridge << " overwritten";
    std::vector<HistoryStep> kept;
    ASSERT_TRUE(full->history(kept, error)) << error;
    ASSERT_EQ(kept.size(), 3u);
    ExpectSame(want, FromSeries(*full, steps), "logs that hold every record");
    ExpectSame(want, FromSeries(*short_logs, steps), "logs of 96 records");
    // Falls are in the run and left out: some interval of a port fell.
    std::vector<SqliteStore::LogFigures> figures;
    ASSERT_TRUE(full->log_figures({}, figures, error)) << error;
    uint64_t fallen = 0;
    for (const auto& f : figures) fallen += f.fallen;
    EXPECT_GT(fallen, 0u);
}

// A file of version 6, as this program's previous version wrote it (the
// step to 7 adds the series' tables only), opened by a writer.
TEST_F(SeriesTest, UpgradeFillsTheSeriesFromTheRecords) {
    for (const std::string& from : {Full(), Short()}) {
        SCOPED_TRACE(from);
        const std::string old = dir_->Fresh("v6") + ".db";
        std::filesystem::copy_file(from, old);
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(old.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "DROP VIEW log_series; DROP TABLE series; DROP TABLE "
                               "series_speeds; DROP TABLE history; PRAGMA user_version = 6;",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
        {
            auto reader = OpenStore(old, Mode::ReadOnly);
            ASSERT_TRUE(reader);
            std::string error;
            std::vector<HistoryStep> kept;
            ASSERT_TRUE(reader->history(kept, error)) << error;
            EXPECT_TRUE(kept.empty()) << "a file without series keeps no steps";
            EXPECT_TRUE(FromSeries(*reader, svc::sqlite::default_history()).empty());
        }
        auto writer = OpenStore(old, Mode::ReadWrite);
        ASSERT_TRUE(writer);
        EXPECT_EQ(writer->version(), 7);
        const auto& steps = svc::sqlite::default_history();
        ExpectSame(FromRecords(old, steps), FromSeries(*writer, steps), "after the upgrade");
    }
}

// A directory's other steps: a step the file lacks is filled from the
// records it holds; a step no longer named is kept as it was, not written.
TEST_F(SeriesTest, NewStepsAreFilledAndStepsNoLongerNamedAreKept) {
    const int64_t kLater = 766584000;  // 1994-04-17 12:00:00, a day after the LAN's end
    const std::string path = dir_->Fresh("steps") + ".db";
    std::filesystem::copy_file(Full(), path);
    const std::vector<HistoryStep> hour = {{3600, 5 * 86400}};
    std::string error;
    Series day_before;
    {
        auto s = OpenStore(path, Mode::ReadWrite);
        ASSERT_TRUE(s);
        day_before = FromSeries(*s, {{86400, 800 * 86400}});
        ASSERT_TRUE(s->set_history(hour, error)) << error;
        std::vector<HistoryStep> kept;
        ASSERT_TRUE(s->history(kept, error)) << error;
        EXPECT_EQ(kept.size(), 4u) << "the three steps no longer named stay";
        ExpectSame(FromRecords(path, hour), FromSeries(*s, hour), "a new step, filled");
        // A later record adds to the hour only.
        auto bytes = StoredRecordBytes(Kind::TwoPort, "BRIDGE02", 9);
        PutLe(bytes, offsetof(sPERFDBREC, lTime), 86400 + kLater, 4);
        ASSERT_EQ(
            s->add(Kind::TwoPort, bytes.data(), svc::falls::judge(Kind::TwoPort, bytes.data(), {})),
            0);
        ASSERT_TRUE(s->commit(error)) << error;
        ExpectSame(day_before, FromSeries(*s, {{86400, 800 * 86400}}), "a step no longer written");
    }
    // The same steps again: nothing to write, nothing filled twice.
    {
        auto s = OpenStore(path, Mode::ReadWrite);
        ASSERT_TRUE(s);
        const Series hours = FromSeries(*s, hour);
        ASSERT_TRUE(s->set_history(hour, error)) << error;
        ExpectSame(hours, FromSeries(*s, hour), "the same steps set again");
    }
    // The day named again takes the records of the time it was not written.
    auto s = OpenStore(path, Mode::ReadWrite);
    ASSERT_TRUE(s);
    ASSERT_TRUE(s->set_history(svc::sqlite::default_history(), error)) << error;
    const Series days = FromSeries(*s, {{86400, 800 * 86400}});
    EXPECT_EQ(days.size(), day_before.size() + 2) << "one day more of both ports of BRIDGE02";
    for (unsigned g = 0; g < 2; g++) {
        auto it = days.find({Kind::TwoPort, "BRIDGE02", "", g, 86400u, kLater - 12 * 3600});
        ASSERT_NE(it, days.end());
        EXPECT_EQ(it->second.intervals, 1u);
    }
    for (const auto& [k, v] : day_before) EXPECT_EQ(days.at(k), v);
}

// Records made by hand: one log, a report every 15 minutes from `from`.
std::vector<std::vector<uint8_t>> Reports(uint16_t first, int n, int64_t from) {
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < n; i++) {
        auto b = StoredRecordBytes(Kind::TwoPort, "HAND", uint16_t(first + i), "", uint8_t(10 + i));
        PutLe(b, offsetof(sPERFDBREC, lTime), uint64_t(86400 + from + 900 * i), 4);
        PutLe(b, offsetof(sPERFDBREC, lFramesDiscOther2), 3, 4);
        out.push_back(std::move(b));
    }
    return out;
}

// A commit that failed leaves nothing of its series; tried again, it adds
// once, as a store that never failed does.
TEST(SeriesCommit, AFailedCommitTriedAgainAddsOnce) {
    TempDir d;
    std::string error;
    const auto steps = svc::sqlite::default_history();
    for (const char* name : {"failed", "plain"}) {
        auto s = OpenStore(d / (std::string(name) + ".db"), Mode::ReadWrite);
        ASSERT_TRUE(s);
        for (const auto& b : Reports(1, 6, 1000000000))
            ASSERT_EQ(
                s->add(Kind::TwoPort, b.data(), svc::falls::judge(Kind::TwoPort, b.data(), {})), 0);
        if (std::string(name) == "failed") {
            svc::sqlite::StoreTestSeam::fail_commits(*s, 1, svc::sqlite::CommitFailure::Busy);
            EXPECT_FALSE(s->commit(error));
            EXPECT_TRUE(FromSeries(*s, steps).empty()) << "nothing of the failed batch";
            // More records join the batch kept for the next try.
            for (const auto& b : Reports(7, 2, 1000000000 + 6 * 900))
                ASSERT_EQ(
                    s->add(Kind::TwoPort, b.data(), svc::falls::judge(Kind::TwoPort, b.data(), {})),
                    0);
        } else {
            for (const auto& b : Reports(7, 2, 1000000000 + 6 * 900))
                ASSERT_EQ(
                    s->add(Kind::TwoPort, b.data(), svc::falls::judge(Kind::TwoPort, b.data(), {})),
                    0);
        }
        ASSERT_TRUE(s->commit(error)) << error;
    }
    auto failed = OpenStore(d / "failed.db", Mode::ReadOnly);
    auto plain = OpenStore(d / "plain.db", Mode::ReadOnly);
    const Series want = FromRecords(d / "plain.db", steps);
    ExpectSame(want, FromSeries(*plain, steps), "never failed");
    ExpectSame(want, FromSeries(*failed, steps), "failed, then tried again");
    uint64_t intervals = 0;
    for (const auto& [k, v] : want)
        if (std::get<4>(k) == 86400) intervals += v.intervals;
    EXPECT_EQ(intervals, 16u) << "8 records of two port groups, once each";
}

TEST_F(SeriesTest, RecordsStepListsTheSeriesAndNamesTheStepsKept) {
    TempDir& d = *dir_;
    Outcome r = Program(d, {"records", "--db", Short(), "--step", "1d", "--format", "json",
                            "--bridge", "MPBRG01", "--port", "400000C90002"});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto lines = SplitLines(r.out);
    EXPECT_EQ(lines.size(), 41u) << "40 days and the start of the 41st";
    const Series want = FromRecords(Full(), {{86400, 800 * 86400}});
    uint64_t forwarded = 0, from_records = 0;
    for (const std::string& l : lines)
        forwarded += json::parse(l)["frames_forwarded"].get<uint64_t>();
    for (const auto& [k, v] : want)
        if (std::get<2>(k) == "400000C90002") from_records += v.forwarded;
    EXPECT_EQ(forwarded, from_records);
    const json first = json::parse(lines.at(0));
    EXPECT_EQ(first["step"], "1d");
    EXPECT_EQ(first["start"].get<std::string>().substr(11), "00:00:00");

    // A time range keeps the steps that hold any of it; --limit the last N.
    r = Program(
        d, {"records", "--db", Short(), "--step", "2h", "--format", "csv", "--bridge", "BRIDGE01",
            "--port", "2", "--since", "1994-04-10 03:00:00", "--until", "1994-04-10 07:59:59"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto csv = SplitLines(r.out);
    ASSERT_EQ(csv.size(), 4u) << r.out;
    EXPECT_NE(csv[1].find(",2,2h,1994-04-10 02:00:00,"), std::string::npos) << csv[1];
    EXPECT_NE(csv[3].find(",1994-04-10 06:00:00,"), std::string::npos) << csv[3];
    r = Program(d, {"records", "--db", Short(), "--step", "30m", "--limit", "2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(SplitLines(r.out).size(), 2u + 2 * 7) << r.out;  // 7 series of two lines

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    } cases[] = {
        {{"--step", "15m"}, 2, "--step 15m: the database keeps steps of 30m, 2h, 1d"},
        {{"--step", "half"}, 2, "--step half: expected a whole number and a unit"},
        {{"--step", "1d", "--summary"}, 2, "--summary and --step"},
        {{"--step", "1d", "--bridge", "NOSUCH"}, 1, "NOSUCH"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"records", "--db", Short()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        r = Program(d, args);
        EXPECT_EQ(r.status, c.status) << c.args[1] << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

// A run takes its steps from the directory's "history": replay writes them,
// and only them, into a new file, and keeps each for its keep.
TEST_F(SeriesTest, TheDirectorysHistoryIsWhatARunWrites) {
    TempDir& d = *dir_;
    json directory = json::parse(ReadFile(d / "short.json"));
    directory["history"] = json::parse(R"([{"step": "1h", "keep": "3d"}])");
    const std::string path = d.Fresh("hour") + ".db";
    WriteFile(d / "hour.json", directory.dump());
    Outcome r = Program(d, {"replay", "--directory", d / "hour.json", "--capture",
                            d / "lan/capture.jsonl", "--db", path, "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = Program(d, {"records", "--db", path, "--step", "30m"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("the database keeps steps of 1h"), std::string::npos) << r.err;
    auto s = OpenStore(path, Mode::ReadOnly);
    ASSERT_TRUE(s);
    const std::vector<HistoryStep> hour = {{3600, 3 * 86400}};
    const Series got = FromSeries(*s, hour);
    ExpectSame(FromRecords(Full(), hour), got, "the directory's step");
    EXPECT_EQ(got.size(), 7u * 73) << "7 series of 3 days and an hour";
}

// The summary says each log's limit and the time it covers.
TEST_F(SeriesTest, SummaryGivesEachLogsLimitAndSpan) {
    Outcome r = Program(*dir_, {"records", "--db", Short(), "--summary", "--format", "json"});
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& l : SplitLines(r.out)) {
        const json j = json::parse(l);
        EXPECT_EQ(j["limit"], 96) << l;
        EXPECT_EQ(j["records"], 96) << l;
        // 96 reports 15 minutes apart, give or take the simulated jitter.
        EXPECT_NEAR(j["span_seconds"].get<double>(), 95 * 900, 120) << l;
    }
    r = Program(*dir_, {"records", "--db", Short(), "--summary"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("limit  covers"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("not all history"), std::string::npos) << r.out;
}

}  // namespace
