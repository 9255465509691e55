// What the module tells its trace about the settings it read and the tokens
// it found (see trace.h).
#pragma once

#include <string>

#include "module_settings.h"
#include "store_codec.h"

namespace qkp11 {

class SlotTable;

// At C_Initialize: the trace's destination (QKTOKEN_PKCS11_DEBUG, else the
// debug setting), then which file was read and what it holds, or why it was
// refused (problem: its file, line and what is wrong), or that there is none.
void report_settings(SettingsStatus status, const ModuleSettings &settings,
                     const std::string &problem);

// After a discovery: the slots and their tokens, or why it could not run
// (rc) and what the slot list shows instead.
void report_discovery(int rc, SlotTable &slots);

// At C_GetSlotList without settings: the file looked for.
void report_unconfigured();

// After the object store of a token was read: the records it does not show
// (forged or damaged ones), with the reason.
void report_rejected(const Serial &token, const std::vector<RejectedRecord> &rejected);

}  // namespace qkp11
