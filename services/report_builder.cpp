// Report construction in the wire format: big-endian, 1-byte subvector
// lengths, 2-byte major vector length.
#include "services/report_builder.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace svc::build {
namespace {

void append(Bytes& to, const Bytes& from) { to.insert(to.end(), from.begin(), from.end()); }

}  // namespace

// The lowest byte goes last: 0x8509 at width 2 gives 85 09. Higher bytes that do not fit are
// dropped without an error, and width must not exceed 8, the bytes of the value.
Bytes be(uint64_t value, unsigned width) {
    Bytes out(width);
    for (unsigned i = 0; i < width; i++)
        out[width - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
    return out;
}

Bytes vec(uint8_t key, const Bytes& value) {
    // The length byte counts itself and the key, so 253 + 2 = 255 is the most it can hold. An
    // empty value gives length 2.
    if (value.size() > 253) throw std::length_error("vector value longer than 253 bytes");
    // Sized up front: growing a two-byte vector by insert trips a false
    // array-bounds warning of GCC 12 at -O3.
    Bytes out(2 + value.size());
    out[0] = static_cast<uint8_t>(2 + value.size());
    out[1] = key;
    std::copy(value.begin(), value.end(), out.begin() + 2);
    return out;
}

// The port number takes two of the 253 bytes vec() allows, leaving 251 for the subfields; more
// makes vec() throw.
Bytes group(uint8_t key, uint16_t port_number, const std::vector<Bytes>& subfields) {
    Bytes value = be(port_number, 2);
    for (const Bytes& f : subfields) append(value, f);
    return vec(key, value);
}

Bytes major(uint16_t key, const std::vector<Bytes>& subvectors) {
    Bytes contents;
    for (const Bytes& s : subvectors) append(contents, s);
    // Checked before the length is written, since be() would silently cut a larger one to two
    // bytes. The 4 covers the length and the key.
    if (contents.size() > 65535 - 4)
        throw std::length_error("major vector longer than 65535 bytes");
    Bytes out = be(4 + contents.size(), 2);
    append(out, be(key, 2));
    append(out, contents);
    return out;
}

Bytes twoport_group(const TwoPortGroupSpec& g) {
    const TwoPortCounters& c = g.counters;
    // The short form keeps only the low 16 bits, so a total of 0x12345 is sent as 0x2345.
    auto counter = [](Form form, uint8_t short_key, uint8_t long_key, uint32_t v) {
        return form == Form::Short ? vec(short_key, be(v & 0xFFFF, 2)) : vec(long_key, be(v, 4));
    };
    auto key_of = [](Form form, uint8_t short_key, uint8_t long_key) {
        return form == Form::Short ? short_key : long_key;
    };
    struct Field {
        uint8_t key;
        Bytes bytes;
    };
    const Field fields[] = {
        {0x02, vec(0x02, Bytes(g.address.begin(), g.address.end()))},
        {0x05, vec(0x05, be(g.segment, 2))},
        {key_of(g.discSegInopForm, 0x09, 0x32),
         counter(g.discSegInopForm, 0x09, 0x32, c.discSegInop)},
        {0x0B, vec(0x0B, be(c.bcFrames, 4))},
        {0x27, vec(0x27, be(c.bcBytes, 6))},
        {0x29, vec(0x29, be(c.nonBcFrames, 4))},
        {0x2B, vec(0x2B, be(c.nonBcBytes, 6))},
        {key_of(g.notRecCongestForm, 0x22, 0x33),
         counter(g.notRecCongestForm, 0x22, 0x33, c.notRecCongest)},
        {key_of(g.discOtherForm, 0x24, 0x34), counter(g.discOtherForm, 0x24, 0x34, c.discOther)},
        {0x36, vec(0x36, be(c.discLinkErrFrames, 4))},
        {0x42, vec(0x42, be(c.discLinkErrBytes, 6))},
        {0x46, vec(0x46, be(c.filtered, 4))},
    };
    std::vector<Bytes> subfields;
    // Omission goes by the key actually sent: with discSegInopForm Short, omitting 0x32 has no
    // effect and 0x09 must be named. The order of the table is the order on the wire.
    for (const Field& f : fields)
        if (!g.omit.count(f.key)) subfields.push_back(f.bytes);
    return group(kPortInfoKey, g.port_number, subfields);
}

Bytes twoport_report(const TwoPortGroupSpec& first, const TwoPortGroupSpec& second) {
    return major(kTwoPortKey, {twoport_group(first), twoport_group(second)});
}

Bytes multiport_report(const MultiPortSpec& m) {
    std::vector<Bytes> subfields;
    if (!m.omit.count(0x02))
        subfields.push_back(vec(0x02, Bytes(m.port_id.begin(), m.port_id.end())));
    if (!m.omit.count(0x05)) subfields.push_back(vec(0x05, be(m.segment, 2)));
    for (unsigned i = 0; i < m.counters.size(); i++) {
        // The 23 counters take keys 0x5E to 0x74. Indexes 3 to 5 give 0x61 to 0x63 and are written
        // in 6 bytes; the others keep only the low 32 bits of their 64-bit value.
        uint8_t key = static_cast<uint8_t>(0x5E + i);
        if (m.omit.count(key)) continue;
        unsigned width = key >= 0x61 && key <= 0x63 ? 6 : 4;
        subfields.push_back(vec(key, be(m.counters[i], width)));
    }
    return major(m.key, {group(kPortInfoKey, m.port_number, subfields)});
}

}  // namespace svc::build
