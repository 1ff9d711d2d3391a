// The process's memory allocator settings, made once at start-up.
#pragma once

namespace corvanta::allocator {

// Freed memory stays with the process, up to a bound, instead of going back to the system at
// once. Each thread allocates from an arena of its own; by default an arena that is not the
// main one hands the free space at its top back to the system as soon as it passes a
// threshold that adapts to past allocations, so a thread that builds and drops a large answer
// on every call (a listing of thousands of records) gets fresh pages from the kernel, zeroed
// and faulted in one by one, each time. The thresholds are fixed at the most the adaptive
// ones would reach: blocks under 32 MiB come from the arenas, and an arena keeps up to
// 64 MiB of free space at its top. Call it at the start of main, before any thread starts.
void keep_freed_memory();

}  // namespace corvanta::allocator
