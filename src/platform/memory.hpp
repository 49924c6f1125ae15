// The C library's allocator, tuned for a long-running agent that idles most of the time.
#pragma once

namespace inkfold {

// Caps the allocator's per-thread arenas (glibc makes up to eight per core, each keeping its own
// freed pages). Call once at start, before any thread exists. No effect elsewhere.
void limitAllocatorArenas();

// Hands the heap's free pages back to the system, after a large short-lived allocation (such as
// the parse tree of the history file), which the allocator would otherwise keep. No effect
// where the C library returns them by itself.
void releaseFreeHeap();

}  // namespace inkfold
