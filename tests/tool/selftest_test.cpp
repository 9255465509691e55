// qktool selftest against simulated QK10 and QK210 tokens, with and without
// a key pair, and against a token that stops answering: the report's steps
// and exit status read with jq, its counts and times held against the
// frames and the delay of the simulated token, the public key against
// OpenSSL's, and no secret in its output.

#include <openssl/evp.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool_rig.h"

namespace tooltest {
namespace {

using qksim::Model;

// Both tokens carry this PID, so commands must also pass a serial to pick one of them.
constexpr std::array<uint8_t, 4> kPid{0x0A, 0x0B, 0x0C, 0x0D};
constexpr std::array<uint8_t, 8> kQk10Serial{1, 0, 1, 0, 1, 0, 1, 0};
constexpr std::array<uint8_t, 8> kQk210Serial{2, 1, 0, 2, 1, 0, 2, 1};
constexpr char kSteps[] = "discovery,channel,pid,serial,version,random,rsa-public,data-read";
constexpr uint8_t kCommandRead = 0x3C, kCommandRandom = 0x3A;
constexpr int kDelayMs = 3;
// The first 16 characters, "data-area-secret", are also searched for in hexadecimal, in case the
// report prints raw bytes that way.
const std::string kAreaSecret = "data-area-secret-0123456789";

// A data area that holds something worth keeping to itself.
qksim::TokenSpec with_data(qksim::TokenSpec t) {
  t.data.assign(kAreaSecret.begin(), kAreaSecret.end());
  t.data_offset = 1000;
  return t;
}

class Selftest : public ::testing::Test {
 protected:
  // The order fixes the token numbers used throughout: 0 is the QK10 and 1 the QK210, as serial()
  // and kCases assume.
  Selftest()
      : rig({with_data(token(Model::QK10, kPid, kQk10Serial)), with_data(token(Model::QK210, kPid, kQk210Serial))}) {}

  // The fixed arguments go in front of args, so passing an empty list drops --json and gives the
  // plain text report.
  ProgramResult selftest(int t, std::vector<std::string> args = {"--json"}) {
    args.insert(args.begin(), {"selftest", "--pid", hex(kPid), "--serial", serial(t)});
    return rig.qktool(args);
  }
  static std::string serial(int t) { return t == 0 ? hex(kQk10Serial) : hex(kQk210Serial); }

  // Several results of one filter come back on separate lines. Only the newline jq puts after the
  // last one is cut, so `.passed, .failed_step` gives "true\nnull".
  std::string jq(const ProgramResult &r, const std::string &filter) {
    const ProgramResult q = rig.run({"jq", "-r", filter}, r.out);
    EXPECT_EQ(q.exit_status, 0) << "jq " << filter << ": " << q.err << "\n" << r.out;
    return q.out.empty() ? q.out : q.out.substr(0, q.out.size() - 1);
  }

  int commands(int t, uint8_t code) {
    int n = 0;
    // The log holds answers as well as commands, so f.command keeps an answer whose first byte
    // happens to equal code from being counted.
    for (const qksim::FrameRecord &f : rig.sim().frames(t)) n += f.command && f.clear[0] == code;
    return n;
  }

