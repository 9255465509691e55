// One token as this application sees it: its identity, the login of the
// application (a cached PIN; the token itself is logged in only inside the
// transaction of each operation), its objects, and the operations that
// reach the device. Results are PKCS#11 return values; CKR_DEVICE_REMOVED
// tells the caller the token is gone.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "module_settings.h"
#include "object_store.h"
#include "objects.h"
#include "pin_vault.h"
#include "rsa_host.h"
#include "token_io.h"

namespace qkp11 {

enum class Login { kNone, kUser, kSo };

// What this process learnt about a PIN's attempts from the token's answers.
struct PinCounter {
  bool count_low = false;
  bool final_try = false;
  bool locked = false;
  void note(int rc);
};

class Token {
 public:
  explicit Token(PinVault &vault) : vault_(vault) {}
  ~Token();
  Token(const Token &) = delete;
  Token &operator=(const Token &) = delete;

  // Identity, set by discovery.
  std::array<uint8_t, 8> serial{};
  bool qk210 = false;
  uint16_t version = 0;
  int handle = -1;

  Login login() const { return login_; }
  // A malformed PIN is refused before any exchange.
  // A key whose modulus was recovered is recorded in the store meanwhile.
  CK_RV log_in(Login kind, const CK_UTF8CHAR *pin, CK_ULONG length, const StoreRegion &region,
               CK_OBJECT_HANDLE &next_handle);
  void log_out();
  CK_FLAGS pin_flags() const;

  // Objects: loaded at the first session, read again when another program
  // changed the store.
  bool loaded() const { return loaded_; }
  CK_RV load(const StoreRegion &region, CK_OBJECT_HANDLE &next_handle);
  CK_RV refresh(const StoreRegion &region, CK_OBJECT_HANDLE &next_handle);
  void unload();
  std::vector<Object> &objects() { return objects_; }
  // Handle of the object with a store id; CK_INVALID_HANDLE for none.
  CK_OBJECT_HANDLE handle_of(uint32_t uid) const;
  const PublicKey *key() const { return key_ ? &*key_ : nullptr; }
  std::size_t store_used() const;

  // The raw private operation on a block below the modulus, checked on the
  // host before it is returned. Needs the user's login.
  CK_RV private_operation(uint8_t block[kModulusBytes]);
  // Applies change to the store's contents and writes them, in one
  // transaction with the login of whoever is logged in.
  CK_RV change_store(const StoreRegion &region, CK_OBJECT_HANDLE &next_handle,
                     const std::function<CK_RV(StoreContents &)> &change);
  // Key generation and loading need the security officer.
  CK_RV generate_key(const StoreRegion &region, KeyRecord record, CK_OBJECT_HANDLE &next_handle);
  CK_RV import_key(const StoreRegion &region, KeyRecord record, const Bytes &private_exponent,
                   CK_OBJECT_HANDLE &next_handle);
  // C_InitPIN (security officer) and C_SetPIN (the user's old PIN).
  CK_RV init_user_pin(const CK_UTF8CHAR *pin, CK_ULONG length);
  CK_RV change_user_pin(const CK_UTF8CHAR *old_pin, CK_ULONG old_length,
                        const CK_UTF8CHAR *new_pin, CK_ULONG new_length);
  CK_RV random(uint8_t *out, std::size_t length);

 private:
  class Area;
  const char *cached_pin() const { return vault_.text(pin_cell_); }
  PinKind login_kind() const { return login_ == Login::kSo ? PinKind::kSo : PinKind::kUser; }
  CK_RV login_failure(const LoginScope &scope);
  int read_store(const StoreRegion &region);
  int verify_key(const Bytes &modulus, bool &matches);
  int settle_key();
  void rebuild(CK_OBJECT_HANDLE &next_handle);
  CK_RV write_contents(const StoreRegion &region, StoreContents contents);
  CK_RV logged_in_change(const StoreRegion &region, CK_OBJECT_HANDLE &next_handle, PinKind kind,
                         const std::function<CK_RV(StoreContents &)> &work);
  CK_RV change_logged_in(const StoreRegion &region, CK_OBJECT_HANDLE &next_handle,
                         const std::function<CK_RV(StoreContents &)> &work);
  void show_key(KeyRecord record, const uint8_t modulus[kModulusBytes]);

  PinVault &vault_;
  Login login_ = Login::kNone;
  int pin_cell_ = -1;
  PinCounter user_pin_, so_pin_;

  bool loaded_ = false;
  StoreState store_;
  std::optional<KeyRecord> key_record_;   // the record of the key shown
  std::optional<PublicKey> key_;
  std::vector<Object> objects_;
};

// The checks every PIN text gets before it reaches the token:
// CKR_PIN_LEN_RANGE for another length than 16, CKR_PIN_INVALID for a
// character that is not a hexadecimal digit.
CK_RV check_pin_text(const CK_UTF8CHAR *pin, CK_ULONG length);

}  // namespace qkp11
