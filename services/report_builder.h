// Builds reports in the one wire format: big-endian major vector with
// subvectors, port groups holding subfields.  Tests, the simulator and the
// fuzz corpus all use it.
#ifndef PNPFN_SERVICES_REPORT_BUILDER_H
#define PNPFN_SERVICES_REPORT_BUILDER_H

#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace svc::build {

using Bytes = std::vector<uint8_t>;

inline constexpr uint16_t kTwoPortKey = 0x8509;
inline constexpr uint16_t kMultiPortKey = 0x8520;  // our default; the decoder takes any key
inline constexpr uint8_t kPortInfoKey = 0x03;

// Low level: a subvector or subfield (1-byte length counting the header, key,
// value), a port group (port number then subfields), a major vector.
Bytes vec(uint8_t key, const Bytes& value);
Bytes group(uint8_t key, uint16_t port_number, const std::vector<Bytes>& subfields);
Bytes major(uint16_t key, const std::vector<Bytes>& subvectors);
Bytes be(uint64_t value, unsigned width);  // big-endian, low `width` bytes

enum class Form { Long, Short };  // 4-byte or 2-byte form of a counter that has both

// The ten counters of one two-port port group, as running totals.
struct TwoPortCounters {
    uint32_t bcFrames = 0;           // 0B
    uint64_t bcBytes = 0;            // 27, 48 bits
    uint32_t nonBcFrames = 0;        // 29
    uint64_t nonBcBytes = 0;         // 2B, 48 bits
    uint32_t discSegInop = 0;        // 32 long / 09 short
    uint32_t notRecCongest = 0;      // 33 long / 22 short
    uint32_t discLinkErrFrames = 0;  // 36
    uint64_t discLinkErrBytes = 0;   // 42, 48 bits
    uint32_t discOther = 0;          // 34 long / 24 short
    uint32_t filtered = 0;           // 46
};

struct TwoPortGroupSpec {
    uint16_t port_number = 1;
    std::array<uint8_t, 6> address{};
    uint16_t segment = 0;
    TwoPortCounters counters;
    Form discSegInopForm = Form::Long;
    Form notRecCongestForm = Form::Long;
    Form discOtherForm = Form::Long;
    std::set<uint8_t> omit;  // subfield keys to leave out (02 and 05 included)
};

Bytes twoport_group(const TwoPortGroupSpec& g);  // the port information subvector
Bytes twoport_report(const TwoPortGroupSpec& first, const TwoPortGroupSpec& second);

// A multiport port counter report.  counters[i] is counter number i+1, whose
// subfield key is 0x5E + i; keys 61 to 63 are the 6-byte byte counters.
struct MultiPortSpec {
    uint16_t key = kMultiPortKey;
    uint16_t port_number = 1;
    std::array<uint8_t, 6> port_id{};
    uint16_t segment = 0;
    std::array<uint64_t, 23> counters{};
    std::set<uint8_t> omit;
};

Bytes multiport_report(const MultiPortSpec& m);

}  // namespace svc::build

#endif
