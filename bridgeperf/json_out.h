// Small writers for the JSON Lines outputs: no document tree per line.
#ifndef PNPFN_BRIDGEPERF_JSON_OUT_H
#define PNPFN_BRIDGEPERF_JSON_OUT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "services/record_layout.h"

namespace bp {

// A JSON string literal, quotes included.
void append_json_string(std::string& out, std::string_view s);
// A JSON value of the field: string for texts, number otherwise (null for a
// double that is not finite).
void append_json_value(std::string& out, const svc::layout::Field& f, const uint8_t* rec);
// ", \"name\": value"
void append_field(std::string& out, const svc::layout::Field& f, const uint8_t* rec);

}  // namespace bp

#endif
