// A database's hold among this program's own processes, by flock(2) on the
// file: replay and serve hold it shared for as long as they have the file
// open for writing, and `logs --set-newest`, which changes what such a
// writer keeps in memory (each log's newest report time), takes it alone or
// refuses.  SQLite's own locks are fcntl locks, which flock does not meet on
// Linux, so the two never wait for each other.
#ifndef PNPFN_BRIDGEPERF_RUN_DB_HOLD_H
#define PNPFN_BRIDGEPERF_RUN_DB_HOLD_H

#include <string>

namespace bp {

class DbHold {
public:
    DbHold() = default;
    ~DbHold();  // lets go
    DbHold(const DbHold&) = delete;
    DbHold& operator=(const DbHold&) = delete;

    // A writer's shared hold on the file at path.  A file not there yet is
    // no failure and is not held: call again once the store has created it.
    // Waits up to wait_ms for a change of its logs that holds it alone; false,
    // with error naming the file, when that does not end in time or the file
    // cannot be opened.  True at once when already held.
    bool share(const std::string& path, int wait_ms, std::string& error);
    // The hold alone, at once: false, with error naming the file and why,
    // when a writer holds it (or the file cannot be opened).
    bool take_alone(const std::string& path, std::string& error);

    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace bp

#endif
