// The host heap: UTREALGETHEAP / UTRELHEAP with accounting, release checks
// and a quarantine of released blocks.
#include "services/heap.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "host/host_services.h"

namespace svc::heap {
namespace {

// How many released blocks stay allocated (and recognisable) before they go
// back to the system.
constexpr size_t kQuarantine = 256;

struct Entry {
    BlockInfo info;
    bool live;
};

struct State {
    std::unordered_map<const void*, Entry> blocks;  // live and quarantined
    // A ring of the released blocks still held: quarantine_at is the oldest.
    std::array<void*, kQuarantine> quarantine{};
    size_t quarantine_at = 0;
    size_t quarantined = 0;
    // Records of blocks gone back to the system, kept for reuse so that an
    // allocation does not also allocate its record.
    std::vector<std::unordered_map<const void*, Entry>::node_type> spare;
    size_t live = 0;
    size_t allocations = 0;
    size_t releases = 0;
    size_t bad_releases = 0;
    std::vector<std::string> bad_messages;
    unsigned fail_countdown = 0;  // 0: no pending fault
    bool fail_every = false;
};

State& state() {
    // Never destroyed: blocks still held at exit, quarantined ones included,
    // stay reachable, and a release from a late destructor still finds the
    // heap.
    static State* s = new State;
    return *s;
}

// Decides whether this allocation attempt is to fail.
bool fault_now() {
    State& s = state();
    if (s.fail_every) return true;
    if (s.fail_countdown != 0 && --s.fail_countdown == 0) return true;
    return false;
}

void* allocate(size_t size, const char* tag, unsigned line) {
    State& s = state();
    // calloc of 0 bytes may answer null; a zero-size request still gets a
    // unique block of its own.
    void* block = std::calloc(size ? size : 1, 1);
    if (!block) return nullptr;
    if (!s.spare.empty()) {
        auto record = std::move(s.spare.back());
        s.spare.pop_back();
        record.key() = block;
        Entry& entry = record.mapped();
        entry.info.size = size;
        entry.info.tag.assign(tag ? tag : "");
        entry.info.line = line;
        entry.live = true;
        s.blocks.insert(std::move(record));
    } else {
        s.blocks.emplace(block, Entry{BlockInfo{size, tag ? tag : "", line}, true});
    }
    s.live++;
    s.allocations++;
    return block;
}

void record_bad(const void* block, const Entry* known) {
    State& s = state();
    s.bad_releases++;
    char text[256];
    if (known) {
        std::snprintf(
            text, sizeof text,
            "release of %p: block already released (allocated by \"%s\" line %u, %zu bytes)", block,
            known->info.tag.c_str(), known->info.line, known->info.size);
    } else {
        std::snprintf(text, sizeof text, "release of %p: not a block of this heap", block);
    }
    s.bad_messages.emplace_back(text);
}

void release(void* block) {
    State& s = state();
    auto it = s.blocks.find(block);
    if (it == s.blocks.end()) {
        record_bad(block, nullptr);
        return;
    }
    if (!it->second.live) {
        record_bad(block, &it->second);
        return;
    }
    it->second.live = false;
    s.live--;
    s.releases++;
    if (s.quarantined < kQuarantine) {
        s.quarantine[(s.quarantine_at + s.quarantined++) % kQuarantine] = block;
        return;
    }
    // Full: the oldest goes back to the system and the newest takes its place.
    void* oldest = s.quarantine[s.quarantine_at];
    s.quarantine[s.quarantine_at] = block;
    s.quarantine_at = (s.quarantine_at + 1) % kQuarantine;
    auto record = s.blocks.extract(oldest);
    if (s.spare.size() < 64) s.spare.push_back(std::move(record));
    std::free(oldest);
}

}  // namespace

size_t live_count() { return state().live; }

size_t live_count(const std::string& tag) {
    size_t count = 0;
    for (const auto& [block, entry] : state().blocks)
        if (entry.live && entry.info.tag == tag) count++;
    return count;
}

std::map<std::string, size_t> live_by_tag() {
    std::map<std::string, size_t> counts;
    for (const auto& [block, entry] : state().blocks)
        if (entry.live) counts[entry.info.tag]++;
    return counts;
}

bool is_live(const void* block) { return info(block) != nullptr; }

const BlockInfo* info(const void* block) {
    auto& blocks = state().blocks;
    auto it = blocks.find(block);
    if (it == blocks.end() || !it->second.live) return nullptr;
    return &it->second.info;
}

size_t allocations() { return state().allocations; }
size_t releases() { return state().releases; }
size_t bad_releases() { return state().bad_releases; }
const std::vector<std::string>& bad_release_messages() { return state().bad_messages; }

void reset_counters() {
    State& s = state();
    s.allocations = 0;
    s.releases = 0;
    s.bad_releases = 0;
    s.bad_messages.clear();
}

void fail_nth(unsigned n) { state().fail_countdown = n; }
void fail_all(bool on) { state().fail_every = on; }
void clear_faults() {
    state().fail_countdown = 0;
    state().fail_every = false;
}

// The host's own buffers are not subject to fault injection, so that a test
// can arm a fault for the library and still hand it a report.
uint8_t* alloc_copy(const std::vector<uint8_t>& bytes) {
    auto* block = static_cast<uint8_t*>(allocate(bytes.size(), "host", 0));
    if (block && !bytes.empty()) std::memcpy(block, bytes.data(), bytes.size());
    return block;
}

void release_all() {
    State& s = state();
    for (auto& [block, entry] : s.blocks) std::free(const_cast<void*>(block));
    s.blocks.clear();
    s.quarantine_at = 0;
    s.quarantined = 0;
    s.live = 0;
}

}  // namespace svc::heap

extern "C" void* UTREALGETHEAP(uint16_t usSize, const char* pszModule, uint16_t usLine,
                               uint16_t /*usFlags*/) {
    if (svc::heap::fault_now()) return nullptr;
    return svc::heap::allocate(usSize, pszModule, usLine);
}

extern "C" void UTRELHEAP(void* pBlock) {
    if (!pBlock) return;
    svc::heap::release(pBlock);
}
