// The live server's HTTP transport on Boost.Beast: the listening socket,
// the connections, reading each request within its bounds, writing the
// answers of http_routes.cpp, and the stop.
//
// Every connection is served by a small fixed pool of threads running one
// io_context; each connection's work runs on a strand of its own.  Answers
// from memory are made there; whatever reads the database runs as steps on
// a pool of reader threads of its own, each step bounded in the rows it
// reads, and hands its result back to the connection's strand to write.  The
// bounds of http_server.h keep each connection's memory and time finite: a
// request head is read into a buffer of fixed size within a deadline, an
// answer is written within a deadline, and answers of many records are read
// and written a page at a time.
#include "bridgeperf/server/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// <utility> first: Asio 1.74's awaitable.hpp uses std::exchange without it.
#include <utility>

#include <openssl/ssl.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "bridgeperf/server/http_routes.h"
#include "bridgeperf/server/listen_address.h"
#include "bridgeperf/server/tls.h"

namespace bp {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace http_bounds;

constexpr size_t kFirstRead = 4096;                           // the first read of a request
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);  // after accept fails (no fds)

class SessionBase;

// The threads that read the database, and the steps waiting for them.
class ReadPool {
public:
    void start() {
        for (unsigned i = 0; i < kReadThreads; i++) threads_.emplace_back([this] { run(); });
    }
    // A step of a request.  A new request (fresh) is refused when
    // kReadQueue steps already wait; the next step of one begun never is.
    bool submit(std::function<void()> step, bool fresh) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_ || (fresh && waiting_.size() >= kReadQueue)) return false;
        waiting_.push_back(std::move(step));
        ready_.notify_one();
        return true;
    }
    // Joins the threads; the steps still waiting are dropped.
    void stop() {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            dropped.swap(waiting_);
        }
        ready_.notify_all();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

private:
    void run() {
        for (;;) {
            std::function<void()> step;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [&] { return stopping_ || !waiting_.empty(); });
                if (stopping_) return;
                step = std::move(waiting_.front());
                waiting_.pop_front();
            }
            try {
                step();
            } catch (const std::exception&) {}
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> waiting_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
};

// What the connections share with the server.
struct Shared {
    Shared(std::string db, int busy_ms, const ServeState& state)
        : routes(std::move(db), busy_ms, state) {}

    // First, so that it goes last: destroying it destroys the handlers that
    // still hold connections.
    asio::io_context ioc{int(kThreads)};
    tcp::acceptor acceptor{ioc};
    asio::steady_timer retry{ioc};
    HttpRoutes routes;
    ReadPool readers;
    bool loopback = false;  // listening on a loopback address: Host is checked
    // With --web-config: TLS on every connection, and users asked for.
    const WebSecurity* security = nullptr;
    PasswordChecker checker;
    std::shared_ptr<asio::ssl::context> tls;  // the context of security->tls(), made once
    ssl_ctx_st* tls_of = nullptr;
    std::atomic<bool> stopping{false};
    std::mutex mutex;                                  // guards sessions
    std::vector<std::weak_ptr<SessionBase>> sessions;  // admitted and not evicted

    void accept();
    void admit(tcp::socket socket);
};

void add_common_headers(http::fields& h, const HttpAnswer& a) {
    h.set(http::field::content_type, a.type);
    h.set("X-Content-Type-Options", "nosniff");
    h.set(http::field::cache_control, "no-store");
    for (const auto& [k, v] : a.headers) h.set(k, v);
}

