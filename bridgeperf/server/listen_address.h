// The ADDR:PORT of a listening socket: an IPv4 address (127.0.0.1:8509) or an
// IPv6 one in brackets ([::1]:8509), whether it is a loopback address, and
// the socket bound and listening on it.
#ifndef PNPFN_BRIDGEPERF_SERVER_LISTEN_ADDRESS_H
#define PNPFN_BRIDGEPERF_SERVER_LISTEN_ADDRESS_H

#include <string>
#include <string_view>

namespace bp {

struct ListenAddress {
    std::string host;  // as inet_pton reads it, without brackets
    int port = 0;      // 0: a free port, chosen when bound
    bool v6 = false;
    bool loopback = false;  // 127.0.0.0/8 or ::1
};

// False, with error saying what is wrong (the caller names the option), when
// text is not IPv4:PORT or [IPv6]:PORT with PORT from 0 to 65535.
bool parse_listen_address(std::string_view text, ListenAddress& out, std::string& error);

// "127.0.0.1:8509" or "[::1]:8509".
std::string address_text(const std::string& host, bool v6, int port);

// A non-blocking, close-on-exec socket bound to a and listening; port_bound
// takes the port it got.  -1 with error naming the address when it cannot.
int listen_on(const ListenAddress& a, int& port_bound, std::string& error);

}  // namespace bp

#endif
