// The bridge directory: loaded from the JSON directory file, answered
// through BRBRIDGERETRIEVE16 and the BRPORT* services.
#include "services/directory.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "host/host_services.h"
#include "services/hex.h"

namespace svc::dir {
namespace {

using nlohmann::json;

// The bridges in file order, with those from add() appended. Pointers from lookup() and find()
// lead into this vector, so loading, adding, removing or clearing can leave them dangling.
std::vector<Bridge> g_bridges;
// Sorted by rising step; empty when the loaded file has no "history".
std::vector<HistoryStep> g_history;
std::unordered_map<uint32_t, size_t> g_index;  // handle -> position in g_bridges
// One slot for each operation, indexed by the number of its Op; an empty slot means no fault is
// armed. A new Op needs a larger array.
std::optional<uint16_t> g_faults[5];
// The last handle looked up and its position: a handler asks about the same
// bridge several times in a row.  Forgotten whenever g_index changes.
uint32_t g_last_handle = 0;
// SIZE_MAX marks that nothing is remembered. The handle cannot serve as that mark, because 0 is a
// handle the loader accepts.
size_t g_last_pos = SIZE_MAX;

// Resetting the position is enough, since lookup() tests it before it compares the handle.
void forget_last() { g_last_pos = SIZE_MAX; }

// Rebuilds the whole index, because a load replaces the vector and an erase shifts the positions
// behind the erased bridge. The remembered position goes with it.
void reindex() {
    forget_last();
    g_index.clear();
    for (size_t i = 0; i < g_bridges.size(); i++) g_index[g_bridges[i].handle] = i;
}

// Finds a bridge by handle, null when there is none. Misses are not remembered, so an unknown
// handle goes through the index each time.
Bridge* lookup(uint32_t handle) {
    // The remembered position is used without a check against the vector, so code that moves or
    // drops bridges must call forget_last() or reindex().
    if (g_last_pos != SIZE_MAX && g_last_handle == handle) return &g_bridges[g_last_pos];
    auto it = g_index.find(handle);
    if (it == g_index.end()) return nullptr;
    g_last_handle = handle;
    g_last_pos = it->second;
    return &g_bridges[it->second];
}

// Consumes an armed fault of op, if any.
bool take_fault(Op op, uint16_t& code) {
    // A fault fires once: the slot is emptied here, so the next call of the same operation is
    // answered normally. Without an armed fault, code is left untouched.
    auto& armed = g_faults[static_cast<int>(op)];
    if (!armed) return false;
    code = *armed;
    armed.reset();
    return true;
}

// ---- loading -------------------------------------------------------------

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
// Expects a character that is_hex() accepts; either case works, as 'b' becomes 'B' - 'A' + 10 =
// 11.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    return std::toupper(static_cast<unsigned char>(c)) - 'A' + 10;
}
// True for an empty text as well, so callers that need a name test for emptiness themselves.
bool printable_ascii(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}
// Looser than printable_ascii(): bytes from 0x80 up pass, so UTF-8 letters are allowed in the
// descriptive texts.
bool no_controls(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7F) return false;
    return true;
}

// The keys each object of the file may hold.
const std::vector<std::string> kTopKeys = {"date_format", "bridges", "history"};
const std::vector<std::string> kStepKeys = {"step", "keep"};
// A field that load_bridge() reads must be listed here too, or Reader::keys() refuses the file
// before the field is read. The same holds for the step and port lists.
const std::vector<std::string> kBridgeKeys = {
    "handle",       "name",         "class",   "state",   "version",       "release",
    "modification", "manufacturer", "product", "comment", "bridge_number", "perform_log_limit",
    "ports"};
const std::vector<std::string> kPortKeys = {"handle", "name", "address", "segment", "media_speed"};

