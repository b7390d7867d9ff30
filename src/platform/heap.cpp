#include "platform/heap.hpp"

#include <cstdlib>  // defines __GLIBC__ with the C library's other headers

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tessivo::platform {

void return_freed_memory_promptly() {
#if defined(__GLIBC__)
    // Setting a threshold also stops the library from moving it.
    (void)mallopt(M_MMAP_THRESHOLD, 1 << 20);
    (void)mallopt(M_TRIM_THRESHOLD, 4 << 20);
#endif
}

void give_back_free_memory() {
#if defined(__GLIBC__)
    (void)malloc_trim(0);
#endif
}

}  // namespace tessivo::platform
