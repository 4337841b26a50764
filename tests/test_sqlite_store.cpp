// The SQLite performance database: circular logs, order of addition, the
// latest record per bridge, log times, durability at commit, upgrades, and
// its failures.
#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <thread>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "host/host_services.h"
#include "services/call_context.h"
#include "services/counter_fall.h"
#include "services/perfdb.h"
#include "services/record_layout.h"
#include "services/sqlite/schema.h"
#include "services/sqlite/sqlite_store.h"
#include "services/sqlite/test_seam.h"
#include "services/traffic.h"
#include "tests/cli_support.h"
#include "tests/support.h"

namespace {

namespace fs = std::filesystem;
using svc::db::Kind;
using svc::db::Record;
using svc::sqlite::Mode;
using svc::sqlite::SqliteStore;

std::vector<uint8_t> Bytes(Kind kind, const std::string& bridge, uint16_t seq,
                           const std::string& port = "", uint8_t mark = 0) {
    return StoredRecordBytes(kind, bridge, seq, port, mark);
}

Record Rec(Kind kind, const std::string& bridge, uint16_t seq, const std::string& port = "",
           uint8_t mark = 0) {
    auto b = Bytes(kind, bridge, seq, port, mark);
    return svc::db::record_from_bytes(kind, b.data());
}

template <typename Struct>
Record FromStruct(Kind kind, const Struct& record) {
    return svc::db::record_from_bytes(kind, reinterpret_cast<const uint8_t*>(&record));
}

// The totals the file keeps of each log equal those worked out of its
// records: count, traffic sums without the falls, falls, first and last.
void ExpectFiguresOfTheRecords(SqliteStore& s) {
    std::string error;
    std::vector<SqliteStore::LogFigures> kept;
    ASSERT_TRUE(s.log_figures({}, kept, error)) << error;
    std::map<std::string, SqliteStore::LogFigures> want;
    ASSERT_TRUE(s.each(
        {},
        [&](const Record& r) {
            auto [it, fresh] = want.try_emplace(r.bridge + "/" + r.port);
            auto& f = it->second;
            if (fresh) f.first = r;
            f.last = r;
            f.records++;
            for (unsigned g = 0; g < svc::port_groups(r.kind); g++) {
                if (r.falls & (1u << g)) {
                    f.fallen++;
                    continue;
                }
                const auto t = svc::group_traffic(r.kind, r.bytes.data(), g);
                f.forwarded += t.forwarded;
                f.discarded += t.discarded;
            }
            return true;
        },
        error))
        << error;
    ASSERT_EQ(kept.size(), want.size());
    for (const auto& k : kept) {
        SCOPED_TRACE(k.bridge + "/" + k.port);
        const auto& w = want.at(k.bridge + "/" + k.port);
        EXPECT_EQ(k.records, w.records);
        EXPECT_EQ(k.forwarded, w.forwarded);
        EXPECT_EQ(k.discarded, w.discarded);
        EXPECT_EQ(k.fallen, w.fallen);
        EXPECT_EQ(k.first.bytes, w.first.bytes);
        EXPECT_EQ(k.last.bytes, w.last.bytes);
    }
}

// A log's kept report as the run loop hands it over: handle 7, its
// continuation number taken from the time.
SqliteStore::KeptReport KeptAt(Kind kind, const std::string& bridge, const std::string& port,
                               int64_t t) {
    SqliteStore::KeptReport r;
    r.kind = kind;
    r.bridge = bridge;
    r.port = port;
    r.handle = 7;
    r.time = t;
    r.cont = uint16_t(t % 100);
    return r;
}

// The marks of the records held, in order of addition, once the batch is
// committed.
std::vector<uint8_t> Marks(SqliteStore& s) {
    std::string error;
    EXPECT_TRUE(s.commit(error)) << error;
    std::vector<uint8_t> marks;
    for (const Record& r : s.all()) marks.push_back(StoredRecordMark(r));
    return marks;
}

class SqliteStoreTest : public HostServicesTest {
protected:
    void SetUp() override {
        HostServicesTest::SetUp();
        char tmpl[] = "/tmp/pnpfn-store-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        path_ = (dir_ / "perf.db").string();
    }
    void TearDown() override {
        HostServicesTest::TearDown();
        svc::reset_all();  // the store DBADD uses, should a test stop before unsetting it
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, ec);
        fs::remove_all(dir_, ec);
    }
    // Runs statements in a connection of its own, as another program would.
    void Exec(const std::string& sql) {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    std::unique_ptr<SqliteStore> Open(Mode mode = Mode::ReadWrite) {
        std::string error;
        auto s = SqliteStore::open(path_, error, mode);
        EXPECT_TRUE(s) << error;
        if (s) s->set_report_to_stderr(false);
        return s;
    }
    std::string OpenError(Mode mode = Mode::ReadWrite) {
        std::string error;
        auto s = SqliteStore::open(path_, error, mode);
        EXPECT_FALSE(s);
        return error;
    }
    // Runs one query in a connection of its own; the first column of each row.
    std::vector<std::string> Query(const std::string& sql) {
        sqlite3* db = nullptr;
        std::vector<std::string> rows;
        EXPECT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        while (sqlite3_step(st) == SQLITE_ROW) {
            const unsigned char* t = sqlite3_column_text(st, 0);
            rows.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
        return rows;
    }
    fs::path dir_;
    std::string path_;
};

TEST_F(SqliteStoreTest, KeepsExactBytesInOrderOfAdditionAcrossReopening) {
    auto a = Rec(Kind::TwoPort, "BRIDGE01", 1, "", 0x11);
    auto b = Rec(Kind::MultiPort, "MP1", 1, "10005A0000A1", 0x22);
    auto c = Rec(Kind::TwoPort, "BRIDGE01", 2, "", 0x33);
    {
        auto s = Open();
        for (const Record& r : {a, b, c}) EXPECT_EQ(s->add(r), 0);
        EXPECT_EQ(s->pending(), 3u);
        EXPECT_EQ(s->added(), 0u) << "counts what is committed";
    }  // closing commits
    EXPECT_FALSE(fs::exists(path_ + "-wal")) << "a writer's close folds the WAL into the file";
    auto s = Open(Mode::ReadOnly);
    auto all = s->all();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].bytes, a.bytes);
    EXPECT_EQ(all[1].bytes, b.bytes);
    EXPECT_EQ(all[1].kind, Kind::MultiPort);
    EXPECT_EQ(all[1].port, "10005A0000A1");
    EXPECT_EQ(all[2].bytes, c.bytes);
}

// A log slot is (kind, bridge, port, number): the same number replaces in
// its own log only, and the replacement counts as the latest addition.
TEST_F(SqliteStoreTest, NumberHeldByItsLogIsReplaced) {
    auto s = Open();
    ASSERT_EQ(s->add(Rec(Kind::TwoPort, "B1", 1, "", 1)), 0);
    ASSERT_EQ(s->add(Rec(Kind::TwoPort, "B1", 2, "", 2)), 0);
    ASSERT_EQ(s->add(Rec(Kind::TwoPort, "B2", 1, "", 3)), 0);
    ASSERT_EQ(s->add(Rec(Kind::MultiPort, "B1", 1, "PORTA", 4)), 0);
    ASSERT_EQ(s->add(Rec(Kind::MultiPort, "B1", 1, "PORTB", 5)), 0);
    ASSERT_EQ(s->add(Rec(Kind::TwoPort, "B1", 1, "", 6)), 0);  // wraps onto number 1
    ASSERT_EQ(s->add(Rec(Kind::MultiPort, "B1", 1, "PORTA", 7)), 0);
    EXPECT_EQ(Marks(*s), (std::vector<uint8_t>{2, 3, 5, 6, 7}));
}

