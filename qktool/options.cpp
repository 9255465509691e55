/*
 * Turns command line arguments into the option slots and operands of an Invocation.
 * parse_leading_options runs first and returns the index where the command words begin;
 * parse_options handles what follows those words. Both pass each option to take, which looks it up
 * among the accepted ones and fills its slot. Since they share one Invocation, an option given
 * before the command and again after it counts as given twice.
 */
#include "options.h"

#include <string_view>

#include "exit_status.h"

namespace qktool {
namespace {

// The order must be that of enum Opt, because option_spec uses the id as an index. The assertion
// below compares only the number of entries, so two swapped rows would go unnoticed there.
constexpr OptionSpec kOptions[] = {
    {Opt::kPid, "pid", 0, "HEX", "the token's PID, 8 hexadecimal digits"},
    {Opt::kSerial, "serial", 0, "HEX", "the token with this hardware serial number (16 hexadecimal digits)"},
    {Opt::kToken, "token", 0, "N", "the N-th token with the PID, in scan order (1-based)"},
    {Opt::kPinFile, "pin-file", 0, "FILE", "read the PIN from the first line of FILE"},
    {Opt::kNewPinFile, "new-pin-file", 0, "FILE", "read the new user PIN from FILE"},
    {Opt::kInput, "input", 'i', "FILE", "read the data from FILE ('-': standard input, the default)"},
    {Opt::kOutput, "output", 'o', "FILE", "write the result to FILE (mode 0600) instead of standard output"},
    {Opt::kHex, "hex", 0, nullptr, "data in and out as hexadecimal text"},
    {Opt::kJson, "json", 0, nullptr, "JSON output"},
    {Opt::kSoLogin, "so", 0, nullptr, "the SO PIN instead of the user PIN"},
    {Opt::kSoCount, "so", 0, "N", "attempts of the SO PIN, 1 to 15"},
    {Opt::kUserCount, "user", 0, "N", "attempts of the user PIN, 1 to 15"},
    {Opt::kSlot, "slot", 0, "N", "key slot: 1 to 8, for 3DES 1 to 7"},
    {Opt::kType, "type", 0, "hmac|tdes", "HMAC-MD5 key (32 bytes) or 3DES key (16 bytes)"},
    {Opt::kHash, "hash", 0, "sha1|sha256|sha384|sha512", "digest of the message"},
    {Opt::kFormat, "format", 0, "pem|der|ssh", "form of the public key (default pem)"},
    {Opt::kSet, "set", 0, "TEXT", "write TEXT (up to 120 bytes) as the extended serial number"},
    {Opt::kSignature, "signature", 's', "FILE", "the signature to check (128 bytes; hexadecimal with --hex)"},
    {Opt::kModule, "module", 0, "FILE", "the PKCS#11 module to check (default: the one this build installs)"},
};
static_assert(std::size(kOptions) == static_cast<std::size_t>(Opt::kCount));

inline constexpr OptionSet kLeading = kSelection | bit(Opt::kPinFile) | bit(Opt::kNewPinFile);

// The option of that name among the accepted ones; nullptr when there is none.
const OptionSpec *find(std::string_view arg, OptionSet accepted) {
  for (const OptionSpec &option : kOptions) {
    // The accepted set also tells options of the same name apart: "so" is a flag under kSoLogin
    // and takes a number under kSoCount. A command should accept only one of them, since the first
    // match wins.
    if ((accepted & bit(option.id)) == 0) continue;
    const bool long_form = arg.size() > 2 && arg.substr(0, 2) == "--" && arg.substr(2) == option.name;
    const bool short_form = option.short_name != 0 && arg.size() == 2 && arg[0] == '-' &&
                            arg[1] == option.short_name;
    if (long_form || short_form) return &option;
  }
  return nullptr;
}

bool is_help(std::string_view arg) { return arg == "--help" || arg == "-h"; }

// Takes the option at args[i] (and its value); returns the next index.
std::size_t take(const std::vector<std::string> &args, std::size_t i, OptionSet accepted,
                 Invocation &inv) {
  std::string_view arg = args[i];
  std::optional<std::string> inline_value;
  // Only long options are split at the first '=': "--pid=AB" gives the name "--pid" and the value
  // "AB", and "--pid=" gives an empty value that still counts as given. "-i=x" stays whole and is
  // unknown.
  if (const auto eq = arg.find('='); arg.substr(0, 2) == "--" && eq != std::string_view::npos) {
    inline_value = std::string(arg.substr(eq + 1));
    arg = arg.substr(0, eq);
  }
  const OptionSpec *option = find(arg, accepted);
  // arg has lost its "=value" part by now, so a PIN written as "--pin=..." is not repeated in the
  // message.
  if (option == nullptr && (arg == "--pin" || arg == "--so-pin" || arg == "--new-pin")) {
    // Arguments are visible to every user of the machine.
    usage_error("a PIN is never taken from the command line: use --pin-file, the environment "
                "(QKTOOL_PIN, QKTOOL_SO_PIN, QKTOOL_NEW_PIN) or the prompt");
  }
  if (option == nullptr) usage_error("unknown option '" + std::string(arg) + "'");
  auto &slot = inv.values[static_cast<std::size_t>(option->id)];
  if (slot) usage_error("option '" + std::string(arg) + "' given twice");
  if (option->value == nullptr) {
    if (inline_value) usage_error("option '" + std::string(arg) + "' takes no value");
    // An empty string marks a flag as given, so has() is true for it.
    slot = std::string();
    return i + 1;
  }
  if (inline_value) {
    slot = *inline_value;
    return i + 1;
  }
  if (i + 1 >= args.size()) usage_error("option '" + std::string(arg) + "' needs a value");
  // The next argument is taken as it stands, even when it begins with '-'. This lets "--input -"
  // name standard input, but it also means "--pid --help" takes "--help" as the PID.
  slot = args[i + 1];
  return i + 2;
}

}  // namespace

const OptionSpec &option_spec(Opt id) { return kOptions[static_cast<std::size_t>(id)]; }

std::size_t parse_leading_options(const std::vector<std::string> &args, Invocation &inv) {
  std::size_t i = 0;
  // A lone "-" is not an option and ends the scan, as does the first command word.
  while (i < args.size() && args[i].size() > 1 && args[i][0] == '-') {
    if (is_help(args[i])) {
      inv.help = true;
      ++i;
      continue;
    }
    // The "--" itself is skipped, so the command words start right after it.
    if (args[i] == "--") return i + 1;
    i = take(args, i, kLeading, inv);
  }
  return i;
}

void parse_options(const std::vector<std::string> &args, std::size_t first, OptionSet accepted,
                   Invocation &inv) {
  bool options_end = false;
  for (std::size_t i = first; i < args.size();) {
    const std::string &arg = args[i];
    // After the first "--" each argument is an operand, further "--" and "--help" included. A lone
    // "-" is an operand in either case.
    if (!options_end && arg == "--") {
      options_end = true;
      ++i;
    } else if (!options_end && is_help(arg)) {
      inv.help = true;
      ++i;
    } else if (!options_end && arg.size() > 1 && arg[0] == '-') {
      i = take(args, i, accepted, inv);
    } else {
      inv.operands.push_back(arg);
      ++i;
    }
  }
}

}  // namespace qktool