// Edits (insertions, deletions, substitutions) that turn a into b; one row
// of the table at a time, b being one of the short known keys.
size_t edit_distance(const std::string& a, const std::string& b) {
    // After round i, row[j] is the number of edits between the first i characters of a and the
    // first j of b. The starting row is for an empty a: j insertions.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++) row[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        // Keeps the previous round's value at j - 1, which row[j - 1] no longer holds once this
        // round has written it.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            size_t above = row[j];
            // The cheapest of dropping a character of a, inserting one of b, or pairing the two,
            // which is free when they are equal.
            row[j] =
                std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Needs a non-empty list. On a tie the key listed first wins, because only a smaller distance
// replaces the best: "stp" is 1 edit from "step" and 3 from "keep", so "step" is offered.
const std::string& nearest_key(const std::string& key, const std::vector<std::string>& known) {
    const std::string* best = &known.front();
    size_t best_distance = SIZE_MAX;
    for (const std::string& candidate : known) {
        size_t distance = edit_distance(key, candidate);
        if (distance < best_distance) {
            best = &candidate;
            best_distance = distance;
        }
    }
    return *best;
}

// A key as JSON text, quotes and escapes included, so that no key of the
// file can put control characters into a message.
std::string quoted(const std::string& key) {
    // The replace handler puts a substitute character where a key is not valid UTF-8; the default
    // handler would throw while the error message is being built.
    return json(key).dump(-1, ' ', false, json::error_handler_t::replace);
}

// Where an object sits in the file: the top object, bridge b, or port p of
// bridge b.
constexpr size_t kNone = SIZE_MAX;
constexpr size_t kHistory = SIZE_MAX - 1;  // as a bridge index: an entry of "history"
using Place = std::pair<size_t, size_t>;   // bridge index, port index

// A SAX pass that finds keys given twice in the objects of the format (a
// DOM keeps the last of them silently).  It keeps the keys of the open
// objects down to a port and nothing of deeper values, so it holds no more
// than the text.
struct DuplicateKeys {
    // One open object or array. An object uses key and keys, an array uses items; place() reads
    // them to tell where the pass stands.
    struct Frame {
        bool object = false;
        size_t items = 0;  // an array's elements so far
        std::string key;   // an object's latest key
        std::set<std::string> keys;
    };
    static constexpr size_t kDepth = 5;  // top, bridges, bridge, ports, port
    std::vector<Frame> frames;
    size_t deeper = 0;                   // open values below kDepth
    std::map<Place, std::string> first;  // the first key given twice, by place

    // Must run before the new value's frame is pushed, so that the enclosing array is still the
    // last frame. While an element is open, its index is then items - 1.
    void count_item() {
        if (!frames.empty() && !frames.back().object) frames.back().items++;
    }
    bool open(bool object) {
        // Values beyond the fifth level raise a counter and get no frame. An array inside a port
        // leaves five frames and makes deeper 1, and its end brings deeper back to 0.
        if (deeper == 0) {
            count_item();
            if (frames.size() < kDepth) {
                frames.emplace_back();
                frames.back().object = object;
                return true;
            }
        }
        deeper++;
        return true;
    }
    bool close() {
        // Mirrors open(): untracked values are the innermost, so they are closed before a frame is
        // popped.
        if (deeper > 0)
            deeper--;
        else
            frames.pop_back();
        return true;
    }
    bool scalar() {
        if (deeper == 0) count_item();
        return true;
    }
    // Names the innermost open object by the shape of the frames: one frame is the top object,
    // three are a bridge or a history entry, five are a port. With the third element of "bridges"
    // open, items is 3 and the place is bridge index 2. Objects elsewhere in the file have no
    // place, and their repeated keys are not recorded.
    std::optional<Place> place() const {
        const size_t n = frames.size();
        if (n == 1) return Place{kNone, kNone};
        if (n == 3 && frames[0].key == "history" && !frames[1].object)
            return Place{kHistory, frames[1].items - 1};
        if (n < 3 || frames[0].key != "bridges" || frames[1].object) return std::nullopt;
        if (n == 3) return Place{frames[1].items - 1, kNone};
        if (n == 5 && frames[2].key == "ports" && !frames[3].object)
            return Place{frames[1].items - 1, frames[3].items - 1};
        return std::nullopt;
    }

    // The parser calls these handlers in text order, and true tells it to go on. Scalar values are
    // dropped; they matter here as elements of an array.
    bool null() { return scalar(); }
    bool boolean(bool) { return scalar(); }
    bool number_integer(json::number_integer_t) { return scalar(); }
    bool number_unsigned(json::number_unsigned_t) { return scalar(); }
    bool number_float(json::number_float_t, const std::string&) { return scalar(); }
    bool string(std::string&) { return scalar(); }
    bool binary(json::binary_t&) { return scalar(); }
    bool start_object(size_t) { return open(true); }
    bool end_object() { return close(); }
    bool start_array(size_t) { return open(false); }
    bool end_array() { return close(); }
    bool key(std::string& key) {
        if (deeper > 0) return true;
        Frame& frame = frames.back();
        // Remembered even when the key is a repeat, because place() reads the keys of the outer
        // frames to learn which list an inner object belongs to.
        frame.key = key;
        // emplace keeps an existing entry, so the message names the first repeated key of the
        // object, not a later one.
        if (!frame.keys.insert(key).second)
            if (auto at = place()) first.emplace(*at, key);
        return true;
    }
    bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) {
        return false;
    }
};

