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

// Index keys.  A zero byte cannot occur inside a name or a port text (they
// stop at one), so it separates the parts unambiguously.
std::string bridge_key(Kind kind, const std::string& bridge) {
    std::string k(1, kind == Kind::TwoPort ? 'T' : 'M');
    k += bridge;
    return k;
}

std::string slot_key(const Record& r) {
    std::string k = bridge_key(r.kind, r.bridge);
    k += '\0';
    k += r.port;
    k += '\0';
    k += static_cast<char>(r.seq >> 8);
    k += static_cast<char>(r.seq & 0xFF);
    return k;
}

}  // namespace

// A record under a number its log already holds replaces the old one, which
// leaves the order of addition; the new one is then its bridge's latest.
uint16_t MemoryStore::add(const Record& r) {
    const std::string slot = slot_key(r);
    auto it = slots_.find(slot);
    std::list<Record>::iterator pos;
    if (it != slots_.end()) {
        // The old record's place moves to the end and takes the new one,
        // reusing its storage: in a full log every add replaces.
        pos = it->second;
        records_.splice(records_.end(), records_, pos);
        *pos = r;
    } else {
        pos = records_.insert(records_.end(), r);
        slots_.emplace(slot, pos);
    }
    latest_[bridge_key(r.kind, r.bridge)] = pos;
    return 0;
}

uint16_t MemoryStore::latest(Kind kind, const std::string& bridge, std::vector<uint8_t>& out) {
    auto it = latest_.find(bridge_key(kind, bridge));
    if (it == latest_.end()) return DB_NO_RECORD;
    out = it->second->bytes;
    return 0;
}

std::vector<Record> MemoryStore::all() { return {records_.begin(), records_.end()}; }

void MemoryStore::clear() {
    records_.clear();
    slots_.clear();
    latest_.clear();
}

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
