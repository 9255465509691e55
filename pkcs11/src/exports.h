// Visibility of the C_* entry points; the linker's version script decides
// what the module finally exports.
#pragma once

#define QKP11_EXPORT __attribute__((visibility("default")))
