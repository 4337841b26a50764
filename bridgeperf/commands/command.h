// What the subcommands share: how each says that it failed, how numbers on
// the command line are checked, how a parse error is told, and the stop that
// SIGINT and SIGTERM ask for.
#ifndef PNPFN_BRIDGEPERF_COMMANDS_COMMAND_H
#define PNPFN_BRIDGEPERF_COMMANDS_COMMAND_H

#include <CLI/CLI.hpp>

#include <cstdint>
#include <optional>
#include <string_view>

namespace bp {

// Writes "bridgeperf <command>: <message>" on standard error and returns
// status, the exit status the failure gives.
int fail(std::string_view command, std::string_view message, int status);

// A check of an option's value: decimal digits of a whole number from lo to
// hi, else "X is not a whole number from lo to hi" (a sign, a fraction, a
// hex prefix and a number too large for any type all count as not that).
// It drops leading zeros, so that the value is never read as octal: give it
// with transform(), since check() would keep the text as it was.
CLI::Validator whole_number(uint64_t lo, uint64_t hi);

// The same for a decimal number (fractions allowed), finite, from lo to hi.
CLI::Validator number_in(double lo, double hi);

// --max-ahead SECONDS|none of replay and serve: how far a report's time may
// be ahead of this host's clock (default a day, at most a hundred years of
// 365 days); none turns the check off.  description: the start of its help,
// when it is not that of replay and serve (the range and default follow).
inline constexpr int64_t kDefaultMaxAhead = 86400, kMaxMaxAhead = 3153600000;
void add_max_ahead_option(CLI::App* cmd, std::optional<int64_t>& seconds,
                          const char* description = nullptr);

// The exit status for a parse error, with its message written: 0 for --help
// and --version (their text on standard output), else 2.  An unknown
// subcommand, option or argument is named first, before any option that is
// missing or a value that is wrong.
int parse_error_status(CLI::App& app, const CLI::ParseError& e);

// SIGINT and SIGTERM only set a flag that stop_signal() reads (0: none yet);
// long loops look at it and end cleanly.
void catch_stop_signals();
int stop_signal();
// From now on the handler also adds 1 to the eventfd fd (-1: none), so that
// a loop waiting in poll() wakes.
void wake_on_stop_signal(int fd);

}  // namespace bp

#endif
