// Facts of the system that several checks show: owners and modes of files,
// the user's name, and what to do about a settings file that was refused.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "doctor_checks.h"

namespace qktool::doctor {
namespace {

namespace conf = qkcommon::settings;

constexpr std::size_t kNameRoom = 16384;  // for getpwuid_r and getgrgid_r

// The strings that pw points to live in room, so the name is copied into the result before room
// goes away. getpwuid_r also returns 0 when there is no such user and then leaves found null. That
// case and a failed lookup both give the number: uid 1234 without an entry reads "1234".
std::string uid_name(uid_t uid) {
  passwd pw{};
  passwd *found = nullptr;
  std::vector<char> room(kNameRoom);
  if (getpwuid_r(uid, &pw, room.data(), room.size(), &found) == 0 && found != nullptr) return pw.pw_name;
  return std::to_string(uid);
}

}  // namespace

// As in uid_name, but room must also hold the group's member list; an entry too large for it gives
// the number.
std::string group_name(gid_t gid) {
  group gr{};
  group *found = nullptr;
  std::vector<char> room(kNameRoom);
  if (getgrgid_r(gid, &gr, room.data(), room.size(), &found) == 0 && found != nullptr) return gr.gr_name;
  return std::to_string(gid);
}

namespace {

// A file of another user (root) is changed with sudo, unless root runs us.
bool needs_sudo(const std::string &path) {
  // stat follows symbolic links, so the owner of the target decides. A path that cannot be
  // examined gives false, and the command is then shown without sudo.
  struct stat st {};
  return geteuid() != 0 && stat(path.c_str(), &st) == 0 && st.st_uid != geteuid();
}

std::string as_owner(const std::string &path, const std::string &command) {
  return (needs_sudo(path) ? "sudo " : "") + command;
}

}  // namespace

std::string owner_text(uid_t uid, gid_t gid) { return uid_name(uid) + ":" + group_name(gid); }

std::string mode_text(mode_t mode) {
  // The mask drops the file type, so 0100640 becomes "0640"; four octal digits and the terminator
  // fit.
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

JsonObject file_facts(const std::string &path, const struct stat *st) {
  JsonObject o;
  o.add("path", path).add_bool("exists", st != nullptr);
  if (st == nullptr) return o;
  o.add("owner", uid_name(st->st_uid)).add("group", group_name(st->st_gid)).add("mode", mode_text(st->st_mode));
  return o;
}

std::string user_name() { return uid_name(geteuid()); }

std::string settings_mend(const std::string &path, const conf::Fault &fault) {
  const std::string line = fault.line > 0 ? "line " + std::to_string(fault.line) + " of " : "";
  switch (fault.problem) {
    case conf::Problem::kNone:
    case conf::Problem::kNotFound: return "";
    case conf::Problem::kBadMode: return as_owner(path, "chmod go-w " + path);
    // Changing the owner takes root, so sudo stands here without asking needs_sudo. The colon with
    // no group after it makes chown set that user's login group too.
    case conf::Problem::kForeignOwner:
      return "make it root's or yours: sudo chown root: " + path + " (or sudo chown " + user_name() + ": " + path +
             ")";
    case conf::Problem::kOpenFailed:
      return "let this user read it (its group, mode 0640, as in qktoken(3)), or point the program at a copy of "
             "your own";
    case conf::Problem::kNotRegular: return "put a regular file in its place";
    case conf::Problem::kTooLarge:
    case conf::Problem::kReadFailed: return "write the settings anew, as the example file beside it shows";
    default: return "correct " + line + path + " (" + (needs_sudo(path) ? "sudoedit " : "editor ") + path + ")";
  }
}

}  // namespace qktool::doctor
