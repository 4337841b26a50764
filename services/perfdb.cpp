// The performance database services DBGET / DBADD and the in-memory store.
#include "services/perfdb.h"

#include <cstring>
#include <optional>

#include "host/host_services.h"

namespace svc::db {
namespace {

std::string text_field(const uint8_t* bytes, size_t width) {
    const char* c = reinterpret_cast<const char*>(bytes);
    size_t n = 0;
    while (n < width && c[n] != '\0') n++;
    return std::string(c, n);
}

MemoryStore g_memory;
Store* g_store = &g_memory;
std::optional<uint16_t> g_fail_add, g_fail_get;

}  // namespace

// A log slot is (kind, bridge, port, number).  The store is for tests and
// short runs, so plain scans do; the number is compared first as the
// cheapest test.
uint16_t MemoryStore::add(const Record& r) {
    for (auto it = records_.begin(); it != records_.end(); ++it) {
        if (it->seq == r.seq && it->kind == r.kind && it->bridge == r.bridge && it->port == r.port) {
            records_.erase(it);
            break;
        }
    }
    records_.push_back(r);
    return 0;
}

uint16_t MemoryStore::latest(Kind kind, const std::string& bridge, std::vector<uint8_t>& out) {
    for (auto it = records_.rbegin(); it != records_.rend(); ++it) {
        if (it->kind == kind && it->bridge == bridge) {
            out = it->bytes;
            return 0;
        }
    }
    return DB_NO_RECORD;
}

std::vector<Record> MemoryStore::all() { return records_; }

void MemoryStore::clear() { records_.clear(); }

void set_store(Store* s) { g_store = s ? s : &g_memory; }
Store* store() { return g_store; }
MemoryStore& memory_store() { return g_memory; }

Record record_from_bytes(Kind kind, const uint8_t* bytes) {
    Record r;
    r.kind = kind;
    r.bridge = text_field(bytes, 8);
    size_t size = kind == Kind::TwoPort ? kTwoPortRecordSize : kMultiPortRecordSize;
    size_t seq_at = kind == Kind::TwoPort ? 141 : 150;
    if (kind == Kind::MultiPort) r.port = text_field(bytes + 30, 12);
    r.seq = static_cast<uint16_t>(bytes[seq_at] | bytes[seq_at + 1] << 8);
    r.bytes.assign(bytes, bytes + size);
    return r;
}

void fail_next_add(uint16_t code) { g_fail_add = code; }
void fail_next_get(uint16_t code) { g_fail_get = code; }
void clear_faults() {
    g_fail_add.reset();
    g_fail_get.reset();
}

}  // namespace svc::db

using namespace svc::db;

extern "C" uint16_t DBGET(uint16_t usRecordNo, uint16_t usRequest, const char* pszKey,
                          void* pRecord) {
    if (g_fail_get) {
        uint16_t code = *g_fail_get;
        g_fail_get.reset();
        return code;
    }
    if (usRequest != DB_REQ_LATEST || !pszKey || !pRecord) return DB_UNKNOWN_REQUEST;
    Kind kind;
    if (usRecordNo == DB_REC_TWOPORT_GET) kind = Kind::TwoPort;
    else if (usRecordNo == DB_REC_MULTIPORT) kind = Kind::MultiPort;
    else return DB_UNKNOWN_REQUEST;

    std::string bridge(pszKey, strnlen(pszKey, 8));
    std::vector<uint8_t> bytes;
    uint16_t rc = g_store->latest(kind, bridge, bytes);
    if (rc != 0) return rc;
    size_t size = kind == Kind::TwoPort ? kTwoPortRecordSize : kMultiPortRecordSize;
    if (bytes.size() != size) return DB_FAILED;  // a store holding a record of another shape
    std::memcpy(pRecord, bytes.data(), size);
    return 0;
}

extern "C" uint16_t DBADD(uint16_t usRecordNo, void* pRecord) {
    if (g_fail_add) {
        uint16_t code = *g_fail_add;
        g_fail_add.reset();
        return code;
    }
    if (!pRecord) return DB_UNKNOWN_REQUEST;
    Kind kind;
    if (usRecordNo == DB_REC_TWOPORT_ADD) kind = Kind::TwoPort;
    else if (usRecordNo == DB_REC_MULTIPORT) kind = Kind::MultiPort;
    else return DB_UNKNOWN_REQUEST;
    return g_store->add(record_from_bytes(kind, static_cast<const uint8_t*>(pRecord)));
}
