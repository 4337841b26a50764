// Parsing ADDR:PORT and opening the listening socket it names.
#include "bridgeperf/server/listen_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace bp {

// Turns an address option into a listening TCP socket in two steps. parse_listen_address splits
// the text into host and port and checks both, filling a ListenAddress; listen_on then builds the
// socket address from it, binds, listens and reads back the port in use. listen_on does not check
// the host again, so it needs a ListenAddress that parsing accepted. Failures come back as a
// message in error, with false or -1.
bool parse_listen_address(std::string_view text, ListenAddress& out, std::string& error) {
    out = ListenAddress{};
    std::string_view host, port;
    if (!text.empty() && text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            error = "expected [IPV6]:PORT, as [::1]:8509";
            return false;
        }
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
        out.v6 = true;
    } else {
        // The last colon splits the text, so an IPv6 address without brackets, ::1:8509, gives the
        // host ::1, which fails as IPv4 below with the hint about brackets.
        const size_t colon = text.rfind(':');
        if (colon == std::string_view::npos) {
            error = "expected ADDR:PORT, as 127.0.0.1:8509";
            return false;
        }
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    // Five digits at most keep the number at 99999 or less, so p cannot overflow before the range
    // check.
    if (port.empty() || port.size() > 5) {
        error = "the port must be a whole number from 0 to 65535";
        return false;
    }
    int p = 0;
    for (char c : port) {
        if (c < '0' || c > '9') {
            error = "the port must be a whole number from 0 to 65535";
            return false;
        }
        p = p * 10 + (c - '0');
    }
    if (p > 65535) {
        error = "the port must be a whole number from 0 to 65535";
        return false;
    }
    // Set before the address is checked: after a false return, out may be partly filled.
    out.host = std::string(host);
    out.port = p;
    if (out.v6) {
        in6_addr a6{};
        if (inet_pton(AF_INET6, out.host.c_str(), &a6) != 1) {
            error = "\"" + out.host + "\" is not an IPv6 address";
            return false;
        }
        out.loopback = IN6_IS_ADDR_LOOPBACK(&a6);
    } else {
        in_addr a4{};
        if (inet_pton(AF_INET, out.host.c_str(), &a4) != 1) {
            error = "\"" + out.host +
                    "\" is not an IPv4 address (an IPv6 one goes in brackets: [::1]:8509)";
            return false;
        }
        out.loopback = (ntohl(a4.s_addr) >> 24) == 127;
    }
    return true;
}

std::string address_text(const std::string& host, bool v6, int port) {
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

int listen_on(const ListenAddress& a, int& port_bound, std::string& error) {
    const std::string name = address_text(a.host, a.v6, a.port);
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (a.v6) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
        s6->sin6_family = AF_INET6;
        s6->sin6_port = htons(uint16_t(a.port));
        inet_pton(AF_INET6, a.host.c_str(), &s6->sin6_addr);
        len = sizeof *s6;
    } else {
        auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
        s4->sin_family = AF_INET;
        s4->sin_port = htons(uint16_t(a.port));
        inet_pton(AF_INET, a.host.c_str(), &s4->sin_addr);
        len = sizeof *s4;
    }
    const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = "cannot listen on " + name + ": " + std::strerror(errno);
        return -1;
    }
    // A restarted server takes its port back at once, past the old
    // connections' TIME_WAIT.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // Without this an IPv6 wildcard socket could take IPv4 connections too, and clash with an IPv4
    // socket on the same port.
    if (a.v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 128) != 0) {
        // Kept because building the message and closing the socket may change errno.
        const int err = errno;
        error = "cannot listen on " + name + ": " + std::strerror(err) +
                (err == EADDRINUSE ? " (another program holds the port)" : "");
        ::close(fd);
        return -1;
    }
    // With port 0 the system picks the port at bind, so the real one has to be asked for.
    sockaddr_storage got{};
    socklen_t got_len = sizeof got;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&got), &got_len);
    port_bound = got.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&got)->sin6_port)
                                           : ntohs(reinterpret_cast<sockaddr_in*>(&got)->sin_port);
    return fd;
}

}  // namespace bp
