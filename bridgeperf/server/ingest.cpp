// The line queue, and the ingest thread: one poll over the listener, the
// connections and a wake-up eventfd; lines split and parsed as they are
// read; answers written as the peers take them.
#include "bridgeperf/server/ingest.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "bridgeperf/run/json_out.h"
#include "bridgeperf/server/tls.h"

namespace bp {
namespace {

using Clock = std::chrono::steady_clock;

// TCP keepalive on every connection: a peer that vanished (unplugged,
// crashed with its host) is found after about two minutes of silence.
constexpr int kKeepaliveIdle = 60, kKeepaliveInterval = 10, kKeepaliveProbes = 6;
// Closings for idleness named on standard error in a second.
constexpr unsigned kClosingsShown = 5;

bool is_setting(Event::Type t) {
    return t == Event::Type::StatusFlags || t == Event::Type::DateFormat || t == Event::Type::Reset;
}

long long whole_seconds(Clock::duration d) {
    return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

void signal_fd(int fd) {
    const uint64_t one = 1;
    if (fd >= 0) (void)!::write(fd, &one, sizeof one);
}

void drain_fd(int fd) {
    uint64_t n;
    (void)!::read(fd, &n, sizeof n);
}

}  // namespace

void LineQueue::push(Item&& item) {
    bool was_empty;
    {
        std::lock_guard lock(mutex_);
        was_empty = items_.empty();
        bytes_ += bytes_of(item);
        items_.push_back(std::move(item));
        state_.set_queue(items_.size(), bytes_);
    }
    // The committing thread waits only after a take found the queue empty:
    // the push that ends the emptiness wakes it, the others need not.
    if (was_empty) signal_fd(wake_fd_);
}

bool LineQueue::full() const {
    std::lock_guard lock(mutex_);
    return items_.size() >= kMaxLines || bytes_ >= kMaxBytes;
}

bool LineQueue::empty() const {
    std::lock_guard lock(mutex_);
    return items_.empty();
}

void LineQueue::wait_room(std::chrono::milliseconds timeout, const std::atomic<bool>& stop) {
    std::unique_lock lock(mutex_);
    room_cv_.wait_for(lock, timeout, [&] {
        return stop.load() || (items_.size() < kMaxLines && bytes_ < kMaxBytes);
    });
}

void LineQueue::take(std::vector<Item>& out, size_t max) {
    bool was_full;
    {
        std::lock_guard lock(mutex_);
        if (items_.empty()) return;
        was_full = items_.size() >= kMaxLines || bytes_ >= kMaxBytes;
        while (max-- && !items_.empty()) {
            bytes_ -= bytes_of(items_.front());
            out.push_back(std::move(items_.front()));
            items_.pop_front();
        }
        state_.set_queue(items_.size(), bytes_);
    }
    if (was_full) {
        room_cv_.notify_all();
        if (on_room_) on_room_();
    }
}

// One ingest connection, the ingest thread's only.
struct Ingest::Conn {
    int fd = -1;
    std::shared_ptr<Peer> peer;
    std::vector<char> in;  // read ahead of the queue, in[in_begin, in_end)
    size_t in_begin = 0, in_end = 0;
    // The line being read; a buffer grown by a long line is not kept.
    LineSplitter split{4096};
    uint64_t lines = 0;  // lines queued
    uint64_t done = 0;   // of those, the lines that a commit covered
    std::string out;     // answers not yet taken by the peer, from out_at
    size_t out_at = 0;
    bool reading = true;   // false after the end of its input, a long line, or the stop
    bool blocked = false;  // lines wait in `in` for room in the queue
    bool closed = false;
    Clock::time_point active;  // accepted, or its last byte read or written, or answered
    // With TLS: the connection's TLS state, whether its handshake is still
    // going (until handshake_by), what the TLS layer waits for from the
    // socket (POLLIN, POLLOUT, or 0), and whether it holds bytes read that
    // the poll cannot see.
    SSL* ssl = nullptr;
    bool handshaking = false, pending = false;
    short want = 0;
    Clock::time_point handshake_by;