// One connection, from its accept to its close.  Its phase says whether it
// may be evicted to make room: only while it waits for a request (or for
// its TLS handshake).
class SessionBase {
public:
    enum Phase : int { Waiting, Busy, Evicted };
    virtual ~SessionBase() = default;
    virtual void run() = 0;
    virtual void close_soon() = 0;
    // Only once no thread runs the io_context any more.
    virtual void close_now() = 0;
    Clock::rep waiting_since() const { return since_.load(); }
    // False when it is being answered: it is not evicted then.
    bool evict() {
        int w = Waiting;
        return phase_.compare_exchange_strong(w, Evicted);
    }

protected:
    std::atomic<int> phase_{Waiting};
    std::atomic<Clock::rep> since_{0};
};

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// Over plain TCP (beast::tcp_stream) or TLS (TlsStream).
template <class Stream>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
    static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;
    using std::enable_shared_from_this<Session<Stream>>::shared_from_this;

public:
    template <class... StreamArgs>
    Session(Shared& shared, bool reserve, StreamArgs&&... stream_args)
        : shared_(shared),
          stream_(std::forward<StreamArgs>(stream_args)...),
          buffer_(kHeadLimit + kBodyLimit),
          reserve_(reserve) {
        since_ = Clock::now().time_since_epoch().count();  // not the oldest before it ran
    }

    void run() override {
        asio::dispatch(stream_.get_executor(),
                       beast::bind_front_handler(&Session::begin, shared_from_this()));
    }
    void close_soon() override {
        asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
    }
    void close_now() override { close(); }

