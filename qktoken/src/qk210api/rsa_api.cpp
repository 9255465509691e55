// RSA with the 1024-bit key pair of slot 1: key generation and loading, and
// the four operations with or without PKCS#1 v1.5 formatting on the host.

#include <cstring>

#include "internal.h"
#include "protocol.h"
#include "qk210api/pkcs1.h"
#include "qk210api/registry.h"
#include "qktoken.h"
#include "wiped.h"

namespace {

using qk::api::kMaxPkcs1Data;
using qk::api::kRsaBlockBytes;

constexpr int kRsaSlot = 1;
constexpr int kSupportedBits = 1024;
constexpr int kPublicPart = 0;
constexpr int kPrivatePart = 1;

enum Mode { kModePkcs1 = 1, kModeRaw = 2 };

bool valid_mode(int mode) { return mode == kModePkcs1 || mode == kModeRaw; }

using Padding = int (*)(const unsigned char *, int, unsigned char *);
using Compute = int (*)(int, unsigned char, unsigned char *, int);

struct EncryptKind {
  Padding pad;
  Compute compute;
  bool clear_length_on_failure;
};

constexpr EncryptKind kPublicEncrypt{Padding_PKCS1_2, QK_RSAPubCompute, false};
constexpr EncryptKind kPrivateEncrypt{Padding_PKCS1_1, QK_RSAPriCompute, true};

// Encryption checks the mode before the length.
int rsa_encrypt(const EncryptKind &kind, int handle, unsigned char *data, int *length, int mode) {
  if (!qk::api::caller_registered(handle)) return QK_ERR_NOT_OPEN;
  if (!valid_mode(mode)) return QK_ERR_INVALID_PARAMETER;
  if (data == nullptr || length == nullptr) return QK_ERR_INVALID_PARAMETER;
  const int n = *length;
  if (mode == kModeRaw) {
    if (n != kRsaBlockBytes) return QK_ERR_DATA_LENGTH;
    return kind.compute(handle, kRsaSlot, data, kRsaBlockBytes);
  }
  if (n < 1 || n > kMaxPkcs1Data) return QK_ERR_DATA_LENGTH;
  // Only the random padding can fail; a weaker block is never sent instead.
  if (kind.pad(data, n, data) != kRsaBlockBytes) return QK_ERR_NOT_SUPPORTED;
  const int rc = kind.compute(handle, kRsaSlot, data, kRsaBlockBytes);
  if (rc != QK_OK) {
    if (kind.clear_length_on_failure) *length = 0;
    return rc;
  }
  *length = kRsaBlockBytes;
  return QK_OK;
}

// Decryption checks the length before the mode.
int rsa_decrypt(Compute compute, int handle, unsigned char *data, int *length, int mode) {
  if (!qk::api::caller_registered(handle)) return QK_ERR_NOT_OPEN;
  if (data == nullptr || length == nullptr) return QK_ERR_INVALID_PARAMETER;
  if (*length != kRsaBlockBytes) return QK_ERR_DATA_LENGTH;
  if (!valid_mode(mode)) return QK_ERR_INVALID_PARAMETER;
  const int rc = compute(handle, kRsaSlot, data, kRsaBlockBytes);
  if (rc != QK_OK) return rc;
  if (mode == kModePkcs1) *length = Unpadding_PKCS1(data, kRsaBlockBytes, data);
  return QK_OK;
}

}  // namespace

extern "C" {

QK_EXPORT int qk_RSAGenKey(int handle, int bits, unsigned char publicKey[128],
                           unsigned char privateKey[128]) {
  if (!qk::api::caller_registered(handle)) return QK_ERR_NOT_OPEN;
  if (bits != kSupportedBits) return QK_ERR_NOT_SUPPORTED;
  if (publicKey == nullptr || privateKey == nullptr) return QK_ERR_INVALID_PARAMETER;
  qk::Wiped<qk::kRecordSize> record;
  const int rc = QK_GenRSAKey(handle, kSupportedBits, record.data());
  if (rc == QK_OK) {
    std::memcpy(publicKey, record.data() + qk::kRecordPublic, kRsaBlockBytes);
    std::memcpy(privateKey, record.data() + qk::kRecordPrivate, kRsaBlockBytes);
  }
  return rc;
}

// The private part is loaded even after a failed public load, but the first
// failure is what the caller hears about. Both parts are one operation, so
// that no other load can leave the slot with a pair of two owners.
QK_EXPORT int qk_RSASetKey(int handle, int /*ignored*/, unsigned char *publicKey,
                           unsigned char *privateKey) {
  if (!qk::api::caller_registered(handle)) return QK_ERR_NOT_OPEN;
  if (publicKey == nullptr) return QK_ERR_INVALID_PARAMETER;
  const qk::OperationHold hold(handle);
  if (hold.error() != 0) return hold.error();
  const int public_rc = QK_SetRSAKey(handle, kRsaSlot, kPublicPart, publicKey, kRsaBlockBytes);
  if (privateKey == nullptr) return public_rc;
  const int private_rc =
      QK_SetRSAKey(handle, kRsaSlot, kPrivatePart, privateKey, kRsaBlockBytes);
  return public_rc != QK_OK ? public_rc : private_rc;
}

QK_EXPORT int qk_RSAPublicEncrypt(int handle, unsigned char *data, int *length, int mode) {
  return rsa_encrypt(kPublicEncrypt, handle, data, length, mode);
}

QK_EXPORT int qk_RSAPrivateEncrypt(int handle, unsigned char *data, int *length, int mode) {
  return rsa_encrypt(kPrivateEncrypt, handle, data, length, mode);
}

QK_EXPORT int qk_RSAPublicDecrypt(int handle, unsigned char *data, int *length, int mode) {
  return rsa_decrypt(QK_RSAPubCompute, handle, data, length, mode);
}

QK_EXPORT int qk_RSAPrivateDecrypt(int handle, unsigned char *data, int *length, int mode) {
  return rsa_decrypt(QK_RSAPriCompute, handle, data, length, mode);
}

}  // extern "C"
