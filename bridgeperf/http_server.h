// The live server's HTTP side: /healthz, /metrics, /api/v1/logs,
// /api/v1/records and the dashboard, read-only, on threads of its own.
// Pages that need records read them through read-only connections of their
// own to the database, so that a slow page never holds up the commits.
#ifndef PNPFN_BRIDGEPERF_HTTP_SERVER_H
#define PNPFN_BRIDGEPERF_HTTP_SERVER_H

#include <memory>
#include <string>

#include "bridgeperf/serve_state.h"

namespace bp {

class HttpServer {
public:
    // db: the database's path, opened read-only per request that needs it;
    // busy_timeout_ms as the server's own.
    HttpServer(const std::string& db, int busy_timeout_ms, const ServeState& state);
    ~HttpServer();  // stops
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and listens on host:port (port 0: a free one).  False, with
    // error naming the address, when it cannot.
    bool bind(const std::string& host, int port, std::string& error);
    int port() const;  // the port bound
    // Serves on threads of its own until stop().
    void start();
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace bp

#endif
