// The vector parser PRNPA: result codes, occurrences, scoping of subfields,
// the pointers it writes and the bytes it leaves alone, and a randomized
// run over damaged reports.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "host/host_services.h"
#include "services/heap.h"
#include "services/hex.h"
#include "services/report_builder.h"
#include "services/testing.h"
#include "tests/support.h"

namespace {

using svc::build::Bytes;
using svc::build::group;
using svc::build::major;
using svc::build::vec;

// A table held in a byte buffer with guard bytes on both sides, so that a
// write outside the table's size shows.
struct Table {
    static constexpr size_t kGuard = 32;
    std::vector<uint8_t> raw;
    size_t count;
    uint16_t size;  // the size handed to the parser

    explicit Table(const std::vector<std::array<uint8_t, 3>>& ids)
        : raw(2 * kGuard + ids.size() * sizeof(sSVENTRY), 0x5A),
          count(ids.size()),
          size(static_cast<uint16_t>(ids.size() * sizeof(sSVENTRY))) {
        for (size_t i = 0; i < count; i++) {
            uint8_t* e = entry_bytes(i);
            e[0] = ids[i][0];
            e[1] = ids[i][1];
            e[2] = ids[i][2];
            set(i, sentinel());
        }
    }
    uint8_t* entry_bytes(size_t i) { return raw.data() + kGuard + i * sizeof(sSVENTRY); }
    sSVENTRY* data() { return reinterpret_cast<sSVENTRY*>(raw.data() + kGuard); }
    const uint8_t* ptr(size_t i) {
        const uint8_t* p;
        std::memcpy(&p, entry_bytes(i) + offsetof(sSVENTRY, pData), sizeof p);
        return p;
    }
    void set(size_t i, const uint8_t* p) {
        std::memcpy(entry_bytes(i) + offsetof(sSVENTRY, pData), &p, sizeof p);
    }
    void set_occ(size_t i, uint8_t occ) { entry_bytes(i)[2] = occ; }
    // A recognisable non-null value that points nowhere in particular.
    static const uint8_t* sentinel() {
        static const uint8_t mark[1] = {0};
        return mark;
    }
    void reset_pointers() {
        for (size_t i = 0; i < count; i++) set(i, sentinel());
    }
    uint16_t parse(const Bytes& report) {
        return PRNPA(report.data(), static_cast<uint16_t>(report.size()), data(), size);
    }
    bool guards_intact() const {
        for (size_t i = 0; i < kGuard; i++)
            if (raw[i] != 0x5A || raw[raw.size() - 1 - i] != 0x5A) return false;
        return true;
    }
};

// The two-port table: major vector 8509, the port information subvector,
// its 15 subfields, the closing pair.
std::vector<std::array<uint8_t, 3>> TwoPortIds(uint8_t occurrence) {
    return {{0x85, 0x09, 1}, {0x80, 0x03, occurrence}, {0x40, 0x05, 1}, {0xC0, 0x09, 1},
            {0xC0, 0x32, 1}, {0xC0, 0x0B, 1},          {0xC0, 0x27, 1}, {0xC0, 0x29, 1},
            {0xC0, 0x2B, 1}, {0xC0, 0x22, 1},          {0xC0, 0x33, 1}, {0xC0, 0x24, 1},
            {0xC0, 0x34, 1}, {0xC0, 0x36, 1},          {0xC0, 0x42, 1}, {0xC0, 0x46, 1},
            {0x00, 0x00, 0}, {0x00, 0x00, 0}};
}
enum TwoPortEntry { kOcc = 1, kSeg = 2, kBFr = 5 };

// The multiport table: entry 0 takes the report's key, then 80 03, 40 02,
// 40 05, C0 5E..C0 74, the closing pair.
std::vector<std::array<uint8_t, 3>> MultiPortIds(uint16_t key) {
    std::vector<std::array<uint8_t, 3>> ids = {
        {static_cast<uint8_t>(key >> 8), static_cast<uint8_t>(key), 1},
        {0x80, 0x03, 1},
        {0x40, 0x02, 1},
        {0x40, 0x05, 1}};
    for (uint8_t k = 0x5E; k <= 0x74; k++) ids.push_back({0xC0, k, 1});
    ids.push_back({0, 0, 0});
    ids.push_back({0, 0, 0});
    return ids;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The example two-port report, laid out by hand.
const Bytes kExample = {0x00, 0x30, 0x85, 0x09,                          //
                        0x16, 0x03, 0x00, 0x01,                          // port 1 group
                        0x08, 0x02, 0x10, 0x00, 0x5A, 0x00, 0x00, 0x01,  //
                        0x04, 0x05, 0x00, 0xA1,                          //
                        0x06, 0x0B, 0x00, 0x00, 0x01, 0x2C,              //
                        0x16, 0x03, 0x00, 0x02,                          // port 2 group
                        0x08, 0x02, 0x10, 0x00, 0x5A, 0x00, 0x00, 0x02,  //
                        0x04, 0x05, 0x00, 0xB2,                          //
                        0x06, 0x0B, 0x00, 0x00, 0x00, 0x07};

using ParserTest = HostServicesTest;

TEST_F(ParserTest, OccurrenceSelectsTheGroupAndScopesItsSubfields) {
    ASSERT_EQ(kExample.size(), 0x30u);
    struct Case {
        uint8_t occ;
        long port, seg, bfr;
    };  // offsets, -1 for null
    const Case cases[] = {{1, 6, 18, 22}, {2, 28, 40, 44}, {0, -1, -1, -1}, {3, -1, -1, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE("occurrence " + std::to_string(c.occ));
        Table t(TwoPortIds(c.occ));
        EXPECT_EQ(t.parse(kExample), PRNPA_NOT_FOUND);
        auto at = [&](long off) { return off < 0 ? nullptr : kExample.data() + off; };
        EXPECT_EQ(t.ptr(kOcc), at(c.port));
        EXPECT_EQ(t.ptr(kSeg), at(c.seg));
        EXPECT_EQ(t.ptr(kBFr), at(c.bfr));
        for (size_t i = 3; i < 16; i++)
            if (i != kBFr) {
                EXPECT_EQ(t.ptr(i), nullptr) << "entry " << i;
            }
        // Entry 0 and the closing pair are not written; nor is any id.
        EXPECT_EQ(t.ptr(0), Table::sentinel());
        EXPECT_EQ(t.ptr(16), Table::sentinel());
        EXPECT_EQ(t.ptr(17), Table::sentinel());
        EXPECT_EQ(t.entry_bytes(1)[2], c.occ);
        EXPECT_EQ(t.entry_bytes(5)[1], 0x0B);
        EXPECT_TRUE(t.guards_intact());
    }
}

TEST_F(ParserTest, EveryEntryFoundGivesZeroWithEachValueInPlace) {
    // One group carrying all fifteen subfields of the two-port table, after
    // an unknown subvector and with unknown subfields in between.
    const uint8_t keys[] = {0x05, 0x09, 0x32, 0x0B, 0x27, 0x29, 0x2B,
                            0x22, 0x33, 0x24, 0x34, 0x36, 0x42, 0x46};
    std::vector<Bytes> fields = {vec(0x02, Bytes(6, 0x11)), vec(0x7F, Bytes(3, 0xEE))};
    for (uint8_t k : keys) fields.push_back(vec(k, Bytes{k, k}));
    fields.push_back(vec(0x05, Bytes{0xFF, 0xFF}));  // a second 05: occurrence 1 is the first
    const Bytes report = major(0x8509, {vec(0x44, Bytes{1, 2, 3}), group(0x03, 7, fields)});

    Table t(TwoPortIds(1));
    ASSERT_EQ(t.parse(report), 0);
    // 4 (major) + 5 (unknown subvector) + 2 (group header): the port number.
    const uint8_t* port = report.data() + 11;
    EXPECT_EQ(t.ptr(kOcc), port);
    EXPECT_EQ(port[0] * 256 + port[1], 7);
    EXPECT_EQ(std::memcmp(port + 4, Bytes(6, 0x11).data(), 6), 0);  // the address at offset 4
    for (size_t i = 2; i < 16; i++) {
        const uint8_t key = t.entry_bytes(i)[1];
        ASSERT_NE(t.ptr(i), nullptr) << "entry " << i;
        EXPECT_EQ(t.ptr(i)[0], key) << "entry " << i;  // each value holds its own key
        EXPECT_EQ(t.ptr(i)[-1], key);                  // right behind its header
        EXPECT_EQ(t.ptr(i)[-2], 4);
    }
}

TEST_F(ParserTest, SubfieldOccurrenceAndMarkersAndScope) {
    // 0B twice in the group; 0B also as a top-level subvector, which a
    // subfield entry must not see.
    const Bytes report = major(
        0x8509, {vec(0x0B, Bytes{9, 9, 9, 9}),
                 group(0x03, 1, {vec(0x0B, Bytes{1, 1, 1, 1}), vec(0x0B, Bytes{2, 2, 2, 2})})});
    for (uint8_t marker : {uint8_t{0x40}, uint8_t{0xC0}}) {
        for (uint8_t occ : {1, 2, 3}) {
            Table t({{0x85, 0x09, 1}, {0x80, 0x03, 1}, {marker, 0x0B, occ}, {0, 0, 0}, {0, 0, 0}});
            const uint16_t rc = t.parse(report);
            if (occ == 3) {
                EXPECT_EQ(rc, PRNPA_NOT_FOUND);
                EXPECT_EQ(t.ptr(2), nullptr);
            } else {
                EXPECT_EQ(rc, 0);
                ASSERT_NE(t.ptr(2), nullptr);
                EXPECT_EQ(t.ptr(2)[0], occ);
            }
        }
    }
    // A subvector that is not found takes its subfields with it.
    Table t({{0x85, 0x09, 1}, {0x80, 0x04, 1}, {0xC0, 0x0B, 1}, {0, 0, 0}, {0, 0, 0}});
    EXPECT_EQ(t.parse(report), PRNPA_NOT_FOUND);
    EXPECT_EQ(t.ptr(1), nullptr);
    EXPECT_EQ(t.ptr(2), nullptr);
}

TEST_F(ParserTest, PointersOfAnEarlierReportDoNotSurvive) {
    Table t(TwoPortIds(1));
    svc::build::TwoPortGroupSpec g;
    Bytes full = svc::build::twoport_report(g, g);
    ASSERT_EQ(t.parse(full), PRNPA_NOT_FOUND);  // both 09 and 32 forms cannot be found at once
    ASSERT_NE(t.ptr(kBFr), nullptr);
    g.omit = {0x0B, 0x46};
    Bytes lacking = svc::build::twoport_report(g, g);
    EXPECT_EQ(t.parse(lacking), PRNPA_NOT_FOUND);
    EXPECT_EQ(t.ptr(kBFr), nullptr);
    EXPECT_EQ(t.ptr(15), nullptr);
    EXPECT_NE(t.ptr(kSeg), nullptr);
    EXPECT_GE(t.ptr(kSeg), lacking.data());
    EXPECT_LT(t.ptr(kSeg), lacking.data() + lacking.size());
}

TEST_F(ParserTest, MultiportTableLocatesEveryCounter) {
    svc::build::MultiPortSpec m;
    for (unsigned i = 0; i < 23; i++) m.counters[i] = 0x0101010101ull * (i + 1);
    m.port_id = {0x40, 0x00, 0x00, 0x00, 0x12, 0x34};
    m.segment = 0x0A1;
    const Bytes full = svc::build::multiport_report(m);
    Table t(MultiPortIds(m.key));
    ASSERT_EQ(t.count, 29u);
    ASSERT_EQ(t.size, 29 * sizeof(sSVENTRY));
    ASSERT_EQ(t.parse(full), 0);
    // Laid out from the format: major header 4, group header 2, port 2, then
    // 02 (8 bytes), 05 (4 bytes), then 5E.. with values of 4 or 6 bytes.
    size_t at = 4 + 2;
    EXPECT_EQ(t.ptr(1), full.data() + at);
    at += 2;
    EXPECT_EQ(t.ptr(2), full.data() + at + 2);
    at += 8;
    EXPECT_EQ(t.ptr(3), full.data() + at + 2);
    at += 4;
    for (unsigned i = 0; i < 23; i++) {
        const unsigned width = (i >= 3 && i <= 5) ? 6 : 4;
        EXPECT_EQ(t.ptr(4 + i), full.data() + at + 2) << "counter " << i + 1;
        at += 2 + width;
    }
    EXPECT_EQ(at, full.size());

    // Another key in entry 0 is refused.
    Table other(MultiPortIds(0x8521));
    EXPECT_EQ(other.parse(full), PRNPA_WRONG_KEY);
}

// Malformed reports and tables: the code, every pointer of the group null,
// nothing outside the entries written.
TEST_F(ParserTest, MalformedShapesGiveTheirCodeInOrder) {
    const Bytes good_group = group(0x03, 1, {vec(0x05, Bytes{0, 0xA1}), vec(0x0B, Bytes(4, 1))});
    auto report = [](std::initializer_list<Bytes> subvectors, size_t length_adjust = 0) {
        Bytes r = Cat({Bytes{0, 0, 0x85, 0x09}, Cat(subvectors)});
        size_t n = r.size() + length_adjust;
        r[0] = static_cast<uint8_t>(n >> 8);
        r[1] = static_cast<uint8_t>(n);
        return r;
    };
    struct Case {
        const char* what;
        Bytes report;
        uint16_t rc;
        uint16_t length = 0xFFFF;  // the length argument; the report's size when 0xFFFF
    };
    const Case cases[] = {
        {"sound report", report({good_group}), 0},
        {"length argument 0", report({good_group}), PRNPA_MALFORMED_REPORT, 0},
        {"length argument 3", report({good_group}), PRNPA_MALFORMED_REPORT, 3},
        {"length argument 4: empty major vector", report({}), PRNPA_NOT_FOUND, 4},
        {"wrong key", Cat({Bytes{0, 4, 0x85, 0x0A}}), PRNPA_WRONG_KEY},
        {"wrong key wins over a broken layer", Cat({Bytes{0, 5, 0x85, 0x0A, 0x01}}),
         PRNPA_WRONG_KEY},
        {"short length argument beats a wrong key", Cat({Bytes{0, 4, 0x85, 0x0A}}),
         PRNPA_MALFORMED_REPORT, 3},
        {"subvector length 1", report({good_group, Bytes{0x01, 0x03}}), PRNPA_MALFORMED_REPORT},
        {"subvector length 0", report({Bytes{0x00, 0x44}, good_group}), PRNPA_MALFORMED_REPORT},
        {"subvector past the end", report({good_group, Bytes{0x05, 0x44, 1}}),
         PRNPA_MALFORMED_REPORT},
        {"one stray byte", report({good_group, Bytes{0x02}}), PRNPA_MALFORMED_REPORT},
        {"length argument cuts a subvector", report({good_group}), PRNPA_MALFORMED_REPORT,
         static_cast<uint16_t>(4 + good_group.size() - 1)},
        {"selected group without port number", report({Bytes{0x03, 0x03, 0x00}}),
         PRNPA_MALFORMED_REPORT},
        {"selected group of length 2", report({Bytes{0x02, 0x03}}), PRNPA_MALFORMED_REPORT},
        {"subfield length 1", report({Bytes{0x06, 0x03, 0, 1, 0x01, 0x05}}),
         PRNPA_MALFORMED_REPORT},
        {"subfield past its group",
         report({Bytes{0x06, 0x03, 0, 1, 0x04, 0x05}, Bytes{0x02, 0x44}}), PRNPA_MALFORMED_REPORT},
        {"stray byte in the group", report({Bytes{0x09, 0x03, 0, 1, 0x04, 0x05, 0, 0xA1, 0x07}}),
         PRNPA_MALFORMED_REPORT},
        // Subfields of subvectors that no entry selects are not examined.
        {"broken unselected subvector", report({good_group, Bytes{0x05, 0x44, 0, 1, 0x09}}), 0},
        {"broken second group, occurrence 1", report({good_group, Bytes{0x05, 0x03, 0, 1, 0x09}}),
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Table t({{0x85, 0x09, 1},
                 {0x80, 0x03, 1},
                 {0x40, 0x05, 1},
                 {0xC0, 0x0B, 1},
                 {0, 0, 0},
                 {0, 0, 0}});
        // The report sits in a buffer of exactly the length passed.
        const uint16_t length =
            c.length == 0xFFFF ? static_cast<uint16_t>(c.report.size()) : c.length;
        std::vector<uint8_t> buf(c.report.begin(),
                                 c.report.begin() + std::min<size_t>(length, c.report.size()));
        const uint16_t rc =
            PRNPA(buf.empty() ? c.report.data() : buf.data(), length, t.data(), t.size);
        EXPECT_EQ(rc, c.rc);
        if (rc != 0 && rc != PRNPA_NOT_FOUND) {
            for (size_t i = 1; i < 4; i++) EXPECT_EQ(t.ptr(i), nullptr) << "entry " << i;
        }
        EXPECT_EQ(t.ptr(0), Table::sentinel());
        EXPECT_EQ(t.ptr(4), Table::sentinel());
        EXPECT_EQ(t.ptr(5), Table::sentinel());
        EXPECT_TRUE(t.guards_intact());
    }
}

TEST_F(ParserTest, MalformedTablesComeFirst) {
    const size_t E = sizeof(sSVENTRY);
    struct Case {
        const char* what;
        std::vector<std::array<uint8_t, 3>> ids;
        size_t size_cut;  // bytes taken off the table's size
        size_t nulled;    // entries 1..nulled-1 are nulled, the rest untouched
    };
    const Case cases[] = {
        {"size not whole entries",
         {{0x85, 0x09, 1}, {0x80, 0x03, 1}, {0xC0, 0x0B, 1}, {0, 0, 0}, {0, 0, 0}},
         1,
         4},
        {"no closing pair", {{0x85, 0x09, 1}, {0x80, 0x03, 1}, {0xC0, 0x0B, 1}, {0, 0, 0}}, 0, 4},
        {"closing pair cut off by the size",
         {{0x85, 0x09, 1}, {0x80, 0x03, 1}, {0, 0, 0}, {0, 0, 0}},
         E,
         3},
        {"zeros not in a row", {{0x85, 0x09, 1}, {0, 0, 0}, {0x80, 0x03, 1}, {0, 0, 0}}, 0, 4},
        {"subfield before any subvector entry",
         {{0x85, 0x09, 1}, {0xC0, 0x0B, 1}, {0x80, 0x03, 1}, {0, 0, 0}, {0, 0, 0}},
         0,
         3},
        {"subfield after its group closed",
         {{0x85, 0x09, 1}, {0x80, 0x03, 1}, {0, 0, 0}, {0xC0, 0x0B, 1}, {0, 0, 0}, {0, 0, 0}},
         0,
         4},
        {"entry 0 alone", {{0x85, 0x09, 1}}, 0, 1},
        {"size 0", {{0x85, 0x09, 1}, {0, 0, 0}, {0, 0, 0}}, 3 * E, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Table t(c.ids);
        t.size = static_cast<uint16_t>(t.size - c.size_cut);
        // A bad table beats a bad length argument.
        EXPECT_EQ(PRNPA(kExample.data(), 2, t.data(), t.size), PRNPA_MALFORMED_TABLE);
        t.reset_pointers();
        EXPECT_EQ(t.parse(kExample), PRNPA_MALFORMED_TABLE);
        for (size_t i = 0; i < t.count; i++) {
            const bool nulled = i >= 1 && i < c.nulled;
            EXPECT_EQ(t.ptr(i), nulled ? nullptr : Table::sentinel()) << "entry " << i;
        }
        EXPECT_TRUE(t.guards_intact());
    }
    // The smallest sound table: entry 0 and the closing pair.
    Table empty({{0x85, 0x09, 1}, {0, 0, 0}, {0, 0, 0}});
    EXPECT_EQ(empty.parse(kExample), 0);
}

// Damaged reports of both kinds, each in a buffer of exactly its length:
// AddressSanitizer catches any read outside it.
TEST_F(ParserTest, RandomlyDamagedReportsStayInBounds) {
    svc::build::TwoPortGroupSpec a, b;
    a.port_number = 1;
    b.port_number = 2;
    a.discOtherForm = svc::build::Form::Short;
    svc::build::MultiPortSpec m;
    const std::vector<Bytes> bases = {kExample, svc::build::twoport_report(a, b),
                                      svc::build::multiport_report(m)};
    Table two1(TwoPortIds(1)), two2(TwoPortIds(2)), multi(MultiPortIds(m.key));

    std::mt19937 rng(12345);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    size_t counts[4] = {};
    for (int iter = 0; iter < 100000; iter++) {
        Bytes r = bases[pick(bases.size())];
        switch (pick(4)) {
            case 0:  // flip a few bytes
                for (size_t k = 0, n = 1 + pick(4); k < n; k++)
                    r[pick(r.size())] ^= static_cast<uint8_t>(1 + pick(255));
                break;
            case 1:  // a length byte of some vector gets any value
                r[4 + pick(r.size() - 4)] = static_cast<uint8_t>(pick(256));
                break;
            case 2:  // cut short
                r.resize(pick(r.size()));
                break;
            case 3:  // cut, then damage
                r.resize(pick(r.size()) + 1);
                r[pick(r.size())] = static_cast<uint8_t>(pick(256));
                break;
        }
        uint8_t* buf = static_cast<uint8_t*>(::operator new(r.size() ? r.size() : 1));
        std::memcpy(buf, r.data(), r.size());
        const uint16_t len = static_cast<uint16_t>(r.size());
        for (Table* t : {&two1, &two2, &multi}) {
            t->reset_pointers();
            const uint16_t rc = PRNPA(buf, len, t->data(), t->size);
            ASSERT_TRUE(rc == 0 || rc == PRNPA_NOT_FOUND || rc == PRNPA_MALFORMED_REPORT ||
                        rc == PRNPA_WRONG_KEY)
                << rc;
            counts[rc == 0 ? 0 : rc - 8000]++;
            bool all_set = true;
            for (size_t i = 1; i + 2 < t->count; i++) {
                const uint8_t* p = t->ptr(i);
                ASSERT_NE(p, Table::sentinel());
                if (!p) {
                    all_set = false;
                    continue;
                }
                ASSERT_TRUE(rc == 0 || rc == PRNPA_NOT_FOUND);
                ASSERT_GE(p, buf + 4);
                ASSERT_LE(p, buf + len);
                if (i == 1) {
                    ASSERT_LE(p + 2, buf + len);  // the port number is there
                }
            }
            ASSERT_EQ(rc == 0, all_set);
            ASSERT_TRUE(t->guards_intact());
        }
        ::operator delete(buf);
    }
    // The run reaches every outcome.
    for (size_t c : counts) EXPECT_GT(c, 0u);
}

// Long layers: the n-th of many vectors with one key, on both sides of the
// point where a layer stops fitting the parser's index, up to a major vector
// of the greatest length made of the shortest vectors.
TEST_F(ParserTest, LongLayersFindEveryOccurrence) {
    struct Case {
        size_t fillers, groups;
    };
    const Case cases[] = {{0, 1},   {253, 2}, {254, 2},   {0, 254},
                          {0, 255}, {0, 256}, {100, 300}, {32759, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE("fillers " + std::to_string(c.fillers) + ", groups " +
                     std::to_string(c.groups));
        // Empty subvectors of key 44, then port groups of key 03 numbered
        // from 1; the last group carries a subfield.
        std::vector<Bytes> subvectors(c.fillers, Bytes{0x02, 0x44});
        for (size_t g = 1; g < c.groups; g++)
            subvectors.push_back(group(0x03, static_cast<uint16_t>(g), {}));
        subvectors.push_back(
            group(0x03, static_cast<uint16_t>(c.groups), {vec(0x0B, Bytes{7, 7, 7, 7})}));
        if (c.fillers == 32759) subvectors[0] = Bytes{0x05, 0x44, 0, 0, 0};
        const Bytes report = major(0x8509, subvectors);
        if (c.fillers == 32759) {
            ASSERT_EQ(report.size(), 65535u);
        }
        for (uint8_t occ : {uint8_t{1}, uint8_t{2}, uint8_t{255}}) {
            SCOPED_TRACE("occurrence " + std::to_string(occ));
            Table t({{0x85, 0x09, 1}, {0x80, 0x03, occ}, {0xC0, 0x0B, 1}, {0, 0, 0}, {0, 0, 0}});
            const uint16_t rc = t.parse(report);
            if (occ > c.groups) {
                EXPECT_EQ(rc, PRNPA_NOT_FOUND);
                EXPECT_EQ(t.ptr(1), nullptr);
                EXPECT_EQ(t.ptr(2), nullptr);
                continue;
            }
            ASSERT_NE(t.ptr(1), nullptr);
            EXPECT_EQ(t.ptr(1)[0] * 256 + t.ptr(1)[1], occ);  // the port number counts the groups
            EXPECT_EQ(rc, occ == c.groups ? 0 : PRNPA_NOT_FOUND);
            EXPECT_EQ(t.ptr(2) != nullptr, occ == c.groups);
        }
    }
}

// The reference for the differential test below: the parser answered each
// entry by walking its whole layer from the start.  Same result code, same
// bytes left in the table, for any report and any table.
namespace scan {

struct Span {
    const uint8_t* p;
    size_t n;
};

// True when s is exactly a run of whole vectors.
bool layer_ok(Span s) {
    size_t at = 0;
    while (at < s.n) {
        if (s.n - at < 2 || s.p[at] < 2 || s.p[at] > s.n - at) return false;
        at += s.p[at];
    }
    return true;
}

// The occ-th vector with key in a sound layer, by its value.
bool find_nth(Span s, uint8_t key, uint8_t occ, Span& value) {
    unsigned seen = 0;
    for (size_t at = 0; occ != 0 && at < s.n; at += s.p[at]) {
        if (s.p[at + 1] == key && ++seen == occ) {
            value = {s.p + at + 2, s.p[at] - 2u};
            return true;
        }
    }
    return false;
}

uint16_t parse(const uint8_t* report, uint16_t length, uint8_t* table, uint16_t table_size) {
    const size_t E = sizeof(sSVENTRY);
    const size_t count = table ? table_size / E : 0;
    auto id = [&](size_t i, size_t b) { return table[i * E + b]; };
    auto is_close = [&](size_t i) { return id(i, 0) == 0 && id(i, 1) == 0; };
    auto is_sub = [&](size_t i) { return id(i, 0) == 0x80; };
    auto is_field = [&](size_t i) { return id(i, 0) == 0x40 || id(i, 0) == 0xC0; };
    auto set = [&](size_t i, const uint8_t* p) { std::memcpy(table + i * E + 3, &p, sizeof p); };

    bool ok = count >= 1 && table_size % E == 0, closed = false, open = false, prev_close = false;
    size_t end = count;
    for (size_t i = 1; i < count; i++) {
        if (is_close(i)) {
            if (prev_close) {
                end = i - 1;
                closed = true;
                break;
            }
            prev_close = true;
            open = false;
            continue;
        }
        prev_close = false;
        if (is_sub(i)) open = true;
        if (is_field(i) && !open) ok = false;
    }
    auto fail = [&](uint16_t rc) {
        for (size_t i = 1; i < end; i++) set(i, nullptr);
        return rc;
    };
    if (!ok || !closed) return fail(PRNPA_MALFORMED_TABLE);
    if (length < 4 || !report) return fail(PRNPA_MALFORMED_REPORT);
    if (report[2] != id(0, 0) || report[3] != id(0, 1)) return fail(PRNPA_WRONG_KEY);
    const Span body{report + 4, length - 4u};
    if (!layer_ok(body)) return fail(PRNPA_MALFORMED_REPORT);
    for (size_t i = 1; i < end; i++) {
        Span v;
        if (is_sub(i) && find_nth(body, id(i, 1), id(i, 2), v) &&
            (v.n < 2 || !layer_ok({v.p + 2, v.n - 2})))
            return fail(PRNPA_MALFORMED_REPORT);
    }
    bool all = true, have = false;
    Span grp{};
    for (size_t i = 1; i < end; i++) {
        Span v;
        const uint8_t* found = nullptr;
        if (is_close(i)) {
            have = false;
            set(i, nullptr);
            continue;
        }
        if (is_sub(i)) {
            have = find_nth(body, id(i, 1), id(i, 2), v);
            if (have) {
                found = v.p;
                grp = {v.p + 2, v.n - 2};
            }
        } else if (is_field(i) && have && find_nth(grp, id(i, 1), id(i, 2), v)) {
            found = v.p;
        }
        set(i, found);
        if (!found) all = false;
    }
    return all ? 0 : PRNPA_NOT_FOUND;
}

}  // namespace scan

// Random reports and random tables, sound and damaged, through the parser
// and through the scan: the same code and the very same table bytes.
TEST_F(ParserTest, AgreesWithTheScanOnRandomReportsAndTables) {
    std::mt19937 rng(20261223);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    // Few keys, so that occurrences past the first and keys shared between
    // the layers turn up often.
    const uint8_t keys[] = {0x03, 0x05, 0x0B, 0x44, 0x03, 0x05};
    auto key = [&]() {
        return pick(8) == 0 ? static_cast<uint8_t>(pick(256)) : keys[pick(sizeof keys)];
    };
    auto occ = [&]() {
        const size_t r = pick(16);
        return static_cast<uint8_t>(r < 12 ? 1 + r % 3 : r == 12 ? 0 : r == 13 ? 255 : pick(256));
    };
    auto sound_layer = [&](size_t max_bytes, size_t vectors) {
        Bytes out;
        for (size_t k = 0; k < vectors; k++) {
            const size_t v = pick(7);
            if (out.size() + 2 + v > max_bytes) break;
            const Bytes one = vec(key(), Bytes(v, static_cast<uint8_t>(pick(256))));
            out.insert(out.end(), one.begin(), one.end());
        }
        return out;
    };
    auto report = [&]() {
        Bytes body;
        // Mostly a handful of subvectors; now and then hundreds, past what
        // the parser indexes, or a group filled to the brim.
        const size_t n = pick(20) == 0 ? 200 + pick(200) : pick(7);
        for (size_t k = 0; k < n && body.size() < 60000; k++) {
            Bytes value;
            if (pick(3) != 0) {
                value = {static_cast<uint8_t>(pick(3)), static_cast<uint8_t>(pick(256))};
                const Bytes fields = sound_layer(251, pick(10) == 0 ? 125 : pick(12));
                value.insert(value.end(), fields.begin(), fields.end());
            } else {
                value = Bytes(pick(5), static_cast<uint8_t>(pick(256)));
            }
            const Bytes one = vec(pick(3) == 0 ? 0x03 : key(), value);
            body.insert(body.end(), one.begin(), one.end());
        }
        Bytes r = major(pick(10) == 0 ? 0x8521 : 0x8509, {body});
        switch (pick(6)) {
            case 0:
                for (size_t k = 0, m = 1 + pick(3); k < m; k++)
                    r[pick(r.size())] = static_cast<uint8_t>(pick(256));
                break;
            case 1:
                r.resize(pick(r.size() + 1));
                break;
            default:
                break;
        }
        return r;
    };
    auto table = [&]() {
        std::vector<std::array<uint8_t, 3>> ids = {{0x85, 0x09, 1}};
        for (size_t k = 0, n = pick(30); k < n; k++) {
            const size_t r = pick(20);
            if (r < 5)
                ids.push_back({0x80, key(), occ()});
            else if (r < 15)
                ids.push_back({pick(2) ? uint8_t{0x40} : uint8_t{0xC0}, key(), occ()});
            else if (r < 17)
                ids.push_back({0, 0, static_cast<uint8_t>(pick(3))});  // a group's end
            else if (r < 19)
                ids.push_back({static_cast<uint8_t>(pick(256)), key(), occ()});
            else
                ids.push_back({0, key(), 1});
        }
        if (pick(20) != 0) {
            ids.push_back({0, 0, 0});
            ids.push_back({0, 0, 0});
        }
        if (pick(4) == 0) ids.push_back({0xC0, 0x0B, 1});  // after the closing pair: left alone
        return ids;
    };

    size_t codes[5] = {}, long_layers = 0;
    for (int iter = 0; iter < 30000; iter++) {
        const Bytes r = report();
        const uint16_t length = static_cast<uint16_t>(r.size());
        uint8_t* buf = static_cast<uint8_t*>(::operator new(r.size() ? r.size() : 1));
        std::memcpy(buf, r.data(), r.size());
        Table fast(table());
        if (pick(10) == 0)
            fast.size =
                static_cast<uint16_t>(fast.size - pick(std::min<size_t>(fast.size, 12) + 1));
        Table slow = fast;
        const uint16_t want = scan::parse(buf, length, slow.raw.data() + Table::kGuard, slow.size);
        const uint16_t got = PRNPA(buf, length, fast.data(), fast.size);
        ASSERT_EQ(got, want) << "iteration " << iter << ", report " << svc::hex::encode(r);
        ASSERT_EQ(fast.raw, slow.raw) << "iteration " << iter << ", report " << svc::hex::encode(r);
        codes[got == 0 ? 0 : got - 8000]++;
        if (r.size() > 600 && (got == 0 || got == PRNPA_NOT_FOUND)) long_layers++;
        ::operator delete(buf);
    }
    for (size_t c : codes) EXPECT_GT(c, 0u);
    EXPECT_GT(long_layers, 0u);
}

}  // namespace