// Reads one JSON object's fields, building messages of the form
// `<owner>: field "<name>"<suffix>: <what>`.
struct Reader {
    // Both references belong to the caller and must outlive the reader. The error text is written
    // on failure only.
    const json& obj;
    std::string owner;   // "bridge 3 (\"BRIDGE03\")"
    std::string suffix;  // " of port 301", or empty
    std::string& error;

    // Returns false so that a check can end with "return fail(...)". A port message reads: bridge
    // 3 ("BRIDGE03"): field "handle" of port 301: missing.
    bool fail(const char* field, const std::string& what) {
        error = owner + ": field \"" + field + "\"" + suffix + ": " + what;
        return false;
    }

    // Refuses a key given twice (found by the SAX pass) and a key that is
    // not one of known, naming the known key nearest to it.
    bool keys(const std::map<Place, std::string>& twice, Place at,
              const std::vector<std::string>& known) {
        // The repeats come from the separate pass because obj holds one value for a key and cannot
        // show that there were two.
        auto dup = twice.find(at);
        if (dup != twice.end()) {
            error = owner + ": field " + quoted(dup->second) + suffix + ": given twice";
            return false;
        }
        // Refusing unknown keys keeps a misspelled optional field from silently taking its
        // default.
        for (const auto& item : obj.items()) {
            if (std::find(known.begin(), known.end(), item.key()) != known.end()) continue;
            error = owner + ": field " + quoted(item.key()) + suffix +
                    ": unknown, did you mean \"" + nearest_key(item.key(), known) + "\"?";
            return false;
        }
        return true;
    }

