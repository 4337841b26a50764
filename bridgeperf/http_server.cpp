// The live server's HTTP transport on Boost.Beast: the listening socket,
// the connections, reading each request within its bounds, writing the
// answers of http_routes.cpp, and the stop.
//
// Every connection is served by a small fixed pool of threads running one
// io_context; each connection's work runs on a strand of its own.  The
// bounds of http_server.h keep each connection's memory and time finite: a
// request head is read into a buffer of fixed size within a deadline, an
// answer is written within a deadline, and answers of many records are
// read and written a page at a time, giving the thread back between pages.
#include "bridgeperf/http_server.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// <utility> first: Asio 1.74's awaitable.hpp uses std::exchange without it.
#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "bridgeperf/http_routes.h"
#include "bridgeperf/listen_address.h"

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

class Session;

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
    std::atomic<bool> stopping{false};
    std::mutex mutex;                              // guards sessions
    std::vector<std::weak_ptr<Session>> sessions;  // admitted and not evicted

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
// may be evicted to make room: only while it waits for a request.
class Session : public std::enable_shared_from_this<Session> {
public:
    enum Phase : int { Waiting, Busy, Evicted };

    Session(Shared& shared, tcp::socket socket)
        : shared_(shared), stream_(std::move(socket)), buffer_(kHeadLimit + kBodyLimit) {
        since_ = Clock::now().time_since_epoch().count();  // not the oldest before it ran
    }

    void run() {
        asio::dispatch(stream_.get_executor(),
                       beast::bind_front_handler(&Session::next_request, shared_from_this()));
    }
    Clock::rep waiting_since() const { return since_.load(); }
    // False when it is being answered: it is not evicted then.
    bool evict() {
        int w = Waiting;
        return phase_.compare_exchange_strong(w, Evicted);
    }
    void close_soon() {
        asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
    }
    // Only once no thread runs the io_context any more.
    void close_now() { close(); }

private:
    void wait() {
        since_ = Clock::now().time_since_epoch().count();
        phase_.store(Waiting);
    }

    void close() {
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
        stream_.close();
    }

    void next_request() {
        if (shared_.stopping) return close();
        res_.reset();
        serializer_.reset();
        chunked_.reset();
        rows_.reset();
        records_.clear();
        head_ = false;
        wait();
        parser_.emplace();
        parser_->header_limit(kHeadLimit);
        parser_->body_limit(kBodyLimit);
        if (buffer_.size() > 0) return read_request();  // the next one came with the last
        stream_.expires_after(kIdleTimeout);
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
        stream_.expires_after(kHeadDeadline);
        http::async_read(stream_, buffer_, *parser_,
                         beast::bind_front_handler(&Session::on_request, shared_from_this()));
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
        if (!req.keep_alive() || ++served_ >= kKeepAliveRequests) close_after_ = true;
        if (req.method() != http::verb::get && !head_)
            return send(method_not_allowed(
                std::string_view(req.method_string().data(), req.method_string().size())));
        const std::string_view target(req.target().data(), req.target().size());
        if (target.size() > kTargetLimit) {
            close_after_ = true;
            return send(text_answer(414, "request URI too long"));
        }
        HttpRouted routed;
        try {
            routed = shared_.routes.get(target);
        } catch (const std::exception&) {
            return send(text_answer(500, "internal error"));
        }
        rows_ = std::move(routed.rows);
        switch (routed.body) {
            case HttpRouted::Body::Whole:
                return send(std::move(routed.answer));
            case HttpRouted::Body::RecordLines:
                return start_records(routed.answer);
            case HttpRouted::Body::BridgePage:
                bridge_ = std::move(routed.bridge);
                return read_bridge_page();
        }
    }

