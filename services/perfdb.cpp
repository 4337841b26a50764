// The performance database services DBGET / DBADD and the in-memory store.
#include "services/perfdb.h"

#include <cstring>
#include <optional>

#include "host/host_services.h"
#include "services/call_context.h"

namespace svc::db {
namespace {

// A text field of width bytes, up to its first zero byte.
std::string_view text_field(const uint8_t* field, size_t width) {
    size_t length = 0;
    while (length < width && field[length] != 0) length++;
    return std::string_view(reinterpret_cast<const char*>(field), length);
}

MemoryStore g_memory;
std::optional<uint16_t> g_fail_add, g_fail_get;

// A log key followed by the record number.
void slot_key(std::string& key, Kind kind, std::string_view bridge, std::string_view port,
              uint16_t seq) {
    log_key(key, kind, bridge, port);
    key += '\0';
    key += static_cast<char>(seq >> 8);
    key += static_cast<char>(seq & 0xFF);
}

// The key fields, where the library's records hold them.  Both kinds start
// with the bridge name, so it is read the same way for either.
static_assert(offsetof(sPERFDBREC, achBridgeName) == offsetof(sMPPERFDBREC, achBridgeName));
static_assert(sizeof(sPERFDBREC::achBridgeName) == sizeof(sMPPERFDBREC::achBridgeName));
constexpr size_t kNameAt = offsetof(sPERFDBREC, achBridgeName);
constexpr size_t kNameWidth = sizeof(sPERFDBREC::achBridgeName);
constexpr size_t kPortAt = offsetof(sMPPERFDBREC, achAdapAddr);
constexpr size_t kPortWidth = sizeof(sMPPERFDBREC::achAdapAddr);
static_assert(sizeof(sPERFDBREC::usSequenceNo) == 2 && sizeof(sMPPERFDBREC::usSequenceNo) == 2);
size_t seq_offset(Kind kind) {
    return kind == Kind::TwoPort ? offsetof(sPERFDBREC, usSequenceNo)
                                 : offsetof(sMPPERFDBREC, usSequenceNo);
}

}  // namespace

// The slot's record, moved to the end of the order of addition: the old one
// when the log holds that number (its storage is then reused, since in a full
// log every add replaces), else a new empty one.
std::list<Record>::iterator MemoryStore::place(const std::string& slot) {
    auto it = slots_.find(slot);
    if (it != slots_.end()) {
        auto pos = it->second;
        records_.splice(records_.end(), records_, pos);
        return pos;
    }
    auto pos = records_.insert(records_.end(), Record{});
    slots_.emplace(slot, pos);
    return pos;
}

// The record just added is its bridge's latest of its kind.
void MemoryStore::mark_latest(std::list<Record>::iterator pos) {
    bridge_key(bridge_key_, pos->kind, pos->bridge);
    auto it = latest_.find(bridge_key_);
    if (it != latest_.end())
        it->second = pos;
    else
        latest_.emplace(bridge_key_, pos);
}

// A record under a number its log already holds replaces the old one, which
// leaves the order of addition; the new one is then its bridge's latest.
uint16_t MemoryStore::add(const Record& r) {
    slot_key(slot_key_, r.kind, r.bridge, r.port, r.seq);
    auto pos = place(slot_key_);
    *pos = r;
    mark_latest(pos);
    return 0;
}

uint16_t MemoryStore::add_bytes(Kind kind, const uint8_t* bytes) {
    const RecordKey key = record_key(kind, bytes);
    slot_key(slot_key_, kind, key.bridge, key.port, key.seq);
    auto pos = place(slot_key_);
    pos->kind = kind;
    pos->bridge.assign(key.bridge);
    pos->port.assign(key.port);
    pos->seq = key.seq;
    pos->bytes.assign(bytes, bytes + record_size(kind));
    mark_latest(pos);
    return 0;
}

uint16_t MemoryStore::latest(Kind kind, const std::string& bridge, std::vector<uint8_t>& out) {
    bridge_key(bridge_key_, kind, bridge);
    auto it = latest_.find(bridge_key_);
    if (it == latest_.end()) return DB_NO_RECORD;
    out = it->second->bytes;
    return 0;
}

uint16_t MemoryStore::latest_into(Kind kind, const char* bridge, size_t bridge_len, void* out,
                                  size_t size) {
    bridge_key(bridge_key_, kind, std::string_view(bridge, bridge_len));
    auto it = latest_.find(bridge_key_);
    if (it == latest_.end()) return DB_NO_RECORD;
    const std::vector<uint8_t>& bytes = it->second->bytes;
    if (bytes.size() != size) return DB_FAILED;
    std::memcpy(out, bytes.data(), size);
    return 0;
}

std::vector<Record> MemoryStore::all() { return {records_.begin(), records_.end()}; }

void MemoryStore::clear() {
    records_.clear();
    slots_.clear();
    latest_.clear();
}

Store* store() {
    Store* s = call_context().store;
    return s ? s : &g_memory;
}
MemoryStore& memory_store() { return g_memory; }

uint16_t Store::add_bytes(Kind kind, const uint8_t* bytes) {
    return add(record_from_bytes(kind, bytes));
}

Record record_from_bytes(Kind kind, const uint8_t* bytes) {
    const RecordKey key = record_key(kind, bytes);
    Record r;
    r.kind = kind;
    r.bridge = key.bridge;
    r.port = key.port;
    r.seq = key.seq;
    r.bytes.assign(bytes, bytes + record_size(kind));
    return r;
}

RecordKey record_key(Kind kind, const uint8_t* bytes) {
    RecordKey key;
    key.bridge = text_field(bytes + kNameAt, kNameWidth);
    if (kind == Kind::MultiPort) key.port = text_field(bytes + kPortAt, kPortWidth);
    const size_t seq_at = seq_offset(kind);
    key.seq = static_cast<uint16_t>(bytes[seq_at] | bytes[seq_at + 1] << 8);
    return key;
}

void bridge_key(std::string& key, Kind kind, std::string_view bridge) {
    key.assign(1, kind == Kind::TwoPort ? 'T' : 'M');
    key += bridge;
}

void log_key(std::string& key, Kind kind, std::string_view bridge, std::string_view port) {
    bridge_key(key, kind, bridge);
    key += '\0';
    key += port;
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
        const uint16_t code = *g_fail_get;
        g_fail_get.reset();
        return code;
    }
    if (usRequest != DB_REQ_LATEST || !pszKey || !pRecord) return DB_UNKNOWN_REQUEST;
    Kind kind;
    if (usRecordNo == DB_REC_TWOPORT_GET)
        kind = Kind::TwoPort;
    else if (usRecordNo == DB_REC_MULTIPORT)
        kind = Kind::MultiPort;
    else
        return DB_UNKNOWN_REQUEST;

