// The PKCS#11 module as its clients meet it: its settings as the module
// itself takes them (it is loaded in a child process and initialised, its
// trace telling why it refuses a file), whether p11-kit lists it, and whether
// ssh-agent would load it from where it is.
#include <dirent.h>
#include <dlfcn.h>
#include <fnmatch.h>
#include <limits.h>
#include <p11-kit/pkcs11.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

#include "child_process.h"
#include "doctor_checks.h"

#if !defined(QKTOOL_PKCS11_MODULE) || !defined(QKTOOL_PKCS11_SETTINGS) || !defined(QKTOOL_P11KIT_MODULE_FILE) || \
    !defined(QKTOOL_P11KIT_PACKAGE_MODULES) || !defined(QKTOOL_P11KIT_SYSTEM_MODULES) ||                         \
    !defined(QKTOOL_P11KIT_MODULE_PATH)
#error "the build names the module's paths and p11-kit's folders"
#endif

namespace qktool::doctor {
namespace {

// Compared with the last path component only, so a module file that names a copy in another folder
// still counts as ours; p11kit_finding tells the two paths apart later.
constexpr char kModuleName[] = "libqktoken-pkcs11.so";
constexpr char kSettingsEnv[] = "QKTOKEN_PKCS11_CONF";
// run_module sets this to the path of a trace file, and only inside the child it forks.
constexpr char kTraceEnv[] = "QKTOKEN_PKCS11_DEBUG";
constexpr char kUserModules[] = "/.config/pkcs11/modules";  // below the home folder
// ssh-agent's allow-list of module paths when it is started without -P.
constexpr const char *kAgentAllowList[] = {"/usr/lib*/*", "/usr/local/lib*/*"};
// The module's discovery may wait for the tokens' lock; beyond that, it hangs.
constexpr int kModuleSlack = 15;
// The list-modules run loads and initialises the modules p11-kit finds, ours among them, so it can
// take as long as a token discovery does.
constexpr auto kListLimit = std::chrono::seconds(60);

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare name comes back whole. A
// path that ends in a slash gives an empty name.
std::string base_name(const std::string &path) { return path.substr(path.rfind('/') + 1); }

// stat follows links, so a dangling link counts as missing, as does a path this user may not
// search. A folder counts as existing.
bool exists(const std::string &path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// When the path cannot be resolved it comes back unchanged, so callers that compare two results
// fall back to comparing the text.
std::string real_path(const std::string &path) {
  char real[PATH_MAX];
  return realpath(path.c_str(), real) != nullptr ? std::string(real) : path;
}

// A variable that is set but empty counts as unset here, and the path fixed by the build is used.
std::string settings_path() {
  const char *env = getenv(kSettingsEnv);
  return env != nullptr && env[0] != '\0' ? env : QKTOOL_PKCS11_SETTINGS;
}

// --- p11-kit's module files ---------------------------------------------

struct ModuleFile {
  std::string file;    // the .module file
  std::string name;    // its name without .module: how p11-kit lists it
  std::string module;  // its module: line, resolved to a path
};

// The order is the precedence: our_module_files lets a name seen in an earlier folder hide the
// same name in a later one. The user's folder therefore has to stay first, then the system's, then
// the packages'.
std::vector<std::string> p11kit_folders() {
  std::vector<std::string> folders;
  const char *home = getenv("HOME");
  // p11-kit reads no user's files for root.
  if (geteuid() != 0 && home != nullptr && home[0] == '/') folders.push_back(std::string(home) + kUserModules);
  folders.emplace_back(QKTOOL_P11KIT_SYSTEM_MODULES);
  folders.emplace_back(QKTOOL_P11KIT_PACKAGE_MODULES);
  return folders;
}

std::string trimmed(const std::string &s) {
  const auto b = s.find_first_not_of(" \t");
  // The carriage return is in this set only, so a line from a file with CRLF endings loses it at
  // its end: " a.so\r" becomes "a.so".
  const auto e = s.find_last_not_of(" \t\r");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The first line that starts with "module:" in column one decides; later ones are not read. A file
// that cannot be opened has no lines and gives nullopt, like one without such a line. The path
// must end in ".module", which the caller checks, because the name is made by cutting off that
// many characters.
std::optional<ModuleFile> read_module_file(const std::string &path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("module:", 0) != 0) continue;
    std::string module = trimmed(line.substr(std::strlen("module:")));
    // A relative name is looked up in p11-kit's module folder and an absolute one is kept. An
    // empty value stays empty, so it cannot match kModuleName later.
    if (!module.empty() && module[0] != '/') module = std::string(QKTOOL_P11KIT_MODULE_PATH) + "/" + module;
    const std::string file = base_name(path);
    // "qktoken.module" has 14 characters and the ending 7, which leaves "qktoken", the name looked
    // for in the output of list-modules.
    return ModuleFile{path, file.substr(0, file.size() - std::strlen(".module")), module};
  }
  return std::nullopt;
}

// The module files p11-kit reads that name a module of ours. A file of a
// name already seen in an earlier folder is hidden by it, as p11-kit does.
std::vector<ModuleFile> our_module_files() {
  std::vector<ModuleFile> ours;
  std::vector<std::string> names;
  for (const std::string &folder : p11kit_folders()) {
    DIR *dir = opendir(folder.c_str());
    // A folder that is missing or unreadable is passed over; having no user folder is an ordinary
    // case.
    if (dir == nullptr) continue;
    while (const dirent *e = readdir(dir)) {
      const std::string name = e->d_name;
      if (!name.ends_with(".module")) continue;
      if (std::find(names.begin(), names.end(), name) != names.end()) continue;
      // Recorded before the file is read, whatever it contains: a user's file that names some
      // other module must still hide the system file of the same name.
      names.push_back(name);
      const auto m = read_module_file(folder + "/" + name);
      if (m && base_name(m->module) == kModuleName) ours.push_back(*m);
    }
    closedir(dir);
  }
  return ours;
}

// --- loading the module ---------------------------------------------------

struct ModuleRun {
  std::string failure;  // why it could not be asked; empty when it was
  CK_RV init = CKR_OK;
  // Tells "not asked" from "asked, and there were none": slots is 0 in both cases.
  bool slots_asked = false;
  CK_RV slots_rv = CKR_OK;
  unsigned long slots = 0;
  std::vector<std::string> notes;  // the module's own words, from its trace
};

// In the child: load, initialise, count the slots with a token (unless the
// tokens' lock is held: that would only wait for it), finalise.
int ask_module(const std::string &module, bool ask_slots) {
  // RTLD_NOW resolves every function symbol at once, so a missing dependency shows here as a load
  // failure with a message instead of ending the child at a later call.
  void *handle = dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // The child answers in lines of text that parse_answer reads back by their first word:
    // "failure", "init" and "slots". The words and the order of the numbers must stay the same on
    // both sides. The return value is 0 in every case, since the answer is in the text.
    std::printf("failure cannot be loaded: %s\n", dlerror());
    return 0;
  }
  const auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
  CK_FUNCTION_LIST_PTR functions = nullptr;
  if (get == nullptr || get(&functions) != CKR_OK || functions == nullptr) {
    std::printf("failure it is no PKCS#11 module (no C_GetFunctionList)\n");
    return 0;
  }
  const CK_RV init = functions->C_Initialize(nullptr);
  std::printf("init %lu\n", static_cast<unsigned long>(init));
  // A module that did not initialise must not be asked further, and there is nothing to finalise.
  if (init != CKR_OK) return 0;
  if (!ask_slots) {
    functions->C_Finalize(nullptr);
    return 0;
  }
  CK_ULONG count = 0;
  // CK_TRUE limits the count to slots with a token present. The null list asks for the number
  // only, so no buffer is needed.
  const CK_RV rv = functions->C_GetSlotList(CK_TRUE, nullptr, &count);
  std::printf("slots %lu %lu\n", static_cast<unsigned long>(rv), static_cast<unsigned long>(count));
  functions->C_Finalize(nullptr);
  return 0;
}

// The notes of a trace: "qktoken-pkcs11[pid] hh:mm:ss.mmm C_Name: text".
std::vector<std::string> trace_notes(const std::string &trace) {
  // Compiled once and matched against whole lines. "qktoken-pkcs11[41] 10:20:30.123 C_Initialize:
  // text" gives "C_Initialize: text"; a line of any other form is dropped, and a trace that was
  // never written gives no notes.
  static const std::regex note(R"(^qktoken-pkcs11\[[^\]]*\] [0-9:.]+ (C_[A-Za-z]+: .*)$)");
  std::vector<std::string> notes;
  std::ifstream in(trace);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_match(line, m, note)) notes.push_back(m[1]);
  }
  return notes;
}

