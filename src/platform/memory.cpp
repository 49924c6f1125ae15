// Allocator tuning: glibc only; other C libraries keep their defaults.
#include "platform/memory.hpp"

#include <cstdlib>  // defines __GLIBC__ where that is the C library

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace inkfold {

void limitAllocatorArenas() {
#if defined(__GLIBC__)
  // Two: the dashboard's connection threads and the assignment tasks seldom allocate at the same
  // time, and every further arena holds freed memory of its own.
  mallopt(M_ARENA_MAX, 2);
#endif
}

void releaseFreeHeap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace inkfold
