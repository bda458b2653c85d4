#include "base/library.h"

#include <dlfcn.h>

#include <string>

namespace nimbrel::base {

Error OpenLibrary(const char* soname, std::initializer_list<LibrarySymbol> symbols) {
  // RTLD_LOCAL: the library's symbols stay out of the global scope, so
  // nothing loaded later binds to them by accident.
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return Errorf("cannot load %s: %s", soname, why != nullptr ? why : "unknown reason");
  }
  for (const LibrarySymbol& s : symbols) {
    dlerror();
    void* addr = dlsym(handle, s.name);
    if (addr == nullptr) {
      const char* why = dlerror();
      for (const LibrarySymbol& t : symbols) *t.slot = nullptr;
      // The handle stays open: dlclose of a library that registered
      // destructors or threads is not worth the risk for a failure path.
      return Errorf("cannot load %s: no symbol %s (%s)", soname, s.name, why != nullptr ? why : "null address");
    }
    *s.slot = addr;
  }
  return {};
}

}  // namespace nimbrel::base
