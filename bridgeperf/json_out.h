// Small writers for the JSON Lines outputs: no document tree per line.
#ifndef PNPFN_BRIDGEPERF_JSON_OUT_H
#define PNPFN_BRIDGEPERF_JSON_OUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "services/record_layout.h"

namespace bp {

// A JSON Lines output file (results, notifications) with a large buffer;
// its owner flushes it at every commit.
struct JsonLinesFile {
    FILE* f = nullptr;
    std::unique_ptr<char[]> buffer;
    // Takes the stream of an output opened at the start (null: none asked for).
    void open(FILE* file) {
        f = file;
        if (!f) return;
        buffer.reset(new char[1 << 20]);
        std::setvbuf(f, buffer.get(), _IOFBF, 1 << 20);
    }
    void write(const std::string& s) {
        if (f) std::fwrite(s.data(), 1, s.size(), f);
    }
    bool flush() { return !f || std::fflush(f) == 0; }
    bool close() {
        if (!f) return true;
        bool ok = std::fflush(f) == 0 && !std::ferror(f);
        ok = std::fclose(f) == 0 && ok;
        f = nullptr;
        return ok;
    }
};

// A JSON string literal, quotes included: valid UTF-8 kept, controls
// escaped, and each ill-formed part of the bytes written as \ufffd.
void append_json_string(std::string& out, std::string_view s);
// A JSON value of the field: string for texts, number otherwise (null for a
// double that is not finite).
void append_json_value(std::string& out, const svc::layout::Field& f, const uint8_t* rec);
// ", \"name\": value"
void append_field(std::string& out, const svc::layout::Field& f, const uint8_t* rec);

}  // namespace bp

#endif
