// Helpers of the program's tests: a program run as a child process, a
// temporary folder, and files read whole.  (A subcommand run in-process is
// in subcommand_support.h, apart: CLI11 costs each file that includes it
// many seconds of compiling.)
#ifndef PNPFN_TESTS_CLI_SUPPORT_H
#define PNPFN_TESTS_CLI_SUPPORT_H

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// A fresh folder under /tmp, removed with all it holds at the end.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/pnpfn-test-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    bool ok() const { return !path_.empty(); }
    // The path of name inside the folder.
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }
    // The path of stem followed by a number not yet given out by this folder.
    std::string Fresh(const std::string& stem) { return *this / (stem + std::to_string(n_++)); }

private:
    std::filesystem::path path_;
    int n_ = 0;
};

inline std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The lines of a text, without their newlines.
inline std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> v;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) v.push_back(l);
    return v;
}

extern char** environ;

// What a program run by RunProgram ended with.
struct Outcome {
    int status = -1;      // exit status, or 128 + the signal that ended it; -1: never started
    long max_rss_kb = 0;  // its peak resident memory
    std::string out, err;
};

// Where a program run by RunProgram reads and writes, and what it runs with.
struct RunIo {
    std::string in;                     // standard input's file; empty: /dev/null
    std::function<void(int)> feed;      // when set, standard input is a pipe that feed writes
    std::string out_base;               // standard output to out_base.out, error to out_base.err
    std::string cwd;                    // the folder it runs in; empty: this process's
    std::vector<std::string> env;       // its environment; empty: this process's
    std::atomic<pid_t>* pid = nullptr;  // takes the child's pid as soon as it runs
    bool report_failed_start = true;    // false inside RunAsNobody, where no assertion may fail
    // A run still going after this long is stuck: it is killed (SIGKILL, so
    // its status is 128 + 9) and the test fails naming it.  Generous for a
    // busy machine under the sanitizers; CTest's timeout of the test is the
    // bound of the whole test.
    int deadline_s = 240;
};

// Runs program with args, waits for it and reads back what it wrote.  The
// output files are made afresh, so that whoever runs the program owns them.
inline Outcome RunProgram(const std::string& program, std::vector<std::string> args,
                          const RunIo& io = {}) {
    Outcome r;
    args.insert(args.begin(), program);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = io.env;
    std::vector<char*> envp;
    for (auto& v : env_text) envp.push_back(v.data());
    envp.push_back(nullptr);
    const std::string out = io.out_base + ".out", err = io.out_base + ".err";
    ::unlink(out.c_str());
    ::unlink(err.c_str());
    int pipe_fd[2] = {-1, -1};
    int spawned = io.feed && ::pipe2(pipe_fd, O_CLOEXEC) != 0 ? errno : 0;
    pid_t pid = -1;
    if (spawned == 0) {
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (!io.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, io.cwd.c_str());
        if (io.feed) {
            posix_spawn_file_actions_adddup2(&fa, pipe_fd[0], 0);
            posix_spawn_file_actions_addclose(&fa, pipe_fd[1]);
        } else {
            posix_spawn_file_actions_addopen(&fa, 0, io.in.empty() ? "/dev/null" : io.in.c_str(),
                                             O_RDONLY, 0);
        }
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        spawned = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(),
                              io.env.empty() ? environ : envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (spawned == 0 && io.pid) *io.pid = pid;
    }
    // The feed writes on a thread of its own, so that the wait below bounds
    // it too: once the child is gone, its writes fail (EPIPE) and it returns.
    std::thread feeder;
    if (io.feed) {
        ::close(pipe_fd[0]);
        if (spawned == 0) {
            ::signal(SIGPIPE, SIG_IGN);
            feeder = std::thread([&io, fd = pipe_fd[1]] {
                io.feed(fd);
                ::close(fd);
            });
        } else {
            ::close(pipe_fd[1]);
        }
    }
    if (spawned != 0) {
        r.err = "cannot start " + program + ": " + std::strerror(spawned);
        if (io.report_failed_start) ADD_FAILURE() << r.err;
        return r;
    }
    int st = 0;
    rusage ru{};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(io.deadline_s);
    bool stuck = false;
    for (;;) {
        const pid_t w = ::wait4(pid, &st, WNOHANG, &ru);
        if (w == pid || (w < 0 && errno != EINTR)) break;
        if (!stuck && std::chrono::steady_clock::now() >= until) {
            stuck = true;
            ::kill(pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(stuck ? 1 : 5));
    }
    if (feeder.joinable()) feeder.join();
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (stuck && io.report_failed_start) {
        std::string line = program;
        for (size_t i = 1; i < args.size(); i++) line += " " + args[i];
        ADD_FAILURE() << "still running after " << io.deadline_s << " s, killed: " << line;
    }
    r.max_rss_kb = ru.ru_maxrss;
    r.out = ReadFile(out);
    r.err = ReadFile(err);
    return r;
}

// Runs body as the unprivileged user nobody (uid and gid 65534) in a child
// process when the tests run as root, so that file permissions bind; runs it
// directly otherwise.  Returns body's result (the child's exit status), or
// 128 + the signal that ended the child.  body must not use the assertion
// macros: a child's failures would not be counted.
inline int RunAsNobody(const std::function<int()>& body) {
    if (geteuid() != 0) return body();
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(125);
        _exit(body());
    }
    // Bounded as RunProgram's runs are (the body's own runs are bounded
    // first): a child stuck past it is killed and counts as failed.
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    bool stuck = false;
    for (;;) {
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid || (w < 0 && errno != EINTR)) break;
        if (!stuck && std::chrono::steady_clock::now() >= until) {
            stuck = true;
            ::kill(pid, SIGKILL);
            ADD_FAILURE() << "a body run as nobody still ran after 300 s: killed";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

#ifdef PNPFN_BRIDGEPERF_EXE
// A suite whose tests share one folder, made once (a LAN simulated and
// replayed into its perf.db, say): its files by name, and the program run
// with an output folder of its own each time.
template <typename Suite>
class SuiteFolder : public ::testing::Test {
protected:
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string P(const std::string& name) { return *dir_ / name; }
    static std::string Db() { return P("perf.db"); }
    static Outcome Run(std::vector<std::string> args) {
        RunIo io;
        io.out_base = dir_->Fresh("run");
        return RunProgram(PNPFN_BRIDGEPERF_EXE, std::move(args), io);
    }
    // The folder made, `simulate` run into it with these options and its
    // capture replayed into Db().
    static void SimulateAndReplay(const std::vector<std::string>& options) {
        dir_ = new TempDir();
        std::vector<std::string> simulate = {"simulate", "--out", P("")};
        simulate.insert(simulate.end(), options.begin(), options.end());
        const Outcome s = Run(simulate);
        ASSERT_EQ(s.status, 0) << s.err;
        const Outcome r = Run({"replay", "--directory", P("directory.json"), "--capture",
                               P("capture.jsonl"), "--db", Db(), "--quiet"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    static inline TempDir* dir_ = nullptr;
};
#endif

#endif
