// The run loop with the real library and a real SQLite file: each line's
// outcome, and each notification, goes to the sink with the tag of the
// sender of its line and the line's number; the summary counts them all.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "bridgeperf/commands/simulate.h"
#include "bridgeperf/run/capture_line.h"
#include "bridgeperf/run/json_out.h"
#include "bridgeperf/run/run_loop.h"
#include "host/host_services.h"
#include "host/pnpfn.h"
#include "services/directory.h"
#include "services/heap.h"
#include "services/hex.h"
#include "services/record_layout.h"
#include "services/sqlite/sqlite_store.h"
#include "services/sqlite/test_seam.h"
#include "services/testing.h"
#include "tests/cli_support.h"

namespace {

// Writes down what reaches it, one text per outcome or notification.
struct LogSink final : bp::RunSink {
    // Outcome and notification texts share one vector, so the order in which they arrive is
    // compared too. An outcome keeps the newline its JSON ends with; a notification's text has
    // none.
    std::vector<std::string> log;
    void outcome(const bp::LineOutcome& o) override {
        std::string line;
        bp::append_outcome_json(line, o);
        log.push_back("to " + std::to_string(o.tag) + ": " + line);
    }
    void notification(bp::ReplyTag tag, uint64_t line,
                      const svc::notify::Notification& n) override {
        std::string text;
        bp::append_notification_json(text, line, n);
        // rfind with position 0 can match only at the very start, so this is a prefix test. The
        // raw bytes after it are not compared here, and the log keeps just the line number, which
        // gives the expected list fixed texts.
        EXPECT_EQ(
            text.rfind("{\"line\": " + std::to_string(line) + ", \"type\": 3, \"raw\": \"", 0), 0u)
            << text;
        log.push_back("to " + std::to_string(tag) + ": notification of line " +
                      std::to_string(line));
    }
};

class RunLoopTest : public ::testing::Test {
protected:
    void SetUp() override { svc::reset_all(); }
    void TearDown() override {
        // The library drops its history before the services are reset, because that history lives
        // in the host heap.
        _PNPFNRESET();
        svc::reset_all();
    }
};

// Ten hand-ordered lines from three interleaved senders (7, 9 and 11) go through one loop, so an
// answer sent to the sender of a neighbouring line would show up in the log. The simulated hour
// has one two-port bridge and one two-port multiport, three reports a round; the steps need the
// first five reports.
TEST_F(RunLoopTest, EveryOutcomeGoesToTheSenderOfItsLineAndTheSummaryCountsIt) {
    sim::SimOptions o;
    o.twoport = 1;
    o.multiport = 1;
    o.ports = 2;
    o.hours = 1;
    o.interval = 900;
    std::string directory, capture, error;
    ASSERT_TRUE(sim::simulate_text(o, directory, capture, nullptr, error)) << error;
    ASSERT_TRUE(svc::dir::load_text(directory, error)) << error;
    std::vector<std::string> reports;  // bridge 1 (two-port), then 201 (multiport) twice
    // The capture holds other lines besides reports. Only those that begin with the time field are
    // kept, so the indexes below count reports, not capture lines.
    for (const std::string& l : SplitLines(capture))
        if (l.rfind("{\"time\"", 0) == 0) reports.push_back(l);
    ASSERT_GE(reports.size(), 6u);

    TempDir dir;
    ASSERT_TRUE(dir.ok());
    auto store = svc::sqlite::SqliteStore::open(dir / "perf.db", error);
    ASSERT_TRUE(store) << error;
    bp::Library lib;
    lib.pnpfn = _PNPFN;
    lib.pnpfnmp = _PNPFNMP;
    lib.reset = _PNPFNRESET;
    LogSink sink;
    std::string unknown_bridge = reports[3];
    // The search text is 12 characters long, which is the 12 in the replace below, and its closing
    // comma stops it from matching a longer number that begins with 1. The check comes first
    // because replace throws when given npos as its position.
    ASSERT_NE(unknown_bridge.find("\"bridge\": 1,"), std::string::npos) << unknown_bridge;
    unknown_bridge.replace(unknown_bridge.find("\"bridge\": 1,"), 12, "\"bridge\": 99,");

    struct Step {
        std::string line;
        bp::ReplyTag tag;
        bool fail_heap = false;
    };
    // A step's index plus one is its line number. The comment, steps[3], takes number 4 without
    // causing any log entry, and reports[4] is sent with the heap set to fail.
    const std::vector<Step> steps = {
        {reports[0], 7},  // line 1
        {"{\"reset\": false}", 9}, {"{\"date_format\": 1}", 7},
        {"# a comment", 9},        {reports[1], 11},
        {reports[2], 11},          {reports[3], 9},  // line 7: bridge 1's second report
        {unknown_bridge, 7},       {reports[4], 11, true},
        {"{\"reset\": true}", 7},  // line 10
    };
    {
        // The enclosing block ends the loop's life before the last check of the test, while the
        // store, declared outside it, is still open.
        bp::RunLoop loop(lib, *store, sink);
        bp::Event ev;
        for (size_t i = 0; i < steps.size(); i++) {
            bp::parse_capture_line(steps[i].line, ev);
            ev.line_no = i + 1;
            if (steps[i].fail_heap) svc::heap::fail_nth(1);
            loop.act(ev, steps[i].tag);
        }
        ASSERT_TRUE(loop.commit(error)) << error;
        EXPECT_EQ(loop.last_line(), steps.size());
        EXPECT_EQ(GlSysTable.bDateFormat, 1);

        const std::vector<std::string> expected = {
            "to 7: notification of line 1",
            "to 7: {\"line\": 1, \"call\": \"PnPfn\", \"rc\": 0}\n",
            "to 9: {\"line\": 2, \"error\": \"field \\\"reset\\\": expected true\"}\n",
            "to 7: {\"line\": 3, \"call\": \"date_format\", \"value\": 1}\n",
            "to 11: {\"line\": 5, \"call\": \"PnPfnMp\", \"rc\": 0}\n",
            "to 11: {\"line\": 6, \"call\": \"PnPfnMp\", \"rc\": 0}\n",
            "to 9: notification of line 7",
            "to 9: {\"line\": 7, \"call\": \"PnPfn\", \"rc\": 0}\n",
            "to 7: {\"line\": 8, \"call\": \"PnPfn\", \"rc\": 1101}\n",
            "to 11: {\"line\": 9, \"error\": \"no memory for the report\"}\n",
            "to 7: {\"line\": 10, \"call\": \"PnPfnReset\"}\n",
        };
        EXPECT_EQ(sink.log, expected);

        bp::RunTotals totals;
        // A fixed time makes the summary's text exact: 10 lines in 2 seconds give 5 lines/s.
        totals.seconds = 2;
        totals.stored = store->added();
        totals.db = "perf.db";
        char* text = nullptr;
        size_t size = 0;
        FILE* out = open_memstream(&text, &size);
        ASSERT_NE(out, nullptr);
        bp::print_summary(out, loop.stats(), totals);
        // With open_memstream, text and size can be relied on only after a flush or close, so the
        // stream is closed before they are read. The buffer then belongs to the caller, who frees
        // it.
        std::fclose(out);
        EXPECT_EQ(std::string(text, size),
                  "replay: 10 lines in 2.00s (5 lines/s), 5 reports, 1 record stored in perf.db\n"
                  "  PnPfn: 0 (stored) x 1, 0 (a log's first report, kept as the base of its "
                  "next interval: nothing stored) x 1, 1101 (bridge or port not in the "
                  "directory: not stored) x 1\n"
                  "  PnPfnMp: 0 (a log's first report, kept as the base of its next interval: "
                  "nothing stored) x 2\n"
                  "  PnPfnReset: 1 call (the two-port history dropped)\n"
                  "  notifications: 2\n"
                  "  lines refused: 2 (see standard error)\n");
        std::free(text);
    }
    EXPECT_EQ(svc::db::store(), &svc::db::memory_store()) << "the loop lets go of the store";
}

// A refusal quotes what the line held, whatever its bytes: valid UTF-8 as it
// is, controls escaped, and each ill-formed part as one U+FFFD, so that the
// answer and the results line are valid JSON.
TEST(JsonString, ValidUtf8KeptIllFormedPartsReplaced) {
    // How many replacements come out depends on where a sequence stops being possible. E2 82 is a
    // good beginning that lacks its last byte, so both bytes become one U+FFFD and the x after
    // them survives. In E0 80 AF the 80 may not follow E0, so each of the three bytes is replaced
    // by itself. The control case gives its length, 5, because its first byte is NUL and would
    // otherwise end the string.
    const struct {
        const char* what;
        std::string in, out;
    } cases[] = {
        {"ASCII, quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
        {"controls and DEL", std::string("\x00\x01\n\x1f\x7f", 5),
         R"("\u0000\u0001\u000A\u001F\u007F")"},
        {"two-, three- and four-byte forms",
         "\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
         "\"\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf\""},
        {"bytes that begin nothing", "\x80\xbf\xc0\xc1\xf5\xff",
         R"("\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd")"},
        {"overlong forms", "\xc0\xaf\xe0\x80\xaf\xf0\x80\x80\xaf",
         R"("\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd")"},
        {"a surrogate, and past U+10FFFF", "\xed\xa0\x80\xf4\x90\x80\x80",
         R"("\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd\ufffd")"},
        {"a sequence cut short, then ASCII", "\xe2\x82x\xf0\x9f\x98", R"("\ufffdx\ufffd")"},
        {"cut short at the end of the text", "ok\xc3", R"("ok\ufffd")"},
    };
    for (const auto& c : cases) {
        std::string got;
        bp::append_json_string(got, c.in);
        EXPECT_EQ(got, c.out) << c.what;
    }
}

// A notification's line is written straight from its bytes: each field as the
// record layout reads it (texts through layout::text, numbers through
// layout::display, a double that is not finite as null), at the edges of
// every type.
TEST(NotificationLine, FieldsAtTheirEdgesAsTheLayoutReadsThem) {
    namespace layout = svc::layout;
    // The struct is packed: its members are set through their offsets.
#define PUT(n, member, value)                                                                  \
    do {                                                                                       \
        const decltype(QAVPD801::member) v = value;                                            \
        std::memcpy(reinterpret_cast<char*>(&(n)) + offsetof(QAVPD801, member), &v, sizeof v); \
    } while (0)
    // Each case is checked twice: the whole line against one built through the layout's readers,
    // then a few fields against literal values. The literals catch a mistake that the writer and
    // the readers share.
    struct Case {
        const char* what;
        std::function<void(QAVPD801&)> set;
        std::vector<std::pair<const char*, std::string>> want;  // field: its JSON value
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"zeros",
         [](QAVPD801&) {},
         {{"achBrgName", R"("")"}, {"dBBytesForwarded1", "0"}, {"ulBFramesForwarded1", "0"}}},
        {"largest 32-bit counter and 48-bit byte count",
         [](QAVPD801& n) {
             // The largest unsigned 32-bit value; read as signed it would come out as -1.
             PUT(n, ulBFramesForwarded1, 0xFFFFFFFFu);
             // This is 2^48 - 1, and the next value is 2^53, up to which a double holds every
             // whole number exactly. Both must appear with all their digits and no exponent.
             PUT(n, dBBytesForwarded1, 281474976710655.0);
             PUT(n, dBBytesForwarded2, 9007199254740992.0);
         },
         {{"ulBFramesForwarded1", "4294967295"},
          {"dBBytesForwarded1", "281474976710655"},
          {"dBBytesForwarded2", "9007199254740992"}}},
        {"doubles not whole, negative, huge, not finite",
         [&](QAVPD801& n) {
             PUT(n, dBBytesForwarded1, 0.5);
             PUT(n, dBBytesForwarded2, -1);
             PUT(n, dNonBBytesForwarded1, 1e300);
             // Negative zero is written as a plain 0, without its sign.
             PUT(n, dNonBBytesForwarded2, -0.0);
             PUT(n, dBytesDiscLinkError1, nan);
             PUT(n, dBytesDiscLinkError2, -inf);
         },
         {{"dBBytesForwarded1", "0.5"},
          {"dBBytesForwarded2", "-1"},
          {"dNonBBytesForwarded1", "1e+300"},
          {"dNonBBytesForwarded2", "0"},
          {"dBytesDiscLinkError1", "null"},
          {"dBytesDiscLinkError2", "null"}}},
        {"texts: full width, quote, backslash, controls, bytes past ASCII",
         [](QAVPD801& n) {
             // Eight bytes are copied without a terminator. The text passes through two escapings:
             // the layout turns the backslash into \x5C, and JSON then doubles that new backslash.
             // The quote is left alone by the first and escaped by the second.
             std::memcpy(n.achBrgName, "AB\"\\\x01\x7f\xffZ", 8);
             std::memcpy(n.achSeg1, "0A1", 3);
             // The text ends at the NUL, so the C behind it must not appear.
             std::memcpy(n.achSeg2, "B\0C", 3);
         },
         {{"achBrgName", R"("AB\"\\x5C\\x01\\x7F\\xFFZ")"},
          {"achSeg1", R"("0A1")"},
          {"achSeg2", R"("B")"}}},
    };
    for (const Case& c : cases) {
        QAVPD801 n{};
        c.set(n);
        const auto* bytes = reinterpret_cast<const uint8_t*>(&n);
        std::string line;
        // The line number is the largest 64-bit value, which a signed conversion would spoil. With
        // true as the last argument the decoded fields follow the raw bytes; the calls with false
        // further down give the raw bytes only.
        bp::append_notification_line(line, 18446744073709551615u, 3, bytes, sizeof n, true);
        // The same line made field by field through the layout's readers.
        std::string want = "{\"line\": 18446744073709551615, \"type\": 3, \"raw\": \"" +
                           svc::hex::encode({bytes, sizeof n}) + "\"";
        for (const auto& f : layout::notification_fields()) {
            want += ", \"" + std::string(f.name) + "\": ";
            if (f.type == layout::Type::Text)
                bp::append_json_string(want, layout::text(f, bytes));
            else if (f.type == layout::Type::F64 && !std::isfinite(layout::real(f, bytes)))
                want += "null";
            else
                want += layout::display(f, bytes);
        }
        want += "}\n";
        EXPECT_EQ(line, want) << c.what;
        // The separators on both sides make the value match whole, so 0 is not found inside 0.5. A
        // field listed in want must therefore not be the last of the line, which is followed by a
        // brace instead of a comma.
        for (const auto& [field, value] : c.want)
            EXPECT_NE(line.find(", \"" + std::string(field) + "\": " + value + (", "), 0),
                      std::string::npos)
                << c.what << ": " << field << " " << value << "\n"
                << line;
    }
    // Another type: its raw bytes only; none: an empty raw.
    std::string other;
    const uint8_t some[] = {0x00, 0xAB, 0xFF};
    bp::append_notification_line(other, 0, 7, some, sizeof some, false);
    // A null pointer goes with a length of 0. Both calls write to the same string, so the second
    // must add to it and not replace the first line.
    bp::append_notification_line(other, 1, 65535, nullptr, 0, false);
    EXPECT_EQ(other,
              "{\"line\": 0, \"type\": 7, \"raw\": \"00ABFF\"}\n"
              "{\"line\": 1, \"type\": 65535, \"raw\": \"\"}\n");
#undef PUT
}

// A commit that the lock or the disk stops keeps the batch and what the sink
// holds: nothing is counted, claimed or dropped until a later commit of the
// same batch succeeds; give_up() then loses it, naming the lines.
TEST_F(RunLoopTest, RetryableCommitKeepsTheBatchUntilItSucceedsOrIsGivenUp) {
    // With a single two-port bridge all reports belong to one log, so just the first is kept as a
    // base and six reports make five records.
    sim::SimOptions o;
    o.twoport = 1;
    o.multiport = 0;
    o.hours = 2;
    o.interval = 900;
    std::string directory, capture, error;
    ASSERT_TRUE(sim::simulate_text(o, directory, capture, nullptr, error)) << error;
    ASSERT_TRUE(svc::dir::load_text(directory, error)) << error;
    std::vector<std::string> reports;
    for (const std::string& l : SplitLines(capture))
        if (l.rfind("{\"time\"", 0) == 0) reports.push_back(l);
    ASSERT_GE(reports.size(), 6u);
    struct CountingSink final : bp::RunSink {
        size_t outcomes = 0, committed_calls = 0, lost_calls = 0;
        void outcome(const bp::LineOutcome&) override { outcomes++; }
        void notification(bp::ReplyTag, uint64_t, const svc::notify::Notification&) override {}
        void committed() override { committed_calls++; }
        void lost() override { lost_calls++; }
    };
    bp::Library lib;
    lib.pnpfn = _PNPFN;
    lib.pnpfnmp = _PNPFNMP;
    lib.reset = _PNPFNRESET;
    for (const bool succeed : {true, false}) {
        SCOPED_TRACE(succeed ? "tried again" : "given up");
        _PNPFNRESET();  // the library's history first: it lives in the host heap
        svc::reset_all();
        ASSERT_TRUE(svc::dir::load_text(directory, error)) << error;
        TempDir dir;
        ASSERT_TRUE(dir.ok());
        auto store = svc::sqlite::SqliteStore::open(dir / "perf.db", error);
        ASSERT_TRUE(store) << error;
        store->set_report_to_stderr(false);
        CountingSink sink;
        bp::RunLoop loop(lib, *store, sink);
        bp::Event ev;
        for (size_t i = 0; i < 3; i++) {
            bp::parse_capture_line(reports[i], ev);
            ev.line_no = i + 1;
            loop.act(ev, 1);
        }
        // This first commit succeeds and sets the baseline for the counts below: one committed
        // call, three lines, two records.
        ASSERT_TRUE(loop.commit(error)) << error;
        for (size_t i = 3; i < 6; i++) {
            bp::parse_capture_line(reports[i], ev);
            ev.line_no = i + 1;
            loop.act(ev, 1);
        }
        // Exactly two commits are made to fail, and the loop below uses up both. The later commit
        // of the first run can therefore succeed, and the one refused after give_up() is refused
        // because the batch was given up, not because a failure is still armed.
        svc::sqlite::StoreTestSeam::fail_commits(*store, 2, svc::sqlite::CommitFailure::Full);
        for (int tries = 0; tries < 2; tries++) {
            const bp::CommitResult r = loop.commit(error);
            EXPECT_FALSE(r.ok);
            EXPECT_TRUE(r.retryable);
            EXPECT_STREQ(r.reason, "full");
        }
        EXPECT_EQ(sink.committed_calls, 1u);
        EXPECT_EQ(sink.lost_calls, 0u);
        EXPECT_EQ(loop.stats().lines, 3u) << "the waiting lines count nowhere yet";
        EXPECT_EQ(loop.committed_line(), 3u);
        if (succeed) {
            ASSERT_TRUE(loop.commit(error)) << error;
            EXPECT_EQ(sink.committed_calls, 2u);
            EXPECT_EQ(loop.stats().lines, 6u);
            EXPECT_EQ(store->added(), 5u) << "the first report is kept as a base";
        } else {
            const bp::LostLines lost = loop.give_up();
            // Both ends are included: 4 to 6 is the whole second batch. The loop goes on reporting
            // the same range through lost().
            EXPECT_EQ(lost.first, 4u);
            EXPECT_EQ(lost.last, 6u);
            EXPECT_EQ(loop.lost().first, 4u);
            EXPECT_EQ(loop.lost().last, 6u);
            EXPECT_EQ(sink.lost_calls, 1u);
            EXPECT_EQ(loop.stats().lines, 3u);
            EXPECT_TRUE(store->failed());
            EXPECT_FALSE(loop.commit(error)) << "the store is not used again";
            // Three committed reports less the base leave two records; nothing of the lost batch
            // is added.
            EXPECT_EQ(store->added(), 2u);
        }
        // Six in both runs: trying a commit again does not send the outcomes a second time, and
        // giving up does not take back those already sent.
        EXPECT_EQ(sink.outcomes, 6u);
    }
}

}  // namespace
