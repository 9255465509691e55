/*
 * Turns the command line into a call of one command's function, and writes the help texts from the
 * same table. dispatch reads the options before the command, finds the row in kCommands by its
 * words, checks those early options against the row, parses the rest, and checks operands and
 * required options before it calls run. Synopses, help pages and the command list are built from
 * the rows and from option_spec, so a new row shows up in them without further work. Bad usage
 * leaves through usage_error, which the code relies on not to return.
 */
#include "command_table.h"

#include <cctype>
#include <cstdio>
#include <string_view>

#include "commands.h"
#include "exit_status.h"
#include "options.h"

namespace qktool {
namespace {

// One row per command. The words are parted by single spaces, as split_words expects, and match
// compares them one by one with the arguments.
struct Command {
  const char *words;
  const char *operands;  // as the synopsis shows them
  // Both bounds are inclusive; 0 and 1 make the operand of "random" optional.
  int min_operands, max_operands;
  OptionSet options;   // optional ones
  // Need not be repeated in options: accepted() joins the two sets.
  OptionSet required;  // those it cannot do without
  const char *summary;
  // Text for the help only; nothing here asks for a PIN because of it.
  const char *pin;  // the PIN it asks for, or nullptr
  // Returns no status: dispatch reports success once it comes back, so a failing command has to
  // leave another way.
  void (*run)(const Invocation &);
};

constexpr OptionSet kToken = kSelection;
constexpr OptionSet kLogin = kSelection | kPinSource;

// The order of the rows is the order in the help. No row's words are the beginning of another's,
// so the first match is the only one; a row "rsa" placed before "rsa sign" would hide it.
const Command kCommands[] = {
    {"list", "", 0, 0, bit(Opt::kJson), 0, "the devices with the tokens' USB identifiers", nullptr, run_list},
    {"info", "", 0, 0, kToken, 0, "model, PID, serial number, version, extended serial", nullptr, run_info},
    {"random", "[N]", 0, 1, kToken | kDataOut, 0, "N random bytes (default 16, at most 65536)", nullptr, run_random},
    {"read", "OFFSET LENGTH", 2, 2, kToken | kDataOut, 0, "LENGTH bytes of the data area from OFFSET", nullptr, run_read},
    {"write", "OFFSET", 1, 1, kLogin | kDataIn, 0, "write the input to the data area at OFFSET", "user PIN", run_write},
    {"serial", "", 0, 0, kToken | bit(Opt::kOutput), 0, "the hardware serial number", nullptr, run_serial},
    {"esn", "", 0, 0, kLogin | bit(Opt::kSet) | bit(Opt::kOutput), 0, "the extended serial number (--set: SO PIN)", nullptr, run_esn},
    {"led on", "", 0, 0, kToken, 0, "switch the LED on", nullptr, run_led_on},
    {"led off", "", 0, 0, kToken, 0, "switch the LED off", nullptr, run_led_off},
    {"pin verify", "", 0, 0, kLogin | bit(Opt::kSoLogin), 0, "check the user PIN (--so: the SO PIN)", "user PIN", run_pin_verify},
    {"pin change", "", 0, 0, kLogin | bit(Opt::kNewPinFile), 0, "change the user PIN", "user PIN and a new user PIN", run_pin_change},
    {"pin reset", "", 0, 0, kLogin, 0, "reset the user PIN to the library's default", "SO PIN", run_pin_reset},
    {"retries", "", 0, 0, kLogin, bit(Opt::kUserCount) | bit(Opt::kSoCount), "set the attempts of the user and SO PINs", "SO PIN", run_retries},
    {"key set", "", 0, 0, kLogin | kDataIn, bit(Opt::kSlot) | bit(Opt::kType), "store the input as a key", "SO PIN", run_key_set},
    {"hmac", "", 0, 0, kToken | kDataIn | kDataOut, bit(Opt::kSlot), "HMAC-MD5 of the input (at most 51 bytes)", nullptr, run_hmac},
    {"tdes encrypt", "", 0, 0, kToken | kDataIn | kDataOut, bit(Opt::kSlot), "3DES (ECB) of the input, 8-byte blocks", nullptr, run_tdes_encrypt},
    {"tdes decrypt", "", 0, 0, kToken | kDataIn | kDataOut, bit(Opt::kSlot), "3DES (ECB) inverse of the input", nullptr, run_tdes_decrypt},
    {"rsa generate", "", 0, 0, kLogin | bit(Opt::kFormat) | bit(Opt::kOutput), 0, "new key pair; writes its public key", "SO PIN", run_rsa_generate},
    {"rsa import", "", 0, 0, kLogin | bit(Opt::kInput), 0, "load a PEM private key (1024 bits, e 65537)", "SO PIN", run_rsa_import},
    {"rsa pubkey", "", 0, 0, kToken | bit(Opt::kFormat) | bit(Opt::kOutput), 0, "the public key of the token's key pair", nullptr, run_rsa_pubkey},
    {"rsa sign", "", 0, 0, kLogin | kDataIn | kDataOut, bit(Opt::kHash), "PKCS#1 v1.5 signature of the input", "user PIN", run_rsa_sign},
    {"rsa verify", "", 0, 0, kToken | kDataIn, bit(Opt::kHash) | bit(Opt::kSignature), "check a signature of the input", nullptr, run_rsa_verify},
    {"rsa encrypt", "", 0, 0, kToken | kDataIn | kDataOut, 0, "PKCS#1 v1.5 encryption (at most 117 bytes)", nullptr, run_rsa_encrypt},
    {"rsa decrypt", "", 0, 0, kLogin | kDataIn | kDataOut, 0, "PKCS#1 v1.5 decryption (128 bytes)", "user PIN", run_rsa_decrypt},
    {"doctor", "", 0, 0, bit(Opt::kJson) | bit(Opt::kModule), 0, "what keeps the tokens from working here, and the mends", nullptr, run_doctor},
    {"selftest", "", 0, 0, kToken | bit(Opt::kJson), 0, "a token's services that change nothing, timed, for a bug report", nullptr, run_selftest},
};

constexpr const char *kProgram = "qktool";
// Counts the two spaces of indent: "  read OFFSET LENGTH" has 20 characters and gets 2 more. A
// longer name is not cut, it pushes its summary to the right.
constexpr std::size_t kCommandColumn = 22;  // where the overview's summaries start
constexpr std::size_t kOptionColumn = 24;   // where the options' texts start

// Words of a command as a list ("rsa sign" -> {"rsa", "sign"}).
std::vector<std::string_view> split_words(std::string_view words) {
  // The pieces are views into the caller's text, which must outlive them; here that is the table's
  // literals. For "rsa sign" the first turn takes "rsa" and drops 4 characters, the second finds
  // no space, takes "sign" and stops.
  std::vector<std::string_view> out;
  while (!words.empty()) {
    const auto space = words.find(' ');
    out.push_back(words.substr(0, space));
    if (space == std::string_view::npos) break;
    words.remove_prefix(space + 1);
  }
  return out;
}

OptionSet accepted(const Command &c) { return c.options | c.required; }

// The command whose words stand at args[first..]; nullptr when none.
const Command *match(const std::vector<std::string> &args, std::size_t first) {
  for (const Command &c : kCommands) {
    const auto words = split_words(c.words);
    // The length is checked first, so that args[first + i] stays in range: "rsa" alone has one
    // word where "rsa sign" needs two, and no row matches.
    bool same = first + words.size() <= args.size();
    for (std::size_t i = 0; same && i < words.size(); ++i) same = args[first + i] == words[i];
    if (same) return &c;
  }
  return nullptr;
}

// The commands whose first word is group ("rsa"): for "qktool rsa" alone.
std::vector<const Command *> group(std::string_view word) {
  std::vector<const Command *> out;
  for (const Command &c : kCommands) {
    if (split_words(c.words).front() == word) out.push_back(&c);
  }
  return out;
}

// Options come in the order of Opt, not of the table. The short form is preferred where there is
// one, and brackets mark those that may be left out.
std::string synopsis(const Command &c) {
  std::string s = std::string(kProgram) + " " + c.words;
  if (c.operands[0] != '\0') s += std::string(" ") + c.operands;
  for (unsigned i = 0; i < static_cast<unsigned>(Opt::kCount); ++i) {
    const Opt id = static_cast<Opt>(i);
    if ((accepted(c) & bit(id)) == 0) continue;
    const OptionSpec &o = option_spec(id);
    std::string text = std::string("--") + o.name;
    if (o.short_name != 0) text = std::string("-") + o.short_name;
    if (o.value != nullptr) text += std::string(" ") + o.value;
    s += (c.required & bit(id)) != 0 ? " " + text : " [" + text + "]";
  }
  return s;
}

std::string command_help(const Command &c) {
  std::string summary = c.summary;
  // toupper is undefined for negative values, which a plain char may hold, hence the cast.
  summary[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(summary[0])));
  std::string s = "Usage: " + synopsis(c) + "\n\n" + summary + ".\n";
  if (c.pin != nullptr) s += std::string("Asks for the ") + c.pin + ".\n";
  s += "\nOptions:\n";
  for (unsigned i = 0; i < static_cast<unsigned>(Opt::kCount); ++i) {
    const Opt id = static_cast<Opt>(i);
    if ((accepted(c) & bit(id)) == 0) continue;
    const OptionSpec &o = option_spec(id);
    // Four spaces stand in for "-x, ", so the long names line up whether or not an option has a
    // short one.
    std::string names = o.short_name != 0 ? std::string("-") + o.short_name + ", " : "    ";
    names += std::string("--") + o.name;
    if (o.value != nullptr) names += std::string(" ") + o.value;
    // A long option name puts its text on a line of its own.
    names = names.size() < kOptionColumn ? names.append(kOptionColumn - names.size(), ' ')
                                         : names + "\n" + std::string(kOptionColumn + 2, ' ');
    s += "  " + names + " " + o.help + "\n";
  }
  // No row lists --help, so it is added by hand for each command; "-h, --help" is 10 characters
  // long, hence the 10 taken off the column.
  s += "  " + std::string("-h, --help").append(kOptionColumn - 10, ' ') + " this text\n";
  return s;
}

std::string overview() {
  std::string s =
      "Usage: qktool COMMAND [OPTIONS]\n"
      "       qktool help [COMMAND]\n"
      "       qktool COMMAND --help\n\n"
      "One command per service of a QK10 or QK210 token. Results go to standard\n"
      "output, messages to standard error. PINs come from --pin-file FILE, the\n"
      "environment (QKTOOL_PIN, QKTOOL_SO_PIN, QKTOOL_NEW_PIN) or a prompt.\n\n"
      "Commands:\n";
  for (const Command &c : kCommands) {
    std::string name = std::string("  ") + c.words;
    if (c.operands[0] != '\0') name += std::string(" ") + c.operands;
    if (name.size() < kCommandColumn) name.append(kCommandColumn - name.size(), ' ');
    s += name + " " + c.summary + (c.pin != nullptr ? std::string(" [") + c.pin + "]" : "") + "\n";
  }
  s += "\nThe token: --pid HEX (else 'pid' in ~/.config/qktool.conf), and with several\n"
       "found --token N or --serial HEX.\n"
       "Exit status: 0 success, 1 the token refused, 2 usage, 3 no token or not the\n"
       "one chosen, 4 device or transport failure, 5 input or output not readable\n"
       "or writable; doctor and selftest: 1 when they found a problem.\n";
  return s;
}

void print(const std::string &text) { std::fputs(text.c_str(), stdout); }

// "qktool help [WORDS...]".
int help(const std::vector<std::string> &args, std::size_t first) {
  if (first >= args.size()) {
    print(overview());
    return kExitOk;
  }
  // A full command is tried before a group: "help rsa sign" prints one page, while "help rsa"
  // matches no row and prints the pages of all the rsa commands. An unknown second word, as in
  // "help rsa foo", also gives the whole group.
  if (const Command *c = match(args, first)) {
    print(command_help(*c));
    return kExitOk;
  }
  const auto members = group(args[first]);
  if (members.empty()) usage_error("no command '" + args[first] + "'; see 'qktool help'");
  for (const Command *c : members) print(command_help(*c) + "\n");
  return kExitOk;
}

void check_operands(const Command &c, const Invocation &inv) {
  const auto n = static_cast<int>(inv.operands.size());
  if (n < c.min_operands || n > c.max_operands) {
    // Operands count from 0, so the one at max_operands is the first too many: "random 5 6" allows
    // 1, and operands[1], "6", is named.
    usage_error(n < c.min_operands ? "missing operand; usage: " + synopsis(c)
                                   : "unexpected operand '" + inv.operands[static_cast<std::size_t>(c.max_operands)] +
                                         "'; usage: " + synopsis(c));
  }
}

// Every option the command cannot do without that is missing, named at once.
void check_required(const Command &c, const Invocation &inv) {
  std::vector<std::string> missing;
  for (unsigned i = 0; i < static_cast<unsigned>(Opt::kCount); ++i) {
    const Opt id = static_cast<Opt>(i);
    if ((c.required & bit(id)) != 0 && !inv.has(id)) {
      const OptionSpec &o = option_spec(id);
      // A required option must be one that takes a value, since o.value is added here without the
      // null test that synopsis makes.
      missing.push_back(std::string("--") + o.name + " " + o.value);
    }
  }
  if (missing.empty()) return;
  std::string list;
  for (std::size_t i = 0; i < missing.size(); ++i) {
    // Commas between the names and "and" before the last: three missing give "A, B and C", two
    // give "A and B".
    list += (i == 0 ? "" : i + 1 == missing.size() ? " and " : ", ") + missing[i];
  }
  usage_error(std::string("'") + c.words + "' needs " + list);
}

}  // namespace

