// The bounded line splitter of capture lines.
#include "bridgeperf/run/line_splitter.h"

#include <cstring>

namespace bp {

size_t LineSplitter::take(const char* data, size_t n, bool& ended) {
    // A ready line that nobody took is dropped here, so that its bytes never run into the next
    // one.
    if (ready_) next_line();
    const void* nl = std::memchr(data, '\n', n);
    const size_t part = nl ? size_t(static_cast<const char*>(nl) - data) : n;
    // Counted past the limit too: once over it, length_ stays over, so no later piece is appended
    // and the refusal gets the full length.
    length_ += part;
    if (length_ <= kMaxLineBytes)
        line_.append(data, part);
    else
        std::string().swap(line_);  // read past, never held
    ended = nl != nullptr;
    ready_ = ended;
    return nl ? part + 1 : part;
}

bool LineSplitter::end() {
    if (ready_) next_line();
    // An empty line ended by a newline still counts as a line; here zero length means that none
    // was begun.
    ready_ = length_ > 0;
    return ready_;
}

void LineSplitter::take_event(Event& ev) {
    if (too_long())
        refuse_long_line(length_, ev);
    else
        parse_capture_line(line_, ev);
    next_line();
}

void LineSplitter::next_line() {
    line_.clear();
    if (line_.capacity() > keep_bytes_) std::string().swap(line_);
    length_ = 0;
    ready_ = false;
}

void LineSplitter::clear() {
    std::string().swap(line_);
    length_ = 0;
    ready_ = false;
}

}  // namespace bp