    const size_t size = record_size(kind);
    const size_t name_length = strnlen(pszKey, kNameWidth);
    // The memory store copies straight into the caller's record.
    Store* s = store();
    if (s == &g_memory) return g_memory.latest_into(kind, pszKey, name_length, pRecord, size);
    std::string bridge(pszKey, name_length);
    std::vector<uint8_t> bytes;
    uint16_t rc = s->latest(kind, bridge, bytes);
    if (rc != 0) return rc;
    if (bytes.size() != size) return DB_FAILED;  // a store holding a record of another shape
    std::memcpy(pRecord, bytes.data(), size);
    return 0;
}

extern "C" uint16_t DBADD(uint16_t usRecordNo, void* pRecord) {
    if (g_fail_add) {
        const uint16_t code = *g_fail_add;
        g_fail_add.reset();
        return code;
    }
    if (!pRecord) return DB_UNKNOWN_REQUEST;
    Kind kind;
    if (usRecordNo == DB_REC_TWOPORT_ADD)
        kind = Kind::TwoPort;
    else if (usRecordNo == DB_REC_MULTIPORT)
        kind = Kind::MultiPort;
    else
        return DB_UNKNOWN_REQUEST;
    const auto* bytes = static_cast<const uint8_t*>(pRecord);
    return store()->add_bytes(kind, bytes);
}
