#include "load_setup.h"

#include <algorithm>

#include "api_test_support.h"
#include "load_loop.h"
#include "qktoken.h"

namespace reliability {

int prepare_token(int *handle) {
  int count = 0;
  int rc = qk_FindToken(apitest::kPidText, &count);
  if (rc != QK_OK || count != 1) return rc != QK_OK ? rc : -1;
  rc = qk_OpenToken(handle, apitest::kPidText, 1);
  if (rc == QK_OK) rc = qk_Verify(*handle, QK_PIN_SO, apitest::kSoPinText);
  if (rc == QK_OK) rc = qk_SetKey(*handle, kHmacSlot, kHmacKey);
  return rc;
}

bool regions_hold_last_round(const qksim::TokenState &state, int regions, int rounds,
                             std::string *mismatch) {
  for (int region = 0; region < regions; ++region) {
    unsigned char last[kRegionBytes];
    region_bytes(region, rounds - 1, last);
    if (!std::equal(last, last + kRegionBytes, state.data_area.begin() + region * kRegionBytes)) {
      *mismatch = "region " + std::to_string(region);
      return false;
    }
  }
  return true;
}

}  // namespace reliability