private:
    auto& lowest() { return beast::get_lowest_layer(stream_); }

    // TLS: the handshake within the deadline of a request head.
    void begin() {
        if constexpr (kTls) {
            lowest().expires_after(kHeadDeadline);
            stream_.async_handshake(
                asio::ssl::stream_base::server,
                beast::bind_front_handler(&Session::on_handshake, shared_from_this()));
        } else {
            next_request();
        }
    }
    void on_handshake(beast::error_code ec) {
        if (ec) return close();  // not TLS, no certificate, one not signed by the client CA
        next_request();
    }

    void wait() {
        since_ = Clock::now().time_since_epoch().count();
        phase_.store(Waiting);
    }

    void close() {
        beast::error_code ec;
        lowest().socket().shutdown(tcp::socket::shutdown_both, ec);
        lowest().close();
    }

    void next_request() {
        if (shared_.stopping) return close();
        res_.reset();
        serializer_.reset();
        chunked_.reset();
        rows_.reset();
        routed_ = HttpRouted();
        records_.clear();
        head_ = api_ = false;
        wait();
        parser_.emplace();
        parser_->header_limit(kHeadLimit);
        parser_->body_limit(kBodyLimit);
        if (buffer_.size() > 0) return read_request();  // the next one came with the last
        lowest().expires_after(kIdleTimeout);
        stream_.async_read_some(
            buffer_.prepare(kFirstRead),
            beast::bind_front_handler(&Session::on_first_bytes, shared_from_this()));
    }

    void on_first_bytes(beast::error_code ec, size_t n) {
        if (ec) return close();  // idle too long, or closed by the client
        buffer_.commit(n);
        read_request();
    }

    void read_request() {
        lowest().expires_after(kHeadDeadline);
        http::async_read_header(stream_, buffer_, *parser_,
                                beast::bind_front_handler(&Session::on_header, shared_from_this()));
    }

    // The head alone first: a request refused by its head is answered
    // before any body is read.
    void on_header(beast::error_code ec, size_t n) {
        if (ec) return on_request(ec, n);
        HttpAnswer refusal;
        if (refused(parser_->get(), refusal)) {
            int w = Waiting;
            if (!phase_.compare_exchange_strong(w, Busy) || shared_.stopping) return close();
            version_ = parser_->get().version() == 10 ? 10 : 11;
            head_ = parser_->get().method() == http::verb::head;
            close_after_ = true;
            return send(std::move(refusal));
        }
        http::async_read(stream_, buffer_, *parser_,
                         beast::bind_front_handler(&Session::on_request, shared_from_this()));
    }

    // A head that gets no further: a body framed in a way this server does
    // not take, or a Host that is not this machine's loopback.
    bool refused(const http::request<http::string_body>& req, HttpAnswer& a) {
        const std::string_view target(req.target().data(), req.target().size());
        api_ = target.size() <= kTargetLimit && is_api_target(target);
        std::vector<std::string> codings;
        bool given = false;
        const auto te = req.equal_range(http::field::transfer_encoding);
        for (auto f = te.first; f != te.second; ++f) {
            given = true;
            const std::string_view v(f->value().data(), f->value().size());
            for (size_t at = 0; at <= v.size();) {
                size_t end = v.find(',', at);
                if (end == std::string_view::npos) end = v.size();
                std::string_view c = v.substr(at, end - at);
                c = c.substr(0, c.find(';'));
                while (!c.empty() && (c.front() == ' ' || c.front() == '\t')) c.remove_prefix(1);
                while (!c.empty() && (c.back() == ' ' || c.back() == '\t')) c.remove_suffix(1);
                if (!c.empty()) {
                    std::string lower(c);
                    for (char& ch : lower) ch = char(std::tolower((unsigned char)ch));
                    codings.push_back(std::move(lower));
                }
                at = end + 1;
            }
        }
        if (given) {
            std::string list;
            for (const auto& c : codings) list += (list.empty() ? "" : ", ") + c;
            size_t chunked = 0;
            for (const auto& c : codings) chunked += c == "chunked";
            // Without chunked last (once), the body's length cannot be known:
            // 400.  Chunked last over another coding: a coding this server
            // does not implement, 501.
            if (req.version() == 10) {
                a = text_answer(400, "Transfer-Encoding in an HTTP/1.0 request");
                return true;
            }
            if (codings.empty() || codings.back() != "chunked" || chunked != 1) {
                a = text_answer(400, "Transfer-Encoding \"" + list.substr(0, 200) +
                                         "\": the body's length cannot be known (only chunked "
                                         "is taken)");
                return true;
            }
            if (codings.size() > 1) {
                a = text_answer(501, "Transfer-Encoding \"" + list.substr(0, 200) +
                                         "\" is not implemented: only chunked is taken");
                return true;
            }
        }
        if (!shared_.loopback) return false;
        size_t hosts = 0;
        std::string_view host;
        const auto given_hosts = req.equal_range(http::field::host);
        for (auto f = given_hosts.first; f != given_hosts.second; ++f) {
            hosts++;
            host = std::string_view(f->value().data(), f->value().size());
        }
        if (hosts == 0 && req.version() == 10) return false;  // HTTP/1.0 may leave it out
        if (hosts != 1) {
            a = text_answer(400, hosts == 0 ? "the request has no Host header"
                                            : "the request has more than one Host header");
            return true;
        }
        if (loopback_host(host)) return false;
        std::string shown;
        for (char c : host.substr(0, 100)) shown += (c >= 0x20 && c < 0x7f) ? c : '?';
        a = text_answer(421, "Host \"" + shown +
                                 "\" is not this server's: it answers to localhost, 127.0.0.1 "
                                 "or [::1] only");
        return true;
    }

    void on_request(beast::error_code ec, size_t) {
        int w = Waiting;
        if (!phase_.compare_exchange_strong(w, Busy) || shared_.stopping) return close();
        if (!ec) return handle(parser_->get());
        close_after_ = true;
        if (ec == http::error::header_limit || ec == http::error::buffer_overflow) {
            // The head is past its bound: 414 if the request line alone is.
            const auto data = buffer_.data();
            const std::string_view got(static_cast<const char*>(data.data()), data.size());
            const size_t eol = got.find("\r\n");
            if (eol == std::string_view::npos || eol > kTargetLimit)
                return send(text_answer(414, "request URI too long"));
            return send(text_answer(
                431, "request head too large: more than " + std::to_string(kHeadLimit) + " bytes"));
        }
        if (ec == http::error::body_limit)
            return send(text_answer(
                413, "request body too large: more than " + std::to_string(kBodyLimit) + " bytes"));
        // The client closed, or the deadline passed (the stream is closed then).
        if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
            ec == http::error::short_read ||
            ec.category() != http::make_error_code(http::error::bad_target).category())
            return close();
        send(text_answer(400, "malformed request: " + ec.message()));
    }

    void handle(const http::request<http::string_body>& req) {
        version_ = req.version() == 10 ? 10 : 11;
        head_ = req.method() == http::verb::head;
        if (!req.keep_alive() || ++served_ >= kKeepAliveRequests || reserve_) close_after_ = true;
        if (req.method() != http::verb::get && !head_)
            return send(method_not_allowed(
                std::string_view(req.method_string().data(), req.method_string().size())));
        const std::string_view target(req.target().data(), req.target().size());
        if (target.size() > kTargetLimit) {
            close_after_ = true;
            return send(text_answer(414, "request URI too long"));
        }
        // Users asked for on every path but the health check.
        if (auto users = shared_.security ? shared_.security->users() : nullptr;
            users && parse_target(target).path != "/healthz") {
            const auto field = req.find(http::field::authorization);
            const std::string_view given =
                field == req.end() ? std::string_view()
                                   : std::string_view(field->value().data(), field->value().size());
            PasswordChecker::Verdict v;
            if (shared_.checker.quick(*users, given, v)) return authorized(v, given.empty());
            auto self = shared_from_this();
            if (!shared_.checker.check(
                    std::move(users), given, [self](PasswordChecker::Verdict checked) {
                        asio::post(self->stream_.get_executor(),
                                   [self, checked] { self->authorized(checked, false); });
                    }))
                return send(busy("too many password checks at once"));
            return;
        }
        route(target);
    }

    void authorized(PasswordChecker::Verdict v, bool none_given) {
        if (shared_.stopping) return close();
        if (v == PasswordChecker::Verdict::Busy)
            return send(busy("too many password checks at once"));
        if (v == PasswordChecker::Verdict::Denied) {
            HttpAnswer a = text_answer(
                401, none_given ? "this server asks for a user and password (HTTP Basic "
                                  "authentication)"
                                : "wrong user or password");
            a.headers.emplace_back("WWW-Authenticate", "Basic realm=\"bridgeperf\"");
            return send(std::move(a));
        }
        const auto& t = parser_->get().target();
        route(std::string_view(t.data(), t.size()));
    }

    void route(std::string_view target) {
        try {
            routed_ = shared_.routes.get(target);
        } catch (const std::exception&) {
            return send(text_answer(500, "internal error"));
        }
        if (routed_.body == HttpRouted::Body::Whole) return send(std::move(routed_.answer));
        // The rest reads the database, on the readers' threads.
        if (reserve_) return send(busy("too many connections"));
        if (!read_step(&Session::open_answer, true))
            return send(busy("too many requests are reading the database"));
    }

    // 503 with Retry-After, and the close.
    static HttpAnswer busy(const std::string& what) {
        HttpAnswer a = text_answer(503, what + ": try again shortly");
        a.headers.emplace_back("Retry-After", "1");
        a.close = true;
        return a;
    }

    // Runs step on a reader thread, then its result here on the strand.
    // False when a fresh request finds the readers' queue full.
    bool read_step(void (Session::*step)(), bool fresh) {
        auto self = shared_from_this();
        return shared_.readers.submit(
            [self, step] {
                if (self->shared_.stopping) return;
                (self.get()->*step)();
            },
            fresh);
    }
    // On the strand once a step is read.
    void then(void (Session::*next)()) {
        asio::post(stream_.get_executor(), beast::bind_front_handler(next, shared_from_this()));
    }
    // A step of the next page: its turn on the readers, or the close at the stop.
    void next_step(void (Session::*step)()) {
        if (!read_step(step, false)) close_soon();
    }

    // Reader thread: the database opened, the selection checked.
    void open_answer() {
        try {
            shared_.routes.open(routed_);
        } catch (const std::exception&) {
            routed_.answer = text_answer(500, "internal error");
            routed_.body = HttpRouted::Body::Whole;
        }
        then(&Session::on_opened);
    }

    void on_opened() {
        rows_ = std::move(routed_.rows);
        switch (routed_.body) {
            case HttpRouted::Body::Whole:
            case HttpRouted::Body::Series:  // made whole by open()
                return send(std::move(routed_.answer));
            case HttpRouted::Body::RecordLines:
                return start_records(routed_.answer);
            case HttpRouted::Body::BridgePage:
                bridge_ = std::move(routed_.bridge);
                return next_step(&Session::read_bridge_page);
        }
    }

    // A whole answer; HEAD gets its head alone, with the length of its body.
    void send(HttpAnswer a) {
        if (api_) a = as_api_error(std::move(a));
        res_.emplace();
        res_->version(version_);
        res_->result(a.status);
        add_common_headers(res_->base(), a);
        close_after_ = close_after_ || a.close;
        res_->keep_alive(!close_after_);
        res_->content_length(a.body.size());
        if (!head_) res_->body() = std::move(a.body);
        lowest().expires_after(kWriteDeadline);
        http::async_write(stream_, *res_,
                          beast::bind_front_handler(&Session::on_answered, shared_from_this()));
    }

    void on_answered(beast::error_code ec, size_t) {
        if (ec) return close();
        if (close_after_) return linger();
        next_request();
    }

    // /api/v1/records: the head, then a chunk per page of rows, then the
    // last chunk (HTTP/1.0 has no chunks: the pages as they are, and the
    // close).  A read that fails cuts the answer off: the client sees it
    // incomplete.
    void start_records(const HttpAnswer& a) {
        raw_ = version_ == 10;
        if (raw_) close_after_ = true;
        chunked_.emplace();
        chunked_->version(version_);
        chunked_->result(a.status);
        add_common_headers(chunked_->base(), a);
        chunked_->keep_alive(!close_after_);
        chunked_->chunked(!raw_);
        serializer_.emplace(*chunked_);
        lowest().expires_after(kWriteDeadline);
        if (head_)
            return http::async_write_header(
                stream_, *serializer_,
                beast::bind_front_handler(&Session::on_answered, shared_from_this()));
        http::async_write_header(
            stream_, *serializer_,
            beast::bind_front_handler(&Session::on_records_written, shared_from_this()));
    }

    void on_records_written(beast::error_code ec, size_t) {
        if (ec) return close();
        if (shared_.stopping) return close();
        lowest().expires_after(kWriteDeadline);
        if (rows_->done() && raw_) return on_answered({}, 0);
        if (rows_->done())
            return asio::async_write(
                stream_, http::make_chunk_last(),
                beast::bind_front_handler(&Session::on_answered, shared_from_this()));
        next_step(&Session::read_records_page);
    }

    // Reader thread: the next page of rows (none, while a limit's start is
    // still looked for).
    void read_records_page() {
        page_.clear();
        std::string error;
        page_read_ = false;
        try {
            page_read_ = HttpRoutes::record_lines(*rows_, page_, error);
        } catch (const std::exception&) {}
        then(&Session::write_records_page);
    }

    void write_records_page() {
        if (shared_.stopping || !page_read_) return close();
        lowest().expires_after(kWriteDeadline);
        if (page_.empty()) return on_records_written({}, 0);
        if (raw_)
            return asio::async_write(
                stream_, asio::buffer(page_),
                beast::bind_front_handler(&Session::on_records_written, shared_from_this()));
        asio::async_write(
            stream_, http::make_chunk(asio::buffer(page_)),
            beast::bind_front_handler(&Session::on_records_written, shared_from_this()));
    }

    // Reader thread: /bridge/NAME's records a step at a time, each step its
    // own turn on the readers, then the page drawn.
    void read_bridge_page() {
        try {
            if (!rows_->done()) {
                std::string error;
                if (!rows_->next([&](const svc::db::Record& r) { records_.push_back(r); }, error)) {
                    routed_.answer = text_answer(503, shared_.routes.without_path(error));
                    return then(&Session::send_routed);
                }
                return next_step(&Session::read_bridge_page);
            }
            routed_.answer = shared_.routes.bridge_page(bridge_, records_, routed_);
            records_.clear();
        } catch (const std::exception&) {
            routed_.answer = text_answer(500, "internal error");
        }
        then(&Session::send_routed);
    }

    void send_routed() { send(std::move(routed_.answer)); }

    // Before closing, what the client still sends is read and dropped for
    // a while: a close with unread bytes resets the connection, and the
    // reset can take the answer with it.
    void linger() {
        wait();  // evicted first when room is needed
        if constexpr (kTls) {
            // close_notify, and the client's read until its own (or the deadline).
            lowest().expires_after(kLinger);
            return stream_.async_shutdown(
                [self = shared_from_this()](beast::error_code) { self->close(); });
        }
        beast::error_code ec;
        lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
        if (ec) return close();
        buffer_.consume(buffer_.size());
        drained_ = 0;
        lowest().expires_after(kLinger);
        drain({}, 0);
    }

    void drain(beast::error_code ec, size_t n) {
        drained_ += n;
        if (ec || drained_ > kLingerBytes || shared_.stopping) return close();
        stream_.async_read_some(buffer_.prepare(kFirstRead),
                                beast::bind_front_handler(&Session::drain, shared_from_this()));
    }

    Shared& shared_;
    Stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<http::response<http::string_body>> res_;
    std::optional<http::response<http::empty_body>> chunked_;
    std::optional<http::response_serializer<http::empty_body>> serializer_;
    HttpRouted routed_;
    std::unique_ptr<RowPager> rows_;
    std::string page_, bridge_;
    std::vector<svc::db::Record> records_;
    unsigned version_ = 11, served_ = 0;
    size_t drained_ = 0;
    bool head_ = false, close_after_ = false, raw_ = false, api_ = false;
    bool page_read_ = false;
    const bool reserve_;  // taken beyond kMaxConnections: answers from memory, once
};

