// Capture lines cut out of a stream of bytes, for every reader of them (the
// capture reader, each ingest connection): a line ends at a newline; a
// carriage return before it stays in the line, where the parse drops it, so
// that it counts in the line's length; a line longer than kMaxLineBytes is
// read past as it comes, never held, and becomes a refusal that says its
// length.  What a last line without a newline becomes is the reader's to say.
#ifndef PNPFN_BRIDGEPERF_RUN_LINE_SPLITTER_H
#define PNPFN_BRIDGEPERF_RUN_LINE_SPLITTER_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "bridgeperf/run/capture_line.h"

namespace bp {

class LineSplitter {
public:
    // keep_bytes: the most of its buffer a splitter keeps from one line to
    // the next; a longer line's is given back once the line is handed over.
    explicit LineSplitter(size_t keep_bytes) : keep_bytes_(keep_bytes) {}

    // Takes bytes of [data, data + n) up to and including the first newline,
    // and returns how many it took.  ended: a newline was among them, and a
    // line is ready for take_event().
    size_t take(const char* data, size_t n, bool& ended);
    // The end of the input: true, and a line ready, when an unfinished line
    // was begun (a last line without a newline).
    bool end();

    // The bytes of the line so far, or of the ready line, without its newline.
    uint64_t length() const { return length_; }
    bool too_long() const { return length_ > kMaxLineBytes; }
    // Bytes of a line begun and not yet ended by a newline.
    bool unfinished() const { return !ready_ && length_ > 0; }

    // The ready line as ev (its line_no is the caller's), and the splitter
    // begins the next line.
    void take_event(Event& ev);
    // Drops whatever it holds, buffer too.
    void clear();

private:
    void next_line();

    size_t keep_bytes_;
    std::string line_;     // the line's bytes while it is short enough to keep
    uint64_t length_ = 0;  // its bytes so far
    bool ready_ = false;
};

}  // namespace bp

#endif