// The counterpart of ask_module's output. "init 0" followed by "slots 0 2" means initialised, slot
// list answered CKR_OK, two slots with a token. Lines in no known form are ignored, and whatever
// is not mentioned keeps its default in run.
void parse_answer(const std::string &out, ModuleRun &run) {
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    unsigned long a = 0, b = 0;
    if (line.rfind("failure ", 0) == 0) run.failure = line.substr(std::strlen("failure "));
    if (std::sscanf(line.c_str(), "init %lu", &a) == 1) run.init = a;
    if (std::sscanf(line.c_str(), "slots %lu %lu", &a, &b) == 2) {
      run.slots_asked = true;
      run.slots_rv = a;
      run.slots = b;
    }
  }
}

// Runs the module in a child, so that a crash or a hang in it does not take this program along.
// The limit is the lock timeout plus the slack: with a timeout of 10 s the child gets 25 s. Any
// trouble ends up as text in run.failure, which callers must test before they trust init or the
// slots, since those then still hold their defaults.
ModuleRun run_module(const std::string &module, int lock_timeout, bool ask_slots) {
  ModuleRun run;
  std::string folder = std::filesystem::temp_directory_path() / "qktool-doctor-XXXXXX";
  // mkdtemp writes the chosen name over the X's in the string's own buffer, so folder holds the
  // real path from here on. The folder is open to this user only.
  if (mkdtemp(folder.data()) == nullptr) {
    run.failure = std::string("no folder for its trace: ") + std::strerror(errno);
    return run;
  }
  const std::string trace = folder + "/trace";
  const ChildResult child = run_forked(
      [&] {
        // Set in the child and before the module is loaded, so the module can find it from its
        // first call and this program's own environment stays as it was.
        setenv(kTraceEnv, trace.c_str(), 1);
        return ask_module(module, ask_slots);
      },
      std::chrono::seconds(lock_timeout + kModuleSlack));
  // Read before the trace is removed, and also after a crash or a timeout, as far as the module
  // got with writing it.
  run.notes = trace_notes(trace);
  unlink(trace.c_str());
  // rmdir only takes an empty folder, so the trace has to be unlinked first.
  rmdir(folder.c_str());
  if (!child.started) run.failure = "cannot be asked: " + child.error;
  if (child.timed_out) run.failure = "did not answer within " + std::to_string(lock_timeout + kModuleSlack) + " s";
  if (child.signal != 0) run.failure = std::string("crashed: ") + strsignal(child.signal);
  // An answer is read only from a child that ran to its end. This may itself set run.failure, from
  // a "failure" line, which is why the next line tests it again.
  if (run.failure.empty()) parse_answer(child.out, run);
  if (run.failure.empty() && child.out.empty()) run.failure = "gave no answer";
  return run;
}

