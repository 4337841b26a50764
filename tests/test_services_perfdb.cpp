// The performance database behind DBGET / DBADD: circular logs replaced by
// number, the latest record of a kind across a bridge's ports, the result
// codes, a store that fails, and the records read through their layout.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "host/host_services.h"
#include "services/call_context.h"
#include "services/perfdb.h"
#include "services/record_layout.h"
#include "tests/support.h"

namespace {

namespace db = svc::db;
namespace layout = svc::layout;

std::vector<uint8_t> TwoPort(const char* bridge, uint16_t seq, uint8_t mark) {
    return StoredRecordBytes(db::Kind::TwoPort, bridge, seq, "", mark);
}

std::vector<uint8_t> MultiPort(const char* bridge, const char* port, uint16_t seq, uint8_t mark) {
    return StoredRecordBytes(db::Kind::MultiPort, bridge, seq, port, mark);
}

class PerfDbTest : public HostServicesTest {
protected:
    uint16_t Add(uint16_t number, std::vector<uint8_t> record) {
        return DBADD(number, record.data());
    }

    // DBGET into a buffer with guards behind the record's size; the mark of
    // the record found, or -1 when there is none.
    int Latest(uint16_t number, const char* bridge) {
        const db::Kind kind = number == DB_REC_MULTIPORT ? db::Kind::MultiPort : db::Kind::TwoPort;
        const size_t size = db::record_size(kind);
        std::vector<uint8_t> buf(size + 16, 0xEE);
        const uint16_t rc = DBGET(number, DB_REQ_LATEST, bridge, buf.data());
        for (size_t i = size; i < buf.size(); i++)
            EXPECT_EQ(buf[i], 0xEE) << "byte " << i << " behind the record was written";
        return rc == 0 ? buf[StoredRecordMarkAt(kind)] : -1;
    }

