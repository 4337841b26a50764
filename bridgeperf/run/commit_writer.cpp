// The commit writer's thread and its hand-over with the owner.
#include "bridgeperf/run/commit_writer.h"

#include <csignal>

#include <pthread.h>

namespace bp {

CommitWriter::CommitWriter(svc::sqlite::SqliteStore& store, std::function<void()> done)
    : store_(store), done_(std::move(done)) {
    // The stop signals are the owner's to take: the thread blocks them.
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    thread_ = std::thread([this] { run(); });
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    store_.set_before_growth([this] { wait_idle(); });
}

CommitWriter::~CommitWriter() {
    store_.set_before_growth({});
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
}

void CommitWriter::start() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        asked_ = true;
        written_ = false;
    }
    busy_ = true;
    cv_.notify_all();
}

bool CommitWriter::done() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
}

void CommitWriter::wait_idle() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return !asked_; });
}

svc::sqlite::SqliteStore::WriteOutcome CommitWriter::take() {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return written_; });
    written_ = false;
    busy_ = false;
    return std::move(outcome_);
}

void CommitWriter::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        cv_.wait(lock, [this] { return asked_ || stop_; });
        // A write asked for is done even at the stop: the owner waits for it.
        if (!asked_) return;
        lock.unlock();
        svc::sqlite::SqliteStore::WriteOutcome o = store_.write_sealed();
        lock.lock();
        outcome_ = std::move(o);
        asked_ = false;
        written_ = true;
        cv_.notify_all();
        if (done_) {
            lock.unlock();
            done_();
            lock.lock();
        }
    }
}

}  // namespace bp
