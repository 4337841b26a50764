// bridgeperf against captures made to cost it, end to end: lines far longer
// than the limit (read past across many reads of the input), lines just at
// it, lines whose events hold a lot, a long last line without its newline.
// Every line keeps its number and gets its result, the good lines among them
// are handled, and the program's peak memory stays near that of a plain run;
// the reader's batches, looked at on their own, hold no more than their lines
// need.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bridgeperf/run/capture_line.h"
#include "bridgeperf/run/capture_reader.h"
#include "tests/bridge1_report.h"
#include "tests/cli_support.h"

namespace {

const char* kDirectory = R"({"bridges": [
  { "handle": 1, "name": "BRIDGE01",
    "ports": [ { "handle": 101, "address": "10005A000001", "segment": "0A1" },
               { "handle": 102, "address": "10005A000002", "segment": "0B2" } ] } ]})";

// A report line of bridge 1, minute n of the day, counters growing with n.
std::string GoodLine(unsigned n) {
    char time[32];
    std::snprintf(time, sizeof time, "1994-03-07 08:%02u:00", n);
    return Bridge1TwoPortLine(time, {.bcFrames = 100 * n}, {.bcFrames = 50 * n});
}

// A report line of size bytes or one less whose declared length is wrong:
// refused only once its hex is decoded, so its event holds half of it.
const std::string kBigHead =
    "{\"time\": \"1994-03-07 08:00:00\", \"bridge\": 1, \"kind\": \"twoport\", \"report\": \"";
std::string BigHexLine(size_t size) {
    return kBigHead + "0004" + std::string((size - kBigHead.size() - 6) / 2 * 2, '0') + "\"}";
}

std::string LongLineError(size_t n) {
    return "the line has " + std::to_string(n) + " bytes, more than the 1048576 (1 MiB) a " +
           "line may have";
}

class HostileInput : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.ok());
        WriteFile(dir_ / "directory.json", kDirectory);
    }

    // Runs replay with the capture at capture (a file, or /dev/stdin fed by
    // feed through a pipe) into a fresh database of its own.
    Outcome Replay(const std::string& capture, void (*feed)(int fd) = nullptr) {
        static int n = 0;
        const std::string tag = std::to_string(n++);
        std::vector<std::string> args = {"replay",
                                         "--directory",
                                         dir_ / "directory.json",
                                         "--capture",
                                         capture,
                                         "--db",
                                         dir_ / ("perf" + tag + ".db"),
                                         "--results",
                                         dir_ / "results.jsonl",
                                         "--library",
                                         PNPFN_LIBRARY_PATH};
        // The address sanitizer holds freed blocks back for a while, which
        // would count as the program's own memory.
        std::vector<std::string> env_text;
        std::string asan = "ASAN_OPTIONS=";
        for (char** e = environ; *e; e++) {
            std::string v = *e;
            if (v.rfind("ASAN_OPTIONS=", 0) == 0)
                asan = v + ":";
            else
                env_text.push_back(v);
        }
        env_text.push_back(asan + "quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
        RunIo io;
        io.feed = feed;
        io.out_base = dir_ / ("run" + tag);
        io.env = env_text;
        return RunProgram(PNPFN_BRIDGEPERF_EXE, args, io);
    }

    TempDir dir_;
};

