#include "ctl_names.h"

#include <cerrno>
#include <cstdlib>

#include "../common/token_codes.h"
#include "ctl_args.h"

namespace qksim::ctl {

namespace {

struct Name {
  const char *name;
  int value;
};

constexpr Name kCommands[] = {
    {"random", cmd::kRandom},         {"led", cmd::kLed},
    {"read", cmd::kRead},             {"write", cmd::kWrite},
    {"set-key", cmd::kSetKey},        {"set-user-pin", cmd::kSetUserPin},
    {"hmac-md5", cmd::kHmacMd5},      {"verify", cmd::kVerifyPin},
    {"log-off", cmd::kLogOff},        {"serial", cmd::kSerial},
    {"retry-counts", cmd::kRetryCounts}, {"pid", cmd::kPid},
    {"session-key", cmd::kSessionKey}, {"version", cmd::kVersion},
    {"read-ext-serial", cmd::kReadExtSerial}, {"write-ext-serial", cmd::kWriteExtSerial},
    {"rsa-generate", cmd::kRsaGenerate}, {"rsa-load", cmd::kRsaLoad},
    {"rsa-public", cmd::kRsaPublic},  {"rsa-private", cmd::kRsaPrivate},
    {"tdes-encrypt", cmd::kTdesEncrypt}, {"tdes-decrypt", cmd::kTdesDecrypt},
};

constexpr Name kStatuses[] = {
    {"ok", status::kOk},           {"wrong-pin", status::kPinWrong}, {"access-denied", status::kAccessDenied},
    {"pin-locked", status::kPinLocked}, {"invalid", status::kInvalid}, {"unsupported", status::kUnsupported},
};

// What a failing USB transfer can report.
constexpr Name kErrors[] = {
    {"EPIPE", EPIPE},   {"EIO", EIO},       {"ETIMEDOUT", ETIMEDOUT}, {"ENODEV", ENODEV},
    {"EPERM", EPERM},   {"EACCES", EACCES}, {"EBUSY", EBUSY},         {"EPROTO", EPROTO},
    {"EOVERFLOW", EOVERFLOW}, {"EINTR", EINTR}, {"EAGAIN", EAGAIN},
};

template <size_t N>
const Name *by_name(const Name (&table)[N], const std::string &text) {
  for (const Name &n : table)
    if (text == n.name) return &n;
  return nullptr;
}

template <size_t N>
const char *name_of(const Name (&table)[N], int value) {
  for (const Name &n : table)
    if (n.value == value) return n.name;
  return "?";
}

template <size_t N>
std::string names(const Name (&table)[N]) {
  std::string s;
  for (const Name &n : table) s += (s.empty() ? "" : ", ") + std::string(n.name);
  return s;
}

// A name of the table or a byte written 0xNN.
template <size_t N>
uint8_t byte_of(const Name (&table)[N], const std::string &text, const char *what) {
  if (const Name *n = by_name(table, text)) return static_cast<uint8_t>(n->value);
  if (text.size() == 4 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    char *end = nullptr;
    long v = std::strtol(text.c_str() + 2, &end, 16);
    if (end && *end == 0 && text[2] != '-' && text[2] != '+') return static_cast<uint8_t>(v);
  }
  throw UsageError(std::string("unknown ") + what + " \"" + text + "\" (a name, or a byte as 0xNN)");
}

}  // namespace

uint8_t command_code(const std::string &text) { return byte_of(kCommands, text, "command"); }
uint8_t status_byte(const std::string &text) { return byte_of(kStatuses, text, "status"); }

int error_number(const std::string &text) {
  if (const Name *n = by_name(kErrors, text)) return n->value;
  if (!text.empty() && text[0] == 'E') throw UsageError("unknown error \"" + text + "\" (" + error_names() + ", or a number)");
  return number(text, 1, 4095, "the error number");
}

const char *command_name(uint8_t code) { return name_of(kCommands, code); }
const char *status_name(uint8_t status) { return name_of(kStatuses, status); }
std::string command_names() { return names(kCommands); }
std::string status_names() { return names(kStatuses); }
std::string error_names() { return names(kErrors); }

}  // namespace qksim::ctl
