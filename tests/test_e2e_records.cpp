// records and plot end to end over a simulated LAN: the real program, a
// replay into a real SQLite file, and the outputs read back as a program
// would read them (CSV by Python's csv module, JSON Lines by a JSON parser).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bridgeperf/read/selection.h"
#include "bridgeperf/run/report_time.h"
#include "tests/cli_support.h"

namespace {

using json = nlohmann::json;

// The simulated LAN: BRIDGE03 restarts at 01:30 and reports again at
// 02:01:15; MPBRG01 has ports 400000C90001 and 400000C90002.
class E2eRecords : public SuiteFolder<E2eRecords> {
protected:
    static void SetUpTestSuite() {
        SimulateAndReplay({"--twoport", "4", "--multiport", "1", "--ports", "2", "--hours", "3",
                           "--interval", "900"});
    }

    // The JSON Lines of `records --format json` with extra arguments.
    static std::vector<json> Json(std::vector<std::string> args) {
        args.insert(args.begin(), {"records", "--db", Db(), "--format", "json"});
        Outcome r = Run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<json> lines;
        for (const std::string& l : SplitLines(r.out)) lines.push_back(json::parse(l));
        return lines;
    }
};

// The restart's interval is a counter fall on both ports: marked so in JSON,
// counted apart by the summary and left out of its frame sums.
TEST_F(E2eRecords, RestartIsAFallAndNoTraffic) {
    uint64_t forwarded = 0, falls = 0;
    for (const json& r : Json({"--bridge", "BRIDGE03"})) {
        const bool restart = r["time"] == "1994-03-07 02:01:15";
        EXPECT_EQ(r["counter_fall"], restart ? json({"1", "2"}) : json::array()) << r["time"];
        for (const char* port : {"1", "2"}) {
            if (restart) {
                falls++;
                continue;
            }
            const std::string p = port;
            forwarded +=
                r["lBcFramesFor" + p].get<uint64_t>() + r["lNonBcFramesFor" + p].get<uint64_t>();
        }
    }
    ASSERT_EQ(falls, 2u);
    Outcome s =
        Run({"records", "--db", Db(), "--bridge", "BRIDGE03", "--summary", "--format", "json"});
    ASSERT_EQ(s.status, 0) << s.err;
    const json summary = json::parse(s.out);
    EXPECT_EQ(summary["counter_falls"], 2);
    EXPECT_EQ(summary["frames_forwarded"], forwarded);

    Outcome t = Run({"records", "--db", Db(), "--bridge", "BRIDGE03", "--summary"});
    EXPECT_NE(t.out.find("10 records in 1 log\n2 intervals of a port were counter falls"),
              std::string::npos)
        << t.out;

    // Whole logs are summed from the totals the file keeps, a time range from
    // the records: the same figures either way, for every log and format.
    for (const char* format : {"table", "csv", "json"}) {
        Outcome kept = Run({"records", "--db", Db(), "--summary", "--format", format});
        Outcome read = Run({"records", "--db", Db(), "--summary", "--format", format, "--since",
                            "1970-01-02 00:00:00"});
        ASSERT_EQ(kept.status, 0) << kept.err;
        EXPECT_EQ(kept.out, read.out) << format;
    }
}

// CSV as a program reads it: one header, every row as long as the header;
// both kinds at once need --kind.
TEST_F(E2eRecords, CsvReadsBackWithOneHeader) {
    const std::string check =
        "import csv, sys\n"
        "rows = list(csv.reader(open(sys.argv[1], newline='')))\n"
        "assert rows, 'no rows'\n"
        "assert sum(r[0] == 'kind' for r in rows) == 1 and rows[0][0] == 'kind', 'headers'\n"
        "assert all(len(r) == len(rows[0]) for r in rows), 'field counts differ'\n"
        "print(len(rows) - 1)\n";
    WriteFile(P("check.py"), check);
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--kind", "twoport"}, {"--kind", "multiport"}, {"--summary"}}) {
        args.insert(args.begin(), {"records", "--db", Db(), "--format", "csv"});
        Outcome r = Run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        WriteFile(P("out.csv"), r.out);
        const std::string cmd = "python3 " + P("check.py") + " " + P("out.csv") + " 2>&1";
        FILE* p = popen(cmd.c_str(), "r");
        ASSERT_NE(p, nullptr);
        char buf[256] = {};
        const size_t n = fread(buf, 1, sizeof buf - 1, p);
        EXPECT_EQ(pclose(p), 0) << args.back() << ": " << std::string(buf, n);
        const size_t expected = args.back() == "twoport" ? 39 : args.back() == "multiport" ? 24 : 6;
        EXPECT_EQ(std::stoul(std::string(buf, n)), expected) << args.back();
    }
    Outcome both = Run({"records", "--db", Db(), "--format", "csv"});
    EXPECT_EQ(both.status, 2);
    EXPECT_NE(both.err.find("--kind twoport|multiport"), std::string::npos) << both.err;
    EXPECT_TRUE(both.out.empty());
}