    // An unsigned integer no larger than max; def when absent, unless required.
    bool uint(const char* field, uint64_t max, uint64_t def, bool required, uint64_t& out) {
        // On failure out keeps its old value and the error is set; on success out fits max, so
        // callers can narrow it without loss.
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
        // Checks the type alone. Length and permitted characters differ from field to field and
        // are tested by the callers.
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
std::string bridge_label(const json& entry, size_t index) {
    // Runs before the entry has been checked, even for one that is not an object, so it tests what
    // it quotes by the loader's own limits. An entry with a handle above 32 bits but a sound name
    // is labelled by the name.
    std::optional<uint64_t> handle;
    std::optional<std::string> name;
    if (entry.is_object()) {
        auto handle_field = entry.find("handle");
        if (handle_field != entry.end() && handle_field->is_number_unsigned() &&
            handle_field->get<uint64_t>() <= 0xFFFFFFFFu)
            handle = handle_field->get<uint64_t>();
        auto name_field = entry.find("name");
        if (name_field != entry.end() && name_field->is_string()) {
            std::string text = name_field->get<std::string>();
            if (!text.empty() && text.size() <= 8 && printable_ascii(text)) name = text;
        }
    }
    if (handle && name) return "bridge " + std::to_string(*handle) + " (\"" + *name + "\")";
    if (handle) return "bridge " + std::to_string(*handle);
    if (name) return "bridge \"" + *name + "\"";
    return "bridge at index " + std::to_string(index);
}

// Takes exactly the given number of digits, at most 16 for the 64-bit value. "123" gives 1, then 1
// * 16 + 2 = 18, then 18 * 16 + 3 = 291. After a refusal value may hold a partial number.
bool parse_hex(const std::string& text, size_t digits, uint64_t& value) {
    if (text.size() != digits) return false;
    value = 0;
    for (char c : text) {
        if (!is_hex(c)) return false;
        value = value << 4 | static_cast<uint64_t>(hex_value(c));
    }
    return true;
}

// What the loading of one file has seen so far.
struct Loading {
    std::map<Place, std::string> twice;                                  // from the SAX pass
    // Filled as the entries are read, so a handle is compared with the earlier entries of the
    // whole file: two bridges cannot hold ports of the same handle.
    std::unordered_map<uint32_t, std::string> bridge_owner, port_owner;  // handle -> whose
    std::unordered_map<std::string, std::string> name_owner;             // name -> whose
    std::vector<std::string> warnings;
};

// Checks one port and fills out as it goes. After a failure out is half filled, and load_bridge()
// drops it together with the bridge.
bool load_port(const json& entry, size_t bridge, size_t index, const std::string& owner,
               Loading& seen, Port& out, std::string& error) {
    if (!entry.is_object()) {
        error = owner + ": field \"ports\": entry at index " + std::to_string(index) +
                " is not an object";
        return false;
    }
    // The index stands in for the handle until that proves sound, so the messages about the handle
    // itself can still say which port is meant.
    std::string label = "port at index " + std::to_string(index);
    auto handle_field = entry.find("handle");
    if (handle_field != entry.end() && handle_field->is_number_unsigned() &&
        handle_field->get<uint64_t>() <= 0xFFFFFFFFu)
        label = "port " + std::to_string(handle_field->get<uint64_t>());
    Reader fields{entry, owner, " of " + label, error};
    if (!fields.keys(seen.twice, Place{bridge, index}, kPortKeys)) return false;

    uint64_t number = 0;
    if (!fields.uint("handle", 0xFFFFFFFFu, 0, true, number)) return false;
    out.handle = static_cast<uint32_t>(number);
    // emplace leaves an existing entry alone and returns it, which gives the message the bridge
    // that used the handle first.
    auto [taken, fresh] = seen.port_owner.emplace(out.handle, owner);
    if (!fresh) return fields.fail("handle", "handle already used by a port of " + taken->second);

    // Unlike a bridge's name, a port's name may be absent or empty and need not be unique.
    if (!fields.text("name", false, out.name)) return false;
    if (out.name.size() > 8 || !printable_ascii(out.name))
        return fields.fail("name", "expected at most 8 printable characters");

    // Optional like every field but the handle; a port without them matches
    // no report group, which is what such a directory entry means.
    std::string digits;
    if (!fields.text("address", false, digits, "000000000000")) return false;
    if (!parse_hex(digits, 12, number))
        return fields.fail("address", "expected 12 hexadecimal digits");
    // Splits the 48-bit number high byte first: index 0 is shifted by 40 bits and takes the first
    // two digits, index 5 is not shifted and takes the last two.
    for (int i = 0; i < 6; i++) out.address[i] = static_cast<uint8_t>(number >> (8 * (5 - i)));

    if (!fields.text("segment", false, digits, "000")) return false;
    if (!parse_hex(digits, 3, number))
        return fields.fail("segment", "expected 3 hexadecimal digits");
    // Three hexadecimal digits reach 4095 at most, so the cast loses nothing.
    out.segment = static_cast<uint16_t>(number);

    // The default equals falls::kDefaultMediaSpeed, so a port listed without a speed is judged
    // like one that is not listed.
    if (!fields.uint("media_speed", 0xFFFF, 16, false, number)) return false;
    out.media_speed = static_cast<uint16_t>(number);
    return true;
}

bool load_bridge(const json& entry, size_t index, Loading& seen, Bridge& out, std::string& error) {
    // Made ahead of the object check so that the refusal of a non-object entry can name its index.
    const std::string owner = bridge_label(entry, index);
    if (!entry.is_object()) {
        error = owner + ": expected an object";
        return false;
    }
    Reader fields{entry, owner, "", error};
    if (!fields.keys(seen.twice, Place{index, kNone}, kBridgeKeys)) return false;
    uint64_t number = 0;

    if (!fields.uint("handle", 0xFFFFFFFFu, 0, true, number)) return false;
    out.handle = static_cast<uint32_t>(number);
    // The index maps a handle to a single position, so a second bridge with the same handle would
    // hide the first from lookup().
    auto [taken, fresh] =
        seen.bridge_owner.emplace(out.handle, "bridge at index " + std::to_string(index));
    if (!fresh) return fields.fail("handle", "handle already used by the " + taken->second);

    if (!fields.text("name", true, out.name)) return false;
    // Eight bytes is the width of achBridgeName in the stored record, so an accepted name fits it
    // uncut.
    if (out.name.empty() || out.name.size() > 8 || !printable_ascii(out.name))
        return fields.fail("name", "expected 1 to 8 printable characters");
    // Records carry only the name: two bridges of one name would share a log.
    auto [named, first] = seen.name_owner.emplace(out.name, owner);
    if (!first) return fields.fail("name", "name already used by " + named->second);

    // The optional 16-bit numbers, with their defaults and targets. A new one needs a row here and
    // its key in kBridgeKeys.
    struct {
        const char* field;
        uint16_t def;
        uint16_t* to;
    } shorts[] = {
        {"class", 2, &out.cls},
        {"state", 1, &out.state},
        {"version", 1, &out.version},
        {"release", 0, &out.release},
        {"modification", 0, &out.modification},
    };
    for (auto& f : shorts) {
        if (!fields.uint(f.field, 0xFFFF, f.def, false, number)) return false;
        *f.to = static_cast<uint16_t>(number);
    }

    struct {
        const char* field;
        std::string* to;
    } texts[] = {
        {"manufacturer", &out.manufacturer}, {"product", &out.product}, {"comment", &out.comment}};
    for (auto& t : texts) {
        if (!fields.text(t.field, false, *t.to)) return false;
        // The size is counted in bytes, so a text with letters outside ASCII reaches the limit
        // with fewer than 40 characters.
        if (t.to->size() > 40 || !no_controls(*t.to))
            return fields.fail(t.field,
                               "expected at most 40 characters, none of them control characters");
    }

    // Given as text because the digit may be a letter. It is stored in upper case, so "b" and "B"
    // load alike.
    std::string digit;
    if (!fields.text("bridge_number", false, digit, "0")) return false;
    if (digit.size() != 1 || !is_hex(digit[0]))
        return fields.fail("bridge_number", "expected one hexadecimal digit");
    out.bridge_number = static_cast<char>(std::toupper(static_cast<unsigned char>(digit[0])));

    // Values from 65536 up load with a warning instead of a refusal. 0 is accepted as well; the
    // multiport module has a result code for such a bridge, MP_RC_NO_LOG_LIMIT.
    if (!fields.uint("perform_log_limit", 0xFFFFFFFFu, 96, false, number)) return false;
    out.perform_log_limit = static_cast<uint32_t>(number);
    if (number > 0xFFFF)
        seen.warnings.push_back(owner + ": field \"perform_log_limit\": " + std::to_string(number) +
                                " is above 65535; the library numbers such a log as one of "
                                "65535 records");

    // A bridge without "ports" is valid and keeps an empty list, for which BRPORTFIRST16 answers
    // BR_NO_MORE_PORTS.
    out.ports.clear();
    auto ports = entry.find("ports");
    if (ports != entry.end()) {
        if (!ports->is_array()) return fields.fail("ports", "expected an array of ports");
        // The profile reports the number of ports in 16 bits, so a longer list could not be
        // counted there.
        if (ports->size() > 0xFFFF) return fields.fail("ports", "more than 65535 ports");
        for (size_t i = 0; i < ports->size(); i++) {
            Port port;
            // One bad port refuses the bridge, and with it the whole file.
            if (!load_port((*ports)[i], index, i, owner, seen, port, error)) return false;
            out.ports.push_back(std::move(port));
        }
    }
    return true;
}

// Fills a field of size bytes with the text up to its first zero byte, cut
// to leave room for a terminator, then zeros to the field's end.
void put_sz(char* field, size_t size, const std::string& text) {
    // size must be at least 1, since size - 1 would wrap round at 0. With size 9 and a text of 8
    // bytes, the 8 bytes are copied and one zero follows.
    size_t length = std::min(text.size(), size - 1);
    // The search stays within the part that would be copied; a zero byte found there shortens the
    // text to what a C reader would see.
    if (const void* zero = std::memchr(text.data(), '\0', length))
        length = static_cast<size_t>(static_cast<const char*>(zero) - text.data());
    std::memcpy(field, text.data(), length);
    std::memset(field + length, 0, size - length);
}

// The "history" list: each entry {"step": SPAN, "keep": SPAN}.
bool load_history(const json& list, Loading& seen, std::vector<HistoryStep>& out,
                  std::string& error) {
    // For faults of the list as a whole; faults within an entry go through a Reader, whose message
    // names the field and the entry's index.
    auto fail = [&](const std::string& what) {
        error = "directory: field \"history\": " + what;
        return false;
    };
    if (!list.is_array()) return fail("expected an array of steps");
    // An empty list is refused, whereas leaving "history" out is allowed and gives no steps.
    if (list.empty()) return fail("expected at least one step");
    if (list.size() > kMaxSteps) return fail("more than " + std::to_string(kMaxSteps) + " steps");
    for (size_t i = 0; i < list.size(); i++) {
        const json& entry = list[i];
        const std::string label = " of history entry at index " + std::to_string(i);
        if (!entry.is_object())
            return fail("entry at index " + std::to_string(i) + " is not an object");
        Reader fields{entry, "directory", label, error};
        if (!fields.keys(seen.twice, Place{kHistory, i}, kStepKeys)) return false;
        std::string step_text, keep_text;
        if (!fields.text("step", true, step_text) || !fields.text("keep", true, keep_text))
            return false;
        HistoryStep s;
        const char* form = "expected a whole number and a unit, s, m, h or d (\"30m\")";
        // parse_span() refuses 0, which also keeps the remainder and the division by the step
        // below from dividing by zero.
        if (!parse_span(step_text, s.step)) return fields.fail("step", form);
        if (!parse_span(keep_text, s.keep)) return fields.fail("keep", form);
        if (s.step < kMinStep || s.step > kMaxStep)
            return fields.fail("step", "expected from 1m to 366d");
        // 30m passes, as 86400 % 1800 is 0, and 2d passes, as 172800 % 86400 is 0. 7m leaves 300
        // of a day's seconds over and 36h is one and a half days, so both are refused.
        if (86400 % s.step != 0 && s.step % 86400 != 0)
            return fields.fail("step",
                               "expected a step that divides a day (such as 5m, 30m, "
                               "2h) or a whole number of days, so that steps align");
        if (s.keep < s.step) return fields.fail("keep", "expected at least the step");
        if (s.keep > kMaxKeep) return fields.fail("keep", "expected at most 3660d");
        // Whole steps are counted: a step of 5m kept for 30d is 2592000 / 300 = 8640 steps.
        if (s.keep / s.step > kMaxStepsKept)
            return fields.fail("keep", "keeps more than " + std::to_string(kMaxStepsKept) +
                                           " steps; expected a longer step or a shorter keep");
        // Compares seconds, not texts, so "60m" and "1h" count as the same step.
        for (const HistoryStep& before : out)
            if (before.step == s.step) return fields.fail("step", step_text + " named twice");
        out.push_back(s);
    }
    // The file may list its steps in any order; the stored list runs from the shortest step to the
    // longest.
    std::sort(out.begin(), out.end(),
              [](const HistoryStep& a, const HistoryStep& b) { return a.step < b.step; });
    return true;
}

}  // namespace

// Reads digits followed by one unit letter: "30m" is 30 * 60 = 1800. Signs, blanks and fractions
// are refused, and seconds is written on success only.
bool parse_span(const std::string& text, uint32_t& seconds) {
    // The length limit leaves at most 11 digits, so n stays below 10^11 and n * 86400 cannot
    // overflow 64 bits.
    if (text.size() < 2 || text.size() > 12) return false;
    uint64_t unit = 0;
    switch (text.back()) {
        case 's':
            unit = 1;
            break;
        case 'm':
            unit = 60;
            break;
        case 'h':
            unit = 3600;
            break;
        case 'd':
            unit = 86400;
            break;
        default:
            return false;
    }
    uint64_t n = 0;
    for (size_t i = 0; i + 1 < text.size(); i++) {
        if (text[i] < '0' || text[i] > '9') return false;
        n = n * 10 + uint64_t(text[i] - '0');
    }
    // The result must fit 32 bits: 49710d is 4294944000 seconds and passes, 49711d does not.
    if (n == 0 || n * unit > UINT32_MAX) return false;
    seconds = uint32_t(n * unit);
    return true;
}

// Picks the largest unit that divides the span evenly: 172800 gives "2d", 5400 gives "90m". The
// tests for 0 are needed because 0 divides by every unit; it becomes "0s", which parse_span()
// would refuse.
std::string span_text(uint32_t seconds) {
    if (seconds != 0 && seconds % 86400 == 0) return std::to_string(seconds / 86400) + "d";
    if (seconds != 0 && seconds % 3600 == 0) return std::to_string(seconds / 3600) + "h";
    if (seconds != 0 && seconds % 60 == 0) return std::to_string(seconds / 60) + "m";
    return std::to_string(seconds) + "s";
}

const std::vector<HistoryStep>& history() { return g_history; }

// Builds the new directory in local variables and replaces the one in force after the last check
// has passed, so a refused text leaves bridges, history and date format as they were.
bool load_text(const std::string& text, std::string& error, std::vector<std::string>* warnings) {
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
    Loading seen;
    DuplicateKeys pass;
    // The handler records the repeated keys while the DOM above supplies the values, which is why
    // the text is read twice.
    json::sax_parse(text, &pass);  // the text parsed above: it cannot fail here
    seen.twice = std::move(pass.first);

    Reader top{doc, "directory", "", error};
    if (!top.keys(seen.twice, Place{kNone, kNone}, kTopKeys)) return false;
    uint64_t date_format = 0;
    // The limit is that of the one-byte bDateFormat it is stored in.
    if (!top.uint("date_format", 255, 0, false, date_format)) return false;
    auto list = doc.find("bridges");
    if (list == doc.end()) return top.fail("bridges", "missing");
    if (!list->is_array()) return top.fail("bridges", "expected an array of bridges");

    std::vector<HistoryStep> steps;
    // Without "history" steps stays empty, and the swap below then also removes the steps of an
    // earlier directory.
    if (auto h = doc.find("history"); h != doc.end() && !load_history(*h, seen, steps, error))
        return false;
    std::vector<Bridge> loaded;
    for (size_t i = 0; i < list->size(); i++) {
        Bridge bridge;
        if (!load_bridge((*list)[i], i, seen, bridge, error)) return false;
        loaded.push_back(std::move(bridge));
    }
    // Nothing can be refused from here on. reindex() has to follow the move, because the old index
    // and the remembered position describe the former vector.
    g_bridges = std::move(loaded);
    g_history = std::move(steps);
    reindex();
    GlSysTable.bDateFormat = static_cast<uint8_t>(date_format);
    // A caller that passes null gets no warnings, and the load succeeds all the same.
    if (warnings)
        for (std::string& warning : seen.warnings) warnings->push_back(std::move(warning));
    return true;
}

bool load_file(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot open directory file \"" + path + "\": " + std::strerror(errno);
        return false;
    }
    // Opening a folder as a stream can succeed on some platforms and fail later on reading, so it
    // is tested by itself to give a clear message. The error_code form does not throw.
    std::error_code folder_error;
    if (std::filesystem::is_directory(path, folder_error)) {
        error = "cannot open directory file \"" + path + "\": " + std::strerror(EISDIR);
        return false;
    }
    // An empty file passes this step with an empty text, which load_text() then refuses as invalid
    // JSON.
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) {
        error = "cannot read directory file \"" + path + "\"";
        return false;
    }
    std::vector<std::string> warnings;
    if (!load_text(text.str(), error, &warnings)) {
        error = path + ": " + error;
        return false;
    }
    // Warnings do not fail the load: they go to stderr and the new directory is already in force.
    for (const std::string& warning : warnings)
        std::fprintf(stderr, "directory \"%s\": warning: %s\n", path.c_str(), warning.c_str());
    return true;
}

