// The options of qktool and the parsing of a command line into the command's
// words, its operands and its options.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qktool {

enum class Opt {
  kPid,
  kSerial,
  kToken,
  kPinFile,
  kNewPinFile,
  kInput,
  kOutput,
  kHex,
  kJson,
  kSoLogin,   // pin verify: the SO PIN instead of the user PIN
  kSoCount,   // retries: attempts of the SO PIN
  kUserCount, // retries: attempts of the user PIN
  kSlot,
  kType,
  kHash,
  kFormat,
  kSet,
  kSignature,
  kModule,    // doctor: the PKCS#11 module to check
  kCount
};

struct OptionSpec {
  Opt id;
  const char *name;   // long form
  char short_name;    // 0: none
  const char *value;  // name of its value in help texts; nullptr: a flag
  const char *help;
};

const OptionSpec &option_spec(Opt id);

using OptionSet = uint32_t;
constexpr OptionSet bit(Opt id) { return OptionSet{1} << static_cast<unsigned>(id); }

// Options of every command that works on one token.
inline constexpr OptionSet kSelection = bit(Opt::kPid) | bit(Opt::kSerial) | bit(Opt::kToken);
inline constexpr OptionSet kPinSource = bit(Opt::kPinFile);
inline constexpr OptionSet kDataIn = bit(Opt::kInput) | bit(Opt::kHex);
inline constexpr OptionSet kDataOut = bit(Opt::kOutput) | bit(Opt::kHex);

struct Invocation {
  std::vector<std::string> words;     // the command, e.g. {"rsa", "sign"}
  std::vector<std::string> operands;  // what follows it that is not an option
  std::array<std::optional<std::string>, static_cast<std::size_t>(Opt::kCount)> values;
  bool help = false;

  bool has(Opt id) const { return values[static_cast<std::size_t>(id)].has_value(); }
  const std::string *value(Opt id) const {
    const auto &v = values[static_cast<std::size_t>(id)];
    return v ? &*v : nullptr;
  }
};

// Parses the arguments after the command words with the options the command
// accepts; throws a usage failure for anything else. Options given before
// the command (selection and PIN files) are already in inv.
void parse_options(const std::vector<std::string> &args, std::size_t first, OptionSet accepted,
                   Invocation &inv);

// The options that may stand before the command words; returns the index of
// the first argument that is not one of them.
std::size_t parse_leading_options(const std::vector<std::string> &args, Invocation &inv);

}  // namespace qktool