// What a live host shows of each log: the commit listener hears each
// committed record with its log's count, never a record of a failed or
// pending batch; the summaries give each log's count and newest record, the
// same from the writer and, after reopening, from a reader.
TEST_F(SqliteStoreTest, CommittedRecordsAndLogSummaries) {
    struct Heard {
        std::string bridge, port;
        uint8_t mark;
        size_t log_records;
        bool operator==(const Heard&) const = default;
    };
    std::vector<Heard> heard;
    auto expect_summaries = [](SqliteStore& s, const std::vector<Heard>& want) {
        std::vector<SqliteStore::LogSummary> got;
        std::string error;
        ASSERT_TRUE(s.log_summaries(got, error)) << error;
        std::vector<Heard> seen;
        for (const auto& l : got)
            seen.push_back({l.bridge, l.port, StoredRecordMark(l.newest), l.records});
        std::sort(seen.begin(), seen.end(), [](const Heard& a, const Heard& b) {
            return a.bridge + a.port < b.bridge + b.port;
        });
        EXPECT_EQ(seen, want);
    };
    {
        auto s = Open();
        s->set_commit_listener([&](const SqliteStore::CommittedRecord& r) {
            heard.push_back({std::string(r.bridge), std::string(r.port),
                             StoredRecordMark(svc::db::record_from_bytes(r.kind, r.bytes)),
                             r.log_records});
        });
        ASSERT_EQ(s->add(Rec(Kind::TwoPort, "B1", 1, "", 1)), 0);
        ASSERT_EQ(s->add(Rec(Kind::TwoPort, "B1", 2, "", 2)), 0);
        ASSERT_EQ(s->add(Rec(Kind::MultiPort, "M1", 1, "PORTA", 3)), 0);
        EXPECT_TRUE(heard.empty()) << "nothing is heard before the commit";
        std::string error;
        ASSERT_TRUE(s->commit(error)) << error;
        EXPECT_EQ(heard,
                  (std::vector<Heard>{{"B1", "", 1, 2}, {"B1", "", 2, 2}, {"M1", "PORTA", 3, 1}}));
        heard.clear();
        ASSERT_EQ(s->add(Rec(Kind::TwoPort, "B1", 1, "", 4)), 0);  // replaces number 1
        ASSERT_TRUE(s->commit(error)) << error;
        EXPECT_EQ(heard, (std::vector<Heard>{{"B1", "", 4, 2}}));
        expect_summaries(*s, {{"B1", "", 4, 2}, {"M1", "PORTA", 3, 1}});
    }
    auto r = Open(Mode::ReadOnly);
    expect_summaries(*r, {{"B1", "", 4, 2}, {"M1", "PORTA", 3, 1}});
}

TEST_F(SqliteStoreTest, LatestIsTheBridgesMostRecentRecordOfTheKindWhicheverPort) {
    auto s = Open();
    std::vector<uint8_t> out;
    EXPECT_EQ(s->latest(Kind::TwoPort, "B1", out), DB_NO_RECORD);
    ASSERT_EQ(s->add(Rec(Kind::MultiPort, "B1", 5, "PORTA", 1)), 0);
    ASSERT_EQ(s->add(Rec(Kind::MultiPort, "B1", 3, "PORTB", 2)), 0);
    ASSERT_EQ(s->add(Rec(Kind::MultiPort, "B2", 9, "PORTA", 3)), 0);
    ASSERT_EQ(s->latest(Kind::MultiPort, "B1", out), 0);
    EXPECT_EQ(out, Bytes(Kind::MultiPort, "B1", 3, "PORTB", 2));
    EXPECT_EQ(s->latest(Kind::TwoPort, "B1", out), DB_NO_RECORD) << "kinds keep separate logs";
    EXPECT_EQ(s->latest(Kind::MultiPort, "B", out), DB_NO_RECORD) << "names match whole";
}

// The services the library calls, with the SQLite store behind them.
TEST_F(SqliteStoreTest, ServesDbaddAndDbget) {
    auto s = Open();
    svc::call_context().store = s.get();
    auto two = Bytes(Kind::TwoPort, "BRIDGE01", 7, "", 9);
    auto mp = Bytes(Kind::MultiPort, "MPBRIDGE", 40000, "10005A0000A1", 8);
    EXPECT_EQ(DBADD(DB_REC_TWOPORT_ADD, two.data()), 0);
    EXPECT_EQ(DBADD(DB_REC_MULTIPORT, mp.data()), 0);
    std::vector<uint8_t> got(two.size(), 0xEE);
    EXPECT_EQ(DBGET(DB_REC_TWOPORT_GET, DB_REQ_LATEST, "BRIDGE01", got.data()), 0);
    EXPECT_EQ(got, two);
    got.assign(mp.size(), 0xEE);
    EXPECT_EQ(DBGET(DB_REC_MULTIPORT, DB_REQ_LATEST, "MPBRIDGE", got.data()), 0);
    EXPECT_EQ(got, mp);
    EXPECT_EQ(DBGET(DB_REC_TWOPORT_GET, DB_REQ_LATEST, "NOSUCH", got.data()), DB_NO_RECORD);
    EXPECT_EQ(DBADD(77, two.data()), DB_UNKNOWN_REQUEST);
    svc::call_context().store = nullptr;
    s.reset();
    EXPECT_EQ(Query("SELECT seq FROM records WHERE kind = 'multiport'"),
              std::vector<std::string>{"40000"})
        << "the log number, read unsigned";
}

// The columns are the library's fields, read from the stored bytes.
TEST_F(SqliteStoreTest, ColumnsHoldTheDecodedFields) {
    sPERFDBREC two;
    std::memcpy(&two, Bytes(Kind::TwoPort, "BRIDGE01", 4).data(), sizeof two);
    two.dBcBytesFor1 = 65536.0;
    two.lBcFramesFor2 = 0xFFFFFFFF;
    sMPPERFDBREC multi;
    std::memcpy(&multi, Bytes(Kind::MultiPort, "MP", 2, "ADDR").data(), sizeof multi);
    multi.lbcExplorerOut = -1;  // signed: reads -1
    {
        auto s = Open();
        ASSERT_EQ(s->add(FromStruct(Kind::TwoPort, two)), 0);
        ASSERT_EQ(s->add(FromStruct(Kind::MultiPort, multi)), 0);
    }
    EXPECT_EQ(
        Query("SELECT bridge || '/' || seq || '/' || interval || '/' || dBcBytesFor1 || '/' || "
              "lBcFramesFor2 || '/' || typeof(lbcExplorerOut) FROM records WHERE kind = 'twoport'"),
        std::vector<std::string>{"BRIDGE01/4/900/65536.0/4294967295/null"});
    EXPECT_EQ(Query("SELECT port || '/' || lbcExplorerOut FROM multiport_records"),
              std::vector<std::string>{"ADDR/-1"});
    EXPECT_EQ(Query("SELECT count(*) FROM twoport_records"), std::vector<std::string>{"1"});
}

TEST_F(SqliteStoreTest, CommitIsTheDurablePoint) {
    auto s = Open();
    ASSERT_EQ(s->add(Rec(Kind::TwoPort, "B1", 1)), 0);
    ASSERT_EQ(s->add(Rec(Kind::TwoPort, "B1", 2)), 0);
    EXPECT_EQ(s->pending(), 2u);
    EXPECT_EQ(Query("SELECT count(*) FROM records"), std::vector<std::string>{"0"});
    std::string error;
    ASSERT_TRUE(s->commit(error)) << error;
    EXPECT_EQ(s->pending(), 0u);
    EXPECT_EQ(Query("SELECT count(*) FROM records"), std::vector<std::string>{"2"});
}

TEST_F(SqliteStoreTest, RefusesFilesThatAreNotItsDatabase) {
    { std::ofstream(path_) << "this is not a database, only some text that is long enough\n"; }
    std::string e = OpenError();
    EXPECT_NE(e.find(path_), std::string::npos) << e;
    EXPECT_NE(e.find("not a database"), std::string::npos) << e;

    fs::remove(path_);
    Exec("CREATE TABLE t (x)");
    e = OpenError();
    EXPECT_NE(e.find("not a performance database"), std::string::npos) << e;

    fs::remove(path_);
    e = OpenError(Mode::ReadOnly);
    EXPECT_NE(e.find(path_), std::string::npos) << e;
    EXPECT_FALSE(fs::exists(path_)) << "a reader creates nothing";
}

TEST_F(SqliteStoreTest, UnwritablePlacesAreNamed) {
    path_ = (dir_ / "no-such-folder" / "perf.db").string();
    std::string e = OpenError();
    EXPECT_NE(e.find(path_), std::string::npos) << e;
    EXPECT_NE(e.find("unable to open"), std::string::npos) << e;
}

