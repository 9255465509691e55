#include "token_io.h"

#include <openssl/crypto.h>

#include <cstring>

#include "device_errors.h"
#include "qktoken.h"

namespace qkp11 {
namespace {

constexpr int kRawMode = 2;
constexpr std::size_t kRandomChunk = 16;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Raw RSA through one of the library's mode-2 functions.
int raw_rsa(int (*op)(int, unsigned char *, int *, int), int handle, uint8_t *block) {
  int length = static_cast<int>(kModulusBytes);
  return op(handle, block, &length, kRawMode);
}

}  // namespace

Transaction::Transaction(int handle) : handle_(handle), status_(qk_BeginTransaction(handle)) {}

Transaction::~Transaction() {
  if (status_ == QK_OK) qk_EndTransaction(handle_);
}

LoginScope::LoginScope(int handle, PinKind kind, const char *pin)
    : transaction_(handle), handle_(handle), status_(transaction_.status()) {
  if (status_ != QK_OK) return;
  status_ = qk_Verify(handle, static_cast<unsigned>(kind), pin);
  logged_in_ = status_ == QK_OK;
}

LoginScope::~LoginScope() { finish(); }

bool LoginScope::pin_refused() const {
  return status_ == QK_ERR_PIN_LOCKED || QK_IS_PIN_WRONG(status_);
}

int LoginScope::finish() {
  if (!logged_in_) return QK_OK;
  logged_in_ = false;
  const int rc = qk_ResetSecurityState(handle_);
  // A reset lost on the way would leave the token logged in for everybody.
  return rc == QK_OK || token_gone(rc) ? rc : qk_ResetSecurityState(handle_);
}

int read_area(int handle, unsigned offset, std::size_t length, uint8_t *out) {
  return qk_Read(handle, static_cast<unsigned short>(offset), static_cast<int>(length), out);
}

int write_area(int handle, unsigned offset, std::size_t length, const uint8_t *data) {
  return qk_Write(handle, static_cast<unsigned short>(offset), static_cast<int>(length), data);
}

int public_block(int handle, uint8_t block[kModulusBytes]) {
  return raw_rsa(qk_RSAPublicEncrypt, handle, block);
}

int private_block(int handle, uint8_t block[kModulusBytes]) {
  return raw_rsa(qk_RSAPrivateEncrypt, handle, block);
}

int random_bytes(int handle, uint8_t *out, std::size_t length) {
  unsigned char chunk[kRandomChunk];
  for (std::size_t done = 0; done < length; done += kRandomChunk) {
    const int rc = qk_GenRandom(handle, chunk);
    if (rc != QK_OK) {
      OPENSSL_cleanse(chunk, sizeof chunk);
      return rc;
    }
    const std::size_t n = length - done < kRandomChunk ? length - done : kRandomChunk;
    std::memcpy(out + done, chunk, n);
  }
  OPENSSL_cleanse(chunk, sizeof chunk);
  return QK_OK;
}

int hardware_serial(int handle, uint8_t serial[8]) { return qk_GetSN(handle, serial); }

bool is_qk210(int handle) {
  unsigned char key[16];
  const bool answered = QK_GetSessionKey3(handle, key) == QK_OK;
  OPENSSL_cleanse(key, sizeof key);
  return answered;
}

int generate_key(int handle, uint8_t modulus[kModulusBytes]) {
  unsigned char n[kModulusBytes];
  unsigned char d[kModulusBytes];
  const int rc = qk_RSAGenKey(handle, static_cast<int>(kModulusBits), n, d);
  OPENSSL_cleanse(d, sizeof d);
  if (rc == QK_OK) std::memcpy(modulus, n, sizeof n);
  return rc;
}

int load_key(int handle, const uint8_t modulus[kModulusBytes],
             const uint8_t private_exponent[kModulusBytes]) {
  // The library reverses both buffers while it sends them.
  unsigned char n[kModulusBytes];
  unsigned char d[kModulusBytes];
  std::memcpy(n, modulus, sizeof n);
  std::memcpy(d, private_exponent, sizeof d);
  const int rc = qk_RSASetKey(handle, 0, n, d);
  OPENSSL_cleanse(d, sizeof d);
  return rc;
}

int set_user_pin(int handle, const char *pin) {
  unsigned char bytes[kPinTextLength / 2];
  for (std::size_t i = 0; i < sizeof bytes; ++i) {
    const int hi = hex_value(pin[2 * i]);
    const int lo = hex_value(pin[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      OPENSSL_cleanse(bytes, sizeof bytes);
      return QK_ERR_INVALID_PARAMETER;
    }
    bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  const int rc = QK_SetUserPIN(handle, bytes);
  OPENSSL_cleanse(bytes, sizeof bytes);
  return rc;
}

}  // namespace qkp11
