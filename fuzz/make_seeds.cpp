// Writes the seed corpus of the fuzz targets: report sequences built with the
// report builder, in the input layout of harness.h (and of fuzz_prnpa).
//
// Usage: make_seeds DIR   (writes DIR/fuzz_prnpa, DIR/fuzz_pnpfn, DIR/fuzz_pnpfnmp)
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "services/report_builder.h"

namespace fs = std::filesystem;
using svc::build::Bytes;

namespace {

void write(const fs::path& dir, const std::string& name, const Bytes& bytes) {
    fs::create_directories(dir);
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

// One chunk: control byte, auxiliary byte, report.
Bytes chunk(uint8_t ctl, uint8_t aux, const Bytes& report) {
    Bytes b = {ctl, aux};
    append(b, report);
    return b;
}

constexpr uint8_t kMinute = 2 << 5;  // aux: time step of one minute

svc::build::TwoPortGroupSpec group(uint16_t number, uint8_t last, uint16_t segment, uint32_t base) {
    svc::build::TwoPortGroupSpec g;
    g.port_number = number;
    g.address = {0x10, 0x00, 0x5A, 0x00, 0x00, last};
    g.segment = segment;
    auto& c = g.counters;
    c.bcFrames = base + 300;
    c.bcBytes = 0xFFFFFFFF00ull + base * 1000;
    c.nonBcFrames = base * 7;
    c.nonBcBytes = base * 700;
    c.discSegInop = base / 3;
    c.notRecCongest = base / 5;
    c.discLinkErrFrames = base / 7;
    c.discLinkErrBytes = base * 11;
    c.discOther = base / 9;
    c.filtered = base / 2;
    return g;
}

// A report of bridge 1's ports (or bridge 2's), running totals from base.
Bytes twoport(uint32_t base, bool second_bridge = false, bool swap = false) {
    uint8_t a = second_bridge ? 3 : 1;
    uint16_t sa = second_bridge ? 0x0C3 : 0x0A1, sb = second_bridge ? 0x0D4 : 0x0B2;
    auto g1 = group(1, a, sa, base), g2 = group(2, static_cast<uint8_t>(a + 1), sb, base * 2);
    return swap ? svc::build::twoport_report(g2, g1) : svc::build::twoport_report(g1, g2);
}

svc::build::MultiPortSpec mport(uint8_t id, uint32_t base) {
    svc::build::MultiPortSpec m;
    m.port_number = id;
    m.port_id = {0x40, 0x00, 0x00, 0x00, 0x00, id};
    m.segment = static_cast<uint16_t>(0x100 + id);
    for (size_t i = 0; i < m.counters.size(); ++i) m.counters[i] = base * (i + 1);
    m.counters[3] = 0xFFFFFFFFFFF0ull + base;  // near the 48-bit wrap
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: make_seeds DIR\n");
        return 2;
    }
    fs::path root = argv[1];

    // Two-port handler.
    fs::path tp = root / "fuzz_pnpfn";
    {
        Bytes s = {0, 0};  // date style 0, limit 3
        for (uint32_t i = 1; i <= 5; ++i) append(s, chunk(0, kMinute, twoport(i * 100)));
        write(tp, "seed-sequence", s);
    }
    {
        Bytes s = {1, 16};  // date style 1, bridge 2 is the product that needs no deltas
        append(s, chunk(1, kMinute, twoport(100, true)));
        append(s, chunk(1, kMinute, twoport(200, true)));
        append(s, chunk(2, kMinute, twoport(100)));  // bridge 3: first group is its next port
        append(s, chunk(2, kMinute, twoport(300)));
        write(tp, "seed-product-swapped", s);
    }
    {
        Bytes s = {2, 2};  // limit 0
        append(s, chunk(0, kMinute, twoport(100)));
        append(s, chunk(0, kMinute, twoport(200)));           // 5002
        append(s, chunk(0x08, kMinute, twoport(300)));        // purge all
        append(s, chunk(0x70, kMinute, twoport(400)));        // purge own bridge
        append(s, chunk(0x80, kMinute, twoport(500)));        // reset first
        append(s, chunk(3, kMinute, twoport(100)));           // one port only
        append(s, chunk(5, kMinute, twoport(100)));           // unknown bridge
        append(s, chunk(0, kMinute | 1, twoport(600)));       // no block for the node
        append(s, chunk(0, kMinute | 2 | 16, twoport(700)));  // no notification block, DBADD fails
        write(tp, "seed-purges-faults", s);
    }
    {
        Bytes s = {0, 4};
        auto g1 = group(1, 1, 0x0A1, 10), g2 = group(2, 2, 0x0B2, 20);
        g1.discSegInopForm = g1.notRecCongestForm = g1.discOtherForm = svc::build::Form::Short;
        g2.omit = {0x27, 0x2B, 0x46};
        append(s, chunk(0, kMinute, svc::build::twoport_report(g1, g2)));
        g1.omit = {0x05};
        append(s, chunk(0, kMinute, svc::build::twoport_report(g1, g2)));
        Bytes bad = twoport(5);
        bad[3] = 0x0A;  // wrong key
        append(s, chunk(0, kMinute, bad));
        Bytes cut = twoport(6);
        cut.resize(cut.size() - 3);  // last subfield runs past the end
        cut[0] = static_cast<uint8_t>(cut.size() >> 8);
        cut[1] = static_cast<uint8_t>(cut.size());
        append(s, chunk(0, kMinute, cut));
        write(tp, "seed-forms-malformed", s);
    }

    // Multiport handler.
    fs::path mp = root / "fuzz_pnpfnmp";
    {
        Bytes s = {0, 0};
        for (uint32_t i = 1; i <= 5; ++i)
            append(s, chunk(0, kMinute, svc::build::multiport_report(mport(1, i))));
        write(mp, "seed-sequence", s);
    }
    {
        Bytes s = {1, 1};  // limit 1
        for (uint32_t i = 1; i <= 3; ++i) {
            append(s, chunk(0, kMinute, svc::build::multiport_report(mport(1, i))));
            append(s, chunk(0, kMinute, svc::build::multiport_report(mport(2, i))));
            append(s, chunk(1, kMinute, svc::build::multiport_report(mport(1, i))));
        }
        auto m = mport(3, 9);
        m.omit = {0x02, 0x05};
        append(s, chunk(2, kMinute, svc::build::multiport_report(m)));
        append(s, chunk(2, kMinute, svc::build::multiport_report(m)));
        write(mp, "seed-ports", s);
    }
    {
        Bytes s = {2, 2 | 8};  // limit 0, bridge 1 in state 4
        append(s, chunk(0, kMinute, svc::build::multiport_report(mport(1, 1))));
        append(s, chunk(0, kMinute, svc::build::multiport_report(mport(1, 2))));     // 5002
        append(s, chunk(0x08, kMinute, svc::build::multiport_report(mport(1, 3))));  // purge all
        append(s,
               chunk(0x70, kMinute, svc::build::multiport_report(mport(1, 4))));  // purge own port
        append(s, chunk(5, kMinute, svc::build::multiport_report(mport(1, 4))));  // unknown bridge
        append(s, chunk(0, kMinute | 1, svc::build::multiport_report(mport(4, 1))));
        append(s, chunk(0, kMinute | 16, svc::build::multiport_report(mport(1, 5))));
        Bytes bad = svc::build::multiport_report(mport(1, 6));
        bad.resize(bad.size() - 2);
        bad[0] = static_cast<uint8_t>(bad.size() >> 8);
        bad[1] = static_cast<uint8_t>(bad.size());
        append(s, chunk(0, kMinute, bad));
        write(mp, "seed-purges-faults", s);
    }

    // Vector parser: mode, occurrence, [table size, table,] report.
    fs::path pa = root / "fuzz_prnpa";
    {
        Bytes s = {0, 1};
        append(s, twoport(100));
        write(pa, "seed-twoport-1", s);
        s = {0, 2};
        append(s, twoport(100));
        write(pa, "seed-twoport-2", s);
        s = {1, 1};
        append(s, svc::build::multiport_report(mport(1, 1)));
        write(pa, "seed-multiport", s);
        // A table of its own: major vector 8509, port information, two subfields.
        const size_t e = 3 + sizeof(void*);
        Bytes table(5 * e, 0);
        const uint8_t ids[5][3] = {
            {0x85, 0x09, 1}, {0x80, 0x03, 2}, {0x40, 0x02, 1}, {0, 0, 0}, {0, 0, 0}};
        for (size_t i = 0; i < 5; ++i)
            for (size_t k = 0; k < 3; ++k) table[i * e + k] = ids[i][k];
        s = {2, 0, static_cast<uint8_t>(table.size())};
        append(s, table);
        append(s, twoport(7));
        write(pa, "seed-own-table", s);
    }
    return 0;
}
