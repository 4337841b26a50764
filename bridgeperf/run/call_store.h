// The database services as the run loop's library calls see them.  It sits
// between DBGET/DBADD and the SQLite store and is where a record is made:
// it judges each record the library adds (its counter falls at its log's
// media speeds, and its traffic: services/counter_fall.h judge()) and hands
// the verdict to the store with it.  It notes in the call context
// (services/call_context.h), for the report in hand, the number its log's
// node continues from: the base that DBGET gave a node starting afresh, or
// the number that DBADD stored.  The store keeps that number with the log's
// newest report.  While the loop primes the library's history at a start,
// it answers DBGET with a record of the kept number and stores nothing.
#ifndef PNPFN_BRIDGEPERF_RUN_CALL_STORE_H
#define PNPFN_BRIDGEPERF_RUN_CALL_STORE_H

#include <cstdint>
#include <string>
#include <vector>

#include "services/perfdb.h"
#include "services/sqlite/sqlite_store.h"

namespace bp {

class CallStore final : public svc::db::Store {
public:
    explicit CallStore(svc::sqlite::SqliteStore& store) : store_(store) {}

    uint16_t add(const svc::db::Record& r) override;
    uint16_t add_bytes(svc::db::Kind kind, const uint8_t* bytes) override;
    uint16_t latest(svc::db::Kind kind, const std::string& bridge,
                    std::vector<uint8_t>& out) override;
    std::vector<svc::db::Record> all() override { return store_.all(); }

private:
    svc::sqlite::SqliteStore& store_;
};

}  // namespace bp

#endif
