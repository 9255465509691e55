/*
 * Works out which udev rule is in effect for the tokens by reading the rules folders directly, and
 * turns the result into a finding and into commands the user can run. find_udev_rule takes one
 * file per name, leaves out masked ones and records in a UdevRule what the matching lines grant.
 * udev_finding judges that record by itself, while access_mend also weighs it against one device
 * file that the user cannot write. Both build their advice from the same text helpers, and the
 * commands are only returned as text, not run.
 */
#include "udev_rules.h"

#include <dirent.h>
#include <grp.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>

#include "token_listing.h"

#ifndef QKTOOL_UDEV_RULE
#error "QKTOOL_UDEV_RULE must name the udev rule this build installs"
#endif

namespace qktool::doctor {
namespace {

// Where udev reads rules, in its order: a file in an earlier folder hides
// one of the same name in a later folder.
constexpr const char *kRuleFolders[] = {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/local/lib/udev/rules.d",
                                        "/usr/lib/udev/rules.d", "/lib/udev/rules.d"};
constexpr char kSeatLate[] = "73-seat-late.rules";  // applies the uaccess tags
// Goes into the advice for a session without a seat, when the rule in effect names no group.
constexpr char kSuggestedGroup[] = "plugdev";

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path comes back.
std::string base_name(const std::string &path) { return path.substr(path.rfind('/') + 1); }

// Four lower-case digits with leading zeros, the form of idVendor and idProduct in sysfs: 0x5ac
// gives "05ac". The mask keeps the text within the buffer.
std::string ids_hex(unsigned id) {
  char text[8];
  std::snprintf(text, sizeof text, "%04x", id & 0xFFFFu);
  return text;
}

// Every rules file by name, the one udev takes of each (folders that are
// the same folder, as /lib and /usr/lib on a merged system, once).
std::map<std::string, std::string> rule_files() {
  // The map sorts by file name, which is also the order in which udev works through rules from all
  // its folders.
  std::map<std::string, std::string> files;
  std::vector<std::string> seen;
  for (const char *folder : kRuleFolders) {
    char real[PATH_MAX];
    if (realpath(folder, real) == nullptr) continue;
    if (std::find(seen.begin(), seen.end(), real) != seen.end()) continue;
    seen.emplace_back(real);
    DIR *dir = opendir(folder);
    if (dir == nullptr) continue;
    while (const dirent *e = readdir(dir)) {
      const std::string name = e->d_name;
      // The size test leaves out a file called just ".rules". emplace keeps an entry that is
      // already there, so the file from the earlier folder wins.
      if (name.size() > 6 && name.ends_with(".rules")) files.emplace(name, std::string(folder) + "/" + name);
    }
    closedir(dir);
  }
  return files;
}

// A rule file that disables one of its name: empty, or a link to /dev/null.
bool is_mask(const std::string &path) {
  // stat follows links, so a link to /dev/null shows up as a character device.
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_size == 0));
}

