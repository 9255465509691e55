#include "frame_layout.h"

namespace qksim {

namespace {

using namespace frame;

constexpr uint8_t kP1 = 1 << 1, kP2 = 1 << 2, kP3 = 1 << 3;  // parameter bytes left unused

struct Layout {
  uint8_t code;
  uint8_t unused_params;
  bool (*params_ok)(const Frame64 &);
  size_t (*data_end)(const Frame64 &);  // first data byte the command does not use
};

bool any(const Frame64 &) { return true; }
size_t no_data(const Frame64 &) { return kData; }
size_t full_data(const Frame64 &) { return kSize; }
size_t eight_bytes(const Frame64 &) { return kData + 8; }
size_t by_length(const Frame64 &f) { return kData + f[kParam2]; }
size_t by_length1(const Frame64 &f) { return kData + f[kParam1]; }

bool flag01(const Frame64 &f) { return f[kParam1] <= 1; }
bool key_index_ok(uint8_t i) { return i >= 1 && i <= kKeySlots; }

bool area_ok(const Frame64 &f) {
  size_t len = f[kParam1], offset = static_cast<size_t>(f[kParam2]) << 8 | f[kParam3];
  return len <= kDataSize && offset + len <= kDataAreaSize;
}
bool set_key_ok(const Frame64 &f) { return key_index_ok(f[kParam1]); }
size_t set_key_end(const Frame64 &f) { return kData + (f[kParam2] == 0 ? 32 : 16); }
bool hmac_ok(const Frame64 &f) { return key_index_ok(f[kParam1]) && f[kParam2] <= kDataSize; }
bool retry_ok(const Frame64 &f) { return f[kParam2] == 0 || f[kParam2] == 0x80; }
bool half_ok(const Frame64 &f) { return f[kParam3] <= 1; }
bool gen_ok(const Frame64 &f) { return f[kParam3] <= 6; }
bool load_ok(const Frame64 &f) { return f[kParam1] == kRsaSlot && f[kParam2] <= 1 && f[kParam3] <= 2; }
size_t load_end(const Frame64 &f) { return f[kParam3] == 2 ? kData + 8 : kSize; }
// Frames 0..3 name the slot, frames 4..6 carry the constant 1: both are 1.
bool rsa_op_ok(const Frame64 &f) { return f[kParam1] == kRsaSlot && f[kParam3] <= 6; }
size_t rsa_op_end(const Frame64 &f) {
  uint8_t i = f[kParam3];
  return i <= 1 ? kSize : i <= 3 ? kData + 8 : kData;
}
bool tdes_ok(const Frame64 &f) {
  return key_index_ok(f[kParam1]) && f[kParam2] <= kTdesChunkMax && f[kParam2] % 8 == 0;
}

constexpr Layout kLayouts[] = {
    {cmd::kRandom, kP1 | kP2 | kP3, any, no_data},
    {cmd::kLed, kP2 | kP3, flag01, no_data},
    {cmd::kRead, 0, area_ok, no_data},
    {cmd::kWrite, 0, area_ok, by_length1},
    {cmd::kSetKey, kP3, set_key_ok, set_key_end},
    {cmd::kSetUserPin, kP1 | kP2 | kP3, any, eight_bytes},
    {cmd::kHmacMd5, kP3, hmac_ok, by_length},
    {cmd::kVerifyPin, kP2 | kP3, flag01, eight_bytes},
    {cmd::kLogOff, kP2 | kP3, flag01, no_data},
    {cmd::kSerial, kP1 | kP2 | kP3, any, no_data},
    {cmd::kRetryCounts, kP3, retry_ok, no_data},
    {cmd::kPid, kP1 | kP2 | kP3, any, no_data},
    {cmd::kSessionKey, kP1 | kP2 | kP3, any, no_data},
    {cmd::kVersion, kP1 | kP2 | kP3, any, no_data},
    {cmd::kReadExtSerial, kP1 | kP2, half_ok, no_data},
    {cmd::kWriteExtSerial, kP1 | kP2, half_ok, full_data},
    {cmd::kRsaGenerate, kP1 | kP2, gen_ok, no_data},
    {cmd::kRsaLoad, 0, load_ok, load_end},
    {cmd::kRsaPublic, kP2, rsa_op_ok, rsa_op_end},
    {cmd::kRsaPrivate, kP2, rsa_op_ok, rsa_op_end},
    {cmd::kTdesEncrypt, kP3, tdes_ok, by_length},
    {cmd::kTdesDecrypt, kP3, tdes_ok, by_length},
};

const Layout *find(uint8_t code) {
  for (const Layout &l : kLayouts)
    if (l.code == code) return &l;
  return nullptr;
}

}  // namespace

bool params_valid(const Frame64 &f) {
  const Layout *l = find(f[kCode]);
  return l && l->params_ok(f);
}

bool layout_valid(const Frame64 &f) {
  const Layout *l = find(f[kCode]);
  if (!l || !l->params_ok(f)) return false;
  for (size_t p = kParam1; p <= kParam3; ++p)
    if ((l->unused_params >> p & 1) && f[p] != 0) return false;
  for (size_t i = l->data_end(f); i < kSize; ++i)
    if (f[i] != 0) return false;
  return true;
}

}  // namespace qksim
