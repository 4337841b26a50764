// The JSON Lines writers: strings escaped as JSON wants, fields by their
// record layout type.
#include "bridgeperf/json_out.h"

#include <cmath>
#include <cstdio>

namespace bp {

void append_json_string(std::string& out, std::string_view s) {
    out += '"';
    for (char c : s) {
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7F) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04X", u);
            out += esc;
        } else {
            out += c;  // UTF-8 passes as it is
        }
    }
    out += '"';
}

void append_json_value(std::string& out, const svc::layout::Field& f, const uint8_t* rec) {
    if (f.type == svc::layout::Type::Text) {
        append_json_string(out, svc::layout::text(f, rec));
    } else if (f.type == svc::layout::Type::F64 && !std::isfinite(svc::layout::real(f, rec))) {
        out += "null";
    } else {
        out += svc::layout::display(f, rec);
    }
}

void append_field(std::string& out, const svc::layout::Field& f, const uint8_t* rec) {
    out += ", \"";
    out += f.name;
    out += "\": ";
    append_json_value(out, f, rec);
}

}  // namespace bp