// What the lines of a file grant to devices with the tokens' identifiers.
bool read_grants(const std::string &path, UdevRule &rule) {
  // Matches both ATTR and ATTRS. The patterns are static because this runs for every rules file
  // and building a regex is costly.
  static const std::regex vendor(R"(ATTRS?\{idVendor\}==")" + ids_hex(QK_VendorID) + "\"");
  static const std::regex product(R"(ATTRS?\{idProduct\}==")" + ids_hex(QK_ProductID) + "\"");
  // Takes the assignments = and :=, but not the comparison GROUP=="...", because a quote must
  // follow the single equals sign.
  static const std::regex group(R"(GROUP:?="([^"]*)\")");
  static const std::regex mode(R"(MODE:?="([^"]*)\")");
  std::ifstream in(path);
  std::string line;
  bool names_tokens = false;
  while (std::getline(in, line)) {
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    // Both identifiers must stand on the same line; a line with only one of them adds nothing to
    // the grants.
    if (!std::regex_search(line, vendor) || !std::regex_search(line, product)) continue;
    names_tokens = true;
    std::smatch m;
    // Over several matching lines uaccess stays set once seen, while a later GROUP or MODE
    // replaces an earlier one.
    if (line.find("TAG+=\"uaccess\"") != std::string::npos) rule.uaccess = true;
    if (std::regex_search(line, m, group)) rule.group = m[1];
    if (std::regex_search(line, m, mode)) rule.mode = m[1];
  }
  return names_tokens;
}

// Run it again for the devices present, or plug them in again.
std::string apply_rules() {
  // A reload alone does nothing to devices already present; the trigger replays their add event,
  // limited to this vendor.
  return "sudo udevadm control --reload && sudo udevadm trigger --action=add --attr-match=idVendor=" +
         ids_hex(QK_VendorID) + ", or plug the token in again";
}

// The copy command is offered only if the rule file exists at the path set by the build; otherwise
// the text names the file without a source.
std::string install_rule() {
  struct stat st {};
  const std::string ours = QKTOOL_UDEV_RULE;
  if (stat(ours.c_str(), &st) == 0) return "sudo cp " + ours + " /etc/udev/rules.d/ && " + apply_rules();
  return "install the udev rule " + base_name(ours) + " into /etc/udev/rules.d (see qktool(1)), then " +
         apply_rules();
}

std::string group_line_mend(const std::string &group) {
  return "uaccess gives the device to the user at the machine's seat only; for this session (ssh, a service) "
         "use a group: copy the rule to /etc/udev/rules.d/, enable its GROUP=\"" + group +
         "\" line, sudo usermod -aG " + group + " " + user_name() + ", log in again, then " + apply_rules();
}

}  // namespace

// The first getgroups call only counts. The extra element keeps the size above zero, since a size
// of 0 would make the second call count again instead of filling the list. A failure (-1) becomes
// an empty list, and the effective group is added because POSIX leaves open whether getgroups
// includes it.
std::vector<std::string> session_groups() {
  std::vector<gid_t> gids(static_cast<std::size_t>(std::max(getgroups(0, nullptr), 0)) + 1);
  const int n = getgroups(static_cast<int>(gids.size()), gids.data());
  gids.resize(static_cast<std::size_t>(std::max(n, 0)));
  gids.push_back(getegid());
  std::vector<std::string> names;
  for (gid_t g : gids) {
    std::string name = group_name(g);
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  }
  return names;
}

// A user's primary group is usually not in the member list, hence the final comparison with the
// effective group. An unknown group gives false.
bool in_group_database(const std::string &group) {
  const struct group *g = getgrnam(group.c_str());
  if (g == nullptr) return false;
  const std::string me = user_name();
  for (char **m = g->gr_mem; *m != nullptr; ++m) {
    if (me == *m) return true;
  }
  return g->gr_gid == getegid();
}

UdevRule find_udev_rule() {
  UdevRule rule;
  const std::string ours = base_name(QKTOOL_UDEV_RULE);
  for (const auto &[name, path] : rule_files()) {
    if (name == ours && is_mask(path)) {
      // The mask is only noted and the search goes on, as a file of another name may still serve
      // the tokens.
      rule.masked_by = path;
      continue;
    }
    UdevRule found;
    if (is_mask(path) || !read_grants(path, found)) continue;
    // Our own file first; else the first other one that names the tokens.
    if (rule.file.empty() || name == ours) {
      // Plain string order, as udev sorts: "70-x.rules" comes before "73-seat-late.rules",
      // "90-x.rules" after it.
      found.after_seat = name > std::string(kSeatLate);
      found.file = path;
      // found starts out empty, so a mask noted earlier has to be carried over before rule is
      // replaced.
      found.masked_by = rule.masked_by;
      rule = found;
    }
  }
  return rule;
}

Finding udev_finding(const UdevRule &rule, bool any_without_access) {
  Finding f{"udev-rule", rule.file.empty() ? base_name(QKTOOL_UDEV_RULE) : rule.file};
  f.facts.add("file", rule.file).add_bool("uaccess", rule.uaccess);
  f.facts.add("group", rule.group).add("mode", rule.mode).add_bool("masked", !rule.masked_by.empty());
  std::string folders;
  for (const char *folder : kRuleFolders) folders += std::string(folders.empty() ? "" : ", ") + folder;
  if (rule.file.empty()) {
    // A missing rule is a fault only if a token is really out of this user's reach; otherwise it
    // is a warning.
    f.verdict = any_without_access ? Verdict::kFault : Verdict::kWarning;
    f.what = "no udev rule for the tokens (" + ids_hex(QK_VendorID) + ":" + ids_hex(QK_ProductID) + ") in " +
             folders + (rule.masked_by.empty() ? "" : "; " + rule.masked_by + " disables it") +
             ": users other than root get no access to the tokens' device files";
    // The mask has to go first: cp onto a link to /dev/null would write through the link and
    // install nothing.
    f.mend = (rule.masked_by.empty() ? "" : "sudo rm " + rule.masked_by + ", then ") + install_rule();
    return f;
  }
  std::string grants;
  if (rule.uaccess) grants = "the user at the machine's seat (uaccess)";
  if (!rule.group.empty()) {
    grants += (grants.empty() ? "" : " and ") + std::string("the group ") + rule.group +
              (rule.mode.empty() ? "" : " (mode " + rule.mode + ")");
    // Membership has three outcomes: held by this session, given by the database but not yet by
    // the session, or neither.
    const std::vector<std::string> mine = session_groups();
    const bool member = std::find(mine.begin(), mine.end(), rule.group) != mine.end();
    grants += member ? "; you are in it" : in_group_database(rule.group) ? "; you join it at your next login"
                                                                         : "; you are not in it";
  }
  f.what = "in effect; it gives the device files to " + (grants.empty() ? std::string("nobody in particular") : grants);
  // Only the uaccess grant is lost by the late position; a group on the same lines still works, so
  // this is a warning.
  if (rule.uaccess && rule.after_seat) {
    f.verdict = Verdict::kWarning;
    f.what += ", but it sorts after " + std::string(kSeatLate) + ", so its uaccess tag takes no effect";
    f.mend = "give it a number below 73: sudo mv " + rule.file + " /etc/udev/rules.d/70-qktoken.rules && " +
             apply_rules();
  }
  return f;
}

// Checks the causes in order, from the rule to the session: no rule, a uaccess tag that comes too
// late, a group the session lacks, a device file that does not carry the group yet, and a session
// without a seat. The first that fits gives the advice, so each later step may rely on the earlier
// ones being ruled out.
std::string access_mend(const UdevRule &rule, const DeviceFile &file) {
  if (rule.file.empty()) return install_rule();
  if (rule.uaccess && rule.after_seat) {
    return "rename the rule below 73 (see the udev-rule finding), then " + apply_rules();
  }
  if (!rule.group.empty()) {
    const std::vector<std::string> mine = session_groups();
    if (std::find(mine.begin(), mine.end(), rule.group) == mine.end()) {
      if (in_group_database(rule.group)) return "log in again (or run 'newgrp " + rule.group + "') so that the group counts";
      return "sudo usermod -aG " + rule.group + " " + user_name() + ", then log in again";
    }
    // The session holds the group here, so a different group on the file means that the device
    // appeared before the rule did.
    if (group_name(file.st.st_gid) != rule.group) return "the rule was not applied to this device yet: " + apply_rules();
    return "plug the token in again; 'ls -l " + file.path + "' should show the group " + rule.group +
           " with write access";
  }
  // logind's PAM module sets XDG_SEAT for sessions at a seat; an ssh login has none, and uaccess
  // cannot help there.
  if (rule.uaccess && getenv("XDG_SEAT") == nullptr) return group_line_mend(kSuggestedGroup);
  return apply_rules();
}

}  // namespace qktool::doctor
