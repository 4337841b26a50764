// The commit writer: writes a store's sealed batch on a thread of its own,
// one batch at a time, so that the run loop acts on the next batch
// meanwhile.  It only moves the write to its thread and back: what a batch
// is, and what its outcome means, stay with the store and the run loop.
// The writer's thread is the only user of the store's connection from
// start() until the write is done.
#ifndef PNPFN_BRIDGEPERF_RUN_COMMIT_WRITER_H
#define PNPFN_BRIDGEPERF_RUN_COMMIT_WRITER_H

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "services/sqlite/sqlite_store.h"

namespace bp {

class CommitWriter {
public:
    // done: called on the writer's thread when a write has finished (a
    // wake-up for an owner that waits for something else meanwhile).
    explicit CommitWriter(svc::sqlite::SqliteStore& store, std::function<void()> done = {});
    ~CommitWriter();  // waits for a write in hand, then ends the thread
    CommitWriter(const CommitWriter&) = delete;
    CommitWriter& operator=(const CommitWriter&) = delete;

    // Hands the store's sealed batch to the thread.  Not while one is in hand.
    void start();
    bool busy() const { return busy_; }  // started, its outcome not yet taken
    bool done() const;                   // its outcome can be taken without waiting
    // Waits for the write to end and takes its outcome.
    svc::sqlite::SqliteStore::WriteOutcome take();
    // Waits until the thread is not writing (the outcome stays to be taken).
    void wait_idle();

private:
    void run();

    svc::sqlite::SqliteStore& store_;
    std::function<void()> done_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool busy_ = false;     // owner's: started and not taken
    bool asked_ = false;    // a write waits for the thread
    bool written_ = false;  // the write ended; outcome_ holds its outcome
    bool stop_ = false;
    svc::sqlite::SqliteStore::WriteOutcome outcome_;
    std::thread thread_;  // last: it starts with the members above in place
};

}  // namespace bp

#endif
