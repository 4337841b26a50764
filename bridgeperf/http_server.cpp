// The live server's HTTP side: the routes, the checks of methods and query
// parameters, and the bounds that keep slow or hostile clients from taking
// the server's threads or memory.
//
// Bounds: kThreads worker threads serve connections; at most kWaiting
// accepted connections wait for one, the newest served first (beyond that
// the accepting thread waits, and the kernel's listen backlog holds the
// rest).  A connection that
// sends nothing for kReadTimeout seconds, or does not take what is written
// to it for kWriteTimeout seconds, is closed; an idle keep-alive connection
// is closed after kKeepAlive seconds or kKeepAliveRequests requests.
// Request URIs are bounded by the library (8 KiB: 414), request bodies by
// kMaxBody.  /api/v1/records streams its answer a page of rows at a time,
// each page read in a short read transaction of its own, so neither memory
// nor the database's write-ahead log grows with the selection.
#include "bridgeperf/http_server.h"

#include <httplib.h>

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "bridgeperf/dashboard.h"
#include "bridgeperf/plot.h"
#include "bridgeperf/record_json.h"
#include "bridgeperf/selection.h"
#include "services/sqlite/sqlite_store.h"

namespace bp {
namespace {

using svc::db::Record;
using svc::sqlite::Mode;
using svc::sqlite::SqliteStore;

constexpr size_t kThreads = 64;
constexpr size_t kWaiting = 256;
constexpr time_t kReadTimeout = 5, kWriteTimeout = 10, kKeepAlive = 2;
constexpr size_t kKeepAliveRequests = 100;
constexpr size_t kMaxBody = 64 * 1024;
constexpr size_t kPageRows = 256;         // records read per page of /api/v1/records
constexpr uint64_t kChartRecords = 4000;  // the bridge page charts the last so many
constexpr uint64_t kTableRecords = 20;    // and lists the last so many

// A fixed pool of threads with a bounded queue: enqueue waits while the
// queue is full, which stops the accepting thread and leaves the rest of
// the connections to the kernel's backlog.  The newest connection waiting
// is served first: connections that were opened and left silent to take
// the threads cannot make a newcomer wait behind every one of them, each
// of which holds a thread until its read times out.
class BoundedPool : public httplib::TaskQueue {
public:
    BoundedPool(size_t threads, size_t waiting) : waiting_(waiting) {
        for (size_t i = 0; i < threads; i++) threads_.emplace_back([this] { work(); });
    }
    ~BoundedPool() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        std::unique_lock<std::mutex> lock(mutex_);
        room_.wait(lock, [&] { return jobs_.size() < waiting_ || down_; });
        jobs_.push_back(std::move(fn));
        ready_.notify_one();
    }

    void shutdown() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (down_ && threads_.empty()) return;
            down_ = true;
        }
        ready_.notify_all();
        room_.notify_all();
        for (auto& t : threads_) t.join();
        threads_.clear();
    }

private:
    void work() {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ready_.wait(lock, [&] { return !jobs_.empty() || down_; });
                if (jobs_.empty()) return;  // down, and every connection served
                fn = std::move(jobs_.back());
                jobs_.pop_back();
                room_.notify_one();
            }
            fn();
        }
    }

    const size_t waiting_;
    std::vector<std::thread> threads_;
    std::deque<std::function<void()>> jobs_;
    std::mutex mutex_;
    std::condition_variable ready_, room_;
    bool down_ = false;
};

void text_answer(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text + "\n", "text/plain; charset=utf-8");
}

// The query parameters of a request, each known and given at most once.
// False, with the answer written, for one that is not.
bool check_params(const httplib::Request& req, httplib::Response& res,
                  std::initializer_list<const char*> known) {
    for (auto it = req.params.begin(); it != req.params.end();
         it = req.params.upper_bound(it->first)) {
        bool ok = false;
        for (const char* k : known) ok = ok || it->first == k;
        if (!ok) {
            std::string list;
            for (const char* k : known) list += (list.empty() ? "" : ", ") + std::string(k);
            text_answer(
                res, 400,
                "unknown query parameter \"" + it->first + "\"" +
                    (list.empty() ? std::string("; this path takes none") : "; known: " + list));
            return false;
        }
        if (req.params.count(it->first) > 1) {
            text_answer(res, 400, "query parameter \"" + it->first + "\" given more than once");
            return false;
        }
        if (it->second.empty()) {
            text_answer(res, 400, "query parameter \"" + it->first + "\" has no value");
            return false;
        }
    }
    return true;
}