// Every form of time input, as since and as until, and what is refused with
// what it says.
TEST(TimeInput, FormsSpansAndRefusals) {
    const int64_t day = bp::days_from_civil(2026, 2, 28) * bp::kDaySeconds;
    struct Case {
        const char* text;
        bool until;
        int64_t seconds;  // accepted: the time, or the span when back
        bool back;
        const char* message;  // refused: part of the message
    } cases[] = {
        {"2026-02-28", false, day, false, nullptr},
        {"2026-02-28", true, day + 86399, false, nullptr},
        {"2026-02-28 13:05", false, day + 47100, false, nullptr},
        {"2026-02-28T13:05", true, day + 47159, false, nullptr},
        {"2026-02-28 13:05:09", true, day + 47109, false, nullptr},
        {"2026-02-28T13:05:09", false, day + 47109, false, nullptr},
        {"1970-01-01", false, 0, false, nullptr},
        {"9999-12-31 23:59:59", true, 253402300799, false, nullptr},
        {"2024-02-29", false, bp::days_from_civil(2024, 2, 29) * 86400, false, nullptr},
        {"-90s", false, 90, true, nullptr},
        {"-30m", true, 1800, true, nullptr},
        {"-2h", false, 7200, true, nullptr},
        {"-7d", false, 604800, true, nullptr},
        {"-999999999d", false, 999999999LL * 86400, true, nullptr},
        {"2026-02-30", false, 0, false,
         "\"2026-02-30\" is no valid time (no such day in that month)"},
        {"2025-02-29", false, 0, false, "(no such day in that month)"},
        {"2026-13-01", false, 0, false, "(no such month)"},
        {"2026-02-28 24:00", false, 0, false, "(no such time of day)"},
        {"1969-12-31 23:59:59", false, 0, false, "(years from 1970 to 9999)"},
        {"2026-02-28T13:05Z", false, 0, false,
         "has a zone: report times have none (they are the manager's clock as its reports give "
         "it); give the time without \"Z\""},
        {"2026-02-28 13:05:09+01:00", true, 0, false, "without \"+01:00\""},
        {"2026-02-28 13:05:09 UTC", false, 0, false, "has a zone"},
        {"2026-02-28-0500", false, 0, false, "has a zone"},
        {"yesterday", false, 0, false,
         "--since: \"yesterday\" is not a time: give YYYY-MM-DD, YYYY-MM-DD HH:MM or "
         "YYYY-MM-DD HH:MM:SS (a T may stand for the space), or a span back from the newest "
         "report: -90s, -30m, -2h, -7d"},
        {"2026-2-28", false, 0, false, "is not a time"},
        {"2026-02-28 13", false, 0, false, "is not a time"},
        {"2026-02-28 13:05:09.5", false, 0, false, "is not a time"},
        {"2026-02-28t13:05", false, 0, false, "is not a time"},
        {" 2026-02-28", false, 0, false, "is not a time"},
        {"-0h", false, 0, false,
         "\"-0h\" is no span: give - and a whole number from 1 to 999999999 of s, m, h or d"},
        {"-1000000000s", false, 0, false, "is no span"},
        {"-99999999999999999999d", false, 0, false, "is no span"},
        {"-2w", false, 0, false, "is no span"},
        {"-2", false, 0, false, "is no span"},
        {"-h", false, 0, false, "is no span"},
        {"-2h ", false, 0, false, "is no span"},
        {"+2h", false, 0, false, "is not a time"},
    };
    for (const Case& c : cases) {
        bp::TimeInput in;
        std::string error;
        const bool ok =
            bp::parse_time_input(c.text, c.until, c.until ? "--until" : "--since", in, error);
        EXPECT_EQ(ok, c.message == nullptr) << c.text << ": " << error;
        if (ok) {
            EXPECT_EQ(in.seconds, c.seconds) << c.text;
            EXPECT_EQ(in.back, c.back) << c.text;
        } else {
            EXPECT_NE(error.find(c.message), std::string::npos) << c.text << ": " << error;
            EXPECT_EQ(error.rfind(c.until ? "--until: " : "--since: ", 0), 0u) << error;
        }
    }
    // A long text is quoted in part.
    bp::TimeInput in;
    std::string error;
    EXPECT_FALSE(bp::parse_time_input(std::string(100000, '9'), false, "--since", in, error));
    EXPECT_LT(error.size(), 400u) << error;
}

