// Reads a capture (a file or a pipe) and takes its lines apart on a thread of
// its own, a batch of lines ahead of the loop that calls the library, so that
// the two overlap.
#ifndef PNPFN_BRIDGEPERF_RUN_CAPTURE_READER_H
#define PNPFN_BRIDGEPERF_RUN_CAPTURE_READER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bridgeperf/run/capture_line.h"
#include "bridgeperf/run/line_splitter.h"

namespace bp {

// Only the consumer touches the host services and the database; batches go
// back and forth through two queues, and a few of them in flight bound the
// memory.  Neither side waits long without looking up: the reader polls its
// input and the consumer its queue a few times a second, so that a signal
// ends the run even while a pipe brings nothing.
//
// Memory: a line longer than kMaxLineBytes is read past, never held; a batch
// is handed over at kBatch lines or once its events hold kBatchBytes; and an
// event that held more than kKeepBytes lets it go before it is reused.  One
// line's event holds at most about kMaxLineBytes (a parse error quotes what
// it read), so a batch holds at most kBatchBytes + kMaxLineBytes + kBatch *
// 2 * kKeepBytes, 2 MiB, and the kBatches of them 16 MiB, whatever the lines.
class CaptureReader {
public:
    static constexpr size_t kBatch = 256;  // lines a batch holds at most
    static constexpr size_t kBatches = 8;
    static constexpr size_t kBatchBytes = size_t(512) << 10;
    static constexpr size_t kKeepBytes = 1024;

    struct Batch {
        std::vector<Event> events = std::vector<Event>(kBatch);
        size_t count = 0;
    };

    explicit CaptureReader(int fd);  // fd stays the caller's
    ~CaptureReader();
    CaptureReader(const CaptureReader&) = delete;
    CaptureReader& operator=(const CaptureReader&) = delete;

    // The next batch in file order.  Null after a short wait with none ready
    // (ended false), or at the end of the capture (ended true).
    Batch* next(bool& ended);
    // Hands a batch that next() gave back to the reader.
    void recycle(Batch* b);
    void stop();
    // After the end: whether reading failed, and what.
    bool failed() const { return failed_; }
    const std::string& failure() const { return failure_; }
    uint64_t bytes_read() const { return bytes_read_.load(std::memory_order_relaxed); }

private:
    static constexpr size_t kChunk = 1 << 20;
    static constexpr auto kLookUp = std::chrono::milliseconds(100);

    enum class Got { Line, WouldWait, End };
    Got get_line(bool may_wait);
    bool readable(int timeout_ms);
    bool fill();
    bool read_failed();
    void run();

    int fd_;
    std::vector<char> buffer_;
    LineSplitter split_{kMaxLineBytes};  // one reader: its buffer is kept
    size_t begin_ = 0, end_ = 0;
    bool eof_ = false;
    uint64_t line_no_ = 0;
    Batch batches_[kBatches];
    std::mutex mutex_;
    std::condition_variable ready_cv_, free_cv_;
    std::deque<Batch*> full_;
    std::vector<Batch*> free_;
    bool done_ = false;
    std::atomic<bool> stopping_{false};
    bool failed_ = false;  // written by the thread before done_, read after
    std::string failure_;
    std::atomic<uint64_t> bytes_read_{0};
    std::thread thread_;
};

}  // namespace bp

#endif
