// bridgeperf serve: the live host.  Takes capture lines over TCP (and from a
// capture file or pipe), acts on them one at a time on the committing
// thread, answers each sender once its lines are durable, and serves the
// read-only HTTP side.
#ifndef PNPFN_BRIDGEPERF_SERVER_SERVE_H
#define PNPFN_BRIDGEPERF_SERVER_SERVE_H

#include <cstdint>
#include <optional>
#include <string>

namespace CLI {
class App;
}

namespace bp {

struct ServeOptions {
    std::string directory, db;
    std::string http = "127.0.0.1:8509", ingest = "127.0.0.1:8510";
    std::string capture;  // empty: none; "-": standard input
    std::string ready_file;
    std::string results, notifications;  // empty: not written; "-": standard output
    std::string library;
    double busy_timeout = 10;
    std::optional<int64_t> max_ahead;  // none: report times not checked against the clock
    bool ingest_settings = false;  // settings lines taken over the ingest socket
    double idle_timeout = 300;     // seconds; 0: idle connections are never closed
    bool quiet = false;            // no summary at the stop, no SIGHUP acknowledgement
    std::string web_config;        // TLS and users; empty: none
    bool insecure_listen = false;  // addresses beyond loopback taken without web config
};

// Exit status: 0 after SIGTERM or SIGINT; 2 for a refused start, a failed
// commit, or outputs that could not be written.
int run_serve(const ServeOptions& options);

void register_serve(CLI::App& app, int* rc);

}  // namespace bp

#endif
