// The performance database behind DBGET / DBADD.
//
// A set of circular logs: one per two-port bridge, one per port of a
// multiport bridge.  A record added under a number its log already holds
// replaces it.  DBGET answers with the bridge's most recently added record of
// the kind its record number names, whichever port it belongs to.
#ifndef PNPFN_SERVICES_PERFDB_H
#define PNPFN_SERVICES_PERFDB_H

#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "multiport/qavpnmp.h"
#include "twoport/qavpnpfn.h"

namespace svc::db {

// The records are the library's: sPERFDBREC and sMPPERFDBREC.
inline constexpr size_t kTwoPortRecordSize = sizeof(sPERFDBREC);
inline constexpr size_t kMultiPortRecordSize = sizeof(sMPPERFDBREC);

enum class Kind { TwoPort, MultiPort };

constexpr size_t record_size(Kind kind) {
    return kind == Kind::TwoPort ? kTwoPortRecordSize : kMultiPortRecordSize;
}

struct Record {
    Kind kind = Kind::TwoPort;
    std::string bridge;  // achBridgeName up to its first zero byte
    std::string port;    // multiport: achAdapAddr up to its first zero byte; two-port: empty
    uint16_t seq = 0;    // usSequenceNo
    std::vector<uint8_t> bytes;  // the record exactly as added
    // Port groups of the record that are counter falls, as the store decided
    // when it took the record: bit 0 port 1 (a multiport record's one group),
    // bit 1 port 2.  Readers leave falls out of traffic.
    uint8_t falls = 0;
};

// Storage behind the services.  Results are the service codes: 0, 1201, 1202.
class Store {
public:
    virtual ~Store() = default;
    // Adds r to its log, replacing the record of the same number there.
    virtual uint16_t add(const Record& r) = 0;
    // The bridge's most recently added record of that kind.
    virtual uint16_t latest(Kind kind, const std::string& bridge, std::vector<uint8_t>& out) = 0;
    // Every record held, in the order in which they were added.
    virtual std::vector<Record> all() = 0;
    // add(record_from_bytes(kind, bytes)); stores may do it without building the record.
    virtual uint16_t add_bytes(Kind kind, const uint8_t* bytes);
};

class MemoryStore final : public Store {
public:
    uint16_t add(const Record& r) override;
    uint16_t latest(Kind kind, const std::string& bridge, std::vector<uint8_t>& out) override;
    std::vector<Record> all() override;
    void clear();

    // The same as add(record_from_bytes(kind, bytes)), without building the
    // record first: a full log replaces in place and allocates nothing.
    uint16_t add_bytes(Kind kind, const uint8_t* bytes) override;
    // The same as latest() followed by a copy of exactly size bytes to out;
    // DB_FAILED when the record held is not of that size.
    uint16_t latest_into(Kind kind, const char* bridge, size_t bridge_len, void* out, size_t size);

private:
    // Records in order of addition, with two indexes into the list: the log
    // slot (kind, bridge, port, number) and each bridge's latest record of a
    // kind.  Both keep add and latest constant time however many logs are held.
    std::list<Record> records_;
    std::unordered_map<std::string, std::list<Record>::iterator> slots_;
    std::unordered_map<std::string, std::list<Record>::iterator> latest_;
    // Key buffers reused by every call, so that a lookup allocates nothing.
    std::string slot_key_, bridge_key_;

    std::list<Record>::iterator place(const std::string& slot);
    void mark_latest(std::list<Record>::iterator pos);
};

// The store DBGET / DBADD use: the call context's (services/call_context.h),
// else the MemoryStore.  Not owned.
Store* store();
MemoryStore& memory_store();

// Decodes a record's key fields from its bytes (by kind's layout); bytes
// holds record_size(kind) bytes.
Record record_from_bytes(Kind kind, const uint8_t* bytes);

// The same key fields as views into the bytes, for stores that add records
// without building them.
struct RecordKey {
    std::string_view bridge;  // achBridgeName up to its first zero byte
    std::string_view port;    // multiport: achAdapAddr up to its first zero byte; two-port: empty
    uint16_t seq = 0;         // usSequenceNo
};
RecordKey record_key(Kind kind, const uint8_t* bytes);

// Keys of a store's indexes, built into key, which keeps its capacity.  A zero
// byte cannot occur inside a name or a port text (they stop at one), so it
// separates the parts.
void bridge_key(std::string& key, Kind kind, std::string_view bridge);  // kind and bridge
void log_key(std::string& key, Kind kind, std::string_view bridge, std::string_view port);

// Fault injection: the next DBADD / DBGET answers code without touching the store.
void fail_next_add(uint16_t code);
void fail_next_get(uint16_t code);
void clear_faults();

}  // namespace svc::db

#endif
