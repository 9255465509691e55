// The serials setting: with it the module lists only the tokens it names,
// so a client that tries its one PIN on every slot (ssh-add -s) spends no
// attempt of another token.
#include "p11_rig.h"

namespace p11test {
namespace {

using editor_test::ProgramResult;
using qksim::Model;

constexpr char kServed[] = "514B001020304008";
constexpr char kOther[] = "514B001020304009";

bool contains(const std::string &haystack, const std::string &needle) {
  return haystack.find(needle) != std::string::npos;
}

class Pkcs11ServedSerials : public ModuleRig {
 protected:
  // Two tokens; the second has a user PIN of its own.
  std::vector<qksim::TokenSpec> tokens() const override {
    qksim::TokenSpec other = token(Model::QK210, 0x09);
    other.user_pin.fill(0x33);
    return {token(Model::QK210, 0x08), other};
  }

  ProgramResult ok(std::vector<std::string> argv, const editor_test::EnvChanges &env = {}) {
    ProgramResult r = run(*folder, std::move(argv), "", env);
    EXPECT_EQ(r.exit_status, 0) << transcript(r);
    return r;
  }
};

TEST_F(Pkcs11ServedSerials, OnlyTheNamedTokensAreListed) {
  struct Case {
    std::string setting;
    bool served, other;
  };
  const Case cases[] = {
      {"", true, true},
      {std::string("serials = ") + kServed + "\n", true, false},
      {std::string("serials = ") + kOther + " , " + kServed + "\n", true, true},
      {"serials = 0000000000000000\n", false, false},
  };
  for (const Case &c : cases) {
    folder->module_settings(c.setting);
    const ProgramResult r = run(*folder, {"pkcs11-tool", "--module", module_path(), "-L"});
    // pkcs11-tool ends with 1 when there is no slot at all.
    EXPECT_EQ(r.exit_status, c.served || c.other ? 0 : 1) << transcript(r);
    EXPECT_EQ(contains(r.out, std::string("serial num         : ") + kServed), c.served)
        << c.setting << r.out;
    EXPECT_EQ(contains(r.out, std::string("serial num         : ") + kOther), c.other)
        << c.setting << r.out;
  }
}

TEST_F(Pkcs11ServedSerials, AgentSpendsNoAttemptOfAnotherToken) {
  ok({"pkcs11-tool", "--module", module_path(), "--token-label", std::string("QK210 ") + kServed,
      "--login", "--login-type", "so", "--so-pin", kSoPin, "--keypairgen", "--key-type", "rsa:1024",
      "--id", "01", "--label", "agent key"});
  ASSERT_TRUE(sim->state(0).has_rsa_n);
  ASSERT_EQ(sim->state(1).user_attempts_left, 15);
  {
    // Without the setting the agent's helper logs in to every slot with its
    // one PIN: the other token pays an attempt.
    const SshAgent agent(*folder, kUserPin);
    ok({"ssh-add", "-s", module_path()}, agent.env());
    ASSERT_EQ(sim->state(1).user_attempts_left, 14) << "the case the setting is for";
  }
  folder->module_settings(std::string("serials = ") + kServed + "\n");
  const SshAgent agent(*folder, kUserPin);
  ok({"ssh-add", "-s", module_path()}, agent.env());
  EXPECT_EQ(sim->state(1).user_attempts_left, 14) << "no attempt of the token not served";
  EXPECT_TRUE(contains(ok({"ssh-add", "-l"}, agent.env()).out, "agent key"));
  // The agent signs with the served token's key.
  const ProgramResult pub = ok({"ssh-keygen", "-D", module_path()});
  folder->write("key.pub", pub.out);
  folder->write("message", "signed through the agent\n");
  ok({"ssh-keygen", "-Y", "sign", "-f", "key.pub", "-n", "file", "message"}, agent.env());
  folder->write("allowed", "tester " + pub.out);
  const ProgramResult verified = run(*folder,
                                     {"ssh-keygen", "-Y", "verify", "-f", "allowed", "-I", "tester",
                                      "-n", "file", "-s", "message.sig"},
                                     "signed through the agent\n");
  EXPECT_EQ(verified.exit_status, 0) << transcript(verified);
}

}  // namespace
}  // namespace p11test
