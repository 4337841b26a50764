// Fuzzes the capture line parser: the input is one line (its newline taken
// off by the reader).  Besides crashes, leaks and undefined behaviour, it
// checks that
// - the fast path and the full JSON way agree: the same event, every field,
//   or the same refusal with the same text;
// - an event reused from the line before gives what a fresh one gives, in
//   the fields of the line's type;
// - a refusal says why, in a message of bounded length, and only a refusal
//   has a message;
// - a report holds what its hex can give (at most half the line's bytes),
//   declares its own length, and has a real date and a known kind.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "bridgeperf/run/capture_line.h"

namespace {

// The longest refusal: messages quote parts of the line, never all of it.
constexpr size_t kMaxError = 400;

[[noreturn]] void violation(const char* what, std::string_view line, const bp::Event& a,
                            const bp::Event& b) {
    fprintf(stderr, "invariant violated: %s\n  line (%zu bytes): %.*s\n", what, line.size(),
            int(line.size() > 300 ? 300 : line.size()), line.data());
    fprintf(stderr, "  first: type %d error %s\n  second: type %d error %s\n", int(a.type),
            a.error.c_str(), int(b.type), b.error.c_str());
    abort();
}

bool same_time(const sTIMESTAMP& x, const sTIMESTAMP& y) {
    return x.GbfUserYear == y.GbfUserYear && x.GbfUserMonth == y.GbfUserMonth &&
           x.GbfUserDay == y.GbfUserDay && x.GbfUserHour == y.GbfUserHour &&
           x.GbfUserMin == y.GbfUserMin && x.GbfUserSec == y.GbfUserSec && x.Rsvd == y.Rsvd;
}

// Whether a and b carry the same event: the fields of its type.
bool same_event(const bp::Event& a, const bp::Event& b) {
    using T = bp::Event::Type;
    if (a.type != b.type) return false;
    switch (a.type) {
        case T::Skip:
        case T::Reset:
            return true;
        case T::Refuse:
            return a.error == b.error;
        case T::StatusFlags:
        case T::DateFormat:
            return a.value == b.value;
        case T::Report:
            return a.kind == b.kind && a.bridge == b.bridge && same_time(a.ts, b.ts) &&
                   a.report == b.report;
    }
    return false;
}

// Whether two fresh events came out the same in every field.
bool same_fields(const bp::Event& a, const bp::Event& b) {
    return a.type == b.type && a.line_no == b.line_no && a.value == b.value && a.kind == b.kind &&
           a.bridge == b.bridge && same_time(a.ts, b.ts) && a.report == b.report &&
           a.error == b.error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The line in a buffer of exactly its size, so that a read past it is caught.
    char* buf = static_cast<char*>(malloc(size ? size : 1));
    if (size) memcpy(buf, data, size);
    const std::string_view line(buf, size);

    bp::Event fast, json;
    bp::parse_capture_line(line, fast);
    bp::parse_capture_line_json(line, json);
    if (!same_fields(fast, json))
        violation("the fast path and the JSON way differ", line, fast, json);

    // The event the line before left behind (its report's buffer, its
    // error) must not show through.
    static bp::Event reused;
    bp::parse_capture_line(line, reused);
    if (!same_event(reused, fast))
        violation("a reused event differs from a fresh one", line, reused, fast);

    using T = bp::Event::Type;
    if ((fast.type == T::Refuse) != !fast.error.empty())
        violation("a refusal without a message, or a message without a refusal", line, fast, json);
    if (fast.error.size() > kMaxError)
        violation("a refusal's message is too long", line, fast, json);
    if (fast.type == T::StatusFlags && fast.value > 0xFFFF)
        violation("status flags above 16 bits", line, fast, json);
    if (fast.type == T::DateFormat && fast.value > 0xFF)
        violation("a date format above 8 bits", line, fast, json);
    if (fast.type == T::Report) {
        const auto& r = fast.report;
        if (r.size() < 2 || r.size() > size / 2 || (size_t(r[0]) << 8 | r[1]) != r.size())
            violation("a report of the wrong length", line, fast, json);
        const sTIMESTAMP& t = fast.ts;
        if (t.GbfUserYear < 1 || t.GbfUserYear > 9999 || t.GbfUserMonth < 1 ||
            t.GbfUserMonth > 12 || t.GbfUserDay < 1 || t.GbfUserDay > 31 || t.GbfUserHour > 23 ||
            t.GbfUserMin > 59 || t.GbfUserSec > 59 || t.Rsvd != 0)
            violation("a report time that is no time", line, fast, json);
        if (fast.kind != svc::db::Kind::TwoPort && fast.kind != svc::db::Kind::MultiPort)
            violation("a report of no kind", line, fast, json);
    }
    free(buf);
    return 0;
}