// Selections: the time range includes both ends, --port picks a multiport
// port or a two-port bridge's records whole, --limit keeps the last N and
// --first the first N; spans go back from the newest report of the
// selection's logs; a bridge or port the database does not hold is named
// with what it holds.
TEST_F(E2eRecords, Selections) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> times;  // status 0: the records' times, in order
        const char* message;             // else: part of the message
    } cases[] = {
        {{"--bridge", "BRIDGE03", "--since", "1994-03-07 01:01:16", "--until",
          "1994-03-07 02:01:15"},
         0,
         {"1994-03-07 01:01:16", "1994-03-07 01:16:17", "1994-03-07 02:01:15"},
         ""},
        {{"--bridge", "BRIDGE03", "--limit", "2"},
         0,
         {"1994-03-07 02:46:15", "1994-03-07 03:01:15"},
         ""},
        {{"--port", "400000C90002", "--since", "1994-03-07 02:40:00"},
         0,
         {"1994-03-07 02:46:43", "1994-03-07 03:01:43"},
         ""},
        {{"--bridge", "BRIDGE03", "--port", "2", "--since", "1994-03-07 03:00:00"},
         0,
         {"1994-03-07 03:01:15"},
         ""},
        {{"--bridge", "BRIDGE03", "--since", "1994-03-08 00:00:00"}, 0, {}, ""},
        {{"--bridge", "BRIDGE03", "--first", "2"},
         0,
         {"1994-03-07 00:16:15", "1994-03-07 00:31:16"},
         ""},
        {{"--bridge", "BRIDGE03", "--since", "1994-03-07T02:00", "--first", "2"},
         0,
         {"1994-03-07 02:01:15", "1994-03-07 02:16:15"},
         ""},
        {{"--bridge", "BRIDGE03", "--until", "1994-03-07 00:31"},  // the whole minute
         0,
         {"1994-03-07 00:16:15", "1994-03-07 00:31:16"},
         ""},
        {{"--bridge", "BRIDGE03", "--since", "1994-03-07", "--until", "1994-03-07", "--limit",
          "1"},  // the whole day
         0,
         {"1994-03-07 03:01:15"},
         ""},
        {{"--bridge", "BRIDGE03", "--until", "1994-03-06"}, 0, {}, ""},
        // BRIDGE03's newest report is at 03:01:15.
        {{"--bridge", "BRIDGE03", "--since", "-30m"},
         0,
         {"1994-03-07 02:31:17", "1994-03-07 02:46:15", "1994-03-07 03:01:15"},
         ""},
        {{"--bridge", "BRIDGE03", "--since", "-1h", "--until", "-30m"},
         0,
         {"1994-03-07 02:01:15", "1994-03-07 02:16:15"},
         ""},
        // The newest of every log is BRIDGE04's at 03:01:49, of the
        // multiport ones port 2's at 03:01:43.
        {{"--since", "-1s"}, 0, {"1994-03-07 03:01:49"}, ""},
        {{"--kind", "multiport", "--since", "-1s"}, 0, {"1994-03-07 03:01:43"}, ""},
        {{"--bridge", "BRIDGE03", "--since", "-1h", "--until", "1994-03-07 01:00"},
         2,
         {},
         "--since -1h (1994-03-07 02:01:15) is after --until 1994-03-07 01:00 (1994-03-07 "
         "01:00:59)"},
        {{"--since", "1994-03-07 02:00:00+01:00"}, 2, {}, "has a zone"},
        {{"--since", ""}, 2, {}, "--since: an empty text is no time"},
        {{"--first", "2", "--limit", "2"}, 2, {}, "--first and --limit cannot be given together"},
        {{"--first", "0"}, 2, {}, "--first: 0 is not a whole number"},
        {{"--bridge", "NOSUCH"},
         1,
         {},
         "no records of bridge \"NOSUCH\" in \"%DB%\"; it holds records of BRIDGE01, BRIDGE02, "
         "BRIDGE03, BRIDGE04, MPBRG01"},
        {{"--bridge", "MPBRG01", "--port", "400000C90009"},
         1,
         {},
         "bridge \"MPBRG01\" has no records of port \"400000C90009\" in \"%DB%\"; it holds "
         "records of ports 400000C90001, 400000C90002"},
        {{"--since", "1994-02-30 00:00:00"}, 2, {}, "--since: "},
        {{"--kind", "multiport", "--port", "1"}, 2, {}, "not of a multiport one"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"records", "--db", Db(), "--format", "json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Outcome r = Run(args);
        const std::string what = c.args[0] + " " + c.args[1];
        EXPECT_EQ(r.status, c.status) << what << ": " << r.err;
        if (c.status == 0) {
            std::vector<std::string> times;
            for (const std::string& l : SplitLines(r.out)) times.push_back(json::parse(l)["time"]);
            EXPECT_EQ(times, c.times) << what;
        } else {
            std::string message = c.message;
            if (auto at = message.find("%DB%"); at != std::string::npos)
                message.replace(at, 4, Db());
            EXPECT_NE(r.err.find(message), std::string::npos) << what << ": " << r.err;
        }
    }
    // plot takes the same selection.
    Outcome p = Run({"plot", "--db", Db(), "--bridge", "BRIDGE03", "--port", "400000C90001",
                     "--out", P("x.svg")});
    EXPECT_EQ(p.status, 1);
    EXPECT_NE(p.err.find("it holds records of ports 1, 2"), std::string::npos) << p.err;
    p = Run({"plot", "--db", Db(), "--bridge", "BRIDGE03", "--port", "2", "--until",
             "1994-03-07 01:00:00", "--out", P("x.svg")});
    EXPECT_EQ(p.status, 0) << p.err;
    p = Run({"plot", "--db", Db(), "--bridge", "BRIDGE03", "--since", "-30m", "--out", P("x.svg")});
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_NE(p.out.find(": 3 records of BRIDGE03"), std::string::npos) << p.out;
}

