// The JSON Lines writers: strings escaped as JSON wants, fields by their
// record layout type.
#include "bridgeperf/run/json_out.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "services/hex.h"

namespace bp {

namespace {
constexpr size_t kWriteBlock = size_t(1) << 20;
}  // namespace

void JsonLinesFile::open(FILE* file, std::string name, bool cut_back) {
    f_ = file;
    name_ = std::move(name);
    cut_back_ = cut_back;
    if (f_) {
        const off_t at = ::lseek(::fileno(f_), 0, SEEK_CUR);
        good_ = at > 0 ? at : 0;
    }
}

bool JsonLinesFile::write(const std::string& text) {
    if (!f_) return true;
    if (failed_) return false;
    const int fd = ::fileno(f_);
    size_t at = 0;
    while (at < text.size()) {
        // At most 1 MiB a call: far larger writes cost the kernel several
        // times more per byte (it takes their pages in larger runs), and a
        // batch's lines run to tens of megabytes.
        const size_t block = std::min(text.size() - at, kWriteBlock);
        const ssize_t n = ::write(fd, text.data() + at, block);
        if (n > 0) {
            at += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        failed_ = true;
        error_ =
            "cannot write " + name_ + ": " + (n < 0 ? std::strerror(errno) : "nothing was written");
        if (cut_back_ && ::ftruncate(fd, off_t(good_)) != 0)
            error_ += " (and cannot cut it back to its last whole line: " +
                      std::string(std::strerror(errno)) + ")";
        return false;
    }
    good_ += (long long)text.size();
    return true;
}

bool JsonLinesFile::close() {
    if (!f_) return !failed_;
    // Nothing goes through the stream's buffer: this closes the descriptor.
    const bool closed = std::fclose(f_) == 0;
    f_ = nullptr;
    if (!closed && !failed_) {
        failed_ = true;
        error_ = "cannot write " + name_ + ": " + std::strerror(errno);
    }
    return !failed_;
}

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// The length of the well-formed UTF-8 sequence that p[0..n) begins with, or
// 0 when it begins with none; then bad is the length of the ill-formed part
// (its longest start that could begin a sequence, at least one byte), which
// one U+FFFD stands for.  Overlong forms, surrogates and code points past
// U+10FFFF are ill-formed.
size_t utf8_sequence(const unsigned char* p, size_t n, size_t& bad) {
    const unsigned char b = p[0];
    size_t more;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the byte after the first
    if (b >= 0xC2 && b <= 0xDF) {
        more = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
        more = 2;
        if (b == 0xE0) lo = 0xA0;
        if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
        more = 3;
        if (b == 0xF0) lo = 0x90;
        if (b == 0xF4) hi = 0x8F;
    } else {
        bad = 1;
        return 0;
    }
    for (size_t k = 1; k <= more; k++) {
        if (k >= n || p[k] < lo || p[k] > hi) {
            bad = k;
            return 0;
        }
        lo = 0x80;
        hi = 0xBF;
    }
    return more + 1;
}

}  // namespace

void append_json_string(std::string& out, std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    out += '"';
    for (size_t i = 0; i < n;) {
        // A run of bytes that need no escape goes in whole.
        size_t plain = i;
        while (plain < n && p[plain] >= 0x20 && p[plain] < 0x7F && p[plain] != '"' &&
               p[plain] != '\\')
            plain++;
        if (plain > i) {
            out.append(s.data() + i, plain - i);
            i = plain;
            continue;
        }
        const unsigned char u = p[i];
        if (u == '"' || u == '\\') {
            out += '\\';
            out += char(u);
            i++;
        } else if (u < 0x20 || u == 0x7F) {
            const char esc[] = {'\\', 'u', '0', '0', kHexDigits[u >> 4], kHexDigits[u & 0x0F]};
            out.append(esc, sizeof esc);
            i++;
        } else {
            // Valid UTF-8 passes as it is; what is not becomes U+FFFD, so
            // that every line written is valid JSON whatever bytes came in.
            size_t bad = 0;
            const size_t len = utf8_sequence(p + i, n - i, bad);
            if (len) {
                out.append(s.data() + i, len);
                i += len;
            } else {
                out += "\\ufffd";
                i += bad;
            }
        }
    }
    out += '"';
}

namespace {

using svc::layout::Field;
using svc::layout::Type;

// Little-endian reads of a field's bytes, as the record layout reads them.
uint64_t le(const uint8_t* b, unsigned width) {
    uint64_t v = 0;
    for (unsigned i = 0; i < width; i++) v |= uint64_t(b[i]) << (8 * i);
    return v;
}

// The most characters put_value writes for the field: a text's byte can
// become \\xNN (five characters) and it has its quotes; a number in any
// form fits in 32.
size_t value_room(const Field& f) { return f.type == Type::Text ? 2 + 5 * size_t(f.width) : 32; }

// The field's JSON value written at p, end returned: what
// json_string(layout::text()) and layout::display() make, without either's
// string.  A text is its bytes up to the first zero, each byte outside
// printable ASCII (and the backslash) as \\xNN, and the quote escaped;
// integers in decimal; a double as a whole number when it is one below
// 2^53, else in its shortest round-trip form, null when not finite.
char* put_value(char* p, const Field& f, const uint8_t* rec) {
    const uint8_t* b = rec + f.offset;
    switch (f.type) {
        case Type::Text: {
            *p++ = '"';
            for (unsigned i = 0; i < f.width && b[i] != 0; i++) {
                const uint8_t c = b[i];
                if (c >= 0x20 && c < 0x7F && c != '\\') {
                    if (c == '"') *p++ = '\\';
                    *p++ = char(c);
                } else {
                    *p++ = '\\';
                    *p++ = '\\';
                    *p++ = 'x';
                    *p++ = kHexDigits[c >> 4];
                    *p++ = kHexDigits[c & 0x0F];
                }
            }
            *p++ = '"';
            return p;
        }
        case Type::U16:
            return std::to_chars(p, p + 32, uint16_t(le(b, 2))).ptr;
        case Type::I16:
            return std::to_chars(p, p + 32, int16_t(uint16_t(le(b, 2)))).ptr;
        case Type::U32:
            return std::to_chars(p, p + 32, uint32_t(le(b, 4))).ptr;
        case Type::I32:
            return std::to_chars(p, p + 32, int32_t(uint32_t(le(b, 4)))).ptr;
        case Type::F64: {
            const uint64_t bits = le(b, 8);
            double v;
            std::memcpy(&v, &bits, sizeof v);
            if (!std::isfinite(v)) {
                std::memcpy(p, "null", 4);
                return p + 4;
            }
            if (v == std::floor(v) && std::fabs(v) < 9.007199254740992e15)
                return std::to_chars(p, p + 32, int64_t(v)).ptr;
            return std::to_chars(p, p + 32, v).ptr;
        }
    }
    return p;
}

// ", \"name\": " of a field, written once.
struct FieldPrefix {
    std::string text;
    const Field* field;
};

// The notification's fields with their prefixes, and the longest line one
// can make (its raw hex apart).
struct NotificationLayout {
    std::vector<FieldPrefix> fields;
    size_t room = 0;
    NotificationLayout() {
        for (const Field& f : svc::layout::notification_fields()) {
            fields.push_back({", \"" + std::string(f.name) + "\": ", &f});
            room += fields.back().text.size() + value_room(f);
        }
    }
};

const NotificationLayout& notification_layout() {
    static const NotificationLayout layout;
    return layout;
}

char* put_text(char* p, std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    return p + s.size();
}

}  // namespace

void append_json_value(std::string& out, const Field& f, const uint8_t* rec) {
    const size_t at = out.size();
    out.resize(at + value_room(f));
    char* end = put_value(out.data() + at, f, rec);
    out.resize(size_t(end - out.data()));
}

void append_field(std::string& out, const Field& f, const uint8_t* rec) {
    const size_t name = std::strlen(f.name);
    const size_t at = out.size();
    out.resize(at + name + 6 + value_room(f));
    char* p = put_text(out.data() + at, ", \"");
    p = put_text(p, std::string_view(f.name, name));
    p = put_text(p, "\": ");
    p = put_value(p, f, rec);
    out.resize(size_t(p - out.data()));
}

void append_notification_line(std::string& out, uint64_t line, uint16_t type, const uint8_t* bytes,
                              size_t size, bool with_fields) {
    const NotificationLayout& layout = notification_layout();
    // Room for the numbers, the raw hex and, when asked for, every field:
    // the line is written in place and the string cut to what it took.
    const size_t at = out.size();
    out.resize(at + 64 + 2 * size + (with_fields ? layout.room : 0));
    char* p = put_text(out.data() + at, "{\"line\": ");
    p = std::to_chars(p, p + 24, line).ptr;
    p = put_text(p, ", \"type\": ");
    p = std::to_chars(p, p + 8, type).ptr;
    p = put_text(p, ", \"raw\": \"");
    svc::hex::put(p, bytes, size);
    p += 2 * size;
    *p++ = '"';
    if (with_fields)
        for (const FieldPrefix& f : layout.fields) {
            p = put_text(p, f.text);
            p = put_value(p, *f.field, bytes);
        }
    p = put_text(p, "}\n");
    out.resize(size_t(p - out.data()));
}

}  // namespace bp
