// What the PKCS#11 module's benchmarks share: the module loaded as
// applications load it, its settings beside the library's, and checks that
// abort a benchmark whose set-up failed.
#pragma once

#include <p11-kit/pkcs11.h>

namespace qkbench {

CK_FUNCTION_LIST *load_module();
void check(CK_RV rv, const char *what);
// The module's settings beside the library's (prepare_settings()), for this
// process and the programs it starts.
void module_settings();
CK_UTF8CHAR *pin(const char *text);

}  // namespace qkbench
