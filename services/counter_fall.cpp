// The counter-fall rule, and the directory's media speeds that it is
// applied with.
#include "services/counter_fall.h"

#include <cstdint>
#include <vector>

#include "services/directory.h"
#include "services/hex.h"
#include "services/record_layout.h"

namespace svc::falls {
namespace {

using db::Kind;

// Every counter of a port group, by the lists the records are declared by.
#define COUNTER_NAME(type, name) #name,
#define MP_COUNTER_NAME(kind, name, entry, key) #name,
const char* const kPort1[] = {TP_PORT_COUNTERS(COUNTER_NAME, 1)};
const char* const kPort2[] = {TP_PORT_COUNTERS(COUNTER_NAME, 2)};
const char* const kMultiPort[] = {MP_COUNTERS(MP_COUNTER_NAME)};
#undef COUNTER_NAME
#undef MP_COUNTER_NAME

template <size_t N>
std::vector<const layout::Field*> resolve(Kind kind, const char* const (&names)[N]) {
    std::vector<const layout::Field*> out;
    for (const char* n : names) out.push_back(layout::find(kind, n));
    return out;
}

const std::vector<const layout::Field*>& group_fields(Kind kind, unsigned group) {
    static const std::vector<const layout::Field*> two[2] = {resolve(Kind::TwoPort, kPort1),
                                                             resolve(Kind::TwoPort, kPort2)};
    static const std::vector<const layout::Field*> multi = resolve(Kind::MultiPort, kMultiPort);
    return kind == Kind::TwoPort ? two[group % 2] : multi;
}

}  // namespace

bool group_fell(Kind kind, const uint8_t* rec, unsigned group, uint16_t media_speed) {
    // Bits a second times the interval, kept whole: frames are compared as
    // frames x 8 x 21, bytes as bytes x 8, so that no limit is rounded.  Past
    // 64 bits no counter can reach the limit (frames x 168 and bytes x 8 stay
    // far below 2^64), so the limit is then held as the largest value.
    const uint64_t per_second = uint64_t(media_speed) * 1000000u;
    const uint32_t interval = layout::interval(kind, rec);
    const bool beyond = per_second != 0 && interval > UINT64_MAX / per_second;
    const uint64_t bits = beyond ? UINT64_MAX : per_second * interval;
    for (const layout::Field* f : group_fields(kind, group)) {
        if (f->type == layout::Type::F64) {
            // Not a number is no traffic either.
            const double bytes = layout::real(*f, rec);
            if (!(bytes * 8 <= double(bits))) return true;
        } else {
            const uint32_t frames = uint32_t(layout::integer(*f, rec));
            if (uint64_t(frames) * 8 * 21 > bits) return true;
        }
    }
    return false;
}

uint8_t record_falls(Kind kind, const uint8_t* rec, const Speeds& speeds) {
    uint8_t falls = 0;
    const unsigned groups = kind == Kind::TwoPort ? 2 : 1;
    for (unsigned g = 0; g < groups; g++)
        if (group_fell(kind, rec, g, speeds.group[g])) falls |= uint8_t(1u << g);
    return falls;
}

Verdict judge(Kind kind, const uint8_t* rec, const Speeds& speeds) {
    Verdict v;
    v.falls = record_falls(kind, rec, speeds);
    v.sums = record_sums(kind, rec, v.falls);
    v.speeds = speeds;
    return v;
}

Speeds directory_speeds(Kind kind, std::string_view bridge, std::string_view port) {
    Speeds speeds;
    for (const dir::Bridge& b : dir::bridges()) {
        if (b.name != bridge) continue;
        if (kind == Kind::TwoPort) {
            for (size_t i = 0; i < 2 && i < b.ports.size(); i++)
                speeds.group[i] = b.ports[i].media_speed;
        } else {
            for (const dir::Port& p : b.ports)
                if (hex::encode(p.address) == port) speeds.group[0] = p.media_speed;
        }
        break;
    }
    return speeds;
}

}  // namespace svc::falls
