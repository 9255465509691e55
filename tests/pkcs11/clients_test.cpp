// The module used by the real clients of Debian against simulated tokens:
// OpenSC's pkcs11-tool, OpenSSH (ssh-keygen, ssh-agent and its helper),
// OpenSSL through the PKCS#11 engine, GnuTLS's p11tool and NSS. Every
// signature is checked by another program than the one that asked for it.
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "p11_rig.h"

#ifndef QK_SIGN_WORKER
#error "QK_SIGN_WORKER must name the signing worker"
#endif

namespace p11test {
namespace {

using editor_test::ProgramResult;
using qksim::Model;

// Every test but the loading one gives its key this label. The space in it is deliberate work for
// the clients: URIs must spell it client%20key, and ssh-keygen -D prints it unescaped after the
// key. Change it here and those URIs must follow.
constexpr char kLabel[] = "client key";
// Model and serial number joined by a space. With two tokens present it is what --token-label
// matches to pick the first.
constexpr char kQk210Label[] = "QK210 514B001020304008";

bool contains(const std::string &haystack, const std::string &needle) {
  return haystack.find(needle) != std::string::npos;
}

// Shared steps for the client tests. Files are passed between programs by bare name, so each
// program has to run in the test's folder: what one writes there, such as token.pem, message or
// signature, the next one reads.
class Pkcs11Clients : public ModuleRig {
 protected:
  // Leaves the exit status to the caller, which can then stop its test with ASSERT before using
  // files the command should have made.
  ProgramResult tool(std::vector<std::string> args, const editor_test::EnvChanges &env = {}) {
    std::vector<std::string> argv = {"pkcs11-tool", "--module", module_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(*folder, argv, "", env);
  }

  // Runs a client and expects it to succeed.
  ProgramResult ok(std::vector<std::string> argv, const editor_test::EnvChanges &env = {}) {
    ProgramResult r = run(*folder, std::move(argv), "", env);
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded here and
    // the test runs on.
    EXPECT_EQ(r.exit_status, 0) << transcript(r);
    return r;
  }

  // The token's key pair, made through pkcs11-tool as the security officer.
  void make_key() {
    const ProgramResult r = tool({"--login", "--login-type", "so", "--so-pin", kSoPin,
                                  "--keypairgen", "--key-type", "rsa:1024", "--id", "01",
                                  "--label", kLabel});
    ASSERT_EQ(r.exit_status, 0) << transcript(r);
    // Checked before modulus() is used, so token.pem is written only once the simulator really
    // holds a key.
    ASSERT_TRUE(sim->state(0).has_rsa_n);
    // The public key as the simulator holds it, for the checks.
    folder->write("token.pem", RsaKey(modulus()).pem());
  }

  // Asks the simulator rather than the module, so the check itself sends nothing to the token. It
  // looks at token 0 only, and makes sense after a client has finished its work.
  void expect_logged_off(const std::string &after) {
    const qksim::TokenState state = sim->state(0);
    EXPECT_FALSE(state.user_verified) << "token left logged in after " << after;
    EXPECT_FALSE(state.so_verified) << "token left logged in after " << after;
  }

  // Returns what openssl prints, "Verified OK" and a newline for a good signature, so callers
  // compare text instead of an exit status. It needs token.pem and message in the folder; the
  // options, such as those for PSS, must describe the padding the signer used.
  std::string verify(const std::string &signature, std::vector<std::string> options = {}) {
    std::vector<std::string> argv = {"openssl", "dgst", "-sha256"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.insert(argv.end(), {"-verify", "token.pem", "-signature", signature, "message"});
    return run(*folder, argv).out;
  }
};

// The order of this list is the index given to sim->state(): 0 is the QK210, 1 the QK10. The
// second argument ends the serial number, so 0x08 gives 514B001020304008 and 0x09 gives
// 514B001020304009.
class Pkcs11TwoModels : public Pkcs11Clients {
 protected:
  std::vector<qksim::TokenSpec> tokens() const override {
    return {token(Model::QK210, 0x08), token(Model::QK10, 0x09)};
  }
};

TEST_F(Pkcs11TwoModels, PkcsToolListsSlotsMechanismsObjects) {
  ProgramResult r = tool({"-L"});
  ASSERT_EQ(r.exit_status, 0) << transcript(r);
  // These are pieces of pkcs11-tool's own output, column padding included. Each is searched for in
  // the whole listing, so only the label lines tie a model to its serial number.
  for (const char *line : {"token label        : QK210 514B001020304008",
                           "token label        : QK10 514B001020304009",
                           "token model        : QK210", "token model        : QK10",
                           "serial num         : 514B001020304008", "pin min/max        : 16/16",
                           "token flags        : login required, rng, token initialized, PIN initialized"}) {
    EXPECT_TRUE(contains(r.out, line)) << line << "\n" << r.out;
  }
  r = tool({"-M"});
  ASSERT_EQ(r.exit_status, 0) << transcript(r);
  // The smallest and largest key size are both 1024, which is why the keys these tests put on a
  // token have 1024 bits.
  for (const char *line : {"RSA-PKCS-KEY-PAIR-GEN, keySize={1024,1024}, hw, generate_key_pair",
                           "RSA-PKCS, keySize={1024,1024}, hw, encrypt, decrypt, sign, verify",
                           "RSA-PKCS-OAEP", "SHA256-RSA-PKCS-PSS", "SHA256, digest"}) {
    EXPECT_TRUE(contains(r.out, line)) << line << "\n" << r.out;
  }
  // Key generation as the security officer, on the QK210 of the two.
  r = tool({"--token-label", kQk210Label, "--login", "--login-type", "so", "--so-pin", kSoPin,
            "--keypairgen", "--key-type", "rsa:1024", "--id", "4B31", "--label", kLabel});
  ASSERT_EQ(r.exit_status, 0) << transcript(r);
  EXPECT_TRUE(sim->state(0).has_rsa_n);
  // The other token must stay without a key, which shows that --token-label chose the slot.
  EXPECT_FALSE(sim->state(1).has_rsa_n);
  // Without a login only the public key shows; with it the private one too.
  r = tool({"--token-label", kQk210Label, "-O"});
  ASSERT_EQ(r.exit_status, 0) << transcript(r);
  EXPECT_TRUE(contains(r.out, "Public Key Object; RSA 1024 bits")) << r.out;
  // The ID was given as hex digits, 4B31, and comes back as the same two bytes in lower case.
  EXPECT_TRUE(contains(r.out, "ID:         4b31")) << r.out;
  EXPECT_FALSE(contains(r.out, "Private Key Object")) << r.out;
  r = tool({"--token-label", kQk210Label, "--login", "--pin", kUserPin, "-O"});
  ASSERT_EQ(r.exit_status, 0) << transcript(r);
  EXPECT_TRUE(contains(r.out, "Private Key Object; RSA")) << r.out;
  // "local" is shown for a key generated on the token, as this one was.
  EXPECT_TRUE(contains(r.out, "Access:     sensitive, local")) << r.out;
  expect_logged_off("pkcs11-tool");
}

TEST_F(Pkcs11Clients, PkcsToolTestAndSignaturesVerifiedByOpenSsl) {
  make_key();
  ProgramResult r = tool({"--login", "--pin", kUserPin, "--test"});
  ASSERT_EQ(r.exit_status, 0) << transcript(r);
  EXPECT_TRUE(contains(r.out, "No errors")) << r.out;

  // The public key as pkcs11-tool exports it is the token's.
  ok({"pkcs11-tool", "--module", module_path(), "--read-object", "--type", "pubkey", "--id", "01",
      "-o", "exported.der"});
  // pub.pem also serves the verifications below. They therefore use the key the module gave out,
  // once the modulus comparison has tied it to the token's.
  ok({"openssl", "rsa", "-pubin", "-inform", "DER", "-in", "exported.der", "-out", "pub.pem"});
  const ProgramResult modulus_text = ok({"openssl", "rsa", "-pubin", "-in", "pub.pem", "-noout",
                                         "-modulus"});
  // openssl prints the modulus in upper-case hex, so hex() has to do the same.
  EXPECT_EQ(modulus_text.out, "Modulus=" + hex(modulus()) + "\n");

  folder->write("message", "a message to be signed\n");
  // RSA-PKCS signs what it is given: a DigestInfo of SHA-256.
  ok({"sh", "-c",
      "printf '\\060\\061\\060\\015\\006\\011\\140\\206\\110\\001\\145\\003\\004\\002\\001\\005"
      "\\000\\004\\040' > digest-info && openssl dgst -sha256 -binary message >> digest-info && "
      "openssl dgst -sha256 -binary message > hash"});
  struct Case {
    // The mechanism name must stay second, after -m: the failure message below prints sign[1].
    std::vector<std::string> sign;
    std::vector<std::string> verify;
  };
  // A salt as long as the SHA-256 hash, 32 bytes; openssl rejects a signature made with another
  // length.
  const std::vector<std::string> pss = {"-sigopt", "rsa_padding_mode:pss", "-sigopt",
                                        "rsa_pss_saltlen:32"};
  // The four mechanisms differ in how much the caller prepares. RSA-PKCS gets the 19-byte prefix
  // and the 32-byte hash, 51 bytes in all; the two SHA256 ones hash the message themselves;
  // RSA-PKCS-PSS gets the bare hash. All four results must verify against the same message.
  const Case cases[] = {
      {{"-m", "RSA-PKCS", "-i", "digest-info"}, {}},
      {{"-m", "SHA256-RSA-PKCS", "-i", "message"}, {}},
      {{"-m", "SHA256-RSA-PKCS-PSS", "-i", "message"}, pss},
      {{"-m", "RSA-PKCS-PSS", "--hash-algorithm", "SHA256", "--mgf", "MGF1-SHA256", "-i", "hash"},
       pss},
  };
  int n = 0;
  for (const Case &c : cases) {
    // One file per case, signature0 to signature3, so that a signature left by an earlier case
    // cannot be verified in place of a new one.
    const std::string out = "signature" + std::to_string(n++);
    std::vector<std::string> args = {"--login", "--pin", kUserPin, "--sign", "-o", out};
    args.insert(args.end(), c.sign.begin(), c.sign.end());
    r = tool(args);
    ASSERT_EQ(r.exit_status, 0) << transcript(r);
    std::vector<std::string> argv = {"openssl", "dgst", "-sha256"};
    argv.insert(argv.end(), c.verify.begin(), c.verify.end());
    argv.insert(argv.end(), {"-verify", "pub.pem", "-signature", out, "message"});
    EXPECT_EQ(run(*folder, argv).out, "Verified OK\n") << c.sign[1];
  }
  expect_logged_off("the signatures");
}

// A key pair made elsewhere is loaded as the security officer.
TEST_F(Pkcs11Clients, PkcsToolLoadsAKey) {
  ok({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out",
      "key.pem"});
  // The public half comes from OpenSSL's own file under the name verify() reads, so the result
  // does not depend on anything the module exports.
  ok({"openssl", "pkey", "-in", "key.pem", "-pubout", "-out", "token.pem"});
  ProgramResult r = tool({"--login", "--login-type", "so", "--so-pin", kSoPin, "--write-object",
                          "key.pem", "--type", "privkey", "--id", "02", "--label", "loaded"});
  ASSERT_EQ(r.exit_status, 0) << transcript(r);
  folder->write("message", "signed with a loaded key\n");
  r = tool({"--login", "--pin", kUserPin, "--sign", "-m", "SHA256-RSA-PKCS", "-i", "message", "-o",
            "signature"});
  ASSERT_EQ(r.exit_status, 0) << transcript(r);
  EXPECT_EQ(verify("signature"), "Verified OK\n");
}

TEST_F(Pkcs11Clients, OpenSshKeygenAndAgent) {
  make_key();
  // ssh-keygen -D finds the public key without a login.
  ProgramResult r = ok({"ssh-keygen", "-D", module_path()});
  const ProgramResult expected = ok({"ssh-keygen", "-i", "-m", "PKCS8", "-f", "token.pem"});
  // The converted key ends in a newline, which is cut off to append the label as the key's
  // comment. Comparing the whole output also shows that no second key is listed.
  EXPECT_EQ(r.out, expected.out.substr(0, expected.out.size() - 1) + " " + kLabel + "\n");
  folder->write("key.pub", r.out);

  // The agent stays in scope until the test ends, so the log-off check at the end is made before
  // it is destroyed.
  const SshAgent agent(*folder, kUserPin);
  const editor_test::EnvChanges &env = agent.env();
  r = ok({"ssh-add", "-s", module_path()}, env);
  const std::string message = "signed through ssh-agent\n";
  folder->write("message", message);
  // key.pub holds only the public key; ssh-keygen finds the private one through the agent named in
  // env, and writes message.sig.
  ok({"ssh-keygen", "-Y", "sign", "-f", "key.pub", "-n", "file", "message"}, env);
  // An allowed-signers line is a name followed by a key. The name must match -I below, as the
  // namespace "file" must match the one signed with.
  folder->write("allowed", "tester " + folder->read("key.pub"));
  r = run(*folder, {"ssh-keygen", "-Y", "verify", "-f", "allowed", "-I", "tester", "-n", "file",
                    "-s", "message.sig"},
          message);
  EXPECT_EQ(r.exit_status, 0) << transcript(r);
  EXPECT_TRUE(contains(r.out, "Good \"file\" signature for tester with RSA key")) << r.out;
  expect_logged_off("the agent's signature");
}

TEST_F(Pkcs11Clients, OpenSslEngineSignsAndDecrypts) {
  make_key();
  const editor_test::EnvChanges env = {{"PKCS11_MODULE_PATH", module_path()}};
  // The URI carries the PIN, so the engine has nothing to ask for, and type=private selects the
  // private key of the pair sharing the label.
  const std::string uri =
      std::string("pkcs11:object=") + "client%20key;type=private;pin-value=" + kUserPin;
  folder->write("message", "signed through the engine\n");
  ok({"openssl", "dgst", "-sha256", "-engine", "pkcs11", "-keyform", "engine", "-sign", uri,
      "-out", "signature", "message"},
     env);
  EXPECT_EQ(verify("signature"), "Verified OK\n");
  // The engine never calls C_Finalize: the token must not stay logged in.
  expect_logged_off("openssl dgst -sign");
  const std::vector<std::string> pss = {"-sigopt", "rsa_padding_mode:pss", "-sigopt",
                                        "rsa_pss_saltlen:32"};
  std::vector<std::string> argv = {"openssl", "dgst", "-sha256", "-engine", "pkcs11", "-keyform",
                                   "engine", "-sign", uri, "-out", "pss-signature"};
  argv.insert(argv.end(), pss.begin(), pss.end());
  // The file name goes last, because openssl stops reading options at the first argument that is
  // not one.
  argv.push_back("message");
  ok(argv, env);
  EXPECT_EQ(verify("pss-signature", pss), "Verified OK\n");

  folder->write("plain", "the plaintext");
  // Encryption uses the public key in software, without the engine, so only the decryption needs
  // the token.
  ok({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", "token.pem", "-in", "plain", "-out",
      "cipher"});
  const ProgramResult r = ok({"openssl", "pkeyutl", "-decrypt", "-engine", "pkcs11", "-keyform",
                              "engine", "-inkey", uri, "-in", "cipher"},
                             env);
  EXPECT_EQ(r.out, "the plaintext");
  expect_logged_off("openssl pkeyutl -decrypt");
}

// p11tool never ends under the AddressSanitizer runtime, whatever module it
// loads (also p11-kit's own, or none): it runs in the normal build only.
TEST_F(Pkcs11Clients, GnuTlsP11tool) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "p11tool hangs at exit under the AddressSanitizer runtime";
#endif
  make_key();
  ProgramResult r = ok({"p11tool", "--provider", module_path(), "--list-tokens"});
  EXPECT_TRUE(contains(r.out, "Label: QK210 514B001020304008")) << r.out;
  EXPECT_TRUE(contains(r.out, "Serial: 514B001020304008")) << r.out;
  const std::string token_uri = "pkcs11:token=QK210%20514B001020304008";
  // p11tool takes the PIN from this variable instead of prompting.
  const editor_test::EnvChanges env = {{"GNUTLS_PIN", kUserPin}};
  r = ok({"p11tool", "--provider", module_path(), "--login", "--list-all", token_uri}, env);
  EXPECT_TRUE(contains(r.out, "Type: Private key (RSA-1024)")) << r.out;
  EXPECT_TRUE(contains(r.out, "Type: Public key (RSA-1024)")) << r.out;
  EXPECT_TRUE(contains(r.out, "Flags: CKA_PRIVATE; CKA_SENSITIVE;")) << r.out;
  r = ok({"p11tool", "--provider", module_path(), "--login", "--test-sign",
          token_uri + ";object=client%20key"},
         env);
  // p11tool reports its test on standard error.
  EXPECT_TRUE(contains(r.err, "Verifying against public key in the token... ok")) << r.err;
  expect_logged_off("p11tool");
}

// NSS: the module in a database of its own; a certificate written to the
// token shows beside its key.
TEST_F(Pkcs11Clients, NssModutilAndCertutil) {
  make_key();
  // A certificate for the token's key, signed by a throw-away CA.
  ok({"openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", "ca.key", "-subj",
      "/CN=qktoken test CA", "-days", "30", "-out", "ca.pem"});
  // -force_pubkey puts the token's key into the certificate, so no request signed by the token is
  // needed.
  ok({"openssl", "x509", "-new", "-force_pubkey", "token.pem", "-subj", "/CN=qktoken test", "-CA",
      "ca.pem", "-CAkey", "ca.key", "-days", "30", "-outform", "DER", "-out", "cert.der"});
  // The ID equals that of the key pair, since clients match a certificate to its key by ID.
  // Writing it takes the user PIN, not the security officer's.
  ProgramResult r = tool({"--login", "--pin", kUserPin, "--write-object", "cert.der", "--type",
                          "cert", "--id", "01", "--label", "client cert"});
  ASSERT_EQ(r.exit_status, 0) << transcript(r);
  ok({"mkdir", "nss"});
  ok({"modutil", "-create", "-dbdir", "sql:nss", "-force"});
  ok({"modutil", "-add", "qktoken", "-libfile", module_path(), "-dbdir", "sql:nss", "-force"});
  r = ok({"modutil", "-list", "-dbdir", "sql:nss"});
  EXPECT_TRUE(contains(r.out, "token: QK210 514B001020304008")) << r.out;
  folder->write("pin", std::string(kUserPin) + "\n");
  r = ok({"certutil", "-L", "-h", "all", "-d", "sql:nss", "-f", "pin"});
  EXPECT_TRUE(contains(r.out, "QK210 514B001020304008:client cert")) << r.out;
  expect_logged_off("certutil");
}

// Three processes sign at the same time; every signature is right.
TEST_F(Pkcs11Clients, ThreeProcessesSignInParallel) {
  make_key();
  constexpr int kProcesses = 3, kEach = 40;
  // Sized before the threads start: each writes its own element, so no lock is needed as long as
  // the vector is not resized.
  std::vector<ProgramResult> results(kProcesses);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProcesses; ++p) {
    // p is captured by value because the loop goes on changing it; the rest may be references, as
    // the threads are joined before those objects go away.
    threads.emplace_back([&, p] {
      results[p] = run(*folder, {QK_SIGN_WORKER, module_path(), kUserPin, std::to_string(kEach),
                                 "signatures" + std::to_string(p)});
    });
  }
  for (auto &t : threads) t.join();
  const RsaKey key(modulus());
  for (int p = 0; p < kProcesses; ++p) {
    ASSERT_EQ(results[p].exit_status, 0) << transcript(results[p]);
    std::istringstream lines(folder->read("signatures" + std::to_string(p)));
    std::string message_hex, signature_hex;
    int good = 0;
    // Turns each pair of digits into a byte, so "4b31" gives 0x4B and 0x31. An odd last digit is
    // ignored, and text that is not hex makes std::stoi throw.
    auto unhex = [](const std::string &h) {
      Bytes out;
      for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
      }
      return out;
    };
    while (lines >> message_hex >> signature_hex) {
      good += key.verify_sha256(unhex(message_hex), unhex(signature_hex)) ? 1 : 0;
    }
    // Counting good signatures catches a missing line as well as a wrong one: each process must
    // reach exactly 40.
    EXPECT_EQ(good, kEach) << "process " << p;
  }
  EXPECT_EQ(sim->violations(0), 0u);
  expect_logged_off("the parallel signatures");
}

}  // namespace
}  // namespace p11test
