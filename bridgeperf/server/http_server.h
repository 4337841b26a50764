// The live server's HTTP side: /healthz, /metrics, /api/v1/logs,
// /api/v1/records and the dashboard, read-only, on threads of its own.
// Pages that need records read them through read-only connections of their
// own to the database, on threads of their own, so that a slow page never
// holds up the commits, the health check or the metrics.
#ifndef PNPFN_BRIDGEPERF_SERVER_HTTP_SERVER_H
#define PNPFN_BRIDGEPERF_SERVER_HTTP_SERVER_H

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "bridgeperf/server/serve_state.h"

namespace bp {

class WebSecurity;

// What one client can take of the server, whatever it sends or fails to
// read.  A connection holds at most its read buffer, a body and the answer
// being written, so memory is bounded by these times kMaxConnections.
namespace http_bounds {
using std::chrono::seconds;
// A whole request head: request line and header lines.  Browsers send a
// few KiB at most; beyond this the answer is 431 (414 for a long request
// line) and the connection is closed.
inline constexpr size_t kHeadLimit = 16 * 1024;
// The request target alone: a longer one is answered 414.
inline constexpr size_t kTargetLimit = 8 * 1024;
// A request body: GET and HEAD have none; others are read this far only
// to answer 405 cleanly.  Larger: 413, closed.
inline constexpr size_t kBodyLimit = 16 * 1024;
// From the first byte of a request to the end of its head (and body): a
// client that drips its head byte by byte is closed at this deadline.
inline constexpr seconds kHeadDeadline{10};
// An open connection with no request begun: closed after this long.
inline constexpr seconds kIdleTimeout{5};
// Writing one answer, or one chunk of a streamed one: a client that does
// not read is dropped.
inline constexpr seconds kWriteDeadline{10};
// After an answer that closes the connection, what the client still sends
// is read and dropped this long (and at most kLingerBytes), so that the
// answer reaches it before the close.
inline constexpr seconds kLinger{2};
inline constexpr size_t kLingerBytes = 1 << 20;
// Connections served at once.  Beyond them, kReserveConnections more are
// taken that get answers from memory only (/healthz, /metrics, the logs, the
// dashboard's table) and are closed after one answer: readers of the
// database, however slow, never keep a health probe out.  A new connection
// beyond both takes the place of the one that has waited longest for a
// request (idle, or its head still coming); when every one is being
// answered, it gets a short 503.
inline constexpr size_t kMaxConnections = 64;
inline constexpr size_t kReserveConnections = 16;
// Requests served on one connection before it is closed.
inline constexpr unsigned kKeepAliveRequests = 100;
// Threads that accept, read and answer every connection; they never read
// the database, so nothing holds one long.
inline constexpr unsigned kThreads = 4;
// Threads that read the database for the pages and the API, a bounded step
// at a time, and the requests that may wait for them: beyond, a new request
// gets 503 with Retry-After.  The next step of an answer already begun
// always waits its turn (each connection has at most one step waiting).
inline constexpr unsigned kReadThreads = 2;
inline constexpr size_t kReadQueue = 32;
}  // namespace http_bounds

class HttpServer {
public:
    // db: the database's path, opened read-only per request that needs it;
    // busy_timeout_ms as the server's own.
    HttpServer(const std::string& db, int busy_timeout_ms, const ServeState& state);
    ~HttpServer();  // stops
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and listens on host:port (port 0: a free one); host is an IPv4
    // or IPv6 address, without brackets.  On a loopback address, requests
    // whose Host is no loopback name get 421, so that a page elsewhere cannot
    // read the data through a browser here.  False, with error naming the
    // address, when it cannot.
    bool bind(const std::string& host, int port, std::string& error);
    int port() const;  // the port bound
    // Before start(): TLS on every connection (when the web config has it),
    // with the context in force at its accept, and users asked for on every
    // path but /healthz (when it has them).  Null: plain HTTP, no users.
    void set_security(const WebSecurity* security);
    // Serves on threads of its own until stop().
    void start();
    // Ends every connection and joins every thread.
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace bp

#endif
