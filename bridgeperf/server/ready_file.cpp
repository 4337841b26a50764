// Writing the ready file atomically.
#include "bridgeperf/server/ready_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "bridgeperf/run/json_out.h"

namespace bp {

// Builds a line of JSON with the process id and both addresses, and puts a text at a path so that
// it appears there whole. The text goes to .NAME.tmp.PID beside the target; only when every byte
// is written and the close succeeds does rename put it in place. A failure after the open removes
// the temporary file.
std::string ready_text(long pid, const std::string& http, const std::string& ingest) {
    std::string t = "{\"pid\": " + std::to_string(pid) + ", \"http\": ";
    append_json_string(t, http);
    t += ", \"ingest\": ";
    append_json_string(t, ingest);
    t += "}\n";
    return t;
}

bool write_ready_file(const std::string& path, const std::string& text, std::string& error) {
    const std::filesystem::path p(path);
    // Built by appends: GCC 12 warns (-Wrestrict) about "." + a string.
    std::string name(1, '.');
    name += p.filename().string();
    name += ".tmp.";
    name += std::to_string(::getpid());
    // In the target's own folder, since rename cannot move a file to another file system.
    const std::string tmp = (p.parent_path() / name).string();
    auto failed = [&](const char* what) {
        error =
            "cannot write the ready file \"" + path + "\" (" + what + "): " + std::strerror(errno);
        return false;
    };
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return failed("creating it");
    size_t at = 0;
    while (at < text.size()) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // close and unlink may change errno, which failed reads for its message.
            const int e = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            errno = e;
            return failed("writing it");
        }
        at += size_t(n);
    }
    if (::close(fd) != 0 || ::rename(tmp.c_str(), path.c_str()) != 0) {
        const int e = errno;
        ::unlink(tmp.c_str());
        errno = e;
        return failed("renaming it into place");
    }
    return true;
}

}  // namespace bp
