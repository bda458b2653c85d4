// What the picture worker gives up once it has started: the rights no
// decoder needs. A decoder that a hostile file takes over can then neither
// reach the network nor change a file, whatever it runs.
//
// A seccomp filter (with no_new_privs), which makes these calls fail with
// EPERM: making sockets and connecting them; running a program; starting a
// process (a thread is still started); opening a file for writing, creating
// or truncating one; making, removing, renaming, linking or truncating files
// and folders, or changing their modes or owners; tracing another process.
// Reading files, mapping memory, threads and the descriptors the worker
// already holds (its socket, its standard streams) are left as they are.
// The kernel's resource limits (pictures/workers.h) are set by the app and
// hold either way; this is a further step where the kernel offers it (x86-64
// and AArch64 Linux).
#pragma once

#include "base/error.h"

namespace nimbrel::pictures {

// Confines the calling process, all its threads included, for the rest of
// its life. Fails (and confines nothing) on another architecture or when
// the kernel refuses the filter.
base::Error ConfineToReading();

}  // namespace nimbrel::pictures
