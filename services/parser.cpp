// PRNPA: locates the entries of a subvector table in a major vector.
//
// The report comes off the network, so every length in it is checked before
// it is followed: the walk runs on a bounded cursor and never reads outside
// the usLength bytes it was given.  The table is the caller's and is trusted
// only as far as its size; it is validated before anything is written.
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

// True when c is exactly a run of whole vectors (length byte counting the
// two header bytes, key, value).
bool layer_ok(ByteCursor c) {
    while (!c.empty()) {
        uint8_t len = 0, key = 0;
        if (c.remaining() < 2) return false;  // a stray byte: no whole header
        c.get_u8(len);
        c.get_u8(key);
        if (len < 2 || !c.skip(len - 2u)) return false;
    }
    return true;
}

// Finds the occ-th vector with key in c; value receives its value bytes.
bool find_nth(ByteCursor c, uint8_t key, uint8_t occ, ByteCursor& value) {
    if (occ == 0) return false;
    unsigned seen = 0;
    while (!c.empty()) {
        uint8_t len = 0, k = 0;
        ByteCursor v;
        if (!c.get_u8(len) || !c.get_u8(k) || len < 2 || !c.get_bytes(len - 2u, v)) return false;
        if (k == key && ++seen == occ) {
            value = v;
            return true;
        }
    }
    return false;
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
        Kind k = entry(i).kind();
        if (k == Kind::Close) {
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
        if (k == Kind::Subvector) group_open = true;
        if (k == Kind::Subfield && !group_open) table_ok = false;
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
    const ByteCursor body(pReport + 4, usLength - 4u);
    if (!layer_ok(body)) {
        null_all();
        return PRNPA_MALFORMED_REPORT;
    }
    // Every selected subvector must hold its port number and a sound
    // subfield layer before any pointer is handed out.
    for (size_t i = 1; i < end; i++) {
        Entry e = entry(i);
        ByteCursor value;
        if (e.kind() != Kind::Subvector || !find_nth(body, e.id1(), e.occ(), value)) continue;
        if (value.remaining() < 2 || !layer_ok(ByteCursor(value.data() + 2, value.remaining() - 2))) {
            null_all();
            return PRNPA_MALFORMED_REPORT;
        }
    }

    bool all_found = true;
    bool have_group = false;
    ByteCursor group;  // subfields of the subvector the current group selected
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
                e.set(value.data());
                group = ByteCursor(value.data() + 2, value.remaining() - 2);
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
