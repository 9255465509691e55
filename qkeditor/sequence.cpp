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
Outcome Failed(const char *message, int code) {
  PrintLine(message);
  EndSession();
  return static_cast<int>(ShowErrInfo(static_cast<unsigned int>(code)));
}

Outcome FindAndOpen(const char *product_id) {
  int count = 0;
  if (const int rc = qk_FindToken(product_id, &count); rc != 0) return Failed("Find ERR", rc);
  std::printf("Find %d key!!!\n", count);
  // The last token found.
  if (const int rc = qk_OpenToken(&g_hToken, product_id, count); rc != 0) {
    return Failed("Open ERR", rc);
  }
  std::printf("Open NO.%d Success!\n", count);
  return kGoOn;
}

Outcome LoginAndIdentify(const char *so_pin, unsigned char *data, std::size_t size) {
  // Also a failed verification ends with a log-off: its answer may have been
  // lost after the token took the PIN.
  BeginSession(g_hToken);
  if (const int rc = qk_Verify(g_hToken, QK_PIN_SO, so_pin); rc != 0) {
    return Failed("Login S_User ERR..", rc);
  }
  PrintLine("Login S_User Success!!!");

  unsigned char serial[8] = {};
  if (const int rc = qk_GetSN(g_hToken, serial); rc != 0) return Failed("Get HDid ERR", rc);
  PrintLine("The SN is : ");
  ShowBinHex(serial, sizeof serial);

  std::memset(data, 0, size);
  if (const int rc = qk_GenRandom(g_hToken, data); rc != 0) return Failed("Get Random ERR", rc);
  ShowBinHex(data, kRandomLength);
  return kGoOn;
}

Outcome TurnOnLed() {
  if (const int rc = qk_TurnOnLED(g_hToken); rc != 0) return Failed("TurnOn LED ERR", rc);
  PrintLine("TurnOn LED Success!!!");
  return kGoOn;
}

Outcome BlinkLed() {
  if (Outcome end = TurnOnLed()) return end;
  if (const int rc = qk_TurnOffLED(g_hToken); rc != 0) return Failed("TurnOff LED ERR", rc);
  PrintLine("TurnOff LED Success!!!");
  PrintLine("  Read   Write   SetKey  ");
  return kGoOn;
}

// Reads bytes 200 to 999 of the data area and writes them back with the
// demonstration word in front.
Outcome RewriteDataArea(unsigned char *data, std::size_t size) {
  std::memset(data, 0, size);
  if (const int rc = qk_Read(g_hToken, kDataOffset, kDataLength, data); rc != 0) {
    return Failed("Read Data ERR", rc);
  }
  std::printf("\n =>> %d (0x%X) byte%s read.\n", kDataLength, kDataLength, "s");
  ShowBinHex(data, kDataLength);

  std::memcpy(data, kDemoWord, sizeof kDemoWord);
  if (const int rc = qk_Write(g_hToken, kDataOffset, kDataLength, data); rc != 0) {
    return Failed("Write Data ERR", rc);
  }
  std::printf("\n =>> %d byte%s written successfully!\n", kDataLength, "s");
  return kGoOn;
}

Outcome InstallHmacKey(const char *hmac_key) {
  if (const int rc = qk_SetKey(g_hToken, kKeyNumber, hmac_key); rc != 0) {
    return Failed("Set Key ERR", rc);
  }
  PrintLine("Set Key Success!!!");
  return kGoOn;
}

// Installs one key by type. Its failures end the run with status 0 and no
// error report; the progress text names the key type, never the key.
Outcome InstallKeyOfType(int key_type, const char *type_name, const char *key_buffer) {
  std::printf("qk_SetKeyEx(%s, %d) ......", type_name, kKeyNumber);
  const int rc = qk_SetKeyEx(g_hToken, key_type, kKeyNumber, key_buffer);
  if (rc == 0) {
    PrintLine("OK");
    return kGoOn;
  }
  if (rc == QK_ERR_ACCESS_DENIED && key_type == QK_KEY_HMAC_MD5) {
    std::printf("Error: %x  ... Need Input SOPIN to Access\n", static_cast<unsigned int>(rc));
  } else {
    std::printf("Error: %x\n", static_cast<unsigned int>(rc));
  }
  return 0;
}

Outcome InstallKeysByType(const char *key_text) {
  // An HMAC-MD5 key takes all 32 bytes, a 3DES key the first 16.
  char key_buffer[32] = {};
  std::memcpy(key_buffer, key_text, std::strlen(key_text));
  Outcome end = InstallKeyOfType(QK_KEY_HMAC_MD5, "QK_KEY_HMAC_MD5", key_buffer);
  if (!end) end = InstallKeyOfType(QK_KEY_TDES, "QK_KEY_TDES", key_buffer);
  explicit_bzero(key_buffer, sizeof key_buffer);
  return end;
}

Outcome CloseAndFinish() {
  if (const int rc = CloseSession(); rc != 0) return Failed("Close ERR", rc);
  PrintLine("Test END......!!!");
  PrintLine("Press Enter to quit!\r");
  WaitForKey();
  return 0;
}

Outcome RunSteps(const EditorSettings &settings) {
  unsigned char data[1024] = {};

  ShowBanner();
  PrintLine("Press Enter to continue!\r");
  WaitForLine();

  const std::function<Outcome()> steps[] = {
      [&] { return FindAndOpen(settings.product_id); },
      [&] { return LoginAndIdentify(settings.so_pin, data, sizeof data); },
      [] { return BlinkLed(); },
      [&] { return RewriteDataArea(data, sizeof data); },
      [&] { return InstallHmacKey(settings.hmac_key); },
      [] {
        ShowSetupMenu();
        return kGoOn;
      },
      [] { return TurnOnLed(); },
      [&] { return InstallKeysByType(settings.key); },
      [] { return CloseAndFinish(); },
  };
  for (const auto &step : steps) {
    if (Outcome end = step()) return end;
    StopIfSignalled();
  }
  return kGoOn;
}

}  // namespace

void ShowSetupMenu() {
  const EditorSettings &settings = *g_settings;
  if (const int rc = qk_ResetPIN(g_hToken, settings.so_pin); rc != 0) {
    PrintLine("Reset UserPIN ERR");
    ShowErrInfo(static_cast<unsigned int>(rc));
    return;
  }
  PrintLine("Reset UserPIN Success!!!");

  if (const int rc = qk_SetupToken(g_hToken, 0, 0, 0, 0); rc != 0) {
    PrintLine("Set ReCount ERR");
    ShowErrInfo(static_cast<unsigned int>(rc));
    return;
  }
  PrintLine("Set ReCount Success!!!");

  // The reset has just installed the default user PIN; prove it and replace it.
  if (const int rc = qk_ChangeUserPIN(g_hToken, settings.default_user_pin, settings.user_pin);
      rc != 0) {
    PrintLine("Change UserPIN ERR");
    ShowErrInfo(static_cast<unsigned int>(rc));
    return;
  }
  PrintLine("Change UserPIN Success!!!");
}

int RunEditor(const EditorSettings &settings) {
  g_settings = &settings;
  const Outcome end = RunSteps(settings);
  // A failed key installation by type ends the run with the token open.
  EndSession();
  g_settings = nullptr;
  return end.value_or(0);
}