// Names the codes for the text of a finding; for others the number itself is in the "initialize"
// fact.
const char *rv_name(CK_RV rv) {
  switch (rv) {
    case CKR_OK: return "CKR_OK";
    case CKR_HOST_MEMORY: return "CKR_HOST_MEMORY";
    case CKR_GENERAL_ERROR: return "CKR_GENERAL_ERROR";
    case CKR_FUNCTION_FAILED: return "CKR_FUNCTION_FAILED";
    case CKR_ARGUMENTS_BAD: return "CKR_ARGUMENTS_BAD";
    case CKR_CANT_LOCK: return "CKR_CANT_LOCK";
    case CKR_DEVICE_ERROR: return "CKR_DEVICE_ERROR";
    case CKR_CRYPTOKI_ALREADY_INITIALIZED: return "CKR_CRYPTOKI_ALREADY_INITIALIZED";
    default: return "another CKR_ code";
  }
}

// Picks the notes of one function and strips its name and the ": " after it, hence the + 2. Two
// notes "C_Initialize: a" and "C_Initialize: b" give "a; b". The match is by prefix, so pass the
// function's whole name.
std::string notes_text(const std::vector<std::string> &notes, const char *function) {
  std::string text;
  for (const std::string &n : notes) {
    if (n.rfind(function, 0) == 0) text += (text.empty() ? "" : "; ") + n.substr(std::strlen(function) + 2);
  }
  return text;
}

// Only builds the command that is shown as the mend; nothing is run here.
std::string make_settings_file(const std::string &path) {
  const std::string example = std::string(QKTOOL_PKCS11_SETTINGS) + ".example";
  if (getenv(kSettingsEnv) != nullptr) return "install -m 0644 " + example + " " + path + " && editor " + path;
  return "sudo install -m 0644 " + example + " " + path + " && sudoedit " + path + "   (set pid = <the tokens' PID>)";
}

