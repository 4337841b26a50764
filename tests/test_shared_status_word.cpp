// The two handlers side by side: they share the host's status word and
// nothing else.  One purge-all request (bit 0x0040) is honoured by whichever
// handler meets it first, for its own history only; PnPfnReset releases the
// two-port history alone.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "host/host_services.h"
#include "multiport/qavpnmp.h"
#include "services/directory.h"
#include "services/heap.h"
#include "services/perfdb.h"
#include "services/report_builder.h"
#include "services/testing.h"
#include "tests/bridge1_report.h"
#include "tests/support.h"
#include "twoport/qavpnpfn.h"

namespace {

using svc::build::Bytes;

constexpr uint32_t kTwoPort = 0x301;
constexpr uint32_t kMultiPort = 0x401;
const std::array<uint8_t, 6> kAddr1 = {0x10, 0x00, 0x5A, 0x00, 0x00, 0x01};
const std::array<uint8_t, 6> kAddr2 = {0x10, 0x00, 0x5A, 0x00, 0x00, 0x02};

sTIMESTAMP At(uint8_t minute) {
    sTIMESTAMP ts{};
    ts.GbfUserYear = 1992;
    ts.GbfUserMonth = 6;
    ts.GbfUserDay = 15;
    ts.GbfUserHour = 12;
    ts.GbfUserMin = minute;
    return ts;
}

Bytes TwoPortReport(uint32_t frames) { return Bridge1TwoPortReport({.bcFrames = frames}, {}); }

Bytes MultiPortReport(uint32_t frames) {
    svc::build::MultiPortSpec m;
    m.port_id = kAddr1;
    m.segment = 0x0A1;
    m.counters[0] = frames;
    return svc::build::multiport_report(m);
}

class BothHandlers : public ::testing::Test {
protected:
    void SetUp() override {
        PnPfnReset();
        svc::reset_all();
        pFirstRec = nullptr;
        pHeadRec = nullptr;  // their blocks went with the heap reset
        svc::dir::Bridge t;
        t.handle = kTwoPort;
        t.name = "TWOP";
        svc::dir::Port p1, p2;
        p1.handle = 1;
        p1.address = kAddr1;
        p1.segment = 0x0A1;
        p2.handle = 2;
        p2.address = kAddr2;
        p2.segment = 0x0B2;
        t.ports = {p1, p2};
        svc::dir::add(t);
        svc::dir::Bridge m;
        m.handle = kMultiPort;
        m.name = "MULTI";
        svc::dir::add(m);
    }
    void TearDown() override {
        PnPfnReset();
        ReleaseHistory(pHeadRec);  // the multiport history has no reset
        ExpectHeapClean();
    }

    static uint16_t Two(uint32_t frames, uint8_t minute) {
        uint32_t h = kTwoPort;
        sTIMESTAMP ts = At(minute);
        return PnPfn(svc::heap::alloc_copy(TwoPortReport(frames)), &h, &ts);
    }
    static int32_t Multi(uint32_t frames, uint8_t minute) {
        uint32_t h = kMultiPort;
        sTIMESTAMP ts = At(minute);
        return PnPfnMp(svc::heap::alloc_copy(MultiPortReport(frames)), &h, &ts);
    }
    // Stored records of one kind, as (sequence number, first frame counter).
    static std::vector<std::pair<uint16_t, uint32_t>> Stored(svc::db::Kind kind) {
        std::vector<std::pair<uint16_t, uint32_t>> v;
        size_t counter = kind == svc::db::Kind::TwoPort ? 37 : 46;
        for (const svc::db::Record& r : svc::db::memory_store().all()) {
            if (r.kind != kind) continue;
            const uint8_t* b = r.bytes.data() + counter;
            v.emplace_back(r.seq,
                           b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24);
        }
        return v;
    }
};

using Samples = std::vector<std::pair<uint16_t, uint32_t>>;

TEST_F(BothHandlers, OnePurgeRequestServesTheHandlerThatMeetsItFirst) {
    ASSERT_EQ(Two(100, 0), 0);
    ASSERT_EQ(Multi(1000, 0), 0);

    // The multiport report meets the request: its own port starts afresh
    // (a first sample again) and the bit is cleared ...
    GlSysTable.usStatusFlags = 0x0040 | 0x0004;
    ASSERT_EQ(Multi(1500, 1), 0);
    EXPECT_EQ(GlSysTable.usStatusFlags, 0x0004);
    EXPECT_TRUE(Stored(svc::db::Kind::MultiPort).empty());
    // ... while the two-port history keeps its previous sample.
    ASSERT_EQ(Two(130, 1), 0);
    EXPECT_EQ(Stored(svc::db::Kind::TwoPort), (Samples{{1, 30}}));

    // The other way round.
    GlSysTable.usStatusFlags = 0x0040;
    ASSERT_EQ(Two(160, 2), 0);
    EXPECT_EQ(GlSysTable.usStatusFlags, 0);
    EXPECT_EQ(Stored(svc::db::Kind::TwoPort), (Samples{{1, 30}}));
    ASSERT_EQ(Multi(1600, 2), 0);
    EXPECT_EQ(Stored(svc::db::Kind::MultiPort), (Samples{{1, 100}}));

    // PnPfnReset forgets the two-port bridges only.
    PnPfnReset();
    ASSERT_EQ(Two(200, 3), 0);
    EXPECT_EQ(Stored(svc::db::Kind::TwoPort).size(), 1u);
    ASSERT_EQ(Multi(1650, 3), 0);
    EXPECT_EQ(Stored(svc::db::Kind::MultiPort), (Samples{{1, 100}, {2, 50}}));
}

}  // namespace
