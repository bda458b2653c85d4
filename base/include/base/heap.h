// How a long-lived core process keeps its heap.
//
// The core's requests and sync pages build and drop buffers of hundreds of
// kilobytes to megabytes (a list of 5,000 tasks is over 3 MB; a page of 100
// pushed tasks is about 250 KB). By default every such buffer is a fresh
// mmap, returned to the system when freed and faulted in page by page on the
// next use, and the heap is trimmed after every large free; each mmap and
// munmap also takes the process's memory-map lock that every other thread's
// page faults (the store's mapped database among them) wait for.
// KeepFreedMemory makes large buffers come from the heap (up to the largest
// threshold allowed) and trims the heap only when a quarter of a gigabyte
// lies unused at its top. Called once at the start of a process that runs
// the core, before its threads start.
#pragma once

namespace nimbrel::base {

void KeepFreedMemory();

}  // namespace nimbrel::base
