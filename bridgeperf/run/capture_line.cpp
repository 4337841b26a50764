// Capture lines: a fast path for the common report line, the full JSON way
// for every other line, and the checks that a report passes before it may
// reach the library.
#include "bridgeperf/run/capture_line.h"

#include <nlohmann/json.hpp>

#include <cstring>

#include "bridgeperf/run/report_time.h"
#include "services/hex.h"
#include "services/record_layout.h"

namespace bp {
namespace {

using json = nlohmann::json;

// A top-level value of a JSON line, as far as the checks need it: its type,
// and its value when it is a whole number, a boolean or a string.
struct Value {
    enum class Type : uint8_t { Missing, Unsigned, Bool, String, Other };
    Type type = Type::Missing;
    uint64_t number = 0;
    bool flag = false;
    std::string text;
};

// What the full JSON way keeps of a line: the top-level values of the keys
// that capture events use (the last one of a key given twice).  Everything
// else is parsed for its syntax and depth and dropped, so that no document
// tree is built for it.
struct JsonLine {
    bool is_object = false;
    Value time, bridge, kind, report, status_flags, date_format, reset;

    Value* slot(std::string_view key) {
        if (key == "time") return &time;
        if (key == "bridge") return &bridge;
        if (key == "kind") return &kind;
        if (key == "report") return &report;
        if (key == "status_flags") return &status_flags;
        if (key == "date_format") return &date_format;
        if (key == "reset") return &reset;
        return nullptr;
    }
};

// The parser's events, kept into a JsonLine.  Stops the parse (false) at a
// syntax error or past kMaxDepth, with the reason in error.
struct LineSax {
    JsonLine& out;
    std::string& error;
    unsigned depth = 0;
    Value* target = nullptr;  // the value of the top-level key just read, if one is kept

    Value* at_top() {
        Value* v = depth == 1 ? target : nullptr;
        target = nullptr;
        return v;
    }
    bool other() {
        if (Value* v = at_top()) v->type = Value::Type::Other;
        return true;
    }
    bool open(bool object) {
        if (depth == 0) out.is_object = object;
        other();
        if (++depth > kMaxDepth) {
            error = "nested deeper than " + std::to_string(kMaxDepth) + " levels";
            return false;
        }
        return true;
    }

