// PRNPA: locates the entries of a subvector table in a major vector.
//
// The report comes off the network, so every length in it is checked before
// it is followed: the walk runs on a bounded cursor and never reads outside
// the usLength bytes it was given.  The table is the caller's and is trusted
// only as far as its size; it is validated before anything is written.
//
// The parser runs for every report, so each layer is walked once, into a
// small index on the stack, and every entry is answered from that index:
// the cost is linear in the report plus the table, with no allocation.
#include <cstring>

#include "host/host_services.h"
#include "services/byte_cursor.h"

namespace {

using svc::ByteCursor;

constexpr size_t kEntrySize = sizeof(sSVENTRY);

enum class Kind { Close, Subvector, Subfield, Other };

struct Entry {
    uint8_t* at;  // the entry's first byte in the table
    uint8_t id0() const { return at[0]; }
    uint8_t id1() const { return at[1]; }
    uint8_t occ() const { return at[2]; }
    Kind kind() const {
        if (at[0] == 0x00 && at[1] == 0x00) return Kind::Close;
        if (at[0] == 0x80) return Kind::Subvector;
        if (at[0] == 0x40 || at[0] == 0xC0) return Kind::Subfield;
        return Kind::Other;
    }
    void set(const uint8_t* p) const {
        // pData is unaligned inside the packed entry.
        uint8_t* value = const_cast<uint8_t*>(p);
        std::memcpy(at + offsetof(sSVENTRY, pData), &value, sizeof value);
    }
};

// Finds the occ-th vector with key in c by walking it; value receives its
// value bytes.  Only for layers too long to index.
bool find_nth(ByteCursor c, uint8_t key, uint8_t occ, ByteCursor& value) {
    unsigned seen = 0;
    while (!c.empty()) {
        uint8_t length = 0, vector_key = 0;
        ByteCursor vector_value;
        if (!c.get_u8(length) || !c.get_u8(vector_key) || length < 2 ||
            !c.get_bytes(length - 2u, vector_value))
            return false;
        if (vector_key == key && ++seen == occ) {
            value = vector_value;
            return true;
        }
    }
    return false;
}

// A subvector's value is at most 253 bytes, so a subfield layer holds at
// most 125 vectors and always fits.  Only a major vector can hold more; it
// is then searched by walking, once per subvector entry.
constexpr size_t kMaxIndexed = 255;

// One layer of vectors, walked once: per key the chain of its vectors in
// order, so that the n-th vector with a key costs n steps, not a walk of
// the layer.  Only the key bitmap is cleared for each walk (clearing the
// 256 heads cost more than the walk itself); first[] and last[] are read
// only for keys whose bit is set.  Links hold 1 + the vector's number, 0
// for the end of a chain.
struct Layer {
    ByteCursor whole;
    size_t count;
    uint64_t present[4];
    uint8_t first[256];
    uint8_t last[256];
    uint8_t next[kMaxIndexed];
    uint16_t offset[kMaxIndexed];  // of the value, from the layer's start
    uint8_t size[kMaxIndexed];

    bool has(uint8_t key) const { return (present[key >> 6] >> (key & 63)) & 1u; }
};

// Indexes c into layer; false unless c is exactly a run of whole vectors
// (length byte counting the two header bytes, key, value).
inline bool index_layer(ByteCursor c, Layer& layer) {
    layer.whole = c;
    layer.count = 0;
    for (uint64_t& word : layer.present) word = 0;
    while (!c.empty()) {
        uint8_t length = 0, key = 0;
        ByteCursor value;
        if (c.remaining() < 2) return false;  // a stray byte: no whole header
        c.get_u8(length);
        c.get_u8(key);
        if (length < 2 || !c.get_bytes(length - 2u, value)) return false;
        if (layer.count < kMaxIndexed) {
            const size_t i = layer.count;
            const auto link = static_cast<uint8_t>(i + 1);
            layer.offset[i] = static_cast<uint16_t>(value.data() - layer.whole.data());
            layer.size[i] = static_cast<uint8_t>(length - 2u);
            layer.next[i] = 0;
            if (layer.has(key)) {
                layer.next[layer.last[key] - 1] = link;
            } else {
                layer.present[key >> 6] |= uint64_t{1} << (key & 63);
                layer.first[key] = link;
            }
            layer.last[key] = link;
        }
        layer.count++;
    }
    return true;
}

// Finds the occ-th vector with key in layer; value receives its value bytes.
inline bool find_nth(const Layer& layer, uint8_t key, uint8_t occ, ByteCursor& value) {
    if (occ == 0) return false;
    if (layer.count > kMaxIndexed) return find_nth(layer.whole, key, occ, value);
    if (!layer.has(key)) return false;
    unsigned at = layer.first[key];
    while (at != 0 && --occ != 0) at = layer.next[at - 1];
    if (at == 0) return false;
    value = ByteCursor(layer.whole.data() + layer.offset[at - 1], layer.size[at - 1]);
    return true;
}

}  // namespace

