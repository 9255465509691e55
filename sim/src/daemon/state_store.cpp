#include "state_store.h"

#include <openssl/crypto.h>

#include <cstring>
#include <type_traits>
#include <vector>

namespace qksim::state_store {

namespace {

// Names the layout: a file of another layout is refused, never misread.
struct Header {
  char magic[8];
  uint32_t layout_size;  // sizeof(TokenData)
  uint32_t unused;
};
constexpr char kMagic[8] = {'Q', 'K', 'S', 'T', 'A', 'T', 'E', '1'};
constexpr size_t kFileSize = sizeof(Header) + sizeof(TokenData);
static_assert(std::has_unique_object_representations_v<Header>);

std::string name_of(int index) { return "token-" + std::to_string(index) + ".state"; }

bool flag(uint8_t v) { return v <= 1; }

// Counts through 0x44 are 1..15; a PIN may have used up its attempts.
bool attempts(uint8_t left, uint8_t max) { return max >= 1 && max <= kMaxPinAttempts && left <= max; }

bool plausible(const TokenData &d) {
  return flag(d.has_rsa_n) && flag(d.has_rsa_d) && flag(d.led_on) &&
         attempts(d.user_attempts_left, d.user_attempts_max) && attempts(d.so_attempts_left, d.so_attempts_max);
}

}  // namespace

bool load(PrivateFolder &dir, int index, TokenData &data, std::string &error) {
  std::vector<unsigned char> bytes;
  std::string name = name_of(index);
  // One byte more than a state file has tells a longer file from one of the right size.
  if (!dir.read(name, bytes, kFileSize + 1, error)) return false;
  Header h{};
  bool ok = bytes.size() == kFileSize;
  if (ok) std::memcpy(&h, bytes.data(), sizeof h);
  ok = ok && std::memcmp(h.magic, kMagic, sizeof kMagic) == 0 && h.layout_size == sizeof(TokenData);
  TokenData d;
  if (ok) std::memcpy(static_cast<void *>(&d), bytes.data() + sizeof h, sizeof d);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (!ok || !plausible(d)) {
    error = dir.path() + "/" + name + ": not a token state file of this simulator, or damaged" +
            " (remove it to start from the tokens file)";
    OPENSSL_cleanse(&d, sizeof d);
    return false;
  }
  data = d;
  OPENSSL_cleanse(&d, sizeof d);
  return true;
}

bool save(PrivateFolder &dir, int index, const TokenData &data, std::string &error) {
  Header h{};
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  h.layout_size = sizeof(TokenData);
  std::vector<unsigned char> bytes(kFileSize);
  std::memcpy(bytes.data(), &h, sizeof h);
  std::memcpy(bytes.data() + sizeof h, &data, sizeof data);
  bool ok = dir.write(name_of(index), bytes.data(), bytes.size(), error);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return ok;
}

}  // namespace qksim::state_store
