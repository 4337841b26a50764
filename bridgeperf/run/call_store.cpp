// What a library call asked of the database and stored, and the answers of
// priming.
#include "bridgeperf/run/call_store.h"

#include <cstring>

namespace bp {

uint16_t CallStore::add(const svc::db::Record& r) {
    if (r.bytes.size() != svc::db::record_size(r.kind)) return DB_UNKNOWN_REQUEST;
    return add_bytes(r.kind, r.bytes.data());
}

uint16_t CallStore::add_bytes(svc::db::Kind kind, const uint8_t* bytes) {
    added_ = true;
    const uint16_t seq = svc::db::record_key(kind, bytes).seq;
    if (priming_) {
        cont_ = seq;
        return 0;
    }
    const uint16_t rc = store_.add_bytes(kind, bytes);
    if (rc == 0) cont_ = seq;
    return rc;
}

uint16_t CallStore::latest(svc::db::Kind kind, const std::string& bridge,
                           std::vector<uint8_t>& out) {
    if (priming_) {
        // The library reads only the number of the record it is given.
        out.assign(svc::db::record_size(kind), 0);
        if (kind == svc::db::Kind::TwoPort) {
            sPERFDBREC rec;
            std::memset(&rec, 0, sizeof rec);
            rec.usSequenceNo = base_;
            std::memcpy(out.data(), &rec, sizeof rec);
        } else {
            sMPPERFDBREC rec;
            std::memset(&rec, 0, sizeof rec);
            rec.usSequenceNo = int16_t(base_);
            std::memcpy(out.data(), &rec, sizeof rec);
        }
        cont_ = base_;
        return 0;
    }
    const uint16_t rc = store_.latest(kind, bridge, out);
    if (rc == 0 && out.size() == svc::db::record_size(kind))
        cont_ = svc::db::record_key(kind, out.data()).seq;
    else if (rc == DB_NO_RECORD)
        cont_ = 0;
    return rc;
}

}  // namespace bp