// Armed faults and the date format stay as they are; clear_faults() empties the former.
void clear() {
    forget_last();
    g_bridges.clear();
    g_index.clear();
    g_history.clear();
}

// Takes the bridge as given, without the loader's checks. One with a known handle is replaced in
// place, so its position and the index stay right; a new one is appended.
void add(const Bridge& bridge) {
    if (Bridge* held = lookup(bridge.handle)) {
        *held = bridge;
        return;
    }
    forget_last();
    g_bridges.push_back(bridge);
    g_index[bridge.handle] = g_bridges.size() - 1;
}

// The caller may change the bridge through the pointer but not its handle, since the index is
// keyed by it.
Bridge* find(uint32_t handle) { return lookup(handle); }

bool remove(uint32_t handle) {
    auto it = g_index.find(handle);
    if (it == g_index.end()) return false;
    // Erasing moves the later bridges down one place: without position 1 of four, positions 2 and
    // 3 become 1 and 2, so the index must be rebuilt.
    g_bridges.erase(g_bridges.begin() + static_cast<std::ptrdiff_t>(it->second));
    reindex();
    return true;
}

const std::vector<Bridge>& bridges() { return g_bridges; }

// Arming an operation again replaces the earlier code. A code of 0 is armed too and makes the
// service return 0 without filling its output.
void fail_next(Op op, uint16_t code) { g_faults[static_cast<int>(op)] = code; }
void clear_faults() {
    for (auto& f : g_faults) f.reset();
}

}  // namespace svc::dir

