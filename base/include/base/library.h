// Shared libraries opened when first needed.
//
// libcurl and libsecret, with their forty-odd dependencies (TLS, Kerberos,
// LDAP, GLib, D-Bus ...), cost a fresh core more start-up time than all of
// its own work for one request: the loader maps and relocates every one of
// them before main. The core reaches them through tables of function
// pointers filled here on the first request that goes online or reads the
// keychain; a process that never does either never loads them.
//
//   struct Lib { int (*init)(long); } lib;
//   base::Error err = base::OpenLibrary("libfoo.so.1", {base::Sym("foo_init", lib.init)});
//
// A library once opened stays open for the life of the process, so the
// pointers stay valid. OpenLibrary itself holds no state and no lock: each
// caller opens once (std::call_once) and keeps its own table.
#pragma once

#include <initializer_list>

#include "base/error.h"

namespace nimbrel::base {

// One symbol to resolve and where its address goes.
struct LibrarySymbol {
  const char* name;
  void** slot;
};

// A function pointer slot: LibrarySymbol{name, &slot} for any function type.
template <typename F>
LibrarySymbol Sym(const char* name, F*& slot) {
  return LibrarySymbol{name, reinterpret_cast<void**>(&slot)};
}

// Opens the shared library `soname` and fills every slot. Fails, naming the
// library and the loader's reason, when the library cannot be opened or one
// symbol is missing; the slots are then all left null.
Error OpenLibrary(const char* soname, std::initializer_list<LibrarySymbol> symbols);

}  // namespace nimbrel::base
