// The checks and the opening order at the start of a replay.
#include "bridgeperf/run/replay_start.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "bridgeperf/run/file_identity.h"
#include "bridgeperf/commands/replay.h"

namespace bp {

bool outputs_apart(const ReplayOptions& o, int capture_fd, std::string& error) {
    struct Input {
        const char* option;
        const char* part;  // of the database: its -wal, -shm, -journal file
        FileId id;
    };
    // SQLite keeps its -wal, -shm and -journal files beside the file that
    // the database path leads to, after symlinks.
    const FileId db = file_id(o.db);
    const Input inputs[] = {
        {"--db", "", db},
        {"--db", "-wal", db.real.empty() ? FileId{} : file_id(db.real + "-wal")},
        {"--db", "-shm", db.real.empty() ? FileId{} : file_id(db.real + "-shm")},
        {"--db", "-journal", db.real.empty() ? FileId{} : file_id(db.real + "-journal")},
        {"--capture", "", file_id(capture_fd)},
        {"--directory", "", file_id(o.directory)},
    };
    struct Output {
        const char* option;
        const std::string& path;
        FileId id;
    };
    auto named = [](const std::string& path) { return !path.empty() && path != "-"; };
    // Standard output ("-") is whatever the caller made it: compared only
    // when it is a file or a FIFO, which an input may be too (">> capture");
    // a terminal or /dev/null on both sides overwrites nothing.
    FileId standard;
    struct stat st {};
    if (::fstat(STDOUT_FILENO, &st) == 0 && (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode)))
        standard = file_id(STDOUT_FILENO);
    auto id_of = [&](const std::string& path) {
        return named(path) ? file_id(path) : path == "-" ? standard : FileId{};
    };
    const Output outputs[] = {
        {"--results", o.results, id_of(o.results)},
        {"--notifications", o.notifications, id_of(o.notifications)},
    };
    for (const Output& out : outputs) {
        if (out.path.empty()) continue;
        for (const Input& in : inputs) {
            if (!same_file(out.id, in.id)) continue;
            const std::string what =
                *in.part ? std::string(in.part) + " file of the database that " : "file that ";
            const std::string shown =
                named(out.path) ? "\"" + out.path + "\" is" : "- (standard output) is";
            error = std::string(out.option) + " " + shown + " the " + what + in.option +
                    " names; an output never overwrites an input";
            return false;
        }
    }
    if (named(o.results) && named(o.notifications) && same_file(outputs[0].id, outputs[1].id)) {
        error = "--notifications \"" + o.notifications +
                "\" is the file that --results names; each output needs a file of its own";
        return false;
    }
    return true;
}

std::string output_name(const char* option, const std::string& path) {
    if (path == "-") return std::string(option) + " - (standard output)";
    return std::string(option) + " \"" + path + "\"";
}

PendingOutput::~PendingOutput() {
    if (fd_ < 0) return;
    ::close(fd_);
    // Only the file this run made, and only while the path still leads to it.
    struct stat st {};
    if (!created_.empty() && ::stat(created_.c_str(), &st) == 0 && st.st_dev == dev_ &&
        st.st_ino == ino_)
        ::unlink(created_.c_str());
}

bool PendingOutput::open(const std::string& path, std::string& error) {
    path_ = path;
    if (path == "-") {
        // Standard output, through a descriptor of its own; never emptied.
        standard_ = true;
        fd_ = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
        if (fd_ < 0) {
            error = "cannot write to standard output: " + std::string(std::strerror(errno));
            return false;
        }
        return true;
    }
    const bool existed = file_id(path).exists;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        error = "cannot write \"" + path + "\": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (!existed && ::fstat(fd_, &st) == 0) {
        const FileId made = file_id(path);
        if (made.exists && made.dev == st.st_dev && made.ino == st.st_ino) {
            created_ = made.real;
            dev_ = st.st_dev;
            ino_ = st.st_ino;
        }
    }
    return true;
}

bool PendingOutput::start(FILE*& out, std::string& error) {
    out = nullptr;
    if (fd_ < 0) return true;
    struct stat st {};
    // Pipes and devices cannot be emptied, nor need to be.
    if (!standard_ && created_.empty() && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) &&
        ::ftruncate(fd_, 0) != 0) {
        error = "cannot write \"" + path_ + "\": " + std::strerror(errno);
        return false;
    }
    out = ::fdopen(fd_, "w");
    if (!out) {
        error = "cannot write \"" + path_ + "\": " + std::strerror(errno);
        return false;
    }
    fd_ = -1;
    return true;
}

}  // namespace bp
