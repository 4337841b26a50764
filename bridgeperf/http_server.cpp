// The live server's HTTP side.
#include "bridgeperf/http_server.h"

#include <unistd.h>

#include "bridgeperf/listen_address.h"

namespace bp {

// A plain listening socket until the HTTP side is built: connections wait
// in its backlog, unanswered.
struct HttpServer::Impl {
    int fd = -1;
    int port = 0;
    ~Impl() {
        if (fd >= 0) ::close(fd);
    }
};

HttpServer::HttpServer(const std::string&, int, const ServeState&)
    : impl_(std::make_unique<Impl>()) {}
HttpServer::~HttpServer() = default;
bool HttpServer::bind(const std::string& host, int port, std::string& error) {
    ListenAddress a;
    a.host = host;
    a.port = port;
    a.v6 = host.find(':') != std::string::npos;
    impl_->fd = listen_on(a, impl_->port, error);
    return impl_->fd >= 0;
}
int HttpServer::port() const { return impl_->port; }
void HttpServer::start() {}
void HttpServer::stop() {}

}  // namespace bp