// Writes all of text to fd; false when the reader went away.
bool WriteAll(int fd, const std::string& text) {
    for (size_t done = 0; done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

TEST_F(HostileInput, LongLinesAreReadPastAndEveryLineIsAnswered) {
    const size_t max = bp::kMaxLineBytes;
    const std::string good = GoodLine(0);
    std::vector<std::string> lines = {
        good,
        std::string(5 * max + 3, '['),  // across several reads
        GoodLine(1),
        GoodLine(2) + std::string(max - good.size(), ' '),      // exactly at the limit
        GoodLine(3) + std::string(max + 1 - good.size(), ' '),  // one over
    };
    for (int i = 0; i < 8; i++) lines.push_back(BigHexLine(max));  // a few lines a batch
    lines.push_back(GoodLine(4));
    lines.push_back(std::string(2 * max, 'x'));  // the last line, without its newline
    std::string capture;
    for (const auto& l : lines) capture += l + "\n";
    capture.pop_back();
    WriteFile(dir_ / "capture.jsonl", capture);

    Outcome r = Replay(dir_ / "capture.jsonl");
    EXPECT_EQ(r.status, 1) << r.err;
    // Standard error: each refusal, named by file and line, then the summary.
    const std::string file = dir_ / "capture.jsonl";
    std::vector<std::string> errors = {file + ": line 2: " + LongLineError(5 * max + 3),
                                       file + ": line 5: " + LongLineError(max + 1)};
    const size_t big_bytes = (BigHexLine(max).size() - kBigHead.size() - 2) / 2;
    for (int i = 0; i < 8; i++)
        errors.push_back(file + ": line " + std::to_string(6 + i) +
                         ": field \"report\": the report declares 4 bytes, " +
                         std::to_string(big_bytes) + " are given");
    errors.push_back(file + ": line 15: " + LongLineError(2 * max));
    std::vector<std::string> err = SplitLines(r.err);
    ASSERT_GT(err.size(), errors.size()) << r.err;
    EXPECT_EQ(std::vector<std::string>(err.begin(), err.begin() + errors.size()), errors);
    EXPECT_EQ(err[errors.size()].rfind("replay: 15 lines", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("4 reports, 3 records stored"), std::string::npos) << r.err;

    auto results = SplitLines(ReadFile(dir_ / "results.jsonl"));
    ASSERT_EQ(results.size(), lines.size());
    for (size_t i = 0; i < results.size(); i++) {
        const std::string no = "{\"line\": " + std::to_string(i + 1) + ", ";
        EXPECT_EQ(results[i].rfind(no, 0), 0u) << results[i];
    }
    for (size_t i : {0, 2, 3, 13})
        EXPECT_EQ(results[i],
                  "{\"line\": " + std::to_string(i + 1) + ", \"call\": \"PnPfn\", \"rc\": 0}");
}

// A 128 MiB line through a pipe, so that it needs no disk: held whole, it
// would take far more than the 64 MiB allowed above a plain run of the same
// good lines.
void FeedPlain(int fd) { WriteAll(fd, GoodLine(0) + "\n" + GoodLine(1) + "\n"); }
void FeedHostile(int fd) {
    if (!WriteAll(fd, GoodLine(0) + "\n")) return;
    const std::string mib(1 << 20, '[');
    for (int i = 0; i < 128; i++)
        if (!WriteAll(fd, mib)) return;
    std::string last(1, '\n');  // not "\n" + a string: GCC 12 warns (-Wrestrict) at -O3
    last += GoodLine(1);
    last += '\n';
    WriteAll(fd, last);
}

TEST_F(HostileInput, NoLineMakesTheProgramHoldIt) {
    signal(SIGPIPE, SIG_IGN);  // a program that stops reading fails the test, not the runner
    Outcome plain = Replay("/dev/stdin", FeedPlain);
    ASSERT_EQ(plain.status, 0) << plain.err;
    Outcome hostile = Replay("/dev/stdin", FeedHostile);
    EXPECT_EQ(hostile.status, 1) << hostile.err;
    const std::vector<std::string> err = SplitLines(hostile.err);
    ASSERT_GE(err.size(), 2u) << hostile.err;
    EXPECT_EQ(err[0], "/dev/stdin: line 2: " + LongLineError(128 << 20));
    EXPECT_EQ(err[1].rfind("replay: 3 lines", 0), 0u) << "the summary follows at once";
    EXPECT_NE(hostile.err.find("2 reports, 1 record stored"), std::string::npos) << hostile.err;
    // A child's peak counts this process's own, as it was when the child
    // started, so the figures say something only while that is smaller.
    rusage self{};
    ::getrusage(RUSAGE_SELF, &self);
    ASSERT_LT(self.ru_maxrss, plain.max_rss_kb + 64 * 1024);
    EXPECT_LT(hostile.max_rss_kb, plain.max_rss_kb + 64 * 1024)
        << "plain run " << plain.max_rss_kb << " KiB";
}

// The reader on its own: a batch is handed over once its events hold
// kBatchBytes, and no event keeps more than its own line needs (or
// kKeepBytes), whatever a line before it in its place needed.
TEST_F(HostileInput, ReaderBatchesHoldOnlyWhatTheirLinesNeed) {
    // Rounds of one 8 KiB line and 256 small ones put the large line in
    // another place of its batch each round; twelve lines of half a MiB of
    // event each come last.
    std::vector<size_t> sizes;  // of each line, by its number - 1
    std::string capture;
    auto add = [&](const std::string& line) {
        capture += line + "\n";
        sizes.push_back(line.size());
    };
    for (int round = 0; round < 24; round++) {
        add(BigHexLine(8 * 1024));
        for (unsigned i = 0; i < 256; i++) add(GoodLine(i % 60));
    }
    for (int i = 0; i < 12; i++) add(BigHexLine(bp::kMaxLineBytes));
    add(GoodLine(0));
    WriteFile(dir_ / "capture.jsonl", capture);

    const int fd = ::open((dir_ / "capture.jsonl").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    size_t lines = 0;
    {
        using Reader = bp::CaptureReader;
        Reader reader(fd);
        for (bool ended = false; !ended;) {
            Reader::Batch* b = reader.next(ended);
            if (!b) continue;
            size_t held = 0, last = 0;
            for (size_t i = 0; i < b->count; i++) {
                const bp::Event& ev = b->events[i];
                ASSERT_EQ(ev.line_no, lines + i + 1);
                last = ev.report.capacity() + ev.error.capacity();
                EXPECT_LE(last, std::max(Reader::kKeepBytes, sizes[ev.line_no - 1]))
                    << "line " << ev.line_no;
                held += last;
            }
            EXPECT_LT(held - last, Reader::kBatchBytes) << "batch from line " << lines + 1;
            lines += b->count;
            reader.recycle(b);
        }
        EXPECT_FALSE(reader.failed()) << reader.failure();
    }
    ::close(fd);
    EXPECT_EQ(lines, sizes.size());
}

}  // namespace
