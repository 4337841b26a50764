// Small writers for the JSON Lines outputs: no document tree per line.
#ifndef PNPFN_BRIDGEPERF_RUN_JSON_OUT_H
#define PNPFN_BRIDGEPERF_RUN_JSON_OUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "services/record_layout.h"

namespace bp {

// A JSON Lines output file (results, notifications).  Its owner hands it
// what a commit made claimable, all at once: written past stdio's buffer,
// so that a write that returns true is in the file (or the pipe).  The first
// write that fails ends the output: nothing more is written, and a file of
// its own is cut back to its last whole write, so that it never ends inside
// a line.
class JsonLinesFile {
public:
    // Takes the stream of an output opened at the start (null: none asked
    // for).  name says which output it is in messages; cut_back: the file
    // is this output's own (not standard output, which others may share).
    void open(FILE* file, std::string name, bool cut_back);
    bool on() const { return f_ != nullptr; }
    // False once a write failed: error() then says what failed.
    bool write(const std::string& text);
    bool failed() const { return failed_; }
    const std::string& error() const { return error_; }
    // False when it failed before, or fails now.
    bool close();

private:
    FILE* f_ = nullptr;
    std::string name_, error_;
    bool cut_back_ = false, failed_ = false;
    long long good_ = 0;  // offset after the last whole write
};

// A JSON string literal, quotes included: valid UTF-8 kept, controls
// escaped, and each ill-formed part of the bytes written as \ufffd.
void append_json_string(std::string& out, std::string_view s);
// A JSON value of the field: string for texts, number otherwise (null for a
// double that is not finite).
void append_json_value(std::string& out, const svc::layout::Field& f, const uint8_t* rec);
// ", \"name\": value"
void append_field(std::string& out, const svc::layout::Field& f, const uint8_t* rec);
// A line of the notifications file, newline included:
// {"line": N, "type": T, "raw": "<hex of bytes>"}, with every field of the
// performance notification after raw when with_fields (bytes then hold the
// whole notification).  Written in place, with no string per field.
void append_notification_line(std::string& out, uint64_t line, uint16_t type, const uint8_t* bytes,
                              size_t size, bool with_fields);

}  // namespace bp

#endif
