// One line of a capture, taken apart: the JSON, the time, the report's hex
// and its declared length, everything that needs no host service.  The
// replay's reader thread runs it, and any other source of capture lines can.
#ifndef PNPFN_BRIDGEPERF_RUN_CAPTURE_LINE_H
#define PNPFN_BRIDGEPERF_RUN_CAPTURE_LINE_H

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "services/perfdb.h"
#include "timestamp/timestamp.h"

namespace bp {

// What the run loop needs to act on a line.  Kept from one line to the next,
// so that the report's buffer keeps its capacity; only the fields of the
// line's type are set.
struct Event {
    enum class Type : uint8_t { Skip, Refuse, StatusFlags, DateFormat, Reset, Report };
    Type type = Type::Skip;
    uint64_t line_no = 0;  // set by whoever reads the lines
    uint64_t value = 0;    // status_flags, date_format
    svc::db::Kind kind = svc::db::Kind::TwoPort;
    uint32_t bridge = 0;
    sTIMESTAMP ts{};
    std::vector<uint8_t> report;
    std::string error;  // why the line is refused
};

// The most bytes a line may have before its newline.  A longer one is
// refused by its length alone, so a reader can drop it as it goes.
constexpr size_t kMaxLineBytes = size_t(1) << 20;
// Arrays and objects nested deeper than this are refused as soon as the
// parse reaches that depth.
constexpr unsigned kMaxDepth = 16;

// Takes line (without its newline; a carriage return before it is allowed)
// apart into ev: Skip for a blank line or a comment, Refuse with the reason in
// ev.error, or one of the events.  No line makes it hold more than a few times
// the line's own bytes.
void parse_capture_line(std::string_view line, Event& ev);
// The same with the fast path for plain report lines left out: every line
// read the full JSON way.  For the tests and the fuzz target that check that
// both ways give the same event or the same refusal.
void parse_capture_line_json(std::string_view line, Event& ev);
// Refuses in ev a line of length bytes, more than kMaxLineBytes, without
// looking at them.
void refuse_long_line(uint64_t length, Event& ev);

}  // namespace bp

#endif
