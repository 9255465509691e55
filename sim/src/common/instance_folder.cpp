#include "instance_folder.h"

#include <dirent.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <vector>

#include "private_file.h"

namespace qksim::instance {

namespace {

constexpr char kPrefix[] = "qksim-";
constexpr size_t kSuffixLength = 6;  // mkdtemp's XXXXXX
constexpr size_t kRecordMax = 4096;

std::string temp_folder() {
  const char *tmp = std::getenv("TMPDIR");
  return tmp && *tmp ? tmp : "/tmp";
}

std::string first_line(const std::string &path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string link_target(const std::string &path) {
  char buf[256];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Fields of /proc/PID/stat: the state (Z: ended, not yet waited for) and
// the clock ticks from boot to the start. Empty when the process is gone.
struct ProcStat {
  std::string state, start;
};

ProcStat proc_stat(pid_t pid) {
  std::string stat = first_line("/proc/" + std::to_string(pid) + "/stat");
  size_t end = stat.rfind(')');  // the command name may hold spaces and parentheses
  if (end == std::string::npos) return {};
  std::istringstream fields(stat.substr(end + 1));
  ProcStat out;
  std::string f;
  for (int i = 3; i <= 22 && fields >> f; ++i) {
    if (i == 3) out.state = f;
    if (i == 22) out.start = f;
  }
  return out;
}

// What tells one process from every other: its number, its start, the boot
// and the PID namespace it lives in.
struct ProcessId {
  std::string pid, start, boot, pid_ns;
};

ProcessId current(pid_t pid) {
  return {std::to_string(pid), proc_stat(pid).start, first_line("/proc/sys/kernel/random/boot_id"),
          link_target("/proc/self/ns/pid")};
}

std::string format(const ProcessId &p) {
  return "pid " + p.pid + "\nstart " + p.start + "\nboot " + p.boot + "\npidns " + p.pid_ns + "\n";
}

bool parse(const std::string &text, ProcessId &p) {
  std::map<std::string, std::string> kv;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    size_t space = line.find(' ');
    if (space != std::string::npos) kv[line.substr(0, space)] = line.substr(space + 1);
  }
  p = {kv["pid"], kv["start"], kv["boot"], kv["pidns"]};
  return !p.pid.empty() && p.pid.find_first_not_of("0123456789") == std::string::npos && !p.start.empty() &&
         !p.boot.empty() && !p.pid_ns.empty();
}

// Only what is proven: another boot, or in this PID namespace no running
// process with that number and start.
bool ended(const ProcessId &recorded) {
  ProcessId self = current(getpid());
  if (recorded.boot != self.boot) return true;
  if (recorded.pid_ns != self.pid_ns) return false;
  pid_t pid = static_cast<pid_t>(std::strtol(recorded.pid.c_str(), nullptr, 10));
  if (pid <= 0) return false;
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  ProcStat now = proc_stat(pid);
  if (now.state == "Z" || now.state == "X") return true;
  return !now.start.empty() && now.start != recorded.start;
}

bool looks_like_instance(const char *name) {
  size_t prefix = sizeof kPrefix - 1;
  return std::strncmp(name, kPrefix, prefix) == 0 && std::strlen(name) == prefix + kSuffixLength;
}

// An instance folder of the user (PrivateFolder checks it) whose daemon's
// record shows it ended.
bool stale(const std::string &root) {
  struct stat st {};
  if (lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) return false;
  PrivateFolder folder;
  std::string error;
  std::vector<unsigned char> bytes;
  if (!folder.open(root, false, error) || !folder.read(kDaemonRecord, bytes, kRecordMax, error)) return false;
  ProcessId recorded;
  return parse(std::string(bytes.begin(), bytes.end()), recorded) && ended(recorded);
}

void remove_stale(const std::string &tmp) {
  DIR *d = opendir(tmp.c_str());
  if (!d) return;
  std::vector<std::string> found;
  for (struct dirent *e; (e = readdir(d)) != nullptr;)
    if (looks_like_instance(e->d_name)) found.push_back(tmp + "/" + e->d_name);
  closedir(d);
  for (const std::string &root : found)
    if (stale(root)) remove(root);
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
  ::remove(path);
  return 0;
}

}  // namespace

bool make_root(std::string &root, std::string &error) {
  std::string tmp = temp_folder();
  remove_stale(tmp);
  std::string templ = tmp + "/" + kPrefix + std::string(kSuffixLength, 'X');
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data())) {
    error = templ + ": " + std::strerror(errno);
    return false;
  }
  root = buf.data();
  return true;
}

bool record_daemon(const std::string &root, std::string &error) {
  return write_private_file(root + "/" + kDaemonRecord, format(current(getpid())), error);
}

void remove(const std::string &root) {
  if (!root.empty()) nftw(root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace qksim::instance