// --first in the table takes the first N across both kinds, each kind's
// share in its section; the summary covers the same records.
TEST_F(E2eRecords, FirstInTheTableAndTheSummary) {
    Outcome t = Run({"records", "--db", Db(), "--since", "1994-03-07 00:16:40", "--first", "3"});
    ASSERT_EQ(t.status, 0) << t.err;
    const auto lines = SplitLines(t.out);
    auto rows = [&](const char* bridge) {
        size_t n = 0;
        for (const std::string& l : lines) n += l.rfind(bridge, 0) == 0;
        return n;
    };
    EXPECT_EQ(rows("BRIDGE04"), 1u) << t.out;
    EXPECT_EQ(rows("MPBRG01"), 2u) << t.out;
    EXPECT_EQ(rows("BRIDGE0"), 1u) << t.out;
    t = Run({"records", "--db", Db(), "--since", "1994-03-07 00:16:40", "--first", "2"});
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.out.find("twoport records"), std::string::npos) << t.out;
    EXPECT_EQ(SplitLines(t.out).size(), 6u) << t.out;

    Outcome s = Run({"records", "--db", Db(), "--bridge", "BRIDGE03", "--summary", "--format",
                     "json", "--first", "4"});
    ASSERT_EQ(s.status, 0) << s.err;
    const json summary = json::parse(s.out);
    EXPECT_EQ(summary["records"], 4);
    EXPECT_EQ(summary["last"], "1994-03-07 01:01:16");
}

}  // namespace
