/*
 * Puts a token into the state the workloads need, runs operation rounds on threads and checks the
 * data area afterwards. prepare_operations_token builds on prepare_token and hands out the modulus
 * that the threads later use to check RSA results. The final check regenerates the expected bytes
 * with region_bytes, so nothing has to be recorded during the run.
 */
#include "load_setup.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <pthread.h>

#include <algorithm>

#include "api_test_support.h"
#include "load_loop.h"
#include "qktoken.h"

namespace reliability {

int prepare_token(int *handle) {
  int count = 0;
  int rc = qk_FindToken(apitest::kPidText, &count);
  // A successful search that finds no token, or several, has no library code to report and returns
  // -1.
  if (rc != QK_OK || count != 1) return rc != QK_OK ? rc : -1;
  rc = qk_OpenToken(handle, apitest::kPidText, 1);
  // Each step runs only if the one before succeeded. A failure after the open leaves the token
  // open, with its handle in *handle.
  if (rc == QK_OK) rc = qk_Verify(*handle, QK_PIN_SO, apitest::kSoPinText);
  if (rc == QK_OK) rc = qk_SetKey(*handle, kHmacSlot, kHmacKey);
  return rc;
}

namespace {

// A 1024-bit key pair from OpenSSL: modulus and private exponent, most
// significant byte first.
bool make_key_pair(Modulus *n_out, Modulus *d_out) {
  EVP_PKEY *pkey = EVP_RSA_gen(1024);
  BIGNUM *n = nullptr, *d = nullptr;
  // The chain stops at the first failure, and the free calls below accept null, so one cleanup
  // path serves every outcome. BN_bn2binpad adds leading zeros, which keeps a shorter exponent at
  // the full kRsaBytes.
  const bool ok = pkey != nullptr && EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_N, &n) == 1 &&
                  EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_RSA_D, &d) == 1 &&
                  BN_bn2binpad(n, n_out->data(), kRsaBytes) == kRsaBytes &&
                  BN_bn2binpad(d, d_out->data(), kRsaBytes) == kRsaBytes;
  BN_free(n);
  BN_clear_free(d);
  EVP_PKEY_free(pkey);
  return ok;
}

// One thread's arguments and result. The modulus is borrowed and must outlive the thread; rc and
// error are read only after the join.
struct OperationJob {
  int handle;
  int actor;
  int rounds;
  const Modulus *modulus;
  int rc = -1;
  std::string error;
};

void *run_operation_job(void *arg) {
  auto *job = static_cast<OperationJob *>(arg);
  job->rc = run_operations(job->handle, job->actor, job->rounds, *job->modulus, &job->error);
  return nullptr;
}

}  // namespace

int prepare_operations_token(int *handle, Modulus *modulus) {
  int rc = prepare_token(handle);
  if (rc != QK_OK) return rc;
  Modulus d{};
  if (!make_key_pair(modulus, &d)) return -1;
  rc = qk_RSASetKey(*handle, 0, modulus->data(), d.data());
  // Wiped before rc is looked at, so the private exponent is cleared even when the token refused
  // the key.
  OPENSSL_cleanse(d.data(), d.size());
  char key_text[kTdesKey.size() + 1] = {};  // the key is text to the API: it ends at a zero
  std::copy(kTdesKey.begin(), kTdesKey.end(), key_text);
  if (rc == QK_OK) rc = qk_SetKeyEx(*handle, QK_KEY_TDES, kTdesSlot, key_text);
  return rc;
}

std::vector<std::string> run_operation_threads(int handle, int first_actor, int threads, int rounds,
                                               const Modulus &modulus) {
  std::vector<OperationJob> jobs;
  // All jobs are added before the first thread starts, because the threads keep pointers into the
  // vector and growing it could move them.
  for (int i = 0; i < threads; ++i) jobs.push_back(OperationJob{handle, first_actor + i, rounds, &modulus, -1, {}});
  std::vector<pthread_t> ids(static_cast<std::size_t>(threads));
  std::vector<std::string> errors;
  int started = 0;
  for (; started < threads; ++started) {
    if (pthread_create(&ids[static_cast<std::size_t>(started)], nullptr, run_operation_job,
                       &jobs[static_cast<std::size_t>(started)]) != 0) {
      errors.push_back("pthread_create failed");
      break;
    }
  }
  // Joins only the threads that exist: if the third create fails, started is 2 and ids 0 and 1 are
  // joined.
  for (int i = 0; i < started; ++i) pthread_join(ids[static_cast<std::size_t>(i)], nullptr);
  for (int i = 0; i < started; ++i) {
    const OperationJob &job = jobs[static_cast<std::size_t>(i)];
    if (job.rc != QK_OK) errors.push_back(job.error);
  }
  return errors;
}

bool regions_hold_last_round(const qksim::TokenState &state, int regions, int rounds,
                             std::string *mismatch) {
  for (int region = 0; region < regions; ++region) {
    unsigned char last[kRegionBytes];
    // Rounds count from 0, so after 80 rounds the bytes of round 79 remain.
    region_bytes(region, rounds - 1, last);
    if (!std::equal(last, last + kRegionBytes, state.data_area.begin() + region * kRegionBytes)) {
      *mismatch = "region " + std::to_string(region);
      return false;
    }
  }
  return true;
}

}  // namespace reliability
