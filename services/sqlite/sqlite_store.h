// The SQLite performance database behind DBGET / DBADD.
//
// One table of records, each kept as its exact bytes; views read the columns
// that people query out of the bytes (services/sqlite/schema.h,
// docs/database.md).  The circular logs are kept by the store: it knows the
// row of every log slot (kind, bridge, port, seq), read from the file when it
// opens and again whenever another program has written to it, and a record
// added under a number its log holds replaces that row.  The row id gives
// the order of addition.
//
// Writes are batched: add() works inside an open transaction, which
// commit() makes durable.  The owner commits at the end of a run, when
// interrupted, and whenever it likes in between (bridgeperf: every second,
// or at a million records); the destructor commits what is still pending.
// A failure of SQLite answers 1202, is kept as last_error() and is written
// once to standard error.  Every message names the file first.
#ifndef PNPFN_SERVICES_SQLITE_STORE_H
#define PNPFN_SERVICES_SQLITE_STORE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "services/perfdb.h"

struct sqlite3;
struct sqlite3_stmt;

namespace svc::sqlite {

enum class Mode {
    ReadWrite,  // created when missing, continued when present
    ReadOnly,   // must exist; add() answers 1202
};

// What each() lists: empty bridge means every bridge, no kind every kind.
struct Filter {
    std::string bridge;
    bool any_kind = true;
    db::Kind kind = db::Kind::TwoPort;
};

class SqliteStore final : public db::Store {
public:
    // Opens (or creates) the database at path and checks that it is one of
    // ours.  On failure returns null and error says what is wrong, naming the
    // file.
    static std::unique_ptr<SqliteStore> open(const std::string& path, std::string& error,
                                             Mode mode = Mode::ReadWrite);
    ~SqliteStore() override;  // commits what is pending, then closes
    SqliteStore(const SqliteStore&) = delete;
    SqliteStore& operator=(const SqliteStore&) = delete;

    uint16_t add(const db::Record& r) override;
    uint16_t add_bytes(db::Kind kind, const uint8_t* bytes) override;
    uint16_t latest(db::Kind kind, const std::string& bridge, std::vector<uint8_t>& out) override;
    std::vector<db::Record> all() override;

    // Streams the records in order of addition; visit returns false to stop.
    // False when SQLite failed (error says why).
    bool each(const Filter& filter, const std::function<bool(const db::Record&)>& visit,
              std::string& error);

    // The durable point: every record add() acknowledged is in the file
    // when this returns true.
    bool commit(std::string& error);

    size_t pending() const { return pending_; }      // added since the last commit
    uint64_t added() const { return added_; }        // adds acknowledged with 0
    uint64_t failures() const { return failures_; }  // answers of 1202 so far
    const std::string& last_error() const { return last_error_; }
    const std::string& path() const { return path_; }

    // How long an add waits for a lock another program holds (default 2 s).
    void set_busy_timeout(int ms);

    // Off: failures are kept in last_error() only (tests).
    void set_report_to_stderr(bool on) { report_ = on; }

private:
    SqliteStore() = default;
    bool begin(std::string& error);
    // Counts and reports a failure; what is SQLite's message or ours, without
    // the file's name.
    uint16_t fail(const std::string& what);
    // each() with the row id of every record; error without the file's name.
    bool scan(const Filter& filter, const std::function<bool(int64_t, const db::Record&)>& visit,
              std::string& error);
    // Reads the slots again when the file changed behind this connection.
    bool ensure_index(std::string& error);
    uint16_t add(db::Kind kind, const uint8_t* bytes, std::string_view bridge,
                 std::string_view port, uint16_t seq);
    void note(db::Kind kind, std::string_view bridge, std::string_view port, uint16_t seq,
              int64_t id, bool scanning);

    sqlite3* db_ = nullptr;
    sqlite3_stmt* insert_ = nullptr;
    sqlite3_stmt* delete_ = nullptr;
    sqlite3_stmt* by_id_ = nullptr;
    sqlite3_stmt* data_version_stmt_ = nullptr;
    sqlite3_stmt* latest_ = nullptr;  // readers only: a scan by bridge
    // Row id of each log slot: log key -> ids by number (0: empty).
    std::unordered_map<std::string, std::vector<int64_t>> slots_;
    // Row id of each bridge's latest record of a kind.
    std::unordered_map<std::string, int64_t> latest_ids_;
    std::string key_;               // reused key buffer
    std::vector<int64_t> orphans_;  // rows a newer row of their slot replaced
    bool index_ok_ = false;
    int64_t data_version_ = 0;
    std::string path_;
    bool read_only_ = false;
    bool in_txn_ = false;
    bool report_ = true;
    size_t pending_ = 0;
    uint64_t failures_ = 0;
    uint64_t added_ = 0;
    std::string last_error_;
    std::string last_reported_;
};

}  // namespace svc::sqlite

#endif
