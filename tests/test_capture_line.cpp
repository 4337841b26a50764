// Capture lines taken apart: every refusal with its exact message (of a
// JSON syntax fault, our part and the library's detail there), the lines
// that are skipped, and the events of good lines, which must come out the
// same whichever way (the plain fast path or full JSON) a line is read.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bridgeperf/run/capture_line.h"
#include "bridgeperf/run/line_splitter.h"

namespace {

using bp::Event;
using bp::parse_capture_line;

// A report line of bridge 1 with the given time, kind and hex.
std::string Report(const std::string& time, const std::string& kind, const std::string& hex) {
    // The three texts are pasted in as they are, with no escaping, so a caller can pass a JSON
    // escape or a raw NUL byte and have it reach the parser. A caller must therefore escape any
    // quote or backslash that is meant as plain text. With kind twoport and hex "0004 8509" the
    // line is 86 bytes long, and the NUL positions expected further down count on that.
    return "{\"time\": \"" + time + "\", \"bridge\": 1, \"kind\": \"" + kind +
           "\", \"report\": \"" + hex + "\"}";
}
// Each of these three helpers varies one field and keeps the others good, so a refusal can only be
// about the field the test changed. In "0004 8509" the first two bytes are the report's length, 4,
// which counts itself as well as the two bytes after it.
std::string WithTime(const std::string& time) { return Report(time, "twoport", "0004 8509"); }
std::string WithKind(const std::string& kind) {
    return Report("1994-03-07 08:15:00", kind, "0004 8509");
}
std::string WithHex(const std::string& hex) {
    return Report("1994-03-07 08:15:00", "twoport", hex);
}

// The refusal of a line that is not JSON: our words, then the JSON library's
// own account of the fault, whose wording is the library's (it changes from
// one version to the next), so only its presence is held: something after
// our part, without the library's exception id.
const std::string kNotJson = "not valid JSON: ";
// Only a want equal to the bare prefix is checked loosely. A want that goes on after the prefix
// must match to the last byte, like every other refusal. The line argument serves the failure
// message alone, so a caller may pass a short name in its place. A failed ASSERT leaves this
// helper but not the test that called it, so the caller's loop goes on to its next case.
void ExpectRefusal(const std::string& got, const std::string& want, const std::string& line) {
    if (want != kNotJson) {
        EXPECT_EQ(got, want) << line;
        return;
    }
    // With a start position of 0, rfind can match only at the very front, so this asks whether got
    // begins with the prefix. It has to be an ASSERT: substr below would throw if got were shorter
    // than the prefix.
    ASSERT_EQ(got.rfind(kNotJson, 0), 0u) << line << ": " << got;
    const std::string detail = got.substr(kNotJson.size());
    // The floor of ten bytes tells an account of the fault from an empty or near-empty tail
    // without holding any of its wording.
    EXPECT_GE(detail.size(), 10u) << line << ": the library's detail is missing: " << got;
    EXPECT_EQ(detail.find("[json.exception"), std::string::npos) << line << ": " << got;
}

// One line and the whole text it must be refused with, or kNotJson alone where the text after the
// prefix is left to the library.
struct Refusal {
    std::string line;
    std::string error;
};

TEST(CaptureLine, RefusedLinesSayExactlyWhatIsWrong) {
    // Ends inside an open quote, so the refused time follows directly. A bad form and an
    // impossible date both begin this way. The quoted time is cut to 40 characters: sixty ones
    // come back as forty.
    const std::string no_date = "field \"time\": \"";
    const std::vector<Refusal> cases = {
        // Not one JSON object.
        {"{\"time\": ", kNotJson},
        {"{\"a\":1}{\"b\":2}", kNotJson},
        {"{\"time\": \"1994-03-07 08:15:00\"} x", kNotJson},
        {"[1, 2]", "expected a JSON object"},
        {"42", "expected a JSON object"},
        {"{}",
         "not a capture event (expected \"report\", \"status_flags\", \"date_format\" or "
         "\"reset\")"},
        {"{\"colour\": 3}",
         "not a capture event (expected \"report\", \"status_flags\", \"date_format\" or "
         "\"reset\")"},
        {"{\"reset\": true, \"status_flags\": 0}",
         "one event a line, this one holds status_flags and reset"},
        {"{\"reset\": true, \"status_flags\": 0, \"date_format\": 1}",
         "one event a line, this one holds status_flags and date_format and reset"},
        {"{\"time\": \"x\", \"reset\": true}", "one event a line, this one holds report and reset"},
        // Fields missing or of the wrong type, in the order they are checked.
        {"{\"bridge\": 1, \"kind\": \"twoport\", \"report\": \"0004 8509\"}",
         "missing field \"time\""},
        {"{\"time\": \"1994-03-07 08:15:00\", \"kind\": \"twoport\", \"report\": \"0004 8509\"}",
         "missing field \"bridge\""},
        {"{\"time\": \"1994-03-07 08:15:00\", \"bridge\": 1, \"report\": \"0004 8509\"}",
         "missing field \"kind\""},
        {"{\"time\": \"1994-03-07 08:15:00\", \"bridge\": 1, \"kind\": \"twoport\"}",
         "missing field \"report\""},
        {"{\"time\": 5, \"bridge\": 1, \"kind\": \"twoport\", \"report\": \"0004 8509\"}",
         "field \"time\": expected a string"},
        {"{\"time\": \"1994-03-07 08:15:00\", \"bridge\": -1, \"kind\": \"twoport\", \"report\": "
         "\"0004 8509\"}",
         "field \"bridge\": expected a whole number from 0 to 4294967295"},
        {"{\"time\": \"1994-03-07 08:15:00\", \"bridge\": 01, \"kind\": \"twoport\", \"report\": "
         "\"0004 8509\"}",
         kNotJson},
        {"{\"time\": \"1994-03-07 08:15:00\", \"bridge\": 1e2, \"kind\": \"twoport\", \"report\": "
         "\"0004 8509\"}",
         "field \"bridge\": expected a whole number from 0 to 4294967295"},
        {"{\"time\": \"1994-03-07 08:15:00\", \"bridge\": 1.5, \"kind\": \"twoport\", \"report\": "
         "\"0004 8509\"}",
         "field \"bridge\": expected a whole number from 0 to 4294967295"},
        {"{\"time\": \"1994-03-07 08:15:00\", \"bridge\": 4294967296, \"kind\": \"twoport\", "
         "\"report\": \"0004\"}",
         "field \"bridge\": 4294967296 is above 4294967295"},
        {"{\"time\": \"1994-03-07 08:15:00\", \"bridge\": 1, \"kind\": 2, \"report\": \"0004 "
         "8509\"}",
         "field \"kind\": expected a string"},
        {"{\"time\": \"1994-03-07 08:15:00\", \"bridge\": 1, \"kind\": \"twoport\", \"report\": 7}",
         "field \"report\": expected a string"},
        // The kind, then the time, then the hex and its length.
        {WithKind("fourport"),
         "field \"kind\": \"fourport\" is neither \"twoport\" nor \"multiport\""},
        {WithKind("TwoPort"),
         "field \"kind\": \"TwoPort\" is neither \"twoport\" nor \"multiport\""},
        {WithKind(std::string(80, 'x')), "field \"kind\": \"" + std::string(40, 'x') +
                                             "\" is neither \"twoport\" nor \"multiport\""},
        {Report("x", "fourport", "zz"),
         "field \"kind\": \"fourport\" is neither \"twoport\" nor \"multiport\""},
        {WithTime("1994-02-29 08:15:00"),
         no_date + "1994-02-29 08:15:00\" is no valid date (no such day in that month)"},
        {WithTime("1900-02-29 00:00:00"),
         no_date + "1900-02-29 00:00:00\" is no valid date (no such day in that month)"},
        {WithTime("1994-04-31 00:00:00"),
         no_date + "1994-04-31 00:00:00\" is no valid date (no such day in that month)"},
        {WithTime("1994-13-01 00:00:00"),
         no_date + "1994-13-01 00:00:00\" is no valid date (no such month)"},
        {WithTime("1994-00-10 00:00:00"),
         no_date + "1994-00-10 00:00:00\" is no valid date (no such month)"},
        {WithTime("0000-01-01 00:00:00"),
         no_date + "0000-01-01 00:00:00\" is no valid date (year 0)"},
        {WithTime("1994-03-07 24:00:00"),
         no_date + "1994-03-07 24:00:00\" is no valid date (no such time of day)"},
        {WithTime("1994-03-07 23:60:00"),
         no_date + "1994-03-07 23:60:00\" is no valid date (no such time of day)"},
        {WithTime("1994-03-07 23:59:60"),
         no_date + "1994-03-07 23:59:60\" is no valid date (no such time of day)"},
        {WithTime("7 March 1994"),
         no_date + "7 March 1994\" is not of the form YYYY-MM-DD HH:MM:SS"},
        {WithTime("1994-3-7 8:15:00"),
         no_date + "1994-3-7 8:15:00\" is not of the form YYYY-MM-DD HH:MM:SS"},
        {WithTime("1994-03-07T08:15:00"),
         no_date + "1994-03-07T08:15:00\" is not of the form YYYY-MM-DD HH:MM:SS"},
        {WithTime("1994-03-07 08:15:0a"),
         no_date + "1994-03-07 08:15:0a\" is not of the form YYYY-MM-DD HH:MM:SS"},
        {WithTime("1994-03-07 08:15:00 "),
         no_date + "1994-03-07 08:15:00 \" is not of the form YYYY-MM-DD HH:MM:SS"},
        {WithTime(""), no_date + "\" is not of the form YYYY-MM-DD HH:MM:SS"},
        {WithTime(std::string(60, '1')),
         no_date + std::string(40, '1') + "\" is not of the form YYYY-MM-DD HH:MM:SS"},
        {WithHex("0004 85G9"), "field \"report\": not hexadecimal: 'G' at position 8"},
        {WithHex("zz"), "field \"report\": not hexadecimal: 'z' at position 1"},
        {WithHex("0004 85\\u00e99"), "field \"report\": not hexadecimal: byte 0xC3 at position 8"},
        {WithHex("0004 850"), "field \"report\": an odd number of hexadecimal digits"},
        {WithHex("00"), "field \"report\": 1 bytes, too short for the 2-byte length"},
        {WithHex(""), "field \"report\": 0 bytes, too short for the 2-byte length"},
        {WithHex("0030 8509 0000"), "field \"report\": the report declares 48 bytes, 6 are given"},
        {WithHex("0002 85"), "field \"report\": the report declares 2 bytes, 3 are given"},
        // Settings out of range.
        {"{\"status_flags\": 65536}", "field \"status_flags\": 65536 is above 65535"},
        {"{\"status_flags\": -1}",
         "field \"status_flags\": expected a whole number from 0 to 65535"},
        {"{\"date_format\": \"iso\"}",
         "field \"date_format\": expected a whole number from 0 to 255"},
        {"{\"date_format\": 256}", "field \"date_format\": 256 is above 255"},
        {"{\"reset\": false}", "field \"reset\": expected true"},
        {"{\"reset\": 1}", "field \"reset\": expected true"},
    };
    Event ev;  // one event for every line, as the reader reuses them
    for (const Refusal& c : cases) {
        // Puts ev back to Report before each bad line. Without this step the Refuse left by the
        // previous case would satisfy the type check even if the parser never set the type.
        parse_capture_line(WithHex("0004 8509") /* a good report first */, ev);
        ASSERT_EQ(ev.type, Event::Type::Report);
        parse_capture_line(c.line, ev);
        EXPECT_EQ(ev.type, Event::Type::Refuse) << c.line;
        ExpectRefusal(ev.error, c.error, c.line);
    }
}

// Lines made to cost the host: too long, too deep, or more than one object.
// Each is refused by a check that keeps none of it, and the lines just inside
// each bound are still taken, whichever way they are read.
TEST(CaptureLine, HostileLinesAreRefusedAndLinesJustInsideTheBoundsTaken) {
    const size_t max = bp::kMaxLineBytes;
    // The 86-byte line that the padded and NUL cases are built from. Both padding helpers subtract
    // from the size asked for, so that size must not be smaller than what they start with, or the
    // unsigned difference wraps round to a huge count.
    const std::string good = WithHex("0004 8509");
    // The plain report line padded with trailing blanks (the fast path), or
    // with an ignored field (the JSON way), to size bytes.
    auto blanks = [&](size_t size) { return good + std::string(size - good.size(), ' '); };
    // Drops the closing brace, opens one more field and fills it with x up to the size. The 2
    // taken off is room for the final quote and brace: the head is 95 bytes, so size 1048576 gets
    // 1048479 x and comes out exact.
    auto field = [&](size_t size) {
        std::string head = good.substr(0, good.size() - 1) + ", \"pad\": \"";
        return head + std::string(size - head.size() - 2, 'x') + "\"}";
    };
    // A reset line whose arrays bring it to depth levels in all.
    auto arrays = [](unsigned depth) {
        // The outer object is itself one level, so depth - 1 arrays are opened: arrays(16) has 15
        // brackets inside the object and is taken, arrays(17) has 16 and is refused. A depth of 0
        // would wrap round.
        return "{\"reset\": true, \"x\": " + std::string(depth - 1, '[') +
               std::string(depth - 1, ']') + "}";
    };
    std::string objects;  // 17 objects, one inside the other
    for (int i = 0; i < 17; i++) objects += "{\"a\": ";
    objects += '1';  // not "1" + a string: GCC 12 warns (-Wrestrict) about it at -O3
    objects.append(17, '}');
    // Built by count, because a "\0" literal turned into a std::string stops at its first NUL and
    // would add nothing to the lines below.
    const std::string nul(1, '\0');
    // The numbers are written out and not computed from max, so a change of kMaxLineBytes fails
    // here until the text is brought into line with it.
    const std::string too_long =
        "the line has 1048577 bytes, more than the 1048576 (1 MiB) a line may have";
    // The order of the checks shows in the table: 5 MiB of opening braces is refused for its
    // length, though it is too deep as well, while exactly 1 MiB of opening brackets passes the
    // length check and is refused for depth, not for being no object.
    const std::string too_deep = "nested deeper than 16 levels";
    // what names the case in failure messages, since a line here can be megabytes long. error is
    // compared only for refusals and stays empty for lines that are taken.
    struct Case {
        const char* what;
        std::string line;
        Event::Type type;
        std::string error;
    };
    // The quoted end of a token is at most 40 bytes. After a hundred a, the control byte is shown
    // as the 8 characters <U+0001>, which leaves room for 32 a. In the split-character case the
    // last 40 bytes are the second byte of the two-byte character, 38 b and 0xFF; the stray second
    // byte is dropped, so the quote starts at the first b. Columns count from 1: 10 bytes of
    // opening and 100 a put the control byte at 111. NUL positions do too: the 86-byte good line
    // has its NUL at 87.
    const std::vector<Case> cases = {
        {"at the limit, plain", blanks(max), Event::Type::Report, ""},
        {"one over, plain", blanks(max + 1), Event::Type::Refuse, too_long},
        {"at the limit, with a field", field(max), Event::Type::Report, ""},
        {"one over, with a field", field(max + 1), Event::Type::Refuse, too_long},
        {"far over", std::string(5 * max, '{'), Event::Type::Refuse,
         "the line has 5242880 bytes, more than the 1048576 (1 MiB) a line may have"},
        {"1 MiB of [", std::string(max, '['), Event::Type::Refuse, too_deep},
        {"16 levels", arrays(16), Event::Type::Reset, ""},
        {"17 levels", arrays(17), Event::Type::Refuse, too_deep},
        {"17 objects", objects, Event::Type::Refuse, too_deep},
        {"brackets in a string", "{\"reset\": true, \"x\": \"" + std::string(40, '[') + "\"}",
         Event::Type::Reset, ""},
        {"keys below the top are no events", "{\"x\": {\"status_flags\": 1}, \"reset\": true}",
         Event::Type::Reset, ""},
        {"trailing blanks", good + " \t \r", Event::Type::Report, ""},
        {"a brace after the object", good + "}", Event::Type::Refuse, kNotJson},
        {"NUL after the object", good + nul, Event::Type::Refuse, "a NUL byte at position 87"},
        {"NUL and an object after it", "{\"reset\": true}" + nul + "{\"x\": 1}",
         Event::Type::Refuse, "a NUL byte at position 16"},
        {"NUL in a string", WithHex("0004" + nul + "8509"), Event::Type::Refuse,
         "a NUL byte at position 80"},
        // The parser's message quotes the token it stopped in: only its end.
        {"a control byte after a long string", "{\"time\": \"" + std::string(100, 'a') + "\x01",
         Event::Type::Refuse,
         "not valid JSON: parse error at line 1, column 111: syntax error while parsing value - "
         "invalid string: control character U+0001 (SOH) must be escaped to \\u0001; "
         "last read: '..." +
             std::string(32, 'a') + "<U+0001>'"},
        {"a string without its end", "{\"x\": \"" + std::string(max - 8, 'a'), Event::Type::Refuse,
         "not valid JSON: parse error at line 1, column 1048576: syntax error while parsing value "
         "- invalid string: missing closing quote; last read: '..." +
             std::string(40, 'a') + "'"},
        {"a cut that would split a character", "{\"x\": \"\xc3\xa9" + std::string(38, 'b') + "\xff",
         Event::Type::Refuse,
         "not valid JSON: parse error at line 1, column 48: syntax error while parsing value - "
         "invalid string: ill-formed UTF-8 byte; last read: '..." +
             std::string(38, 'b') + "\xff'"},
    };
    Event ev;
    for (const Case& c : cases) {
        parse_capture_line(c.line, ev);
        EXPECT_EQ(ev.type, c.type) << c.what << ": " << ev.error;
        if (c.type == Event::Type::Refuse) {
            // Passes the case's name where the line would go, which keeps a megabyte of padding
            // out of the failure output.
            ExpectRefusal(ev.error, c.error, c.what);
        }
        if (c.type == Event::Type::Report) {
            // The length bytes 00 04 stay in the event's report; they are not stripped. The same
            // four bytes are expected with blanks at the end and with an extra field.
            EXPECT_EQ(ev.report, (std::vector<uint8_t>{0x00, 0x04, 0x85, 0x09})) << c.what;
        }
    }
}

TEST(CaptureLine, BlankLinesAndCommentsAreSkipped) {
    // Blanks may stand before the #, and what follows it is not looked at: the last line holds a
    // good reset object and is still skipped.
    for (const char* line :
         {"", "   ", "\t", "\r", " \t\r", "#", "# a comment", "\t # indented {\"reset\": true}"}) {
        Event ev;
        // Starts from a type other than Skip, so the check passes only if the parser itself wrote
        // Skip.
        ev.type = Event::Type::Reset;
        parse_capture_line(line, ev);
        EXPECT_EQ(ev.type, Event::Type::Skip) << '"' << line << '"';
    }
}

TEST(CaptureLine, SettingsCarryTheirValue) {
    struct Case {
        const char* line;
        Event::Type type;
        uint64_t value;
    } cases[] = {
        {"{\"status_flags\": 64}", Event::Type::StatusFlags, 64},
        {"{\"status_flags\": 65535}", Event::Type::StatusFlags, 65535},
        {"{\"date_format\": 0}", Event::Type::DateFormat, 0},
        {"{\"date_format\": 255, \"note\": \"other fields are ignored\"}", Event::Type::DateFormat,
         255},
        {"{\"reset\": true}\r", Event::Type::Reset, 0},
    };
    for (const Case& c : cases) {
        Event ev;
        parse_capture_line(c.line, ev);
        EXPECT_EQ(ev.type, c.type) << c.line;
        // A reset carries no value to compare; the 0 in its row only fills the column.
        if (c.type != Event::Type::Reset) {
            EXPECT_EQ(ev.value, c.value) << c.line;
        }
    }
}

// The report lines that a capture holds, in the many shapes JSON allows.
// Each gives the same event: the plain ones through the fast path, the
// others (escapes, other fields, a carriage return) the full JSON way.
TEST(CaptureLine, ReportLinesGiveTheSameEventWhicheverWayTheyAreRead) {
    const std::vector<std::string> lines = {
        "{\"time\": \"1992-06-15 12:30:45\", \"bridge\": 4000000000, \"kind\": \"multiport\", "
        "\"report\": \"0006 8520 ABcd\"}",
        "{\"report\":\"000685 "
        "20abcd\",\"kind\":\"multiport\",\"bridge\":4000000000,\"time\":\"1992-06-15 12:30:45\"}",
        "{\"report\":\"000685 "
        "20ab\\tcd\",\"kind\":\"multiport\",\"bridge\":4000000000,\"time\":\"1992-06-15 "
        "12:30:45\"}",
        " \t{ \"time\" : \"1992-06-15 12:30:45\" , \"bridge\" : 4000000000 , \"kind\" : "
        "\"multiport\" , "
        "\"report\" : \"00068520ABCD\" } \t",
        "{\"time\": \"1992-06-15 12:30:45\", \"bridge\": 4000000000, \"kind\": \"multiport\", "
        "\"report\": \"00068520ABCD\"}\r",
        "{\"time\": \"1992-06-15 12:30:4\\u0035\", \"bridge\": 4000000000, \"kind\": "
        "\"multi\\u0070ort\", "
        "\"report\": \"00068520ABCD\"}",
        "{\"time\": \"1992-06-15 12:30:45\", \"bridge\": 4000000000, \"kind\": \"multiport\", "
        "\"report\": \"00068520ABCD\", "
        "\"source\": \"caf\xc3\xa9\"}",
    };
    for (const std::string& line : lines) {
        Event ev, json;
        parse_capture_line(line, ev);
        // Calls the JSON way directly, even for lines that the first call may read by the fast
        // path, so that the report bytes of the two can be held against each other.
        bp::parse_capture_line_json(line, json);
        EXPECT_EQ(json.report, ev.report) << line << ": " << json.error;
        ASSERT_EQ(ev.type, Event::Type::Report) << line << ": " << ev.error;
        EXPECT_EQ(ev.kind, svc::db::Kind::MultiPort) << line;
        EXPECT_EQ(ev.bridge, 4000000000u) << line;
        EXPECT_EQ(ev.report, (std::vector<uint8_t>{0x00, 0x06, 0x85, 0x20, 0xAB, 0xCD})) << line;
        const sTIMESTAMP& t = ev.ts;
        // Gathered in one vector so that a failure prints the whole time at once; the last entry
        // holds the reserved field to 0.
        EXPECT_EQ(std::vector<unsigned>({t.GbfUserYear, t.GbfUserMonth, t.GbfUserDay, t.GbfUserHour,
                                         t.GbfUserMin, t.GbfUserSec, t.Rsvd}),
                  std::vector<unsigned>({1992, 6, 15, 12, 30, 45, 0}))
            << line;
    }
    // The bridge number's edges, on both ways.
    for (const char* bridge : {"0", "4294967295"}) {
        // The empty extra leaves the line plain, while the ignored field x sends it the full JSON
        // way, so each edge number is read by both.
        for (const char* extra : {"", ", \"x\": null"}) {
            Event ev;
            parse_capture_line(std::string("{\"time\": \"2000-02-29 23:59:59\", \"bridge\": ") +
                                   bridge + ", \"kind\": \"twoport\", \"report\": \"0002\"" +
                                   extra + "}",
                               ev);
            // The line also holds two other edges: 29 February 2000 is a valid day, as 2000
            // divides by 400, and "0002" is the shortest report, nothing but its own length.
            ASSERT_EQ(ev.type, Event::Type::Report) << bridge << extra << ": " << ev.error;
            EXPECT_EQ(ev.bridge, std::stoul(bridge));
            EXPECT_EQ(ev.kind, svc::db::Kind::TwoPort);
        }
    }
}

// The line splitter that every reader of capture lines uses: the same lines,
// whichever chunks the bytes come in (one byte at a time included).
struct SplitLine {
    Event::Type type;
    // Bytes before the newline, a carriage return included: the 15-byte reset line ended by CR LF
    // has length 16.
    uint64_t length;
    std::string error;  // of a refusal, its start
    bool last = false;  // handed over at the end of the input, no newline after it
};

// Feeds input to a LineSplitter in pieces of at most chunk bytes and gathers what it hands over.
// take reports how many bytes it used and whether a line ended, and each ended line is collected
// before more bytes go in. chunk must not be 0, or the outer loop would never advance.
std::vector<SplitLine> Split(const std::string& input, size_t chunk) {
    bp::LineSplitter split(4096);
    std::vector<SplitLine> lines;
    auto hand_over = [&](bool last) {
        // The length is read before take_event, so the test does not depend on it outlasting that
        // call. Type and error are filled in from the event afterwards.
        SplitLine l{Event::Type::Skip, split.length(), "", last};
        Event ev;
        split.take_event(ev);
        l.type = ev.type;
        // Forty characters are enough to tell refusals apart, and long_error in the test below is
        // cut to the same length.
        l.error = ev.error.substr(0, 40);
        lines.push_back(l);
    };
    for (size_t at = 0; at < input.size();) {
        const size_t n = std::min(chunk, input.size() - at);
        // One piece may hold several lines, and take may stop at the end of one with bytes left
        // over, so it is called again on the rest until the piece is used up.
        for (size_t used = 0; used < n;) {
            // Cleared for every call, so that a line end seen earlier cannot be counted twice.
            bool ended = false;
            used += split.take(input.data() + at + used, n - used, ended);
            if (ended) hand_over(false);
        }
        at += n;
    }
    // end says whether a line without a newline was still waiting. Input that stops right after a
    // newline, or is empty, gives no extra line.
    if (split.end()) hand_over(true);
    EXPECT_FALSE(split.unfinished());
    EXPECT_FALSE(split.end()) << "the end hands over a line once";
    return lines;
}

TEST(LineSplitter, CutsLinesAtNewlinesWithinTheBound) {
    const std::string reset = "{\"reset\": true}";
    const uint64_t r = reset.size();
    // A line of exactly the bound, whole only if it was held whole.
    const std::string reset_at_bound = reset + std::string(bp::kMaxLineBytes - r, ' ');
    // The first 40 characters of the refusal, the cut that Split makes.
    const std::string long_error = "the line has 1048577 bytes, more than th";
    struct Case {
        const char* name;
        std::string input;
        std::vector<SplitLine> lines;
    };
    // Empty lines are handed over too, as Skip, so a reader can keep count of lines: "\n\r\n"
    // gives lengths 0 and 1. The bound covers the carriage return but not the newline: 1048576
    // bytes and a newline are kept, while the same bytes with CR LF make 1048577 and are refused.
    const std::vector<Case> cases = {
        {"LF and CR LF",
         reset + "\n" + reset + "\r\n",
         {{Event::Type::Reset, r, ""}, {Event::Type::Reset, r + 1, ""}}},
        {"empty lines",
         "\n\r\n" + reset + "\n\n",
         {{Event::Type::Skip, 0, ""},
          {Event::Type::Skip, 1, ""},
          {Event::Type::Reset, r, ""},
          {Event::Type::Skip, 0, ""}}},
        {"a last line without a newline",
         reset + "\n" + reset,
         {{Event::Type::Reset, r, ""}, {Event::Type::Reset, r, "", true}}},
        {"a last line of a carriage return alone", "\r", {{Event::Type::Skip, 1, "", true}}},
        {"nothing", "", {}},
        {"a line at the bound is kept",
         reset_at_bound + "\n" + reset + "\n",
         {{Event::Type::Reset, bp::kMaxLineBytes, ""}, {Event::Type::Reset, r, ""}}},
        {"one byte past it is refused by its length, and the next line is read",
         std::string(bp::kMaxLineBytes + 1, 'x') + "\n" + reset + "\n",
         {{Event::Type::Refuse, bp::kMaxLineBytes + 1, long_error}, {Event::Type::Reset, r, ""}}},
        {"its carriage return counts",
         reset_at_bound + "\r\n",
         {{Event::Type::Refuse, bp::kMaxLineBytes + 1, long_error}}},
        {"a too long last line without a newline",
         std::string(bp::kMaxLineBytes + 1, '{'),
         {{Event::Type::Refuse, bp::kMaxLineBytes + 1, long_error, true}}},
    };
    for (const Case& c : cases) {
        // Chunks of 7 cut the 15-byte reset line in the middle. The bound is 16 times 65536, so a
        // line at the bound fills its chunks exactly and its newline opens the next one. The last
        // size hands over the whole input in one go, and its + 1 keeps it above 0 for the empty
        // input.
        for (const size_t chunk : {size_t(1), size_t(7), size_t(65536), c.input.size() + 1}) {
            // One byte at a time, only for the short inputs.
            if (chunk == 1 && c.input.size() > 4096) continue;
            // Set before Split is called, so the checks inside Split name the case and chunk size
            // as well.
            SCOPED_TRACE(std::string(c.name) + ", chunks of " + std::to_string(chunk));
            const std::vector<SplitLine> got = Split(c.input, chunk);
            // An ASSERT, because the loop below indexes c.lines by the count in got.
            ASSERT_EQ(got.size(), c.lines.size());
            for (size_t i = 0; i < got.size(); i++) {
                SCOPED_TRACE("line " + std::to_string(i + 1));
                EXPECT_EQ(got[i].type, c.lines[i].type) << got[i].error;
                EXPECT_EQ(got[i].length, c.lines[i].length);
                EXPECT_EQ(got[i].error, c.lines[i].error);
                EXPECT_EQ(got[i].last, c.lines[i].last);
            }
        }
    }
}

}  // namespace