    bool null() { return other(); }
    bool boolean(bool b) {
        if (Value* v = at_top()) v->type = Value::Type::Bool, v->flag = b;
        return true;
    }
    bool number_integer(json::number_integer_t) { return other(); }  // only negative ones
    bool number_unsigned(json::number_unsigned_t n) {
        if (Value* v = at_top()) v->type = Value::Type::Unsigned, v->number = n;
        return true;
    }
    bool number_float(json::number_float_t, const json::string_t&) { return other(); }
    bool string(json::string_t& s) {
        if (Value* v = at_top()) v->type = Value::Type::String, v->text = std::move(s);
        return true;
    }
    bool binary(json::binary_t&) { return other(); }
    bool start_object(size_t) { return open(true); }
    bool start_array(size_t) { return open(false); }
    bool end_object() {
        depth--;
        return true;
    }
    bool end_array() {
        depth--;
        return true;
    }
    bool key(json::string_t& k) {
        if (depth == 1) target = out.slot(k);
        return true;
    }
    bool parse_error(size_t, const std::string& token, const json::exception& e) {
        std::string msg = e.what();
        size_t cut = msg.find("] ");
        if (cut != std::string::npos) msg.erase(0, cut + 2);
        // The parser quotes all of the token it was reading, which may be
        // most of the line: only its end, where the parse stopped, is kept.
        constexpr size_t kQuoted = 40;
        const std::string read = "last read: '" + token + "'";
        const size_t at = msg.find(read);
        if (token.size() > kQuoted && at != std::string::npos) {
            size_t from = token.size() - kQuoted;
            while (from < token.size() && (static_cast<unsigned char>(token[from]) & 0xC0) == 0x80)
                from++;  // not inside a UTF-8 sequence
            msg.replace(at, read.size(), "last read: '..." + token.substr(from) + "'");
        }
        error = "not valid JSON: " + msg;
        return false;
    }
};

// The unsigned integer v, at most max; false with error when it is not.
bool get_uint(const Value& v, const char* key, uint64_t max, uint64_t& n, std::string& error) {
    if (v.type == Value::Type::Missing) {
        error = std::string("missing field \"") + key + "\"";
        return false;
    }
    if (v.type != Value::Type::Unsigned) {
        error = std::string("field \"") + key + "\": expected a whole number from 0 to " +
                std::to_string(max);
        return false;
    }
    n = v.number;
    if (n > max) {
        error = std::string("field \"") + key + "\": " + std::to_string(n) + " is above " +
                std::to_string(max);
        return false;
    }
    return true;
}

const std::string* get_string(const Value& v, const char* key, std::string& error) {
    if (v.type == Value::Type::Missing) {
        error = std::string("missing field \"") + key + "\"";
        return nullptr;
    }
    if (v.type != Value::Type::String) {
        error = std::string("field \"") + key + "\": expected a string";
        return nullptr;
    }
    return &v.text;
}

// The report's hex, into out (whose capacity is reused).
bool parse_hex(std::string_view text, std::vector<uint8_t>& out, std::string& error) {
    svc::hex::Fault fault;
    if (svc::hex::decode(text, out, fault)) return true;
    if (fault.position)
        error = "field \"report\": not hexadecimal: " + svc::hex::shown_char(fault.c) +
                " at position " + std::to_string(fault.position);
    else
        error = "field \"report\": an odd number of hexadecimal digits";
    return false;
}

// The bytes that end a plain string: its quote, or what only the full JSON
// way handles (escapes, controls, anything beyond ASCII).
struct PlainEndTable {
    bool v[256];
    constexpr PlainEndTable() : v() {
        for (int i = 0; i < 256; i++) v[i] = i < 0x20 || i >= 0x80 || i == '"' || i == '\\';
    }
};
constexpr PlainEndTable kPlainEnd;

// The four fields of a report line, as the line holds them.
struct ReportFields {
    std::string_view time, kind, hex;
    uint64_t bridge = 0;
};

// The common report line, {"time": "...", "bridge": N, "kind": "...",
// "report": "..."} in any key order, with plain strings and nothing else, is
// taken apart here without building a document.  False for any other line
// (errors included): the full JSON way then gives the messages.
bool split_plain_report(std::string_view s, ReportFields& out) {
    size_t i = 0;
    const size_t n = s.size();
    auto ws = [&] {
        while (i < n && (s[i] == ' ' || s[i] == '\t')) i++;
    };
    auto str = [&](std::string_view& text) {
        if (i >= n || s[i] != '"') return false;
        size_t begin = ++i;
        while (i < n && !kPlainEnd.v[static_cast<unsigned char>(s[i])]) i++;
        if (i >= n || s[i] != '"') return false;  // an escape, a control or a non-ASCII byte
        text = s.substr(begin, i - begin);
        i++;
        return true;
    };
    enum : unsigned { kBridge = 1, kTime = 2, kKind = 4, kHex = 8, kAll = 15 };
    ws();
    if (i >= n || s[i] != '{') return false;
    i++;
    unsigned seen = 0;
    for (;;) {
        ws();
        std::string_view key;
        if (!str(key)) return false;
        ws();
        if (i >= n || s[i] != ':') return false;
        i++;
        ws();
        if (key == "bridge") {
            // A plain JSON number of at most ten digits: no sign, no leading
            // zero, no fraction or exponent.
            if (i >= n || s[i] < '0' || s[i] > '9') return false;
            if (s[i] == '0' && i + 1 < n && s[i + 1] >= '0' && s[i + 1] <= '9') return false;
            uint64_t v = 0;
            for (unsigned d = 0; i < n && s[i] >= '0' && s[i] <= '9'; i++) {
                if (++d > 10) return false;
                v = v * 10 + unsigned(s[i] - '0');
            }
            if (i < n && (s[i] == '.' || s[i] == 'e' || s[i] == 'E')) return false;
            if (v > 0xFFFFFFFFull) return false;
            out.bridge = v;
            seen |= kBridge;
        } else {
            std::string_view* into;
            if (key == "time")
                into = &out.time, seen |= kTime;
            else if (key == "kind")
                into = &out.kind, seen |= kKind;
            else if (key == "report")
                into = &out.hex, seen |= kHex;
            else
                return false;
            if (!str(*into)) return false;
        }
        ws();
        if (i < n && s[i] == ',') {
            i++;
            continue;
        }
        if (i < n && s[i] == '}') {
            i++;
            break;
        }
        return false;
    }
    ws();
    return i == n && seen == kAll;
}

// A line that is no plain report line: events other than reports, and the
// messages of every fault.  A report's fields are left in fields (pointing
// into doc) for the checks that both ways share.  False when ev is done.
bool parse_json_line(std::string_view line, JsonLine& doc, ReportFields& fields, Event& ev) {
    auto refuse = [&](std::string why) {
        ev.type = Event::Type::Refuse;
        ev.error = std::move(why);
        return false;
    };
    // The parser would take a NUL for the end of the input and ignore what
    // follows it.
    if (const void* nul = std::memchr(line.data(), 0, line.size()))
        return refuse("a NUL byte at position " +
                      std::to_string(static_cast<const char*>(nul) - line.data() + 1));
    std::string why;
    LineSax sax{doc, why};
    if (!json::sax_parse(line, &sax)) return refuse(std::move(why));
    if (!doc.is_object) return refuse("expected a JSON object");
    auto has = [](const Value& v) { return v.type != Value::Type::Missing; };
    const bool is_report = has(doc.report) || has(doc.kind) || has(doc.time) || has(doc.bridge);
    std::string found = is_report ? "report" : "";
    for (const char* k : {"status_flags", "date_format", "reset"}) {
        if (!has(*doc.slot(k))) continue;
        if (found.empty())
            found = k;
        else
            found += std::string(" and ") + k;
    }
    if (found.find(" and ") != std::string::npos)
        return refuse("one event a line, this one holds " + found);
    if (found.empty())
        return refuse(
            "not a capture event (expected \"report\", \"status_flags\", \"date_format\" or "
            "\"reset\")");
    if (found == "status_flags") {
        if (!get_uint(doc.status_flags, "status_flags", 0xFFFF, ev.value, why)) return refuse(why);
        ev.type = Event::Type::StatusFlags;
        return false;
    }
    if (found == "date_format") {
        if (!get_uint(doc.date_format, "date_format", 0xFF, ev.value, why)) return refuse(why);
        ev.type = Event::Type::DateFormat;
        return false;
    }
    if (found == "reset") {
        if (doc.reset.type != Value::Type::Bool || !doc.reset.flag)
            return refuse("field \"reset\": expected true");
        ev.type = Event::Type::Reset;
        return false;
    }
    // A report: every field present and of its type before any is looked into.
    const std::string* time = get_string(doc.time, "time", why);
    if (!time) return refuse(why);
    if (!get_uint(doc.bridge, "bridge", 0xFFFFFFFFull, fields.bridge, why)) return refuse(why);
    const std::string* kind = get_string(doc.kind, "kind", why);
    if (!kind) return refuse(why);
    const std::string* hex = get_string(doc.report, "report", why);
    if (!hex) return refuse(why);
    fields.time = *time;
    fields.kind = *kind;
    fields.hex = *hex;
    return true;
}

// A line taken apart, through the fast path first when fast.
void parse_line(std::string_view line, Event& ev, bool fast) {
    auto refuse = [&](std::string why) {
        ev.type = Event::Type::Refuse;
        ev.error = std::move(why);
    };
    ev.type = Event::Type::Skip;
    if (line.size() > kMaxLineBytes) return refuse_long_line(line.size(), ev);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t first = line.find_first_not_of(" \t");
    if (first == std::string_view::npos || line[first] == '#') return;

    ReportFields f;
    JsonLine doc;  // holds the strings that f points into when the line went the JSON way
    if (!(fast && split_plain_report(line, f)) && !parse_json_line(line, doc, f, ev)) return;

    if (!svc::layout::kind_from_name(f.kind, ev.kind))
        return refuse("field \"kind\": \"" + std::string(f.kind.substr(0, 40)) +
                      "\" is neither \"twoport\" nor \"multiport\"");
    std::string why;
    if (!parse_report_time(f.time, ev.ts, why)) return refuse("field \"time\": " + why);
    if (!parse_hex(f.hex, ev.report, why)) return refuse(why);
    if (ev.report.size() < 2)
        return refuse("field \"report\": " + std::to_string(ev.report.size()) +
                      " bytes, too short for the 2-byte length");
    size_t declared = size_t(ev.report[0]) << 8 | ev.report[1];
    if (declared != ev.report.size())
        return refuse("field \"report\": the report declares " + std::to_string(declared) +
                      " bytes, " + std::to_string(ev.report.size()) + " are given");
    ev.bridge = uint32_t(f.bridge);
    ev.type = Event::Type::Report;
}

}  // namespace

void parse_capture_line(std::string_view line, Event& ev) { parse_line(line, ev, true); }

void parse_capture_line_json(std::string_view line, Event& ev) { parse_line(line, ev, false); }

void refuse_long_line(uint64_t length, Event& ev) {
    ev.type = Event::Type::Refuse;
    ev.error = "the line has " + std::to_string(length) + " bytes, more than the " +
               std::to_string(kMaxLineBytes) + " (1 MiB) a line may have";
}

}  // namespace bp