// The file rules the module shares with the library: its owner's or root's,
// writable by its owner only. A module that cannot say why it refused a
// file still gets its mend from these.
std::string file_rule_mend(const std::string &path, const struct stat &st, const std::string &notes) {
  // Changing the mode or the text takes the file's owner or root, so sudo is named only when this
  // user is neither.
  const std::string sudo = geteuid() != 0 && st.st_uid != geteuid() ? "sudo " : "";
  // The owner is tested before the mode and the contents, and one mend is given at a time: past
  // this line the file belongs to root or to this user, which the commands below rely on.
  if (st.st_uid != 0 && st.st_uid != geteuid()) return "sudo chown root: " + path;
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return sudo + "chmod go-w " + path;
  // The note names the place as "<path>:<line>:<column>: ...".
  const std::string edit = std::string(sudo.empty() ? "editor " : "sudoedit ") + path;
  const auto at = notes.find(path + ":");
  // The + 1 steps over the colon after the path, and atoi stops at the next one: "<path>:12:3:
  // ..." gives 12. Zero stands for a line that is not known.
  const int line = at == std::string::npos ? 0 : std::atoi(notes.c_str() + at + path.size() + 1);
  if (line > 0) return "correct line " + std::to_string(line) + " of " + path + " (" + edit + ")";
  return "correct the file (" + edit + ")";
}

Finding settings_finding(const ModuleRun &run) {
  const std::string path = settings_path();
  struct stat st {};
  const bool found = stat(path.c_str(), &st) == 0;
  Finding f{"module-settings", path};
  f.facts = file_facts(path, found ? &st : nullptr);
  // A refusal counts only when the module could be asked at all; after a failure init is just its
  // default.
  const bool refused = run.failure.empty() && run.init != CKR_OK;
  f.facts.add_bool("accepted", found && run.failure.empty() && !refused);
  const std::string notes = notes_text(run.notes, "C_Initialize");
  // The missing file comes first, so it is reported even when the module could not be run. Then
  // comes a module that gave no answer, which says nothing about the file, and only then the
  // refusal.
  if (!found) {
    f.verdict = Verdict::kFault;
    f.what = "no settings file: the module serves no token (clients show no slot)";
    f.mend = make_settings_file(path);
  } else if (!run.failure.empty()) {
    f.verdict = Verdict::kInfo;
    f.what = "not checked: the module " + run.failure;
  } else if (refused) {
    f.verdict = Verdict::kFault;
    f.what = "refused by the module (C_Initialize answers " + std::string(rv_name(run.init)) + ", " +
             owner_text(st) + ", mode " + mode_text(st.st_mode) + ")" +
             (notes.empty() ? "; run a client with " + std::string(kTraceEnv) + "=1 to see why" : ": " + notes);
    f.mend = file_rule_mend(path, st, notes);
  } else {
    f.what = "accepted (" + owner_text(st) + ", mode " + mode_text(st.st_mode) + ")" +
             (notes.empty() ? "" : ": " + notes);
  }
  return f;
}

Finding module_finding(const std::string &module, const ModuleRun &run, const Context &ctx) {
  Finding f{"module", module};
  // These facts go in before any verdict, so every result carries them. When "loads" is false, the
  // zeros in the other two are defaults and not answers.
  f.facts.add("path", module).add_bool("loads", run.failure.empty());
  f.facts.add_number("initialize", static_cast<long long>(run.init));
  f.facts.add_number("slots_with_token", static_cast<long long>(run.slots));
  if (!run.failure.empty()) {
    f.verdict = Verdict::kFault;
    f.what = "the module " + run.failure;
    f.mend = "install it again (component Pkcs11, or the package qktoken-pkcs11)";
    return f;
  }
  if (run.init != CKR_OK) {
    f.verdict = Verdict::kFault;
    f.what = std::string("C_Initialize answers ") + rv_name(run.init) + ": no client can use it";
    f.mend = "mend its settings (see 'module-settings')";
    return f;
  }
 const std::string found = notes_text(run.notes, "C_GetSlotList");
  if (!run.slots_asked) {
    f.what = "loads; its tokens were not asked, since the tokens' lock is held (see 'lock')";
    return f;
  }
  // The text for the good case, set first: the branches below replace it when the slot list
  // failed, or add to it when usable tokens are not served.
  f.what = "loads and serves " + std::to_string(run.slots) + (run.slots == 1 ? " token" : " tokens") +
           (found.empty() ? "" : " (" + found + ")");
  int usable = 0;
  // tokens is empty when the devices were not asked or could not be. usable then stays 0, and no
  // mismatch with the module's count is claimed.
  if (ctx.tokens) {
    for (const qk_token_info &info : *ctx.tokens) usable += info.state == QK_TOKEN_USABLE;
  }
  if (run.slots_asked && run.slots_rv != CKR_OK) {
    f.verdict = Verdict::kFault;
    f.what = std::string("C_GetSlotList answers ") + rv_name(run.slots_rv) + (found.empty() ? "" : ": " + found);
    f.mend = "see the 'lock' and 'token' findings";
  } else if (run.slots == 0 && usable > 0) {
    f.verdict = Verdict::kWarning;
    f.what += ", although " + std::to_string(usable) + " usable token(s) are plugged in";
    f.mend = "the pid (and serials) setting in " + settings_path() +
             " must name them; 'qktool list' shows their PIDs";
  }
  return f;
}

