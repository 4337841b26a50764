// Helpers of the program's tests: a subcommand run in-process as main()
// would run it, a temporary folder, and files read whole.
#ifndef PNPFN_TESTS_CLI_SUPPORT_H
#define PNPFN_TESTS_CLI_SUPPORT_H

#include <CLI/CLI.hpp>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

// The exit status that the subcommand sets, 0 for --help, 2 for a usage
// error.
template <typename Register>
int RunSubcommand(Register register_command, const std::vector<std::string>& args) {
    CLI::App app;
    int rc = -1;
    register_command(app, &rc);
    std::vector<const char*> argv{"bridgeperf"};
    for (const std::string& a : args) argv.push_back(a.c_str());
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : 2;
    }
    return rc;
}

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

private:
    std::filesystem::path path_;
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
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

#endif
