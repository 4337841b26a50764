// The start of a replay: outputs that would overwrite an input are refused,
// and the outputs are opened ahead of the database without changing a file
// that is there, so that a start refused at any point creates and changes
// nothing.
#ifndef PNPFN_BRIDGEPERF_RUN_REPLAY_START_H
#define PNPFN_BRIDGEPERF_RUN_REPLAY_START_H

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace bp {

struct ReplayOptions;

// False, error naming both options and the file, when --results or
// --notifications names an input of the run (the database or its -wal, -shm
// or -journal file, the capture as capture_fd holds it, the directory) or
// when both name one file.  "-" is standard output, compared when it is a
// file or a FIFO (an output redirected onto the capture feeds on itself).
bool outputs_apart(const ReplayOptions& o, int capture_fd, std::string& error);

// An output as messages name it: --results "r.jsonl", or --results - (standard
// output).
std::string output_name(const char* option, const std::string& path);

// An output file opened before the database: created when missing, while a
// file that is there stays as it is until the run starts.  "-" is standard
// output, neither created nor emptied.  Dropped without
// start(), it removes the file it created.
class PendingOutput {
public:
    PendingOutput() = default;
    ~PendingOutput();
    PendingOutput(const PendingOutput&) = delete;
    PendingOutput& operator=(const PendingOutput&) = delete;

    bool open(const std::string& path, std::string& error);
    // The run starts: empties a file that was there and hands over the
    // stream (out stays null when nothing was opened).
    bool start(FILE*& out, std::string& error);

private:
    int fd_ = -1;
    std::string path_;
    std::string created_;  // real path of the file this run created
    bool standard_ = false;  // "-": standard output
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

}  // namespace bp

#endif
