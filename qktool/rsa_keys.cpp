/*
 * Turns the 128-byte RSA numbers of a token into OpenSSL keys and key files, and brings host-side
 * keys and messages into the form the token works with. A modulus becomes an EVP_PKEY, which is
 * then written as PEM or DER or used for a raw public operation; the ssh form is put together byte
 * by byte instead. Private keys are checked for type, size and exponent before their numbers are
 * exported. Messages are hashed as a stream and wrapped in a DigestInfo. OpenSSL objects sit in
 * owning pointers, so a thrown Failure frees them.
 */
#include "rsa_keys.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string_view>

#include "common/rsa_modulus.h"
#include "exit_status.h"

namespace qktool {
namespace {

// The freeing function is part of the type, so each alias below is tied to its own OpenSSL free
// and the pointer carries no deleter state.
template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T *p) const { Free(p); }
};
using Bn = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using SecretBn = std::unique_ptr<BIGNUM, Deleter<BN_clear_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM_free>>;
using Sig = std::unique_ptr<X509_SIG, Deleter<X509_SIG_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;

constexpr std::string_view kSshKeyType = "ssh-rsa";
// 8 * 128 = 1024; read_private_key() takes no other size.
constexpr int kKeyBits = 8 * static_cast<int>(kRsaBytes);

[[noreturn]] void openssl_failed(const std::string &what) {
  throw Failure(kExitDevice, what + ": OpenSSL failed");
}

// Works in two stages: a parameter builder collects n and e, then EVP_PKEY_fromdata makes a key of
// them. The builder only refers to the pushed BIGNUMs until OSSL_PARAM_BLD_to_param has run, so
// modulus and exponent must live past that call.
Pkey public_key(const unsigned char n[kRsaBytes]) {
  Bn modulus(BN_bin2bn(n, static_cast<int>(kRsaBytes), nullptr));
  Bn exponent(BN_new());
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!modulus || !exponent || !bld || BN_set_word(exponent.get(), qkcommon::kPublicExponent) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()) != 1) {
    openssl_failed("building the public key");
  }
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY *key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) != 1) {
    openssl_failed("building the public key");
  }
  return Pkey(key);
}

// The data pointer belongs to the BIO and goes with it, so the caller keeps the BIO alive until
// this returns.
Bytes bio_contents(BIO *bio) {
  char *data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return Bytes(reinterpret_cast<const unsigned char *>(data), static_cast<std::size_t>(n));
}

// RFC 4253, 6.6: string "ssh-rsa", mpint e, mpint n; mpints keep a leading
// zero byte when their top bit is set.
void put_string(std::string &out, std::string_view s) {
  // The length goes first as four bytes, most significant byte first: "ssh-rsa" has 7 characters
  // and gets 00 00 00 07.
  const auto n = static_cast<uint32_t>(s.size());
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
  out.append(s);
}

// Leading zero bytes are dropped first, then one is put back if the top bit would make the number
// read as negative. 01 00 01 stays three bytes; a 128-byte modulus starting with C5 becomes 129.
// Zero gives an empty string.
std::string mpint(const unsigned char *p, std::size_t n) {
  while (n > 0 && *p == 0) ++p, --n;
  std::string v;
  if (n > 0 && (*p & 0x80)) v += '\0';
  v.append(reinterpret_cast<const char *>(p), n);
  return v;
}

Bytes ssh_public_key(const unsigned char n[kRsaBytes], const std::string &comment) {
  // 65537, most significant byte first; it has to agree with qkcommon::kPublicExponent, which
  // public_key() uses for the other forms.
  const unsigned char e[] = {0x01, 0x00, 0x01};
  std::string blob;
  put_string(blob, kSshKeyType);
  put_string(blob, mpint(e, sizeof e));
  put_string(blob, mpint(n, kRsaBytes));
  // Base64 makes 4 characters of every 3 bytes begun, and EVP_EncodeBlock adds a terminating zero,
  // hence the + 1. With a 129-byte mpint n the blob is 11 + 7 + 133 = 151 bytes, so 4 * 51 + 1 =
  // 205.
  std::string b64(4 * ((blob.size() + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(b64.data()),
                                  reinterpret_cast<const unsigned char *>(blob.data()),
                                  static_cast<int>(blob.size()));
  // The returned length leaves out the terminating zero, so this cuts it off: 204 characters in
  // the example above.
  b64.resize(static_cast<std::size_t>(len));
  const std::string line = std::string(kSshKeyType) + " " + b64 + " " + comment + "\n";
  return Bytes(reinterpret_cast<const unsigned char *>(line.data()), line.size());
}

const EVP_MD *chosen_digest(const Invocation &inv) {
  const std::string *name = inv.value(Opt::kHash);
  // The fixed list decides, not OpenSSL's own table, so a digest OpenSSL knows under another name
  // is still refused. The lookup can give null if OpenSSL lacks the digest; digest_info_of_input()
  // checks for that.
  for (const char *known : {"sha1", "sha256", "sha384", "sha512"}) {
    if (*name == known) return EVP_get_digestbyname(known);
  }
  usage_error("--hash must be sha1, sha256, sha384 or sha512");
}

// A key whose exponent cannot be read counts as having another one, so the caller refuses it.
bool exponent_is_65537(const EVP_PKEY *key) {
  BIGNUM *e = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e) != 1) return false;
  const Bn owned(e);
  return BN_is_word(e, qkcommon::kPublicExponent) == 1;
}