    // Nothing of it waits on the server: every line it sent is answered and
    // the answers are written.  A line half sent does not count.
    bool idle() const { return !closed && !blocked && done == lines && out.empty(); }
};

Ingest::Ingest(LineQueue& queue, ServeState& state, Options options)
    : queue_(queue), state_(state), options_(options), chunk_(kReadChunk) {
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    queue_.set_room_listener([this] {
        room_.store(true);
        wake();
    });
}

Ingest::Ingest(LineQueue& queue, ServeState& state) : Ingest(queue, state, Options{}) {}

Ingest::~Ingest() {
    finish(std::chrono::milliseconds(0));
    for (auto& c : conns_)
        if (!c->closed) ::close(c->fd);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

bool Ingest::listen(const ListenAddress& a, std::string& error) {
    listen_fd_ = listen_on(a, port_, error);
    return listen_fd_ >= 0;
}

void Ingest::start() {
    thread_ = std::thread([this] { run(); });
}

void Ingest::wake() { signal_fd(wake_fd_); }

void Ingest::answer(std::vector<Answer>&& answers) {
    if (answers.empty()) return;
    {
        std::lock_guard lock(mutex_);
        for (auto& a : answers) posted_.push_back(std::move(a));
    }
    wake();
}

void Ingest::stop_reading() {
    std::unique_lock lock(mutex_);
    if (!thread_.joinable()) return;
    stop_reading_ = true;
    lock.unlock();
    wake();
    lock.lock();
    cv_.wait(lock, [&] { return reading_stopped_; });
}

void Ingest::finish(std::chrono::milliseconds max_wait) {
    {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable()) return;
        stop_reading_ = true;
        finish_ = true;
        finish_by_ = std::chrono::steady_clock::now() + max_wait;
    }
    wake();
    thread_.join();
}

void Ingest::close_conn(Conn& c, const char* why) {
    if (c.closed) return;
    if (why) std::fprintf(stderr, "bridgeperf serve: %s: %s\n", c.peer->source.c_str(), why);
    if (c.ssl) {
        if (!c.handshaking) (void)SSL_shutdown(c.ssl);  // close_notify, if the socket takes it
        SSL_free(c.ssl);
        c.ssl = nullptr;
        ERR_clear_error();
    }
    ::close(c.fd);
    c.closed = true;
    std::vector<char>().swap(c.in);
    c.split.clear();
    std::string().swap(c.out);
    c.out_at = 0;
    state_.set_connections(--open_);
}

// Whether a closing for idleness may be named on standard error: a few a
// second, the rest counted and named as a number.
bool Ingest::say_closing() {
    const auto now = Clock::now();
    if (now - said_window_ >= std::chrono::seconds(1)) {
        if (unsaid_)
            std::fprintf(stderr,
                         "bridgeperf serve: %llu more connections closed in a second (not "
                         "shown)\n",
                         (unsigned long long)unsaid_);
        said_window_ = now;
        said_ = 0;
        unsaid_ = 0;
    }
    if (said_ < kClosingsShown) {
        said_++;
        return true;
    }
    unsaid_++;
    return false;
}

// Every place taken: the connection idle longest is closed for a new one.
// False when none is idle.
bool Ingest::make_room() {
    Conn* oldest = nullptr;
    for (auto& c : conns_)
        if (c->idle() && (!oldest || c->active < oldest->active)) oldest = c.get();
    if (!oldest) return false;
    if (say_closing()) {
        const std::string dropped =
            oldest->split.unfinished()
                ? "; its unfinished line " + std::to_string(oldest->lines + 1) + " is dropped"
                : "";
        std::fprintf(stderr,
                     "bridgeperf serve: %s: closed after %llds idle: all %zu places were taken "
                     "and a new connection takes its place%s\n",
                     oldest->peer->source.c_str(), whole_seconds(Clock::now() - oldest->active),
                     kMaxConnections, dropped.c_str());
    }
    close_conn(*oldest, nullptr);
    return true;
}

void Ingest::close_idle(Clock::time_point now) {
    for (auto& c : conns_) {
        if (c->closed || !c->handshaking || now < c->handshake_by) continue;
        close_conn(
            *c, say_closing() ? "closed: its TLS handshake was not finished within 10 s" : nullptr);
    }
    if (options_.idle_timeout.count() <= 0) return;
    for (auto& c : conns_) {
        if (!c->idle() || now - c->active < options_.idle_timeout) continue;
        if (say_closing()) {
            const std::string dropped =
                c->split.unfinished()
                    ? "; its unfinished line " + std::to_string(c->lines + 1) + " is dropped"
                    : "";
            std::fprintf(stderr,
                         "bridgeperf serve: %s: closed: nothing sent and no answer pending for "
                         "%llds (--idle-timeout)%s\n",
                         c->peer->source.c_str(), whole_seconds(now - c->active), dropped.c_str());
        }
        close_conn(*c, nullptr);
    }
}

// Out of descriptors or memory: accepting pauses, longer each time while it
// lasts, instead of the listener waking the poll at once again and again.
void Ingest::accept_failed(int err) {
    if (accept_pause_.count() == 0) {
        accept_pause_ = kFirstAcceptPause;
        const char* why = err == EMFILE
                              ? " (the process's limit of open files, ulimit -n, is reached)"
                          : err == ENFILE ? " (the system's limit of open files is reached)"
                                          : "";
        std::fprintf(
            stderr,
            "bridgeperf serve: cannot accept ingest connections: %s%s; trying again in "
            "pauses of up to %llds until a connection is accepted\n",
            std::strerror(err), why,
            (long long)std::chrono::duration_cast<std::chrono::seconds>(kMaxAcceptPause).count());
    } else {
        accept_pause_ = std::min(accept_pause_ * 2, kMaxAcceptPause);
    }
    accept_resume_ = Clock::now() + accept_pause_;
}

// How long the poll may wait for the next connection to fall idle past the
// timeout, or for a pause of accepting to end; -1: no such time.
int Ingest::next_deadline_ms(Clock::time_point now) const {
    Clock::time_point next = Clock::time_point::max();
    if (listen_fd_ >= 0 && accept_resume_ > now) next = accept_resume_;
    for (const auto& c : conns_)
        if (!c->closed && c->handshaking) next = std::min(next, c->handshake_by);
    if (options_.idle_timeout.count() > 0)
        for (const auto& c : conns_)
            if (c->idle()) next = std::min(next, c->active + options_.idle_timeout);
    if (next == Clock::time_point::max()) return -1;
    if (next <= now) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return int(std::min<long long>(ms, 24 * 3600 * 1000));
}

void Ingest::accept_all() {
    // A bounded number per turn, so that a flood of connections does not
    // starve the ones open.
    for (int turn = 0; turn < 64; turn++) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                accept_failed(errno);
            return;  // EAGAIN, or a connection that went away
        }
        accept_pause_ = std::chrono::milliseconds(0);
        if (open_ >= kMaxConnections && !make_room()) {
            // With TLS a refusal cannot be said before a handshake: the close says it.
            if (options_.security) {
                ::close(fd);
                state_.connection_refused();
                continue;
            }
            static const std::string refusal =
                "{\"line\": 0, \"error\": \"too many connections: the server serves " +
                std::to_string(kMaxConnections) +
                " at once and none of them is idle; try again later\"}\n";
            (void)!::send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
            state_.connection_refused();
            continue;
        }
        // Answers go out as soon as they are written, not held by Nagle's
        // algorithm until the sender's next line brings back an ACK.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &kKeepaliveIdle, sizeof kKeepaliveIdle);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &kKeepaliveInterval,
                     sizeof kKeepaliveInterval);
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &kKeepaliveProbes, sizeof kKeepaliveProbes);
        char host[INET6_ADDRSTRLEN] = "?";
        int port = 0;
        bool v6 = ss.ss_family == AF_INET6;
        if (v6) {
            auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
            inet_ntop(AF_INET6, &s6->sin6_addr, host, sizeof host);
            port = ntohs(s6->sin6_port);
        } else {
            auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
            inet_ntop(AF_INET, &s4->sin_addr, host, sizeof host);
            port = ntohs(s4->sin_port);
        }
        if (peer_counts_.size() >= kMaxPeerAddresses) peer_counts_.clear();
        const uint64_t n = ++peer_counts_[host];
        auto c = std::make_unique<Conn>();
        c->fd = fd;
        c->active = Clock::now();
        if (options_.security) {
            const SslContext ctx = options_.security->tls();
            c->ssl = ctx ? SSL_new(ctx.get()) : nullptr;
            if (!c->ssl || SSL_set_fd(c->ssl, fd) != 1) {
                std::fprintf(stderr,
                             "bridgeperf serve: cannot begin TLS on an ingest connection: %s\n",
                             ssl_error_text().c_str());
                if (c->ssl) SSL_free(c->ssl);
                ::close(fd);
                continue;
            }
            SSL_set_accept_state(c->ssl);
            SSL_set_mode(c->ssl,
                         SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
            // Whole records read at once; SSL_has_pending tells what the poll cannot.
            SSL_set_read_ahead(c->ssl, 1);
            c->handshaking = true;
            c->want = POLLIN;
            c->handshake_by = c->active + kHandshakeDeadline;
        }
        c->peer = std::make_shared<Peer>();
        c->peer->id = next_id_++;
        c->peer->source = "tcp:" + address_text(host, v6, port) + "#" + std::to_string(n);
        conns_.push_back(std::move(c));
        state_.set_connections(++open_);
    }
}

