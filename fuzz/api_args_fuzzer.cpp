// Text and length arguments of the API, and the PKCS#1 v1.5 block functions.
//
// The token here is well-behaved (every command succeeds), so every non-zero
// result of a call is the library refusing its arguments. The harness checks
// that such a refusal made no transfer and wrote no output; that handles the
// process has not opened get QK_ERR_NOT_OPEN (API) or QK_ERR_OPEN_FAILED
// (device layer, outside 0..31) without a transfer; and the properties of
// the PKCS#1 functions (result range, data moved to the front, nothing
// written on a refusal or past the result).
//
// Input: one byte that picks the model (bit 0: QK10) and whether a token is
// opened (bit 1: none), then calls, each an opcode and its arguments: texts
// as a length byte (0xFF: null pointer) and that many raw bytes, integers
// from a table of edge values or raw.
#include <limits.h>

#include <cstring>
#include <initializer_list>
#include <vector>

#include "buffers.h"
#include "fake_system.h"
#include "qktoken.h"
#include "script.h"
#include "token_model.h"

namespace qkfuzz {
namespace {

constexpr char kPidText[] = "0A0B0C0D";
constexpr unsigned char kPid[4] = {0x0A, 0x0B, 0x0C, 0x0D};
constexpr unsigned char kStatusOk = 0x8C;
constexpr unsigned char kStatusRefused = 0xFE;  // a QK10 does not know 0xA0

class GoodToken : public Token {
 public:
  explicit GoodToken(bool qk10) : qk10_(qk10), model_(kPid) { model_.reset(1); }

  int command(int dev, const unsigned char wire[kFrame]) override {
    model_.received(dev, wire);
    return static_cast<int>(kFrame);
  }
  int answer(int dev, unsigned char wire[kFrame], int) override {
    const bool refuse = qk10_ && model_.last(dev)[0] == 0xA0;
    wire[0] = refuse ? kStatusRefused : kStatusOk;
    model_.fill_data(dev, wire);
    model_.seal(dev, wire, static_cast<int>(kFrame), true);
    return static_cast<int>(kFrame);
  }
  void opened(int dev) override { model_.opened(dev); }

 private:
  bool qk10_;
  TokenModel model_;
};

// A text argument: its bytes live in an exact-size buffer with the zero.
class Text {
 public:
  explicit Text(Script &in) {
    const uint8_t n = in.byte();
    if (n == 0xFF) return;
    bytes_.resize(static_cast<std::size_t>(n % 48) + 1, 0);
    in.bytes(bytes_.data(), bytes_.size() - 1);
    null_ = false;
  }
  const char *get() const { return null_ ? nullptr : bytes_.data(); }

 private:
  std::vector<char> bytes_;
  bool null_ = true;
};

int integer(Script &in) {
  static constexpr int kEdges[] = {0,   1,   -1,  2,   7,   8,    9,    15,   16,       31,
                                   32,  33,  51,  52,  56,  59,   60,   61,   64,       100,
                                   117, 118, 120, 121, 127, 128,  129,  150,  1024,     2048,
                                   6084, 6143, 6144, 6145, 65535, 65536, INT_MAX, INT_MIN, 0x7FFF};
  const uint8_t b = in.byte();
  constexpr int kCount = static_cast<int>(sizeof kEdges / sizeof kEdges[0]);
  if (b < 0xC0) return kEdges[b % kCount];
  return in.i32();
}

struct Caller {
  Caller(Script &in, int open_handle) : in_(in), open_(open_handle) {}

  void run();

  // Mostly the open handle, else any integer.
  int handle() {
    const uint8_t b = in_.byte();
    if (b < 0x80 && open_ >= 0) return open_;
    return integer(in_);
  }

  bool opened(int h) const { return open_ >= 0 && h == open_; }

  // Pointer arguments are null now and then.
  bool null_arg() { return in_.byte() == 0xFF; }

  void reopen(int found) {
    int h = -1;
    open_ = found > 0 && qk_OpenToken(&h, kPidText, 1) == QK_OK ? h : -1;
  }

  // A refusal makes no transfer and writes no output; a handle this process
  // has not opened is refused with `not_open_code` first.
  void refused_cleanly(int rc, int h, std::initializer_list<const Out *> outs, const char *name,
                       int not_open_code) {
    if (!opened(h) && not_open_code != 0) {
      bool api_refuses = not_open_code == QK_ERR_NOT_OPEN;
      bool device_refuses = h < 0 || h >= QK_MAX_TOKENS;
      if ((api_refuses || device_refuses) && rc != not_open_code) fail("handle not refused", name);
    }
    if (rc == QK_OK) return;
    if (transfers() != before_) fail("a refused call made a transfer", name);
    for (const Out *o : outs) {
      if (!o->untouched()) fail("a refused call wrote an output", name);
    }
  }

