// qktool's results checked by programs that know nothing of it: OpenSSL for
// keys, signatures, RSA, HMAC and 3DES, ssh-keygen for the ssh key, jq for
// the JSON list; and the token's own state as the simulator holds it.

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool_rig.h"

namespace tooltest {
namespace {

using qksim::Model;

// The digits are the hexadecimal form of the PID that the OutsidePrograms constructor gives its
// token, so the two must be changed together.
const std::vector<std::string> kPid{"--pid", "51525354"};

// Takes the arguments by value and adds the --pid pair at the end. The list passed in must
// therefore be complete: a trailing option still waiting for its value would swallow "--pid".
std::vector<std::string> cmd(std::vector<std::string> args) {
  args.insert(args.end(), kPid.begin(), kPid.end());
  return args;
}

// Both PINs travel in the environment, so they appear in no argument list. Calls that leave this
// out, such as the rsa verify ones, show that the command works without a PIN.
EnvChanges pins() { return {{"QKTOOL_PIN", kUserPin}, {"QKTOOL_SO_PIN", kSoPin}}; }

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char above 0x7F may be.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The value after "Modulus=" in openssl's -modulus output, lower case.
std::string modulus_of(const ProgramResult &r) {
  const auto at = r.out.find("Modulus=");
  if (at == std::string::npos) return "";
  // The 8 is the length of "Modulus=". For "Modulus=AB\n" at position 0 the newline is at 10, so
  // 10 - 0 - 8 = 2 characters are kept. Without a newline the count is huge and substr stops at
  // the end of the text.
  return lower(r.out.substr(at + 8, r.out.find('\n', at) - at - 8));
}

// The token's modulus, most significant byte first (it keeps it the other
// way round).
std::string token_modulus(const qksim::TokenState &state) {
  if (!state.has_rsa_n) return "";
  // 128 bytes are the 1024 bits of the token's modulus. Leading zero bytes would be kept, as the
  // array has a fixed size.
  std::array<uint8_t, 128> n{};
  std::reverse_copy(state.rsa_n.begin(), state.rsa_n.end(), n.begin());
  return hex(n);
}

// Googletest builds a new fixture object for each test, so each one starts with its own simulated
// token and no key or file name carries over from another. Files are named without a directory
// because the programs run through the rig share one.
class OutsidePrograms : public ::testing::Test {
 protected:
  OutsidePrograms() : rig({token(Model::QK210, {0x51, 0x52, 0x53, 0x54}, {9, 8, 7, 6, 5, 4, 3, 2})}) {}

  // An ASSERT needs a function returning void and leaves just that function, so the output is
  // handed over in last and callers wrap the call in ASSERT_NO_FATAL_FAILURE to stop as well.
  // After a failure last still holds the earlier output.
  void qk(const std::vector<std::string> &args, const std::string &input = "") {
    const ProgramResult r = rig.qktool(cmd(args), input, pins());
    ASSERT_EQ(r.exit_status, 0) << r.err;
    last = r.out;
  }
  // Runs argv as given, with neither the --pid pair nor the PINs added. The program's name goes
  // into the failure message because one test calls several.
  void outside(const std::vector<std::string> &argv, const std::string &input = "") {
    const ProgramResult r = rig.run(argv, input);
    ASSERT_EQ(r.exit_status, 0) << argv.front() << ": " << r.err;
    last = r.out;
  }

