// The live server's HTTP side: /healthz, /metrics, /api/v1/logs,
// /api/v1/records and the dashboard, read-only, on threads of its own.
// Pages that need records read them through read-only connections of their
// own to the database, so that a slow page never holds up the commits.
#ifndef PNPFN_BRIDGEPERF_HTTP_SERVER_H
#define PNPFN_BRIDGEPERF_HTTP_SERVER_H

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "bridgeperf/serve_state.h"

namespace bp {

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
// Connections served at once.  A new one beyond it takes the place of the
// connection that has waited longest for a request (idle, or its head still
// coming); when every one is being answered, it gets a short 503.
inline constexpr size_t kMaxConnections = 64;
// Requests served on one connection before it is closed.
inline constexpr unsigned kKeepAliveRequests = 100;
// Threads that serve every connection; no request holds one long, as the
// database is read a page of rows at a time.
inline constexpr unsigned kThreads = 4;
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
    // or IPv6 address, without brackets.  False, with error naming the
    // address, when it cannot.
    bool bind(const std::string& host, int port, std::string& error);
    int port() const;  // the port bound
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
