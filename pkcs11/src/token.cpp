#include "token.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "common/rsa_modulus.h"
#include "device_errors.h"
#include "qktoken.h"

namespace qkp11 {
namespace {

bool is_hex(CK_UTF8CHAR c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A PIN text checked by check_pin_text, as the zero-terminated text the
// library takes; wiped when it goes.
class PinText {
 public:
  explicit PinText(const CK_UTF8CHAR *pin) {
    std::memcpy(text_, pin, kPinTextLength);
    text_[kPinTextLength] = '\0';
  }
  ~PinText() { OPENSSL_cleanse(text_, sizeof text_); }
  PinText(const PinText &) = delete;
  PinText &operator=(const PinText &) = delete;
  const char *c_str() const { return text_; }

 private:
  char text_[kPinTextLength + 1];
};

// The token answers a public operation with "bad parameter" while it holds
// no key pair.
bool no_key_answer(int rc) { return rc == QK_ERR_INVALID_PARAMETER; }

}  // namespace

CK_RV check_pin_text(const CK_UTF8CHAR *pin, CK_ULONG length) {
  if (pin == nullptr) return CKR_ARGUMENTS_BAD;
  if (length != kPinTextLength) return CKR_PIN_LEN_RANGE;
  if (!std::all_of(pin, pin + length, is_hex)) return CKR_PIN_INVALID;
  return CKR_OK;
}

void PinCounter::note(int rc) {
  if (rc == QK_OK) {
    *this = PinCounter{};
  } else if (rc == QK_ERR_PIN_LOCKED) {
    locked = true;
  } else if (QK_IS_PIN_WRONG(rc)) {
    count_low = true;
    final_try = QK_PIN_ATTEMPTS_LEFT(rc) == 1;
  }
}

class Token::Area : public DataArea {
 public:
  explicit Area(int handle) : handle_(handle) {}
  int read(unsigned offset, std::size_t length, uint8_t *out) override {
    return read_area(handle_, offset, length, out);
  }
  int write(unsigned offset, std::size_t length, const uint8_t *data) override {
    return write_area(handle_, offset, length, data);
  }

