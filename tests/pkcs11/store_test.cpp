// The module's object store under faults and forgery: reads that answer
// "ok" with zeros, banks written by someone with the user PIN, generations
// that wrap, the token pulled out at every frame of a write. Banks are built
// here from the store's byte layout and checked with OpenSSL's SHA-256;
// what a fresh start of the module finds is the verdict.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "p11_rig.h"
#include "qktoken.h"

namespace p11test {
namespace {

constexpr unsigned kStore = 3072, kBank = 1536;
constexpr uint8_t kRead = 0x3C, kStatusOk = 0x8C;

// --- banks as the token holds them ----------------------------------------------

Bytes be(uint64_t v, int n) {
  Bytes out;
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes text(const std::string &s) { return Bytes(s.begin(), s.end()); }

// An attribute as the store keeps it: type, length, value (numbers in 4
// bytes, most significant first).
Bytes attr(CK_ATTRIBUTE_TYPE type, const Bytes &value) {
  return cat({be(type, 4), be(value.size(), 2), value});
}
Bytes ulong_attr(CK_ATTRIBUTE_TYPE type, CK_ULONG v) { return attr(type, be(v, 4)); }

Bytes object_record(uint32_t uid, const std::vector<Bytes> &attrs) {
  Bytes body = cat({be(uid, 4), be(attrs.size(), 2)});
  for (const Bytes &a : attrs) body = cat({body, a});
  return cat({Bytes{2}, be(body.size(), 2), body});
}

Bytes data_object(uint32_t uid, const std::string &label, std::vector<Bytes> more = {}) {
  std::vector<Bytes> attrs = {ulong_attr(CKA_CLASS, CKO_DATA), attr(CKA_LABEL, text(label)),
                              attr(CKA_VALUE, text("value of " + label))};
  attrs.insert(attrs.end(), more.begin(), more.end());
  return object_record(uid, attrs);
}

Bytes certificate(uint32_t uid, const std::string &label, std::vector<Bytes> more) {
  std::vector<Bytes> attrs = {ulong_attr(CKA_CLASS, CKO_CERTIFICATE),
                              ulong_attr(CKA_CERTIFICATE_TYPE, CKC_X_509),
                              attr(CKA_LABEL, text(label)), attr(CKA_SUBJECT, text("subject"))};
  attrs.insert(attrs.end(), more.begin(), more.end());
  return object_record(uid, attrs);
}

// The key pair's record: flags, the modulus, no attributes of either half.
Bytes key_record(const Bytes &modulus) {
  const Bytes body = cat({Bytes{1}, modulus, be(0, 2), be(0, 2)});
  return cat({Bytes{1}, be(body.size(), 2), body});
}

// The modulus of a fresh RSA-1024 key made by OpenSSL.
Bytes other_modulus() {
  EVP_PKEY *pkey = EVP_RSA_gen(1024);
  BIGNUM *n = nullptr;
  EVP_PKEY_get_bn_param(pkey, "n", &n);
  Bytes out(128);
  BN_bn2binpad(n, out.data(), 128);
  BN_free(n);
  EVP_PKEY_free(pkey);
  return out;
}

Bytes payload(uint32_t next_uid, const std::vector<Bytes> &records) {
  Bytes out = cat({Bytes{1}, be(next_uid, 4)});
  for (const Bytes &r : records) out = cat({out, r});
  return out;
}

// Header (magic, generation, payload length, reserved), payload, and the
// first 16 bytes of SHA-256 over both.
Bytes bank(uint32_t generation, const Bytes &contents) {
  Bytes image = cat({text("QKS1"), be(generation, 4), be(contents.size(), 2), be(0, 2), contents});
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(image.data(), image.size(), digest);
  return cat({image, Bytes(digest, digest + 16)});
}

bool area_holds(const qksim::TokenState &state, const Bytes &bytes) {
  const auto region = state.data_area.begin() + kStore;
  return std::search(region, region + kStore, bytes.begin(), bytes.end()) != region + kStore;
}

CK_UTF8CHAR *pin_text(const char *pin) {
  return reinterpret_cast<CK_UTF8CHAR *>(const_cast<char *>(pin));
}

class Pkcs11StoreFaults : public ModuleRig {
 protected:
  CK_SESSION_HANDLE user_session() {
    const CK_SESSION_HANDLE session = restart();
    login(session, CKU_USER, kUserPin);
    return session;
  }

  // A fresh start of the module that logs in and creates a data object;
  // the first failure's code.
  CK_RV start_and_create(const std::string &label) {
    p11->C_Finalize(nullptr);
    CK_RV rv = p11->C_Initialize(nullptr);
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    if (rv == CKR_OK) rv = p11->C_GetSlotList(CK_TRUE, &slot, &count);
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
    const CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION;
    if (rv == CKR_OK) rv = p11->C_OpenSession(slot, flags, nullptr, nullptr, &session);
    if (rv == CKR_OK) rv = p11->C_Login(session, CKU_USER, pin_text(kUserPin), 16);
    return rv == CKR_OK ? try_create_data(session, label) : rv;
  }

  // The store region as another program with the user PIN writes it:
  // bank 0, the rest zero.
  void write_region(const Bytes &bank0) {
    p11->C_Finalize(nullptr);
    Bytes region(kStore, 0);
    std::copy(bank0.begin(), bank0.end(), region.begin());
    int count = 0;
    ASSERT_EQ(qk_FindToken(kPid, &count), QK_OK);
    int h = -1;
    ASSERT_EQ(qk_OpenToken(&h, kPid, 1), QK_OK);
    ASSERT_EQ(qk_Verify(h, QK_PIN_USER, kUserPin), QK_OK);
    ASSERT_EQ(qk_Write(h, kStore, static_cast<int>(region.size()), region.data()), QK_OK);
    qk_CloseToken(h);
  }
};

// Reads answered "ok" with zeros look like an area that never held a
// store. Fewer than nine of them in a row before a creation lose nothing,
// also with one bank never written: the creation stores its object or
// fails.
TEST_F(Pkcs11StoreFaults, ReadsAnsweredWithZerosLoseNothing) {
  const Bytes young = bank(1, payload(17, {data_object(16, "first")}));
  for (int zeros = 1; zeros <= 8; ++zeros) {
    write_region(young);
    const std::string label = "after " + std::to_string(zeros) + " zero reads";
    sim->force_status(0, kRead, kStatusOk, 0, zeros);
    const CK_RV rv = start_and_create(label);
    sim->force_status(0, kRead, kStatusOk, 0, 0);
    std::vector<std::string> expected = {label, "first"};
    if (rv != CKR_OK) expected.erase(expected.begin());
    EXPECT_EQ(labels_after_restart(), expected)
        << zeros << " reads answered with zeros; the creation gave " << rv;
  }
}

// A bank anyone with the user PIN could have written, with a valid
// checksum: each object the module would not have written is left out,
// the others are shown, later writes work and keep the record as it was.
TEST_F(Pkcs11StoreFaults, ForgedObjectsAreLeftOut) {
  struct Case {
    const char *what;
    Bytes record;
  };
  const Case cases[] = {
      {"a public key without a modulus",
       object_record(17, {ulong_attr(CKA_CLASS, CKO_PUBLIC_KEY), attr(CKA_LABEL, text("forged"))})},
      {"an attribute data objects lack", data_object(17, "forged", {attr(CKA_MODULUS, Bytes(128, 1))})},
      {"a boolean of two bytes", data_object(17, "forged", {attr(CKA_PRIVATE, Bytes{1, 1})})},
      {"a number of two bytes", object_record(17, {attr(CKA_CLASS, Bytes{0, 0}),
                                                   attr(CKA_LABEL, text("forged"))})},
      {"a certificate without its value", certificate(17, "forged", {})},
      {"the id of another object", data_object(16, "forged")},
      {"an id of the key pair's", data_object(1, "forged")},
      {"an attribute twice", data_object(17, "forged", {attr(CKA_LABEL, text("other"))})},
      {"a copyable object", data_object(17, "forged", {attr(CKA_COPYABLE, Bytes{1})})},
  };
  // The trace names each record left out.
  setenv("QKTOKEN_PKCS11_DEBUG", folder->file("trace.log").c_str(), 1);
  for (const Case &c : cases) {
    write_region(bank(5, payload(18, {data_object(16, "good"), c.record})));
    folder->write("trace.log", "");
    const CK_SESSION_HANDLE session = user_session();
    EXPECT_EQ(data_labels(session), std::vector<std::string>{"good"}) << c.what;
    EXPECT_NE(folder->read("trace.log").find(" of the object store left out: "), std::string::npos)
        << c.what;
    EXPECT_EQ(try_create_data(session, "new"), CKR_OK) << c.what;
    EXPECT_EQ(labels_after_restart(), (std::vector<std::string>{"good", "new"})) << c.what;
    EXPECT_TRUE(area_holds(sim->state(0), c.record)) << c.what << ": the record was not kept";
    p11->C_Finalize(nullptr);
  }
}

// Nothing read from the store is trusted: the module itself marks no token
// object trusted, since the store cannot show who wrote it.
TEST_F(Pkcs11StoreFaults, NoCertificateFromTheStoreIsTrusted) {
  write_region(bank(5, payload(17, {certificate(16, "forged", {attr(CKA_VALUE, text("der")),
                                                                attr(CKA_TRUSTED, Bytes{1})})})));
  const CK_SESSION_HANDLE session = restart();
  const CK_OBJECT_HANDLE cert = find_one(session, CKO_CERTIFICATE);
  CK_BBOOL trusted = CK_TRUE;
  CK_ATTRIBUTE a = {CKA_TRUSTED, &trusted, sizeof trusted};
  ASSERT_EQ(p11->C_GetAttributeValue(session, cert, &a, 1), CKR_OK);
  EXPECT_EQ(trusted, CK_FALSE);

  login(session, CKU_SO, kSoPin);
  CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
  CK_CERTIFICATE_TYPE type = CKC_X_509;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  std::string subject = "subject", value = "der";
  for (CK_BBOOL *on_token : {&yes, &no}) {
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                            {CKA_TOKEN, on_token, 1},
                            {CKA_TRUSTED, &yes, 1},
                            {CKA_SUBJECT, subject.data(), subject.size()},
                            {CKA_VALUE, value.data(), value.size()}};
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    EXPECT_EQ(p11->C_CreateObject(session, templ, 6, &object),
              *on_token ? CKR_ATTRIBUTE_VALUE_INVALID : CKR_OK)
        << (*on_token ? "a token object" : "a session object");
  }
}

// A record naming a key the token does not hold: before its public key is
// given out (an attribute, a search by it, ssh-keygen -D) the token is
// asked, and its own key is shown.
TEST_F(Pkcs11StoreFaults, AForgedKeyRecordIsNeverShown) {
  generate_key(open_session(init_and_slot()));
  const Bytes real = modulus();
  Bytes forged = other_modulus();
  write_region(bank(9, payload(16, {key_record(forged)})));
  for (CK_OBJECT_CLASS cls : {CKO_PUBLIC_KEY, CKO_PRIVATE_KEY}) {
    const CK_SESSION_HANDLE session = user_session();
    Bytes shown(128);
    CK_ATTRIBUTE a = {CKA_MODULUS, shown.data(), 128};
    CK_RV rv = p11->C_GetAttributeValue(session, find_one(session, cls), &a, 1);
    // A private key found before the check names the forged record's key,
    // which is no more once its modulus is asked for.
    if (rv == CKR_OBJECT_HANDLE_INVALID && cls == CKO_PRIVATE_KEY) {
      rv = p11->C_GetAttributeValue(session, find_one(session, cls), &a, 1);
    }
    ASSERT_EQ(rv, CKR_OK) << "class " << cls;
    EXPECT_EQ(shown, real) << "class " << cls;
  }
  write_region(bank(9, payload(16, {key_record(forged)})));
  const CK_SESSION_HANDLE session = restart();
  CK_ATTRIBUTE by_modulus = {CKA_MODULUS, forged.data(), forged.size()};
  CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
  CK_ULONG n = 0;
  ASSERT_EQ(p11->C_FindObjectsInit(session, &by_modulus, 1), CKR_OK);
  ASSERT_EQ(p11->C_FindObjects(session, &found, 1, &n), CKR_OK);
  EXPECT_EQ(n, 0u) << "found by the forged modulus";
  p11->C_FindObjectsFinal(session);
  p11->C_Finalize(nullptr);
  write_region(bank(9, payload(16, {key_record(forged)})));
  folder->write("token.pem", RsaKey(real).pem());
  const auto listed = run(*folder, {"ssh-keygen", "-D", module_path()});
  const auto expected = run(*folder, {"ssh-keygen", "-i", "-m", "PKCS8", "-f", "token.pem"});
  ASSERT_EQ(listed.exit_status, 0) << transcript(listed);
  auto key_of = [](const std::string &line) {
    std::istringstream words(line);
    std::string type, key;
    words >> type >> key;
    return key;
  };
  EXPECT_EQ(key_of(listed.out), key_of(expected.out));
}

// Object ids go on from the highest one there, whatever the bank says.
TEST_F(Pkcs11StoreFaults, NewObjectsNeverTakeAnIdInUse) {
  write_region(bank(5, payload(16, {data_object(16, "first"), data_object(20, "last")})));
  CK_SESSION_HANDLE session = user_session();
  const CK_OBJECT_HANDLE fresh = create_data(session, "new");
  ASSERT_EQ(p11->C_DestroyObject(session, fresh), CKR_OK);
  EXPECT_EQ(labels_after_restart(), (std::vector<std::string>{"first", "last"}));
}

// The generation after 0xFFFFFFFF is 0, and it is the newer one.
TEST_F(Pkcs11StoreFaults, GenerationsWrapForward) {
  write_region(bank(0xFFFFFFFF, payload(17, {data_object(16, "old")})));
  create_data(user_session(), "new");
  EXPECT_EQ(sim->state(0).data_area[kStore + kBank + 7], 0) << "generation 0 in bank 1";
  EXPECT_EQ(labels_after_restart(), (std::vector<std::string>{"new", "old"}));
}

// The token pulled out after each frame of a creation in turn: the answer
// says what happened (the object is there exactly when the creation
// succeeded), and the objects stored before are never lost.
TEST_F(Pkcs11StoreFaults, UnplugAtEachFrameOfAWrite) {
  create_data(user_session(), "kept");
  std::vector<std::string> expected = {"kept"};
  for (int frames = 0;; ++frames) {
    const CK_SESSION_HANDLE session = user_session();
    data_labels(session);   // the store is read before the unplug
    sim->unplug_after(0, frames);
    const std::string label = "unplugged after " + std::to_string(frames);
    const CK_RV rv = try_create_data(session, label);
    const bool unplugged = !sim->state(0).plugged;
    sim->unplug_after(0, -1);
    sim->plug(0);
    if (rv == CKR_OK) expected.push_back(label);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(labels_after_restart(), expected) << label << ": the creation gave " << rv;
    if (!unplugged) break;   // the creation went through before the unplug
    EXPECT_TRUE(rv == CKR_OK || rv == CKR_DEVICE_REMOVED) << label << ": " << rv;
  }
}

// Two processes create and destroy data objects while the token gives short
// answers (one to three in a row, of any length) and is pulled out now and
// then. A fresh start then finds exactly the objects whose creation the
// module reported done and whose destruction it did not; a change that
// ended with the token pulled out may or may not have taken place.
TEST_F(Pkcs11StoreFaults, TwoWritersUnderShortAnswersAndUnplugs) {
  constexpr int kWorkers = 2, kEach = 40;
  std::atomic<int> running{kWorkers};
  std::vector<editor_test::ProgramResult> results(kWorkers);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      const std::string tag = "w" + std::to_string(w);
      results[w] = run(*folder, {QK_STORE_WORKER, module_path(), kUserPin, std::to_string(kEach),
                                 tag, "journal-" + tag});
      --running;
    });
  }
  std::mt19937 faults(20261218);
  const int lengths[] = {1, 2, 7, 20, 44, 63};
  while (running > 0) {
    // Real pauses: the simulator's interposer makes sleeps instant.
    poll(nullptr, 0, std::uniform_int_distribution<>(5, 25)(faults));
    if (std::uniform_int_distribution<>(0, 19)(faults) == 0) {
      sim->unplug(0);
      poll(nullptr, 0, 10);
      sim->plug(0);
    } else {
      sim->short_answer(0, lengths[std::uniform_int_distribution<>(0, 5)(faults)],
                        std::uniform_int_distribution<>(1, 3)(faults));
    }
  }
  for (auto &t : workers) t.join();
  sim->short_answer(0, 64, 0);
  std::set<std::string> present, uncertain;
  for (int w = 0; w < kWorkers; ++w) {
    ASSERT_EQ(results[w].exit_status, 0) << transcript(results[w]);
    std::istringstream journal(folder->read("journal-w" + std::to_string(w)));
    std::string what, label;
    while (journal >> what >> label) {
      EXPECT_NE(what, "?") << label << " vanished while its worker ran";
      if (what == "+") present.insert(label);
      if (what == "-" || what == "~") present.erase(label);
      if (what == "~") uncertain.insert(label);
    }
  }
  std::set<std::string> found;
  for (const std::string &label : labels_after_restart()) {
    if (uncertain.count(label) == 0) found.insert(label);
  }
  EXPECT_EQ(found, present);
}

}  // namespace
}  // namespace p11test
