// The udev rule that gives users access to the tokens' device files: which
// file is in effect where udev reads its rules, what it grants, and what a
// user without access has to do.
#pragma once

#include <string>
#include <vector>

#include "doctor_checks.h"

namespace qktool::doctor {

struct UdevRule {
  std::string file;      // the file in effect that names the tokens; empty: none
  std::string masked_by; // a file of our rule's name that disables it (empty, /dev/null)
  bool uaccess = false;  // TAG+="uaccess": the user at the machine's seat
  bool after_seat = false;  // sorts after 73-seat-late.rules, so uaccess has no effect
  std::string group;     // GROUP="..." of a line for the tokens
  std::string mode;      // MODE="..."
};

// Looks through the folders udev reads, in its order; the first file of a
// name counts.
UdevRule find_udev_rule();

// The finding about the rule; any_without_access: a token's device file
// this user cannot write.
Finding udev_finding(const UdevRule &rule, bool any_without_access);

// What gives this user access to the device file.
std::string access_mend(const UdevRule &rule, const DeviceFile &file);

// The user's groups, by name: those of this session, and those the group
// database gives the user (the latter count after the next login).
std::vector<std::string> session_groups();
bool in_group_database(const std::string &group);

}  // namespace qktool::doctor
