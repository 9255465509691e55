/*
 * Turns what the module learned about its settings, slots and stored records into trace notes.
 * report_settings comes first because it alone may replace the trace's destination with the one
 * from the settings; the other reports write to whatever is in force. Each report returns before
 * formatting anything when tracing is off, so an untraced call does little work here.
 */
#include "trace_reports.h"

#include <string_view>

#include "qktoken.h"
#include "slot_table.h"
#include "trace.h"

namespace qkp11 {
namespace {

constexpr char kManPage[] = "qktoken-pkcs11(7)";

// The serials setting as text: "A, B, ...".
std::string serial_list(const std::vector<Serial> &serials) {
  std::string out;
  for (const Serial &serial : serials) {
    // Two digits for each byte and no room for a terminating zero, so the text is used through the
    // length hex_text returns.
    char hex[2 * sizeof(Serial)];
    if (!out.empty()) out += ", ";
    out += hex_text(serial.data(), serial.size(), hex);
  }
  return out;
}

void report_slots(SlotTable &slots) {
  const std::vector<CK_SLOT_ID> ids = slots.ids(false);
  if (ids.empty()) {
    trace::note("no token found (qktool list shows every device and why it cannot be used)");
  }
  for (CK_SLOT_ID id : ids) {
    // Relies on each listed id still being in the table, since the result is used without a null
    // test.
    const Slot *slot = slots.find(id);
    char hex[2 * sizeof(Serial)];
    const std::string_view serial =
        hex_text(slot->token.serial.data(), slot->token.serial.size(), hex);
    trace::note("slot %lu: %s %.*s, %s", id, slot->token.qk210 ? "QK210" : "QK10",
                static_cast<int>(serial.size()), serial.data(),
                slot->present ? "present" : "absent");
  }
}

}  // namespace

void report_settings(SettingsStatus status, const ModuleSettings &settings,
                     const std::string &problem) {
  trace::enabled();  // the first reading of the environment, if no call made it yet
  if (!trace::use_environment()) {
    // Reached when the variable is unset or empty. Without loaded settings the empty value turns
    // the trace off, so the not-found and refused notes below appear only if the environment chose
    // a destination.
    trace::use_setting(status == SettingsStatus::kLoaded ? settings.debug : "");
  }
  if (!trace::enabled()) return;
  const char *path = module_settings_path();
  switch (status) {
    case SettingsStatus::kLoaded:
      trace::note("settings read from %s: pid %s, object store of %u bytes at %u, %s%s", path,
                  settings.pid_text, settings.store.size, settings.store.offset,
                  settings.serials.empty() ? "every token with the pid" : "serving only ",
                  serial_list(settings.serials).c_str());
      break;
    case SettingsStatus::kNotFound:
      trace::note("no settings file %s: no token is served (see %s)", path, kManPage);
      break;
    case SettingsStatus::kRefused:
      trace::note("settings refused, C_Initialize fails: %s", problem.c_str());
      break;
  }
}

void report_discovery(int rc, SlotTable &slots) {
  if (!trace::enabled()) return;
  // A run that worked but found nothing also comes here, and report_slots then notes the empty
  // list.
  if (rc == QK_OK) return report_slots(slots);
  trace::note(
      "the discovery could not run: %s (%d); %s", qk_ErrorText(rc), rc,
      slots.scanned() ? "the slots found before are kept" : "no slot list yet, CKR_DEVICE_ERROR");
}

void report_rejected(const Serial &token, const std::vector<RejectedRecord> &rejected) {
  if (!trace::enabled()) return;
  char hex[2 * sizeof(Serial)];
  const std::string_view serial = hex_text(token.data(), token.size(), hex);
  for (const RejectedRecord &r : rejected) {
    // Uid 0 stands for the key record, while uid 7 reads "object 7". The string is a named local
    // so that c_str() stays valid during the note.
    const std::string what = r.uid == 0 ? "the key record" : "object " + std::to_string(r.uid);
    trace::note("token %.*s: %s of the object store left out: %s", static_cast<int>(serial.size()),
                serial.data(), what.c_str(), r.reason.c_str());
  }
}

void report_unconfigured() {
  if (!trace::enabled()) return;
  trace::note("no settings file %s: no token is served (see %s)", module_settings_path(), kManPage);
}

}  // namespace qkp11