void Shared::accept() {
    acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket s) {
        if (stopping || ec == asio::error::operation_aborted) return;
        if (ec) {  // out of descriptors, or the like: try again shortly
            retry.expires_after(kAcceptRetry);
            retry.async_wait([this](beast::error_code e) {
                if (!e && !stopping) accept();
            });
            return;
        }
        admit(std::move(s));
        accept();
    });
}

// A new connection, when there is room or room can be made; else a short
// 503 and the close.
void Shared::admit(tcp::socket socket) {
    std::shared_ptr<SessionBase> victim, fresh;
    {
        std::lock_guard<std::mutex> lock(mutex);
        sessions.erase(
            std::remove_if(sessions.begin(), sessions.end(),
                           [](const std::weak_ptr<SessionBase>& w) { return w.expired(); }),
            sessions.end());
        if (sessions.size() >= kMaxConnections + kReserveConnections) {
            std::vector<std::pair<Clock::rep, size_t>> order;
            for (size_t i = 0; i < sessions.size(); i++)
                if (auto s = sessions[i].lock()) order.emplace_back(s->waiting_since(), i);
            std::sort(order.begin(), order.end());
            for (const auto& [since, i] : order) {
                auto s = sessions[i].lock();
                if (s && s->evict()) {
                    victim = std::move(s);
                    sessions.erase(sessions.begin() + std::ptrdiff_t(i));
                    break;
                }
            }
        }
        if (sessions.size() < kMaxConnections + kReserveConnections) {
            const bool reserve = sessions.size() >= kMaxConnections;
            // The context in force (a SIGHUP may have read the file again).
            if (const SslContext now = security ? security->tls() : nullptr) {
                if (now.get() != tls_of) {
                    SSL_CTX_up_ref(now.get());
                    tls = std::make_shared<asio::ssl::context>(now.get());
                    tls_of = now.get();
                }
                fresh =
                    std::make_shared<Session<TlsStream>>(*this, reserve, std::move(socket), *tls);
            } else {
                fresh =
                    std::make_shared<Session<beast::tcp_stream>>(*this, reserve, std::move(socket));
            }
            sessions.push_back(fresh);
        }
    }
    if (victim) victim->close_soon();
    if (fresh) return fresh->run();
    static const std::string busy = [] {
        const std::string text = "too many connections: try again shortly\n";
        return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
               "Content-Length: " +
               std::to_string(text.size()) + "\r\nRetry-After: 1\r\nConnection: close\r\n\r\n" +
               text;
    }();
    (void)::send(socket.native_handle(), busy.data(), busy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    beast::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
}

}  // namespace

