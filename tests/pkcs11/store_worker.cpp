// One of several processes changing the token's object store through the
// module while the token misbehaves: creates COUNT data objects labelled
// TAG-i and destroys its oldest whenever it holds more than a few, starting
// afresh (C_Finalize, C_Initialize, login) after every failure. Each change
// goes to OUTPUT at once: "+ label" for a creation the module reported
// done, "- label" for a destruction, "~ label" for either one that ended
// with the token pulled out (whether the token took its last frame nobody
// can tell), "? label" for an object of its own that is no longer found.
// Usage: p11_store_worker MODULE PIN COUNT TAG OUTPUT
#include <dlfcn.h>
#include <p11-kit/pkcs11.h>
#include <poll.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>

namespace {

constexpr std::size_t kHeld = 4;        // objects a worker keeps at most
constexpr int kAttemptsToStart = 2000;  // 10 ms apart

class Worker {
 public:
  Worker(CK_FUNCTION_LIST *p11, const char *pin, FILE *out) : p11_(p11), pin_(pin), out_(out) {}

  bool start() {
    CK_RV rv = CKR_OK;
    for (int attempt = 0; attempt < kAttemptsToStart; ++attempt) {
      rv = try_start();
      if (rv == CKR_OK) return true;
      p11_->C_Finalize(nullptr);
      poll(nullptr, 0, 10);   // a real pause: the simulator makes sleeps instant
    }
    std::fprintf(stderr, "no session after %d attempts, the last gave 0x%lx\n", kAttemptsToStart,
                 rv);
    return false;
  }

  // One round: a creation, and a destruction once it holds too many.
  bool round(const std::string &label) {
    CK_RV rv = create(label);
    if (rv == CKR_DEVICE_REMOVED) note('~', label);
    if (rv != CKR_OK) return false;
    note('+', label);
    held_.push_back(label);
    if (held_.size() <= kHeld) return true;
    const std::string oldest = held_.front();
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    rv = find(oldest, object);
    if (rv != CKR_OK) return false;
    if (object == CK_INVALID_HANDLE) {
      note('?', oldest);
      held_.pop_front();
      return true;
    }
    rv = p11_->C_DestroyObject(session_, object);
    if (rv != CKR_OK && rv != CKR_DEVICE_REMOVED) return false;
    note(rv == CKR_OK ? '-' : '~', oldest);
    held_.pop_front();
    return rv == CKR_OK;
  }

 private:
  CK_RV try_start() {
    CK_RV rv = p11_->C_Initialize(nullptr);
    CK_SLOT_ID slot = 0;
    CK_ULONG count = 1;
    if (rv == CKR_OK) rv = p11_->C_GetSlotList(CK_TRUE, &slot, &count);
    if (rv == CKR_OK && count != 1) rv = CKR_TOKEN_NOT_PRESENT;
    const CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION;
    if (rv == CKR_OK) rv = p11_->C_OpenSession(slot, flags, nullptr, nullptr, &session_);
    auto *pin = reinterpret_cast<CK_UTF8CHAR *>(const_cast<char *>(pin_));
    if (rv == CKR_OK) rv = p11_->C_Login(session_, CKU_USER, pin, std::strlen(pin_));
    return rv;
  }

  CK_RV create(const std::string &label) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    std::string name = label;
    CK_ATTRIBUTE templ[] = {{CKA_CLASS, &cls, sizeof cls},
                            {CKA_TOKEN, &yes, sizeof yes},
                            {CKA_LABEL, name.data(), name.size()},
                            {CKA_VALUE, name.data(), name.size()}};
    CK_OBJECT_HANDLE object = CK_INVALID_HANDLE;
    return p11_->C_CreateObject(session_, templ, 4, &object);
  }

  CK_RV find(const std::string &label, CK_OBJECT_HANDLE &object) {
    std::string name = label;
    CK_ATTRIBUTE filter = {CKA_LABEL, name.data(), name.size()};
    CK_RV rv = p11_->C_FindObjectsInit(session_, &filter, 1);
    if (rv != CKR_OK) return rv;
    CK_ULONG n = 0;
    rv = p11_->C_FindObjects(session_, &object, 1, &n);
    p11_->C_FindObjectsFinal(session_);
    if (rv == CKR_OK && n == 0) object = CK_INVALID_HANDLE;
    return rv;
  }

  void note(char what, const std::string &label) {
    std::fprintf(out_, "%c %s\n", what, label.c_str());
    std::fflush(out_);
  }

  CK_FUNCTION_LIST *p11_;
  const char *pin_;
  FILE *out_;
  CK_SESSION_HANDLE session_ = CK_INVALID_HANDLE;
  std::deque<std::string> held_;
};

}  // namespace

int main(int argc, char **argv) {
  if (argc != 6) return 2;
  void *module = dlopen(argv[1], RTLD_NOW);
  if (module == nullptr) return 2;
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module, "C_GetFunctionList"));
  CK_FUNCTION_LIST *p11 = nullptr;
  if (get == nullptr || get(&p11) != CKR_OK) return 2;
  FILE *out = std::fopen(argv[5], "w");
  if (out == nullptr) return 2;
  Worker worker(p11, argv[2], out);
  const int count = std::stoi(argv[3]);
  for (int i = 0; i < count;) {
    if (!worker.start()) return 3;
    while (i < count && worker.round(std::string(argv[4]) + "-" + std::to_string(i))) ++i;
    if (i < count) ++i;   // the failed round is not repeated
    p11->C_Finalize(nullptr);
  }
  std::fclose(out);
  return 0;
}
