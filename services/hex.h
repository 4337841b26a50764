// Hex text of bytes and back: the one encoder and the one decoder that the
// host services, the program and its tools share.
#ifndef PNPFN_SERVICES_HEX_H
#define PNPFN_SERVICES_HEX_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace svc::hex {

// Two upper-case digits per byte into out (2 * n characters, no terminator).
void put(char* out, const uint8_t* bytes, size_t n);
// The same, appended to a string.
void append(std::string& out, const uint8_t* bytes, size_t n);
std::string encode(std::span<const uint8_t> bytes);

// What decode stopped at: the first character that is neither a digit nor a
// blank (position counts from 1), or, with position 0, an odd number of
// digits.
struct Fault {
    size_t position = 0;
    unsigned char c = 0;
    size_t digits = 0;
};
// Hex digits with blanks (space, tab) anywhere between them, into out, whose
// capacity is reused; out is unspecified after a fault.  One table lookup per
// character: the replay decodes every report with it.
bool decode(std::string_view text, std::vector<uint8_t>& out, Fault& fault);
// The same, with the fault in words; out is left as it was on a fault.
bool decode(std::string_view text, std::vector<uint8_t>& out, std::string& error);

// A character as a message shows it: 'G', or byte 0x0A when not printable.
std::string shown_char(unsigned char c);

}  // namespace svc::hex

#endif