// Writes the number right-aligned into exactly kRsaBytes bytes, so out must hold that many. Both n
// and the private exponent d pass through here, which is why the BIGNUM copy is wiped when freed.
void export_number(const EVP_PKEY *key, const char *name, Bytes &out) {
  BIGNUM *v = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &v) != 1) openssl_failed("reading the key");
  const SecretBn owned(v);
  // BN_bn2binpad fills up with leading zero bytes: a d of 127 bytes gets one in front. It returns
  // -1 for a number that does not fit.
  if (BN_bn2binpad(v, out.data(), static_cast<int>(kRsaBytes)) != static_cast<int>(kRsaBytes)) {
    openssl_failed("reading the key");
  }
}

}  // namespace

KeyFormat key_format(const Invocation &inv) {
  const std::string *f = inv.value(Opt::kFormat);
  if (f == nullptr || *f == "pem") return KeyFormat::kPem;
  if (*f == "der") return KeyFormat::kDer;
  if (*f == "ssh") return KeyFormat::kSsh;
  usage_error("--format must be pem, der or ssh");
}

Bytes encode_public_key(const unsigned char n[kRsaBytes], KeyFormat format, const std::string &comment) {
  // The ssh form needs only the modulus bytes, so no OpenSSL key is built for it.
  if (format == KeyFormat::kSsh) return ssh_public_key(n, comment);
  const Pkey key = public_key(n);
  Bio bio(BIO_new(BIO_s_mem()));
  const int ok = !bio ? 0
                 : format == KeyFormat::kPem ? PEM_write_bio_PUBKEY(bio.get(), key.get())
                                             : i2d_PUBKEY_bio(bio.get(), key.get());
  if (ok != 1) openssl_failed("writing the public key");
  return bio_contents(bio.get());
}

void public_operation(const unsigned char n[kRsaBytes], const unsigned char block[kRsaBytes],
                      unsigned char out[kRsaBytes]) {
  const Pkey key = public_key(n);
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  // OpenSSL takes this as the room in out and sets it to the length written; with no padding the
  // result must fill the whole modulus size.
  std::size_t out_len = kRsaBytes;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), out, &out_len, block, kRsaBytes) != 1 || out_len != kRsaBytes) {
    openssl_failed("the public operation");
  }
}

void read_private_key(const Bytes &pem, PrivateKeyParts &parts) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) openssl_failed("reading the key");
  // An encrypted key makes OpenSSL ask for its passphrase on the terminal.
  const Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) usage_error("the input is not a PEM private key (or its passphrase is wrong)");
  // The type is checked before the size, so that a key of another kind is not reported as an RSA
  // key of the wrong length.
  if (EVP_PKEY_is_a(key.get(), "RSA") != 1) usage_error("the key is not an RSA key");
  if (EVP_PKEY_get_bits(key.get()) != kKeyBits) {
    usage_error("the token holds 1024-bit keys; this one has " + std::to_string(EVP_PKEY_get_bits(key.get())) +
                " bits");
  }
  if (!exponent_is_65537(key.get())) usage_error("the token's keys have the public exponent 65537; this one has another");
  // parts is written only after every check has passed; a refused key leaves it as it was.
  export_number(key.get(), OSSL_PKEY_PARAM_RSA_N, parts.n);
  export_number(key.get(), OSSL_PKEY_PARAM_RSA_D, parts.d);
}

Bytes digest_info_of_input(const Invocation &inv) {
  const EVP_MD *md = chosen_digest(inv);
  const MdCtx ctx(EVP_MD_CTX_new());
  if (md == nullptr || !ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) openssl_failed("hashing the message");
  stream_input(inv, "the message", [&](const unsigned char *p, std::size_t n) {
    if (EVP_DigestUpdate(ctx.get(), p, n) != 1) openssl_failed("hashing the message");
  });
  // Room for the longest digest OpenSSL has; digest_len then says how much is used, such as 32
  // bytes for sha256.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &digest_len) != 1) openssl_failed("hashing the message");
  Sig sig(X509_SIG_new());
  X509_ALGOR *alg = nullptr;
  ASN1_OCTET_STRING *octets = nullptr;
  if (!sig) openssl_failed("encoding the digest");
  // alg and octets point into sig and stay owned by it, so they are filled in place and not freed
  // here.
  X509_SIG_getm(sig.get(), &alg, &octets);
  // The algorithm's parameters are an explicit ASN.1 NULL, not left out. The signature covers
  // these bytes, so a verifier that rebuilds the DigestInfo must get the same encoding.
  if (X509_ALGOR_set0(alg, OBJ_nid2obj(EVP_MD_get_type(md)), V_ASN1_NULL, nullptr) != 1 ||
      ASN1_OCTET_STRING_set(octets, digest, static_cast<int>(digest_len)) != 1) {
    openssl_failed("encoding the digest");
  }
  // The first call, without a buffer, only measures: 51 bytes for sha256, 19 of them before the
  // digest.
  const int n = i2d_X509_SIG(sig.get(), nullptr);
  if (n <= 0) openssl_failed("encoding the digest");
  Bytes out(static_cast<std::size_t>(n));
  // i2d_X509_SIG moves the pointer it is given past the bytes written, so it gets a copy of out's
  // start.
  unsigned char *at = out.data();
  if (i2d_X509_SIG(sig.get(), &at) != n) openssl_failed("encoding the digest");
  return out;
}

}  // namespace qktool
