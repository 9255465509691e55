// The exported objects that callers may read (bInit, semid, g_dwThreadId)
// mirror the library's own state and are written after each change of it.
// The library never reads them: an application that defines an object of
// the same name (which is then what the name resolves to) cannot change
// what the library does, and is written only if it has exactly our size.
#pragma once

#include <cstddef>
#include <cstdint>

#include "qktoken.h"

// The library's own definitions of the exported objects, under hidden names
// (aliases of the exported ones, defined with them in registry.cpp).
extern "C" {
extern int qk_own_bInit;
extern int qk_own_semid;
extern uint32_t qk_own_g_dwThreadId[QK_MAX_TOKENS * QK_MAX_PROCESSES];
}

namespace qk::api {

void mirror_semaphore_setup(int ready, int set);
void mirror_registry_entry(std::size_t index, uint32_t value);
void mirror_registry_clear();

}  // namespace qk::api