// Takes the whole lines of c's read-ahead into the queue, until it is full
// (unless ignore_bound); true when all that was read is taken.
bool Ingest::split_lines(Conn& c, bool ignore_bound) {
    c.blocked = false;
    while (c.in_begin < c.in_end) {
        if (!ignore_bound && queue_.full()) {
            c.blocked = true;
            return false;
        }
        bool ended = false;
        c.in_begin += c.split.take(c.in.data() + c.in_begin, c.in_end - c.in_begin, ended);
        if (!ended) break;
        Item item;
        item.peer = c.peer;
        item.ev.line_no = ++c.lines;
        const bool too_long = c.split.too_long();
        c.split.take_event(item.ev);
        if (is_setting(item.ev.type) && !options_.take_settings) {
            // They would change the host for every other sender.
            item.ev.type = Event::Type::Refuse;
            item.ev.error = kSettingsRefused;
        }
        queue_.push(std::move(item));
        if (too_long) {
            // Its answer is the last: the rest is not read.
            c.reading = false;
            c.in_begin = c.in_end;
        }
    }
    c.in_begin = c.in_end = 0;
    return true;
}

// The TLS handshake, as far as the socket lets it go; a peer refused (no
// certificate, one the client CA did not sign, not TLS) is closed.
void Ingest::handshake(Conn& c) {
    ERR_clear_error();
    const int r = SSL_accept(c.ssl);
    if (r == 1) {
        c.handshaking = false;
        c.want = 0;
        c.pending = true;  // lines that came with the handshake's end
        c.active = Clock::now();
        return;
    }
    const int e = SSL_get_error(c.ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        c.want = e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT;
        return;
    }
    std::string why = e == SSL_ERROR_SSL ? ssl_error_text() : "the peer closed the connection";
    const long verify = SSL_get_verify_result(c.ssl);
    if (e == SSL_ERROR_SSL && verify != X509_V_OK)
        why = std::string("its certificate: ") + X509_verify_cert_error_string(verify);
    ERR_clear_error();
    if (!say_closing()) return close_conn(c, nullptr);
    close_conn(c, ("TLS handshake refused: " + why).c_str());
}

