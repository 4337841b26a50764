// The bridge directory: loaded from the JSON directory file, answered
// through BRBRIDGERETRIEVE16 and the BRPORT* services.
#include "services/directory.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "host/host_services.h"
#include "services/hex.h"

namespace svc::dir {
namespace {

using nlohmann::json;

std::vector<Bridge> g_bridges;
std::unordered_map<uint32_t, size_t> g_index;  // handle -> position in g_bridges
std::optional<uint16_t> g_faults[5];
// The last handle looked up and its position: a handler asks about the same
// bridge several times in a row.  Forgotten whenever g_index changes.
uint32_t g_last_handle = 0;
size_t g_last_pos = SIZE_MAX;

void forget_last() { g_last_pos = SIZE_MAX; }

void reindex() {
    forget_last();
    g_index.clear();
    for (size_t i = 0; i < g_bridges.size(); i++) g_index[g_bridges[i].handle] = i;
}

Bridge* lookup(uint32_t handle) {
    if (g_last_pos != SIZE_MAX && g_last_handle == handle) return &g_bridges[g_last_pos];
    auto it = g_index.find(handle);
    if (it == g_index.end()) return nullptr;
    g_last_handle = handle;
    g_last_pos = it->second;
    return &g_bridges[it->second];
}

// Consumes an armed fault of op, if any.
bool take_fault(Op op, uint16_t& code) {
    auto& f = g_faults[static_cast<int>(op)];
    if (!f) return false;
    code = *f;
    f.reset();
    return true;
}

// ---- loading -------------------------------------------------------------

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
}
bool printable_ascii(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}
bool no_controls(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

// Reads one JSON object's fields, building messages of the form
// `<owner>: field "<name>"<suffix>: <what>`.
struct Reader {
    const json& obj;
    std::string owner;   // "bridge 3 (\"BRIDGE03\")"
    std::string suffix;  // " of port 301", or empty
    std::string& error;

    bool fail(const char* field, const std::string& what) {
        error = owner + ": field \"" + field + "\"" + suffix + ": " + what;
        return false;
    }

    // An unsigned integer no larger than max; def when absent, unless required.
    bool uint(const char* field, uint64_t max, uint64_t def, bool required, uint64_t& out) {
        auto it = obj.find(field);
        if (it == obj.end()) {
            if (required) return fail(field, "missing");
            out = def;
            return true;
        }
        const std::string range = "expected an integer from 0 to " + std::to_string(max);
        // Negative numbers, fractions, texts and the like are all refused.
        if (!it->is_number_unsigned() || it->get<uint64_t>() > max) return fail(field, range);
        out = it->get<uint64_t>();
        return true;
    }

    // A text; def when absent, unless required.
    bool text(const char* field, bool required, std::string& out, const char* def = "") {
        auto it = obj.find(field);
        if (it == obj.end()) {
            if (required) return fail(field, "missing");
            out = def;
            return true;
        }
        if (!it->is_string()) return fail(field, "expected a text");
        out = it->get<std::string>();
        return true;
    }
};

// Label of a bridge for messages: by handle and name where they are sound,
// else by its index in the file.
std::string bridge_label(const json& b, size_t index) {
    std::optional<uint64_t> handle;
    std::optional<std::string> name;
    if (b.is_object()) {
        auto h = b.find("handle");
        if (h != b.end() && h->is_number_unsigned() && h->get<uint64_t>() <= 0xFFFFFFFFu)
            handle = h->get<uint64_t>();
        auto n = b.find("name");
        if (n != b.end() && n->is_string()) {
            std::string s = n->get<std::string>();
            if (!s.empty() && s.size() <= 8 && printable_ascii(s)) name = s;
        }
    }
    if (handle && name) return "bridge " + std::to_string(*handle) + " (\"" + *name + "\")";
    if (handle) return "bridge " + std::to_string(*handle);
    if (name) return "bridge \"" + *name + "\"";
    return "bridge at index " + std::to_string(index);
}

bool parse_hex(const std::string& s, size_t digits, uint64_t& value) {
    if (s.size() != digits) return false;
    value = 0;
    for (char c : s) {
        if (!is_hex(c)) return false;
        value = value << 4 | static_cast<uint64_t>(hex_value(c));
    }
    return true;
}

bool load_port(const json& p, size_t index, const std::string& owner,
               std::unordered_map<uint32_t, std::string>& port_owner, Port& out,
               std::string& error) {
    if (!p.is_object()) {
        error = owner + ": field \"ports\": entry at index " + std::to_string(index) +
                " is not an object";
        return false;
    }
    std::string label = "port at index " + std::to_string(index);
    auto h = p.find("handle");
    if (h != p.end() && h->is_number_unsigned() && h->get<uint64_t>() <= 0xFFFFFFFFu)
        label = "port " + std::to_string(h->get<uint64_t>());
    Reader r{p, owner, " of " + label, error};

    uint64_t v = 0;
    if (!r.uint("handle", 0xFFFFFFFFu, 0, true, v)) return false;
    out.handle = static_cast<uint32_t>(v);
    auto [it, fresh] = port_owner.emplace(out.handle, owner);
    if (!fresh) return r.fail("handle", "handle already used by a port of " + it->second);

    if (!r.text("name", false, out.name)) return false;
    if (out.name.size() > 8 || !printable_ascii(out.name))
        return r.fail("name", "expected at most 8 printable characters");

    // Optional like every field but the handle; a port without them matches
    // no report group, which is what such a directory entry means.
    std::string s;
    if (!r.text("address", false, s, "000000000000")) return false;
    if (!parse_hex(s, 12, v)) return r.fail("address", "expected 12 hexadecimal digits");
    for (int i = 0; i < 6; i++) out.address[i] = static_cast<uint8_t>(v >> (8 * (5 - i)));

    if (!r.text("segment", false, s, "000")) return false;
    if (!parse_hex(s, 3, v)) return r.fail("segment", "expected 3 hexadecimal digits");
    out.segment = static_cast<uint16_t>(v);

    if (!r.uint("media_speed", 0xFFFF, 16, false, v)) return false;
    out.media_speed = static_cast<uint16_t>(v);
    return true;
}

bool load_bridge(const json& b, size_t index, std::unordered_map<uint32_t, std::string>& bridge_owner,
                 std::unordered_map<uint32_t, std::string>& port_owner, Bridge& out,
                 std::string& error) {
    const std::string owner = bridge_label(b, index);
    if (!b.is_object()) {
        error = owner + ": expected an object";
        return false;
    }
    Reader r{b, owner, "", error};
    uint64_t v = 0;

    if (!r.uint("handle", 0xFFFFFFFFu, 0, true, v)) return false;
    out.handle = static_cast<uint32_t>(v);
    auto [it, fresh] = bridge_owner.emplace(out.handle, "bridge at index " + std::to_string(index));
    if (!fresh) return r.fail("handle", "handle already used by the " + it->second);

    if (!r.text("name", true, out.name)) return false;
    if (out.name.empty() || out.name.size() > 8 || !printable_ascii(out.name))
        return r.fail("name", "expected 1 to 8 printable characters");

    struct { const char* field; uint16_t def; uint16_t* to; } shorts[] = {
        {"class", 2, &out.cls},           {"state", 1, &out.state},
        {"version", 1, &out.version},     {"release", 0, &out.release},
        {"modification", 0, &out.modification},
    };
    for (auto& f : shorts) {
        if (!r.uint(f.field, 0xFFFF, f.def, false, v)) return false;
        *f.to = static_cast<uint16_t>(v);
    }

    struct { const char* field; std::string* to; } texts[] = {
        {"manufacturer", &out.manufacturer}, {"product", &out.product}, {"comment", &out.comment}};
    for (auto& t : texts) {
        if (!r.text(t.field, false, *t.to)) return false;
        if (t.to->size() > 40 || !no_controls(*t.to))
            return r.fail(t.field, "expected at most 40 characters, none of them control characters");
    }

    std::string number;
    if (!r.text("bridge_number", false, number, "0")) return false;
    if (number.size() != 1 || !is_hex(number[0]))
        return r.fail("bridge_number", "expected one hexadecimal digit");
    out.bridge_number = static_cast<char>(std::toupper(static_cast<unsigned char>(number[0])));

    if (!r.uint("perform_log_limit", 0xFFFFFFFFu, 96, false, v)) return false;
    out.perform_log_limit = static_cast<uint32_t>(v);

    out.ports.clear();
    auto ports = b.find("ports");
    if (ports != b.end()) {
        if (!ports->is_array()) return r.fail("ports", "expected an array of ports");
        if (ports->size() > 0xFFFF) return r.fail("ports", "more than 65535 ports");
        for (size_t i = 0; i < ports->size(); i++) {
            Port p;
            if (!load_port((*ports)[i], i, owner, port_owner, p, error)) return false;
            out.ports.push_back(std::move(p));
        }
    }
    return true;
}

// Copies text into a zero-filled field of size bytes, leaving room for
// the terminator; stops at a zero byte.
// The text up to its first zero byte, cut to fit, then zeros to the end.
void put_sz(char* field, size_t size, const std::string& text) {
    size_t n = std::min(text.size(), size - 1);
    if (const void* z = std::memchr(text.data(), '\0', n))
        n = static_cast<size_t>(static_cast<const char*>(z) - text.data());
    std::memcpy(field, text.data(), n);
    std::memset(field + n, 0, size - n);
}

}  // namespace

bool load_text(const std::string& text, std::string& error) {
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::parse_error& e) {
        error = std::string("directory: not valid JSON: ") + e.what();
        return false;
    }
    if (!doc.is_object()) {
        error = "directory: expected a JSON object";
        return false;
    }
    Reader top{doc, "directory", "", error};
    uint64_t date_format = 0;
    if (!top.uint("date_format", 255, 0, false, date_format)) return false;
    auto list = doc.find("bridges");
    if (list == doc.end()) return top.fail("bridges", "missing");
    if (!list->is_array()) return top.fail("bridges", "expected an array of bridges");