TEST_F(SqliteStoreTest, ReadOnlyFileIsRefusedForWriting) {
    { auto s = Open(); }
    chmod(path_.c_str(), 0444);
    chmod(dir_.c_str(), 0755);
    const int status = RunAsNobody([&] {
        std::string e;
        auto s = SqliteStore::open(path_, e);
        return !s && e.find("cannot be written") != std::string::npos ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << "opened for writing, or refused for another reason";
}

// A lock another program holds past the busy timeout: the commit fails,
// naming the file and the lock, its batch is not in the file, and the store
// answers 1202 from then on.
// A commit that fails for another reason than the lock or the disk (here a
// trigger another program put in, which refuses every record) loses its
// batch and ends the store.
TEST_F(SqliteStoreTest, FailedCommitLosesItsBatchAndEndsTheStore) {
    auto s = Open();
    ASSERT_EQ(s->add(Rec(Kind::TwoPort, "B1", 1, "", 1)), 0);
    std::string error;
    ASSERT_TRUE(s->commit(error)) << error;
    Exec(
        "CREATE TRIGGER refuse BEFORE INSERT ON record_bytes BEGIN SELECT RAISE(ABORT, "
        "'refused by a trigger'); END");
    EXPECT_EQ(s->add(Rec(Kind::TwoPort, "B1", 2, "", 2)), 0) << "the batch is in memory";
    EXPECT_FALSE(s->commit(error));
    EXPECT_EQ(s->commit_failure(), svc::sqlite::CommitFailure::Other);
    EXPECT_NE(error.find(path_), std::string::npos) << error;
    EXPECT_NE(error.find("refused by a trigger"), std::string::npos) << error;
    EXPECT_TRUE(s->failed());
    EXPECT_EQ(s->pending(), 0u);
    EXPECT_EQ(s->add(Rec(Kind::TwoPort, "B1", 3, "", 3)), DB_FAILED);
    std::vector<uint8_t> out;
    EXPECT_EQ(s->latest(Kind::TwoPort, "B1", out), DB_FAILED);
    EXPECT_FALSE(s->commit(error));
    s.reset();
    EXPECT_EQ(Query("SELECT seq FROM records"), std::vector<std::string>{"1"});
}

// Every row of the store's tables, as text: two files that store the same
// give the same.
std::string DumpTables(const std::string& path) {
    sqlite3* db = nullptr;
    std::string out;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    for (const char* table :
         {"record_bytes ORDER BY id", "logs ORDER BY id", "log_slots ORDER BY log, block"}) {
        sqlite3_stmt* st = nullptr;
        const std::string sql = std::string("SELECT * FROM ") + table;
        EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        out += table;
        out += '\n';
        while (sqlite3_step(st) == SQLITE_ROW) {
            for (int c = 0; c < sqlite3_column_count(st); c++) {
                const auto* b = static_cast<const uint8_t*>(sqlite3_column_blob(st, c));
                for (int k = 0; b && k < sqlite3_column_bytes(st, c); k++) {
                    char hex[3];
                    std::snprintf(hex, sizeof hex, "%02x", b[k]);
                    out += hex;
                }
                out += sqlite3_column_type(st, c) == SQLITE_NULL ? "|N" : "|";
            }
            out += '\n';
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return out;
}

// A commit that the lock or the disk stops is rolled back with the store's
// index as it was: the same batch, written again, stores what a store that
// never failed stores, to the byte, and later batches go on from there.
// The batch that fails replaces rows (a log's first among them), starts a
// log and records report times, so an index ahead of the file would show.
// Failed by another program's write lock (held past the busy timeout) and,
// after every write of the batch, at COMMIT itself.
TEST_F(SqliteStoreTest, CommitStoppedByTheLockOrTheDiskWritesTheSameBatchAgain) {
    using svc::sqlite::CommitFailure;
    struct Case {
        const char* name;
        CommitFailure as;
        bool by_lock;
    };
    const Case cases[] = {{"lock held by another program", CommitFailure::Busy, true},
                          {"busy at COMMIT", CommitFailure::Busy, false},
                          {"locked at COMMIT", CommitFailure::Locked, false},
                          {"disk full at COMMIT", CommitFailure::Full, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ref_path = (dir_ / "reference.db").string();
        fs::remove(path_);
        fs::remove(ref_path);
        std::string error;
        auto s = Open();
        auto ref = SqliteStore::open(ref_path, error);
        ASSERT_TRUE(ref) << error;
        std::vector<SqliteStore*> both = {s.get(), ref.get()};
        auto took = [&](Kind kind, const std::string& bridge, const std::string& port, int64_t t) {
            for (SqliteStore* st : both)
                st->took(KeptAt(kind, bridge, port, t), {0x01, uint8_t(t)}, 4);
        };
        // A log of four numbers wraps: 1 2 3 4, then 1 2 again.
        for (uint16_t seq = 1; seq <= 4; seq++)
            for (SqliteStore* st : both)
                ASSERT_EQ(st->add(Rec(Kind::TwoPort, "B1", seq, "", seq)), 0);
        took(Kind::TwoPort, "B1", "", 100);
        for (SqliteStore* st : both) ASSERT_TRUE(st->commit(error)) << error;

        for (uint16_t seq = 1; seq <= 2; seq++)
            for (SqliteStore* st : both)
                ASSERT_EQ(st->add(Rec(Kind::TwoPort, "B1", seq, "", uint8_t(10 + seq))), 0);
        for (SqliteStore* st : both)
            ASSERT_EQ(st->add(Rec(Kind::MultiPort, "M1", 200, "PORTA", 20)), 0);
        took(Kind::TwoPort, "B1", "", 200);
        took(Kind::MultiPort, "M1", "PORTA", 201);
        for (SqliteStore* st : both) st->forget_kept(Kind::TwoPort, "B1", "");
        ASSERT_TRUE(ref->commit(error)) << error;

        sqlite3* other = nullptr;
        if (c.by_lock) {
            s->set_busy_timeout(50);
            ASSERT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        } else {
            svc::sqlite::StoreTestSeam::fail_commits(*s, 2, c.as);
        }
        for (int tries = 0; tries < 2; tries++) {
            EXPECT_FALSE(s->commit(error));
            EXPECT_EQ(s->commit_failure(), c.as);
            EXPECT_NE(error.find(path_), std::string::npos) << error;
            EXPECT_FALSE(s->failed());
            EXPECT_EQ(s->pending(), 3u) << "the batch is kept";
            EXPECT_EQ(s->added(), 4u);
            std::vector<uint8_t> out;
            EXPECT_EQ(s->latest(Kind::TwoPort, "B1", out), 0) << "DBGET answers with the batch";
            EXPECT_EQ(StoredRecordMark(svc::db::record_from_bytes(Kind::TwoPort, out.data())), 12);
            EXPECT_EQ(s->newest(Kind::MultiPort, "M1", "PORTA"), 201);
        }
        if (other) {
            sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
            sqlite3_close(other);
        }
        ASSERT_TRUE(s->commit(error)) << error;
        EXPECT_EQ(s->commit_failure(), CommitFailure::None);
        EXPECT_EQ(s->added(), 7u);
        EXPECT_EQ(s->pending(), 0u);

        for (SqliteStore* st : both) {
            ASSERT_EQ(st->add(Rec(Kind::TwoPort, "B1", 3, "", 30)), 0);
            ASSERT_EQ(st->add(Rec(Kind::MultiPort, "M1", 201, "PORTA", 31)), 0);
            ASSERT_TRUE(st->commit(error)) << error;
        }
        ExpectFiguresOfTheRecords(*s);
        std::vector<SqliteStore::LogState> a, b;
        ASSERT_TRUE(s->log_states(a, error)) << error;
        ASSERT_TRUE(ref->log_states(b, error)) << error;
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); i++) {
            EXPECT_EQ(a[i].records, b[i].records);
            EXPECT_EQ(a[i].newest, b[i].newest);
            EXPECT_EQ(a[i].kept, b[i].kept);
        }
        EXPECT_EQ(s->kept_reports().size(), ref->kept_reports().size());
        s.reset();
        ref.reset();
        EXPECT_EQ(DumpTables(path_), DumpTables(ref_path));
        EXPECT_EQ(Query("SELECT group_concat(seq) FROM (SELECT seq FROM records ORDER BY id)"),
                  std::vector<std::string>{"4,1,2,200,3,201"});
    }
}

// A sealed batch written on another thread while the next one is added:
// the next batch sees the sealed one's times and kept reports before it is
// committed, a retryable failure of the sealed one writes it again as it
// is, and the file ends as that of one commit of everything in order.
TEST_F(SqliteStoreTest, SealedBatchWrittenOnAnotherThreadWhileTheNextOneFills) {
    using svc::sqlite::CommitFailure;
    const std::string ref_path = (dir_ / "reference.db").string();
    std::string error;
    auto s = Open();
    auto ref = SqliteStore::open(ref_path, error);
    ASSERT_TRUE(ref) << error;
    std::vector<SqliteStore*> both = {s.get(), ref.get()};
    for (uint16_t seq = 1; seq <= 4; seq++)
        for (SqliteStore* st : both) ASSERT_EQ(st->add(Rec(Kind::TwoPort, "B1", seq, "", seq)), 0);
    for (SqliteStore* st : both) st->took(KeptAt(Kind::TwoPort, "B1", "", 100), {1, 100}, 4);

    ASSERT_TRUE(s->seal());
    svc::sqlite::StoreTestSeam::fail_commits(*s, 1, CommitFailure::Busy);
    auto write = [&]() -> SqliteStore::WriteOutcome {
        SqliteStore::WriteOutcome o;
        std::thread t([&] { o = s->write_sealed(); });
        // The next batch, meanwhile: a number the sealed batch holds, a log
        // the index does not have yet, a time and a purge.
        for (SqliteStore* st : both) {
            EXPECT_EQ(st->add(Rec(Kind::TwoPort, "B1", 1, "", 11)), 0);
            EXPECT_EQ(st->add(Rec(Kind::MultiPort, "M1", 200, "PORTA", 20)), 0);
            st->took(KeptAt(Kind::MultiPort, "M1", "PORTA", 201), {2, 201}, 8);
        }
        EXPECT_EQ(s->newest(Kind::TwoPort, "B1", ""), 100) << "the sealed batch's time";
        EXPECT_EQ(s->newest(Kind::MultiPort, "M1", "PORTA"), 201);
        for (SqliteStore* st : both) st->forget_kept(Kind::TwoPort, "B1", "");
        SqliteStore::KeptReport r;
        EXPECT_FALSE(s->kept(Kind::TwoPort, "B1", "", r)) << "forgotten by the next batch";
        t.join();
        return o;
    };
    SqliteStore::WriteOutcome first = write();
    EXPECT_FALSE(s->finish_sealed(first, error));
    EXPECT_EQ(s->commit_failure(), CommitFailure::Busy);
    EXPECT_TRUE(s->sealed()) << "kept for another try";
    EXPECT_EQ(s->added(), 0u);
    // The second try, while more of the next batch comes.
    SqliteStore::WriteOutcome second;
    {
        std::thread t([&] { second = s->write_sealed(); });
        for (SqliteStore* st : both) ASSERT_EQ(st->add(Rec(Kind::TwoPort, "B2", 1, "", 30)), 0);
        t.join();
    }
    ASSERT_TRUE(s->finish_sealed(second, error)) << error;
    EXPECT_EQ(s->added(), 4u);
    EXPECT_EQ(s->pending(), 3u);
    ASSERT_TRUE(s->commit(error)) << error;
    ASSERT_TRUE(ref->commit(error)) << error;
    EXPECT_EQ(s->added(), 7u);
    ExpectFiguresOfTheRecords(*s);
    s.reset();
    ref.reset();
    EXPECT_EQ(DumpTables(path_), DumpTables(ref_path));
}

// Rows edited by hand into something no record is: named, never read past.
// A writer refuses the file, since it cannot tell which log such a row is in.
TEST_F(SqliteStoreTest, MisshapenRowsAreReportedNotRead) {
    {
        auto s = Open();
        ASSERT_EQ(s->add(Rec(Kind::TwoPort, "B1", 1)), 0);
    }
    Exec("UPDATE record_bytes SET raw = x'0102'");
    std::string e = OpenError();
    EXPECT_NE(e.find("record 1 holds 2 bytes"), std::string::npos) << e;
    auto s = Open(Mode::ReadOnly);
    std::string error;
    EXPECT_FALSE(s->each(
        {}, [](const Record&) { return true; }, error));
    EXPECT_NE(error.find("record 1 holds 2 bytes"), std::string::npos) << error;
}

// Every column of the views reads what the record layout reads, for both
// kinds, over records of random bytes (whole-number doubles, as stored).
TEST_F(SqliteStoreTest, ViewColumnsReadTheBytesAsTheLayoutDoes) {
    uint64_t x = 0x9E3779B97F4A7C15u;
    auto next = [&] {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        return x;
    };
    std::vector<Record> recs;
    for (int i = 0; i < 40; i++) {
        Kind kind = i % 2 ? Kind::MultiPort : Kind::TwoPort;
        std::vector<uint8_t> b(svc::layout::record_size(kind));
        for (auto& c : b) c = uint8_t(next());
        for (const auto& f : svc::layout::fields(kind)) {
            uint8_t* p = b.data() + f.offset;
            if (f.type == svc::layout::Type::Text) {
                for (unsigned k = 0; k < f.width; k++) p[k] = uint8_t(0x21 + next() % 94);
                if (next() % 2) p[next() % f.width] = 0;  // stops early
            } else if (f.type == svc::layout::Type::F64) {
                // 0, 1, 2^48 and random whole numbers of up to 48 bits.
                uint64_t v = i == 0   ? 0
                             : i == 2 ? 1
                             : i == 4 ? (1ull << 48)
                                      : next() >> (16 + next() % 48);
                double d = double(v);
                std::memcpy(p, &d, 8);
            }
        }
        recs.push_back(svc::db::record_from_bytes(kind, b.data()));
    }
    {
        auto s = Open();
        for (const Record& r : recs) ASSERT_EQ(s->add(r), 0);
    }
    for (Kind kind : {Kind::TwoPort, Kind::MultiPort}) {
        std::string view = std::string(svc::layout::kind_name(kind)) + "_records";
        for (const auto& f : svc::layout::fields(kind)) {
            auto got = Query(std::string("SELECT ") + f.name + " FROM " + view + " ORDER BY id");
            std::vector<std::string> want;
            for (const Record& r : recs) {
                if (r.kind != kind) continue;
                const uint8_t* rec = r.bytes.data();
                if (f.type == svc::layout::Type::Text) {
                    const char* t = reinterpret_cast<const char*>(rec + f.offset);
                    want.emplace_back(t, strnlen(t, f.width));
                } else if (f.type == svc::layout::Type::F64) {
                    char buf[64];
                    std::snprintf(buf, sizeof buf, "%.1f", svc::layout::real(f, rec));
                    want.push_back(buf);
                } else {
                    want.push_back(svc::layout::display(f, rec));
                }
            }
            EXPECT_EQ(got, want) << f.name;
        }
        std::vector<std::string> want;
        for (const Record& r : recs)
            if (r.kind == kind)
                want.push_back(r.bridge + "/" + r.port + "/" + std::to_string(r.seq) + "/" +
                               std::to_string(svc::layout::seconds(kind, r.bytes.data())) + "/" +
                               std::to_string(svc::layout::interval(kind, r.bytes.data())));
        EXPECT_EQ(Query("SELECT bridge || '/' || port || '/' || seq || '/' || seconds || '/' || "
                        "interval FROM " +
                        view + " ORDER BY id"),
                  want);
    }
}

// Another program's records, committed between two batches: the slots are
// read again, so its record is replaced, not doubled, and counts as latest.
TEST_F(SqliteStoreTest, RecordsAddedByAnotherProgramKeepTheirSlots) {
    auto s = Open();
    ASSERT_EQ(s->add(Rec(Kind::TwoPort, "B1", 1, "", 1)), 0);
    std::string error;
    ASSERT_TRUE(s->commit(error)) << error;
    {
        std::string e2;
        auto other = SqliteStore::open(path_, e2);
        ASSERT_TRUE(other) << e2;
        ASSERT_EQ(other->add(Rec(Kind::TwoPort, "B1", 2, "", 2)), 0);
        ASSERT_EQ(other->add(Rec(Kind::TwoPort, "B1", 1, "", 3)), 0);
    }
    std::vector<uint8_t> out;
    ASSERT_EQ(s->latest(Kind::TwoPort, "B1", out), 0);
    EXPECT_EQ(out, Bytes(Kind::TwoPort, "B1", 1, "", 3));
    ASSERT_EQ(s->add(Rec(Kind::TwoPort, "B1", 2, "", 4)), 0);
    EXPECT_EQ(Marks(*s), (std::vector<uint8_t>{3, 4}));
}

// SQLite refusing a step of the batch (a trigger stands in for a full
// disk): the whole batch is rolled back, so each slot keeps its committed
// record, and the logs and slots their committed state.
TEST_F(SqliteStoreTest, RefusedBatchLeavesTheFileAsCommitted) {
    std::string error;
    {
        auto s = Open();
        ASSERT_EQ(s->add(Rec(Kind::TwoPort, "B1", 1, "", 1)), 0);
        ASSERT_TRUE(s->commit(error)) << error;
        const std::string mark_sql =
            "substr(NEW.raw, " + std::to_string(StoredRecordMarkAt(Kind::TwoPort) + 1) + ", 1)";
        Exec("CREATE TRIGGER no_ee BEFORE INSERT ON record_bytes WHEN " + mark_sql +
             " = x'EE' BEGIN SELECT RAISE(ABORT, 'refused'); END;");
        ASSERT_EQ(s->add(Rec(Kind::TwoPort, "B2", 1, "", 2)), 0);
        ASSERT_EQ(s->add(Rec(Kind::TwoPort, "B1", 1, "", 0xEE)), 0);
        EXPECT_FALSE(s->commit(error));
        EXPECT_NE(error.find("refused"), std::string::npos) << error;
    }
    Exec("DROP TRIGGER no_ee");
    EXPECT_EQ(Query("SELECT bridge || ' ' || records FROM logs"), std::vector<std::string>{"B1 1"});
    EXPECT_EQ(Query("SELECT count(*) FROM log_slots"), std::vector<std::string>{"1"});
    auto s = Open();
    EXPECT_EQ(Marks(*s), (std::vector<uint8_t>{1}));
    ASSERT_EQ(s->add(Rec(Kind::TwoPort, "B1", 1, "", 3)), 0);
    ASSERT_EQ(s->add(Rec(Kind::TwoPort, "B2", 1, "", 4)), 0);
    EXPECT_EQ(Marks(*s), (std::vector<uint8_t>{3, 4}));
}

// Each log's slots and totals are kept beside the records as they are added
// and replaced, so one log's or one bridge's records are read without the
// others: in order of addition, from any row on.
TEST_F(SqliteStoreTest, LogsAndSlotsAreKeptBesideTheRecords) {
    {
        auto s = Open();
        ASSERT_EQ(s->add(Rec(Kind::TwoPort, "B1", 1, "", 1)), 0);
        ASSERT_EQ(s->add(Rec(Kind::MultiPort, "M1", 1, "PORTA", 2)), 0);
        ASSERT_EQ(s->add(Rec(Kind::MultiPort, "M1", 1, "PORTB", 3)), 0);
        std::string error;
        ASSERT_TRUE(s->commit(error)) << error;
        ASSERT_EQ(s->add(Rec(Kind::TwoPort, "B1", 1, "", 4)), 0);  // replaces number 1
        ASSERT_EQ(s->add(Rec(Kind::TwoPort, "B1", 2, "", 5)), 0);
        ASSERT_TRUE(s->commit(error)) << error;
        ASSERT_EQ(s->add(Rec(Kind::TwoPort, "B1", 3, "", 6)), 0);
        ASSERT_EQ(s->add(Rec(Kind::MultiPort, "M1", 2, "PORTB", 7)), 0);
        ASSERT_EQ(s->add(Rec(Kind::MultiPort, "M1", 2, "PORTA", 8)), 0);
        ASSERT_EQ(s->add(Rec(Kind::MultiPort, "M1", 1, "PORTB", 9)), 0);  // replaces mark 3
    }
    EXPECT_EQ(Query("SELECT kind || ' ' || bridge || ' ' || port || ' ' || records || ' ' || "
                    "last_id FROM logs ORDER BY id"),
              (std::vector<std::string>{"twoport B1  3 6", "multiport M1 PORTA 2 8",
                                        "multiport M1 PORTB 2 9"}));
    EXPECT_EQ(Query("SELECT id || ' ' || kind || ' ' || bridge || ' ' || port || ' ' || seq FROM "
                    "records ORDER BY id"),
              (std::vector<std::string>{
                  "2 multiport M1 PORTA 1", "4 twoport B1  1", "5 twoport B1  2", "6 twoport B1  3",
                  "7 multiport M1 PORTB 2", "8 multiport M1 PORTA 2", "9 multiport M1 PORTB 1"}));
    EXPECT_EQ(
        Query("SELECT l.bridge || ' ' || l.port || ' ' || s.block || ' ' || length(s.ids) FROM "
              "log_slots AS s JOIN logs AS l ON l.id = s.log ORDER BY l.id"),
        (std::vector<std::string>{"B1  0 1024", "M1 PORTA 0 1024", "M1 PORTB 0 1024"}));
    EXPECT_EQ(Query("SELECT bridge || ' ' || port || ' ' || first_id FROM logs ORDER BY id"),
              (std::vector<std::string>{"B1  4", "M1 PORTA 2", "M1 PORTB 7"}))
        << "a log's first row follows the replacement of its oldest";
    auto r = Open(Mode::ReadOnly);
    std::string error;
    // A bridge of several logs: their records merged in order of addition,
    // from any row on.
    auto marks_of = [&](const std::string& bridge, int64_t min_id) {
        svc::sqlite::Filter f;
        f.bridge = bridge;
        f.min_id = min_id;
        std::vector<int> marks;
        EXPECT_TRUE(r->each(
            f,
            [&](const Record& rec) {
                marks.push_back(StoredRecordMark(rec));
                return true;
            },
            error))
            << error;
        return marks;
    };
    EXPECT_EQ(marks_of("M1", 0), (std::vector<int>{2, 7, 8, 9}));
    EXPECT_EQ(marks_of("M1", 8), (std::vector<int>{8, 9}));
    EXPECT_EQ(marks_of("B1", 5), (std::vector<int>{5, 6}));
    std::vector<SqliteStore::LogName> logs;
    ASSERT_TRUE(r->logs("M1", 10, logs, error)) << error;
    ASSERT_EQ(logs.size(), 2u);
    EXPECT_EQ(logs[0].port + " " + logs[1].port, "PORTA PORTB");
}

// The totals kept per log follow every record added, replaced (its traffic
// taken off), fallen, and added by another program, across commits and
// reopening.
TEST_F(SqliteStoreTest, KeptTotalsFollowTheRecords) {
    uint8_t mark = 0;
    auto traffic = [&](Kind kind, const std::string& bridge, uint16_t seq, const std::string& port,
                       uint32_t frames, bool fall) {
        Record r = Rec(kind, bridge, seq, port, ++mark);
        if (kind == Kind::TwoPort) {
            PutLe(r.bytes, offsetof(sPERFDBREC, lIntervalSeconds), 900, 4);
            PutLe(r.bytes, offsetof(sPERFDBREC, lBcFramesFor1), frames, 4);
            PutLe(r.bytes, offsetof(sPERFDBREC, lFramesDiscOther2), frames / 7, 4);
            if (fall) PutLe(r.bytes, offsetof(sPERFDBREC, lBcFramesFor2), 0xFFFFFF00u, 4);
        } else {
            PutLe(r.bytes, offsetof(sMPPERFDBREC, lIntervalSeconds), 900, 4);
            PutLe(r.bytes, offsetof(sMPPERFDBREC, lnbcFramesOut), frames, 4);
            PutLe(r.bytes, offsetof(sMPPERFDBREC, lotherIn), frames / 3, 4);
            if (fall) PutLe(r.bytes, offsetof(sMPPERFDBREC, lbcExplorerOut), 0xFFFFFF00u, 4);
        }
        return r;
    };
    std::string error;
    {
        auto s = Open();
        for (uint16_t seq = 1; seq <= 3; seq++) {
            ASSERT_EQ(s->add(traffic(Kind::TwoPort, "B1", seq, "", 1000u * seq, seq == 2)), 0);
            ASSERT_EQ(s->add(traffic(Kind::MultiPort, "M1", seq, "PORTA", 500u * seq, false)), 0);
        }
        ASSERT_TRUE(s->commit(error)) << error;
        ExpectFiguresOfTheRecords(*s);
        // Number 2 of B1, which fell, and number 1 of PORTA are replaced.
        ASSERT_EQ(s->add(traffic(Kind::TwoPort, "B1", 2, "", 4000000000u, false)), 0);
        ASSERT_EQ(s->add(traffic(Kind::MultiPort, "M1", 1, "PORTA", 7, true)), 0);
        ASSERT_EQ(s->add(traffic(Kind::MultiPort, "M1", 1, "PORTB", 9, false)), 0);
        ASSERT_TRUE(s->commit(error)) << error;
        ExpectFiguresOfTheRecords(*s);
        {
            auto other = SqliteStore::open(path_, error);
            ASSERT_TRUE(other) << error;
            ASSERT_EQ(other->add(traffic(Kind::TwoPort, "B1", 3, "", 11, true)), 0);
            ASSERT_EQ(other->add(traffic(Kind::TwoPort, "B2", 1, "", 12, false)), 0);
        }
        ASSERT_EQ(s->add(traffic(Kind::TwoPort, "B1", 1, "", 13, false)), 0);
    }
    auto r = Open(Mode::ReadOnly);
    ExpectFiguresOfTheRecords(*r);
    std::vector<SqliteStore::LogFigures> one;
    svc::sqlite::Filter f;
    f.bridge = "M1";
    f.port = "PORTB";
    ASSERT_TRUE(r->log_figures(f, one, error)) << error;
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].records, 1u);
    EXPECT_EQ(one[0].forwarded,
              svc::group_traffic(Kind::MultiPort, one[0].last.bytes.data(), 0).forwarded);
    f = {};
    f.since = 0;
    EXPECT_FALSE(r->log_figures(f, one, error)) << "a time is no whole log";
}

// The sums stay those of the records held across many replacements: records
// whose traffic the store was handed, records another program wrote (the
// index read again), records of an earlier run (read back from the file),
// traffic too large for a slot's word, and groups that fell.
TEST_F(SqliteStoreTest, SumsStayExactAcrossManyReplacements) {
    uint32_t state = 12345;
    auto next = [&](uint32_t below) {
        state = state * 1103515245u + 12345u;
        return (state >> 8) % below;
    };
    struct LogName {
        Kind kind;
        const char* bridge;
        const char* port;
    };
    const LogName logs[] = {{Kind::TwoPort, "B1", ""},
                            {Kind::TwoPort, "B2", ""},
                            {Kind::MultiPort, "M1", "PA"},
                            {Kind::MultiPort, "M1", "PB"}};
    // Large frame counts are no fall at this speed; 0xFFFFFF00 falls at any.
    svc::falls::Speeds fast;
    fast.group[0] = fast.group[1] = 65535;
    auto add_some = [&](SqliteStore& store, int n) {
        std::string error;
        for (int i = 0; i < n; i++) {
            const LogName& l = logs[next(4)];
            Record r = Rec(l.kind, l.bridge, uint16_t(next(300)), l.port);
            const bool two = l.kind == Kind::TwoPort;
            const uint32_t big = next(8) == 0 ? 0xF0000000u : 0;
            const uint32_t frames = next(100000) + big;
            PutLe(r.bytes,
                  two ? offsetof(sPERFDBREC, lBcFramesFor1) : offsetof(sMPPERFDBREC, lnbcFramesOut),
                  frames, 4);
            PutLe(r.bytes,
                  two ? offsetof(sPERFDBREC, lNonBcFramesFor1)
                      : offsetof(sMPPERFDBREC, lbcExplorerOut),
                  frames, 4);
            PutLe(r.bytes,
                  two ? offsetof(sPERFDBREC, lFramesDiscOther2) : offsetof(sMPPERFDBREC, lotherIn),
                  next(5000), 4);
            if (next(10) == 0)
                PutLe(r.bytes,
                      two ? offsetof(sPERFDBREC, lBcFramesFor2)
                          : offsetof(sMPPERFDBREC, lstExplorerOut),
                      0xFFFFFF00u, 4);
            ASSERT_EQ(
                store.add(l.kind, r.bytes.data(), svc::falls::judge(l.kind, r.bytes.data(), fast)),
                0);
            if (next(50) == 0) {
                ASSERT_TRUE(store.commit(error)) << error;
            }
        }
        ASSERT_TRUE(store.commit(error)) << error;
    };
    std::string error;
    {
        auto s = Open();
        add_some(*s, 3000);  // every log's 300 numbers replaced several times
        ExpectFiguresOfTheRecords(*s);
        {
            auto other = Open();
            add_some(*other, 400);
        }
        add_some(*s, 1500);  // over the other program's rows and its own
        ExpectFiguresOfTheRecords(*s);
    }
    // A new run knows the rows of the file only as the file holds them.
    auto again = Open();
    add_some(*again, 1500);
    ExpectFiguresOfTheRecords(*again);
    again.reset();
    auto r = Open(Mode::ReadOnly);
    ExpectFiguresOfTheRecords(*r);
}

// Each log keeps the newest report the library took, time and bytes, written
// with the batch (a batch of nothing but such reports commits too) and read
// again at reopening; a purge forgets the kept reports, not the times.  The
// ports of a multiport bridge are logs of their own.
TEST_F(SqliteStoreTest, LogsKeepTheirNewestReport) {
    auto took = [](SqliteStore& s, Kind kind, const char* bridge, const char* port, int64_t t,
                   uint16_t cont) {
        SqliteStore::KeptReport r;
        r.kind = kind;
        r.bridge = bridge;
        r.port = port;
        r.handle = 7;
        r.time = t;
        r.cont = cont;
        s.took(r, {0x00, 0x05, 0x85, 0x09, uint8_t(t)}, 96);
    };
    {
        auto s = Open();
        EXPECT_FALSE(s->newest(Kind::TwoPort, "B1", ""));
        ASSERT_EQ(s->add(Rec(Kind::TwoPort, "B1", 1, "", 1)), 0);
        took(*s, Kind::TwoPort, "B1", "", 1000, 1);
        took(*s, Kind::MultiPort, "B1", "PORTA", 990, 4);
        took(*s, Kind::MultiPort, "B1", "PORTB", 995, 0);
        EXPECT_EQ(s->newest(Kind::TwoPort, "B1", ""), 1000);
        EXPECT_FALSE(s->newest(Kind::MultiPort, "B1", "")) << "another kind, another log";
        EXPECT_EQ(s->port_logs("B1"), 2u);
        std::string error;
        ASSERT_TRUE(s->commit(error)) << error;
        took(*s, Kind::TwoPort, "B1", "", 1060, 1);  // nothing but a report: commits too
    }
    EXPECT_EQ(Query("SELECT kind || ' ' || bridge || ' ' || port || ' ' || newest || ' ' || "
                    "kept_time || ' ' || kept_cont || ' ' || hex(kept) || ' ' || capacity FROM "
                    "logs ORDER BY kind, bridge, port"),
              (std::vector<std::string>{"multiport B1 PORTA 990 990 4 00058509DE 96",
                                        "multiport B1 PORTB 995 995 0 00058509E3 96",
                                        "twoport B1  1060 1060 1 0005850924 96"}));
    auto s = Open();
    EXPECT_EQ(s->newest(Kind::MultiPort, "B1", "PORTB"), 995);
    auto kept = s->kept_reports();
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].port, "PORTA") << "oldest first";
    EXPECT_EQ(kept[2].time, 1060);
    EXPECT_EQ(kept[2].handle, 7u);
    s->forget_kept(Kind::MultiPort);
    s->forget_kept(Kind::TwoPort, "B1", "");
    EXPECT_TRUE(s->kept_reports().empty());
    EXPECT_EQ(s->newest(Kind::TwoPort, "B1", ""), 1060) << "the time stays";
    std::string error;
    ASSERT_TRUE(s->commit(error)) << error;
    EXPECT_EQ(Query("SELECT count(*) FROM logs WHERE kept IS NULL AND newest IS NOT NULL"),
              std::vector<std::string>{"3"});
}

