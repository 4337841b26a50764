// The capture reader's thread: chunks read in short polls, split into lines
// (line_splitter.h), each line taken apart into the event of its batch.
#include "bridgeperf/run/capture_reader.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>

namespace bp {
namespace {

// An event keeps its buffers from one line to the next; those that a long
// line grew are given back rather than kept in every batch.
void let_go_of_large(Event& ev) {
    if (ev.report.capacity() > CaptureReader::kKeepBytes) std::vector<uint8_t>().swap(ev.report);
    if (ev.error.capacity() > CaptureReader::kKeepBytes) std::string().swap(ev.error);
}

}  // namespace

CaptureReader::CaptureReader(int fd) : fd_(fd), buffer_(kChunk) {
    for (auto& b : batches_) free_.push_back(&b);
    thread_ = std::thread([this] { run(); });
}

CaptureReader::~CaptureReader() { stop(); }

CaptureReader::Batch* CaptureReader::next(bool& ended) {
    std::unique_lock lock(mutex_);
    ready_cv_.wait_for(lock, kLookUp, [&] { return !full_.empty() || done_; });
    ended = full_.empty() && done_;
    if (full_.empty()) return nullptr;
    Batch* b = full_.front();
    full_.pop_front();
    return b;
}

void CaptureReader::recycle(Batch* b) {
    {
        std::lock_guard lock(mutex_);
        free_.push_back(b);
    }
    free_cv_.notify_one();
}

void CaptureReader::stop() {
    stopping_.store(true);
    free_cv_.notify_one();
    if (thread_.joinable()) thread_.join();
}

// Reads until the splitter has the next line ready: true, or false at the
// end of the input (a last line without a newline still counts), on a read
// error, or when asked to stop; WouldWait when no whole line is there yet and
// may_wait is false.
CaptureReader::Got CaptureReader::get_line(bool may_wait) {
    for (;;) {
        if (begin_ < end_) {
            bool ended = false;
            const size_t taken = split_.take(buffer_.data() + begin_, end_ - begin_, ended);
            begin_ += taken;
            bytes_read_.fetch_add(taken, std::memory_order_relaxed);
            if (ended) return Got::Line;
        }
        if (eof_) return split_.end() ? Got::Line : Got::End;
        if (!may_wait && !readable(0)) return Got::WouldWait;
        if (!fill()) return Got::End;
    }
}

bool CaptureReader::readable(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0;
}

// Reads the next chunk, waiting in short polls so that stop() is heard.
bool CaptureReader::fill() {
    begin_ = end_ = 0;
    for (;;) {
        if (stopping_.load()) return false;
        pollfd p{fd_, POLLIN, 0};
        int ready = ::poll(&p, 1, int(kLookUp.count()));
        if (ready < 0 && errno != EINTR) return read_failed();
        if (ready <= 0) continue;
        ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return read_failed();
        }
        if (n == 0) eof_ = true;
        end_ = size_t(n);
        return true;
    }
}

bool CaptureReader::read_failed() {
    failed_ = true;
    failure_ = "after line " + std::to_string(line_no_) + ": " + std::strerror(errno);
    return false;
}

void CaptureReader::run() {
    try {
        bool more = true;
        while (more) {
            Batch* b;
            {
                std::unique_lock lock(mutex_);
                free_cv_.wait(lock, [&] { return !free_.empty() || stopping_.load(); });
                if (stopping_.load()) break;
                b = free_.back();
                free_.pop_back();
            }
            // A batch is handed over when full, in lines or in the bytes its
            // events hold, and also when the input has nothing more for now:
            // a slow pipe's lines are handled as they come.
            for (size_t i = 0; i < b->count; i++) let_go_of_large(b->events[i]);
            b->count = 0;
            size_t held = 0;
            while (b->count < kBatch && held < kBatchBytes) {
                Got got = get_line(b->count == 0);
                if (got == Got::WouldWait) break;
                if (got == Got::End) {
                    more = false;
                    break;
                }
                Event& ev = b->events[b->count++];
                ev.line_no = ++line_no_;
                split_.take_event(ev);
                held += ev.report.capacity() + ev.error.capacity();
            }
            {
                std::lock_guard lock(mutex_);
                if (b->count)
                    full_.push_back(b);
                else
                    free_.push_back(b);
            }
            ready_cv_.notify_one();
        }
    } catch (const std::exception& e) {
        failed_ = true;
        failure_ = "after line " + std::to_string(line_no_) + ": " + e.what();
    }
    std::lock_guard lock(mutex_);
    done_ = true;
    ready_cv_.notify_one();
}

}  // namespace bp