    std::vector<Bridge> loaded;
    std::unordered_map<uint32_t, std::string> bridge_owner, port_owner;
    for (size_t i = 0; i < list->size(); i++) {
        Bridge b;
        if (!load_bridge((*list)[i], i, bridge_owner, port_owner, b, error)) return false;
        loaded.push_back(std::move(b));
    }
    g_bridges = std::move(loaded);
    reindex();
    GlSysTable.bDateFormat = static_cast<uint8_t>(date_format);
    return true;
}

bool load_file(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open directory file \"" + path + "\": " + std::strerror(errno);
        return false;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        error = "cannot read directory file \"" + path + "\"";
        return false;
    }
    if (!load_text(text.str(), error)) {
        error = path + ": " + error;
        return false;
    }
    return true;
}

void clear() {
    forget_last();
    g_bridges.clear();
    g_index.clear();
}

void add(const Bridge& bridge) {
    if (Bridge* b = lookup(bridge.handle)) {
        *b = bridge;
        return;
    }
    forget_last();
    g_bridges.push_back(bridge);
    g_index[bridge.handle] = g_bridges.size() - 1;
}

Bridge* find(uint32_t handle) { return lookup(handle); }

bool remove(uint32_t handle) {
    auto it = g_index.find(handle);
    if (it == g_index.end()) return false;
    g_bridges.erase(g_bridges.begin() + static_cast<std::ptrdiff_t>(it->second));
    reindex();
    return true;
}