// --- p11-kit ------------------------------------------------------------------

// "name: module" lines of p11-kit list-modules: the modules it loaded.
std::vector<std::string> listed_names(const std::string &out) {
  std::vector<std::string> names;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    // Indented lines are details of the module above them. From "qktoken: /path/a.so" the name
    // "qktoken" is kept.
    if (line.empty() || line[0] == ' ' || line[0] == '\t') continue;
    const auto colon = line.find(':');
    if (colon != std::string::npos) names.push_back(line.substr(0, colon));
  }
  return names;
}

std::string link_module_file(const std::string &module) {
  const std::string ours = QKTOOL_P11KIT_MODULE_FILE;
  const bool have = exists(ours);
  // The doubled backslash leaves \n in the command, for the shell's printf to turn into the line
  // end.
  const std::string write = "printf 'module: " + module + "\\n' > ";
  const char *home = getenv("HOME");
  // A user's own folder is offered only to users other than root, in step with p11kit_folders,
  // which does not look there for root.
  if (geteuid() != 0 && home != nullptr) {
    const std::string folder = std::string(home) + kUserModules;
    return "mkdir -p " + folder + " && " +
           (have ? "ln -s " + ours + " " + folder + "/"
                 : write + folder + "/qktoken.module") +
           "   (for you; for every user, as root, in " QKTOOL_P11KIT_SYSTEM_MODULES ")";
  }
  return "mkdir -p " QKTOOL_P11KIT_SYSTEM_MODULES " && " +
         (have ? "ln -s " + ours + " " QKTOOL_P11KIT_SYSTEM_MODULES "/"
               : write + QKTOOL_P11KIT_SYSTEM_MODULES "/qktoken.module");
}

Finding p11kit_finding(const std::string &module, bool lock_busy) {
  Finding f{"p11-kit", "p11-kit list-modules"};
  // Collected before p11-kit is looked for, so the facts list the module files even where p11-kit
  // is not installed.
  const std::vector<ModuleFile> files = our_module_files();
  std::vector<std::string> file_list;
  for (const ModuleFile &m : files) file_list.push_back(json_string(m.file));
  f.facts.add_json("module_files", json_list(file_list));
  if (!on_path("p11-kit")) {
    f.verdict = Verdict::kInfo;
    f.what = "p11-kit is not installed: not checked";
    f.facts.add_bool("installed", false).add_bool("listed", false);
    return f;
  }
  f.facts.add_bool("installed", true);
  if (lock_busy && !files.empty()) {
    // It would initialise the module, whose discovery waits for the lock.
    f.verdict = Verdict::kInfo;
    f.what = files.front().file + " names the module; p11-kit was not asked, since the tokens' lock is held";
    // Null and not false: whether it is listed was not found out.
    f.facts.add_null("listed");
    return f;
  }
  const ChildResult r = run_program({"p11-kit", "list-modules"}, kListLimit);
  const std::vector<std::string> names = listed_names(r.out);
  const ModuleFile *listed = nullptr;
  for (const ModuleFile &m : files) {
    // There is no break, so with several files listed the last one in folder order is reported.
    if (std::find(names.begin(), names.end(), m.name) != names.end()) listed = &m;
  }
  f.facts.add_bool("listed", listed != nullptr);
  if (listed != nullptr) {
    f.what = "lists it as '" + listed->name + "' (" + listed->file + ")";
    // Both sides are resolved first, so a link and its target count as the same module and give no
    // warning.
    if (real_path(listed->module) != real_path(module)) {
      f.verdict = Verdict::kWarning;
      f.what += ", but that file names " + listed->module + ", not " + module;
      f.mend = "make " + listed->file + " name the module you use: module: " + module;
    }
    return f;
  }
  f.verdict = Verdict::kWarning;
  if (!files.empty()) {
    std::string said;
    // Looks for the first line of p11-kit's error output that mentions the module file's name.
    // Each miss clears said, so it is empty after the loop when no line fits, and the finding then
    // goes without a reason.
    for (std::istringstream err(r.err); std::getline(err, said);) {
      if (said.find(files.front().name) != std::string::npos) break;
      said.clear();
    }
    f.what = "reads " + files.front().file + " but does not list the module" + (said.empty() ? "" : ": " + said);
    f.mend = "see the 'module' and 'module-settings' findings";
    return f;
  }
  std::string folders;
  for (const std::string &folder : p11kit_folders()) folders += (folders.empty() ? "" : ", ") + folder;
  f.what = "does not list it: no module file naming " + std::string(kModuleName) + " in " + folders +
           ", so p11tool, GnuTLS and p11-kit's proxy do not see the module";
  f.mend = link_module_file(module);
  return f;
}