  // The four RSA functions of the API, on a buffer of 128 bytes.
  void rsa(int (*call)(int, unsigned char *, int *, int), const char *name) {
    const int h = handle();
    const int mode = integer(in_);
    const int length = integer(in_);
    Out data(128);
    int n = length;
    int *len = null_arg() ? nullptr : &n;
    const int rc = call(h, data.data(), len, mode);
    refused_cleanly(rc, h, {&data}, name, QK_ERR_NOT_OPEN);
    if (rc != QK_OK && n != length) fail("refused RSA call changed *length", name);
    if (rc == QK_OK && (n < 0 || n > 128)) fail("RSA result length out of range", name);
  }

  // Both 3DES functions of the API, on a buffer of 256 bytes.
  void tdes(int (*call)(int, int, unsigned char *, int), const char *name) {
    const int h = handle();
    const int index = integer(in_);
    const int length = integer(in_);
    Out data(256);
    const bool fits = length >= 0 && length <= 256;
    refused_cleanly(call(h, index, fits ? data.data() : nullptr, length), h, {&data}, name, QK_ERR_NOT_OPEN);
  }

  // qk_SetKeyEx and qk_SetKey: the device layer takes 32 key bytes whatever
  // the text's length.
  void set_key(bool ex, const char *name) {
    const int h = handle();
    const int type = integer(in_);
    const int index = integer(in_);
    Text key(in_);
    std::vector<char> padded(48, 0);
    if (key.get() != nullptr) std::strncpy(padded.data(), key.get(), padded.size() - 1);
    const char *arg = key.get() != nullptr ? padded.data() : nullptr;
    const int rc = ex ? qk_SetKeyEx(h, type, index, arg) : qk_SetKey(h, index, arg);
    refused_cleanly(rc, h, {}, name, QK_ERR_NOT_OPEN);
  }

  void area(bool read, const char *name) {
    const int h = handle();
    const auto offset = static_cast<unsigned short>(integer(in_));
    const int length = integer(in_);
    Out buf(QK_DATA_AREA_SIZE);
    unsigned char *p = null_arg() ? nullptr : buf.data();
    const int rc = read ? qk_Read(h, offset, length, p) : qk_Write(h, offset, length, p);
    refused_cleanly(rc, h, {&buf}, name, QK_ERR_NOT_OPEN);
  }

  void unpadding() {
    const int block_length = in_.in_range(-2, 256);
    Out block(block_length > 0 ? static_cast<std::size_t>(block_length) : 1);
    in_.bytes(block.data(), block.size());
    const std::vector<unsigned char> original(block.data(), block.data() + block.size());
    Out dst(block.size());
    const int m = Unpadding_PKCS1(block.data(), block_length, dst.data());
    if (m < 0 || m > (block_length > 0 ? block_length : 0)) fail("result out of range", "Unpadding_PKCS1");
    if (std::memcmp(block.data(), original.data(), original.size()) != 0) fail("changed its input", "Unpadding_PKCS1");
    if (!dst.untouched(static_cast<std::size_t>(m))) fail("wrote past its result", "Unpadding_PKCS1");
    if (m > 0 && std::memcmp(dst.data(), original.data() + (block_length - m), static_cast<std::size_t>(m)) != 0) {
      fail("data are not the end of the block", "Unpadding_PKCS1");
    }
    // In place, as the decrypting API functions call it.
    std::vector<unsigned char> same(original);
    if (block_length > 0 && Unpadding_PKCS1(same.data(), block_length, same.data()) != m) {
      fail("in place gives another result", "Unpadding_PKCS1");
    }
  }

