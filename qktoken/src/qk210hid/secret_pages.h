// Static storage that holds secrets (the transport key, the default user
// PIN, the session keys and their key schedules) lives on pages of its own,
// which core dumps leave out.
#pragma once

#include <cstddef>

namespace qk {

// Alignment of such storage: a struct with it starts a page and fills whole
// pages (its size is a multiple of its alignment), so nothing else shares
// them where pages are 4096 bytes; larger pages are rounded outward.
inline constexpr std::size_t kSecretPageAlign = 4096;

// madvise(MADV_DONTDUMP) over the pages of [start, start + bytes).
void exclude_from_core_dumps(const void *start, std::size_t bytes);

// Excludes one object's pages when the library is loaded.
struct ExcludedFromCoreDumps {
  ExcludedFromCoreDumps(const void *start, std::size_t bytes) { exclude_from_core_dumps(start, bytes); }
};

}  // namespace qk