using namespace svc::dir;

// Answers with the structure of the asked level, and pBuffer must have room for all of it. The
// buffer is written on success only, in one copy from a local structure, so it needs no particular
// alignment.
extern "C" uint16_t BRBRIDGERETRIEVE16(uint32_t hBridge, uint16_t usInfoLevel, void* pBuffer) {
    uint16_t code = 0;
    // Faults come before the handle check, so a call with an unknown handle uses one up as well.
    // The two levels have separate faults.
    if (usInfoLevel == BR_INFO_PROFILE && take_fault(Op::BridgeProfile, code)) return code;
    if (usInfoLevel == BR_INFO_CONTROL && take_fault(Op::BridgeControl, code)) return code;
    const Bridge* bridge = lookup(hBridge);
    if (!bridge) return BR_NO_SUCH_HANDLE;
    if (usInfoLevel == BR_INFO_PROFILE) {
        sBRIDGEPROFILE profile;
        // Zeroing first gives a defined value to padding and to fields that the directory does not
        // set.
        std::memset(&profile, 0, sizeof profile);
        profile.hBridge = bridge->handle;
        put_sz(profile.szName, sizeof profile.szName, bridge->name);
        profile.Class = bridge->cls;
        profile.State = bridge->state;
        // add() sets no limit on the ports, and a plain cast would turn 65536 ports into 0.
        profile.usPorts = static_cast<uint16_t>(std::min<size_t>(bridge->ports.size(), 0xFFFF));
        profile.usVersion = bridge->version;
        profile.usRelease = bridge->release;
        profile.usModification = bridge->modification;
        put_sz(profile.szManufacturer, sizeof profile.szManufacturer, bridge->manufacturer);
        put_sz(profile.szProductName, sizeof profile.szProductName, bridge->product);
        put_sz(profile.szComment, sizeof profile.szComment, bridge->comment);
        const char digit = bridge->bridge_number;
        profile.Type.SR.chNumber = digit;
        // The same digit as a number: 'B' gives 11. A character that is no hexadecimal digit,
        // possible through add(), gives 0.
        profile.Type.SR.bNumber = static_cast<uint8_t>(
            std::isxdigit(static_cast<unsigned char>(digit)) ? hex_value(digit) : 0);
        std::memcpy(pBuffer, &profile, sizeof profile);
        return 0;
    }
    if (usInfoLevel == BR_INFO_CONTROL) {
        sBRIDGECONTROL control;
        std::memset(&control, 0, sizeof control);
        control.ulPerformLogLimit = bridge->perform_log_limit;
        std::memcpy(pBuffer, &control, sizeof control);
        return 0;
    }
    // Reached for a known bridge only; an unknown handle has already been reported, whatever the
    // level.
    return BR_BAD_INFO_LEVEL;
}