// SSL_read into c.in as far as it goes: the bytes read, 0 at the end of
// the peer's input, -1 when nothing is to be had now (or the connection is
// closed).
long Ingest::tls_read(Conn& c) {
    size_t got = 0;
    int e = SSL_ERROR_NONE;
    c.want = 0;
    while (got < c.in.size()) {
        ERR_clear_error();
        const int n =
            SSL_read(c.ssl, c.in.data() + got, int(std::min<size_t>(c.in.size() - got, INT_MAX)));
        if (n <= 0) {
            e = SSL_get_error(c.ssl, n);
            break;
        }
        got += size_t(n);
    }
    // Bytes TLS read past the chunk, or its end, come at the next turn.
    c.pending = got > 0 && (SSL_has_pending(c.ssl) || e == SSL_ERROR_ZERO_RETURN);
    if (got > 0) return long(got);
    if (e == SSL_ERROR_WANT_READ) return -1;
    if (e == SSL_ERROR_WANT_WRITE) {
        c.want = POLLOUT;
        return -1;
    }
    ERR_clear_error();
    if (e == SSL_ERROR_ZERO_RETURN) return 0;
    close_conn(c, nullptr);  // reset, or not TLS any more: its lines read are still handled
    return -1;
}

void Ingest::read_from(Conn& c) {
    if (c.in.empty()) c.in.resize(kReadChunk);
    const ssize_t n = c.ssl ? tls_read(c) : ::recv(c.fd, c.in.data(), c.in.size(), 0);
    if (c.ssl && n < 0) return;
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        return close_conn(c, nullptr);  // reset by the peer: its lines read are still handled
    }
    if (n == 0) {
        // The peer wrote its last line; it may still read the answers.
        c.reading = false;
        if (c.split.unfinished())
            std::fprintf(stderr,
                         "bridgeperf serve: %s: the input ended inside line %llu (no newline): "
                         "that line is dropped\n",
                         c.peer->source.c_str(), (unsigned long long)(c.lines + 1));
        c.split.clear();
        return;
    }
    c.active = Clock::now();
    c.in_begin = 0;
    c.in_end = size_t(n);
    split_lines(c, false);
}

