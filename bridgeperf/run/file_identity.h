// Which file a path names, so that two paths can be compared as files: a file
// that is there by its device and inode, whatever symlinks, ".." or hard links
// lead to it; a file not yet there by the place where opening the path for
// writing would create it, the real path of its folder and its name.
#ifndef PNPFN_BRIDGEPERF_RUN_FILE_IDENTITY_H
#define PNPFN_BRIDGEPERF_RUN_FILE_IDENTITY_H

#include <sys/types.h>

#include <string>

namespace bp {

struct FileId {
    bool exists = false;  // dev and ino name the file
    dev_t dev = 0;
    ino_t ino = 0;
    // The real path of the file, or of the one the path would create.  Empty
    // when there is none: a folder on the way is missing or cannot be
    // searched, or the symlinks loop; no file can be opened by such a path.
    std::string real;
};

FileId file_id(const std::string& path);
// The file an open descriptor holds (no real path).
FileId file_id(int fd);

bool same_file(const FileId& a, const FileId& b);

// The database file and its -wal, held by descriptors of their own, so that
// a writer can tell after each commit whether they are still the files at
// their paths: a file removed (no link left), renamed away or replaced
// takes the commits that follow with it, out of reach of the path.  The
// -wal is taken at its first sight, since SQLite makes it at the first
// write.  The descriptor on the database must outlive the SQLite
// connection: closing any descriptor of a file drops the process's POSIX
// locks on it.
class DatabaseFiles {
public:
    DatabaseFiles() = default;
    ~DatabaseFiles();
    DatabaseFiles(const DatabaseFiles&) = delete;
    DatabaseFiles& operator=(const DatabaseFiles&) = delete;

    // Takes the database at path, just opened; the -wal beside the file it
    // leads to, if there.  False, error naming the file, when it cannot.
    bool hold(const std::string& path, std::string& error);
    // Empty while both are the files at their paths; else what became of
    // which, for a message ("database \"x.db\" was removed ...").
    std::string changed();

private:
    struct Held {
        std::string path;
        int fd = -1;
        dev_t dev = 0;
        ino_t ino = 0;
    };
    static bool take(Held& h, std::string& error);
    static std::string check(const Held& h, const char* what);

    Held db_, wal_;
};

}  // namespace bp

#endif
