// The start shared by replay and serve: the options, the checks, and the
// opening order.
#include "bridgeperf/run/run_start.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "bridgeperf/commands/command.h"
#include "bridgeperf/run/json_out.h"
#include "bridgeperf/run/run_loop.h"
#include "services/directory.h"

namespace bp {

void add_run_options(CLI::App* cmd, RunOptions& o, const RunOptionHelp& help) {
    cmd->add_option("--directory", o.directory, help.directory)->required()->type_name("FILE");
    cmd->add_option("--capture", o.capture, help.capture)
        ->required(help.capture_required)
        ->type_name("FILE");
    cmd->add_option("--db", o.db,
                    "the SQLite performance database; created when missing, continued when present")
        ->required()
        ->type_name("FILE");
    cmd->add_option("--results", o.results,
                    std::string("write one JSON line per capture line handled or refused") +
                        help.outputs_add + " (- for standard output)")
        ->type_name("FILE");
    cmd->add_option("--notifications", o.notifications,
                    std::string("write one JSON line per notification the library sends") +
                        help.outputs_add + " (- for standard output)")
        ->type_name("FILE");
    cmd->add_option("--library", o.library,
                    "the report library to load (default: " + library_places() + ")")
        ->type_name("PATH");
    char range[64];
    std::snprintf(range, sizeof range, "0 to %g (default %g)", kMaxBusyTimeout,
                  kDefaultBusyTimeout);
    cmd->add_option("--busy-timeout", o.busy_timeout,
                    "how long to wait for a lock that another program holds on the database, " +
                        std::string(range))
        ->check(number_in(0, kMaxBusyTimeout))
        ->type_name("SECONDS");
    add_max_ahead_option(cmd, o.max_ahead);
}

DatabaseParts database_parts(const std::string& db) {
    // SQLite keeps its -wal, -shm and -journal files beside the file that
    // the database path leads to, after symlinks.
    const FileId file = file_id(db);
    auto beside = [&](const char* suffix) {
        return file.real.empty() ? FileId{} : file_id(file.real + suffix);
    };
    return {{{"", file},
             {"-wal", beside("-wal")},
             {"-shm", beside("-shm")},
             {"-journal", beside("-journal")}}};
}

bool outputs_apart(const RunOptions& o, int capture_fd, std::string& error) {
    struct Input {
        const char* option;
        const char* part;  // of the database: its -wal, -shm, -journal file
        FileId id;
    };
    const DatabaseParts db = database_parts(o.db);
    const Input inputs[] = {
        {"--db", db.parts[0].part, db.parts[0].id}, {"--db", db.parts[1].part, db.parts[1].id},
        {"--db", db.parts[2].part, db.parts[2].id}, {"--db", db.parts[3].part, db.parts[3].id},
        {"--capture", "", file_id(capture_fd)},     {"--directory", "", file_id(o.directory)},
    };
    struct Output {
        const char* option;
        const std::string& path;
        FileId id;
    };
    auto named = [](const std::string& path) { return !path.empty() && !is_standard(path); };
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

RunStart::Fd::~Fd() {
    if (fd >= 0) ::close(fd);
}

bool RunStart::open_inputs(std::string& error) {
    const RunOptions& o = o_;
    std::signal(SIGPIPE, SIG_IGN);
    if (is_standard(o.results) && is_standard(o.notifications)) {
        error = "--results and --notifications: only one of them may be - (standard output)";
        return false;
    }
    if (!svc::dir::load_file(o.directory, error)) return false;
    const bool from_stdin = is_standard(o.capture);
    capture_name_ = from_stdin ? "(standard input)" : o.capture;
    if (!o.capture.empty()) {
        // Standard input is read through a descriptor of its own, closed like a file's.
        capture_.fd = from_stdin ? ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
                                 : ::open(o.capture.c_str(), O_RDONLY | O_CLOEXEC);
        if (capture_.fd < 0) {
            error = "cannot open capture file \"" + o.capture + "\": " + std::strerror(errno);
            return false;
        }
        struct stat st {};
        if (::fstat(capture_.fd, &st) == 0) {
            if (S_ISDIR(st.st_mode)) {
                error = "cannot open capture file \"" + o.capture + "\": " + std::strerror(EISDIR);
                return false;
            }
            if (S_ISREG(st.st_mode)) capture_size_ = double(st.st_size);
        }
    }
    // SQLite says only "unable to open database file" for a path whose folder
    // is missing: name the folder.
    const std::filesystem::path folder = std::filesystem::path(o.db).parent_path();
    std::error_code ec;
    if (!folder.empty() && !std::filesystem::is_directory(folder, ec)) {
        error = "cannot open database \"" + o.db + "\": the folder \"" + folder.string() +
                "\" does not exist";
        return false;
    }
    if (!load_library(o.library, lib_, error)) return false;
    return outputs_apart(o, capture_.fd, error);
}

bool RunStart::open_outputs(std::string& error) {
    if (!o_.results.empty() && !results_.open(o_.results, error)) return false;
    return o_.notifications.empty() || notes_.open(o_.notifications, error);
}

bool RunStart::open_database(std::string& error) {
    const int busy_ms = o_.busy_timeout_ms();
    if (!hold_.share(o_.db, busy_ms, error)) return false;
    store_ = svc::sqlite::SqliteStore::open(o_.db, error, svc::sqlite::Mode::ReadWrite, busy_ms);
    // A file that the store has just created is held now.
    if (!store_ || !hold_.share(o_.db, busy_ms, error)) return false;
    // The steps of the series: the directory's, or the default ones.
    std::vector<svc::sqlite::HistoryStep> steps;
    for (const svc::dir::HistoryStep& s : svc::dir::history()) steps.push_back({s.step, s.keep});
    if (steps.empty()) steps = svc::sqlite::default_history();
    if (!store_->set_history(steps, error)) return false;
    return files_.hold(o_.db, error);
}

bool RunStart::start_outputs(JsonLinesFile& results, JsonLinesFile& notes, std::string& error) {
    FILE *results_stream = nullptr, *notes_stream = nullptr;
    if (!results_.start(results_stream, error) || !notes_.start(notes_stream, error)) return false;
    results.open(results_stream, output_name("--results", o_.results), !is_standard(o_.results));
    notes.open(notes_stream, output_name("--notifications", o_.notifications),
               !is_standard(o_.notifications));
    return true;
}

void RunStart::start_loop(RunLoop& loop, const char* command) const {
    loop.set_max_ahead(o_.max_ahead);
    const std::string name = command;
    loop.set_warn([name](const std::string& text) { fail(name, text, 0); });
    loop.prime();
}

// The writer of the outputs behind the commits: one batch's lines at a time
// are handed over (their strings swapped, not copied) and written on a thread
// of its own, while the next batch is acted on; handing over the next waits
// for the one before, so at most one batch more is held.
class OutputsBehind {
public:
    OutputsBehind(JsonLinesFile& results, JsonLinesFile& notes)
        : results_(results), notes_(notes), thread_([this] { run(); }) {}
    ~OutputsBehind() { finish(); }

    // False, error set, when a batch handed over before could not be
    // written: nothing more is written then.
    bool hand(std::string& results, std::string& notes, std::string& error) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !pending_; });
        if (!error_.empty()) {
            error = error_;
            return false;
        }
        pending_results_.swap(results);
        pending_notes_.swap(notes);
        pending_ = true;
        changed_.notify_all();
        return true;
    }
    bool finish(std::string& error) {
        finish();
        error = error_;
        return error_.empty();
    }

