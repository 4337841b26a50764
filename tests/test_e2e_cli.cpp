// The command line end to end: the real program (and the demo script) run
// with a table of command lines, each with the exit status it must give and
// the words its output must begin with; then what "-" means, and a
// simulation stopped by a signal.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bridgeperf/version.h"
#include "tests/bridge1_report.h"
#include "tests/cli_support.h"

namespace {

namespace fs = std::filesystem;

const char* kDirectory = R"({"bridges": [{"handle": 1, "name": "BRIDGE01",
    "ports": [{"handle": 101, "address": "10005A000001", "segment": "0A1"},
              {"handle": 102, "address": "10005A000002", "segment": "0B2"}]}]})";

std::string ReportLine(unsigned minute, uint32_t n) {
    char time[32];
    std::snprintf(time, sizeof time, "1994-03-07 08:%02u:00", minute);
    return Bridge1TwoPortLine(time, {.bcFrames = 1000 * n}, {.bcFrames = 500 * n}) + "\n";
}

class E2eCli : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        WriteFile(dir_ / "directory.json", kDirectory);
        WriteFile(dir_ / "good.jsonl", ReportLine(0, 1) + ReportLine(15, 2) + ReportLine(30, 3));
        WriteFile(dir_ / "bad.jsonl", ReportLine(0, 1) + ReportLine(15, 2) + "{\"time\": \n");
        fs::create_directory(dir_ / "full");
        WriteFile(dir_ / "full/mine.txt", "a file the demo did not make");
    }
    // "@" in a text stands for the test's folder.
    std::string At(std::string s) const {
        const std::string root = dir_ / "";
        for (size_t i; (i = s.find('@')) != std::string::npos;)
            s.replace(i, 1, root.substr(0, root.size() - 1));
        return s;
    }
    // Runs program with args, standard input from the file in_file (or
    // /dev/null); pid, when given, takes the child's pid at once.
    Outcome Run(const std::string& program, std::vector<std::string> args,
                const std::string& in_file = "", std::atomic<pid_t>* pid_out = nullptr) {
        RunIo io;
        io.in = in_file;
        io.out_base = dir_.Fresh("run");
        io.pid = pid_out;
        return RunProgram(program, std::move(args), io);
    }
    Outcome Bridgeperf(std::vector<std::string> args, const std::string& in_file = "") {
        return Run(PNPFN_BRIDGEPERF_EXE, std::move(args), in_file);
    }

    TempDir dir_;
};

enum class Stream { Out, Err };

struct Case {
    std::vector<std::string> args;  // of bridgeperf; "demo" first: of scripts/demo
    int status;
    Stream stream;       // where the message goes
    const char* begins;  // the words it begins with ("@": the test's folder)
};

