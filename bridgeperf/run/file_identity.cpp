// Paths compared as files: device and inode for a file that is there, the
// real folder and name for one that is not.
#include "bridgeperf/run/file_identity.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace bp {
namespace {

// The folder and the last name of a path ("." for a bare name).
struct PathParts {
    std::string folder, name;
};

// "dir/a.db" gives "dir" and "a.db"; "/a.db" keeps the slash as its folder "/"; "dir/" gives an
// empty name, which file_id refuses for a file not there.
PathParts split(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return {std::string(1, '.'), path};
    return {path.substr(0, slash == 0 ? 1 : slash), path.substr(slash + 1)};
}

bool real_path(const std::string& path, std::string& out) {
    // With a null buffer realpath allocates the result, which is freed here after the copy; out
    // keeps its old value on failure.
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
    // Any other failure, such as a folder that cannot be searched or a symlink loop, leaves real
    // empty, so same_file matches it with nothing.
    if (errno != ENOENT) return id;
    // Not there.  A symlink to nowhere creates its target when opened for
    // writing, so its target is the file; the kernel gives up after 40 links.
    std::string p = path;
    for (int links = 0;; links++) {
        char target[PATH_MAX];
        const ssize_t n = ::readlink(p.c_str(), target, sizeof target);
        // readlink fails once p is no symlink or names nothing, which ends the chain with p as the
        // path to create.
        if (n < 0) break;
        // readlink cuts a long target silently, so a full buffer may hold only part of it. It also
        // adds no terminating zero, hence the length n below.
        if (links == 40 || n == ssize_t(sizeof target)) return id;
        // A relative target counts from the link's own folder: "d/x.db" pointing to "../y.db"
        // becomes "d/../y.db", whose folder real_path resolves below.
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

DatabaseFiles::~DatabaseFiles() {
    if (db_.fd >= 0) ::close(db_.fd);
    if (wal_.fd >= 0) ::close(wal_.fd);
}

bool DatabaseFiles::take(Held& h, std::string& error) {
    // While this descriptor is open the file's inode number cannot pass to a new file, so in
    // check() equal dev and ino mean the same file.
    h.fd = ::open(h.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    struct stat st {};
    if (h.fd < 0 || ::fstat(h.fd, &st) != 0) {
        error = "cannot open \"" + h.path + "\": " + std::strerror(errno);
        if (h.fd >= 0) ::close(h.fd);
        h.fd = -1;
        return false;
    }
    h.dev = st.st_dev;
    h.ino = st.st_ino;
    return true;
}

bool DatabaseFiles::hold(const std::string& path, std::string& error) {
    db_.path = path;
    if (!take(db_, error)) return false;
    // SQLite keeps the -wal beside the file the path leads to, after symlinks.
    const FileId id = file_id(path);
    wal_.path = (id.real.empty() ? path : id.real) + "-wal";
    // A -wal not there yet leaves wal_.fd at -1, and changed() looks for it again at each call.
    if (::access(wal_.path.c_str(), F_OK) == 0 && !take(wal_, error)) return false;
    return true;
}

std::string DatabaseFiles::check(const Held& h, const char* what) {
    struct stat held {
    }, at{};
    const bool unlinked = ::fstat(h.fd, &held) == 0 && held.st_nlink == 0;
    if (::stat(h.path.c_str(), &at) != 0) {
        if (errno != ENOENT && errno != ENOTDIR)
            return std::string(what) + " \"" + h.path +
                   "\" cannot be looked at: " + std::strerror(errno);
        // A held file with no link left was removed; one that still has a link lives on under
        // another name.
        return std::string(what) + " \"" + h.path + "\" was " +
               (unlinked ? "removed" : "renamed away");
    }
    if (at.st_dev != h.dev || at.st_ino != h.ino)
        return std::string(what) + " \"" + h.path + "\" was replaced by another file";
    if (unlinked) return std::string(what) + " \"" + h.path + "\" was removed";
    return {};
}

std::string DatabaseFiles::changed() {
    if (db_.fd < 0) return {};
    // The database goes first, so its message is the one returned when both files are gone.
    std::string why = check(db_, "database");
    if (!why.empty()) return why;
    if (wal_.fd < 0) {
        if (::access(wal_.path.c_str(), F_OK) != 0) return {};
        std::string error;
        if (!take(wal_, error)) return "database -wal file: " + error;
        return {};
    }
    return check(wal_, "database -wal file");
}

}  // namespace bp
