// bridgeperf serve: the live host.  Takes capture lines over TCP (and from a
// capture file or pipe), acts on them one at a time on the committing
// thread, answers each sender once its lines are durable, and serves the
// read-only HTTP side.
#ifndef PNPFN_BRIDGEPERF_SERVER_SERVE_H
#define PNPFN_BRIDGEPERF_SERVER_SERVE_H

#include <string>

#include "bridgeperf/run/run_start.h"

namespace CLI {
class App;
}

namespace bp {

// Where the two sockets listen unless told.
inline constexpr const char* kDefaultHttpAddress = "127.0.0.1:8509";
inline constexpr const char* kDefaultIngestAddress = "127.0.0.1:8510";
// How long an idle ingest connection stays open, by default and at most
// (seconds; 0: for ever).
inline constexpr double kDefaultIdleTimeout = 300, kMaxIdleTimeout = 86400;

struct ServeOptions : RunOptions {
    std::string http = kDefaultHttpAddress, ingest = kDefaultIngestAddress;
    std::string ready_file;
    bool ingest_settings = false;               // settings lines taken over the ingest socket
    double idle_timeout = kDefaultIdleTimeout;  // seconds; 0: idle connections are never closed
    bool quiet = false;                         // no summary at the stop, no SIGHUP acknowledgement
    std::string web_config;                     // TLS and users; empty: none
    bool insecure_listen = false;  // addresses beyond loopback taken without web config
};

// Exit status: 0 after SIGTERM or SIGINT; 2 for a refused start, a failed
// commit, or outputs that could not be written.
int run_serve(const ServeOptions& options);

void register_serve(CLI::App& app, int* rc);

}  // namespace bp

#endif
