// Which file a path names, so that two paths can be compared as files: a file
// that is there by its device and inode, whatever symlinks, ".." or hard links
// lead to it; a file not yet there by the place where opening the path for
// writing would create it, the real path of its folder and its name.
#ifndef PNPFN_BRIDGEPERF_FILE_IDENTITY_H
#define PNPFN_BRIDGEPERF_FILE_IDENTITY_H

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

}  // namespace bp

#endif