struct HttpServer::Impl {
    Impl(std::string db, int busy_ms, const ServeState& state)
        : shared(std::move(db), busy_ms, state) {}
    Shared shared;
    std::vector<std::thread> threads;
    int port = 0;
    bool bound = false, started = false, stopped = false;
};

HttpServer::HttpServer(const std::string& db, int busy_timeout_ms, const ServeState& state)
    : impl_(std::make_unique<Impl>(db, busy_timeout_ms, state)) {}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::bind(const std::string& host, int port, std::string& error) {
    ListenAddress a;
    a.host = host;
    a.port = port;
    a.v6 = host.find(':') != std::string::npos;
    const std::string name = address_text(host, a.v6, port);
    unsigned char probe[16];
    if (::inet_pton(a.v6 ? AF_INET6 : AF_INET, host.c_str(), probe) != 1) {
        error = "cannot listen on " + name + ": not an IP address";
        return false;
    }
    if (port < 0 || port > 65535) {
        error = "cannot listen on " + name + ": no such port";
        return false;
    }
    int bound_port = 0;
    const int fd = listen_on(a, bound_port, error);
    if (fd < 0) return false;
    beast::error_code ec;
    impl_->shared.acceptor.assign(a.v6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        error = "cannot listen on " + name + ": " + ec.message();
        return false;
    }
    impl_->port = bound_port;
    impl_->bound = true;
    impl_->shared.loopback =
        a.v6 ? IN6_IS_ADDR_LOOPBACK(reinterpret_cast<const in6_addr*>(probe)) : probe[0] == 127;
    return true;
}

