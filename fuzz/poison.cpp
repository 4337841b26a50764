// Linked into the handler targets with -Wl,--wrap=UTRELHEAP: a block the
// library releases is poisoned while the host heap keeps it in quarantine, so
// that any later touch of a released report or node is reported at once.
#include <sanitizer/asan_interface.h>

#include <cstddef>

#include "services/heap.h"

extern "C" void __real_UTRELHEAP(void* pBlock);

extern "C" void __wrap_UTRELHEAP(void* pBlock) {
    const svc::heap::BlockInfo* info = svc::heap::info(pBlock);
    size_t size = info ? info->size : 0;
    __real_UTRELHEAP(pBlock);
    if (info && !svc::heap::is_live(pBlock)) ASAN_POISON_MEMORY_REGION(pBlock, size);
}
