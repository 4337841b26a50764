// Paths compared as files: device and inode for a file that is there, the
// real folder and name for one that is not.
#include "bridgeperf/file_identity.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace bp {
namespace {

// The folder and the last name of a path ("." for a bare name).
struct PathParts {
    std::string folder, name;
};

PathParts split(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {std::string(1, '.'), path};
    return {path.substr(0, slash == 0 ? 1 : slash), path.substr(slash + 1)};
}

bool real_path(const std::string& path, std::string& out) {
    char* r = ::realpath(path.c_str(), nullptr);
    if (!r) return false;
    out = r;
    std::free(r);
    return true;
}

}  // namespace

FileId file_id(const std::string& path) {
    FileId id;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        id.exists = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
        real_path(path, id.real);
        return id;
    }
    if (errno != ENOENT) return id;
    // Not there.  A symlink to nowhere creates its target when opened for
    // writing, so its target is the file; the kernel gives up after 40 links.
    std::string p = path;
    for (int links = 0;; links++) {
        char target[PATH_MAX];
        const ssize_t n = ::readlink(p.c_str(), target, sizeof target);
        if (n < 0) break;
        if (links == 40 || n == ssize_t(sizeof target)) return id;
        p = target[0] == '/' ? std::string(target, size_t(n))
                             : split(p).folder + "/" + std::string(target, size_t(n));
    }
    const auto [folder, name] = split(p);
    if (name.empty() || name == "." || name == ".." || !real_path(folder, id.real)) {
        id.real.clear();
        return id;
    }
    if (id.real != "/") id.real += '/';
    id.real += name;
    return id;
}

FileId file_id(int fd) {
    FileId id;
    struct stat st {};
    if (::fstat(fd, &st) == 0) {
        id.exists = true;
        id.dev = st.st_dev;
        id.ino = st.st_ino;
    }
    return id;
}

bool same_file(const FileId& a, const FileId& b) {
    if (a.exists != b.exists) return false;
    if (a.exists) return a.dev == b.dev && a.ino == b.ino;
    return !a.real.empty() && a.real == b.real;
}

}  // namespace bp