int HttpServer::port() const { return impl_->port; }

void HttpServer::set_security(const WebSecurity* security) { impl_->shared.security = security; }

void HttpServer::start() {
    Impl& m = *impl_;
    if (!m.bound || m.started) return;
    m.started = true;
    m.shared.readers.start();
    if (m.shared.security) m.shared.checker.start();
    m.shared.accept();
    for (unsigned i = 0; i < kThreads; i++)
        m.threads.emplace_back([&m] {
            // A handler that throws ends its turn only, not the thread.
            for (;;) {
                try {
                    m.shared.ioc.run();
                    return;
                } catch (const std::exception&) {}
            }
        });
}

void HttpServer::stop() {
    Impl& m = *impl_;
    if (!m.started || m.stopped) return;
    m.stopped = true;
    m.shared.stopping = true;
    m.shared.ioc.stop();
    for (auto& t : m.threads) t.join();
    m.threads.clear();
    m.shared.readers.stop();
    m.shared.checker.stop();
    // No thread runs the connections now: each is closed from here, and
    // what is left of them goes with the io_context.
    beast::error_code ec;
    m.shared.acceptor.close(ec);
    m.shared.retry.cancel();
    std::lock_guard<std::mutex> lock(m.shared.mutex);
    for (auto& w : m.shared.sessions)
        if (auto s = w.lock()) s->close_now();
    m.shared.sessions.clear();
}

}  // namespace bp