  void padding() {
    const int n = integer(in_);
    Out src(128), dst(128);
    in_.bytes(src.data(), src.size());
    const bool type1 = in_.byte() & 1;
    const int rc = type1 ? Padding_PKCS1_1(src.data(), n, dst.data()) : Padding_PKCS1_2(src.data(), n, dst.data());
    const bool valid = n >= 0 && n <= 117;
    if (!valid) {
      if (rc != -1 || !dst.untouched()) fail("refused n but wrote or did not return -1", "Padding_PKCS1");
      return;
    }
    if (rc != 128 || dst[0] != 0 || dst[1] != (type1 ? 1 : 2)) fail("bad block header", "Padding_PKCS1");
    const std::size_t sep = static_cast<std::size_t>(127 - n);
    for (std::size_t i = 2; i < sep; ++i) {
      if (type1 ? dst[i] != 0xFF : dst[i] == 0) fail("bad padding byte", "Padding_PKCS1");
    }
    if (dst[sep] != 0 || std::memcmp(dst.data() + sep + 1, src.data(), static_cast<std::size_t>(n)) != 0) {
      fail("separator or data misplaced", "Padding_PKCS1");
    }
    if (Unpadding_PKCS1(dst.data(), 128, dst.data()) != n) fail("round trip lost data", "Padding_PKCS1");
  }

  void helper();

