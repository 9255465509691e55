// The module as the worker programs of these tests load it, the way a
// client does: dlopen and C_GetFunctionList.
#pragma once

#include <dlfcn.h>
#include <p11-kit/pkcs11.h>

namespace p11test {

// The module's function list; null when it cannot be loaded.
inline CK_FUNCTION_LIST *load_module(const char *path) {
  void *module = dlopen(path, RTLD_NOW);
  if (module == nullptr) return nullptr;
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
  CK_FUNCTION_LIST *p11 = nullptr;
  return get != nullptr && get(&p11) == CKR_OK ? p11 : nullptr;
}

}  // namespace p11test
