// The objects a token shows: its RSA key pair (which key the token holds,
// and the record of it in the object store) and the objects the store
// keeps. Loaded at the first session, read again when another program
// changed the store. Every change of the store, key generation and loading
// and the private operation run in one transaction with the token's login.
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "object_store.h"
#include "objects.h"
#include "rsa_host.h"
#include "token.h"

namespace qkp11 {

class TokenObjects {
 public:
  TokenObjects(Token &token, const StoreRegion &region) : token_(token), store_(region) {}
  TokenObjects(const TokenObjects &) = delete;
  TokenObjects &operator=(const TokenObjects &) = delete;

  bool loaded() const { return loaded_; }
  CK_RV load();
  CK_RV refresh();
  void unload();

  const std::vector<Object> &objects() const { return objects_; }
  // The object with a store id; null for none.
  const Object *find(uint32_t uid) const;
  const PublicKey *key() const { return key_ ? &*key_ : nullptr; }
  std::size_t store_capacity() const { return store_.capacity(); }
  std::size_t store_used() const { return store_.used(); }
  // Records of the store that are not shown, with the reason.
  const std::vector<RejectedRecord> &rejected() const { return store_.rejected(); }

  // Applies change to the store's contents as they are on the token now and
  // writes them, in one transaction with the login of whoever is logged in.
  CK_RV change(const std::function<CK_RV(StoreContents &)> &change);
  // Key generation and loading need the security officer.
  CK_RV generate_key(KeyRecord record);
  CK_RV import_key(KeyRecord record, const Bytes &private_exponent);
  // The raw private operation on a block below the modulus, checked on the
  // host before it is returned. Needs the user's login.
  CK_RV private_operation(uint8_t block[kModulusBytes]);
  // Inside a login made for something else: records in the store a key
  // whose modulus had to be recovered, so that later starts find it at once.
  CK_RV record_recovered_key();
  // Before the key's modulus or a public key operation is given out: a key
  // shown from an unchecked record is checked on the token (one public
  // operation), and replaced by the one the token holds when it differs.
  // Objects may be rebuilt: look them up again afterwards.
  CK_RV prove_key();

 private:
  int verify_key(const Bytes &modulus, bool &matches);
  int settle_key();
  int check_key();
  void note_checked();
  void rebuild();
  CK_RV write_contents(StoreContents contents);
  CK_RV change_logged_in(const std::function<CK_RV(StoreContents &)> &work);
  void show_key(KeyRecord record, const uint8_t modulus[kModulusBytes]);

  Token &token_;
  ObjectStore store_;
  bool loaded_ = false;
  std::optional<KeyRecord> key_record_;   // the record of the key shown
  std::optional<PublicKey> key_;
  bool key_checked_ = false;      // the token was seen to hold the key shown
  Bytes checked_modulus_;         // the last modulus the token was seen to hold
  bool check_at_settle_ = false;  // a private operation disagreed with the key shown
  std::vector<Object> objects_;
};

}  // namespace qkp11
