// The server's ready file: written whole under a temporary name in its
// folder, then renamed, so that a reader never sees half of it.
#ifndef PNPFN_BRIDGEPERF_SERVER_READY_FILE_H
#define PNPFN_BRIDGEPERF_SERVER_READY_FILE_H

#include <string>

namespace bp {

// {"pid": N, "http": "ADDR:PORT", "ingest": "ADDR:PORT"}, newline included.
std::string ready_text(long pid, const std::string& http, const std::string& ingest);

// False with error naming the file when it cannot be written.
bool write_ready_file(const std::string& path, const std::string& text, std::string& error);

}  // namespace bp

#endif
