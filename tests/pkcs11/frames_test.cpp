// The frames each client flow sends through the module, as the simulator
// saw them: discovery apart, each flow sends what it needs once, the store
// read once per process (the first frame of each bank, then the rest of the
// newest), the key checked on the token once before its public key is
// given out, nothing for a flow that only lists the tokens.
#include <algorithm>

#include "p11_rig.h"

namespace p11test {
namespace {

constexpr unsigned kStore = 3072, kBank = 1536;

std::string name_of(uint8_t code) {
  switch (code) {
    case 0x3C: return "read";
    case 0x3D: return "write";
    case 0x41: return "verify";
    case 0x42: return "log-off";
    case 0xA6: return "public";
    case 0xA7: return "private";
    default: return "other";
  }
}

bool discovery(uint8_t code) {
  return code == 0xA0 || code == 0x46 || code == 0x43 || code == 0xA1;
}

std::vector<std::string> repeat(const std::string &name, std::size_t n) {
  return std::vector<std::string>(n, name);
}

std::vector<std::string> cat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class Pkcs11Frames : public ModuleRig {
 protected:
  // The commands of one run of a client, discovery's counted apart.
  std::vector<std::string> flow(const std::vector<std::string> &argv, std::size_t &discovered) {
    sim->clear_frames(0);
    const editor_test::ProgramResult r = run(*folder, argv);
    EXPECT_EQ(r.exit_status, 0) << transcript(r);
    std::vector<std::string> out;
    discovered = 0;
    for (const qksim::FrameRecord &f : sim->frames(0)) {
      if (!f.command) continue;
      if (discovery(f.clear[0])) {
        ++discovered;
      } else {
        out.push_back(name_of(f.clear[0]));
      }
    }
    return out;
  }

  // Reads of the store as a fresh process makes them: the first 60 bytes
  // of each bank, then the rest of the newest one (the store's layout:
  // 12-byte header with the payload length at 8, payload, 16-byte checksum).
  std::size_t store_reads() const {
    const auto area = sim->state(0).data_area;
    std::size_t newest = 0;
    uint32_t generation = 0;
    for (std::size_t bank = 0; bank < 2; ++bank) {
      const std::size_t at = kStore + bank * kBank;
      const uint32_t g = uint32_t{area[at + 4]} << 24 | uint32_t{area[at + 5]} << 16 |
                         uint32_t{area[at + 6]} << 8 | area[at + 7];
      if (area[at] == 'Q' && (bank == 0 || g > generation)) newest = at, generation = g;
    }
    const std::size_t length = std::size_t{area[newest + 8]} << 8 | area[newest + 9];
    const std::size_t rest = 12 + length + 16 > 60 ? 12 + length + 16 - 60 : 0;
    return 2 + (rest + 59) / 60;
  }
};

TEST_F(Pkcs11Frames, EachFlowSendsWhatItNeedsOnce) {
  const CK_SESSION_HANDLE session = open_session(init_and_slot());
  generate_key(session);
  p11->C_Finalize(nullptr);
  folder->write("message", "signed\n");
  const std::string m = module_path();
  struct Case {
    const char *what;
    std::vector<std::string> argv;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"listing the slots", {"pkcs11-tool", "--module", m, "-L"}, {}},
      {"a signature",
       {"pkcs11-tool", "--module", m, "--login", "--pin", kUserPin, "--sign", "-m",
        "SHA256-RSA-PKCS", "-i", "message", "-o", "signature"},
       cat({{"verify", "log-off"}, repeat("read", store_reads()), {"verify"},
            repeat("private", 7), {"log-off"}})},
      // The public key is checked on the token before it is given out; the
      // search for certificates reads the bank headers again.
      {"the public key for authorized_keys", {"ssh-keygen", "-D", m},
       cat({repeat("read", store_reads()), repeat("public", 7), repeat("read", 2)})},
  };
  for (const Case &c : cases) {
    std::size_t discovered = 0;
    EXPECT_EQ(flow(c.argv, discovered), c.expected) << c.what;
    // Key exchange, PID, serial number and version, and today's second
    // PID query and model probe.
    EXPECT_LE(discovered, 6u) << c.what;
  }
}

}  // namespace
}  // namespace p11test
