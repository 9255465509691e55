// The token's secret keys: storing them, HMAC-MD5 and 3DES with them.

#include <qktoken.h>

#include <string_view>

#include "commands.h"
#include "data_io.h"
#include "exit_status.h"
#include "pin_input.h"
#include "selection.h"
#include "token_session.h"

namespace qktool {
namespace {

constexpr long kMaxSlot = 8;
constexpr long kMaxTdesSlot = 7;  // the 3DES operations take slots 1 to 7
constexpr std::size_t kHmacKeyBytes = 32;
constexpr std::size_t kTdesKeyBytes = 16;
constexpr std::size_t kMaxHmacMessage = 51;
constexpr std::size_t kDigestBytes = 16;
constexpr std::size_t kTdesBlock = 8;
// 1048576 bytes, which is a whole number of blocks and fits the int length that the library takes.
constexpr std::size_t kMaxTdesData = 1 << 20;

// Slots count from 1. The option must be present, as its value is used without a test.
long slot(const Invocation &inv, long max) { return parse_number(*inv.value(Opt::kSlot), 1, max, "--slot"); }

// Both directions work in place: the library overwrites data with the result, which has the same
// length. No padding is added or removed, so 24 bytes give 24, and 20 are refused.
void tdes(const Invocation &inv, bool encrypt) {
  const long key = slot(inv, kMaxTdesSlot);
  Bytes data = read_input(inv, kMaxTdesData, "the data");
  if (data.empty() || data.size() % kTdesBlock != 0) {
    usage_error("3DES takes whole blocks of 8 bytes; the input has " + std::to_string(data.size()));
  }
  const OpenedToken token = open_selected(inv);
  const int n = static_cast<int>(data.size());
  TokenSession session(token);
  const int rc = encrypt ? qk_TDesEncrypt(token.handle(), static_cast<int>(key), data.data(), n)
                         : qk_TDesDecrypt(token.handle(), static_cast<int>(key), data.data(), n);
  check(rc, encrypt ? "3DES encryption" : "3DES decryption");
  // The result is already in host memory, so the session need not last through the output.
  session.end();
  write_output(inv, data);
}

}  // namespace

void run_key_set(const Invocation &inv) {
  const std::string *type = inv.value(Opt::kType);
  if (*type != "hmac" && *type != "tdes") usage_error("--type must be hmac or tdes");
  // The type settles three things together: the highest slot, the key size and the kind passed to
  // the library. Slot 8 is therefore accepted for hmac and refused for tdes.
  const bool hmac = *type == "hmac";
  const long index = slot(inv, hmac ? kMaxSlot : kMaxTdesSlot);
  const std::size_t size = hmac ? kHmacKeyBytes : kTdesKeyBytes;
  const Bytes key = read_input(inv, size, "the key");
  // A short key is refused and not filled up, before the SO PIN is asked for.
  if (key.size() != size) {
    usage_error(std::string(hmac ? "an HMAC-MD5" : "a 3DES") + " key is " + std::to_string(size) +
                " bytes; the input has " + std::to_string(key.size()));
  }
  PinText so_pin;
  read_pin(inv, PinRole::kSo, so_pin);
  const OpenedToken token = open_selected(inv);
  const TokenSession login(token, PinRole::kSo, so_pin);
  // The library reads the key up to its size, and checks its length up to
  // the first zero byte: a zero after the key keeps that check in bounds.
  Bytes buffer(kHmacKeyBytes + 1);
  // The buffer is sized for the longer kind: a 3DES key fills 16 of its 33 bytes, an HMAC key 32.
  std::copy(key.data(), key.data() + size, buffer.data());
  check(qk_SetKeyEx(token.handle(), hmac ? QK_KEY_HMAC_MD5 : QK_KEY_TDES, static_cast<int>(index),
                    reinterpret_cast<const char *>(buffer.data())),
        "storing the key");
}

// Unlike the 3DES commands, this one lets an empty message through, with length 0. No PIN is read;
// the session is opened without a login.
void run_hmac(const Invocation &inv) {
  const long key = slot(inv, kMaxSlot);
  const Bytes message = read_input(inv, kMaxHmacMessage, "the message");
  const OpenedToken token = open_selected(inv);
  Bytes buffer(kMaxHmacMessage + 1);  // zero after the message, as above
  // Copies only the message's own bytes. Its true length goes to the library separately, so the
  // spare room is not counted as message.
  std::copy(message.data(), message.data() + message.size(), buffer.data());
  unsigned char digest[kDigestBytes] = {};
  TokenSession session(token);
  check(qk_HMAC_MD5(token.handle(), static_cast<int>(key), static_cast<int>(message.size()),
                    reinterpret_cast<const char *>(buffer.data()), digest),
        "HMAC-MD5");
  // The digest lies in a local array, so it can be written after the session has ended.
  session.end();
  write_output(inv, digest, sizeof digest);
}

void run_tdes_encrypt(const Invocation &inv) { tdes(inv, true); }
void run_tdes_decrypt(const Invocation &inv) { tdes(inv, false); }

}  // namespace qktool
