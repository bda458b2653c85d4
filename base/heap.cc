/*
 * Tunes malloc to serve blocks below 32 MiB from its heap and to keep up to 256 MiB free at the
 * top for reuse.
 */
#include "base/heap.h"

#include <malloc.h>

namespace nimbrel::base {

void KeepFreedMemory() {
  ::mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
}

}  // namespace nimbrel::base