  ToolRig rig;
  // Standard output of the latest successful qk() or outside(). The next call overwrites it, so a
  // test that needs it later copies it first, as with fingerprint and from_text.
  std::string last;
};

// Every form holds the key the token made. Reading a key back from public
// operations costs about a second, so it is done once.
TEST_F(OutsidePrograms, PublicKeyInEveryForm) {
  ASSERT_NO_FATAL_FAILURE(qk({"rsa", "generate", "-o", "generated.pem"}));
  ASSERT_NO_FATAL_FAILURE(outside({"openssl", "rsa", "-pubin", "-in", "generated.pem", "-noout", "-modulus"}));
  // modulus_of reads just the out member, so the other two are fillers. The state is fetched after
  // each generate, since the comparison must be with the key the token holds at that moment.
  EXPECT_EQ(modulus_of({last, "", 0}), token_modulus(rig.sim().state(0)));

  ASSERT_NO_FATAL_FAILURE(qk({"rsa", "generate", "--format", "der", "-o", "generated.der"}));
  ASSERT_NO_FATAL_FAILURE(
      outside({"openssl", "rsa", "-pubin", "-inform", "DER", "-in", "generated.der", "-noout", "-modulus"}));
  EXPECT_EQ(modulus_of({last, "", 0}), token_modulus(rig.sim().state(0)));

  ASSERT_NO_FATAL_FAILURE(qk({"rsa", "generate", "--format", "ssh", "-o", "id.pub"}));
  ASSERT_NO_FATAL_FAILURE(outside({"ssh-keygen", "-l", "-f", "id.pub"}));
  const std::string fingerprint = last;
  EXPECT_EQ(fingerprint.rfind("1024 SHA256:", 0), 0u) << fingerprint;
  // The key's comment carries the serial given in the fixture's constructor, bytes 9, 8 ... 2
  // written as 0908070605040302.
  EXPECT_NE(fingerprint.find(" qktoken-0908070605040302 (RSA)\n"), std::string::npos) << fingerprint;

  // Read back from public operations alone: the same key again.
  ASSERT_NO_FATAL_FAILURE(qk({"rsa", "pubkey", "-o", "read.pem"}));
  // No generate has run since id.pub was written, so this key must also match that fingerprint.
  // The -text output spells its heading "Modulus:", which modulus_of does not mistake for
  // "Modulus=".
  ASSERT_NO_FATAL_FAILURE(outside({"openssl", "rsa", "-pubin", "-in", "read.pem", "-noout", "-text", "-modulus"}));
  EXPECT_EQ(modulus_of({last, "", 0}), token_modulus(rig.sim().state(0)));
  EXPECT_NE(last.find("Exponent: 65537"), std::string::npos) << last;
  ASSERT_NO_FATAL_FAILURE(outside({"ssh-keygen", "-i", "-m", "PKCS8", "-f", "read.pem"}));
  rig.write_file("converted.pub", last);
  ASSERT_NO_FATAL_FAILURE(outside({"ssh-keygen", "-l", "-f", "converted.pub"}));
  // Searching from index 5 skips the space after "1024" and finds the one after the hash: "1024
  // SHA256:abc name (RSA)" becomes "1024 SHA256:abc". The rest is cut off because the converted
  // key lacks the qktoken comment.
  const auto key_part = [](const std::string &line) { return line.substr(0, line.find(' ', 5)); };
  EXPECT_EQ(key_part(last), key_part(fingerprint));
}

TEST_F(OutsidePrograms, SignaturesVerifyWithOpenSSL) {
  ASSERT_NO_FATAL_FAILURE(qk({"rsa", "generate", "-o", "key.pem"}));
  rig.write_file("message", "a message to sign\n");
  rig.write_file("other", "another message\n");
  for (const std::string hash : {"sha1", "sha256", "sha384", "sha512"}) {
    SCOPED_TRACE(hash);
    const std::string sig = "sig." + hash;
    ASSERT_NO_FATAL_FAILURE(qk({"rsa", "sign", "--hash", hash, "-i", "message", "-o", sig}));
    EXPECT_EQ(rig.read_file(sig).size(), 128u);
    ASSERT_NO_FATAL_FAILURE(
        outside({"openssl", "dgst", "-" + hash, "-verify", "key.pem", "-signature", sig, "message"}));
    EXPECT_EQ(last, "Verified OK\n");
    EXPECT_EQ(rig.qktool(cmd({"rsa", "verify", "--hash", hash, "-i", "message", "-s", sig})).exit_status, 0);
    // The signature is the valid one from above and just the message differs, so exit status 1
    // here means a mismatch and not a malformed input.
    const ProgramResult bad = rig.qktool(cmd({"rsa", "verify", "--hash", hash, "-i", "other", "-s", sig}));
    EXPECT_EQ(bad.exit_status, 1);
    EXPECT_EQ(bad.err, "qktool: the signature does not match the message\n");
  }
  // A signature OpenSSL made with another key does not pass.
  ASSERT_NO_FATAL_FAILURE(outside({"openssl", "genrsa", "-out", "other.pem", "1024"}));
  // The foreign signature covers the same message and has the same 128-byte length, which leaves
  // the key as the reason for refusal.
  ASSERT_NO_FATAL_FAILURE(
      outside({"openssl", "dgst", "-sha256", "-sign", "other.pem", "-out", "foreign.sig", "message"}));
  EXPECT_EQ(rig.qktool(cmd({"rsa", "verify", "--hash", "sha256", "-i", "message", "-s", "foreign.sig"})).exit_status,
            1);
}

// The message is hashed as it is read: one larger than any buffer qktool
// keeps, from a pipe, and hexadecimal text whose pieces split digit pairs.
TEST_F(OutsidePrograms, SignsMessagesOfAnySize) {
  ASSERT_NO_FATAL_FAILURE(qk({"rsa", "generate", "-o", "key.pem"}));
  // The same 70,000,000 zero bytes are produced twice, once for qktool and once for openssl, so
  // they are never stored in a file.
  const std::string zeros = "head -c 70000000 /dev/zero | ";
  const ProgramResult r =
      rig.qktool_by_script(zeros + "\"$@\"", cmd({"rsa", "sign", "--hash", "sha256", "-o", "big.sig"}), "", pins());
  ASSERT_EQ(r.exit_status, 0) << r.err;
  ASSERT_NO_FATAL_FAILURE(
      outside({"sh", "-c", zeros + "openssl dgst -sha256 -verify key.pem -signature big.sig"}));
  EXPECT_EQ(last, "Verified OK\n");

  std::string message, text;
  for (int i = 0; i < 100000; ++i) {
    // i * 31 alone repeats its low byte every 256 steps; adding i / 256 shifts each run. Byte 0 is
    // 0, while byte 256 is 7936 + 1, whose low byte is 1.
    message += static_cast<char>(i * 31 + i / 256);
    // Each byte takes three characters, two digits and a separator, so pieces of a power-of-two
    // size cannot end evenly: 4096 characters are 1365 whole bytes and one digit of the next. Line
    // breaks are mixed in with the spaces.
    text += hex(reinterpret_cast<const uint8_t *>(&message.back()), 1) + (i % 7 == 0 ? "\n" : " ");
  }
  rig.write_file("message", message);
  rig.write_file("message.hex", text);
  // Without -o the signature is printed as a line of hexadecimal, whereas the run with -o below
  // writes raw bytes. The two can be compared because this kind of RSA signature (PKCS #1 v1.5)
  // has no random part: equal digests give equal signatures.
  ASSERT_NO_FATAL_FAILURE(qk({"rsa", "sign", "--hash", "sha1", "--hex", "-i", "message.hex"}));
  const std::string from_text = last;
  ASSERT_NO_FATAL_FAILURE(qk({"rsa", "sign", "--hash", "sha1", "-i", "message", "-o", "message.sig"}));
  const std::string sig = rig.read_file("message.sig");
  EXPECT_EQ(from_text, hex(reinterpret_cast<const uint8_t *>(sig.data()), sig.size()) + "\n");
  ASSERT_NO_FATAL_FAILURE(
      outside({"openssl", "dgst", "-sha1", "-verify", "key.pem", "-signature", "message.sig", "message"}));
  EXPECT_EQ(last, "Verified OK\n");
}

TEST_F(OutsidePrograms, RsaEncryptionBothWaysWithOpenSSL) {
  ASSERT_NO_FATAL_FAILURE(outside({"openssl", "genrsa", "-out", "key.pem", "1024"}));
  ASSERT_NO_FATAL_FAILURE(qk({"rsa", "import", "-i", "key.pem"}));
  ASSERT_NO_FATAL_FAILURE(outside({"openssl", "rsa", "-in", "key.pem", "-noout", "-modulus"}));
  EXPECT_EQ(modulus_of({last, "", 0}), token_modulus(rig.sim().state(0))) << "the key loaded";
  ASSERT_NO_FATAL_FAILURE(outside({"openssl", "rsa", "-in", "key.pem", "-pubout", "-out", "pub.pem"}));
  ASSERT_NO_FATAL_FAILURE(qk({"rsa", "pubkey"}));
  EXPECT_EQ(last, rig.read_file("pub.pem")) << "the public key of a key made elsewhere";

  const std::string secret = "seventeen bytes!!";
  rig.write_file("plain", secret);
  ASSERT_NO_FATAL_FAILURE(outside({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", "pub.pem", "-pkeyopt",
                                   "rsa_padding_mode:pkcs1", "-in", "plain", "-out", "by-openssl.bin"}));
  ASSERT_NO_FATAL_FAILURE(qk({"rsa", "decrypt", "-i", "by-openssl.bin"}));
  EXPECT_EQ(last, secret);

  ASSERT_NO_FATAL_FAILURE(qk({"rsa", "encrypt", "-i", "plain", "-o", "by-token.bin"}));
  ASSERT_NO_FATAL_FAILURE(outside({"openssl", "pkeyutl", "-decrypt", "-inkey", "key.pem", "-pkeyopt",
                                   "rsa_padding_mode:pkcs1", "-in", "by-token.bin"}));
  EXPECT_EQ(last, secret);

  // A block that is not a type-2 encryption is refused, not unpadded.
  ASSERT_NO_FATAL_FAILURE(outside({"openssl", "dgst", "-sha256", "-sign", "key.pem", "-out", "sig.bin", "plain"}));
  const ProgramResult r = rig.qktool(cmd({"rsa", "decrypt", "-i", "sig.bin"}), "", pins());
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
}

TEST_F(OutsidePrograms, ImportRefusesKeysTheTokenCannotHold) {
  ASSERT_NO_FATAL_FAILURE(outside({"openssl", "genrsa", "-out", "big.pem", "2048"}));
  ProgramResult r = rig.qktool(cmd({"rsa", "import", "-i", "big.pem"}), "", pins());
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err, "qktool: the token holds 1024-bit keys; this one has 2048 bits\n");
  ASSERT_NO_FATAL_FAILURE(outside({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024",
                                   "-pkeyopt", "rsa_keygen_pubexp:3", "-out", "e3.pem"}));
  r = rig.qktool(cmd({"rsa", "import", "-i", "e3.pem"}), "", pins());
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.err, "qktool: the token's keys have the public exponent 65537; this one has another\n");
  r = rig.qktool(cmd({"rsa", "import"}), "not a key", pins());
  EXPECT_EQ(r.exit_status, 2);
  // One check at the end covers all three attempts, since a key loaded by any of them would still
  // be there.
  EXPECT_FALSE(rig.sim().state(0).has_rsa_n) << "nothing was loaded";
}