  Script &in_;
  int open_;
  unsigned long before_ = 0;  // transfers before the current call
};

// One call: its name and what it does with the input.
struct Call {
  const char *name;
  void (*run)(Caller &c, const char *name);
};

// The opcode of a call is its position here (modulo the count): the seed
// corpus depends on the order.
constexpr Call kCalls[] = {
    {"qk_Verify",  // kind and PIN text
     [](Caller &c, const char *name) {
       const int h = c.handle();
       const auto kind = static_cast<unsigned>(integer(c.in_));
       const Text pin(c.in_);
       c.refused_cleanly(qk_Verify(h, kind, pin.get()), h, {}, name, QK_ERR_NOT_OPEN);
     }},
    {"qk_ResetPIN",
     [](Caller &c, const char *name) {
       const int h = c.handle();
       const Text pin(c.in_);
       c.refused_cleanly(qk_ResetPIN(h, pin.get()), h, {}, name, QK_ERR_NOT_OPEN);
     }},
    {"qk_ChangeUserPIN",
     [](Caller &c, const char *name) {
       const int h = c.handle();
       const Text old_pin(c.in_), new_pin(c.in_);
       c.refused_cleanly(qk_ChangeUserPIN(h, old_pin.get(), new_pin.get()), h, {}, name, QK_ERR_NOT_OPEN);
     }},
    {"qk_Read", [](Caller &c, const char *name) { c.area(true, name); }},
    {"qk_Write", [](Caller &c, const char *name) { c.area(false, name); }},
    {"qk_SetupToken",
     [](Caller &c, const char *name) {
       const int h = c.handle();
       unsigned char a[4];
       c.in_.bytes(a, 4);
       c.refused_cleanly(qk_SetupToken(h, a[0], a[1], a[2], a[3]), h, {}, name, QK_ERR_NOT_OPEN);
     }},
    {"qk_SetKeyEx", [](Caller &c, const char *name) { c.set_key(true, name); }},
    {"qk_SetKey", [](Caller &c, const char *name) { c.set_key(false, name); }},
    {"qk_HMAC_MD5",
     [](Caller &c, const char *name) {
       const int h = c.handle();
       const int index = integer(c.in_);
       const int length = integer(c.in_);
       Text message(c.in_);
       std::vector<char> padded(64, 0);
       if (message.get() != nullptr) std::strncpy(padded.data(), message.get(), padded.size() - 1);
       Out digest(16);
       const int rc = qk_HMAC_MD5(h, index, length, message.get() != nullptr ? padded.data() : nullptr,
                                  c.null_arg() ? nullptr : digest.data());
       c.refused_cleanly(rc, h, {&digest}, name, QK_ERR_NOT_OPEN);
     }},
    {"qk_GetSNEx",
     [](Caller &c, const char *name) {
       const int h = c.handle();
       const int room = integer(c.in_);
       Out out(130);  // the extended serial number has at most 120 bytes
       int length = room;
       char *p = c.null_arg() ? nullptr : out.text();
       const int rc = qk_GetSNEx(h, p, c.null_arg() ? nullptr : &length);
       c.refused_cleanly(rc, h, {&out}, name, QK_ERR_NOT_OPEN);
       if (rc != QK_OK && length != room) fail("refused qk_GetSNEx changed *length", name);
     }},
    {"qk_SetSNEx",
     [](Caller &c, const char *name) {
       const int h = c.handle();
       const int length = integer(c.in_);
       Out data(150);
       const int rc = qk_SetSNEx(h, c.null_arg() ? nullptr : data.text(), length);
       c.refused_cleanly(rc, h, {}, name, QK_ERR_NOT_OPEN);
     }},
    {"qk_RSAPublicEncrypt", [](Caller &c, const char *name) { c.rsa(qk_RSAPublicEncrypt, name); }},
    {"qk_RSAPrivateEncrypt", [](Caller &c, const char *name) { c.rsa(qk_RSAPrivateEncrypt, name); }},
    {"qk_RSAPublicDecrypt", [](Caller &c, const char *name) { c.rsa(qk_RSAPublicDecrypt, name); }},
    {"qk_RSAPrivateDecrypt", [](Caller &c, const char *name) { c.rsa(qk_RSAPrivateDecrypt, name); }},
    {"qk_TDesEncrypt", [](Caller &c, const char *name) { c.tdes(qk_TDesEncrypt, name); }},
    {"qk_TDesDecrypt", [](Caller &c, const char *name) { c.tdes(qk_TDesDecrypt, name); }},
    {"qk_RSAGenKey",
     [](Caller &c, const char *name) {
       const int h = c.handle();
       const int bits = integer(c.in_);
       Out pub(128), priv(128);
       const int rc = qk_RSAGenKey(h, bits, pub.data(), priv.data());
       c.refused_cleanly(rc, h, {&pub, &priv}, name, QK_ERR_NOT_OPEN);
     }},
    {"QK_Read/QK_Write",  // the device layer's length checks
     [](Caller &c, const char *name) {
       const int h = c.handle();
       const auto offset = static_cast<unsigned short>(integer(c.in_));
       const int length = integer(c.in_);
       Out buf(64);
       const int rc = c.in_.byte() & 1 ? QK_Read(h, offset, length, buf.data())
                                       : QK_Write(h, offset, length, buf.data());
       c.refused_cleanly(rc, h, {&buf}, name, QK_ERR_OPEN_FAILED);
     }},
    {"QK_MD5",
     [](Caller &c, const char *name) {
       const int h = c.handle();
       const int index = integer(c.in_);
       const int length = integer(c.in_);
       Out message(64), digest(16);
       const int rc = QK_MD5(h, index, length, message.data(), digest.data());
       c.refused_cleanly(rc, h, {&digest}, name, QK_ERR_OPEN_FAILED);
     }},
    {"QK_GetSNEx",
     [](Caller &c, const char *name) {
       const int h = c.handle();
       const int length = integer(c.in_);
       Out out(130);
       int n = length;
       const int rc = QK_GetSNEx(h, out.data(), &n);
       c.refused_cleanly(rc, h, {&out}, name, QK_ERR_OPEN_FAILED);
       if (rc == QK_OK && (n < 0 || n > 120 || n > length || !out.untouched(static_cast<std::size_t>(n)))) {
         fail("QK_GetSNEx result length", name);
       }
     }},
    {"QK_SetSNEx",
     [](Caller &c, const char *name) {
       const int h = c.handle();
       const int length = integer(c.in_);
       Out data(150);
       c.refused_cleanly(QK_SetSNEx(h, data.data(), length), h, {}, name, QK_ERR_OPEN_FAILED);
     }},
    {"QK_TDESCompute",
     [](Caller &c, const char *name) {
       const int h = c.handle();
       const int index = integer(c.in_);
       const int length = integer(c.in_);
       Out data(256);
       const bool fits = length >= 0 && length <= 256;
       const int rc = QK_TDESCompute(h, c.in_.byte() & 1 ? 0xA8 : 0xA9, static_cast<unsigned char>(index),
                                     fits ? data.data() : nullptr, length);
       c.refused_cleanly(rc, h, {&data}, name, QK_ERR_OPEN_FAILED);
     }},
    {"QK_SetKeyEx",
     [](Caller &c, const char *name) {
       const int h = c.handle();
       const int type = integer(c.in_);
       const int index = integer(c.in_);
       Out key(32);
       c.refused_cleanly(QK_SetKeyEx(h, type, index, key.data()), h, {}, name, QK_ERR_OPEN_FAILED);
     }},
    {"QK_RSACompute",
     [](Caller &c, const char *name) {
       const int h = c.handle();
       const int length = integer(c.in_);
       Out data(128);
       const int rc = QK_RSACompute(h, c.in_.byte() & 1 ? 0xA6 : 0xA7, 1, data.data(), length);
       c.refused_cleanly(rc, h, {&data}, name, QK_ERR_OPEN_FAILED);
     }},
    {"Unpadding_PKCS1", [](Caller &c, const char *) { c.unpadding(); }},
    {"Padding_PKCS1", [](Caller &c, const char *) { c.padding(); }},
    {"qk_FindToken",
     [](Caller &c, const char *) {
       int count = -7;
       Text pid(c.in_);
       qk_FindToken(pid.get(), c.null_arg() ? nullptr : &count);
       if (count != -7) c.reopen(count);  // a discovery ran and closed the token
     }},
    {"qk_OpenToken",
     [](Caller &c, const char *name) {
       int h = -7;
       Text pid(c.in_);
       const int index = integer(c.in_);
       const int rc = qk_OpenToken(c.null_arg() ? nullptr : &h, pid.get(), index);
       if (rc != QK_OK && h != -7 && h != -1) fail("failed qk_OpenToken wrote the handle", name);
       if (rc == QK_OK) {
         c.open_ = h;
       } else if (transfers() != c.before_) {
         c.reopen(1);  // a token with another PID is left closed
       }
     }},
    {"helpers", [](Caller &c, const char *) { c.helper(); }},
};
constexpr std::size_t kCallCount = sizeof kCalls / sizeof kCalls[0];
static_assert(kCallCount >= 30, "the seed corpus uses opcodes 0..29: calls are added at the end only");

// The helpers of the API that take no handle, picked by one more byte.
constexpr Call kHelpers[] = {
    {"UniCode2String",  // 16-bit units up to a zero unit or 1024 of them
     [](Caller &c, const char *) {
       const std::size_t units = static_cast<std::size_t>(c.in_.in_range(0, 1100));
       std::vector<unsigned char> buf(2 * units + 2, 0);
       c.in_.bytes(buf.data(), 2 * units);
       if (units >= 1024) buf.resize(2048);  // 1024 units are the most it reads
       UniCode2String(buf.data());
     }},
    {"a2i",
     [](Caller &c, const char *name) {
       const auto ch = static_cast<char>(c.in_.byte());
       const int v = a2i(ch);
       char out[2];
       i2aHex(static_cast<unsigned char>(v), out);
       if (v < 0 || v > 15) fail("a2i out of range", name);
     }},
    {"TDesDecrypt2",  // rounds the length up to whole blocks
     [](Caller &c, const char *name) {
       const int length = c.in_.in_range(-8, 64);
       const std::size_t room = length > 0 ? static_cast<std::size_t>((length + 7) / 8 * 8) : 1;
       Out in(room), out(room);
       unsigned char key[16];
       c.in_.bytes(key, sizeof key);
       TDesDecrypt2(in.data(), out.data(), length, key);
       if (length <= 0 && !out.untouched()) fail("wrote for a length of 0 or less", name);
     }},
    {"CheckOpen",
     [](Caller &c, const char *name) {
       const int h = integer(c.in_);
       const auto pid = static_cast<uint32_t>(integer(c.in_));
       // Rows exist only for handles 0..31; nothing may be touched for others.
       if ((h < 0 || h >= QK_MAX_TOKENS) && (CheckOpen(h, pid) != -1 || CheckThread(h, pid) != -1)) {
         fail("registry accepted a handle outside 0..31", name);
       }
     }},
};

void Caller::helper() {
  const Call &h = kHelpers[in_.byte() % (sizeof kHelpers / sizeof kHelpers[0])];
  h.run(*this, h.name);
}

void Caller::run() {
  while (!in_.empty()) {
    const Call &call = kCalls[in_.byte() % kCallCount];
    before_ = transfers();
    call.run(*this, call.name);
    check_quiescent(call.name);
  }
}


}  // namespace
}  // namespace qkfuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  qkfuzz::InInput in_input;
  qkfuzz::Script in(data, size);
  const uint8_t setup = in.byte();
  qkfuzz::GoodToken token((setup & 1) != 0);
  qkfuzz::reset({qkfuzz::DeviceSpec{QK_VendorID, QK_ProductID, 2, false}}, &token);
  int handle = -1;
  int count = 0;
  if (qk_FindToken(qkfuzz::kPidText, &count) != QK_OK || count != 1) {
    qkfuzz::fail("the well-behaved token was not found", "qk_FindToken");
  }
  if ((setup & 2) == 0 && qk_OpenToken(&handle, qkfuzz::kPidText, 1) != QK_OK) {
    qkfuzz::fail("the well-behaved token did not open", "qk_OpenToken");
  }
  qkfuzz::Caller(in, handle).run();
  CloseAllDevice();
  qkfuzz::check_quiescent("CloseAllDevice");
  qkfuzz::reset({}, nullptr);
  return 0;
}
