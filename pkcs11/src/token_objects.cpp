#include "token_objects.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "common/rsa_modulus.h"
#include "device_errors.h"
#include "qktoken.h"
#include "wiped.h"
#include "trace_reports.h"

namespace qkp11 {
namespace {

// The token answers a public operation with "bad parameter" while it holds
// no key pair.
bool no_key_answer(int rc) { return rc == QK_ERR_INVALID_PARAMETER; }

class TokenArea : public DataArea {
 public:
  explicit TokenArea(int handle) : handle_(handle) {}
  int read(unsigned offset, std::size_t length, uint8_t *out) override {
    return read_area(handle_, offset, length, out);
  }
  int write(unsigned offset, std::size_t length, const uint8_t *data) override {
    return write_area(handle_, offset, length, data);
  }

 private:
  int handle_;
};

}  // namespace

int TokenObjects::verify_key(const Bytes &modulus, bool &matches) {
  matches = false;
  const auto key = PublicKey::from_modulus(modulus.data());
  if (!key) return QK_OK;
  uint8_t m[kModulusBytes] = {};
  if (RAND_bytes(m + 1, static_cast<int>(kModulusBytes - 1)) != 1) return QK_ERR_NOT_SUPPORTED;
  uint8_t on_token[kModulusBytes];
  uint8_t on_host[kModulusBytes];
  std::memcpy(on_token, m, sizeof m);
  const int rc = public_block(token_.handle, on_token);
  if (no_key_answer(rc)) return QK_OK;
  if (rc != QK_OK) return rc;
  matches = key->raw(m, on_host) && std::memcmp(on_host, on_token, sizeof on_host) == 0;
  return QK_OK;
}

// Decides which key the token shows. A stored record is shown at once: as
// checked when this process saw the token hold its modulus before, else
// unchecked, to be checked on the token before its modulus or a public key
// operation is given out (prove_key), since anyone with the user PIN can
// write the store. Without a record, or after a private operation that the
// record's key did not take back, the token is asked (check_key).
int TokenObjects::settle_key() {
  key_.reset();
  key_record_.reset();
  key_checked_ = false;
  const StoreContents &stored = store_.contents();
  if (stored.key && !check_at_settle_) {
    key_ = PublicKey::from_modulus(stored.key->modulus.data());
    if (key_) {
      key_record_ = stored.key;
      key_checked_ = stored.key->modulus == checked_modulus_;
      return QK_OK;
    }
  }
  return check_key();
}

// The key the token holds: the stored record when a public operation shows
// its modulus is the token's; else (a key loaded or made by another
// program) the modulus recovered from public operations, with a default
// label and ID; else none.
int TokenObjects::check_key() {
  key_.reset();
  key_record_.reset();
  const StoreContents &stored = store_.contents();
  if (stored.key) {
    bool matches = false;
    const int rc = verify_key(stored.key->modulus, matches);
    if (rc != QK_OK) return rc;
    if (matches) {
      key_record_ = stored.key;
      key_ = PublicKey::from_modulus(key_record_->modulus.data());
      note_checked();
      return QK_OK;
    }
  }
  uint8_t modulus[kModulusBytes];
  const int rc = qkcommon::recover_modulus(token_.handle, modulus);
  check_at_settle_ = false;
  if (rc == qkcommon::kNotRecoverable || no_key_answer(rc)) return QK_OK;
  if (rc != QK_OK) return rc;
  key_ = PublicKey::from_modulus(modulus);
  if (key_) key_record_ = default_key_record(Bytes(modulus, modulus + kModulusBytes), false);
  note_checked();
  return QK_OK;
}

void TokenObjects::note_checked() {
  check_at_settle_ = false;
  key_checked_ = key_record_.has_value();
  if (key_record_) checked_modulus_ = key_record_->modulus;
}

CK_RV TokenObjects::prove_key() {
  if (!loaded_ || !key_ || key_checked_) return CKR_OK;
  const Transaction transaction(token_.handle);
  if (transaction.status() != QK_OK) return ckr_from_device(transaction.status());
  const int rc = check_key();
  if (rc != QK_OK) return ckr_from_device(rc);
  rebuild();
  return CKR_OK;
}

void TokenObjects::rebuild() {
  report_rejected(token_.serial, store_.rejected());
  objects_.clear();
  if (key_record_ && key_) {
    const Bytes spki = key_->spki();
    objects_.push_back({kPrivateKeyUid, private_key_attributes(*key_record_, spki)});
    objects_.push_back({kPublicKeyUid, public_key_attributes(*key_record_, spki)});
  }
  for (const StoredObject &stored : store_.contents().objects) {
    objects_.push_back({stored.uid, complete_attributes(stored.attrs, true)});
  }
}

CK_RV TokenObjects::load() {
  if (loaded_) return CKR_OK;
  const Transaction transaction(token_.handle);
  if (transaction.status() != QK_OK) return ckr_from_device(transaction.status());
  TokenArea area(token_.handle);
  int rc = store_.load(area);
  if (rc == QK_OK) rc = settle_key();
  if (rc != QK_OK) return ckr_from_device(rc);
  rebuild();
  loaded_ = true;
  return CKR_OK;
}

CK_RV TokenObjects::refresh() {
  if (!loaded_) return load();
  const Transaction transaction(token_.handle);
  if (transaction.status() != QK_OK) return ckr_from_device(transaction.status());
  TokenArea area(token_.handle);
  bool changed = false;
  int rc = store_.refresh(area, changed);
  if (rc == QK_OK && changed) rc = settle_key();
  if (rc != QK_OK) return ckr_from_device(rc);
  if (changed) rebuild();
  return CKR_OK;
}

// The modulus checked stays known: a token that comes back needs no
// check of the same key again.
void TokenObjects::unload() {
  loaded_ = false;
  store_.forget();
  key_record_.reset();
  key_.reset();
  key_checked_ = false;
  objects_.clear();
}

const Object *TokenObjects::find(uint32_t uid) const {
  for (const Object &o : objects_) {
    if (o.uid == uid) return &o;
  }
  return nullptr;
}

CK_RV TokenObjects::private_operation(uint8_t block[kModulusBytes]) {
  if (token_.login() != Login::kUser) return CKR_USER_NOT_LOGGED_IN;
  if (!key_) return CKR_KEY_HANDLE_INVALID;
  qk::Wiped<kModulusBytes> input;
  std::memcpy(input.data(), block, kModulusBytes);
  CK_RV rv = token_.logged_in(Login::kUser, [&] {
    return ckr_from_device(private_block(token_.handle, block));
  });
  // The result goes back only when the public key takes it back to the input.
  qk::Wiped<kModulusBytes> back;
  if (rv == CKR_OK && !(key_->raw(block, back.data()) &&
                        CRYPTO_memcmp(back.data(), input.data(), kModulusBytes) == 0)) {
    // Another program may have replaced the key pair (or forged its
    // record): the next search or session reads the token again and asks
    // it which key it holds.
    loaded_ = false;
    check_at_settle_ = true;
    checked_modulus_.clear();
    rv = CKR_DEVICE_ERROR;
  } else if (rv == CKR_OK) {
    note_checked();   // the token's key took the record's public key's result
  }
  if (rv != CKR_OK) qk::wipe(block, kModulusBytes);
  return rv;
}

// Inside a logged-in transaction: the contents as they are to be written.
CK_RV TokenObjects::write_contents(StoreContents contents) {
  if (!store_.fits(contents)) return CKR_DEVICE_MEMORY;
  TokenArea area(token_.handle);
  const int rc = store_.write(area, std::move(contents));
  return ckr_from_device(rc);
}

// Inside the caller's logged-in transaction: the store as it is now on the
// token (another program may have written it), handed to work (which may
// use the token itself), and written back.
CK_RV TokenObjects::change_logged_in(const std::function<CK_RV(StoreContents &)> &work) {
  TokenArea area(token_.handle);
  bool changed = false;
  int rc = store_.prepare_write(area, changed);
  if (rc == QK_OK && (changed || !loaded_)) rc = settle_key();
  if (rc != QK_OK) {
    // The view may not be the token's: the next use reads it again.
    loaded_ = false;
    return ckr_from_device(rc);
  }
  loaded_ = true;
  StoreContents contents = store_.contents();
  // The key shown is the token's; a stale record is replaced by it.
  contents.key = key_record_;
  CK_RV rv = work(contents);
  if (rv == CKR_OK) rv = write_contents(std::move(contents));
  if (!store_.loaded()) {
    // A write that failed midway: the store is read again before it is shown.
    loaded_ = false;
    return rv;
  }
  rebuild();
  return rv;
}

CK_RV TokenObjects::change(const std::function<CK_RV(StoreContents &)> &change) {
  return token_.logged_in(Login::kNone, [&] { return change_logged_in(change); });
}

CK_RV TokenObjects::record_recovered_key() {
  if (!loaded_ || !key_record_ || store_.contents().key == key_record_) return CKR_OK;
  return change_logged_in([](StoreContents &) { return CKR_OK; });
}

// Makes record the key shown, with the modulus the token now holds.
void TokenObjects::show_key(KeyRecord record, const uint8_t modulus[kModulusBytes]) {
  record.modulus.assign(modulus, modulus + kModulusBytes);
  key_ = PublicKey::from_modulus(modulus);
  key_record_ = std::move(record);
  note_checked();
}

CK_RV TokenObjects::generate_key(KeyRecord record) {
  return token_.logged_in(Login::kSo, [&] {
    return change_logged_in([&](StoreContents &contents) {
      // A key whose record would not fit is not made at all.
      contents.key = record;
      contents.key->modulus.assign(kModulusBytes, 0);
      if (!store_.fits(contents)) return CKR_DEVICE_MEMORY;
      uint8_t modulus[kModulusBytes];
      const int rc = qkp11::generate_key(token_.handle, modulus);
      if (rc != QK_OK) return ckr_from_device(rc);
      show_key(record, modulus);
      if (!key_) return CKR_DEVICE_ERROR;
      contents.key = key_record_;
      return CKR_OK;
    });
  });
}

CK_RV TokenObjects::import_key(KeyRecord record, const Bytes &private_exponent) {
  if (token_.login() != Login::kSo) return CKR_USER_NOT_LOGGED_IN;
  const auto key = PublicKey::from_modulus(record.modulus.data());
  if (!key) return CKR_ATTRIBUTE_VALUE_INVALID;
  return token_.logged_in(Login::kSo, [&] {
    return change_logged_in([&](StoreContents &contents) {
      contents.key = record;
      if (!store_.fits(contents)) return CKR_DEVICE_MEMORY;
      int rc = load_key(token_.handle, record.modulus.data(), private_exponent.data());
      if (rc != QK_OK) return ckr_from_device(rc);
      show_key(record, record.modulus.data());
      // The pair must work: a private operation the public key undoes.
      uint8_t m[kModulusBytes] = {};
      uint8_t s[kModulusBytes];
      uint8_t back[kModulusBytes];
      if (RAND_bytes(m + 1, static_cast<int>(kModulusBytes - 1)) != 1) return CKR_FUNCTION_FAILED;
      std::memcpy(s, m, sizeof m);
      rc = private_block(token_.handle, s);
      if (rc != QK_OK) return ckr_from_device(rc);
      if (!(key_->raw(s, back) && std::memcmp(back, m, sizeof m) == 0)) {
        return CKR_ATTRIBUTE_VALUE_INVALID;
      }
      return CKR_OK;
    });
  });
}

}  // namespace qkp11