// A record removed behind the store's back (by hand, say) is no reason to
// refuse the file: a writer works the logs out again from the records there
// are, and goes on numbering from them.
TEST_F(SqliteStoreTest, ARecordRemovedByHandIsWorkedAround) {
    {
        auto s = Open();
        for (uint8_t i = 1; i <= 3; i++) ASSERT_EQ(s->add(Rec(Kind::TwoPort, "B1", i, "", i)), 0);
        ASSERT_EQ(s->add(Rec(Kind::MultiPort, "M1", 1, "PORTA", 4)), 0);
    }
    Exec("DELETE FROM record_bytes WHERE id = (SELECT last_id FROM logs WHERE kind = 'twoport')");
    auto s = Open();
    ASSERT_TRUE(s);
    std::vector<uint8_t> out;
    ASSERT_EQ(s->latest(Kind::TwoPort, "B1", out), 0);
    EXPECT_EQ(out, Bytes(Kind::TwoPort, "B1", 2, "", 2)) << "the latest that is left";
    EXPECT_EQ(Query("SELECT bridge || ' ' || records FROM logs ORDER BY bridge"),
              (std::vector<std::string>{"B1 2", "M1 1"}));
    ExpectFiguresOfTheRecords(*s);
}

// A file of the first schema (a column per field, the slot as a unique key)
// is read as it is, and a writer moves it to the present one, keeping the
// records, their order and their slots, and taking each log's time from its
// latest record.
TEST_F(SqliteStoreTest, FirstSchemaIsReadAndUpgraded) {
    auto a = Rec(Kind::TwoPort, "B1", 1, "", 1);
    auto b = Rec(Kind::MultiPort, "M1", 1, "PORTA", 2);
    auto c = Rec(Kind::TwoPort, "B1", 2, "", 3);
    // The records' own times, a day ahead of seconds since 1970.
    PutLe(a.bytes, offsetof(sPERFDBREC, lTime), 86400 + 5000, 4);
    PutLe(b.bytes, offsetof(sMPPERFDBREC, lLongSeconds), 86400 + 7000, 4);
    PutLe(c.bytes, offsetof(sPERFDBREC, lTime), 86400 + 6000, 4);
    // Port 2 of a: a counter that fell, more than a 16 Mbit/s ring carries in 900 s.
    PutLe(a.bytes, offsetof(sPERFDBREC, lIntervalSeconds), 900, 4);
    PutLe(a.bytes, offsetof(sPERFDBREC, lBcFramesFor2), 0xFFFFFF00u, 4);
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(
                      db,
                      "CREATE TABLE records (id INTEGER PRIMARY KEY, kind TEXT NOT NULL, "
                      "bridge TEXT NOT NULL, port TEXT NOT NULL, seq INTEGER NOT NULL, "
                      "lBcFramesFor1 INTEGER, raw BLOB NOT NULL, UNIQUE (kind, bridge, port, seq));"
                      "CREATE VIEW twoport_records AS SELECT * FROM records WHERE kind = 'twoport';"
                      "PRAGMA application_id = 1347309638; PRAGMA user_version = 1;",
                      nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(
            sqlite3_prepare_v2(
                db,
                "INSERT INTO records (id, kind, bridge, port, seq, raw) VALUES (?, ?, ?, ?, ?, ?)",
                -1, &st, nullptr),
            SQLITE_OK);
        int id = 10;
        for (const Record* r : {&a, &b, &c}) {
            sqlite3_bind_int(st, 1, id += 5);
            sqlite3_bind_text(st, 2, svc::layout::kind_name(r->kind), -1, SQLITE_STATIC);
            sqlite3_bind_text(st, 3, r->bridge.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_text(st, 4, r->port.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_bind_int(st, 5, r->seq);
            sqlite3_bind_blob(st, 6, r->bytes.data(), int(r->bytes.size()), SQLITE_TRANSIENT);
            ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
            sqlite3_reset(st);
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
    {
        auto r = Open(Mode::ReadOnly);
        auto all = r->all();
        ASSERT_EQ(all.size(), 3u);
        EXPECT_EQ(all[0].falls, 2) << "a reader decides an old file's falls as it reads";
    }
    EXPECT_EQ(Query("PRAGMA user_version"), std::vector<std::string>{"1"})
        << "a reader changes nothing";
    auto s = Open();
    EXPECT_EQ(Query("PRAGMA user_version"), std::vector<std::string>{"7"});
    EXPECT_EQ(Query("SELECT falls || ' ' || time FROM records ORDER BY id"),
              (std::vector<std::string>{"2 1970-01-01 01:23:20", "0 1970-01-01 01:56:40",
                                        "0 1970-01-01 01:40:00"}))
        << "the upgrade decides the falls at 16 Mbit/s; the views tell the report time";
    EXPECT_EQ(
        Query("SELECT id || ' ' || bridge || ' ' || port || ' ' || seq FROM records ORDER BY id"),
        (std::vector<std::string>{"15 B1  1", "20 M1 PORTA 1", "25 B1  2"}));
    EXPECT_EQ(Query("SELECT bridge || ' ' || newest FROM logs ORDER BY bridge"),
              (std::vector<std::string>{"B1 6000", "M1 7000"}))
        << "each log's time is that of its most recently added record";
    EXPECT_EQ(
        Query("SELECT bridge || ' ' || records || ' ' || first_id || ' ' || last_id || ' ' || "
              "(SELECT count(*) FROM log_slots WHERE log = logs.id) FROM logs ORDER BY "
              "bridge"),
        (std::vector<std::string>{"B1 2 15 25 1", "M1 1 20 20 1"}))
        << "each log its count, first and newest rows, and its slots";
    ExpectFiguresOfTheRecords(*s);
    EXPECT_EQ(s->newest(Kind::TwoPort, "B1", ""), 6000);
    EXPECT_TRUE(s->kept_reports().empty()) << "an upgraded file keeps no report";
    ASSERT_EQ(s->add(Rec(Kind::TwoPort, "B1", 1, "", 4)), 0);
    EXPECT_EQ(Marks(*s), (std::vector<uint8_t>{2, 3, 4}));
}

// Every read of a selection (the records, a page at a time forward from a
// row on, the last n backward, the kinds, the newest row) keeps exactly the
// rows that the selection names, worked out here from the bytes alone: for
// a writer, a reader, and a reader of the first schema.  The selections set
// no field, each field alone, every field at once, and nothing that
// matches; a name with quotes in it is a value, never SQL.
TEST_F(SqliteStoreTest, EveryReadKeepsWhatTheSelectionNames) {
    using svc::sqlite::Filter;
    struct Row {
        int64_t id;
        Record r;
        int64_t time;
    };
    uint8_t mark = 0;
    auto timed = [&](Kind kind, const std::string& bridge, uint16_t seq, const std::string& port) {
        Record r = Rec(kind, bridge, seq, port, ++mark);
        // Times out of the order of addition: a range keeps rows apart.
        const int64_t t = 1000 + 100 * ((mark * 5) % 11);
        PutLe(r.bytes,
              kind == Kind::TwoPort ? offsetof(sPERFDBREC, lTime)
                                    : offsetof(sMPPERFDBREC, lLongSeconds),
              uint64_t(86400 + t), 4);
        return r;
    };
    {
        auto s = Open();
        std::string error;
        for (uint16_t seq = 1; seq <= 4; seq++) {
            ASSERT_EQ(s->add(timed(Kind::TwoPort, "B1", seq, "")), 0);
            ASSERT_EQ(s->add(timed(Kind::MultiPort, "M1", seq, "PA")), 0);
            ASSERT_EQ(s->add(timed(Kind::MultiPort, "M1", seq, "PB")), 0);
            ASSERT_EQ(s->add(timed(Kind::TwoPort, "B2", seq, "")), 0);
        }
        ASSERT_TRUE(s->commit(error)) << error;
        // Three of them replaced by newer rows, three logs' numbers added.
        ASSERT_EQ(s->add(timed(Kind::TwoPort, "B1", 1, "")), 0);
        ASSERT_EQ(s->add(timed(Kind::TwoPort, "B1", 2, "")), 0);
        ASSERT_EQ(s->add(timed(Kind::MultiPort, "M1", 3, "PA")), 0);
        ASSERT_EQ(s->add(timed(Kind::MultiPort, "M1", 5, "PB")), 0);
        ASSERT_EQ(s->add(timed(Kind::MultiPort, "M1", 6, "PB")), 0);
        ASSERT_EQ(s->add(timed(Kind::MultiPort, "M2", 1, "PA")), 0);
        ASSERT_TRUE(s->commit(error)) << error;
    }
    // What the file holds, read here without the store.
    std::vector<Row> held;
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        sqlite3_stmt* st = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT id, kind, raw FROM record_bytes ORDER BY id", -1,
                                     &st, nullptr),
                  SQLITE_OK);
        while (sqlite3_step(st) == SQLITE_ROW) {
            Row row;
            row.id = sqlite3_column_int64(st, 0);
            const Kind kind =
                std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 1))) == "twoport"
                    ? Kind::TwoPort
                    : Kind::MultiPort;
            row.r = svc::db::record_from_bytes(
                kind, static_cast<const uint8_t*>(sqlite3_column_blob(st, 2)));
            const size_t at = kind == Kind::TwoPort ? offsetof(sPERFDBREC, lTime)
                                                    : offsetof(sMPPERFDBREC, lLongSeconds);
            uint32_t secs = 0;
            std::memcpy(&secs, row.r.bytes.data() + at, 4);
            row.time = int64_t(secs) - 86400;
            held.push_back(row);
        }
        sqlite3_finalize(st);
        sqlite3_close(db);
    }
    ASSERT_EQ(held.size(), 19u);
    // The same records in a file of the first schema.
    const std::string old_path = (dir_ / "first.db").string();
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(old_path.c_str(), &db), SQLITE_OK);
        const std::string sql =
            "CREATE TABLE records (id INTEGER PRIMARY KEY, kind TEXT NOT NULL, bridge TEXT NOT "
            "NULL, port TEXT NOT NULL, seq INTEGER NOT NULL, raw BLOB NOT NULL, UNIQUE (kind, "
            "bridge, port, seq)); PRAGMA application_id = 1347309638; PRAGMA user_version = 1; "
            "ATTACH '" +
            path_ +
            "' AS f; INSERT INTO records SELECT id, kind, bridge, port, "
            "seq, raw FROM f.records ORDER BY id;";
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    auto key_of = [](Kind kind, const std::string& bridge, const std::string& port) {
        Filter log;
        log.any_kind = false;
        log.kind = kind;
        log.bridge = bridge;
        log.port = port;
        return log;
    };
    std::vector<std::pair<const char*, Filter>> filters;
    filters.push_back({"nothing set", Filter{}});
    Filter f = Filter{};
    f.bridge = "B1";
    filters.push_back({"a bridge", f});
    f = Filter{};
    f.any_kind = false;
    f.kind = Kind::MultiPort;
    filters.push_back({"a kind", f});
    f = Filter{};
    f.port = "PA";
    filters.push_back({"a port of any bridge", f});
    f = Filter{};
    f.since = 1500;
    filters.push_back({"since", f});
    f = Filter{};
    f.until = 1400;
    filters.push_back({"until", f});
    f = Filter{};
    f.min_id = held[9].id;
    filters.push_back({"from a row on", f});
    f = key_of(Kind::MultiPort, "M1", "PB");
    f.since = 1200;
    f.until = 1900;
    f.min_id = held[3].id;
    filters.push_back({"every field", f});
    f = key_of(Kind::TwoPort, "B1", "");
    f.since = 1300;
    filters.push_back({"a two-port log and a time", f});
    f = Filter{};
    f.since = 1800;
    f.until = 1200;
    filters.push_back({"a range that holds no time", f});
    f = Filter{};
    f.bridge = "B1' OR 'a' = 'a";
    filters.push_back({"a name with quotes", f});
    f = key_of(Kind::TwoPort, "M1", "");
    filters.push_back({"a bridge of the other kind", f});

    // Whether a selection keeps a row: by its log, and, with times, by its
    // time and row.
    auto keeps = [](const Filter& sel, const Row& row, bool times) {
        const Record& r = row.r;
        const bool log = (sel.any_kind || r.kind == sel.kind) &&
                         (sel.bridge.empty() || r.bridge == sel.bridge) &&
                         (sel.port.empty() || r.port == sel.port);
        return log && (!times || ((!sel.since || row.time >= *sel.since) &&
                                  (!sel.until || row.time <= *sel.until) && row.id >= sel.min_id));
    };
    struct Way {
        const char* name;
        std::string path;
        Mode mode;
    };
    const Way ways[] = {{"writer", path_, Mode::ReadWrite},
                        {"reader", path_, Mode::ReadOnly},
                        {"reader of the first schema", old_path, Mode::ReadOnly}};
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        std::string error;
        auto s = SqliteStore::open(way.path, error, way.mode);
        ASSERT_TRUE(s) << error;
        for (const auto& [name, filter] : filters) {
            SCOPED_TRACE(name);
            std::vector<int64_t> want;
            int64_t newest = 0;
            bool twoport = false, multiport = false;
            for (const Row& row : held) {
                if (keeps(filter, row, false)) newest = row.id;
                if (!keeps(filter, row, true)) continue;
                want.push_back(StoredRecordMark(row.r));
                (row.r.kind == Kind::TwoPort ? twoport : multiport) = true;
            }
            std::vector<int64_t> got;
            ASSERT_TRUE(s->each(
                filter,
                [&](const Record& r) {
                    got.push_back(StoredRecordMark(r));
                    return true;
                },
                error))
                << error;
            EXPECT_EQ(got, want) << "each";
            // Forward, two rows looked at a page, from the filter's row on.
            got.clear();
            Filter paged = filter;
            for (int pages = 0; pages < 100; pages++) {
                int64_t next = 0;
                ASSERT_TRUE(s->each_row_page(
                    paged, 2,
                    [&](int64_t, const Record& r) {
                        got.push_back(StoredRecordMark(r));
                        return true;
                    },
                    next, error))
                    << error;
                if (next == 0) break;
                EXPECT_GT(next, paged.min_id);
                paged.min_id = next;
            }
            EXPECT_EQ(got, want) << "each_row_page";
            // The last n: the row they start from, in one go and a page at a time.
            for (const uint64_t n : {uint64_t(1), uint64_t(3), uint64_t(100)}) {
                SCOPED_TRACE(n);
                int64_t expect = 0;
                size_t seen = 0;
                for (auto it = held.rbegin(); it != held.rend() && seen < n; ++it)
                    if (keeps(filter, *it, true)) {
                        expect = it->id;
                        seen++;
                    }
                int64_t first = -1;
                ASSERT_TRUE(s->first_of_last(filter, n, first, error)) << error;
                EXPECT_EQ(first, expect) << "first_of_last";
                uint64_t wanted = n;
                int64_t below = 0, from = 0;
                for (int pages = 0; pages < 100 && wanted > 0; pages++) {
                    ASSERT_TRUE(s->last_rows_page(filter, 2, wanted, from, below, error)) << error;
                    if (below == 0) break;
                }
                EXPECT_EQ(from, expect) << "last_rows_page";
            }
            bool has_two = false, has_multi = false;
            ASSERT_TRUE(s->kinds(filter, has_two, has_multi, error)) << error;
            EXPECT_EQ(has_two, twoport);
            EXPECT_EQ(has_multi, multiport);
            int64_t last = -1;
            ASSERT_TRUE(s->newest_row(filter, last, error)) << error;
            EXPECT_EQ(last, newest) << "newest_row: the logs' newest, times aside";
        }
    }
}

}  // namespace
