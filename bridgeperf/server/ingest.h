// The server's intake of capture lines: a bounded queue that every source
// (each ingest connection, the --capture reader) feeds in arrival order and
// the committing thread drains, and the TCP ingest, whose thread accepts the
// connections, splits and parses their lines, and writes back the answers
// that the committing thread hands it after each commit.
#ifndef PNPFN_BRIDGEPERF_SERVER_INGEST_H
#define PNPFN_BRIDGEPERF_SERVER_INGEST_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "bridgeperf/run/capture_line.h"
#include "bridgeperf/run/line_splitter.h"
#include "bridgeperf/server/listen_address.h"
#include "bridgeperf/server/serve_state.h"

namespace bp {

class WebSecurity;

// Where lines come from: the capture (id 0) or one ingest connection.
struct Peer {
    uint64_t id = 0;
    std::string source;  // "capture", or "tcp:ADDR:PORT#N"
    // The committing thread's: how many refusals it has named on standard
    // error in the current second, and how many it left out.
    std::chrono::steady_clock::time_point window{};
    unsigned shown = 0;
    uint64_t hidden = 0;
};

struct Item {
    std::shared_ptr<Peer> peer;
    Event ev;
};

// Lines read but not yet acted on.  The bound holds the memory of lines
// waiting and the time a line waits: when it is reached, the sources stop
// reading (TCP pushes back on the senders) until the committing thread
// takes some.  A source may pass the bound by the one line it holds.
class LineQueue {
public:
    static constexpr size_t kMaxLines = 8192;
    static constexpr size_t kMaxBytes = size_t(16) << 20;  // a few long lines, or many short

    // wake_fd: an eventfd that the committing thread waits on; written at
    // every push.
    LineQueue(ServeState& state, int wake_fd) : state_(state), wake_fd_(wake_fd) {}

    void push(Item&& item);
    bool full() const;
    bool empty() const;
    // Waits (at most timeout) until the queue has room or stop is set.
    void wait_room(std::chrono::milliseconds timeout, const std::atomic<bool>& stop);
    // Moves at most max items, oldest first, to out.
    void take(std::vector<Item>& out, size_t max);
    // Called (from take, on the committing thread) when a full queue gets room.
    void set_room_listener(std::function<void()> f) { on_room_ = std::move(f); }

private:
    static size_t bytes_of(const Item& it) {
        return sizeof(Item) + it.ev.report.capacity() + it.ev.error.capacity();
    }
    ServeState& state_;
    int wake_fd_;
    mutable std::mutex mutex_;
    std::condition_variable room_cv_;
    std::deque<Item> items_;
    size_t bytes_ = 0;
    std::function<void()> on_room_;
};

// The TCP ingest.  One thread does all socket work; the committing thread
// only queues answers.
//
// Bounds, so that no peer makes it hold more than these:
// - kMaxConnections served at once; the next one takes the place of the one
//   idle longest (nothing to read from it and no answer pending), or, when
//   none is idle, gets one error line and is closed.
// - a connection idle for the idle timeout is closed; TCP keepalive finds
//   peers that vanished without a word.
// - a line is held up to kMaxLineBytes; a longer one is read past, refused,
//   and its connection closed once its answer is written.
// - kReadChunk bytes of a connection read ahead of the queue.
// - kMaxUnreadBytes of answers waiting for a peer that does not read them;
//   past that it is disconnected (its lines already read are still handled).
//   Room for the answer of the longest line (a parse error quotes what it
//   read) and more.
class Ingest {
public:
    static constexpr size_t kMaxConnections = 64;
    static constexpr size_t kReadChunk = size_t(64) << 10;
    static constexpr size_t kMaxUnreadBytes = 2 * kMaxLineBytes + (size_t(64) << 10);

    struct Options {
        // Whether settings lines (status_flags, date_format, reset) are taken:
        // they change the host for every sender.
        bool take_settings = false;
        // A connection with nothing sent and no answer pending for this long
        // is closed; zero: never.
        std::chrono::milliseconds idle_timeout = std::chrono::seconds(300);
        // With TLS (--web-config): each connection's handshake, with the
        // context in force when it was accepted; null: plain TCP.
        const WebSecurity* security = nullptr;
    };
    // A TLS handshake not finished by then is closed: a peer that opens TCP
    // and says nothing does not hold a place past it.
    static constexpr std::chrono::seconds kHandshakeDeadline{10};
    // What a settings line gets over the network unless they are taken.
    static constexpr const char* kSettingsRefused =
        "settings lines are not taken over the network; start the server with "
        "--ingest-settings to allow them";

    Ingest(LineQueue& queue, ServeState& state, Options options);
    Ingest(LineQueue& queue, ServeState& state);
    ~Ingest();
    Ingest(const Ingest&) = delete;
    Ingest& operator=(const Ingest&) = delete;

    // Binds and listens; false with error naming the address.
    bool listen(const ListenAddress& a, std::string& error);
    int port() const { return port_; }
    void start();

    // The committing thread, after a commit: the answers of a connection's
    // committed lines, in line order, and how many of its lines (answered or
    // not: blank lines and comments get no answer) the commit covered.
    struct Answer {
        uint64_t peer = 0;
        std::string text;
        uint64_t lines = 0;
    };
    void answer(std::vector<Answer>&& answers);

    // Stops taking connections and reading lines; returns once every line
    // whose newline was read is in the queue.
    void stop_reading();
    // Writes the answers still held (at most max_wait), closes every
    // connection and ends the thread.
    void finish(std::chrono::milliseconds max_wait);

private:
    struct Conn;
    void run();
    void wake();
    void accept_all();
    void read_from(Conn& c);
    void handshake(Conn& c);
    long tls_read(Conn& c);
    bool split_lines(Conn& c, bool ignore_bound);
    void write_to(Conn& c);
    void close_conn(Conn& c, const char* why);
    bool make_room();
    void accept_failed(int err);
    void close_idle(std::chrono::steady_clock::time_point now);
    int next_deadline_ms(std::chrono::steady_clock::time_point now) const;
    bool say_closing();

    LineQueue& queue_;
    ServeState& state_;
    Options options_;
    int listen_fd_ = -1, wake_fd_ = -1;
    int port_ = 0;
    std::vector<std::unique_ptr<Conn>> conns_;  // open, or closed with lines waiting
    size_t open_ = 0;
    std::vector<char> chunk_;
    uint64_t next_id_ = 1;
    // Connections so far from each peer address, for the N of "#N".  Kept
    // for at most kMaxPeerAddresses addresses, then begun again.
    static constexpr size_t kMaxPeerAddresses = 65536;
    std::unordered_map<std::string, uint64_t> peer_counts_;
    // Out of descriptors (or memory) at accept: no accept is tried before
    // accept_resume_; the pause doubles up to kMaxAcceptPause while it lasts,
    // and ends at the next connection accepted.
    static constexpr std::chrono::milliseconds kFirstAcceptPause{100}, kMaxAcceptPause{1000};
    std::chrono::milliseconds accept_pause_{0};
    std::chrono::steady_clock::time_point accept_resume_{};
    // Closings for idleness named on standard error in the current second,
    // and those left out, so that a flood of connections cannot flood the log.
    std::chrono::steady_clock::time_point said_window_{};
    unsigned said_ = 0;
    uint64_t unsaid_ = 0;

    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Answer> posted_;
    bool stop_reading_ = false, reading_stopped_ = false;
    bool finish_ = false;
    std::chrono::steady_clock::time_point finish_by_;
    std::atomic<bool> room_{false};
    std::thread thread_;
};

}  // namespace bp

#endif
