// The host heap behind UTREALGETHEAP / UTRELHEAP, with full accounting.
//
// Every live block is known by address, size, module tag and source line.
// Releasing a block the heap did not hand out, or one it already took back,
// is caught and recorded instead of corrupting anything.  Released blocks sit
// in a short quarantine before they go back to the system, so that a double
// release is still recognised after later allocations.
#ifndef PNPFN_SERVICES_HEAP_H
#define PNPFN_SERVICES_HEAP_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace svc::heap {

struct BlockInfo {
    size_t size;
    std::string tag;  // module name given at allocation ("qavpnpfn", "host", ...)
    unsigned line;
};

// Blocks currently live, in total and by tag.
size_t live_count();
size_t live_count(const std::string& tag);
std::map<std::string, size_t> live_by_tag();
bool is_live(const void* block);
const BlockInfo* info(const void* block);  // null when not live

// Counters since the last reset_counters().
size_t allocations();   // successful allocations
size_t releases();      // successful releases (null excluded)
size_t bad_releases();  // releases of unknown or already released blocks
const std::vector<std::string>& bad_release_messages();
void reset_counters();

// Fault injection on UTREALGETHEAP: the n-th call from now fails (1 = the
// next one, 0 = none); fail_all makes every call fail until cleared.  The
// host's own buffers (alloc_copy) are neither failed nor counted.
void fail_nth(unsigned n);
void fail_all(bool on);
void clear_faults();

// Host-side helper: a heap block tagged "host" holding a copy of bytes.
uint8_t* alloc_copy(const std::vector<uint8_t>& bytes);

// Frees every live block and the quarantine (test teardown); counts nothing.
void release_all();

}  // namespace svc::heap

#endif
