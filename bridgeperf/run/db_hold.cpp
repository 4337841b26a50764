// The database's flock(2) hold: shared by writers, alone for a change of the
// logs that writers keep in memory.
#include "bridgeperf/run/db_hold.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace bp {
namespace {

std::string in_database(const std::string& path, const std::string& what) {
    return "database \"" + path + "\": " + what;
}

// A read-only descriptor is enough for flock. O_CLOEXEC matters because a copy inherited by
// another program would keep the lock after this process closed its own. On failure errno is left
// as open set it, for the callers to read.
int open_for_hold(const std::string& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// %g drops trailing zeros, so 1500 gives "1.5" and 2000 gives "2".
std::string seconds_text(int ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", ms / 1000.0);
    return text;
}

}  // namespace

DbHold::~DbHold() {
    if (fd_ >= 0) ::close(fd_);  // the close lets go of the lock
}

bool DbHold::share(const std::string& path, int wait_ms, std::string& error) {
    if (fd_ >= 0) return true;
    const int fd = open_for_hold(path);
    if (fd < 0) {
        // Reported as success with fd_ still -1, so held() tells this case apart from a real hold.
        if (errno == ENOENT) return true;
        error = in_database(path, std::string("cannot open it: ") + std::strerror(errno));
        return false;
    }
    // A change of the logs takes well under a second: wait for it in short
    // steps, up to wait_ms.
    const timespec step{0, 20 * 1000 * 1000};
    // The first try comes before any sleep, so a wait_ms of 0 means one try. With 50, tries fall
    // at waited 0, 20, 40 and 60, and the last gives up because 60 >= 50.
    for (int waited = 0;; waited += 20) {
        if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
            fd_ = fd;
            return true;
        }
        // Kept at once, since close and the building of the message may change errno.
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EWOULDBLOCK || waited >= wait_ms) {
            ::close(fd);
            error = in_database(
                path, err == EWOULDBLOCK
                          ? "its logs are being changed by another program (bridgeperf logs "
                            "--set-newest), still after " +
                                seconds_text(wait_ms) + " s; try again"
                          : std::string("cannot lock it: ") + std::strerror(err));
            return false;
        }
        ::nanosleep(&step, nullptr);
    }
}

bool DbHold::take_alone(const std::string& path, std::string& error) {
    if (fd_ >= 0) return true;
    const int fd = open_for_hold(path);
    if (fd < 0) {
        error = in_database(path, errno == ENOENT
                                      ? std::string("no such file")
                                      : std::string("cannot open it: ") + std::strerror(errno));
        return false;
    }
    int rc;
    do {
        // LOCK_NB because a shared holder keeps its lock until its DbHold is destroyed, so waiting
        // here could last as long as that program runs.
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const int err = errno;
        ::close(fd);
        error = in_database(path, err == EWOULDBLOCK
                                      ? "is open for writing by another program (a running "
                                        "serve or replay); stop it first"
                                      : std::string("cannot lock it: ") + std::strerror(err));
        return false;
    }
    fd_ = fd;
    return true;
}

}  // namespace bp