    // A whole answer; HEAD gets its head alone, with the length of its body.
    void send(HttpAnswer a) {
        res_.emplace();
        res_->version(version_);
        res_->result(a.status);
        add_common_headers(res_->base(), a);
        close_after_ = close_after_ || a.close;
        res_->keep_alive(!close_after_);
        res_->content_length(a.body.size());
        if (!head_) res_->body() = std::move(a.body);
        stream_.expires_after(kWriteDeadline);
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
        stream_.expires_after(kWriteDeadline);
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
        // The next page on a later turn: others get the thread meanwhile.
        asio::post(stream_.get_executor(),
                   beast::bind_front_handler(&Session::next_records_page, shared_from_this()));
    }

    void next_records_page() {
        if (shared_.stopping) return close();
        stream_.expires_after(kWriteDeadline);
        if (rows_->done() && raw_) return on_answered({}, 0);
        if (rows_->done())
            return asio::async_write(
                stream_, http::make_chunk_last(),
                beast::bind_front_handler(&Session::on_answered, shared_from_this()));
        page_.clear();
        std::string error;
        bool read = false;
        try {
            read = HttpRoutes::record_lines(*rows_, page_, error);
        } catch (const std::exception&) {}
        if (!read) return close();
        if (page_.empty()) return on_records_written({}, 0);
        if (raw_)
            return asio::async_write(
                stream_, asio::buffer(page_),
                beast::bind_front_handler(&Session::on_records_written, shared_from_this()));
        asio::async_write(
            stream_, http::make_chunk(asio::buffer(page_)),
            beast::bind_front_handler(&Session::on_records_written, shared_from_this()));
    }

    // /bridge/NAME: its records a page per turn, then the page.
    void read_bridge_page() {
        if (shared_.stopping) return close();
        try {
            if (!rows_->done()) {
                std::string error;
                if (!rows_->next([&](const svc::db::Record& r) { records_.push_back(r); }, error))
                    return send(text_answer(503, error));
                return asio::post(
                    stream_.get_executor(),
                    beast::bind_front_handler(&Session::read_bridge_page, shared_from_this()));
            }
            HttpAnswer page = shared_.routes.bridge_page(bridge_, records_);
            records_.clear();
            send(std::move(page));
        } catch (const std::exception&) {
            send(text_answer(500, "internal error"));
        }
    }

    // Before closing, what the client still sends is read and dropped for
    // a while: a close with unread bytes resets the connection, and the
    // reset can take the answer with it.
    void linger() {
        wait();  // evicted first when room is needed
        beast::error_code ec;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
        if (ec) return close();
        buffer_.consume(buffer_.size());
        drained_ = 0;
        stream_.expires_after(kLinger);
        drain({}, 0);
    }

    void drain(beast::error_code ec, size_t n) {
        drained_ += n;
        if (ec || drained_ > kLingerBytes || shared_.stopping) return close();
        stream_.async_read_some(buffer_.prepare(kFirstRead),
                                beast::bind_front_handler(&Session::drain, shared_from_this()));
    }

    Shared& shared_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<http::response<http::string_body>> res_;
    std::optional<http::response<http::empty_body>> chunked_;
    std::optional<http::response_serializer<http::empty_body>> serializer_;
    std::unique_ptr<RowPager> rows_;
    std::string page_, bridge_;
    std::vector<svc::db::Record> records_;
    std::atomic<int> phase_{Waiting};
    std::atomic<Clock::rep> since_{0};
    unsigned version_ = 11, served_ = 0;
    size_t drained_ = 0;
    bool head_ = false, close_after_ = false, raw_ = false;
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
    std::shared_ptr<Session> victim, fresh;
    {
        std::lock_guard<std::mutex> lock(mutex);
        sessions.erase(std::remove_if(sessions.begin(), sessions.end(),
                                      [](const std::weak_ptr<Session>& w) { return w.expired(); }),
                       sessions.end());
        if (sessions.size() >= kMaxConnections) {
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
        if (sessions.size() < kMaxConnections) {
            fresh = std::make_shared<Session>(*this, std::move(socket));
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
    return true;
}

int HttpServer::port() const { return impl_->port; }

void HttpServer::start() {
    Impl& m = *impl_;
    if (!m.bound || m.started) return;
    m.started = true;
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
