// The live server's HTTP side.
#include "bridgeperf/http_server.h"

namespace bp {

struct HttpServer::Impl {};

HttpServer::HttpServer(const std::string&, int, const ServeState&)
    : impl_(std::make_unique<Impl>()) {}
HttpServer::~HttpServer() = default;
bool HttpServer::bind(const std::string&, int, std::string& error) {
    error = "not built yet";
    return false;
}
int HttpServer::port() const { return 0; }
void HttpServer::start() {}
void HttpServer::stop() {}

}  // namespace bp