std::string param(const httplib::Request& req, const char* name) {
    auto it = req.params.find(name);
    return it == req.params.end() ? std::string() : it->second;
}

// make_filter's messages name the command's options; here they are parameters.
std::string as_parameters(std::string message) {
    for (const char* name : {"since", "until", "kind", "port", "limit", "bridge"}) {
        const std::string option = std::string("--") + name;
        for (size_t at; (at = message.find(option)) != std::string::npos;)
            message.replace(at, option.size(), name);
    }
    return message;
}

// The selection of /api/v1/records, checked.  False, with the answer written.
bool read_selection(const httplib::Request& req, httplib::Response& res, Selection& s) {
    if (!check_params(req, res, {"bridge", "kind", "port", "since", "until", "limit"}))
        return false;
    s.bridge = param(req, "bridge");
    s.kind = param(req, "kind");
    s.port = param(req, "port");
    s.since = param(req, "since");
    s.until = param(req, "until");
    if (!s.kind.empty() && s.kind != "twoport" && s.kind != "multiport") {
        text_answer(res, 400, "kind: \"" + s.kind + "\" is neither twoport nor multiport");
        return false;
    }
    const std::string limit = param(req, "limit");
    if (!limit.empty()) {
        uint64_t n = 0;
        auto r = std::from_chars(limit.data(), limit.data() + limit.size(), n);
        if (r.ec != std::errc() || r.ptr != limit.data() + limit.size() || n < 1 ||
            n > UINT32_MAX) {
            text_answer(res, 400,
                        "limit: \"" + limit + "\" is not a whole number from 1 to 4294967295");
            return false;
        }
        s.limit = n;
    }
    return true;
}

// A read-only connection of this request's own.
std::unique_ptr<SqliteStore> open_reader(const std::string& db, int busy_ms,
                                         httplib::Response& res) {
    std::string error;
    auto store = SqliteStore::open(db, error, Mode::ReadOnly, busy_ms);
    if (!store) text_answer(res, 503, "cannot read the database: " + error);
    if (store) store->set_report_to_stderr(false);
    return store;
}

// The state of one streamed answer of /api/v1/records.
struct RecordStream {
    std::unique_ptr<SqliteStore> store;
    svc::sqlite::Filter filter;  // min_id: the next row to read
    int64_t last = 0;            // the newest row when the request came: the end
    std::string buffer;
};

}  // namespace

struct HttpServer::Impl {
    std::string db;
    int busy_ms;
    const ServeState& state;
    httplib::Server server;
    std::thread thread;
    int port = 0;
    bool bound = false;
    std::atomic<bool> ended{false};

    Impl(std::string d, int b, const ServeState& s) : db(std::move(d)), busy_ms(b), state(s) {}

    void routes();
    void records(const httplib::Request& req, httplib::Response& res);
    void bridge_page(const httplib::Request& req, httplib::Response& res);
};

