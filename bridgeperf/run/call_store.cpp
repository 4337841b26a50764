// What a library call asked of the database and stored, the verdict of each
// record it adds, and the answers of priming.
#include "bridgeperf/run/call_store.h"

#include <cstring>

#include "services/call_context.h"
#include "services/counter_fall.h"

namespace bp {

uint16_t CallStore::add(const svc::db::Record& r) {
    if (r.bytes.size() != svc::db::record_size(r.kind)) return DB_UNKNOWN_REQUEST;
    return add_bytes(r.kind, r.bytes.data());
}

uint16_t CallStore::add_bytes(svc::db::Kind kind, const uint8_t* bytes) {
    svc::CallContext::Call& call = svc::call_context().call;
    call.added = true;
    const svc::db::RecordKey key = svc::db::record_key(kind, bytes);
    if (call.prime) {
        call.cont = key.seq;
        return 0;
    }
    // The record's log is the report's as the loop found it, or else looked
    // up for the record itself.
    const bool of_call =
        call.found && call.kind == kind && call.bridge == key.bridge && call.port == key.port;
    const svc::falls::Speeds speeds =
        of_call ? call.speeds : svc::falls::directory_speeds(kind, key.bridge, key.port);
    const uint16_t rc = store_.add(kind, bytes, svc::falls::judge(kind, bytes, speeds));
    if (rc == 0) call.cont = key.seq;
    return rc;
}

uint16_t CallStore::latest(svc::db::Kind kind, const std::string& bridge,
                           std::vector<uint8_t>& out) {
    svc::CallContext::Call& call = svc::call_context().call;
    if (call.prime) {
        // The library reads only the number of the record it is given.
        const uint16_t base = *call.prime;
        out.assign(svc::db::record_size(kind), 0);
        if (kind == svc::db::Kind::TwoPort) {
            sPERFDBREC rec;
            std::memset(&rec, 0, sizeof rec);
            rec.usSequenceNo = base;
            std::memcpy(out.data(), &rec, sizeof rec);
        } else {
            sMPPERFDBREC rec;
            std::memset(&rec, 0, sizeof rec);
            rec.usSequenceNo = int16_t(base);
            std::memcpy(out.data(), &rec, sizeof rec);
        }
        call.cont = base;
        return 0;
    }
    const uint16_t rc = store_.latest(kind, bridge, out);
    if (rc == 0 && out.size() == svc::db::record_size(kind))
        call.cont = svc::db::record_key(kind, out.data()).seq;
    else if (rc == DB_NO_RECORD)
        call.cont = 0;
    return rc;
}

}  // namespace bp