private:
    void finish() {
        {
            std::lock_guard lock(mutex_);
            if (!thread_.joinable()) return;
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    void run() {
        std::string results, notes;
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return pending_ || stop_; });
            if (!pending_) return;
            // The pending strings go to the writing and the ones written,
            // emptied, come back for the next batch: capacity is kept.
            results.swap(pending_results_);
            notes.swap(pending_notes_);
            lock.unlock();
            std::string error;
            if (!results_.write(results))
                error = results_.error();
            else if (!notes_.write(notes))
                error = notes_.error();
            results.clear();
            notes.clear();
            lock.lock();
            if (error_.empty()) error_ = std::move(error);
            pending_ = false;
            changed_.notify_all();
        }
    }

    JsonLinesFile &results_, &notes_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string pending_results_, pending_notes_;
    bool pending_ = false, stop_ = false;
    std::string error_;   // the first write that failed
    std::thread thread_;  // last: it starts once the rest is there
};

HeldOutputs::HeldOutputs() = default;
HeldOutputs::~HeldOutputs() = default;

void HeldOutputs::write_behind() {
    if (!behind_ && (results.on() || notes.on()))
        behind_ = std::make_unique<OutputsBehind>(results, notes);
}

bool HeldOutputs::write_sealed() {
    // Nothing is written before the file is known to be the one at its
    // path, and still linked.
    failure = files ? files->changed() : std::string();
    gone = !failure.empty();
    if (gone) return false;
    if (behind_) return behind_->hand(sealed_results, sealed_notes, failure);
    if (!results.write(sealed_results)) failure = results.error();
    if (failure.empty() && !notes.write(sealed_notes)) failure = notes.error();
    return failure.empty();
}

bool HeldOutputs::finish_behind() {
    if (!behind_) return true;
    std::string error;
    if (behind_->finish(error)) return true;
    failure = error;
    named_ = true;  // by the caller, with its lines
    return false;
}

bool HeldOutputs::close_outputs(const char* command) {
    // An output that failed was named at its commit, or at finish_behind().
    const bool failed_before = named_ || results.failed() || notes.failed();
    // Whatever is still on its way is written before the files close.
    if (behind_) {
        std::string error;
        behind_->finish(error);
    }
    bool ok = results.close();
    ok = notes.close() && ok;
    if (!ok && !failed_before) fail(command, results.failed() ? results.error() : notes.error(), 2);
    return ok;
}

}  // namespace bp