void HttpServer::Impl::routes() {
    server.new_task_queue = [] { return new BoundedPool(kThreads, kWaiting); };
    // Only SO_REUSEADDR: the library's default adds SO_REUSEPORT, with which
    // a second server could bind a port this one holds.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_read_timeout(kReadTimeout, 0);
    server.set_write_timeout(kWriteTimeout, 0);
    server.set_keep_alive_timeout(kKeepAlive);
    server.set_keep_alive_max_count(kKeepAliveRequests);
    server.set_payload_max_length(kMaxBody);
    server.set_default_headers(
        {{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}});

    // Read-only: GET and HEAD (the library answers HEAD through the GET routes).
    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        if (req.method == "GET" || req.method == "HEAD")
            return httplib::Server::HandlerResponse::Unhandled;
        res.set_header("Allow", "GET, HEAD");
        res.set_header("Connection", "close");
        text_answer(res, 405,
                    "method " + req.method + " not allowed: this server is read-only (GET, HEAD)");
        return httplib::Server::HandlerResponse::Handled;
    });
    server.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty()) return;
        switch (res.status) {
            case 404:
                text_answer(res, 404, "no such page: " + req.path);
                break;
            case 414:
                text_answer(res, 414, "request URI too long");
                break;
            case 413:
                text_answer(res, 413, "request body too large");
                break;
            case 400:
                text_answer(res, 400, "malformed request");
                break;
            default:
                break;
        }
    });
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            text_answer(res, 500, "internal error");
        });

    server.Get("/healthz", [this](const httplib::Request& req, httplib::Response& res) {
        if (!check_params(req, res, {})) return;
        std::string reason;
        if (state.healthy(reason))
            text_answer(res, 200, "ok");
        else
            text_answer(res, 503, reason);
    });
    server.Get("/metrics", [this](const httplib::Request& req, httplib::Response& res) {
        if (!check_params(req, res, {})) return;
        std::string body;
        state.metrics_text(body);
        res.set_content(std::move(body), "text/plain; version=0.0.4; charset=utf-8");
    });
    server.Get("/api/v1/logs", [this](const httplib::Request& req, httplib::Response& res) {
        if (!check_params(req, res, {})) return;
        std::string body;
        state.logs_json(body);
        res.set_content(std::move(body), "application/json");
    });
    server.Get("/api/v1/records",
               [this](const httplib::Request& req, httplib::Response& res) { records(req, res); });
    server.Get("/api/v1/dashboard", [this](const httplib::Request& req, httplib::Response& res) {
        if (!check_params(req, res, {})) return;
        res.set_content(dashboard::rows_json(*state.snapshot()), "application/json");
    });
    server.Get("/", [this](const httplib::Request& req, httplib::Response& res) {
        if (!check_params(req, res, {})) return;
        std::string reason;
        const bool ok = state.healthy(reason);
        for (const auto& [k, v] : dashboard::page_headers()) res.set_header(k, v);
        res.set_content(dashboard::index_page(*state.snapshot(), ok, reason),
                        "text/html; charset=utf-8");
    });
    server.Get("/bridge/(.+)", [this](const httplib::Request& req, httplib::Response& res) {
        bridge_page(req, res);
    });
    server.Get("/static/dashboard.js", [](const httplib::Request& req, httplib::Response& res) {
        if (!check_params(req, res, {})) return;
        res.set_content(dashboard::script(), "text/javascript; charset=utf-8");
    });
    server.Get("/static/dashboard.css", [](const httplib::Request& req, httplib::Response& res) {
        if (!check_params(req, res, {})) return;
        res.set_content(dashboard::style(), "text/css; charset=utf-8");
    });
}

void HttpServer::Impl::records(const httplib::Request& req, httplib::Response& res) {
    Selection s;
    if (!read_selection(req, res, s)) return;
    svc::sqlite::Filter filter;
    std::string error;
    if (!make_filter(s, filter, error)) return text_answer(res, 400, as_parameters(error));
    auto store = open_reader(db, busy_ms, res);
    if (!store) return;
    const std::string missing = not_held(*store, s, db, error);
    if (!error.empty()) return text_answer(res, 503, error);
    if (!missing.empty()) return text_answer(res, 404, missing);
    if (!apply_limit(*store, s, filter, error)) return text_answer(res, 503, error);
    auto stream = std::make_shared<RecordStream>();
    // The answer ends at the newest record the selection held when asked:
    // records added meanwhile wait for the next request.
    if (!store->first_of_last(filter, 1, stream->last, error)) return text_answer(res, 503, error);
    stream->store = std::move(store);
    stream->filter = filter;
    res.status = 200;
    res.set_chunked_content_provider(
        "application/x-ndjson", [stream](size_t, httplib::DataSink& sink) {
            RecordStream& st = *stream;
            if (st.last == 0 || st.filter.min_id > st.last) {
                sink.done();
                return true;
            }
            st.buffer.clear();
            size_t rows = 0;
            int64_t next = st.filter.min_id;
            std::string line, why;
            const bool read = st.store->each_row(
                st.filter,
                [&](int64_t id, const Record& r) {
                    if (id > st.last) {
                        next = st.last + 1;
                        return false;
                    }
                    record_json(line, r);
                    st.buffer += line;
                    next = id + 1;
                    return ++rows < kPageRows;
                },
                why);
            // A failed read cuts the answer off: the client sees it incomplete.
            if (!read) return false;
            if (rows == 0 || next > st.last) next = st.last + 1;
            st.filter.min_id = next;
            if (!st.buffer.empty() && !sink.write(st.buffer.data(), st.buffer.size())) return false;
            if (st.filter.min_id > st.last) sink.done();
            return true;
        });
}

