// Slot identifiers made from the token's hardware serial number, so that a
// token has the same slot in every process, across C_Finalize and
// C_Initialize and across plug cycles, and a client may keep one in 32 bits
// (or print it as a signed number): every identifier lies in 1..2^31-1.
//
// The serial picks an identifier by a fixed hash; the function never
// changes between versions. Two serials that hash to one identifier are
// told apart by trying the identifiers after it in turn (next_slot_id),
// where the slot table finds the first one no other serial holds; tokens
// that arrive in one discovery are given identifiers in the order of their
// serials, so the smaller serial keeps the identifier they share.
#pragma once

#include "module_settings.h"
#include "p11.h"

namespace qkp11 {

inline constexpr CK_SLOT_ID kFirstSlotId = 1;
inline constexpr CK_SLOT_ID kLastSlotId = 0x7FFFFFFF;

// The identifier a serial asks for first.
CK_SLOT_ID preferred_slot_id(const Serial &serial);

// The identifier tried after id: the next one, from the last back to the
// first.
CK_SLOT_ID next_slot_id(CK_SLOT_ID id);

}  // namespace qkp11