TEST_F(OutsidePrograms, GeneratedPrivateExponentNeverLeaves) {
  ASSERT_NO_FATAL_FAILURE(qk({"rsa", "generate", "--format", "der"}));
  // A copy taken before the second generate below, so d belongs to the key whose output is in
  // last.
  const qksim::TokenState state = rig.sim().state(0);
  ASSERT_TRUE(state.has_rsa_d);
  // Either byte order of the private exponent: none of it is in the output.
  std::string d(state.rsa_d.begin(), state.rsa_d.end());
  // DER is raw binary, so exponent bytes would show up here unencoded. The search is for 16 bytes
  // from one end in the stored order, then, after the reversal, for 16 from the other end.
  EXPECT_EQ(last.find(d.substr(0, 16)), std::string::npos);
  std::reverse(d.begin(), d.end());
  EXPECT_EQ(last.find(d.substr(0, 16)), std::string::npos);
  const ProgramResult r = rig.qktool(cmd({"rsa", "generate", "--format", "ssh"}), "", pins());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.rfind("ssh-rsa ", 0), 0u);
}

TEST_F(OutsidePrograms, HmacAgreesWithOpenSSL) {
  const std::string key = "0f1e2d3c4b5a69788796a5b4c3d2e1f000112233445566778899aabbccddeeff";
  ASSERT_NO_FATAL_FAILURE(qk({"key", "set", "--slot", "3", "--type", "hmac", "--hex"}, key));
  EXPECT_EQ(hex(rig.sim().state(0).hmac_keys[3]), key);
  const std::string message(51, 'm');
  rig.write_file("message", message);
  ASSERT_NO_FATAL_FAILURE(qk({"hmac", "--slot", "3", "-i", "message"}));
  // qktool writes the raw digest while openssl prints hexadecimal and a newline, so ours is
  // brought to that form and openssl's letters are lowered.
  const std::string ours = hex(reinterpret_cast<const uint8_t *>(last.data()), last.size()) + "\n";
  ASSERT_NO_FATAL_FAILURE(
      outside({"openssl", "mac", "-digest", "MD5", "-macopt", "hexkey:" + key, "-in", "message", "HMAC"}));
  EXPECT_EQ(ours, lower(last));
}

