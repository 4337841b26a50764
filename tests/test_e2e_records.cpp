// records and plot end to end over a simulated LAN: the real program, a
// replay into a real SQLite file, and the outputs read back as a program
// would read them (CSV by Python's csv module, JSON Lines by a JSON parser).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/cli_support.h"

namespace {

using json = nlohmann::json;

// The simulated LAN: BRIDGE03 restarts at 01:30 and reports again at
// 02:01:15; MPBRG01 has ports 400000C90001 and 400000C90002.
class E2eRecords : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir();
        ASSERT_EQ(Run({"simulate", "--out", P(""), "--twoport", "4", "--multiport", "1", "--ports",
                       "2", "--hours", "3", "--interval", "900"})
                      .status,
                  0);
        Outcome r = Run({"replay", "--directory", P("directory.json"), "--capture",
                         P("capture.jsonl"), "--db", Db()});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string P(const std::string& name) { return *dir_ / name; }
    static std::string Db() { return P("perf.db"); }

    static Outcome Run(std::vector<std::string> args) {
        RunIo io;
        io.out_base = dir_->Fresh("run");
        return RunProgram(PNPFN_BRIDGEPERF_EXE, std::move(args), io);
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

    static TempDir* dir_;
};

TempDir* E2eRecords::dir_ = nullptr;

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

// Selections: the time range includes both ends, --port picks a multiport
// port or a two-port bridge's records whole, --limit keeps the last N; a
// bridge or port the database does not hold is named with what it holds.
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
}

}  // namespace