void Ingest::write_to(Conn& c) {
    while (c.out_at < c.out.size()) {
        if (c.ssl) {
            ERR_clear_error();
            const int n = SSL_write(c.ssl, c.out.data() + c.out_at,
                                    int(std::min<size_t>(c.out.size() - c.out_at, INT_MAX)));
            if (n <= 0) {
                const int e = SSL_get_error(c.ssl, n);
                if (e == SSL_ERROR_WANT_WRITE || e == SSL_ERROR_WANT_READ) break;
                ERR_clear_error();
                return close_conn(c, nullptr);  // the peer is gone
            }
            c.out_at += size_t(n);
            c.active = Clock::now();
            continue;
        }
        const ssize_t n =
            ::send(c.fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK) break;
            if (errno == EINTR) continue;
            return close_conn(c, nullptr);  // the peer is gone
        }
        c.out_at += size_t(n);
        c.active = Clock::now();
    }
    if (c.out_at == c.out.size()) {
        c.out.clear();
        if (c.out.capacity() > kReadChunk) std::string().swap(c.out);
        c.out_at = 0;
    }
}

void Ingest::run() {
    std::vector<pollfd> fds;
    std::vector<Answer> answers;
    bool stopped = false;
    for (;;) {
        bool finishing;
        std::chrono::steady_clock::time_point finish_by;
        {
            std::lock_guard lock(mutex_);
            answers.swap(posted_);
            finishing = finish_;
            finish_by = finish_by_;
            if (stop_reading_ && !stopped) {
                // Every line whose newline was read goes into the queue,
                // whatever its bound; then nothing more is read.
                stopped = true;
                for (auto& c : conns_) {
                    if (!c->closed) split_lines(*c, true);
                    c->reading = false;
                    c->blocked = false;
                }
                if (listen_fd_ >= 0) ::close(listen_fd_);
                listen_fd_ = -1;
                reading_stopped_ = true;
                cv_.notify_all();
            }
        }
        // Answers of connections that are gone are dropped.
        for (Answer& a : answers) {
            for (auto& c : conns_) {
                if (c->peer->id != a.peer) continue;
                c->done += a.lines;
                c->active = Clock::now();
                if (c->closed) break;
                if (c->out.empty())
                    c->out.swap(a.text);
                else
                    c->out += a.text;
                break;
            }
        }
        answers.clear();
        if (room_.exchange(false))
            for (auto& c : conns_)
                if (c->blocked && !c->closed) split_lines(*c, false);
        for (auto& c : conns_) {
            if (c->closed) continue;
            if (!c->out.empty()) write_to(*c);
            if (c->closed) continue;
            if (c->out.size() - c->out_at > kMaxUnreadBytes) {
                close_conn(*c,
                           "disconnected: it does not read its answers (the lines it sent "
                           "are still handled)");
                continue;
            }
            // Done: nothing more to read, and every line it sent answered.
            if (!c->reading && c->done == c->lines && c->out.empty()) close_conn(*c, nullptr);
        }
        close_idle(Clock::now());
        // A closed connection is forgotten once no line of it is waiting.
        for (size_t i = 0; i < conns_.size();) {
            if (conns_[i]->closed && conns_[i]->done == conns_[i]->lines) {
                conns_[i] = std::move(conns_.back());
                conns_.pop_back();
                continue;
            }
            i++;
        }
        if (finishing) {
            bool left = false;
            for (auto& c : conns_) left |= !c->closed && !c->out.empty();
            if (!left || std::chrono::steady_clock::now() >= finish_by) break;
        }

        fds.clear();
        fds.push_back({wake_fd_, POLLIN, 0});
        const auto now = Clock::now();
        const bool accepting = listen_fd_ >= 0 && now >= accept_resume_;
        if (accepting) fds.push_back({listen_fd_, POLLIN, 0});
        const size_t first_conn = fds.size();
        std::vector<Conn*> polled;
        bool pending = false;
        for (auto& c : conns_) {
            if (c->closed) continue;
            short events = 0;
            if (c->reading && !c->blocked) events |= POLLIN;
            if (!c->out.empty()) events |= POLLOUT;
            if (c->handshaking)
                events = c->want;
            else if (c->want)
                events |= c->want;
            c->pending = c->pending && c->reading && !c->blocked && !c->handshaking;
            pending |= c->pending;
            // Polled for hang-ups even when neither: POLLHUP and POLLERR come anyway.
            fds.push_back({c->fd, events, 0});
            polled.push_back(c.get());
        }
        int timeout = pending ? 0 : next_deadline_ms(now);
        if (finishing) {
            const int left =
                int(std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                               finish_by - std::chrono::steady_clock::now())
                                                   .count() +
                                               1));
            timeout = timeout < 0 ? left : std::min(timeout, left);
        }
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR) break;
        if (ready < 0 || (ready == 0 && !pending)) continue;
        if (fds[0].revents) drain_fd(wake_fd_);
        if (accepting && fds[1].revents & POLLIN) accept_all();
        for (size_t i = 0; i < polled.size(); i++) {
            Conn& c = *polled[i];
            const short rev = fds[first_conn + i].revents;
            if (!rev && !c.pending) continue;
            if (c.handshaking) {
                if (rev & (POLLIN | POLLOUT)) handshake(c);
                if (!c.closed && rev & (POLLERR | POLLNVAL | POLLHUP) && !(rev & POLLIN))
                    close_conn(c, nullptr);
                continue;
            }
            const bool tls_ready = c.pending || (c.want == POLLOUT && rev & POLLOUT);
            if ((rev & POLLIN || tls_ready) && c.reading && !c.blocked) read_from(c);
            if (c.closed) continue;
            if (rev & POLLOUT) write_to(c);
            if (c.closed) continue;
            // Hung up with nothing more to read: its answers can no longer arrive.
            if (rev & (POLLERR | POLLNVAL) || (rev & POLLHUP && !(rev & POLLIN)))
                close_conn(c, nullptr);
        }
    }
    for (auto& c : conns_) close_conn(*c, nullptr);
    conns_.clear();
    std::lock_guard lock(mutex_);
    reading_stopped_ = true;
    cv_.notify_all();
}

}  // namespace bp
