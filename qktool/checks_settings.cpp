// The settings files the programs read: the library's (transport key,
// default user PIN, lock_timeout) and qktool's own. Each is read by the
// reader of the program that uses it, so the verdict is that program's; the
// reader stops at a file's first fault, which the finding says. No value is
// shown, only the names of the settings that are set.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "doctor_checks.h"
#include "library_settings.h"
#include "settings.h"
#include "wiped.h"

#ifndef QKTOOL_LIBRARY_SETTINGS_EXAMPLE
#error "QKTOOL_LIBRARY_SETTINGS_EXAMPLE must name the installed example of the library's settings"
#endif

namespace qktool::doctor {
namespace {

namespace lib = qkcommon::library_settings;
namespace conf = qkcommon::settings;

// Sizes of the buffers lib::read fills with the transport key and the default user PIN.
constexpr std::size_t kTransportKeyBytes = 16;
constexpr std::size_t kPinBytes = 8;

// Appended to refusals of both files: a reader's verdict covers one fault, so a file with two
// needs a second run to show the other.
constexpr char kFirstFaultOnly[] =
    " (the reader stops at the first fault: run 'qktool doctor' again once it is mended)";

struct SettingName {
  unsigned bit;
  const char *name;
};
// Table order is the order of the names in the JSON "set" list and in the "sets ..." sentence. A
// setting without a row here goes unnamed in both, even when its bit is in present.
constexpr SettingName kLibrarySettings[] = {
    {lib::kTransportKey, "transport_key"},
    {lib::kDefaultUserPin, "default_user_pin"},
    {lib::kLockTimeout, "lock_timeout"},
    {lib::kLockScope, "lock_scope"},
};

// Gives nullopt for an empty path and for any failure of stat, so an empty result does not prove
// that the file is absent.
std::optional<struct stat> stat_of(const std::string &path) {
  struct stat st {};
  if (path.empty() || stat(path.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// The key and the PIN go into wiped buffers local to this call. What leaves in LibrarySettings is
// the mask of settings present, the lock settings and the fault, never the two values.
LibrarySettings read_library() {
  LibrarySettings s;
  s.path = lib::path();
  qk::Wiped<kTransportKeyBytes> key;
  qk::Wiped<kPinBytes> pin;
  lib::Values values{.transport_key = key.span(), .default_user_pin = pin.span()};
  struct stat st {};
  s.fault = lib::read(values, st);
  // A missing file is a state of its own, not a refusal: it is recorded in found and the fault is
  // cleared, so no refusal message is built for it.
  s.found = s.fault.problem != conf::Problem::kNotFound;
  if (!s.found) s.fault = {};
  if (s.fault) s.message = conf::message(s.path, lib::kRules, lib::kTable, s.fault);
  // A refused file counts as setting nothing, whatever was read before the fault. With a good
  // transport_key followed by a bad lock_timeout, present is 0, the timeout is the library's
  // default and the scope is the machine's.
  s.present = s.fault ? 0 : values.present;
  s.lock_timeout = s.fault ? lib::kDefaultLockTimeout : values.lock_timeout;
  s.token_scope = !s.fault && values.lock_scope == lib::LockScope::kToken;
  return s;
}

std::string file_line(const struct stat &st) {
  return "(" + owner_text(st) + ", mode " + mode_text(st.st_mode) + ")";
}

// How the README makes the file: machine-wide for the users of plugdev, or
// private where QKTOKEN_CONF points at a file of the user's.
std::string make_library_file(const std::string &path) {
  if (getenv("QKTOKEN_CONF") != nullptr) {
    return "install -m 0600 " QKTOOL_LIBRARY_SETTINGS_EXAMPLE " " + path + " && editor " + path;
  }
  // Mode 0640 lets the group read the file but not write it, hence sudoedit for the editing; the
  // private file above belongs to the user, who needs no sudo.
  return "sudo install -m 0640 -o root -g plugdev " QKTOOL_LIBRARY_SETTINGS_EXAMPLE " " + path + " && sudoedit " +
         path;
}

Finding library_finding(const LibrarySettings &s) {
  // The file is looked up again here, apart from the read, so st may be empty even when s.found is
  // true; the uses below allow for that.
  const auto st = stat_of(s.path);
  Finding f{"library-settings", s.path};
  // The facts are filled in before any verdict, so the early returns below carry them too.
  f.facts = file_facts(s.path, st ? &*st : nullptr);
  f.facts.add_bool("accepted", s.found && !s.fault);
  std::vector<std::string> names;
  for (const SettingName &n : kLibrarySettings) {
    if (s.present & n.bit) names.push_back(json_string(n.name));
  }
  f.facts.add_json("set", json_list(names));
  f.facts.add_number("lock_timeout", s.lock_timeout).add("lock_scope", s.token_scope ? "token" : "machine");
  // Must come before the accepted case: a missing file has no fault either and would otherwise be
  // reported as accepted.
  if (!s.found) {
    f.verdict = Verdict::kInfo;
    f.what = "no settings file: nothing is set (QK210 tokens need the transport key from it)";
    f.mend = make_library_file(s.path);
    return f;
  }
  if (s.fault) {
    f.verdict = Verdict::kFault;
    f.what = "refused by the library: " + s.message + kFirstFaultOnly;
    f.mend = settings_mend(s.path, s.fault);
    return f;
  }
  std::string set;
  for (const SettingName &n : kLibrarySettings) {
    if (s.present & n.bit) set += std::string(set.empty() ? "" : ", ") + n.name;
  }
  f.what = "accepted " + (st ? file_line(*st) : std::string()) + "; sets " +
           (set.empty() ? std::string("nothing") : set) + "; a wait for the tokens' lock gives up after " +
           std::to_string(s.lock_timeout) + " s" + (s.token_scope ? "; each token has a lock of its own" : "");
  // The mode matters only when the file holds the key or the PIN: 0644 with transport_key set
  // gives a warning, 0644 with just lock_timeout does not.
  if (st && (st->st_mode & S_IROTH) && (s.present & (lib::kTransportKey | lib::kDefaultUserPin))) {
    f.verdict = Verdict::kWarning;
    f.what += "; but every user may read it, and with it the keys it holds";
    // chmod is for the owner or root, so sudo is put in front when the caller is neither: user
    // 1000 gets "sudo chmod o-r" for root's file, and plain "chmod o-r" for one of their own.
    f.mend = (st->st_uid != geteuid() && geteuid() != 0 ? "sudo chmod o-r " : "chmod o-r ") + s.path;
  }
  return f;
}

Finding tool_finding() {
  const ToolSettingsFile file = read_settings_file();
  const std::string &path = file.settings.path;
  Finding f{"qktool-settings", path.empty() ? "(none)" : path};
  const auto st = stat_of(path);
  f.facts = file_facts(path, st ? &*st : nullptr);
  f.facts.add_bool("accepted", file.found && !file.fault);
  // With no path there is no file to look for, so this case comes before the missing file and
  // names the variables to set instead.
  if (path.empty()) {
    f.verdict = Verdict::kInfo;
    f.what = "neither HOME nor XDG_CONFIG_HOME is set: commands take their PID from --pid only";
    return f;
  }
  if (!file.found) {
    f.verdict = Verdict::kInfo;
    f.what = "no settings file: commands take their PID from --pid";
    return f;
  }
  if (file.fault) {
    f.verdict = Verdict::kFault;
    f.what = "refused by qktool: " + file.message + kFirstFaultOnly;
    f.mend = settings_mend(path, file.fault);
    return f;
  }
  f.what = "accepted " + (st ? file_line(*st) : std::string()) + "; " +
           (file.settings.pid ? "the PID is " + *file.settings.pid : std::string("sets no PID"));
  return f;
}

}  // namespace

// The library's settings are stored in ctx first, since the finding is made from that copy, which
// stays there after the call.
void check_settings(Context &ctx, Report &report) {
  ctx.library = read_library();
  report.add(library_finding(ctx.library));
  report.add(tool_finding());
}

}  // namespace qktool::doctor