TEST_F(E2eCli, EachCommandLineGivesItsStatusAndNamesWhatIsWrongFirst) {
    const std::string replay_in = "--directory @/directory.json --capture @/good.jsonl";
    const std::vector<Case> cases = {
        // The help for a bare call and "help"; the version.
        {{}, 0, Stream::Out, "bridgeperf: keep the performance reports of source-routing LAN"},
        {{"help"},
         0,
         Stream::Out,
         "bridgeperf: keep the performance reports of source-routing LAN"},
        {{"--help"},
         0,
         Stream::Out,
         "bridgeperf: keep the performance reports of source-routing LAN"},
        {{"help", "replay"}, 0, Stream::Out, "Replay a capture file"},
        {{"--version"}, 0, Stream::Out, "bridgeperf " PNPFN_VERSION "\n"},
        // What the parser cannot place is named before any missing option.
        {{"frobnicate"}, 2, Stream::Err, "bridgeperf: unknown subcommand \"frobnicate\""},
        {{"help", "frobnicate"}, 2, Stream::Err, "bridgeperf: unknown subcommand \"frobnicate\""},
        {{"replay", "--dir", "X"},
         2,
         Stream::Err,
         "bridgeperf replay: unknown option --dir (did you mean --directory?)"},
        {{"records", "--db", "@/x.db", "--bogus=1"},
         2,
         Stream::Err,
         "bridgeperf records: unknown option --bogus"},
        {{"replay", "stray"}, 2, Stream::Err, "bridgeperf replay: unexpected argument \"stray\""},
        // Numbers out of range, with the range.
        {{"simulate", "--out", "@/s", "--twoport", "99999999999999999999"},
         2,
         Stream::Err,
         "--twoport: 99999999999999999999 is not a whole number from 0 to 99"},
        {{"simulate", "--out", "@/s", "--seed", "-1"},
         2,
         Stream::Err,
         "--seed: -1 is not a whole number from 0 to 18446744073709551615"},
        {{"simulate", "--out", "@/s", "--seed", "12345678901234567890123"},
         2,
         Stream::Err,
         "--seed: 12345678901234567890123 is not a whole number from 0 to 18446744073709551615"},
        {{"simulate", "--out", "@/s", "--interval", "0x3c"},
         2,
         Stream::Err,
         "--interval: 0x3c is not a whole number from 60 to 86400"},
        {{"replay", "--busy-timeout", "nan"},
         2,
         Stream::Err,
         "--busy-timeout: nan is not a number from 0 to 86400"},
        // A run too large for its own good, refused before it writes.
        {{"simulate", "--out", "@/big", "--hours", "8784", "--twoport", "99", "--multiport", "16",
          "--ports", "63", "--interval", "60"},
         2,
         Stream::Err,
         "bridgeperf simulate: the run would write about 239.5 GB, more than"},
        {{"simulate", "--out", "@/small", "--hours", "2"}, 0, Stream::Out, "writing about "},
        // Files that cannot be used say why.
        {{"replay", "--directory", "@", "--capture", "@/good.jsonl", "--db", "@/p.db"},
         2,
         Stream::Err,
         "bridgeperf replay: cannot open directory file \"@\": Is a directory"},
        {{"replay", replay_in, "--db", "/nonexistent/dir/x.db"},
         2,
         Stream::Err,
         "bridgeperf replay: cannot open database \"/nonexistent/dir/x.db\": the folder "
         "\"/nonexistent/dir\" does not exist"},
        {{"replay", replay_in, "--db", "@/p.db", "--results", "-", "--notifications", "-"},
         2,
         Stream::Err,
         "bridgeperf replay: --results and --notifications: only one of them may be -"},
        {{"replay", "--directory", "@/directory.json", "--capture", "@/bad.jsonl", "--db",
          "@/bad.db"},
         1,
         Stream::Err,
         "@/bad.jsonl: line 3: not valid JSON"},
        // A chart is SVG or PNG by its name; any other name is refused before
        // anything is opened.
        {{"plot", "--db", "@/none.db", "--bridge", "B", "--out", "@/x.jpg"},
         2,
         Stream::Err,
         "bridgeperf plot: --out: \"@/x.jpg\" names no chart format: the name must end in .svg "
         "or .png"},
        {{"plot", "--db", "@/none.db", "--bridge", "B", "--out", "@/chart"},
         2,
         Stream::Err,
         "bridgeperf plot: --out: \"@/chart\" names no chart format"},
        {{"plot", "--db", "@/none.db", "--bridge", "B", "--out", "@/x.svg.old"},
         2,
         Stream::Err,
         "bridgeperf plot: --out: \"@/x.svg.old\" names no chart format"},
        {{"plot", "--db", "@/none.db", "--bridge", "B", "--out", "@/x.SVG"},
         2,
         Stream::Err,
         "bridgeperf plot: cannot open database \"@/none.db\": no such file"},
        {{"plot", "--db", "@/none.db", "--bridge", "B", "--out", "@/x.Png", "--quiet"},
         2,
         Stream::Err,
         "bridgeperf plot: cannot open database \"@/none.db\": no such file"},
        // --quiet: no progress and no summary, errors all the same.
        {{"simulate", "--out", "@/s", "--quiet", "--seed", "-1"},
         2,
         Stream::Err,
         "--seed: -1 is not a whole number"},
        // The demo checks its folder before it builds anything.
        {{"demo", "--help"}, 0, Stream::Out, "Usage: ./scripts/demo [FOLDER]"},
        {{"demo", "@/full"},
         2,
         Stream::Err,
         "demo: \"@/full\" holds files that the demo did not make"},
        {{"demo", "@/full/mine.txt"}, 2, Stream::Err, "demo: \"@/full/mine.txt\" is not a folder"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args;
        for (const std::string& a : c.args) {
            // A text with blanks is several arguments.
            std::istringstream words(At(a));
            for (std::string w; words >> w;) args.push_back(w);
        }
        const bool demo = !c.args.empty() && c.args[0] == "demo";
        if (demo) args.erase(args.begin());
        Outcome r = demo ? Run(PNPFN_SOURCE_DIR "/scripts/demo", args) : Bridgeperf(args);
        std::string line;
        for (const auto& a : c.args) line += a + " ";
        EXPECT_EQ(r.status, c.status) << line << "\n" << r.out << r.err;
        const std::string& text = c.stream == Stream::Out ? r.out : r.err;
        EXPECT_EQ(text.rfind(At(c.begins), 0), 0u) << line << "\n" << text;
    }
    EXPECT_FALSE(fs::exists(At("@/big"))) << "a refused run creates nothing";
    EXPECT_FALSE(fs::exists(At("@/s")));
    for (const char* name : {"x.jpg", "chart", "x.svg.old", "x.SVG", "x.Png", "none.db"})
        EXPECT_FALSE(fs::exists(dir_ / name)) << name;
}

// The help says what the program does, then every subcommand with one line
// saying what it does; a bare call, "help" and --help give the same text.
TEST_F(E2eCli, TheHelpGivesEverySubcommandALine) {
    const Outcome bare = Bridgeperf({});
    ASSERT_EQ(bare.status, 0);
    EXPECT_EQ(Bridgeperf({"help"}).out, bare.out);
    EXPECT_EQ(Bridgeperf({"--help"}).out, bare.out);
    const std::vector<std::string> lines = SplitLines(bare.out);
    const auto first = std::find(lines.begin(), lines.end(), "Subcommands:");
    ASSERT_NE(first, lines.end()) << bare.out;
    std::vector<std::string> listed;
    for (auto it = first + 1; it != lines.end() && it->rfind("  ", 0) == 0; ++it) {
        std::istringstream words(*it);
        std::string name, what;
        words >> name;
        std::getline(words >> std::ws, what);
        EXPECT_GT(what.size(), 20u) << *it;  // a line that says something
        listed.push_back(name);
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"replay", "records", "logs", "serve", "simulate",
                                                "plot", "export"}));
}