// The order of the steps matters: the row must be known before the remaining options can be
// parsed, as it says which are accepted, and help must be answered before anything is found
// missing.
int dispatch(const std::vector<std::string> &args) {
  // Taken only as the sole argument; with anything beside it, it goes to the option parser like
  // the rest.
  if (args.size() == 1 && args[0] == "--version") {
    print("qktool " QKTOOL_VERSION "\n");
    return kExitOk;
  }
  Invocation inv;
  // first is the index where the command's words should start; the options before it are already
  // in inv.
  const std::size_t first = parse_leading_options(args, inv);
  if (first >= args.size()) {
    if (inv.help) {
      print(overview());
      return kExitOk;
    }
    usage_error("no command given; see 'qktool help'");
  }
  // Handled ahead of the table, so a row whose first word is "help" could never be reached.
  if (args[first] == "help") return help(args, first + 1);
  const Command *c = match(args, first);
  // No full match: either the first word is unknown, or it opens a group and the second word is
  // missing or wrong. c stays null here, so each way through this block has to leave dispatch.
  if (c == nullptr) {
    const auto members = group(args[first]);
    if (members.empty()) usage_error("no command '" + args[first] + "'; see 'qktool help'");
    // "qktool led" alone, or with a word that is not one of its commands.
    std::string known;
    for (const Command *m : members) known += std::string(known.empty() ? "" : ", ") + m->words;
    const bool asked_help = first + 1 < args.size() && (args[first + 1] == "--help" || args[first + 1] == "-h");
    // match has already failed at this position, so help prints the pages of the whole group.
    if (asked_help) return help(args, first);
    usage_error("'" + args[first] + "' needs one of: " + known);
  }
  // Holds exactly the command's words from here on, as their number tells parse_options where to
  // go on: for "rsa sign" at index 0, from index 2.
  inv.words.clear();
  for (const auto w : split_words(c->words)) inv.words.emplace_back(w);
  // Options before the command must be ones this command accepts, too.
  for (unsigned i = 0; i < static_cast<unsigned>(Opt::kCount); ++i) {
    const Opt id = static_cast<Opt>(i);
    if (inv.has(id) && (accepted(*c) & bit(id)) == 0) {
      usage_error(std::string("'") + c->words + "' takes no --" + option_spec(id).name);
    }
  }
  parse_options(args, first + inv.words.size(), accepted(*c), inv);
  // Before the checks below, so that "qktool rsa sign --help" works without the --hash it
  // requires.
  if (inv.help) {
    print(command_help(*c));
    return kExitOk;
  }
  check_operands(*c, inv);
  check_required(*c, inv);
  // By now the options are ones the row accepts, the required ones are there and the operand count
  // is within bounds; the values of the operands are still unchecked here, so that is left to the
  // command.
  c->run(inv);
  return kExitOk;
}

}  // namespace qktool
