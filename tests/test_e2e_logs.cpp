// The logs subcommand end to end, on a database that an older build wrote
// with a report dated 2099 in a two-port log (tests/fixtures): the log stuck
// (every later report answered 1204), listed in each format, set back from
// its records or to a given time, the replay storing again after; the
// refusals (a log not named, a writer holding the file, SQLite's write lock);
// and the replay's own refusal of a report too far ahead.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "services/hex.h"
#include "services/report_builder.h"
#include "tests/bridge1_report.h"
#include "tests/cli_support.h"

namespace {

using json = nlohmann::json;

const std::string kFixtures = std::string(PNPFN_SOURCE_DIR) + "/tests/fixtures/";

// A report of BRIDGE01 whose counters grow with n, as the fixture's capture
// made them (n 1 to 5 there).
std::string TwoPortLine(const std::string& time, uint32_t n) {
    svc::build::TwoPortCounters a, b;
    a.bcFrames = 100 * n;
    a.nonBcFrames = 1000 * n;
    b.bcFrames = 50 * n;
    b.nonBcFrames = 700 * n;
    b.filtered = 3 * n;
    return Bridge1TwoPortLine(time, a, b);
}

class E2eLogs : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        std::filesystem::copy_file(kFixtures + "clock-ahead-v5.db", Db());
    }
    std::string P(const std::string& name) const { return dir_ / name; }
    std::string Db() const { return P("perf.db"); }

    Outcome Run(std::vector<std::string> args, std::atomic<pid_t>* pid = nullptr) {
        RunIo io;
        io.out_base = dir_.Fresh("run");
        io.pid = pid;
        return RunProgram(PNPFN_BRIDGEPERF_EXE, std::move(args), io);
    }
    Outcome Logs(std::vector<std::string> args) {
        args.insert(args.begin(), {"logs", "--db", Db()});
        return Run(std::move(args));
    }
    // Replays lines into the database; the results, one JSON a line.
    std::vector<json> Replay(const std::vector<std::string>& lines, Outcome* outcome = nullptr,
                             std::vector<std::string> extra = {}) {
        std::string text;
        for (const auto& l : lines) text += l + "\n";
        const std::string capture = dir_.Fresh("capture"), results = dir_.Fresh("results");
        WriteFile(capture, text);
        std::vector<std::string> args = {
            "replay",    "--directory",     kFixtures + "clock-ahead-directory.json",
            "--capture", capture,           "--db",
            Db(),        "--results",       results,
            "--library", PNPFN_LIBRARY_PATH};
        args.insert(args.end(), extra.begin(), extra.end());
        Outcome r = Run(args);
        if (outcome) *outcome = r;
        std::vector<json> out;
        for (const std::string& l : SplitLines(ReadFile(results))) out.push_back(json::parse(l));
        return out;
    }
    // The logs as `logs --format json` gives them, by "bridge port".
    std::map<std::string, json> Listed() {
        Outcome r = Logs({"--format", "json"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::map<std::string, json> logs;
        for (const std::string& l : SplitLines(r.out)) {
            json j = json::parse(l);
            logs[j["bridge"].get<std::string>() + " " + j["port"].get<std::string>()] = j;
        }
        return logs;
    }
    // BRIDGE01's records as `records --format json` gives them.
    std::vector<json> Records() {
        Outcome r = Run({"records", "--db", Db(), "--bridge", "BRIDGE01", "--format", "json"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<json> v;
        for (const std::string& l : SplitLines(r.out)) v.push_back(json::parse(l));
        return v;
    }

    TempDir dir_;
};

std::vector<int> Codes(const std::vector<json>& results) {
    std::vector<int> v;
    for (const json& r : results) v.push_back(r.contains("rc") ? r["rc"].get<int>() : -1);
    return v;
}

// The stuck log refuses every later report; set back from its records it
// takes them again, and the 2099 record stays as it was.
TEST_F(E2eLogs, StuckLogIsSetBackFromItsRecords) {
    const std::vector<json> before = Records();
    ASSERT_EQ(before.size(), 3u);
    EXPECT_EQ(before.back()["time"], "2099-01-01 00:00:00");
    Outcome r;
    auto results =
        Replay({TwoPortLine("1994-03-07 09:00:00", 6), TwoPortLine("1994-03-07 09:15:00", 7)}, &r);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Codes(results), (std::vector<int>{1204, 1204}));
    EXPECT_EQ(Records(), before);

    r = Logs({"--bridge", "BRIDGE01", "--set-newest", "records"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "twoport log BRIDGE01: newest report time 2099-01-01 00:00:00 -> 1994-03-07 "
              "08:30:00 (its newest record not more than 86400 s ahead of this host's clock); it "
              "kept no report\n"
              "1 of its records is later (the newest 2099-01-01 00:00:00): it stays as it is\n");
    EXPECT_EQ(Records(), before);  // no record changed
    EXPECT_EQ(Listed()["BRIDGE01 "]["newest_report"], "1994-03-07 08:30:00");

    // The first report after is the base of the next interval (no report is
    // kept to prime with); the others are stored.
    results = Replay({TwoPortLine("1994-03-07 09:00:00", 6), TwoPortLine("1994-03-07 09:15:00", 7),
                      TwoPortLine("1994-03-07 09:30:00", 8)},
                     &r);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Codes(results), (std::vector<int>{0, 0, 0}));
    const std::vector<json> after = Records();
    ASSERT_EQ(after.size(), 4u);     // its limit is 4: the oldest gave way
    EXPECT_EQ(after[1], before[2]);  // the 2099 record, as it was
    EXPECT_EQ(after[3]["time"], "1994-03-07 09:30:00");
    json log = Listed()["BRIDGE01 "];
    EXPECT_EQ(log["newest_report"], "1994-03-07 09:30:00");
    EXPECT_EQ(log["kept"], true);
    EXPECT_EQ(log["limit"], 4);

    // Set again, to a time: the kept report is forgotten with it.
    r = Logs({"--bridge", "BRIDGE01", "--set-newest", "1994-03-07 09:40:00"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("newest report time 1994-03-07 09:30:00 -> 1994-03-07 09:40:00; its kept "
                         "report forgotten"),
              std::string::npos)
        << r.out;
    log = Listed()["BRIDGE01 "];
    EXPECT_EQ(log["newest_report"], "1994-03-07 09:40:00");
    EXPECT_EQ(log["kept"], false);
    EXPECT_EQ(Codes(Replay(
                  {TwoPortLine("1994-03-07 09:35:00", 9), TwoPortLine("1994-03-07 09:45:00", 9)})),
              (std::vector<int>{1204, 0}));
}

// Set to a given time, the log takes what comes after it; a time earlier than
// its records is warned of.  A port of a multiport bridge is named by --port.
TEST_F(E2eLogs, SetNewestToATime) {
    Outcome r = Logs({"--bridge", "BRIDGE01", "--set-newest", "1994-03-07 08:20:00"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        r.out,
        "twoport log BRIDGE01: newest report time 2099-01-01 00:00:00 -> 1994-03-07 "
        "08:20:00; it kept no report\n"
        "2 of its records are later (the newest 2099-01-01 00:00:00): they stay as they are\n");
    EXPECT_NE(r.err.find("warning: twoport log BRIDGE01 holds records up to 1994-03-07 08:30:00"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(
        Codes(Replay({TwoPortLine("1994-03-07 08:20:00", 6), TwoPortLine("1994-03-07 09:00:00", 6),
                      TwoPortLine("1994-03-07 09:15:00", 7)})),
        (std::vector<int>{1204, 0, 0}));

    r = Logs(
        {"--bridge", "MPBRG", "--port", "400000C90002", "--set-newest", "1994-03-07 08:25:00"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("multiport log MPBRG port 400000C90002: newest report time 1994-03-07 "
                          "08:30:00 -> 1994-03-07 08:25:00",
                          0),
              0u)
        << r.out;
    auto logs = Listed();
    EXPECT_EQ(logs["MPBRG 400000C90002"]["newest_report"], "1994-03-07 08:25:00");
    EXPECT_EQ(logs["MPBRG 400000C90001"]["newest_report"], "1994-03-07 08:30:00");
}

// Every refusal names what is wrong and changes nothing.
TEST_F(E2eLogs, RefusalsChangeNothing) {
    const std::string file = ReadFile(Db());
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {{"--set-newest", "records"}, 2, "--set-newest needs --bridge NAME"},
        {{"--bridge", "MPBRG", "--set-newest", "records"},
         2,
         "--set-newest: 2 logs are selected (multiport log MPBRG port 400000C90001, multiport log "
         "MPBRG port 400000C90002): name one with --port ADDR"},
        {{"--bridge", "NOPE", "--set-newest", "records"},
         1,
         "no log of bridge \"NOPE\" in \"" + Db() + "\"; it holds logs of BRIDGE01, MPBRG"},
        {{"--bridge", "MPBRG", "--port", "400000C90009", "--set-newest", "records"},
         1,
         "no log of bridge \"MPBRG\" of port \"400000C90009\" in \"" + Db() +
             "\"; it holds logs of port 400000C90001, port 400000C90002"},
        {{"--bridge", "BRIDGE01", "--set-newest", "2099-01-01"}, 2, "is not of the form"},
        {{"--bridge", "BRIDGE01", "--set-newest", "2099-01-01 00:00:00"},
         2,
         "days ahead of this host's clock (at most 86400 s, --max-ahead)"},
        {{"--bridge", "BRIDGE01", "--max-ahead", "soon", "--set-newest", "records"},
         2,
         "--max-ahead"},
    };
    for (const Case& c : cases) {
        Outcome r = Logs(c.args);
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    EXPECT_EQ(ReadFile(Db()), file);
    EXPECT_FALSE(std::filesystem::exists(Db() + "-wal"));

    // Another program's write lock: refused, not waited for without end.
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(Db().c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    Outcome r = Logs({"--bridge", "BRIDGE01", "--set-newest", "records"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("another program holds its write lock"), std::string::npos) << r.err;
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_EQ(Listed()["BRIDGE01 "]["newest_report"], "2099-01-01 00:00:00");
}

// The list in each format, read-only: no file left beside the database.
TEST_F(E2eLogs, ListsEveryLogInEachFormat) {
    auto logs = Listed();
    ASSERT_EQ(logs.size(), 3u);
    EXPECT_EQ(logs["BRIDGE01 "],
              json::parse(R"({"kind": "twoport", "bridge": "BRIDGE01", "port": "", "records": 3,
                  "limit": null, "oldest": "1994-03-07 08:15:00", "newest": "2099-01-01 00:00:00",
                  "newest_report": "2099-01-01 00:00:00", "kept": false})"));
    EXPECT_EQ(logs["MPBRG 400000C90001"]["newest"], "1994-03-07 08:30:00");
    EXPECT_EQ(logs["MPBRG 400000C90001"]["records"], 2);

    Outcome csv = Logs({"--format", "csv", "--kind", "twoport"});
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_EQ(csv.out,
              "kind,bridge,port,records,limit,oldest,newest,newest_report,kept\n"
              "twoport,BRIDGE01,,3,,1994-03-07 08:15:00,2099-01-01 00:00:00,2099-01-01 "
              "00:00:00,false\n");

    Outcome table = Logs({});
    ASSERT_EQ(table.status, 0) << table.err;
    const auto lines = SplitLines(table.out);
    ASSERT_EQ(lines.size(), 5u) << table.out;
    EXPECT_EQ(lines[0].rfind("kind      bridge   port         records limit  oldest record", 0),
              0u);
    EXPECT_EQ(lines[1],
              "twoport   BRIDGE01 -                  3     -  1994-03-07 08:15:00  2099-01-01 "
              "00:00:00  2099-01-01 00:00:00  no");
    EXPECT_EQ(
        lines[3].rfind("multiport MPBRG    400000C90002       2     -  1994-03-07 08:15:00", 0),
        0u);
    EXPECT_NE(lines[4].find("twoport log BRIDGE01: its newest report time is "), std::string::npos);
    EXPECT_NE(lines[4].find("days ahead of this host's clock"), std::string::npos);

    Outcome one = Logs({"--bridge", "MPBRG", "--port", "400000C90002", "--format", "json"});
    ASSERT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(SplitLines(one.out).size(), 1u);
    Outcome none = Logs({"--kind", "twoport", "--bridge", "MPBRG"});
    EXPECT_EQ(none.status, 1);
    EXPECT_NE(none.err.find("no twoport log of bridge \"MPBRG\""), std::string::npos) << none.err;

    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(P("")))
        if (e.path().filename().string().rfind("perf.db", 0) == 0)
            files.push_back(e.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{"perf.db"});
}

// While a replay has the file open for writing (its capture a FIFO still
// open), --set-newest is refused; readers go on; once it ends, the change is
// made.
TEST_F(E2eLogs, SetNewestRefusedWhileAWriterHasTheFile) {
    ASSERT_EQ(mkfifo(P("pipe").c_str(), 0600), 0);
    std::atomic<pid_t> pid{0};
    Outcome replay;
    std::thread writer([&] {
        replay = Run({"replay", "--directory", kFixtures + "clock-ahead-directory.json",
                      "--capture", P("pipe"), "--db", Db(), "--library", PNPFN_LIBRARY_PATH},
                     &pid);
    });
    signal(SIGPIPE, SIG_IGN);
    // Opened once the replay reads it, 20 s at most.
    int fd = -1;
    for (int i = 0; i < 2000 && fd < 0; i++) {
        fd = open(P("pipe").c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fd < 0 && pid != 0) kill(pid, SIGTERM);
    if (fd < 0) writer.join();
    ASSERT_GE(fd, 0);
    const std::string line = TwoPortLine("1994-03-07 09:00:00", 6) + "\n";
    EXPECT_EQ(write(fd, line.data(), line.size()), ssize_t(line.size()));
    // Its database is open once its WAL is there: wait for it, 20 s at most.
    for (int i = 0; i < 2000 && !std::filesystem::exists(Db() + "-wal"); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(Db() + "-wal"));

    Outcome r = Logs({"--bridge", "BRIDGE01", "--set-newest", "records"});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("database \"" + Db() +
                         "\": is open for writing by another program (a running serve or "
                         "replay); stop it first"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(Listed()["BRIDGE01 "]["newest_report"], "2099-01-01 00:00:00");

    close(fd);  // the capture ends, and the replay with it
    writer.join();
    EXPECT_EQ(replay.status, 0) << replay.err;

    // A server holds it the same way, from its start to its stop.
    pid = 0;
    Outcome serve;
    std::thread server([&] {
        serve = Run({"serve", "--directory", kFixtures + "clock-ahead-directory.json", "--db", Db(),
                     "--http", "127.0.0.1:0", "--ingest", "127.0.0.1:0", "--ready-file", P("ready"),
                     "--library", PNPFN_LIBRARY_PATH},
                    &pid);
    });
    for (int i = 0; i < 2000 && !std::filesystem::exists(P("ready")); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const bool ready = std::filesystem::exists(P("ready"));
    if (ready) r = Logs({"--bridge", "BRIDGE01", "--set-newest", "records"});
    if (pid != 0) kill(pid, SIGTERM);
    server.join();
    ASSERT_TRUE(ready) << serve.err;
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("is open for writing by another program"), std::string::npos) << r.err;
    EXPECT_EQ(serve.status, 0) << serve.err;  // a clean stop

    r = Logs({"--bridge", "BRIDGE01", "--set-newest", "records"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// Today's replay refuses a report too far ahead of the clock as a bad line,
// and the log goes on; --max-ahead none takes it (and the log is stuck).
TEST_F(E2eLogs, ReplayRefusesAReportFarAhead) {
    std::filesystem::remove(Db());
    const std::vector<std::string> lines = {
        TwoPortLine("1994-03-07 08:00:00", 1), TwoPortLine("1994-03-07 08:15:00", 2),
        TwoPortLine("2099-01-01 00:00:00", 3), TwoPortLine("1994-03-07 08:30:00", 4)};
    Outcome r;
    auto results = Replay(lines, &r);
    EXPECT_EQ(r.status, 1);
    const std::string said = "line 3: report time 2099-01-01 00:00:00 is ";
    const size_t at = r.err.find(said);
    ASSERT_NE(at, std::string::npos) << r.err;
    const std::string rest = r.err.substr(at + said.size());
    EXPECT_GT(std::atoi(rest.c_str()), 26000);
    EXPECT_EQ(rest.substr(rest.find(' '), rest.find('\n') - rest.find(' ')),
              " days ahead of this host's clock (at most 86400 s, --max-ahead); check the "
              "sender's clock");
    EXPECT_EQ(Codes(results), (std::vector<int>{0, 0, -1, 0}));
    EXPECT_EQ(Records().size(), 2u);
    EXPECT_EQ(Listed()["BRIDGE01 "]["newest_report"], "1994-03-07 08:30:00");

    std::filesystem::remove(Db());
    results = Replay(lines, &r, {"--max-ahead", "none"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Codes(results), (std::vector<int>{0, 0, 0, 1204}));
    EXPECT_EQ(Records().back()["time"], "2099-01-01 00:00:00");
}

}  // namespace
