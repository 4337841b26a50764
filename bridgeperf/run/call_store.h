// The database services as the run loop's library calls see them.  It sits
// between DBGET/DBADD and the SQLite store and notes, for the report in
// hand, the number its log's node continues from: the base that DBGET gave
// a node starting afresh, or the number that DBADD stored.  The store keeps
// that number with the log's newest report.  While the loop primes the
// library's history at a start, it answers DBGET with a record of the kept
// number and stores nothing.
#ifndef PNPFN_BRIDGEPERF_RUN_CALL_STORE_H
#define PNPFN_BRIDGEPERF_RUN_CALL_STORE_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "services/perfdb.h"
#include "services/sqlite/sqlite_store.h"

namespace bp {

class CallStore final : public svc::db::Store {
public:
    explicit CallStore(svc::sqlite::SqliteStore& store) : store_(store) {}

    // A library call begins: what it asks and stores is noted afresh.
    void begin_call() {
        cont_.reset();
        added_ = false;
    }
    // The number the call's node continues from, when the call asked DBGET
    // or stored a record; none when it did neither.
    std::optional<uint16_t> cont() const { return cont_; }
    // The call added a record (while priming: would have).
    bool added() const { return added_; }

    // Priming: DBGET answers with a record numbered base, DBADD stores
    // nothing and answers 0.  Until end_priming().
    void prime(uint16_t base) {
        priming_ = true;
        base_ = base;
    }
    void end_priming() { priming_ = false; }

    uint16_t add(const svc::db::Record& r) override;
    uint16_t add_bytes(svc::db::Kind kind, const uint8_t* bytes) override;
    uint16_t latest(svc::db::Kind kind, const std::string& bridge,
                    std::vector<uint8_t>& out) override;
    std::vector<svc::db::Record> all() override { return store_.all(); }

private:
    svc::sqlite::SqliteStore& store_;
    std::optional<uint16_t> cont_;
    bool added_ = false;
    bool priming_ = false;
    uint16_t base_ = 0;
};

}  // namespace bp

#endif