    static std::vector<int> Marks() {
        std::vector<int> marks;
        for (const db::Record& r : db::store()->all()) marks.push_back(StoredRecordMark(r));
        return marks;
    }
};

TEST_F(PerfDbTest, SameNumberReplacesWithinItsLogOnly) {
    ASSERT_EQ(Add(51, TwoPort("BRIDGE01", 1, 10)), 0);
    ASSERT_EQ(Add(51, TwoPort("BRIDGE01", 2, 11)), 0);
    ASSERT_EQ(Add(51, TwoPort("OTHER", 1, 12)), 0);
    ASSERT_EQ(Add(103, MultiPort("BRIDGE01", "400000001234", 1, 13)), 0);  // another kind
    ASSERT_EQ(Add(51, TwoPort("BRIDGE01", 3, 14)), 0);
    EXPECT_EQ(Marks(), (std::vector<int>{10, 11, 12, 13, 14}));

    // The log wraps to number 1 again: the old record 1 of that bridge goes,
    // and the new one stands last in the order of addition.
    ASSERT_EQ(Add(51, TwoPort("BRIDGE01", 1, 15)), 0);
    EXPECT_EQ(Marks(), (std::vector<int>{11, 12, 13, 14, 15}));
    const std::vector<db::Record> all = db::store()->all();
    EXPECT_EQ(all.back().bridge, "BRIDGE01");
    EXPECT_EQ(all.back().seq, 1);
    EXPECT_EQ(all.back().bytes, TwoPort("BRIDGE01", 1, 15));

    // Each port of a multiport bridge is a log of its own.
    ASSERT_EQ(Add(103, MultiPort("BRIDGE01", "400000005678", 1, 16)), 0);
    ASSERT_EQ(Add(103, MultiPort("BRIDGE01", "400000001234", 1, 17)), 0);
    EXPECT_EQ(Marks(), (std::vector<int>{11, 12, 14, 15, 16, 17}));
}

TEST_F(PerfDbTest, GetAnswersTheLatestOfItsKindAcrossPorts) {
    const size_t two = db::kTwoPortRecordSize;
    EXPECT_EQ(Latest(21, "MP1"), -1);
    EXPECT_EQ(DBGET(21, DB_REQ_LATEST, "MP1", std::vector<uint8_t>(two).data()), DB_NO_RECORD);

    Add(103, MultiPort("MP1", "4000000000A1", 1, 1));
    Add(103, MultiPort("MP1", "4000000000B2", 1, 2));
    Add(103, MultiPort("MP1", "4000000000A1", 2, 3));
    Add(51, TwoPort("MP1", 9, 4));  // a two-port record under the same name
    EXPECT_EQ(Latest(103, "MP1"), 3);
    EXPECT_EQ(Latest(21, "MP1"), 4);

    // A replaced record is the most recently added one.
    Add(103, MultiPort("MP1", "4000000000B2", 1, 5));
    EXPECT_EQ(Latest(103, "MP1"), 5);

    // The key is the name up to its terminator, at most 8 characters.
    Add(51, TwoPort("EIGHTCHR", 1, 6));
    EXPECT_EQ(Latest(21, "EIGHTCHR"), 6);
    EXPECT_EQ(Latest(21, "EIGHTCHRS"), 6);
    EXPECT_EQ(Latest(21, "EIGHT"), -1);
    EXPECT_EQ(Latest(21, "mp1"), -1);

    // The record comes back exactly as added.
    std::vector<uint8_t> out(two);
    ASSERT_EQ(DBGET(21, DB_REQ_LATEST, "EIGHTCHR", out.data()), 0);
    EXPECT_EQ(out, TwoPort("EIGHTCHR", 1, 6));
}

TEST_F(PerfDbTest, RequestsItDoesNotKnow) {
    std::vector<uint8_t> rec = TwoPort("B", 1, 1);
    Add(51, rec);
    std::vector<uint8_t> buf(200);
    struct Case {
        const char* what;
        uint16_t rc;
    } cases[] = {
        {"DBGET with the add number", DBGET(51, DB_REQ_LATEST, "B", buf.data())},
        {"DBGET of record 0", DBGET(0, DB_REQ_LATEST, "B", buf.data())},
        {"DBGET with request 11", DBGET(21, 11, "B", buf.data())},
        {"DBGET without key", DBGET(21, DB_REQ_LATEST, nullptr, buf.data())},
        {"DBGET without buffer", DBGET(21, DB_REQ_LATEST, "B", nullptr)},
        {"DBADD with the read number", DBADD(21, rec.data())},
        {"DBADD of record 52", DBADD(52, rec.data())},
        {"DBADD without record", DBADD(51, nullptr)},
    };
    for (const Case& c : cases) EXPECT_EQ(c.rc, DB_UNKNOWN_REQUEST) << c.what;
    EXPECT_EQ(db::store()->all().size(), 1u);
}

// A store that fails, or holds a record of another shape, as a SQLite store
// might: the services pass its code through and copy nothing.
class BrokenStore final : public db::Store {
public:
    uint16_t rc = DB_FAILED;
    std::vector<uint8_t> held;
    uint16_t add(const db::Record&) override { return rc; }
    uint16_t latest(db::Kind, const std::string&, std::vector<uint8_t>& out) override {
        out = held;
        return held.empty() ? rc : 0;
    }
    std::vector<db::Record> all() override { return {}; }
};

TEST_F(PerfDbTest, FailuresPassThrough) {
    Add(51, TwoPort("B", 1, 1));

    // Injected: the next call answers the code and leaves the store alone.
    db::fail_next_add(DB_FAILED);
    EXPECT_EQ(Add(51, TwoPort("B", 2, 2)), DB_FAILED);
    EXPECT_EQ(Marks(), std::vector<int>{1});
    EXPECT_EQ(Add(51, TwoPort("B", 2, 3)), 0);
    db::fail_next_get(DB_FAILED);
    EXPECT_EQ(DBGET(21, DB_REQ_LATEST, "B", std::vector<uint8_t>(db::kTwoPortRecordSize).data()),
              DB_FAILED);
    EXPECT_EQ(Latest(21, "B"), 3);

    BrokenStore broken;
    svc::call_context().store = &broken;
    EXPECT_EQ(Add(51, TwoPort("B", 3, 4)), DB_FAILED);
    EXPECT_EQ(Latest(21, "B"), -1);
    broken.held.assign(100, 0x77);  // a record of the wrong size
    std::vector<uint8_t> out(db::kTwoPortRecordSize, 0xEE);
    EXPECT_EQ(DBGET(21, DB_REQ_LATEST, "B", out.data()), DB_FAILED);
    EXPECT_EQ(out, std::vector<uint8_t>(db::kTwoPortRecordSize, 0xEE));

    svc::call_context().store = nullptr;  // back to the memory store
    EXPECT_EQ(db::store(), &db::memory_store());
    EXPECT_EQ(Latest(21, "B"), 3);
}

TEST_F(PerfDbTest, KeyFieldsFromTheBytes) {
    std::vector<uint8_t> two = TwoPort("EIGHTCHR", 0x1234, 0);
    db::Record r = db::record_from_bytes(db::Kind::TwoPort, two.data());
    EXPECT_EQ(r.bridge, "EIGHTCHR");
    EXPECT_EQ(r.port, "");
    EXPECT_EQ(r.seq, 0x1234);
    EXPECT_EQ(r.bytes, two);

    std::vector<uint8_t> multi = MultiPort("MP", "400000001234", 0xFFFF, 0);
    r = db::record_from_bytes(db::Kind::MultiPort, multi.data());
    EXPECT_EQ(r.bridge, "MP");
    EXPECT_EQ(r.port, "400000001234");
    EXPECT_EQ(r.seq, 0xFFFF);
    EXPECT_EQ(r.bytes, multi);
}

// Every field of both records and of the notification, read through the
// layout, is the member the library wrote: texts up to their first zero,
// numbers with the member's width and sign.  Members not set read as zero.
TEST_F(PerfDbTest, LayoutReadsWhatTheLibraryWrote) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::span<const layout::Field> fields;
        std::map<std::string, std::string> set;  // field -> value shown; the rest read zero
    };
    sPERFDBREC two{};
    std::memcpy(two.achBridgeName, "BRIDGE01", 8);
    std::memcpy(two.achTime, "12:30", 5);
    two.lIntervalSeconds = 0xFFFFFF00u;
    two.chBridgeNum = 'A';
    two.dBcBytesFor1 = 281474976710655.0;
    two.lFramesNRFiltered2 = 7;
    two.usSequenceNo = 0xFFFE;
    two.lTime = 4000000000u;
    sMPPERFDBREC multi{};
    std::memcpy(multi.achBridgeName, "MP", 2);
    std::memcpy(multi.achAdapAddr, "10005A0000A1", 12);
    multi.lIntervalSeconds = -900;
    multi.lbcExplorerOut = -1;
    multi.dnbcExplorerBytes = 281474976710656.0;
    multi.lotherIn = 0x7FFFFFFF;
    multi.usSequenceNo = -2;
    multi.lLongSeconds = -1;
    QAVPD801 note{};
    std::memcpy(note.achBrgName, "BRIDGE01", 8);
    note.dBBytesForwarded1 = 5.0;
    note.ulFramesNotRecFiltered2 = 0x80000000u;
    auto bytes = [](const auto& record) {
        const auto* p = reinterpret_cast<const uint8_t*>(&record);
        return std::vector<uint8_t>(p, p + sizeof record);
    };
    const Case cases[] = {
        {"two-port record",
         bytes(two),
         layout::fields(db::Kind::TwoPort),
         {{"achBridgeName", "BRIDGE01"},
          {"achTime", "12:30"},
          {"lIntervalSeconds", "4294967040"},
          {"chBridgeNum", "A"},
          {"dBcBytesFor1", "281474976710655"},
          {"lFramesNRFiltered2", "7"},
          {"usSequenceNo", "65534"},
          {"lTime", "4000000000"}}},
        {"multiport record",
         bytes(multi),
         layout::fields(db::Kind::MultiPort),
         {{"achBridgeName", "MP"},
          {"achAdapAddr", "10005A0000A1"},
          {"lIntervalSeconds", "-900"},
          {"lbcExplorerOut", "-1"},
          {"dnbcExplorerBytes", "281474976710656"},
          {"lotherIn", "2147483647"},
          {"usSequenceNo", "-2"},
          {"lLongSeconds", "-1"}}},
        {"notification",
         bytes(note),
         layout::notification_fields(),
         {{"achBrgName", "BRIDGE01"},
          {"dBBytesForwarded1", "5"},
          {"ulFramesNotRecFiltered2", "2147483648"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.fields.back().offset + c.fields.back().width, c.bytes.size());
        for (const layout::Field& f : c.fields) {
            const auto it = c.set.find(f.name);
            const std::string zero = f.type == layout::Type::Text ? "" : "0";
            EXPECT_EQ(layout::display(f, c.bytes.data()), it == c.set.end() ? zero : it->second)
                << f.name;
        }
    }
    // The values every record has are read unsigned, whatever the member's sign.
    EXPECT_EQ(layout::seconds(db::Kind::TwoPort, bytes(two).data()), 4000000000u);
    EXPECT_EQ(layout::interval(db::Kind::TwoPort, bytes(two).data()), 0xFFFFFF00u);
    EXPECT_EQ(layout::seconds(db::Kind::MultiPort, bytes(multi).data()), 0xFFFFFFFFu);
    EXPECT_EQ(layout::interval(db::Kind::MultiPort, bytes(multi).data()), uint32_t(-900));
}

}  // namespace