// --- ssh-agent ------------------------------------------------------------------

Finding agent_finding(const std::string &module) {
  Finding f{"ssh-agent", module};
  // The resolved path is what counts: a link below /usr/lib to a module in /opt is judged by /opt.
  const std::string real = real_path(module);
  bool allowed = false;
  std::string patterns;
  for (const char *p : kAgentAllowList) {
    allowed = allowed || fnmatch(p, real.c_str(), 0) == 0;
    patterns += (patterns.empty() ? "" : ",") + std::string(p);
  }
  f.facts.add("real_path", real).add_bool("allowed_by_default", allowed);
  if (allowed) {
    f.what = "its default allow-list (" + patterns + ") takes " + real;
    return f;
  }
  f.verdict = Verdict::kWarning;
  f.what = real + " is outside its default allow-list (" + patterns +
           "): 'ssh-add -s' answers \"agent refused operation\"";
  // The folder of the resolved path, to agree with the path that was matched above; the folder of
  // a link would not let the module through.
  const std::string folder = real.substr(0, real.rfind('/'));
  f.mend = "start the agent with the module's folder allowed: eval \"$(ssh-agent -P '" + folder +
           "/*')\", or install the module below /usr/local/lib";
  return f;
}

// The module to check: --module, else this build's, else one that p11-kit's
// files name.
std::string module_to_check(const Context &ctx) {
  // Taken without a test for existence, so that a mistyped path is reported by check_module and
  // not silently replaced by another module.
  if (!ctx.module_option.empty()) return ctx.module_option;
  if (exists(QKTOOL_PKCS11_MODULE)) return QKTOOL_PKCS11_MODULE;
  for (const ModuleFile &m : our_module_files()) {
    if (exists(m.module)) return m.module;
  }
  return "";
}

}  // namespace

void check_module(Context &ctx, Report &report) {
  const std::string module = module_to_check(ctx);
  // Two cases end here: no module found anywhere, which is only information, since the module is
  // optional, and a path given by option that does not exist, which is a fault.
  if (module.empty() || !exists(module)) {
    Finding f{"module", module.empty() ? QKTOOL_PKCS11_MODULE : module, Verdict::kInfo};
    f.what = "not installed: the PKCS#11 module was not checked";
    if (!module.empty()) {
      f.verdict = Verdict::kFault;
      f.what = "no such file";
    }
    f.facts.add("path", f.subject).add_bool("loads", false);
    report.add(std::move(f));
    return;
  }
  // The module is run once and the next two findings share the result. This needs ctx.lock_busy as
  // check_lock leaves it, and module_finding compares with the tokens that check_devices
  // collected, so both checks have to come before this one.
  const ModuleRun run = run_module(module, ctx.library.lock_timeout, !ctx.lock_busy);
  report.add(settings_finding(run));
  report.add(module_finding(module, run, ctx));
  report.add(p11kit_finding(module, ctx.lock_busy));
  report.add(agent_finding(module));
}

}  // namespace qktool::doctor