// Starts a walk over the ports in directory order; BRPORTNEXT16 continues from the handle stored
// here. *phPort is written on success only.
extern "C" uint16_t BRPORTFIRST16(uint32_t hBridge, uint32_t* phPort) {
    uint16_t code = 0;
    if (take_fault(Op::PortFirst, code)) return code;
    const Bridge* bridge = lookup(hBridge);
    if (!bridge) return BR_NO_SUCH_HANDLE;
    if (bridge->ports.empty()) return BR_NO_MORE_PORTS;
    *phPort = bridge->ports.front().handle;
    return 0;
}

// Keeps no state between calls: the handle in *phPort is the position. With ports 301 and 302, 301
// becomes 302, and the next call returns BR_NO_MORE_PORTS and leaves 302 in place.
extern "C" uint16_t BRPORTNEXT16(uint32_t hBridge, uint32_t* phPort) {
    uint16_t code = 0;
    if (take_fault(Op::PortNext, code)) return code;
    const Bridge* bridge = lookup(hBridge);
    if (!bridge) return BR_NO_SUCH_HANDLE;
    for (size_t i = 0; i < bridge->ports.size(); i++) {
        if (bridge->ports[i].handle != *phPort) continue;
        if (i + 1 == bridge->ports.size()) return BR_NO_MORE_PORTS;
        *phPort = bridge->ports[i + 1].handle;
        return 0;
    }
    // The handle passed in is not a port of this bridge, for example because the directory was
    // reloaded during the walk.
    return BR_NO_SUCH_HANDLE;
}

