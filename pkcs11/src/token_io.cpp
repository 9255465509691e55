/*
 * Forwards the module's requests to the token library and its programs API and hands back the code
 * each one answers. Control nests by scope: a Transaction comes first, a LoginScope takes its
 * handle and status and sends the PIN only if that transaction began, and the LoginScope must go
 * first so that its reset still falls inside the transaction. The free functions keep no state and
 * open neither scope, so their caller holds whatever transaction or login the operation needs.
 */
#include "token_io.h"

#include <cstring>

#include "programs.h"
#include "qktoken.h"
#include "wiped.h"

namespace qkp11 {
namespace {

namespace programs = qk::programs;

constexpr int kRawMode = 2;
constexpr std::size_t kRandomChunk = 16;
constexpr std::size_t kSessionKeySize = 16;

// Raw RSA through one of the library's mode-2 functions.
int raw_rsa(int (*op)(int, unsigned char *, int *, int), int handle, uint8_t *block) {
  // The call takes the length by address, so it needs a variable; callers get only the code and
  // the block changed in place.
  int length = static_cast<int>(kModulusBytes);
  return op(handle, block, &length, kRawMode);
}

}  // namespace

Transaction::Transaction(int handle)
    : handle_(handle), status_(programs::begin_transaction(handle)) {}

// A transaction that failed to begin has nothing to end.
Transaction::~Transaction() {
  if (status_ == QK_OK) programs::end_transaction(handle_);
}

LoginScope::LoginScope(const Transaction &transaction, PinKind kind, const char *pin)
    : handle_(transaction.handle()), status_(transaction.status()) {
  if (status_ != QK_OK) return;
  status_ = programs::log_in(handle_, static_cast<unsigned>(kind), pin);
  logged_in_ = status_ == QK_OK;
}

LoginScope::~LoginScope() { finish(); }

bool LoginScope::pin_refused() const {
  return status_ == QK_ERR_PIN_LOCKED || QK_IS_PIN_WRONG(status_);
}

int LoginScope::finish() {
  if (!logged_in_) return QK_OK;
  // Cleared before the reset is sent, so the destructor does nothing after an explicit finish(),
  // whatever that reset answered.
  logged_in_ = false;
  const int rc = programs::reset_security_state(handle_);
  // A reset lost on the way would leave the token logged in for everybody
  // until the next transaction of our programs.
  return rc == QK_OK || QK_IS_DEVICE_GONE(rc) ? rc : programs::reset_security_state(handle_);
}

// The offset must fit 16 bits: 65536 would become 0.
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
  qk::Wiped<kRandomChunk> chunk;
  // One call yields 16 bytes, so a length of 40 takes three calls and copies 16, 16 and 8. After a
  // failure out holds the chunks copied so far.
  for (std::size_t done = 0; done < length; done += kRandomChunk) {
    const int rc = qk_GenRandom(handle, chunk.data());
    if (rc != QK_OK) return rc;
    const std::size_t n = length - done < kRandomChunk ? length - done : kRandomChunk;
    std::memcpy(out + done, chunk.data(), n);
  }
  return QK_OK;
}

int hardware_serial(int handle, uint8_t serial[8]) { return qk_GetSN(handle, serial); }

bool is_qk210(int handle) {
  qk::Wiped<kSessionKeySize> key;
  return QK_GetSessionKey3(handle, key.data()) == QK_OK;
}

int generate_key(int handle, uint8_t modulus[kModulusBytes]) {
  qk::Wiped<kModulusBytes> n;
  qk::Wiped<kModulusBytes> d;
  const int rc = qk_RSAGenKey(handle, static_cast<int>(kModulusBits), n.data(), d.data());
  // On failure the caller's modulus stays untouched; the private exponent is not passed on in
  // either case.
  if (rc == QK_OK) std::memcpy(modulus, n.data(), kModulusBytes);
  return rc;
}

int load_key(int handle, const uint8_t modulus[kModulusBytes],
             const uint8_t private_exponent[kModulusBytes]) {
  // The library reverses both buffers while it sends them.
  qk::Wiped<kModulusBytes> n;
  // Working on copies keeps the caller's arrays in order: import_key builds the public key from
  // the same modulus afterwards.
  qk::Wiped<kModulusBytes> d;
  std::memcpy(n.data(), modulus, kModulusBytes);
  std::memcpy(d.data(), private_exponent, kModulusBytes);
  return qk_RSASetKey(handle, 0, n.data(), d.data());
}

int set_user_pin(int handle, const char *pin) { return programs::set_user_pin(handle, pin); }

int read_pin_epoch(const uint8_t serial[8], uint32_t &epoch) {
  return programs::read_pin_epoch(serial, &epoch);
}

int bump_pin_epoch(const uint8_t serial[8], uint32_t &epoch) {
  return programs::bump_pin_epoch(serial, &epoch);
}

void close_token(int handle) { programs::close_quietly(handle); }

}  // namespace qkp11
