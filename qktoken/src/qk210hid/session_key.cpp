// Session key exchange (command 0xA0): the token sends its session key
// wrapped under the transport key that it shares with the library.
#include "internal.h"
#include "qk210hid/device_table.h"
#include "qk210hid/frame.h"
#include "qk210hid/session_key.h"
#include "qk210hid/settings.h"
#include "qk210hid/transport.h"
#include "qktoken.h"

namespace qk {

int session_key_exchange(int handle, SessionKeySpan key, bool *answered) {
  *answered = false;
  Frame command(cmd::kSessionKey);
  Frame response;
  const int rc = exchange(handle, command, response);
  if (rc != QK_OK) return rc;
  *answered = true;
  // Without the transport key the session key cannot be unwrapped, and a key
  // unwrapped under any other key would be wrong.
  if (!settings_have_transport_key()) return QK_ERR_OPEN_FAILED;
  TDesDecrypt2(response.data() + kDataOffset, response.data() + kDataOffset,
               static_cast<int>(kSessionKeySize), g_CommPassword);
  response.get_data(key.data(), kSessionKeySize);
  return QK_OK;
}

}  // namespace qk

extern "C" int QK_GetSessionKey3(int handle, unsigned char key[16]) {
  if (!qk::handle_in_table(handle)) return QK_ERR_OPEN_FAILED;
  if (key == nullptr) return QK_ERR_INVALID_PARAMETER;
  const qk::OperationHold hold(handle);
  if (hold.error() != 0) return hold.error();
  bool answered = false;
  return qk::session_key_exchange(handle, qk::SessionKeySpan(key, qk::kSessionKeySize), &answered);
}