const std::vector<Bridge>& bridges() { return g_bridges; }

void fail_next(Op op, uint16_t code) { g_faults[static_cast<int>(op)] = code; }
void clear_faults() {
    for (auto& f : g_faults) f.reset();
}

}  // namespace svc::dir

using namespace svc::dir;

extern "C" uint16_t BRBRIDGERETRIEVE16(uint32_t hBridge, uint16_t usInfoLevel, void* pBuffer) {
    uint16_t code = 0;
    if (usInfoLevel == BR_INFO_PROFILE && take_fault(Op::BridgeProfile, code)) return code;
    if (usInfoLevel == BR_INFO_CONTROL && take_fault(Op::BridgeControl, code)) return code;
    const Bridge* b = lookup(hBridge);
    if (!b) return BR_NO_SUCH_HANDLE;
    if (usInfoLevel == BR_INFO_PROFILE) {
        sBRIDGEPROFILE p;
        std::memset(&p, 0, sizeof p);
        p.hBridge = b->handle;
        put_sz(p.szName, sizeof p.szName, b->name);
        p.Class = b->cls;
        p.State = b->state;
        p.usPorts = static_cast<uint16_t>(std::min<size_t>(b->ports.size(), 0xFFFF));
        p.usVersion = b->version;
        p.usRelease = b->release;
        p.usModification = b->modification;
        put_sz(p.szManufacturer, sizeof p.szManufacturer, b->manufacturer);
        put_sz(p.szProductName, sizeof p.szProductName, b->product);
        put_sz(p.szComment, sizeof p.szComment, b->comment);
        char c = b->bridge_number;
        p.Type.SR.chNumber = c;
        p.Type.SR.bNumber = static_cast<uint8_t>(
            std::isxdigit(static_cast<unsigned char>(c)) ? hex_value(c) : 0);
        std::memcpy(pBuffer, &p, sizeof p);
        return 0;
    }
    if (usInfoLevel == BR_INFO_CONTROL) {
        sBRIDGECONTROL c;
        std::memset(&c, 0, sizeof c);
        c.ulPerformLogLimit = b->perform_log_limit;
        std::memcpy(pBuffer, &c, sizeof c);
        return 0;
    }
    return BR_BAD_INFO_LEVEL;
}