  // Loads an OpenSSL key pair into the token; returns the SHA-256 of its
  // modulus as OpenSSL gives it, in hexadecimal.
  std::string load_key_pair(int t) {
    EXPECT_EQ(rig.run({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out",
                       "key.pem"})
                  .exit_status,
              0);
    const ProgramResult load = rig.qktool({"rsa", "import", "--pid", hex(kPid), "--serial", serial(t), "-i", "key.pem"},
                                          "", {{"QKTOOL_SO_PIN", kSoPin}});
    EXPECT_EQ(load.exit_status, 0) << load.err;
    const ProgramResult m = rig.run({"openssl", "rsa", "-in", "key.pem", "-noout", "-modulus"});
    // openssl prints "Modulus=" and then the digits. A 1024-bit modulus is 128 bytes, hence 256
    // digits, and the length also cuts off the newline.
    const std::string digits = m.out.substr(m.out.find('=') + 1, 256);
    std::vector<unsigned char> n;
    // Two digits make one byte, for example "C3" gives 195. The digest must be taken over these
    // bytes, not over the text.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
      n.push_back(static_cast<unsigned char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    unsigned char md[32];
    unsigned int len = 0;
    EVP_Digest(n.data(), n.size(), md, &len, EVP_sha256(), nullptr);
    // The import's own frames would otherwise mix with those of the command under test.
    rig.sim().clear_frames(t);
    return hex(md, len);
  }

  // The random numbers the token handed out, as the frame log shows them.
  std::vector<std::string> random_answers(int t) {
    // An answer carries no command code to go by, so it is recognised by its place: it must
    // directly follow a random command. The flag is recomputed on every frame, so a later answer
    // is not taken by mistake. The 16 bytes after the first four are kept.
    std::vector<std::string> out;
    bool after_random = false;
    for (const qksim::FrameRecord &f : rig.sim().frames(t)) {
      if (!f.command && after_random) out.push_back(hex(f.clear.data() + 4, 16));
      after_random = f.command && f.clear[0] == kCommandRandom;
    }
    return out;
  }

  ToolRig rig;
};

struct Case {
  const char *name;
  int token;
  bool key_pair;
  const char *model;
};

// All cases share one rig, and a loaded key pair stays in its token. The cases without a key pair
// must therefore come before those with one, or the rsa-public step would not be skipped.
const Case kCases[] = {
    {"QK10", 0, false, "QK10"},
    {"QK210", 1, false, "QK210"},
    {"QK10WithKeyPair", 0, true, "QK10"},
    {"QK210WithKeyPair", 1, true, "QK210"},
};

TEST_F(Selftest, PassesOnEveryModelWithAndWithoutKeyPair) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string fingerprint = c.key_pair ? load_key_pair(c.token) : "";
    rig.sim().clear_frames(c.token);
    // The delay is set after the key pair is loaded, so that only the self-test is slowed.
    rig.sim().delay_answers(c.token, kDelayMs);
    const ProgramResult r = selftest(c.token);
    rig.sim().delay_answers(c.token, 0);
    ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(jq(r, ".passed, .failed_step, .token.model, .token.serial"),
              std::string("true\nnull\n") + c.model + "\n" + serial(c.token));
    EXPECT_EQ(jq(r, "[.steps[].step] | join(\",\")"), kSteps);
    // The seventh outcome belongs to rsa-public, the one step that depends on a key pair; skipping
    // it still counts as a pass overall.
    EXPECT_EQ(jq(r, "[.steps[].outcome] | join(\",\")"),
              c.key_pair ? "passed,passed,passed,passed,passed,passed,passed,passed"
                         : "passed,passed,passed,passed,passed,passed,skipped,passed");
    // The counts the report gives are the exchanges the token saw, and each
    // took at least the token's delay.
    EXPECT_EQ(jq(r, R"(.steps[] | select(.step == "data-read") | .calls | length)"),
              std::to_string(commands(c.token, kCommandRead)));
    EXPECT_EQ(jq(r, R"(.steps[] | select(.step == "random") | .calls | length)"),
              std::to_string(commands(c.token, kCommandRandom)));
    // Counts the calls reported as faster than the 3 ms delay. There is no upper bound, since a
    // busy machine can make any call slower.
    EXPECT_EQ(jq(r, "[.steps[] | select(.step == \"data-read\" or .step == \"random\") | .calls[] | select(.ms < " +
                        std::to_string(kDelayMs) + ")] | length"),
              "0");
    if (c.key_pair) {
      const std::string detail = jq(r, R"(.steps[] | select(.step == "rsa-public") | .detail)");
      // Only the first 16 digits, 8 bytes of the digest, have to appear in the detail text.
      EXPECT_NE(detail.find("SHA-256 " + fingerprint.substr(0, 16)), std::string::npos) << detail;
    }
    // Nothing secret: PINs, keys, the data area, the random numbers.
    std::vector<std::string> secrets = {kSoPin, kUserPin, hex(kTransportKey), kAreaSecret,
                                        hex(reinterpret_cast<const uint8_t *>(kAreaSecret.data()), 16)};
    for (const std::string &answer : random_answers(c.token)) secrets.push_back(answer);
    // Five fixed secrets plus four random answers. Without this count, a log in which no answer
    // was recognised would let the search below pass without testing them.
    EXPECT_EQ(secrets.size(), 9u);
    for (const std::string &secret : secrets) EXPECT_EQ(r.out.find(secret), std::string::npos) << secret;
  }
}

TEST_F(Selftest, ChangesNothingOnTheToken) {
  // A copy of the state taken before the run; the individual fields are compared afterwards.
  const qksim::TokenState before = rig.sim().state(1);
  const ProgramResult r = selftest(1);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  const qksim::TokenState after = rig.sim().state(1);
  EXPECT_EQ(after.data_area, before.data_area);
  EXPECT_EQ(after.user_attempts_left, before.user_attempts_left);
  EXPECT_EQ(after.so_attempts_left, before.so_attempts_left);
  EXPECT_EQ(after.user_verified + after.so_verified, 0);
  for (const qksim::FrameRecord &f : rig.sim().frames(1)) {
    if (!f.command) continue;
    const uint8_t code = f.clear[0];
    // A list of permitted commands, so a new command in the self-test fails here until it is
    // added. The code is printed as an int because a uint8_t would come out as a character.
    EXPECT_TRUE(code == 0xA0 || code == 0x46 || code == 0x43 || code == 0xA1 || code == kCommandRandom ||
                code == kCommandRead || code == 0xA6)
        << std::hex << int(code);
  }
}

TEST_F(Selftest, ReadsForPeople) {
  const ProgramResult r = selftest(1, {});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  // The leading "\n" in most fragments ties them to the start of a line, and a trailing one to its
  // end.
  for (const char *line : {"qktool selftest\nqktool ", "\nlibusb built against ", "\nkernel Linux ",
                           "\ntoken 001/003: QK210, PID 0a0b0c0d, serial 0201000201000201",
                           "\ndata-area read        passed   all 6144 bytes read (content not shown)\n",
                           "103 exchanges: ", "\npublic RSA operation  skipped  the token holds no key pair\n",
                           "\nall steps passed\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
}

// A token that does not answer at all, or stops half way: the step that
// failed is named, with what to do, and the later steps are not run.
TEST_F(Selftest, NamesTheStepATokenStoppedAnsweringAt) {
  // inject and cancel are plain function pointers, so the lambdas given for them cannot capture
  // anything; the simulator is passed in instead.
  struct Fault {
    const char *name;
    void (*inject)(qksim::Simulator &);
    void (*cancel)(qksim::Simulator &);
    const char *step;
    const char *next;
  };
  // The limit of 30 has to let the earlier steps finish and still cut off data-read. A change in
  // the number of exchanges of any step before it can move the failure to another step.
  const Fault faults[] = {
      {"NoAnswer", [](qksim::Simulator &s) { s.fail_get_report(1, 1000); },
       [](qksim::Simulator &s) { s.fail_get_report(1, 0); }, "discovery", "plug the token in again"},
      {"UnpluggedHalfWay", [](qksim::Simulator &s) { s.unplug_after(1, 30); }, [](qksim::Simulator &s) { s.plug(1); },
       "data-read", "plug the token in again"},
  };
  for (const Fault &f : faults) {
    SCOPED_TRACE(f.name);
    f.inject(rig.sim());
    const ProgramResult r = selftest(1);
    EXPECT_EQ(r.exit_status, 1) << r.out << r.err;
    EXPECT_EQ(jq(r, ".passed, .failed_step"), std::string("false\n") + f.step);
    // This count also gives the next check its meaning, because jq's `all` is true for an empty
    // list.
    EXPECT_EQ(jq(r, R"([.steps[] | select(.outcome == "failed")] | length)"), "1");
    EXPECT_EQ(jq(r, "[.steps[] | select(.outcome == \"failed\") | .next | contains(\"" + std::string(f.next) +
                        "\")] | all"),
              "true");
    // Takes the outcomes after the first failed one and counts those other than "not-run". When
    // discovery fails at index 0, the slice starts at 1 and covers all the later steps.
    EXPECT_EQ(jq(r, "[.steps[] | .outcome] | .[index(\"failed\") + 1:] | map(select(. != \"not-run\")) | length"),
              "0");
    EXPECT_NE(r.err.find(std::string("qktool: selftest: the step '") + f.step + "' failed"), std::string::npos)
        << r.err;
    // The checks above use EXPECT, so a failed one still gets here and the next fault starts with
    // a working token.
    f.cancel(rig.sim());
  }
}

}  // namespace
}  // namespace tooltest
