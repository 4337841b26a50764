// Linked into the handler targets with -Wl,--wrap=UTRELHEAP,--wrap=DBADD.
// A block the library releases is poisoned while the host heap keeps it in
// quarantine, so that any later touch of a released report or node is
// reported at once; and every record the database takes is counted, so that
// a target can tell what one call stored.
#include <sanitizer/asan_interface.h>

#include <cstddef>

#include "fuzz/harness.h"

extern "C" void __real_UTRELHEAP(void* pBlock);
extern "C" uint16_t __real_DBADD(uint16_t usRecordNo, void* pRecord);

namespace fuzz {
size_t stored_records = 0;
}

extern "C" void __wrap_UTRELHEAP(void* pBlock) {
    const svc::heap::BlockInfo* info = svc::heap::info(pBlock);
    size_t size = info ? info->size : 0;
    __real_UTRELHEAP(pBlock);
    if (info && !svc::heap::is_live(pBlock)) ASAN_POISON_MEMORY_REGION(pBlock, size);
}

extern "C" uint16_t __wrap_DBADD(uint16_t usRecordNo, void* pRecord) {
    uint16_t rc = __real_DBADD(usRecordNo, pRecord);
    if (rc == 0) fuzz::stored_records++;
    return rc;
}