extern "C" uint16_t BRPORTRETRIEVE16(uint32_t hBridge, uint32_t hPort, uint16_t usInfoLevel,
                                     void* pBuffer) {
    uint16_t code = 0;
    if (take_fault(Op::PortRetrieve, code)) return code;
    const Bridge* bridge = lookup(hBridge);
    if (!bridge) return BR_NO_SUCH_HANDLE;
    const Port* port = nullptr;
    // Searches the given bridge alone, so a port handle of another bridge is answered as unknown.
    for (const Port& candidate : bridge->ports)
        if (candidate.handle == hPort) port = &candidate;
    if (!port) return BR_NO_SUCH_HANDLE;
    // The level is checked last, so a wrong handle is reported ahead of a wrong level.
    if (usInfoLevel != BR_INFO_PORT) return BR_BAD_INFO_LEVEL;
    sPORTPROFILE profile;
    std::memset(&profile, 0, sizeof profile);
    profile.hBridge = bridge->handle;
    profile.hPort = port->handle;
    put_sz(profile.szName, sizeof profile.szName, port->name);
    std::memcpy(profile.abAddress, port->address.data(), 6);
    svc::hex::put(profile.achAddress, port->address.data(), 6);
    // The segment goes out high byte first: 0x123 becomes the bytes 0x01 and 0x23.
    profile.abSegment[0] = static_cast<uint8_t>(port->segment >> 8);
    profile.abSegment[1] = static_cast<uint8_t>(port->segment);
    // Two bytes make four digits, "0123" for segment 0x123. The copy starts at the second one and
    // yields "123", with no terminator.
    char segment_digits[4];
    svc::hex::put(segment_digits, profile.abSegment, 2);
    std::memcpy(profile.achSegment, segment_digits + 1, 3);  // the segment's 3 low digits
    profile.usMediaSpeed = port->media_speed;
    std::memcpy(pBuffer, &profile, sizeof profile);
    return 0;
}
