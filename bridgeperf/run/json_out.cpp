// The JSON Lines writers: strings escaped as JSON wants, fields by their
// record layout type.
#include "bridgeperf/run/json_out.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace bp {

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
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n > 0) {
            at += size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        failed_ = true;
        error_ = "cannot write " + name_ + ": " +
                 (n < 0 ? std::strerror(errno) : "nothing was written");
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
        const unsigned char u = p[i];
        if (u == '"' || u == '\\') {
            out += '\\';
            out += char(u);
            i++;
        } else if (u < 0x20 || u == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04X", u);
            out += esc;
            i++;
        } else if (u < 0x80) {
            out += char(u);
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

void append_json_value(std::string& out, const svc::layout::Field& f, const uint8_t* rec) {
    if (f.type == svc::layout::Type::Text) {
        append_json_string(out, svc::layout::text(f, rec));
    } else if (f.type == svc::layout::Type::F64 && !std::isfinite(svc::layout::real(f, rec))) {
        out += "null";
    } else {
        out += svc::layout::display(f, rec);
    }
}

void append_field(std::string& out, const svc::layout::Field& f, const uint8_t* rec) {
    out += ", \"";
    out += f.name;
    out += "\": ";
    append_json_value(out, f, rec);
}

}  // namespace bp
