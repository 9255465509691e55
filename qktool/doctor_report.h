// What the doctor found: one finding per thing it looked at (a settings
// file, a device file, the lock, the module ...), each with its verdict,
// what is wrong and the command that mends it; printed for people or as
// one JSON object.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "json_output.h"

namespace qktool::doctor {

enum class Verdict {
  kOk,       // as it should be
  kInfo,     // worth knowing, nothing to mend (not installed, not checked)
  kWarning,  // works now, but trips somebody up: mend it
  kFault,    // something fails because of it
};

struct Finding {
  Finding(const char *check_name, std::string about, Verdict v = Verdict::kOk, std::string found = {},
          std::string mending = {})
      : check(check_name), subject(std::move(about)), verdict(v), what(std::move(found)), mend(std::move(mending)) {}

  const char *check;  // the check's stable name, e.g. "device-access"
  std::string subject;  // what it is about: a path, a device, "IPC key 210"
  Verdict verdict = Verdict::kOk;
  std::string what;   // what was found
  std::string mend;   // the command or step that mends it (lines); empty: none
  JsonObject facts;   // what was seen, for scripts
};

class Report {
 public:
  void add(Finding finding) { findings_.push_back(std::move(finding)); }
  const std::vector<Finding> &findings() const { return findings_; }

  // No warning and no fault.
  bool all_well() const;
  std::string text() const;
  std::string json() const;

 private:
  std::vector<Finding> findings_;
};

const char *verdict_name(Verdict v);  // "ok", "info", "warning", "fault"

}  // namespace qktool::doctor
