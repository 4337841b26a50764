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

Bytes be(uint64_t value, unsigned width) {
    Bytes out(width);
    for (unsigned i = 0; i < width; i++) out[width - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
    return out;
}

Bytes vec(uint8_t key, const Bytes& value) {
    if (value.size() > 253) throw std::length_error("vector value longer than 253 bytes");
    // Sized up front: growing a two-byte vector by insert trips a false
    // array-bounds warning of GCC 12 at -O3.
    Bytes out(2 + value.size());
    out[0] = static_cast<uint8_t>(2 + value.size());
    out[1] = key;
    std::copy(value.begin(), value.end(), out.begin() + 2);
    return out;
}

Bytes group(uint8_t key, uint16_t port_number, const std::vector<Bytes>& subfields) {
    Bytes value = be(port_number, 2);
    for (const Bytes& f : subfields) append(value, f);
    return vec(key, value);
}

Bytes major(uint16_t key, const std::vector<Bytes>& subvectors) {
    Bytes contents;
    for (const Bytes& s : subvectors) append(contents, s);
    if (contents.size() > 65535 - 4) throw std::length_error("major vector longer than 65535 bytes");
    Bytes out = be(4 + contents.size(), 2);
    append(out, be(key, 2));
    append(out, contents);
    return out;
}

Bytes twoport_group(const TwoPortGroupSpec& g) {
    const TwoPortCounters& c = g.counters;
    auto counter = [](Form form, uint8_t short_key, uint8_t long_key, uint32_t v) {
        return form == Form::Short ? vec(short_key, be(v & 0xFFFF, 2)) : vec(long_key, be(v, 4));
    };
    auto key_of = [](Form form, uint8_t short_key, uint8_t long_key) {
        return form == Form::Short ? short_key : long_key;
    };
    struct Field { uint8_t key; Bytes bytes; };
    const Field fields[] = {
        {0x02, vec(0x02, Bytes(g.address.begin(), g.address.end()))},
        {0x05, vec(0x05, be(g.segment, 2))},
        {key_of(g.discSegInopForm, 0x09, 0x32), counter(g.discSegInopForm, 0x09, 0x32, c.discSegInop)},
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
    for (const Field& f : fields)
        if (!g.omit.count(f.key)) subfields.push_back(f.bytes);
    return group(kPortInfoKey, g.port_number, subfields);
}

Bytes twoport_report(const TwoPortGroupSpec& first, const TwoPortGroupSpec& second) {
    return major(kTwoPortKey, {twoport_group(first), twoport_group(second)});
}

Bytes multiport_report(const MultiPortSpec& m) {
    std::vector<Bytes> subfields;
    if (!m.omit.count(0x02)) subfields.push_back(vec(0x02, Bytes(m.port_id.begin(), m.port_id.end())));
    if (!m.omit.count(0x05)) subfields.push_back(vec(0x05, be(m.segment, 2)));
    for (unsigned i = 0; i < m.counters.size(); i++) {
        uint8_t key = static_cast<uint8_t>(0x5E + i);
        if (m.omit.count(key)) continue;
        unsigned width = key >= 0x61 && key <= 0x63 ? 6 : 4;
        subfields.push_back(vec(key, be(m.counters[i], width)));
    }
    return major(m.key, {group(kPortInfoKey, m.port_number, subfields)});
}

std::string to_hex(const Bytes& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

namespace {

// Each byte's value as a hex digit; kBlank for a blank between digits,
// kNotHex for anything else.
constexpr uint8_t kBlank = 0x10, kNotHex = 0xFF;
struct HexTable {
    uint8_t v[256];
    constexpr HexTable() : v() {
        for (int i = 0; i < 256; i++) v[i] = kNotHex;
        for (int i = 0; i < 10; i++) v['0' + i] = uint8_t(i);
        for (int i = 0; i < 6; i++) v['A' + i] = v['a' + i] = uint8_t(10 + i);
        v[' '] = v['\t'] = kBlank;
    }
};
constexpr HexTable kHex;

}  // namespace

bool decode_hex(std::string_view text, Bytes& out, HexFault& fault) {
    // Never more bytes than half the characters: sized once, trimmed after.
    out.resize(text.size() / 2);
    uint8_t* w = out.data();
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    int high = -1;
    for (size_t i = 0; i < n; i++) {
        // Two digits at a time while there is no blank between them.
        if (high < 0) {
            while (i + 1 < n) {
                uint8_t a = kHex.v[p[i]], b = kHex.v[p[i + 1]];
                if ((a | b) >= kBlank) break;
                *w++ = uint8_t(a << 4 | b);
                i += 2;
            }
            if (i >= n) break;
        }
        uint8_t v = kHex.v[p[i]];
        if (v < kBlank) {
            if (high < 0) {
                high = v;
            } else {
                *w++ = uint8_t(high << 4 | v);
                high = -1;
            }
            continue;
        }
        if (v == kBlank) continue;
        fault = HexFault{i + 1, p[i], 0};
        return false;
    }
    const size_t bytes = size_t(w - out.data());
    out.resize(bytes);
    if (high >= 0) {
        fault = HexFault{0, 0, 2 * bytes + 1};
        return false;
    }
    return true;
}

std::string shown_char(unsigned char c) {
    char shown[16];
    if (c >= 0x20 && c < 0x7F) std::snprintf(shown, sizeof shown, "'%c'", c);
    else std::snprintf(shown, sizeof shown, "byte 0x%02X", c);
    return shown;
}

bool from_hex(const std::string& text, Bytes& out, std::string& error) {
    Bytes bytes;
    HexFault fault;
    if (!decode_hex(text, bytes, fault)) {
        if (fault.position)
            error = "not a hexadecimal digit: " + shown_char(fault.c) + " at position " +
                    std::to_string(fault.position);
        else
            error = "odd number of hexadecimal digits (" + std::to_string(fault.digits) + ")";
        return false;
    }
    out = std::move(bytes);
    return true;
}

}  // namespace svc::build