TEST_F(OutsidePrograms, TdesAgreesWithOpenSSL) {
  const std::string key = "a1b2c3d4e5f60718293a4b5c6d7e8f90";
  ASSERT_NO_FATAL_FAILURE(qk({"key", "set", "--slot", "7", "--type", "tdes", "--hex"}, key));
  std::string plain;
  // 120 bytes are 15 whole DES blocks, as -nopad requires a multiple of 8. The cast keeps the low
  // byte: i = 37 gives 259, stored as 3.
  for (int i = 0; i < 120; ++i) plain += static_cast<char>(i * 7);  // more than one frame
  rig.write_file("plain", plain);
  ASSERT_NO_FATAL_FAILURE(qk({"tdes", "encrypt", "--slot", "7", "-i", "plain", "-o", "ours.bin"}));
  // -des-ede is two-key 3DES in ECB mode, which matches the 16-byte key and needs no
  // initialization vector.
  ASSERT_NO_FATAL_FAILURE(outside({"openssl", "enc", "-des-ede", "-nopad", "-K", key, "-in", "plain"}));
  EXPECT_EQ(rig.read_file("ours.bin"), last);
  ASSERT_NO_FATAL_FAILURE(qk({"tdes", "decrypt", "--slot", "7", "-i", "ours.bin"}));
  EXPECT_EQ(last, plain);
}

TEST_F(OutsidePrograms, JsonListReadByJq) {
  ASSERT_NO_FATAL_FAILURE(qk({"led", "on"}));  // any use: the list must not depend on it
  const ProgramResult list = rig.qktool({"list", "--json"});
  ASSERT_EQ(list.exit_status, 0) << list.err;
  const ProgramResult r = rig.run(
      {"jq", "-r", ".[] | [.device, .bus, .file, .model, .pid, .serial, .version, .state, .usable, .code] | @tsv"},
      list.out);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // The whole output is compared, so a second device would fail the test. The leading zeros of 001
  // and 002 survive only if the JSON holds them as strings.
  EXPECT_EQ(r.out, "001/002\t001\t002\tQK210\t51525354\t0908070605040302\t0210\tusable\ttrue\t0\n");
}

}  // namespace
}  // namespace tooltest
