// Fuzzes the host's vector parser PRNPA against a small model of its
// contract, with the two table shapes the library hands it and with tables
// taken from the input.
//
// Input: mode byte, occurrence byte, then (mode 2 only) a table size byte and
// that many table bytes, then the report.  Report and table each live in a
// block of exactly their size, so any read or write past them is caught.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/host_services.h"

namespace {

constexpr size_t kEntry = sizeof(sSVENTRY);

[[noreturn]] void violation(const char* what) {
    fprintf(stderr, "PRNPA invariant violated: %s\n", what);
    abort();
}

const uint8_t* entry_at(const uint8_t* table, size_t i) { return table + i * kEntry; }
uint8_t* pdata_of(const uint8_t* table, size_t i) {
    uint8_t* p;
    memcpy(&p, entry_at(table, i) + 3, sizeof p);
    return p;
}

// The two tables of the library, as id and occurrence pairs.
struct Id {
    uint8_t a, b, occ;
};
const Id kTwoPort[] = {{0x85, 0x09, 1}, {0x80, 0x03, 0}, {0x40, 0x05, 1}, {0xC0, 0x09, 1},
                       {0xC0, 0x32, 1}, {0xC0, 0x0B, 1}, {0xC0, 0x27, 1}, {0xC0, 0x29, 1},
                       {0xC0, 0x2B, 1}, {0xC0, 0x22, 1}, {0xC0, 0x33, 1}, {0xC0, 0x24, 1},
                       {0xC0, 0x34, 1}, {0xC0, 0x36, 1}, {0xC0, 0x42, 1}, {0xC0, 0x46, 1},
                       {0, 0, 0},       {0, 0, 0}};
std::vector<Id> multiport_ids() {
    std::vector<Id> ids = {{0, 0, 1}, {0x80, 0x03, 1}, {0x40, 0x02, 1}, {0x40, 0x05, 1}};
    for (uint8_t k = 0x5E; k <= 0x74; ++k) ids.push_back({0xC0, k, 1});
    ids.push_back({0, 0, 0});
    ids.push_back({0, 0, 0});
    return ids;
}

// Layout of a well-formed table: for each entry from 1 up to the closing
// pair, the index of its subvector entry (itself for a subvector entry).
// Returns false when the table is malformed (8004); sets ambiguous when its
// shape is one the contract does not settle, so no result is expected.
bool table_layout(const uint8_t* t, size_t size, std::vector<int>& owner, bool& ambiguous) {
    ambiguous = false;
    owner.clear();
    if (size % kEntry != 0 || size / kEntry < 1) return false;
    size_t n = size / kEntry;
    int current = -1;
    for (size_t i = 1; i < n; ++i) {
        const uint8_t* e = entry_at(t, i);
        if (e[0] == 0 && e[1] == 0) {
            if (e[2] != 0) ambiguous = true;
            if (i + 1 >= n) return false;  // no second closing entry
            const uint8_t* f = entry_at(t, i + 1);
            if (f[0] != 0 || f[1] != 0 || f[2] != 0) ambiguous = true;
            return true;
        }
        if (e[0] == 0x80) {
            current = static_cast<int>(i);
            owner.push_back(current);
        } else if (e[0] == 0x40 || e[0] == 0xC0) {
            if (current < 0) return false;
            owner.push_back(current);
        } else {
            ambiguous = true;
            owner.push_back(current);
        }
    }
    return false;
}

// Walks a layer of vectors (1-byte length counting the header, key, value)
// over [p, end).  False when the layer is malformed.
bool layer_ok(const uint8_t* p, const uint8_t* end) {
    while (p < end) {
        if (end - p < 2) return false;
        if (p[0] < 2 || p[0] > end - p) return false;
        p += p[0];
    }
    return true;
}

// The occ-th vector with that key in the layer [p, end), by its value.
const uint8_t* find_in(const uint8_t* p, const uint8_t* end, uint8_t key, uint8_t occ) {
    if (occ == 0) return nullptr;
    while (p < end) {
        if (p[1] == key && --occ == 0) return p + 2;
        p += p[0];
    }
    return nullptr;
}

// Expected result and data pointers of PRNPA; -1 when the model has none.
int model(const uint8_t* r, uint16_t len, const uint8_t* t, size_t size,
          std::vector<const uint8_t*>& want) {
    std::vector<int> owner;
    bool ambiguous;
    bool well = table_layout(t, size, owner, ambiguous);
    if (ambiguous) return -1;
    if (!well) return PRNPA_MALFORMED_TABLE;
    want.assign(owner.size(), nullptr);
    if (len < 4) return PRNPA_MALFORMED_REPORT;
    if (r[2] != entry_at(t, 0)[0] || r[3] != entry_at(t, 0)[1]) return PRNPA_WRONG_KEY;
    const uint8_t* end = r + len;
    if (!layer_ok(r + 4, end)) return PRNPA_MALFORMED_REPORT;
    bool all = true;
    for (size_t k = 0; k < owner.size(); ++k) {
        size_t i = k + 1;
        const uint8_t* e = entry_at(t, i);
        if (static_cast<size_t>(owner[k]) == i) {
            const uint8_t* v = find_in(r + 4, end, e[1], e[2]);
            if (v) {
                const uint8_t* vend = v - 2 + v[-2];
                if (vend - v < 2 || !layer_ok(v + 2, vend)) return PRNPA_MALFORMED_REPORT;
            }
            want[k] = v;
        } else {
            const uint8_t* sv = want[owner[k] - 1];
            if (sv) want[k] = find_in(sv + 2, sv - 2 + sv[-2], e[1], e[2]);
        }
        if (!want[k]) all = false;
    }
    return all ? 0 : PRNPA_NOT_FOUND;
}

void check(const uint8_t* r, uint16_t len, uint8_t* t, size_t size) {
    std::vector<uint8_t> before(t, t + size);
    std::vector<const uint8_t*> want;
    int expected = model(r, len, t, size, want);
    uint16_t rc = PRNPA(r, len, reinterpret_cast<sSVENTRY*>(t), static_cast<uint16_t>(size));
    if (rc != 0 && rc != PRNPA_NOT_FOUND && rc != PRNPA_MALFORMED_REPORT && rc != PRNPA_WRONG_KEY &&
        rc != PRNPA_MALFORMED_TABLE)
        violation("unknown result code");
    if (expected >= 0 && rc != expected) {
        fprintf(stderr, "result %u, expected %d\n", rc, expected);
        violation("result differs from the contract");
    }
    // Nothing but data pointers may change, and never entry 0's.
    size_t n = size / kEntry;
    for (size_t i = 0; i < size; ++i) {
        size_t off = i % kEntry;
        bool pointer = i / kEntry >= 1 && i / kEntry < n && off >= 3;
        if (!pointer && t[i] != before[i]) violation("wrote outside the data pointers");
    }
    if (expected < 0 || rc == PRNPA_MALFORMED_TABLE) return;
    for (size_t k = 0; k < want.size(); ++k) {
        const uint8_t* got = pdata_of(t, k + 1);
        const uint8_t* exp = (rc == 0 || rc == PRNPA_NOT_FOUND) ? want[k] : nullptr;
        if (got != exp) {
            fprintf(stderr, "entry %zu: pointer %p, expected %p (report %p)\n", k + 1,
                    static_cast<const void*>(got), static_cast<const void*>(exp),
                    static_cast<const void*>(r));
            violation("data pointer differs from the contract");
        }
    }
}

// A table of ids in a block of exactly its size, data pointers set to junk
// so that a pointer the parser fails to write shows.
uint8_t* make_table(const std::vector<Id>& ids, size_t& size) {
    size = ids.size() * kEntry;
    uint8_t* t = new uint8_t[size];
    for (size_t i = 0; i < ids.size(); ++i) {
        uint8_t* e = t + i * kEntry;
        e[0] = ids[i].a;
        e[1] = ids[i].b;
        e[2] = ids[i].occ;
        memset(e + 3, 0xA5, sizeof(void*));
    }
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    uint8_t mode = data[0] % 3, occ = data[1];
    data += 2;
    size -= 2;
    uint8_t* table = nullptr;
    size_t tsize = 0;
    if (mode == 2) {
        if (size < 1) return 0;
        tsize = data[0];
        data += 1;
        size -= 1;
        if (tsize > size) tsize = size;
        table = new uint8_t[tsize];
        memcpy(table, data, tsize);
        data += tsize;
        size -= tsize;
    }
    size_t len = size > 65535 ? 65535 : size;
    uint8_t* report = new uint8_t[len];
    memcpy(report, data, len);
    if (mode == 0) {
        std::vector<Id> ids(std::begin(kTwoPort), std::end(kTwoPort));
        ids[1].occ = occ & 3;
        table = make_table(ids, tsize);
    } else if (mode == 1) {
        std::vector<Id> ids = multiport_ids();
        // The multiport decoder names the report's own key in entry 0.
        if (len >= 4 && !(occ & 0x80)) {
            ids[0].a = report[2];
            ids[0].b = report[3];
        }
        table = make_table(ids, tsize);
    }
    check(report, static_cast<uint16_t>(len), table, tsize);
    // A second call over the same table must rewrite every pointer.
    check(report, static_cast<uint16_t>(len), table, tsize);
    delete[] report;
    delete[] table;
    return 0;
}