// --quiet: what was asked for and nothing else, the files written all the same.
TEST_F(E2eCli, QuietSimulateAndPlotSayNothingButErrors) {
    Outcome r = Bridgeperf({"simulate", "--out", At("@/q"), "--hours", "2", "--quiet"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_GT(fs::file_size(At("@/q/capture.jsonl")), 0u);
    r = Bridgeperf({"simulate", "--out", At("@/q2"), "--hours", "2"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(SplitLines(r.out).size(), 2u) << r.out;  // the estimate and what it wrote
    r = Bridgeperf({"replay", "--directory", At("@/q/directory.json"), "--capture",
                    At("@/q/capture.jsonl"), "--db", At("@/q.db"), "--library", PNPFN_LIBRARY_PATH,
                    "--quiet"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = Bridgeperf(
        {"plot", "--db", At("@/q.db"), "--bridge", "BRIDGE02", "--out", At("@/q.svg"), "--quiet"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(ReadFile(At("@/q.svg")).rfind("<svg", 0), 0u);
    r = Bridgeperf(
        {"plot", "--db", At("@/q.db"), "--bridge", "NOSUCH", "--out", At("@/n.svg"), "--quiet"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("bridgeperf plot: ", 0), 0u) << r.err;
    EXPECT_EQ(ReadFile(At("@/full/mine.txt")), "a file the demo did not make");
}

// "-": the capture from standard input, the results on standard output, which
// then holds JSON Lines only; the summary goes to standard error, and --quiet
// leaves it out.
TEST_F(E2eCli, DashIsStandardInputAndOutput) {
    const std::vector<std::string> args = {"replay",    "--directory", At("@/directory.json"),
                                           "--capture", "-",           "--results",
                                           "-",         "--library",   PNPFN_LIBRARY_PATH};
    auto with_db = [&](const char* db, bool quiet) {
        std::vector<std::string> a = args;
        a.push_back("--db");
        a.push_back(At(db));
        if (quiet) a.push_back("--quiet");
        return a;
    };
    Outcome r = Bridgeperf(with_db("@/a.db", false), At("@/good.jsonl"));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = SplitLines(r.out);
    ASSERT_EQ(lines.size(), 3u) << r.out;
    for (size_t i = 0; i < lines.size(); i++)
        EXPECT_EQ(nlohmann::json::parse(lines[i]),
                  nlohmann::json::parse("{\"line\": " + std::to_string(i + 1) +
                                        ", \"call\": \"PnPfn\", \"rc\": 0}"));
    EXPECT_EQ(r.err.rfind("replay: 3 lines", 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists("-")) << "no file named -";

    r = Bridgeperf(with_db("@/b.db", true), At("@/good.jsonl"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(SplitLines(r.out).size(), 3u);
    EXPECT_EQ(r.err, "");
    // Warnings and errors still show with --quiet.
    r = Bridgeperf(with_db("@/c.db", true), At("@/bad.jsonl"));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("(standard input): line 3: not valid JSON", 0), 0u) << r.err;
    EXPECT_EQ(SplitLines(r.err).size(), 1u) << r.err;
}

// A simulation stopped by SIGINT removes what it wrote, the folders it made
// included, and exits 130.
TEST_F(E2eCli, InterruptedSimulationLeavesNothing) {
    const std::string capture = At("@/new/lan/capture.jsonl");
    std::atomic<pid_t> pid{0};
    std::thread stopper([&] {
        // The capture is there from the start of a run that takes many
        // seconds (1.3 GB); the wait is bounded should it never appear.
        for (int i = 0; i < 3000; i++) {
            std::error_code ec;
            if (pid > 0 && fs::exists(capture, ec)) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (pid > 0) kill(pid, SIGINT);
    });
    Outcome r = Run(PNPFN_BRIDGEPERF_EXE,
                    {"simulate", "--out", At("@/new/lan"), "--hours", "8784", "--twoport", "6",
                     "--multiport", "0", "--interval", "60"},
                    "", &pid);
    stopper.join();
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_EQ(r.err.rfind("bridgeperf simulate: interrupted by SIGINT", 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(At("@/new"))) << "the folders it made are gone too";
}

// The tests' own bound on a run: a child that does not end, and a feed
// into a child that never reads, are ended at the deadline, and the test
// fails naming the command line instead of waiting for ever.
TEST(RunProgramDeadline, AStuckRunIsKilledAndNamed) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    RunIo io;
    io.out_base = dir / "sleep";
    io.deadline_s = 1;
    Outcome r;
    EXPECT_NONFATAL_FAILURE(r = RunProgram("/bin/sleep", {"60"}, io),
                            "still running after 1 s, killed: /bin/sleep 60");
    EXPECT_EQ(r.status, 128 + SIGKILL);

    io.out_base = dir / "unread";
    io.feed = [](int fd) {
        const std::string block(1 << 16, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {}
    };
    const auto start = std::chrono::steady_clock::now();
    EXPECT_NONFATAL_FAILURE(r = RunProgram("/bin/sleep", {"60"}, io), "killed: /bin/sleep 60");
    EXPECT_EQ(r.status, 128 + SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
