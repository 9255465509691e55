// The next definition of a function the interposer replaces (the C
// library's, or a sanitizer runtime's in front of it), looked up once.
#pragma once

#include <dlfcn.h>

namespace qksim::preload {

template <typename Fn>
Fn real_symbol(Fn &slot, const char *name) {
  Fn fn = __atomic_load_n(&slot, __ATOMIC_ACQUIRE);
  if (!fn) {
    fn = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
    __atomic_store_n(&slot, fn, __ATOMIC_RELEASE);
  }
  return fn;
}

}  // namespace qksim::preload
