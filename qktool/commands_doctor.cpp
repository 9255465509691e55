// qktool doctor: what keeps the tokens from working on this machine, each
// finding with the command that mends it. It reads settings files, device
// files, the udev rules and the lock, asks each device what it is (as the
// list does), and loads the PKCS#11 module in a child process; it sends
// nothing that changes a token and needs no PIN.

#include "commands.h"
#include "doctor_checks.h"
#include "exit_status.h"
#include "data_io.h"

namespace qktool {

void run_doctor(const Invocation &inv) {
  doctor::Context ctx;
  if (const std::string *module = inv.value(Opt::kModule)) ctx.module_option = *module;
  doctor::Report report;
  doctor::check_settings(ctx, report);
  doctor::find_device_files(ctx);
  doctor::check_lock(ctx, report);
  doctor::check_devices(ctx, report);
  doctor::check_module(ctx, report);
  write_text(inv, inv.has(Opt::kJson) ? report.json() : report.text());
  // The report says it all; the status tells scripts.
  if (!report.all_well()) throw Failure(kExitRefused, "");
}

}  // namespace qktool