void HttpServer::Impl::bridge_page(const httplib::Request& req, httplib::Response& res) {
    if (!check_params(req, res, {})) return;
    const std::string name = req.matches.size() > 1 ? std::string(req.matches[1]) : "";
    const auto snap = state.snapshot();
    bool known = false;
    for (const auto& log : snap->logs) known = known || log->bridge == name;
    if (!known) return text_answer(res, 404, "no bridge \"" + name + "\" in the database");
    auto store = open_reader(db, busy_ms, res);
    if (!store) return;
    Selection s;
    s.bridge = name;
    s.limit = kChartRecords;
    svc::sqlite::Filter filter;
    std::string error;
    std::vector<Record> records;
    if (!make_filter(s, filter, error) || !apply_limit(*store, s, filter, error) ||
        !store->each(
            filter,
            [&](const Record& r) {
                records.push_back(r);
                return true;
            },
            error))
        return text_answer(res, 503, error);
    std::string chart_error;
    ChartSize size;
    std::string chart =
        records.empty() ? std::string() : render_svg(records, name, size, chart_error);
    const size_t from = records.size() > kTableRecords ? records.size() - kTableRecords : 0;
    std::vector<Record> newest(records.begin() + std::ptrdiff_t(from), records.end());
    for (const auto& [k, v] : dashboard::page_headers()) res.set_header(k, v);
    res.set_content(dashboard::bridge_page(*snap, name, chart, chart_error, newest),
                    "text/html; charset=utf-8");
}

HttpServer::HttpServer(const std::string& db, int busy_timeout_ms, const ServeState& state)
    : impl_(std::make_unique<Impl>(db, busy_timeout_ms, state)) {
    impl_->routes();
}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::bind(const std::string& host, int port, std::string& error) {
    const std::string address = (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
                                ":" + std::to_string(port);
    if (port < 0 || port > 65535) {
        error = "cannot listen on " + address + ": no such port";
        return false;
    }
    int bound = port == 0 ? impl_->server.bind_to_any_port(host)
                          : (impl_->server.bind_to_port(host, port) ? port : -1);
    if (bound <= 0) {
        const int err = errno;
        error =
            "cannot listen on " + address + ": " +
            (err ? std::string(std::strerror(err)) : std::string("the address cannot be bound")) +
            (err == EADDRINUSE ? " (another program holds the port)" : "");
        return false;
    }
    impl_->port = bound;
    impl_->bound = true;
    return true;
}

int HttpServer::port() const { return impl_->port; }

void HttpServer::start() {
    if (!impl_->bound || impl_->thread.joinable()) return;
    impl_->ended = false;
    impl_->thread = std::thread([this] {
        impl_->server.listen_after_bind();
        impl_->ended = true;
    });
    // Serving once start() returns: stop() then never races the library's start.
    while (!impl_->server.is_running() && !impl_->ended)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void HttpServer::stop() {
    if (!impl_->thread.joinable()) return;
    impl_->server.stop();
    impl_->thread.join();
}

}  // namespace bp
