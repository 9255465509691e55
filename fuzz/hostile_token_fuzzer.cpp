// A hostile or broken token: the fuzz input decides every answer frame the
// tokens give (status, data, short answers, failed and short transfers,
// unplugging) and which library calls are made with which arguments, with the
// channel on (the token gives out a session key) and off (it refuses 0xA0, or
// after a log-off with flag 1).
//
// Input: one byte for the number of devices, one byte of flags per device,
// then a stream of operations, each an opcode and its arguments, interleaved
// with the bytes that the fake token reads for each transfer the operation
// makes (see HostileToken). Besides the sanitizers, the harness checks what
// the library promises whatever the token says: the semaphore is held for
// every transfer and free after every call, no interface stays claimed, no
// device handle leaks, and outputs that are written only on success are left
// alone on failure. The programs' discovery and transactions are driven too:
// only usable tokens get a handle, one the caller is registered on (also
// after the device layer or RemoveThread left it open without), and a
// transaction whose end went through leaves no login mark behind.
#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "buffers.h"
#include "fake_system.h"
#include "programs/programs.h"
#include "qktoken.h"
#include "script.h"
#include "token_model.h"

namespace qkfuzz {
namespace {

constexpr char kPidText[] = "5A17C0DE";
constexpr unsigned char kPid[4] = {0x5A, 0x17, 0xC0, 0xDE};
constexpr char kOtherPidText[] = "5a17c0df";
constexpr std::size_t kMaxDevicesPerInput = 3;
constexpr key_t kLoginMarkKey = 0x716B4C4D;

// Every transfer reads its outcome from the input.
//  SET_REPORT: one byte s. Below 0xE0: sent. 0xE0..0xEF: a failure from
//  kSendFailures. 0xF0..0xFF: a short count, 4 * (s - 0xF0).
//  GET_REPORT: one control byte c. 0xF0..0xFF: a failure from kFetchFailures.
//  Otherwise bit 0: status byte from the input (else 0x8C); bit 1: data bytes
//  1..63 from the input (else what a well-behaved token answers); bit 2: the
//  body goes in the clear even while the channel is on; bit 3: a short
//  answer, its length from the input.
// A device that reported ENODEV, or any device once the input is used up, is
// gone: every transfer fails with ENODEV and it cannot be opened again.
constexpr int kSendFailures[16] = {-EIO,   -ENODEV, -ETIMEDOUT, -EPIPE, -EPROTO, -EOVERFLOW,
                                   -EINTR, -ENXIO,  -ESHUTDOWN, -EAGAIN, 0,      1,
                                   8,      32,      63,         -EBUSY};
constexpr int kFetchFailures[16] = {-EPIPE, -ETIMEDOUT, -EIO,    -ENODEV,   -EAGAIN, -EOVERFLOW,
                                    -EINTR, -EPROTO,    -ENXIO,  -ESHUTDOWN, -EBUSY, -EILSEQ,
                                    -EPIPE, -EPIPE,     -ETIMEDOUT, -EIO};

class HostileToken : public Token {
 public:
  HostileToken(Script &in, std::size_t devices) : in_(in), model_(kPid), gone_(devices, false) {
    model_.reset(devices);
  }

  int command(int dev, const unsigned char wire[kFrame]) override {
    if (unplugged(dev)) return -ENODEV;
    model_.received(dev, wire);
    const uint8_t s = in_.byte();
    if (s < 0xE0) return static_cast<int>(kFrame);
    if (s < 0xF0) return settle(dev, kSendFailures[s - 0xE0]);
    return 4 * (s - 0xF0);
  }

  int answer(int dev, unsigned char wire[kFrame], int) override {
    if (unplugged(dev)) return -ENODEV;
    const uint8_t c = in_.byte();
    if (c >= 0xF0) return settle(dev, kFetchFailures[c - 0xF0]);
    int count = static_cast<int>(kFrame);
    if (c & 0x08) count = in_.byte() % static_cast<int>(kFrame);
    wire[0] = (c & 0x01) ? in_.byte() : 0x8C;
    if (c & 0x02) {
      in_.bytes(wire + 1, kFrame - 1);
    } else {
      model_.fill_data(dev, wire);
    }
    model_.seal(dev, wire, count, (c & 0x04) == 0);
    return count;
  }

  void opened(int dev) override { model_.opened(dev); }
  bool present(int dev) const override { return !gone_[static_cast<std::size_t>(dev)]; }

