// The editor's sequence of library calls. Every step prints its outcome; the
// first failure of the main sequence ends the run with the library's code.
// From the SO login on, every way out logs the token off (session.h).

#include "sequence.h"

#include <qktoken.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>

#include "display.h"
#include "session.h"

int g_hToken = -1;

namespace {

// Where the data area is rewritten, and with what.
constexpr unsigned short kDataOffset = 200;
constexpr int kDataLength = 800;
constexpr char kDemoWord[] = "HELLO";  // five letters and the zero byte
constexpr int kRandomLength = 16;
constexpr int kKeyNumber = 1;

const EditorSettings *g_settings = nullptr;

// Set: the run ends with this exit status.
using Outcome = std::optional<int>;
constexpr Outcome kGoOn = std::nullopt;

// A failed step of the main sequence: its message, the error report, and
// the code as exit status. The token is logged off before the report waits.
Outcome failed(const char *message, int code) {
  print_line(message);
  end_session();
  return static_cast<int>(ShowErrInfo(static_cast<unsigned int>(code)));
}

Outcome find_and_open(const char *product_id) {
  int count = 0;
  if (const int rc = qk_FindToken(product_id, &count); rc != 0) return failed("Find ERR", rc);
  std::printf("Find %d key!!!\n", count);
  // The last token found.
  if (const int rc = qk_OpenToken(&g_hToken, product_id, count); rc != 0) {
    return failed("Open ERR", rc);
  }
  std::printf("Open NO.%d Success!\n", count);
  return kGoOn;
}

Outcome login_and_identify(const char *so_pin, unsigned char *data, std::size_t size) {
  // Also a failed verification ends with a log-off: its answer may have been
  // lost after the token took the PIN.
  begin_session(g_hToken);
  if (const int rc = qk_Verify(g_hToken, QK_PIN_SO, so_pin); rc != 0) {
    return failed("Login S_User ERR..", rc);
  }
  print_line("Login S_User Success!!!");

  unsigned char serial[8] = {};
  if (const int rc = qk_GetSN(g_hToken, serial); rc != 0) return failed("Get HDid ERR", rc);
  print_line("The SN is : ");
  ShowBinHex(serial, sizeof serial);

  std::memset(data, 0, size);
  if (const int rc = qk_GenRandom(g_hToken, data); rc != 0) return failed("Get Random ERR", rc);
  ShowBinHex(data, kRandomLength);
  return kGoOn;
}

Outcome turn_on_led() {
  if (const int rc = qk_TurnOnLED(g_hToken); rc != 0) return failed("TurnOn LED ERR", rc);
  print_line("TurnOn LED Success!!!");
  return kGoOn;
}

Outcome blink_led() {
  if (Outcome end = turn_on_led()) return end;
  if (const int rc = qk_TurnOffLED(g_hToken); rc != 0) return failed("TurnOff LED ERR", rc);
  print_line("TurnOff LED Success!!!");
  print_line("  Read   Write   SetKey  ");
  return kGoOn;
}

// Reads bytes 200 to 999 of the data area and writes them back with the
// demonstration word in front.
Outcome rewrite_data_area(unsigned char *data, std::size_t size) {
  std::memset(data, 0, size);
  if (const int rc = qk_Read(g_hToken, kDataOffset, kDataLength, data); rc != 0) {
    return failed("Read Data ERR", rc);
  }
  std::printf("\n =>> %d (0x%X) byte%s read.\n", kDataLength, kDataLength, "s");
  ShowBinHex(data, kDataLength);

  std::memcpy(data, kDemoWord, sizeof kDemoWord);
  if (const int rc = qk_Write(g_hToken, kDataOffset, kDataLength, data); rc != 0) {
    return failed("Write Data ERR", rc);
  }
  std::printf("\n =>> %d byte%s written successfully!\n", kDataLength, "s");
  return kGoOn;
}

Outcome install_hmac_key(const char *hmac_key) {
  if (const int rc = qk_SetKey(g_hToken, kKeyNumber, hmac_key); rc != 0) {
    return failed("Set Key ERR", rc);
  }
  print_line("Set Key Success!!!");
  return kGoOn;
}

// Installs one key by type. Its failures end the run with status 0 and no
// error report; the progress text names the key type, never the key.
Outcome install_key_of_type(int key_type, const char *type_name, const char *key_buffer) {
  std::printf("qk_SetKeyEx(%s, %d) ......", type_name, kKeyNumber);
  const int rc = qk_SetKeyEx(g_hToken, key_type, kKeyNumber, key_buffer);
  if (rc == 0) {
    print_line("OK");
    return kGoOn;
  }
  if (rc == QK_ERR_ACCESS_DENIED && key_type == QK_KEY_HMAC_MD5) {
    std::printf("Error: %x  ... Need Input SOPIN to Access\n", static_cast<unsigned int>(rc));
  } else {
    std::printf("Error: %x\n", static_cast<unsigned int>(rc));
  }
  return 0;
}

Outcome install_keys_by_type(const char *key_text) {
  // An HMAC-MD5 key takes all 32 bytes, a 3DES key the first 16.
  char key_buffer[32] = {};
  std::memcpy(key_buffer, key_text, std::strlen(key_text));
  Outcome end = install_key_of_type(QK_KEY_HMAC_MD5, "QK_KEY_HMAC_MD5", key_buffer);
  if (!end) end = install_key_of_type(QK_KEY_TDES, "QK_KEY_TDES", key_buffer);
  explicit_bzero(key_buffer, sizeof key_buffer);
  return end;
}

Outcome close_and_finish() {
  if (const int rc = close_session(); rc != 0) return failed("Close ERR", rc);
  print_line("Test END......!!!");
  print_line("Press Enter to quit!\r");
  wait_for_key();
  return 0;
}

Outcome run_steps(const EditorSettings &settings) {
  unsigned char data[1024] = {};

  ShowBanner();
  print_line("Press Enter to continue!\r");
  wait_for_line();

  const std::function<Outcome()> steps[] = {
      [&] { return find_and_open(settings.product_id); },
      [&] { return login_and_identify(settings.so_pin, data, sizeof data); },
      [] { return blink_led(); },
      [&] { return rewrite_data_area(data, sizeof data); },
      [&] { return install_hmac_key(settings.hmac_key); },
      [] {
        ShowSetupMenu();
        return kGoOn;
      },
      [] { return turn_on_led(); },
      [&] { return install_keys_by_type(settings.key); },
      [] { return close_and_finish(); },
  };
  for (const auto &step : steps) {
    if (Outcome end = step()) return end;
    stop_if_signalled();
  }
  return kGoOn;
}

}  // namespace

void ShowSetupMenu() {
  const EditorSettings &settings = *g_settings;
  if (const int rc = qk_ResetPIN(g_hToken, settings.so_pin); rc != 0) {
    print_line("Reset UserPIN ERR");
    ShowErrInfo(static_cast<unsigned int>(rc));
    return;
  }
  print_line("Reset UserPIN Success!!!");

  if (const int rc = qk_SetupToken(g_hToken, 0, 0, 0, 0); rc != 0) {
    print_line("Set ReCount ERR");
    ShowErrInfo(static_cast<unsigned int>(rc));
    return;
  }
  print_line("Set ReCount Success!!!");

  // The reset has just installed the default user PIN; prove it and replace it.
  if (const int rc = qk_ChangeUserPIN(g_hToken, settings.default_user_pin, settings.user_pin);
      rc != 0) {
    print_line("Change UserPIN ERR");
    ShowErrInfo(static_cast<unsigned int>(rc));
    return;
  }
  print_line("Change UserPIN Success!!!");
}

int run_editor(const EditorSettings &settings) {
  g_settings = &settings;
  const Outcome end = run_steps(settings);
  // A failed key installation by type ends the run with the token open.
  end_session();
  g_settings = nullptr;
  return end.value_or(0);
}
