// The module's use of one open token through the library: its programs'
// transactions, logins that last exactly one transaction, and the
// operations it needs. Every function returns a library code (QK_OK, a
// token status, -errno).
//
// A login made here never outlives the module's process, whatever kills it:
// the token carries a mark while it is logged in (set before the PIN is
// sent, cleared once the reset is answered), and the next transaction of any
// of this project's programs that finds a mark whose holder is gone logs the
// token off before anything else.
#pragma once

#include <cstddef>
#include <cstdint>

#include "p11.h"

namespace qkp11 {

enum class PinKind : unsigned { kUser = 0, kSo = 1 };

// Every exchange made while it lives belongs to this caller alone: other
// threads and processes wait. Its start logs off a token that a dead holder
// left logged in.
class Transaction {
 public:
  explicit Transaction(int handle);
  ~Transaction();
  Transaction(const Transaction &) = delete;
  Transaction &operator=(const Transaction &) = delete;
  int handle() const { return handle_; }
  int status() const { return status_; }

 private:
  int handle_;
  int status_;
};

// The token logged in inside a transaction: the PIN is verified at the
// start and the security state is reset at the end, so that the login never
// outlives the operation (the login belongs to the token, not to this
// process).
class LoginScope {
 public:
  LoginScope(const Transaction &transaction, PinKind kind, const char *pin);
  ~LoginScope();
  LoginScope(const LoginScope &) = delete;
  LoginScope &operator=(const LoginScope &) = delete;

  // QK_OK once logged in; else the code of the transaction or verification.
  int status() const { return status_; }
  // The PIN itself was refused (wrong or locked), not the transfer.
  bool pin_refused() const;
  // Ends the login now (a failed reset is sent once more); returns the
  // reset's code (QK_OK when never logged in).
  int finish();

 private:
  int handle_;
  int status_;
  bool logged_in_ = false;
};

int read_area(int handle, unsigned offset, std::size_t length, uint8_t *out);
int write_area(int handle, unsigned offset, std::size_t length, const uint8_t *data);
int public_block(int handle, uint8_t block[kModulusBytes]);
int private_block(int handle, uint8_t block[kModulusBytes]);
int random_bytes(int handle, uint8_t *out, std::size_t length);
int hardware_serial(int handle, uint8_t serial[8]);
// The token's model: true for a QK210 (it answers the session key request).
bool is_qk210(int handle);
// New key pair; the private exponent handed to the host is wiped at once.
int generate_key(int handle, uint8_t modulus[kModulusBytes]);
int load_key(int handle, const uint8_t modulus[kModulusBytes],
             const uint8_t private_exponent[kModulusBytes]);
// Inside a login: the user PIN becomes pin (16 hexadecimal digits).
int set_user_pin(int handle, const char *pin);
// The epoch of the user PIN of the token with this serial number, and its
// next value before a change of that PIN (see the library's programs API).
int read_pin_epoch(const uint8_t serial[8], uint32_t &epoch);
int bump_pin_epoch(const uint8_t serial[8], uint32_t &epoch);
// Closes the token without the log-off a close sends: this module has no
// login of its own to end there, and another program's goes on.
void close_token(int handle);

}  // namespace qkp11