 private:
  bool unplugged(int dev) {
    if (in_.empty()) gone_[static_cast<std::size_t>(dev)] = true;
    return gone_[static_cast<std::size_t>(dev)];
  }
  int settle(int dev, int rc) {
    if (QK_IS_DEVICE_GONE(rc)) gone_[static_cast<std::size_t>(dev)] = true;
    return rc;
  }

  Script &in_;
  TokenModel model_;
  std::vector<bool> gone_;
};

// Drives the library: one operation after another (kOps, below) until the
// input is used up.
struct Driver {
  explicit Driver(Script &in) : in_(in) {}

  void run();

  // Mostly the open handle; now and then one the library must refuse.
  int handle() {
    static constexpr int kOdd[] = {-1, 32, 31, INT_MIN, INT_MAX, 0, 1, 33};
    const uint8_t b = in_.byte();
    if (b < 0xF0 && handle_ >= 0) return handle_;
    return kOdd[b % 8];
  }

  void hex_text(char *out, std::size_t digits) {
    static constexpr char kHex[] = "0123456789ABCDEFabcdef";
    for (std::size_t i = 0; i < digits; ++i) out[i] = kHex[in_.byte() % 22];
    out[digits] = '\0';
  }

  static void expect(bool ok, const char *what, const char *op) {
    if (!ok) fail(what, op);
  }

  // A discovery's count; every handle is closed afterwards.
  void found(int count, const char *name) {
    expect(count >= 0 && count <= static_cast<int>(kMaxDevicesPerInput), "count out of range", name);
    found_ = count;
    handle_ = -1;
  }

  // Arguments of a data-area transfer of the API: handle, offset, length and
  // a buffer of that length.
  struct Area {
    int h;
    unsigned short offset;
    int length;
    Out buf;
  };
  Area area() {
    const int h = handle();
    const auto offset = static_cast<unsigned short>(in_.in_range(0, 6200));
    const int length = in_.in_range(-2, 300);
    return Area{h, offset, length, Out(length > 0 ? static_cast<std::size_t>(length) : 1)};
  }

  // Arguments of a key load: handle, type, index and a key text of up to 33
  // characters and its zero.
  struct Key {
    int h;
    int type;
    int index;
    Out key;
  };
  Key key() {
    const int h = handle();
    const int type = in_.in_range(-1, 2);
    const int index = in_.in_range(-1, 10);
    Key k{h, type, index, Out(34)};
    k.key[static_cast<std::size_t>(in_.in_range(0, 33))] = 0;
    return k;
  }

  void get_snex(bool api, const char *name) {
    const int h = handle();
    const int room = in_.in_range(0, 130);
    Out out(room > 0 ? static_cast<std::size_t>(room) : 1);
    int length = room;
    const int rc = api ? qk_GetSNEx(h, out.text(), &length) : QK_GetSNEx(h, out.data(), &length);
    if (rc != QK_OK) {
      expect(out.untouched() && length == room, "failed GetSNEx wrote its outputs", name);
    } else {
      expect(length >= 0 && length <= room && length <= 120, "GetSNEx length out of range", name);
      expect(out.untouched(static_cast<std::size_t>(length)), "GetSNEx wrote past its length", name);
    }
  }

  enum class Rsa { kPublicEncrypt, kPrivateEncrypt, kPublicDecrypt, kPrivateDecrypt };

  void rsa(Rsa which, const char *name) {
    const int h = handle();
    const int mode = in_.in_range(0, 3);
    const int length = in_.in_range(-1, 129);
    Out data(128);
    int n = length;
    int rc = 0;
    const bool registered = CheckOpen(h, static_cast<uint32_t>(getpid())) == 0;
    switch (which) {
      case Rsa::kPublicEncrypt: rc = qk_RSAPublicEncrypt(h, data.data(), &n, mode); break;
      case Rsa::kPrivateEncrypt: rc = qk_RSAPrivateEncrypt(h, data.data(), &n, mode); break;
      case Rsa::kPublicDecrypt: rc = qk_RSAPublicDecrypt(h, data.data(), &n, mode); break;
      case Rsa::kPrivateDecrypt: rc = qk_RSAPrivateDecrypt(h, data.data(), &n, mode); break;
    }
    const bool encrypting = which == Rsa::kPublicEncrypt || which == Rsa::kPrivateEncrypt;
    const bool padded_private = which == Rsa::kPrivateEncrypt && mode == 1 && length >= 1 && length <= 117;
    if (rc == QK_OK) {
      if (encrypting) expect(n == 128, "encryption result length is not 128", name);
      if (!encrypting) expect(n >= 0 && n <= 128, "decryption result length out of range", name);
    } else if (!registered || !padded_private) {
      expect(registered || rc == QK_ERR_NOT_OPEN, "unregistered handle not refused", name);
      expect(n == length, "a failed RSA call changed *length", name);
    } else {
      expect(n == 0 || n == length, "failed padded private encryption: *length", name);
    }
  }

