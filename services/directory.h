// The bridge directory behind BRBRIDGERETRIEVE16 and the BRPORT* services.
#ifndef PNPFN_SERVICES_DIRECTORY_H
#define PNPFN_SERVICES_DIRECTORY_H

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace svc::dir {

struct Port {
    uint32_t handle = 0;
    std::string name;                  // up to 8 characters
    std::array<uint8_t, 6> address{};  // abAddress; achAddress is its upper-case hex
    uint16_t segment = 0;              // abSegment high byte first; achSegment = 3 hex digits
    uint16_t media_speed = 16;
};

struct Bridge {
    uint32_t handle = 0;
    std::string name;  // 1 to 8 printable characters
    uint16_t cls = 2;
    uint16_t state = 1;
    uint16_t version = 1;
    uint16_t release = 0;
    uint16_t modification = 0;
    std::string manufacturer, product, comment;  // up to 40 characters each
    char bridge_number = '0';                    // one hex digit (upper case)
    uint32_t perform_log_limit = 96;
    std::vector<Port> ports;  // directory order: the first is BRPORTFIRST16's
};

// A step of the consolidated series that "history" names: steps of `step`
// seconds, kept `keep` seconds.
struct HistoryStep {
    uint32_t step = 0;
    uint32_t keep = 0;
};
// Bounds of "history": at most kMaxSteps steps, each from a minute to a
// year that divides a day or is a whole number of days, kept from one step
// to 10 years and no more than kMaxStepsKept of its steps.
inline constexpr size_t kMaxSteps = 6;
inline constexpr uint32_t kMinStep = 60, kMaxStep = 366 * 86400;
inline constexpr uint32_t kMaxKeep = 3660 * 86400;
inline constexpr uint32_t kMaxStepsKept = 20000;

// Replaces the directory with the file's (format of the directory file) and
// sets GlSysTable.bDateFormat from "date_format".  On failure the directory is
// unchanged and error names the bridge and the field at fault.  A file that
// is taken may still carry warnings (a log limit above 65535): load_text
// adds them to warnings when given; load_file writes each on standard error
// as `directory "PATH": warning: ...`.
bool load_file(const std::string& path, std::string& error);
bool load_text(const std::string& json, std::string& error,
               std::vector<std::string>* warnings = nullptr);

void clear();
void add(const Bridge& bridge);  // replaces a bridge with the same handle
Bridge* find(uint32_t handle);   // mutable, for tests; null when unknown
bool remove(uint32_t handle);
const std::vector<Bridge>& bridges();
// The steps "history" names, shortest first; empty when the file names none.
const std::vector<HistoryStep>& history();
// A span of "history" ("30m": a whole number and one of s, m, h, d) in
// seconds; false when it is not one or passes 2^32 - 1 seconds.
bool parse_span(const std::string& text, uint32_t& seconds);
// A span in the largest of those units that it is a whole number of: "30m".
std::string span_text(uint32_t seconds);

// Fault injection: the next call of op answers code instead of its result.
enum class Op { BridgeProfile, BridgeControl, PortFirst, PortNext, PortRetrieve };
void fail_next(Op op, uint16_t code);
void clear_faults();

}  // namespace svc::dir

#endif