extern "C" uint16_t BRPORTFIRST16(uint32_t hBridge, uint32_t* phPort) {
    uint16_t code = 0;
    if (take_fault(Op::PortFirst, code)) return code;
    const Bridge* b = lookup(hBridge);
    if (!b) return BR_NO_SUCH_HANDLE;
    if (b->ports.empty()) return BR_NO_MORE_PORTS;
    *phPort = b->ports.front().handle;
    return 0;
}

extern "C" uint16_t BRPORTNEXT16(uint32_t hBridge, uint32_t* phPort) {
    uint16_t code = 0;
    if (take_fault(Op::PortNext, code)) return code;
    const Bridge* b = lookup(hBridge);
    if (!b) return BR_NO_SUCH_HANDLE;
    for (size_t i = 0; i < b->ports.size(); i++) {
        if (b->ports[i].handle != *phPort) continue;
        if (i + 1 == b->ports.size()) return BR_NO_MORE_PORTS;
        *phPort = b->ports[i + 1].handle;
        return 0;
    }
    return BR_NO_SUCH_HANDLE;
}

extern "C" uint16_t BRPORTRETRIEVE16(uint32_t hBridge, uint32_t hPort, uint16_t usInfoLevel,
                                     void* pBuffer) {
    uint16_t code = 0;
    if (take_fault(Op::PortRetrieve, code)) return code;
    const Bridge* b = lookup(hBridge);
    if (!b) return BR_NO_SUCH_HANDLE;
    const Port* port = nullptr;
    for (const Port& p : b->ports)
        if (p.handle == hPort) port = &p;
    if (!port) return BR_NO_SUCH_HANDLE;
    if (usInfoLevel != BR_INFO_PORT) return BR_BAD_INFO_LEVEL;
    sPORTPROFILE p;
    std::memset(&p, 0, sizeof p);
    p.hBridge = b->handle;
    p.hPort = port->handle;
    put_sz(p.szName, sizeof p.szName, port->name);
    std::memcpy(p.abAddress, port->address.data(), 6);
    svc::hex::put(p.achAddress, port->address.data(), 6);
    p.abSegment[0] = static_cast<uint8_t>(port->segment >> 8);
    p.abSegment[1] = static_cast<uint8_t>(port->segment);
    char four[4];
    svc::hex::put(four, p.abSegment, 2);
    std::memcpy(p.achSegment, four + 1, 3);  // the segment's 3 low digits
    p.usMediaSpeed = port->media_speed;
    std::memcpy(pBuffer, &p, sizeof p);
    return 0;
}
