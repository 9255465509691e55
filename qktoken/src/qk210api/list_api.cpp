// qk_ListTokens: the argument checks and the API's discovery set-up around
// the device layer's list.

#include "internal.h"
#include "qk210api/registry.h"
#include "qktoken.h"

extern "C" QK_EXPORT int qk_ListTokens(struct qk_token_info *list, int max, int *count) {
  if (count == nullptr || max < 0) return QK_ERR_INVALID_PARAMETER;
  if (list == nullptr && max > 0) return QK_ERR_INVALID_PARAMETER;
  if (const int rc = qk::api::prepare_discovery()) return rc;
  return qk::list_devices(list, max, count);
}
