// The JSON Lines writers: strings escaped as JSON wants, fields by their
// record layout type.
#include "bridgeperf/json_out.h"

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
        // Whatever lies before the stream's current offset counts as good. On a pipe lseek gives
        // -1, which becomes 0.
        const off_t at = ::lseek(::fileno(f_), 0, SEEK_CUR);
        good_ = at > 0 ? at : 0;
    }
}

// Writes straight to the descriptor, past the stream's buffer, so nothing may go through f_
// itself. Pass whole lines only: good_ moves by the full text and marks where a cut may fall. The
// first failure is final, and later calls return false without touching the file.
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
        // A signal that came before any byte was written is no failure: the same part is tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        failed_ = true;
        error_ = "cannot write " + name_ + ": " +
                 (n < 0 ? std::strerror(errno) : "nothing was written");
        // good_ does not count the text in progress yet. With good_ at 500 and 30 of 80 bytes out,
        // the file goes back to 500. The first errno is already in error_, as ftruncate may set
        // its own.
        if (cut_back_ && ::ftruncate(fd, off_t(good_)) != 0)
            error_ += " (and cannot cut it back to its last whole line: " +
                      std::string(std::strerror(errno)) + ")";
        return false;
    }
    good_ += (long long)text.size();
    return true;
}

// Can be called again: without a stream it repeats the earlier result. A write error already kept
// is not replaced by the one from closing.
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

void append_json_string(std::string& out, std::string_view s) {
    out += '"';
    for (char c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04X", u);
            out += esc;
        } else {
            out += c;  // UTF-8 passes as it is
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
    // The leading comma means that some field must already stand in the object. The name goes out
    // unescaped, so layout names must hold no quotes or backslashes.
    out += ", \"";
    out += f.name;
    out += "\": ";
    append_json_value(out, f, rec);
}

}  // namespace bp
