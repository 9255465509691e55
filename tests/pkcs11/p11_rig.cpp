/*
 * Gives the module's tests a working environment and helpers that drive it. A Folder writes the
 * settings files and names them in environment variables, so the module in this process and the
 * clients started by run() read the same ones. ModuleRig::SetUp makes the folder, then the
 * simulated tokens, then fetches the function list, but leaves C_Initialize to the test; the
 * session helpers need it done first, by the test itself, init_and_slot() or restart(). What the
 * module returns is checked through RsaKey with OpenSSL, independently of the module.
 */
#include "p11_rig.h"

#include <dlfcn.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef QKTOKEN_PKCS11_MODULE
#error "QKTOKEN_PKCS11_MODULE must name the built module"
#endif

namespace p11test {

// Tokens made here differ only in the last serial byte, so tests with two of them pass different
// tails; the default 8 reads as 514B001020304008. The transport key must equal the one
// library_settings() writes.
qksim::TokenSpec token(qksim::Model model, uint8_t serial_tail) {
  qksim::TokenSpec desc;
  desc.model = model;
  desc.transport_key = kTransportKey;
  desc.serial = {0x51, 0x4B, 0x00, 0x10, 0x20, 0x30, 0x40, serial_tail};
  return desc;
}

const std::string &module_path() {
  static const std::string kPath = QKTOKEN_PKCS11_MODULE;
  return kPath;
}

CK_FUNCTION_LIST *module() {
  // The static's initialiser runs once, even with several threads, and a throw leaves it unset, so
  // the next call tries again. The handle is never closed, because the function list points into
  // the module.
  static CK_FUNCTION_LIST *list = [] {
    void *handle = dlopen(QKTOKEN_PKCS11_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) throw std::runtime_error(dlerror());
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    CK_FUNCTION_LIST *out = nullptr;
    if (get == nullptr || get(&out) != CKR_OK) throw std::runtime_error("no function list");
    return out;
  }();
  return list;
}

std::string hex(const Bytes &bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

Bytes bytes_of(const std::string &text) { return Bytes(text.begin(), text.end()); }

// BN_bin2bn reads the most significant byte first, the order ModuleRig::modulus() delivers. The
// builder only refers to n and e until OSSL_PARAM_BLD_to_param copies them, so they are freed
// after it.
RsaKey::RsaKey(const Bytes &modulus) : pkey_(nullptr) {
  BIGNUM *n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
  BIGNUM *e = BN_new();
  BN_set_word(e, 65537);
  OSSL_PARAM_BLD *bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM *params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY *pkey = nullptr;
  if (ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1) {
    EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_PUBLIC_KEY, params);
  }
  pkey_ = pkey;
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  // Thrown only after the frees above: the destructor does not run for an object whose constructor
  // throws.
  if (pkey_ == nullptr) throw std::runtime_error("bad RSA modulus");
}

RsaKey::~RsaKey() { EVP_PKEY_free(static_cast<EVP_PKEY *>(pkey_)); }

// Hashes the message itself, so callers pass the message and not its digest. With no padding set,
// OpenSSL uses PKCS#1 v1.5, which matches CKM_SHA256_RSA_PKCS. A mismatch gives 0 and an error may
// give a negative value, hence the comparison with 1.
bool RsaKey::verify_sha256(const Bytes &message, const Bytes &signature) const {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  const bool ok =
      EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY *>(pkey_)) ==
          1 &&
      EVP_DigestVerify(ctx, signature.data(), signature.size(), message.data(), message.size()) ==
          1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

std::string RsaKey::pem() const {
  BIO *bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, static_cast<EVP_PKEY *>(pkey_));
  char *data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // data points into the BIO's own buffer, which has no terminating zero: copy it by length before
  // BIO_free.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

Folder::Folder() {
  const char *tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/qkp11-XXXXXX";
  // mkdtemp replaces the six X in place, so tmpl then holds the real name. path_ must be set
  // before file() or write() is used below.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  setenv("QKTOKEN_CONF", file("qktoken.conf").c_str(), 1);
  library_settings();
  module_settings();
}

// Replaces the whole file, so extra lines of an earlier call are gone.
void Folder::library_settings(const std::string &extra) const {
  std::string key;
  // Two digits a byte, leading zeros kept (0x08 gives "08"), which makes 32 digits for the 16
  // bytes.
  for (uint8_t b : kTransportKey) key += hex({b});
  write("qktoken.conf", "transport_key = " + key + "\n" + extra);
}

Folder::~Folder() {
  std::error_code ignored;
  // The error_code form does not throw when a file cannot be removed; an exception leaving a
  // destructor would end the process.
  std::filesystem::remove_all(path_, ignored);
}

std::string Folder::write(const std::string &name, const std::string &text, unsigned mode) const {
  const std::string p = file(name);
  // Removing the old file first means its mode cannot block the rewrite. The temporary stream
  // closes at the end of its statement, so the text is on file before chmod, which sets the mode
  // whatever the umask.
  std::filesystem::remove(p);
  std::ofstream(p, std::ios::binary) << text;
  chmod(p.c_str(), mode);
  return p;
}

// A file that is missing reads as an empty string.
std::string Folder::read(const std::string &name) const {
  std::ifstream in(file(name), std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Folder::module_settings(const std::string &extra) const {
  const std::string p =
      write("qktoken-pkcs11.conf", "# test module settings\npid = " + std::string(kPid) + "\n" +
                                       extra);
  setenv("QKTOKEN_PKCS11_CONF", p.c_str(), 1);
}

editor_test::ProgramResult run(const Folder &folder, std::vector<std::string> argv,
                               const std::string &input, const editor_test::EnvChanges &env) {
  // Children start in the folder: what they write lands there.
  std::vector<std::string> wrapped = {"sh", "-c", "cd \"$0\" && exec \"$@\"", folder.path()};
  // The shell takes the folder as $0 and the client's words as "$@", so arguments with spaces stay
  // whole. With exec the client replaces the shell and the exit status is its own; if cd fails, it
  // is not started.
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return editor_test::run_command(wrapped, input, env, 120);
}

std::size_t command_count(const qksim::Simulator &sim, int t) {
  std::size_t n = 0;
  for (const auto &f : sim.frames(t)) n += f.command ? 1 : 0;
  return n;
}

namespace {
constexpr key_t kSemaphoreKey = 210;
}  // namespace

HeldSemaphore::HeldSemaphore() {
  set_ = semget(kSemaphoreKey, 1, IPC_CREAT | 0666);
  if (set_ >= 0 && semctl(set_, 0, GETVAL) == 0 && semctl(set_, 0, GETNCNT) == 0) {
    semctl(set_, 0, SETVAL, 1);  // made here: free it first
  }
  sembuf take{0, -1, 0};
  // Without IPC_NOWAIT this blocks until the value is at least 1. held_ records whether the take
  // succeeded, so the destructor gives back only what was taken.
  held_ = set_ >= 0 && semop(set_, &take, 1) == 0;
}

HeldSemaphore::~HeldSemaphore() {
  sembuf give{0, 1, 0};
  if (held_) semop(set_, &give, 1);
}

std::string transcript(const editor_test::ProgramResult &r) {
  return "exit " + std::to_string(r.exit_status) + (r.timed_out ? " (timed out)" : "") +
         "\nstdout:\n" + r.out + "\nstderr:\n" + r.err;
}

SshAgent::SshAgent(const Folder &folder, const std::string &pin) {
  // ssh-agent is set-gid: the loader drops LD_PRELOAD for it and its
  // helper. The simulator names its own helper wrapper in SSH_PKCS11_HELPER,
  // which puts the interposer back, as under qksim-run.
  folder.write("askpass.sh", "#!/bin/sh\necho " + pin + "\n", 0700);
  // Filled before the agent starts, since it runs with these too; ssh-add later gets the same
  // socket path through env(). "force" makes OpenSSH ask the script for the PIN even when there is
  // a terminal.
  env_ = {{"SSH_ASKPASS", folder.file("askpass.sh")},
          {"SSH_ASKPASS_REQUIRE", "force"},
          {"SSH_AUTH_SOCK", folder.file("agent.sock")}};
  // -P allows the module's path, which the agent would otherwise refuse if it lies outside its
  // default library folders.
  editor_test::ProgramResult r =
      run(folder, {"ssh-agent", "-a", folder.file("agent.sock"), "-P", module_path()}, "", env_);
  // It prints SSH_AGENT_PID=<pid>; and runs on in the background.
  const std::size_t at = r.out.find("SSH_AGENT_PID=");
  if (r.exit_status != 0 || at == std::string::npos) {
    throw std::runtime_error("ssh-agent did not start: " + transcript(r));
  }
  // 14 is the length of "SSH_AGENT_PID="; stol stops at the semicolon, so "SSH_AGENT_PID=4711;"
  // gives 4711.
  pid_ = static_cast<pid_t>(std::stol(r.out.substr(at + 14)));
}

SshAgent::~SshAgent() {
  // The test matters: kill() with -1 would signal every process this user may signal, and with 0
  // the whole process group.
  if (pid_ > 0) kill(pid_, SIGTERM);
}

void ModuleRig::SetUp() {
  folder = std::make_unique<Folder>();
  sim = std::make_unique<qksim::Simulator>(tokens());
  p11 = module();
}

void ModuleRig::TearDown() {
  // The result is ignored because a test may have finalized already or never initialised. The
  // simulator and folder still exist here.
  if (p11 != nullptr) p11->C_Finalize(nullptr);
}

// The module must not be initialised yet. The first C_GetSlotList, without a buffer, only asks for
// the count that sizes the vector.
CK_SLOT_ID ModuleRig::init_and_slot() {
  EXPECT_EQ(p11->C_Initialize(nullptr), CKR_OK);
  CK_ULONG count = 0;
  EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
  std::vector<CK_SLOT_ID> slots(count);
  EXPECT_EQ(p11->C_GetSlotList(CK_TRUE, slots.data(), &count), CKR_OK);
  if (count == 0) {
    ADD_FAILURE() << "no slot with a token";
    return 0;
  }
  return slots[0];
}

// PKCS#11 demands CKF_SERIAL_SESSION in every open. The security officer's login needs rw.
CK_SESSION_HANDLE ModuleRig::open_session(CK_SLOT_ID slot, bool rw) {
  CK_SESSION_HANDLE session = CK_INVALID_HANDLE;
  const CK_FLAGS flags = CKF_SERIAL_SESSION | (rw ? CKF_RW_SESSION : 0);
  EXPECT_EQ(p11->C_OpenSession(slot, flags, nullptr, nullptr, &session), CKR_OK);
  return session;
}

// A failed ASSERT leaves only this function; the calling test goes on.
void ModuleRig::login(CK_SESSION_HANDLE session, CK_USER_TYPE who, const char *pin) {
  auto *text = reinterpret_cast<CK_UTF8CHAR *>(const_cast<char *>(pin));
  ASSERT_EQ(p11->C_Login(session, who, text, strlen(pin)), CKR_OK);
}

// Needs a read-write session with nobody logged in, and leaves it logged out so that the test can
// log in as the user.
void ModuleRig::generate_key(CK_SESSION_HANDLE session, const std::string &label) {
  login(session, CKU_SO, kSoPin);
  CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  // 1024 bits make signatures of 1024 / 8 = 128 bytes, the size sign() provides for.
  CK_ULONG bits = 1024;
  CK_BBOOL yes = CK_TRUE;
  std::string name = label;
  CK_ATTRIBUTE pub[] = {{CKA_MODULUS_BITS, &bits, sizeof bits},
                        {CKA_TOKEN, &yes, sizeof yes},
                        {CKA_LABEL, name.data(), name.size()}};
  CK_ATTRIBUTE priv[] = {{CKA_TOKEN, &yes, sizeof yes}, {CKA_LABEL, name.data(), name.size()}};
  CK_OBJECT_HANDLE hpub = 0, hpriv = 0;
  ASSERT_EQ(p11->C_GenerateKeyPair(session, &mechanism, pub, 3, priv, 2, &hpub, &hpriv), CKR_OK);
  ASSERT_EQ(p11->C_Logout(session), CKR_OK);
}

std::vector<CK_OBJECT_HANDLE> ModuleRig::find_all(CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls) {
  CK_ATTRIBUTE filter = {CKA_CLASS, &cls, sizeof cls};
  EXPECT_EQ(p11->C_FindObjectsInit(session, &filter, 1), CKR_OK);
  std::vector<CK_OBJECT_HANDLE> found;
  CK_OBJECT_HANDLE some[16];
  CK_ULONG n = 0;
  // A full batch may mean more objects: 20 come as 16 and 4, while exactly 16 take a second call
  // that returns none.
  do {
    EXPECT_EQ(p11->C_FindObjects(session, some, 16, &n), CKR_OK);
    found.insert(found.end(), some, some + n);
  } while (n == 16);
  // Ends the search; while it is active the session accepts no new C_FindObjectsInit.
  EXPECT_EQ(p11->C_FindObjectsFinal(session), CKR_OK);
  return found;
}

CK_OBJECT_HANDLE ModuleRig::find_one(CK_SESSION_HANDLE session, CK_OBJECT_CLASS cls) {
  const std::vector<CK_OBJECT_HANDLE> found = find_all(session, cls);
  EXPECT_EQ(found.size(), 1u) << "objects of class " << cls;
  // None or several both fail the test and give the invalid handle, so no caller works on an
  // arbitrary object.
  return found.size() == 1 ? found[0] : CK_INVALID_HANDLE;
}

// Returns the module's answer unchecked, so a test can also expect a refusal; create_data() is the
// form that must succeed. CKA_TOKEN makes the object outlive the session, as
// labels_after_restart() needs.
CK_RV ModuleRig::try_create_data(CK_SESSION_HANDLE session, const std::string &label,
                                 CK_OBJECT_HANDLE *out) {
  CK_OBJECT_CLASS cls = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  std::string name = label;
  std::string value = "value of " + label;
  CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof cls},
                          {CKA_TOKEN, &yes, sizeof yes},
                          {CKA_LABEL, name.data(), name.size()},
                          {CKA_VALUE, value.data(), value.size()}};
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
  return p11->C_CreateObject(session, templ, 4, out != nullptr ? out : &object);
}

CK_OBJECT_HANDLE ModuleRig::create_data(CK_SESSION_HANDLE session, const std::string &label) {
  CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
  EXPECT_EQ(try_create_data(session, label, &object), CKR_OK) << label;
  return object;
}

std::vector<std::string> ModuleRig::data_labels(CK_SESSION_HANDLE session) {
  std::vector<std::string> out;
  for (CK_OBJECT_HANDLE object : find_all(session, CKO_DATA)) {
    char label[64] = {};
    CK_ATTRIBUTE a = {CKA_LABEL, label, sizeof label};
    EXPECT_EQ(p11->C_GetAttributeValue(session, object, &a, 1), CKR_OK);
    // The value has no terminating zero; the call set ulValueLen to its real length. Labels must
    // fit in the 64 bytes.
    out.emplace_back(label, a.ulValueLen);
  }
  // The order in which objects are found is not fixed, so sorting lets tests compare with a plain
  // list.
  std::sort(out.begin(), out.end());
  return out;
}

// Finalizing ends every session and login, so handles from before are void. The new session is
// read-write and not logged in.
CK_SESSION_HANDLE ModuleRig::restart() {
  p11->C_Finalize(nullptr);
  return open_session(init_and_slot());
}

std::vector<std::string> ModuleRig::labels_after_restart() { return data_labels(restart()); }

// Needs exactly one private key visible to the session. If C_SignInit fails, signature keeps its
// old content; if C_Sign fails, it comes back empty.
CK_RV ModuleRig::sign(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE mechanism, const Bytes &data,
                      Bytes &signature) {
  const CK_OBJECT_HANDLE key = find_one(session, CKO_PRIVATE_KEY);
  CK_MECHANISM m = {mechanism, nullptr, 0};
  CK_RV rv = p11->C_SignInit(session, &m, key);
  if (rv != CKR_OK) return rv;
  signature.assign(128, 0);
  // Goes in as the room available and comes back as the bytes written.
  CK_ULONG length = signature.size();
  Bytes input = data;
  rv = p11->C_Sign(session, input.data(), input.size(), signature.data(), &length);
  signature.resize(rv == CKR_OK ? length : 0);
  return rv;
}

}  // namespace p11test
