// The performance database behind DBGET / DBADD: circular logs replaced by
// number, the latest record of a kind across a bridge's ports, the result
// codes, and a store that fails.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/host_services.h"
#include "services/heap.h"
#include "services/perfdb.h"
#include "services/testing.h"

namespace {

namespace db = svc::db;

// A stored record of either kind: the key fields in place, and a mark byte
// in the middle so that two records of one slot can be told apart.
std::vector<uint8_t> TwoPort(const char* bridge, uint16_t seq, uint8_t mark)
{
    std::vector<uint8_t> r(db::kTwoPortRecordSize, 0);
    std::memcpy(r.data(), bridge, strnlen(bridge, 8));
    r[60] = mark;
    r[141] = static_cast<uint8_t>(seq);
    r[142] = static_cast<uint8_t>(seq >> 8);
    return r;
}

std::vector<uint8_t> MultiPort(const char* bridge, const char* port, uint16_t seq, uint8_t mark)
{
    std::vector<uint8_t> r(db::kMultiPortRecordSize, 0);
    std::memcpy(r.data(), bridge, strnlen(bridge, 8));
    std::memcpy(r.data() + 30, port, strnlen(port, 12));
    r[60] = mark;
    r[150] = static_cast<uint8_t>(seq);
    r[151] = static_cast<uint8_t>(seq >> 8);
    return r;
}

class PerfDbTest : public ::testing::Test {
protected:
    void SetUp() override { svc::reset_all(); }
    void TearDown() override { EXPECT_EQ(svc::heap::live_count(), 0u); }

    uint16_t Add(uint16_t number, std::vector<uint8_t> record) { return DBADD(number, record.data()); }

    // DBGET into a buffer with guards behind the record's size; the mark of
    // the record found, or -1 when there is none.
    int Latest(uint16_t number, const char* bridge, size_t size)
    {
        std::vector<uint8_t> buf(size + 16, 0xEE);
        const uint16_t rc = DBGET(number, DB_REQ_LATEST, bridge, buf.data());
        for (size_t i = size; i < buf.size(); i++)
            EXPECT_EQ(buf[i], 0xEE) << "byte " << i << " behind the record was written";
        return rc == 0 ? buf[60] : -1;
    }

    static std::vector<int> Marks()
    {
        std::vector<int> marks;
        for (const db::Record& r : db::store()->all())
            marks.push_back(r.bytes[60]);
        return marks;
    }
};

TEST_F(PerfDbTest, SameNumberReplacesWithinItsLogOnly)
{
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

TEST_F(PerfDbTest, GetAnswersTheLatestOfItsKindAcrossPorts)
{
    const size_t two = db::kTwoPortRecordSize, multi = db::kMultiPortRecordSize;
    EXPECT_EQ(Latest(21, "MP1", two), -1);
    EXPECT_EQ(DBGET(21, DB_REQ_LATEST, "MP1", std::vector<uint8_t>(two).data()), DB_NO_RECORD);

    Add(103, MultiPort("MP1", "4000000000A1", 1, 1));
    Add(103, MultiPort("MP1", "4000000000B2", 1, 2));
    Add(103, MultiPort("MP1", "4000000000A1", 2, 3));
    Add(51, TwoPort("MP1", 9, 4));  // a two-port record under the same name
    EXPECT_EQ(Latest(103, "MP1", multi), 3);
    EXPECT_EQ(Latest(21, "MP1", two), 4);

    // A replaced record is the most recently added one.
    Add(103, MultiPort("MP1", "4000000000B2", 1, 5));
    EXPECT_EQ(Latest(103, "MP1", multi), 5);

    // The key is the name up to its terminator, at most 8 characters.
    Add(51, TwoPort("EIGHTCHR", 1, 6));
    EXPECT_EQ(Latest(21, "EIGHTCHR", two), 6);
    EXPECT_EQ(Latest(21, "EIGHTCHRS", two), 6);
    EXPECT_EQ(Latest(21, "EIGHT", two), -1);
    EXPECT_EQ(Latest(21, "mp1", two), -1);

    // The record comes back exactly as added.
    std::vector<uint8_t> out(two);
    ASSERT_EQ(DBGET(21, DB_REQ_LATEST, "EIGHTCHR", out.data()), 0);
    EXPECT_EQ(out, TwoPort("EIGHTCHR", 1, 6));
}

TEST_F(PerfDbTest, RequestsItDoesNotKnow)
{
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
    for (const Case& c : cases)
        EXPECT_EQ(c.rc, DB_UNKNOWN_REQUEST) << c.what;
    EXPECT_EQ(db::store()->all().size(), 1u);
}

// A store that fails, or holds a record of another shape, as a SQLite store
// might: the services pass its code through and copy nothing.
class BrokenStore final : public db::Store {
public:
    uint16_t rc = DB_FAILED;
    std::vector<uint8_t> held;
    uint16_t add(const db::Record&) override { return rc; }
    uint16_t latest(db::Kind, const std::string&, std::vector<uint8_t>& out) override
    {
        out = held;
        return held.empty() ? rc : 0;
    }
    std::vector<db::Record> all() override { return {}; }
};

TEST_F(PerfDbTest, FailuresPassThrough)
{
    Add(51, TwoPort("B", 1, 1));

    // Injected: the next call answers the code and leaves the store alone.
    db::fail_next_add(DB_FAILED);
    EXPECT_EQ(Add(51, TwoPort("B", 2, 2)), DB_FAILED);
    EXPECT_EQ(Marks(), std::vector<int>{1});
    EXPECT_EQ(Add(51, TwoPort("B", 2, 3)), 0);
    db::fail_next_get(DB_FAILED);
    EXPECT_EQ(DBGET(21, DB_REQ_LATEST, "B", std::vector<uint8_t>(147).data()), DB_FAILED);
    EXPECT_EQ(Latest(21, "B", 147), 3);

    BrokenStore broken;
    db::set_store(&broken);
    EXPECT_EQ(Add(51, TwoPort("B", 3, 4)), DB_FAILED);
    EXPECT_EQ(Latest(21, "B", 147), -1);
    broken.held.assign(100, 0x77);  // a record of the wrong size
    std::vector<uint8_t> out(147, 0xEE);
    EXPECT_EQ(DBGET(21, DB_REQ_LATEST, "B", out.data()), DB_FAILED);
    EXPECT_EQ(out, std::vector<uint8_t>(147, 0xEE));

    db::set_store(nullptr);  // back to the memory store
    EXPECT_EQ(db::store(), &db::memory_store());
    EXPECT_EQ(Latest(21, "B", 147), 3);
}

TEST_F(PerfDbTest, KeyFieldsFromTheBytes)
{
    std::vector<uint8_t> two = TwoPort("EIGHTCHR", 0x1234, 0);
    db::Record r = db::record_from_bytes(db::Kind::TwoPort, two.data());
    EXPECT_EQ(r.bridge, "EIGHTCHR");
    EXPECT_EQ(r.port, "");
    EXPECT_EQ(r.seq, 0x1234);
    EXPECT_EQ(r.bytes.size(), 147u);

    std::vector<uint8_t> multi = MultiPort("MP", "400000001234", 0xFFFF, 0);
    r = db::record_from_bytes(db::Kind::MultiPort, multi.data());
    EXPECT_EQ(r.bridge, "MP");
    EXPECT_EQ(r.port, "400000001234");
    EXPECT_EQ(r.seq, 0xFFFF);
    EXPECT_EQ(r.bytes, multi);
}

}  // namespace