  enum class Tdes { kEncrypt, kDecrypt, kDeviceLayer };

  void tdes(Tdes which, const char *name) {
    const int h = handle();
    const int index = in_.in_range(0, 8);
    const int length = in_.in_range(-8, 130);
    Out data(length > 0 ? static_cast<std::size_t>(length) : 1);
    int rc = 0;
    switch (which) {
      case Tdes::kEncrypt: rc = qk_TDesEncrypt(h, index, data.data(), length); break;
      case Tdes::kDecrypt: rc = qk_TDesDecrypt(h, index, data.data(), length); break;
      case Tdes::kDeviceLayer: {
        const auto command = static_cast<unsigned char>(in_.byte() & 1 ? 0xA8 : 0xA9);
        rc = QK_TDESCompute(h, command, static_cast<unsigned char>(index), data.data(), length);
        break;
      }
    }
    if (rc != QK_OK && length > 0) {
      // A failing frame without data (length a multiple of 56) comes after
      // every chunk was replaced.
      const std::size_t limit = length % 56 == 0 ? data.size() : data.size() - 1;
      expect(data.untouched_from_chunk(56) <= limit, "a failed 3DES call wrote the failing chunk or later", name);
    }
  }

  Script &in_;
  int handle_ = -1;
  int found_ = 0;
};

// One operation: its name and what it does with the input.
struct Op {
  const char *name;
  void (*run)(Driver &d, const char *name);
};

// The opcode of an operation is its position here (modulo the count): the
// seed corpus depends on the order.
constexpr Op kOps[] = {
    {"qk_FindToken",
     [](Driver &d, const char *name) {
       int count = -7;
       // 0 with a count of 0 is a result too: tokens that answered another PID.
       qk_FindToken(d.in_.byte() & 1 ? kOtherPidText : kPidText, &count);
       d.found(count, name);
     }},
    {"qk_OpenToken",
     [](Driver &d, const char *name) {
       int h = -7;
       const int index = d.in_.in_range(-1, d.found_ + 1);
       if (qk_OpenToken(&h, kPidText, index) == QK_OK) {
         Driver::expect(h == index - 1, "handle is not index - 1", name);
         d.handle_ = h;
       }
     }},
    {"qk_CloseToken", [](Driver &d, const char *) { qk_CloseToken(d.handle()); }},
    {"qk_Verify",
     [](Driver &d, const char *) {
       char pin[17];
       const int h = d.handle();
       const unsigned kind = d.in_.byte() % 3;
       d.hex_text(pin, 16);
       qk_Verify(h, kind, pin);
     }},
    {"qk_ResetPIN",
     [](Driver &d, const char *) {
       char pin[17];
       const int h = d.handle();
       d.hex_text(pin, 16);
       qk_ResetPIN(h, pin);
     }},
    {"qk_ChangeUserPIN",
     [](Driver &d, const char *) {
       char old_pin[17], new_pin[17];
       const int h = d.handle();
       d.hex_text(old_pin, 16);
       d.hex_text(new_pin, 16);
       qk_ChangeUserPIN(h, old_pin, new_pin);
     }},
    {"qk_ResetSecurityState", [](Driver &d, const char *) { qk_ResetSecurityState(d.handle()); }},
    {"qk_LogOff", [](Driver &d, const char *) { qk_LogOff(d.handle()); }},
    {"qk_Read",
     [](Driver &d, const char *name) {
       Driver::Area a = d.area();
       if (qk_Read(a.h, a.offset, a.length, a.buf.data()) != QK_OK) {
         Driver::expect(a.buf.untouched_from_chunk(60) < a.buf.size() || a.length <= 0,
                        "a failed read wrote the failing chunk or later ones", name);
       }
     }},
    {"qk_Write",
     [](Driver &d, const char *name) {
       Driver::Area a = d.area();
       qk_Write(a.h, a.offset, a.length, a.buf.data());
       Driver::expect(a.buf.untouched(), "write changed the caller's data", name);
     }},
    {"qk_SetupToken",
     [](Driver &d, const char *) {
       const int h = d.handle();
       unsigned char a[4];
       d.in_.bytes(a, 4);
       qk_SetupToken(h, a[0] & 0x1F, a[1] & 0x1F, a[2] & 3, a[3] < 0xF0 ? 0 : a[3]);
     }},
    {"qk_SetKeyEx",
     [](Driver &d, const char *) {
       Driver::Key k = d.key();
       qk_SetKeyEx(k.h, k.type, k.index, k.key.text());
     }},
    {"qk_SetKey",
     [](Driver &d, const char *) {
       Driver::Key k = d.key();
       qk_SetKey(k.h, k.index, k.key.text());
     }},
    {"qk_GenRandom",
     [](Driver &d, const char *name) {
       Out random(16);
       if (qk_GenRandom(d.handle(), random.data()) != QK_OK) {
         Driver::expect(random.untouched(), "failed qk_GenRandom wrote its output", name);
       }
     }},
    {"qk_GetSN",
     [](Driver &d, const char *name) {
       Out serial(8);
       if (qk_GetSN(d.handle(), serial.data()) != QK_OK) {
         Driver::expect(serial.untouched(), "failed qk_GetSN wrote its output", name);
       }
     }},
    {"qk_TurnOnLED", [](Driver &d, const char *) { qk_TurnOnLED(d.handle()); }},
    {"qk_TurnOffLED", [](Driver &d, const char *) { qk_TurnOffLED(d.handle()); }},
    {"qk_HMAC_MD5",
     [](Driver &d, const char *name) {
       const int h = d.handle();
       const int index = d.in_.in_range(0, 9);
       const int length = d.in_.in_range(-1, 52);
       Out message(53);
       message[static_cast<std::size_t>(d.in_.in_range(0, 52))] = 0;
       Out digest(16);
       if (qk_HMAC_MD5(h, index, length, message.text(), digest.data()) != QK_OK) {
         Driver::expect(digest.untouched(), "failed qk_HMAC_MD5 wrote the digest", name);
       }
     }},
    {"qk_GetSNEx", [](Driver &d, const char *name) { d.get_snex(true, name); }},
    {"qk_SetSNEx",
     [](Driver &d, const char *) {
       const int h = d.handle();
       const int length = d.in_.in_range(-1, 150);
       Out data(length > 0 ? static_cast<std::size_t>(length) : 1);
       qk_SetSNEx(h, data.text(), length);
     }},
    {"qk_GetVersion",
     [](Driver &d, const char *name) {
       unsigned short version = 0xBEEF;
       if (qk_GetVersion(d.handle(), &version) != QK_OK) {
         Driver::expect(version == 0xBEEF, "failed qk_GetVersion wrote its output", name);
       }
     }},
    {"qk_RSAGenKey",
     [](Driver &d, const char *name) {
       const int h = d.handle();
       const int bits = d.in_.byte() < 0xF0 ? 1024 : 2048;
       Out pub(128), priv(128);
       if (qk_RSAGenKey(h, bits, pub.data(), priv.data()) != QK_OK) {
         Driver::expect(pub.untouched() && priv.untouched(), "failed qk_RSAGenKey wrote its outputs", name);
       }
     }},
    {"qk_RSASetKey",
     [](Driver &d, const char *name) {
       const int h = d.handle();
       const bool with_private = d.in_.byte() & 1;
       Out pub(128), priv(128);
       qk_RSASetKey(h, 0, pub.data(), with_private ? priv.data() : nullptr);
       Driver::expect(pub.untouched() && priv.untouched(), "qk_RSASetKey did not restore the key buffers", name);
     }},
    {"qk_RSAPublicEncrypt", [](Driver &d, const char *name) { d.rsa(Driver::Rsa::kPublicEncrypt, name); }},
    {"qk_RSAPrivateEncrypt", [](Driver &d, const char *name) { d.rsa(Driver::Rsa::kPrivateEncrypt, name); }},
    {"qk_RSAPublicDecrypt", [](Driver &d, const char *name) { d.rsa(Driver::Rsa::kPublicDecrypt, name); }},
    {"qk_RSAPrivateDecrypt", [](Driver &d, const char *name) { d.rsa(Driver::Rsa::kPrivateDecrypt, name); }},
    {"qk_TDesEncrypt", [](Driver &d, const char *name) { d.tdes(Driver::Tdes::kEncrypt, name); }},
    {"qk_TDesDecrypt", [](Driver &d, const char *name) { d.tdes(Driver::Tdes::kDecrypt, name); }},
    {"QK_Find",
     [](Driver &d, const char *name) {
       int count = -7;
       QK_Find(kPid, &count);
       d.found(count, name);
     }},
    {"QK_Open",
     [](Driver &d, const char *name) {
       int h = -7;
       const int index = d.in_.in_range(-1, d.found_ + 1);
       const int rc = QK_Open(index, &h, kPid);
       Driver::expect(rc == QK_OK ? h == index : (h == -7 || h == -1), "QK_Open handle output", name);
     }},
    {"QK_CloseHandle", [](Driver &d, const char *) { QK_CloseHandle(d.handle()); }},
    {"QK_GetPID",
     [](Driver &d, const char *name) {
       Out pid(4);
       if (QK_GetPID(d.handle(), pid.data()) != QK_OK) {
         Driver::expect(pid.untouched(), "failed QK_GetPID wrote its output", name);
       }
     }},
    {"QK_LogOff",
     [](Driver &d, const char *) {
       const int h = d.handle();
       QK_LogOff(h, d.in_.in_range(-1, 2));
     }},
    {"QK_GetSessionKey3",
     [](Driver &d, const char *name) {
       Out key(16);
       if (QK_GetSessionKey3(d.handle(), key.data()) != QK_OK) {
         Driver::expect(key.untouched(), "failed QK_GetSessionKey3 wrote its output", name);
       }
     }},
    {"QK_Read",
     [](Driver &d, const char *name) {
       const int h = d.handle();
       const auto offset = static_cast<unsigned short>(d.in_.in_range(0, 65535));
       const int length = d.in_.in_range(-2, 64);
       Out buf(64);
       if (QK_Read(h, offset, length, buf.data()) != QK_OK) {
         Driver::expect(buf.untouched(), "failed QK_Read wrote its output", name);
       } else {
         Driver::expect(buf.untouched(static_cast<std::size_t>(length > 0 ? length : 0)),
                        "QK_Read wrote past its length", name);
       }
     }},
    {"QK_MD5",
     [](Driver &d, const char *name) {
       const int h = d.handle();
       const int index = d.in_.in_range(0, 9);
       const int length = d.in_.in_range(-2, 64);
       Out message(64), digest(16);
       if (QK_MD5(h, index, length, message.data(), digest.data()) != QK_OK) {
         Driver::expect(digest.untouched(), "failed QK_MD5 wrote the digest", name);
       }
     }},
    {"QK_GetSNEx", [](Driver &d, const char *name) { d.get_snex(false, name); }},
    {"QK_SetRSAKey",
     [](Driver &d, const char *name) {
       const int h = d.handle();
       const int part = d.in_.in_range(0, 2);
       Out value(128);
       QK_SetRSAKey(h, 1, part, value.data(), 128);
       Driver::expect(value.untouched(), "QK_SetRSAKey did not restore the caller's value", name);
     }},
    {"QK_RSA*Compute",
     [](Driver &d, const char *) {
       const int h = d.handle();
       const uint8_t how = d.in_.byte();
       Out data(128);
       if (how % 3 == 0) QK_RSAPubCompute(h, 1, data.data(), 128);
       if (how % 3 == 1) QK_RSAPriCompute(h, 1, data.data(), 128);
       if (how % 3 == 2) QK_RSACompute(h, how & 4 ? 0xA6 : 0xA7, 1, data.data(), 128);
     }},
    {"QK_GenRSAKey",
     [](Driver &d, const char *) {
       Out record(360);
       QK_GenRSAKey(d.handle(), 1024, record.data());
     }},
    {"QK_TDESCompute", [](Driver &d, const char *name) { d.tdes(Driver::Tdes::kDeviceLayer, name); }},
    {"CommandReport",
     [](Driver &d, const char *name) {
       const int h = d.handle();
       Out command(64), response(64);
       command[0] = d.in_.byte();
       const int rc = CommandReport(h, command.data(), response.data());
       if (rc < 0) Driver::expect(response.untouched(), "a failed transfer wrote the response", name);
     }},
    {"QK_SetKey(Ex)",
     [](Driver &d, const char *) {
       Driver::Key k = d.key();
       if (k.type < 0) QK_SetKey(k.h, k.index, k.key.data());
       if (k.type >= 0) QK_SetKeyEx(k.h, k.type, k.index, k.key.data());
     }},
    {"qk_GetSessionKey",
     [](Driver &d, const char *name) {
       Driver::expect(qk_GetSessionKey(d.handle()) == QK_OK, "qk_GetSessionKey is not 0", name);
     }},
    {"programs::refresh",
     [](Driver &d, const char *name) {
       qk::programs::Device devices[kMaxDevicesPerInput];
       const int max = d.in_.in_range(0, static_cast<int>(kMaxDevicesPerInput));
       const unsigned facts = d.in_.byte() & (qk::programs::kSerial | qk::programs::kVersion);
       int count = -7;
       if (qk::programs::refresh(facts, devices, max, &count) != QK_OK) return;
       Driver::expect(count >= 0 && count <= static_cast<int>(kMaxDevicesPerInput), "count out of range", name);
       for (int i = 0; i < count && i < max; ++i) {
         const qk::programs::Device &dev = devices[i];
         const bool usable = dev.info.state == QK_TOKEN_USABLE;
         Driver::expect((dev.handle >= 0) == usable, "a handle not given to exactly the usable tokens", name);
         Driver::expect(!usable || (dev.info.have & QK_INFO_PID) != 0, "a usable token without its PID", name);
         if (!usable) continue;
         Driver::expect(CheckOpen(dev.handle, static_cast<uint32_t>(getpid())) == 0, "a usable token not registered",
                        name);
         d.handle_ = dev.handle;
       }
     }},
    {"programs::close_quietly", [](Driver &d, const char *) { qk::programs::close_quietly(d.handle()); }},
    {"programs transaction",
     [](Driver &d, const char *name) {
       const int h = d.handle();
       const int marks_before = nonzero_counters(kLoginMarkKey);
       char pin[17];
       d.hex_text(pin, 16);
       const uint8_t steps = d.in_.byte();
       if (qk::programs::begin_transaction(h) != QK_OK) return;
       if (steps & 1) qk::programs::log_in(h, (steps & 2) ? QK_PIN_SO : QK_PIN_USER, pin);
       if (steps & 4) {
         Out random(16);
         qk_GenRandom(h, random.data());
       }
       if (steps & 8) qk::programs::reset_security_state(h);
       // Ended with a reset that went through (or no login), the token's mark is clear.
       if (qk::programs::end_transaction(h) == QK_OK) {
         Driver::expect(nonzero_counters(kLoginMarkKey) <= marks_before, "a login mark left after its reset", name);
       }
     }},
    // The exported registry helper: the token stays open without the caller.
    {"RemoveThread", [](Driver &d, const char *) { RemoveThread(d.handle(), static_cast<uint32_t>(getpid())); }},
};
constexpr std::size_t kOpCount = sizeof kOps / sizeof kOps[0];
static_assert(kOpCount >= 49, "the seed corpus uses opcodes 0..48: operations are added at the end only");

void Driver::run() {
  int count = 0;
  qk_FindToken(kPidText, &count);
  check_quiescent("first qk_FindToken");
  if (count > 0) qk_OpenToken(&handle_, kPidText, 1 + in_.byte() % count);
  check_quiescent("first qk_OpenToken");
  while (!in_.empty()) {
    const Op &op = kOps[in_.byte() % kOpCount];
    op.run(*this, op.name);
    check_quiescent(op.name);
  }
  CloseAllDevice();
  check_quiescent("CloseAllDevice");
  check_no_open_handles("CloseAllDevice");
}

std::vector<DeviceSpec> devices_from(Script &in) {
  std::vector<DeviceSpec> layout(1 + in.byte() % kMaxDevicesPerInput);
  for (DeviceSpec &d : layout) {
    const uint8_t f = in.byte();
    d.vendor = (f & 0x01) ? static_cast<uint16_t>(QK_VendorID ^ 0x0101) : QK_VendorID;
    d.product = (f & 0x02) ? static_cast<uint16_t>(QK_ProductID + 1) : QK_ProductID;
    d.product_string = (f & 0x04) ? 0 : 2;
    d.open_fails = (f & 0x08) != 0;
  }
  return layout;
}

}  // namespace
}  // namespace qkfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  qkfuzz::InInput in_input;
  qkfuzz::Script in(data, size);
  const std::vector<qkfuzz::DeviceSpec> layout = qkfuzz::devices_from(in);
  qkfuzz::HostileToken token(in, layout.size());
  qkfuzz::reset(layout, &token);
  qkfuzz::Driver(in).run();
  qkfuzz::reset({}, nullptr);
  return 0;
}
