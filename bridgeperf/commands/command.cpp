// What the subcommands share: the one error path, the checks of numbers on
// the command line, the telling of a parse error, the stop flag.
#include "bridgeperf/commands/command.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace bp {

int fail(std::string_view command, std::string_view message, int status) {
    if (command.empty()) {
        std::fprintf(stderr, "bridgeperf: %.*s\n", int(message.size()), message.data());
        return status;
    }
    std::fprintf(stderr, "bridgeperf %.*s: %.*s\n", int(command.size()), command.data(),
                 int(message.size()), message.data());
    return status;
}

namespace {

// A text of a number as a message quotes it: long texts cut, so that a
// megabyte of digits gives a message of one line.
std::string shown(const std::string& s) { return s.size() <= 40 ? s : s.substr(0, 40) + "..."; }

std::string number_text(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// The long option of app whose name begins with name ("--dir" for
// "--directory"), the likeliest slip; empty when there is none.
std::string option_started_by(const CLI::App& app, const std::string& name) {
    if (name.size() < 3 || name[1] != '-') return {};
    for (const CLI::Option* opt : app.get_options())
        for (const std::string& long_name : opt->get_lnames())
            if (("--" + long_name).rfind(name, 0) == 0) return "--" + long_name;
    return {};
}

}  // namespace

CLI::Validator whole_number(uint64_t lo, uint64_t hi) {
    const std::string range = std::to_string(lo) + " to " + std::to_string(hi);
    return CLI::Validator(
        [lo, hi, range](std::string& s) -> std::string {
            const std::string refused = shown(s) + " is not a whole number from " + range;
            if (s.empty()) return refused;
            uint64_t v = 0;
            for (char c : s) {
                if (c < '0' || c > '9') return refused;
                const uint64_t d = uint64_t(c - '0');
                if (v > (UINT64_MAX - d) / 10) return refused;
                v = v * 10 + d;
            }
            if (v < lo || v > hi) return refused;
            s = std::to_string(v);  // no leading zeros: the conversion after reads base 0
            return {};
        },
        "", "whole number");
}

CLI::Validator number_in(double lo, double hi) {
    const std::string range = number_text(lo) + " to " + number_text(hi);
    return CLI::Validator(
        [lo, hi, range](std::string& s) -> std::string {
            const std::string refused = shown(s) + " is not a number from " + range;
            // Digits and at most one point; no exponent, sign, hex or "nan".
            bool digit = false, point = false;
            for (char c : s) {
                if (c >= '0' && c <= '9')
                    digit = true;
                else if (c == '.' && !point)
                    point = true;
                else
                    return refused;
            }
            if (!digit) return refused;
            const double v = std::strtod(s.c_str(), nullptr);
            if (!std::isfinite(v) || v < lo || v > hi) return refused;
            return {};
        },
        "", "number");
}

void add_max_ahead_option(CLI::App* cmd, std::optional<int64_t>& seconds, const char* description) {
    seconds = kDefaultMaxAhead;
    const std::string help =
        std::string(description ? description
                                : "refuse a report whose time is more than this ahead of this "
                                  "host's clock") +
        " (report times taken as UTC), 0 to " + std::to_string(kMaxMaxAhead) +
        ", or none (default " + std::to_string(kDefaultMaxAhead) + ")";
    cmd->add_option_function<std::string>(
           "--max-ahead",
           [&seconds](const std::string& text) {
               if (text == "none")
                   seconds.reset();
               else
                   seconds = std::stoll(text);
           },
           help)
        ->transform(CLI::Validator(
            [](std::string& text) {
                if (text == "none") return std::string();
                return whole_number(0, uint64_t(kMaxMaxAhead))(text);
            },
            "", ""))
        ->type_name("SECONDS|none");
}

int parse_error_status(CLI::App& app, const CLI::ParseError& e) {
    if (e.get_exit_code() == 0) return app.exit(e) == 0 ? 0 : 2;
    // Everything was read before any requirement was checked, so what the
    // parser could not place is known whatever error stopped it.
    CLI::App* in = nullptr;
    for (CLI::App* sub : app.get_subcommands())
        if (sub->parsed() && sub->remaining_size() > 0) in = sub;
    std::vector<std::string> left = in ? in->remaining() : app.remaining();
    if (!left.empty()) {
        const std::string& what = left.front();
        const std::string command = in ? in->get_name() : "";
        if (what.size() > 1 && what[0] == '-') {
            const std::string name = what.substr(0, what.find('='));
            std::string message = "unknown option " + shown(name);
            const std::string near = option_started_by(in ? *in : app, name);
            if (!near.empty()) message += " (did you mean " + near + "?)";
            return fail(command, message, 2);
        }
        if (!in && app.get_subcommands().empty()) {
            std::string names;
            for (const CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; }))
                names += (names.empty() ? "" : ", ") + sub->get_name();
            return fail(
                "", "unknown subcommand \"" + shown(what) + "\" (the subcommands: " + names + ")",
                2);
        }
        return fail(command, "unexpected argument \"" + shown(what) + "\"", 2);
    }
    app.exit(e);
    return 2;
}

namespace {

volatile std::sig_atomic_t g_signal = 0;
volatile std::sig_atomic_t g_wake_fd = -1;

extern "C" void on_stop_signal(int sig) {
    g_signal = sig;
    if (g_wake_fd >= 0) {
        const int saved = errno;
        const uint64_t one = 1;
        (void)!::write(g_wake_fd, &one, sizeof one);
        errno = saved;
    }
}

}  // namespace

void catch_stop_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

int stop_signal() { return g_signal; }

void wake_on_stop_signal(int fd) { g_wake_fd = fd; }

}  // namespace bp