 private:
  int handle_;
};

Token::~Token() { log_out(); }

CK_RV Token::log_in(Login kind, const CK_UTF8CHAR *pin, CK_ULONG length,
                    const StoreRegion &region, CK_OBJECT_HANDLE &next_handle) {
  const CK_RV format = check_pin_text(pin, length);
  // C_Login knows neither CKR_PIN_INVALID nor CKR_PIN_LEN_RANGE: a PIN that
  // cannot be right is incorrect (and never sent).
  if (format == CKR_PIN_INVALID || format == CKR_PIN_LEN_RANGE) return CKR_PIN_INCORRECT;
  if (format != CKR_OK) return format;
  const PinText text(pin);
  LoginScope scope(handle, kind == Login::kSo ? PinKind::kSo : PinKind::kUser, text.c_str());
  (kind == Login::kSo ? so_pin_ : user_pin_).note(scope.status());
  if (scope.status() != QK_OK) return ckr_from_device(scope.status());
  // A key whose modulus had to be recovered is recorded while the token is
  // logged in anyway, so that later starts find it at once. Failing to
  // record it does not fail the login.
  CK_RV rv = CKR_OK;
  if (loaded_ && key_record_ && store_.contents.key != key_record_) {
    rv = change_logged_in(region, next_handle, [](StoreContents &) { return CKR_OK; });
    if (rv != CKR_DEVICE_REMOVED) rv = CKR_OK;
  }
  const int reset = scope.finish();
  if (rv == CKR_OK) rv = ckr_from_device(reset);
  if (rv != CKR_OK) return rv;
  const int cell = vault_.store(text.c_str(), kPinTextLength);
  if (cell < 0) return CKR_HOST_MEMORY;
  pin_cell_ = cell;
  login_ = kind;
  return CKR_OK;
}

void Token::log_out() {
  vault_.release(pin_cell_);
  pin_cell_ = -1;
  login_ = Login::kNone;
}

CK_FLAGS Token::pin_flags() const {
  CK_FLAGS flags = 0;
  if (user_pin_.count_low) flags |= CKF_USER_PIN_COUNT_LOW;
  if (user_pin_.final_try) flags |= CKF_USER_PIN_FINAL_TRY;
  if (user_pin_.locked) flags |= CKF_USER_PIN_LOCKED;
  if (so_pin_.count_low) flags |= CKF_SO_PIN_COUNT_LOW;
  if (so_pin_.final_try) flags |= CKF_SO_PIN_FINAL_TRY;
  if (so_pin_.locked) flags |= CKF_SO_PIN_LOCKED;
  return flags;
}

// A cached PIN that the token refuses (changed by another program) ends
// the login at once: one attempt is spent, not one per operation.
CK_RV Token::login_failure(const LoginScope &scope) {
  if (!scope.pin_refused()) return ckr_from_device(scope.status());
  (login_ == Login::kSo ? so_pin_ : user_pin_).note(scope.status());
  log_out();
  return CKR_USER_NOT_LOGGED_IN;
}

// --- objects ---------------------------------------------------------------------

int Token::verify_key(const Bytes &modulus, bool &matches) {
  matches = false;
  const auto key = PublicKey::from_modulus(modulus.data());
  if (!key) return QK_OK;
  uint8_t m[kModulusBytes] = {};
  if (RAND_bytes(m + 1, static_cast<int>(kModulusBytes - 1)) != 1) return QK_ERR_NOT_SUPPORTED;
  uint8_t on_token[kModulusBytes];
  uint8_t on_host[kModulusBytes];
  std::memcpy(on_token, m, sizeof m);
  const int rc = public_block(handle, on_token);
  if (no_key_answer(rc)) return QK_OK;
  if (rc != QK_OK) return rc;
  matches = key->raw(m, on_host) && std::memcmp(on_host, on_token, sizeof on_host) == 0;
  return QK_OK;
}

// Decides which key the token shows: the stored record when its modulus is
// the token's; else (a key loaded or made by another program) the modulus
// recovered from public operations, with a default label and ID; else none.
int Token::settle_key() {
  key_.reset();
  key_record_.reset();
  if (store_.contents.key) {
    bool matches = false;
    const int rc = verify_key(store_.contents.key->modulus, matches);
    if (rc != QK_OK) return rc;
    if (matches) {
      key_record_ = store_.contents.key;
      key_ = PublicKey::from_modulus(key_record_->modulus.data());
      return QK_OK;
    }
  }
  uint8_t modulus[kModulusBytes];
  const int rc = qkcommon::recover_modulus(handle, modulus);
  if (rc == qkcommon::kNotRecoverable || no_key_answer(rc)) return QK_OK;
  if (rc != QK_OK) return rc;
  key_ = PublicKey::from_modulus(modulus);
  if (key_) key_record_ = default_key_record(Bytes(modulus, modulus + kModulusBytes), false);
  return QK_OK;
}

int Token::read_store(const StoreRegion &region) {
  Area area(handle);
  const int rc = load_store(area, region, store_);
  if (rc != QK_OK) return rc;
  return settle_key();
}

// Objects keep their handles across reloads as long as they are the same
// object (same store id, and for the key halves the same modulus).
void Token::rebuild(CK_OBJECT_HANDLE &next_handle) {
  std::vector<Object> old = std::move(objects_);
  objects_.clear();
  if (key_record_ && key_) {
    const Bytes spki = key_->spki();
    objects_.push_back({0, kPrivateKeyUid, 0, private_key_attributes(*key_record_, spki)});
    objects_.push_back({0, kPublicKeyUid, 0, public_key_attributes(*key_record_, spki)});
  }
  for (const StoredObject &stored : store_.contents.objects) {
    objects_.push_back({0, stored.uid, 0, complete_attributes(stored.attrs, true)});
  }
  for (Object &object : objects_) {
    const auto same = std::find_if(old.begin(), old.end(), [&](const Object &o) {
      return o.uid == object.uid &&
             (!object.is_key() || o.attrs.at(CKA_MODULUS) == object.attrs.at(CKA_MODULUS));
    });
    object.handle = same != old.end() ? same->handle : next_handle++;
  }
}

CK_RV Token::load(const StoreRegion &region, CK_OBJECT_HANDLE &next_handle) {
  if (loaded_) return CKR_OK;
  const Transaction transaction(handle);
  if (transaction.status() != QK_OK) return ckr_from_device(transaction.status());
  const int rc = read_store(region);
  if (rc != QK_OK) return ckr_from_device(rc);
  rebuild(next_handle);
  loaded_ = true;
  return CKR_OK;
}

CK_RV Token::refresh(const StoreRegion &region, CK_OBJECT_HANDLE &next_handle) {
  if (!loaded_) return load(region, next_handle);
  const Transaction transaction(handle);
  if (transaction.status() != QK_OK) return ckr_from_device(transaction.status());
  Area area(handle);
  bool changed = false;
  int rc = store_changed(area, region, store_, changed);
  if (rc == QK_OK && changed) rc = read_store(region);
  if (rc != QK_OK) return ckr_from_device(rc);
  if (changed) rebuild(next_handle);
  return CKR_OK;
}

void Token::unload() {
  loaded_ = false;
  store_ = StoreState{};
  key_record_.reset();
  key_.reset();
  objects_.clear();
}

CK_OBJECT_HANDLE Token::handle_of(uint32_t uid) const {
  for (const Object &o : objects_) {
    if (o.uid == uid) return o.handle;
  }
  return CK_INVALID_HANDLE;
}

std::size_t Token::store_used() const { return encode_contents(store_.contents).size(); }

// --- operations ---------------------------------------------------------------------

CK_RV Token::private_operation(uint8_t block[kModulusBytes]) {
  if (login_ != Login::kUser) return CKR_USER_NOT_LOGGED_IN;
  if (!key_) return CKR_KEY_HANDLE_INVALID;
  uint8_t input[kModulusBytes];
  std::memcpy(input, block, sizeof input);
  LoginScope scope(handle, PinKind::kUser, cached_pin());
  if (scope.status() != QK_OK) return login_failure(scope);
  const int rc = private_block(handle, block);
  const int reset = scope.finish();
  CK_RV rv = ckr_from_device(rc != QK_OK ? rc : reset);
  // The result goes back only when the public key takes it back to the input.
  uint8_t back[kModulusBytes];
  if (rv == CKR_OK && !(key_->raw(block, back) && CRYPTO_memcmp(back, input, sizeof back) == 0)) {
    // Another program may have replaced the key pair: the next search or
    // session reads the token again and shows the key it holds now.
    loaded_ = false;
    rv = CKR_DEVICE_ERROR;
  }
  if (rv != CKR_OK) OPENSSL_cleanse(block, kModulusBytes);
  OPENSSL_cleanse(input, sizeof input);
  return rv;
}

// Inside a logged-in transaction: the contents as they are to be written.
CK_RV Token::write_contents(const StoreRegion &region, StoreContents contents) {
  const Bytes payload = encode_contents(contents);
  if (payload.size() > store_capacity(region)) return CKR_DEVICE_MEMORY;
  Area area(handle);
  const int rc = save_store(area, region, payload, store_);
  if (rc != QK_OK) return ckr_from_device(rc);
  store_.contents = std::move(contents);
  return CKR_OK;
}

// One logged-in transaction: the store as it is now on the token (another
// program may have written it), handed to work (which may use the token
// itself), and written back.
CK_RV Token::logged_in_change(const StoreRegion &region, CK_OBJECT_HANDLE &next_handle,
                              PinKind kind, const std::function<CK_RV(StoreContents &)> &work) {
  LoginScope scope(handle, kind, cached_pin());
  if (scope.status() != QK_OK) return login_failure(scope);
  CK_RV rv = change_logged_in(region, next_handle, work);
  const int reset = scope.finish();
  if (rv == CKR_OK) rv = ckr_from_device(reset);
  return rv;
}

// The part of logged_in_change inside the caller's logged-in transaction.
CK_RV Token::change_logged_in(const StoreRegion &region, CK_OBJECT_HANDLE &next_handle,
                              const std::function<CK_RV(StoreContents &)> &work) {
  Area area(handle);
  bool changed = false;
  int rc = store_changed(area, region, store_, changed);
  if (rc == QK_OK && changed) rc = read_store(region);
  if (rc != QK_OK) return ckr_from_device(rc);
  StoreContents contents = store_.contents;
  // The key shown is the token's; a stale record is replaced by it.
  contents.key = key_record_;
  CK_RV rv = work(contents);
  if (rv == CKR_OK) rv = write_contents(region, std::move(contents));
  rebuild(next_handle);
  return rv;
}

CK_RV Token::change_store(const StoreRegion &region, CK_OBJECT_HANDLE &next_handle,
                          const std::function<CK_RV(StoreContents &)> &change) {
  if (login_ == Login::kNone) return CKR_USER_NOT_LOGGED_IN;
  return logged_in_change(region, next_handle, login_kind(), change);
}

// Makes record the key shown, with the modulus the token now holds.
void Token::show_key(KeyRecord record, const uint8_t modulus[kModulusBytes]) {
  record.modulus.assign(modulus, modulus + kModulusBytes);
  key_ = PublicKey::from_modulus(modulus);
  key_record_ = std::move(record);
}

CK_RV Token::generate_key(const StoreRegion &region, KeyRecord record,
                          CK_OBJECT_HANDLE &next_handle) {
  if (login_ != Login::kSo) return CKR_USER_NOT_LOGGED_IN;
  return logged_in_change(region, next_handle, PinKind::kSo, [&](StoreContents &contents) {
    // A key whose record would not fit is not made at all.
    contents.key = record;
    contents.key->modulus.assign(kModulusBytes, 0);
    if (encode_contents(contents).size() > store_capacity(region)) return CKR_DEVICE_MEMORY;
    uint8_t modulus[kModulusBytes];
    const int rc = qkp11::generate_key(handle, modulus);
    if (rc != QK_OK) return ckr_from_device(rc);
    show_key(record, modulus);
    if (!key_) return CKR_DEVICE_ERROR;
    contents.key = key_record_;
    return CKR_OK;
  });
}

CK_RV Token::import_key(const StoreRegion &region, KeyRecord record,
                        const Bytes &private_exponent, CK_OBJECT_HANDLE &next_handle) {
  if (login_ != Login::kSo) return CKR_USER_NOT_LOGGED_IN;
  const auto key = PublicKey::from_modulus(record.modulus.data());
  if (!key) return CKR_ATTRIBUTE_VALUE_INVALID;
  return logged_in_change(region, next_handle, PinKind::kSo, [&](StoreContents &contents) {
    contents.key = record;
    if (encode_contents(contents).size() > store_capacity(region)) return CKR_DEVICE_MEMORY;
    int rc = load_key(handle, record.modulus.data(), private_exponent.data());
    if (rc != QK_OK) return ckr_from_device(rc);
    show_key(record, record.modulus.data());
    // The pair must work: a private operation the public key undoes.
    uint8_t m[kModulusBytes] = {};
    uint8_t s[kModulusBytes];
    uint8_t back[kModulusBytes];
    if (RAND_bytes(m + 1, static_cast<int>(kModulusBytes - 1)) != 1) return CKR_FUNCTION_FAILED;
    std::memcpy(s, m, sizeof m);
    rc = private_block(handle, s);
    if (rc != QK_OK) return ckr_from_device(rc);
    if (!(key_->raw(s, back) && std::memcmp(back, m, sizeof m) == 0)) {
      return CKR_ATTRIBUTE_VALUE_INVALID;
    }
    return CKR_OK;
  });
}

CK_RV Token::init_user_pin(const CK_UTF8CHAR *pin, CK_ULONG length) {
  if (login_ != Login::kSo) return CKR_USER_NOT_LOGGED_IN;
  const CK_RV format = check_pin_text(pin, length);
  if (format != CKR_OK) return format;
  const PinText text(pin);
  LoginScope scope(handle, PinKind::kSo, cached_pin());
  if (scope.status() != QK_OK) return login_failure(scope);
  const int rc = set_user_pin(handle, text.c_str());
  const int reset = scope.finish();
  if (rc == QK_OK) user_pin_ = PinCounter{};
  return ckr_from_device(rc != QK_OK ? rc : reset);
}

CK_RV Token::change_user_pin(const CK_UTF8CHAR *old_pin, CK_ULONG old_length,
                             const CK_UTF8CHAR *new_pin, CK_ULONG new_length) {
  const CK_RV old_format = check_pin_text(old_pin, old_length);
  if (old_format != CKR_OK) return old_format == CKR_PIN_INVALID ? CKR_PIN_INCORRECT : old_format;
  const CK_RV new_format = check_pin_text(new_pin, new_length);
  if (new_format != CKR_OK) return new_format;
  const PinText old_text(old_pin);
  const PinText new_text(new_pin);
  LoginScope scope(handle, PinKind::kUser, old_text.c_str());
  user_pin_.note(scope.status());
  if (scope.status() != QK_OK) return ckr_from_device(scope.status());
  const int rc = set_user_pin(handle, new_text.c_str());
  const int reset = scope.finish();
  if (rc == QK_OK && login_ == Login::kUser) {
    log_out();
    pin_cell_ = vault_.store(new_text.c_str(), kPinTextLength);
    login_ = pin_cell_ >= 0 ? Login::kUser : Login::kNone;
  }
  return ckr_from_device(rc != QK_OK ? rc : reset);
}

CK_RV Token::random(uint8_t *out, std::size_t length) {
  return ckr_from_device(random_bytes(handle, out, length));
}

}  // namespace qkp11
