// Opening a shared library on first use, for forwarders that stand in for
// its functions so that a program pays for the library only when it calls
// it.
//
//   void* lib = base::lazylib::Open("libfoo.so.1");
//   bool ok = lib && base::lazylib::Bind(lib, "foo_init", api.init);
#pragma once

#include <dlfcn.h>

#include <cstdio>

namespace base::lazylib {

// The library, or null with one line on standard error saying why.
inline void* Open(const char* name) {
  void* lib = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = ::dlerror();
    std::fprintf(stderr, "cannot load %s: %s\n", name, why != nullptr ? why : "unknown error");
  }
  return lib;
}

// Looks name up in the library itself (the forwarders carry the same
// names, so a global lookup would find them).
template <typename F>
bool Bind(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  return out != nullptr;
}

}  // namespace base::lazylib