extern "C" uint16_t PRNPA(const uint8_t* pReport, uint16_t usLength, sSVENTRY* pTable,
                          uint16_t usTableSize) {
    uint8_t* base = reinterpret_cast<uint8_t*>(pTable);
    size_t count = pTable ? usTableSize / kEntrySize : 0;
    auto entry = [&](size_t i) { return Entry{base + i * kEntrySize}; };

    // The table: whole entries, a subfield only inside a subvector's group,
    // and two all-zero entries in a row to close it.
    bool table_ok = count >= 1 && usTableSize % kEntrySize == 0;
    size_t end = count;  // first entry of the closing pair, or count when none
    bool closed = false, group_open = false, prev_close = false;
    for (size_t i = 1; i < count; i++) {
        const Kind kind = entry(i).kind();
        if (kind == Kind::Close) {
            if (prev_close) {
                end = i - 1;
                closed = true;
                break;
            }
            prev_close = true;
            group_open = false;
            continue;
        }
        prev_close = false;
        if (kind == Kind::Subvector) group_open = true;
        if (kind == Kind::Subfield && !group_open) table_ok = false;
    }
    if (!closed) table_ok = false;

    auto null_all = [&]() {
        for (size_t i = 1; i < end; i++) entry(i).set(nullptr);
    };
    if (!table_ok) {
        null_all();
        return PRNPA_MALFORMED_TABLE;
    }

    if (usLength < 4 || !pReport) {
        null_all();
        return PRNPA_MALFORMED_REPORT;
    }
    if (pReport[2] != entry(0).id0() || pReport[3] != entry(0).id1()) {
        null_all();
        return PRNPA_WRONG_KEY;
    }
    Layer body;
    if (!index_layer(ByteCursor(pReport + 4, usLength - 4u), body)) {
        null_all();
        return PRNPA_MALFORMED_REPORT;
    }

    // Every selected subvector must hold its port number and a sound
    // subfield layer, or no pointer is handed out: a later broken group
    // nulls the pointers already written.
    bool all_found = true;
    bool have_group = false;
    Layer group;  // subfields of the subvector the current group selected
    for (size_t i = 1; i < end; i++) {
        Entry e = entry(i);
        ByteCursor value;
        switch (e.kind()) {
            case Kind::Close:
                have_group = false;
                e.set(nullptr);
                break;
            case Kind::Subvector:
                have_group = find_nth(body, e.id1(), e.occ(), value);
                if (have_group) {
                    if (value.remaining() < 2 ||
                        !index_layer(ByteCursor(value.data() + 2, value.remaining() - 2), group)) {
                        null_all();
                        return PRNPA_MALFORMED_REPORT;
                    }
                    e.set(value.data());
                } else {
                    e.set(nullptr);
                    all_found = false;
                }
                break;
            case Kind::Subfield:
                if (have_group && find_nth(group, e.id1(), e.occ(), value)) {
                    e.set(value.data());
                } else {
                    e.set(nullptr);
                    all_found = false;
                }
                break;
            case Kind::Other:  // no vector of this kind exists
                e.set(nullptr);
                all_found = false;
                break;
        }
    }
    return all_found ? 0 : PRNPA_NOT_FOUND;
}
