/*
 * Loads the PKCS#11 module into the process and gives benchmarks its function list, and writes the
 * module's settings file beside the library's. A failed step ends the process through fail().
 */
#include "p11_bench.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "rig.h"

#ifndef QK_PKCS11_MODULE
#error "QK_PKCS11_MODULE must name the module"
#endif

namespace qkbench {

CK_FUNCTION_LIST *load_module() {
  // The handle is not closed, since the returned function list points into the module and needs it
  // mapped.
  void *handle = dlopen(QK_PKCS11_MODULE, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) fail(dlerror());
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
  CK_FUNCTION_LIST *p11 = nullptr;
  if (get == nullptr || get(&p11) != CKR_OK) fail("C_GetFunctionList");
  return p11;
}

void check(CK_RV rv, const char *what) {
  if (rv != CKR_OK) fail(std::string(what) + " gave " + std::to_string(rv));
}

void module_settings() {
  prepare_settings();
  const auto dir = std::filesystem::path(getenv("QKTOKEN_CONF")).parent_path();
  const auto conf = dir / "qktoken-pkcs11.conf";
  // The temporary stream closes at the end of this statement, so the text is written before chmod
  // runs.
  std::ofstream(conf) << "pid = " << kPidText << "\n";
  if (chmod(conf.c_str(), 0600) != 0) fail("chmod module settings");
  setenv("QKTOKEN_PKCS11_CONF", conf.c_str(), 1);
}

CK_UTF8CHAR *pin(const char *text) {
  return reinterpret_cast<CK_UTF8CHAR *>(const_cast<char *>(text));
}

}  // namespace qkbench
