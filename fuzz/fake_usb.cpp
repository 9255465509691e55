// Fake libusb 0.1, fake semaphore set and instant pauses for the harnesses.
#include "fake_usb.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <usb.h>

#include <array>
#include <cstring>
#include <deque>

#include "qktoken.h"

// usb.h leaves the device handle opaque; this is the fake's.
struct usb_dev_handle {
  int dev = -1;
  bool open = false;
  bool claimed = false;
};

namespace qkfuzz {

const unsigned char kTransportKey[16] = {0x3C, 0x91, 0x5E, 0x07, 0xA2, 0x48, 0xD6, 0x1B,
                                         0x7F, 0x20, 0xC4, 0x69, 0x0D, 0xB3, 0x85, 0xEA};
const unsigned char kDefaultUserPin[8] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};

namespace {

constexpr int kSetId = 4242;          // identifier of the one fake semaphore set
constexpr key_t kSemaphoreKey = 210;
constexpr int kMaxDevices = 8;

struct Bus {
  usb_bus bus{};
  std::array<struct usb_device, kMaxDevices> devices{};
  std::vector<DeviceSpec> layout;
  // Handles live until the process ends: the library may keep a pointer in
  // its table after we reset, and must not have a stale one dereferenced.
  std::deque<usb_dev_handle> handles;
  Token *token = nullptr;
  unsigned long transfers = 0;
};

Bus g_bus;

struct Semaphore {
  bool exists = false;
  int value = 0;
  time_t otime = 0;
};

Semaphore g_sem;

thread_local bool t_in_input = false;

int device_index(const struct usb_device *dev) {
  for (std::size_t i = 0; i < g_bus.layout.size(); ++i) {
    if (dev == &g_bus.devices[i]) return static_cast<int>(i);
  }
  return -1;
}

usb_dev_handle &checked(usb_dev_handle *h, const char *call) {
  if (h == nullptr) fail("libusb call on a null device handle", call);
  if (!h->open) fail("libusb call on a closed device handle", call);
  return *h;
}

bool is_set_report(int type, int request, int value, int index, int size) {
  return type == 0x21 && request == 0x09 && value == 0x0300 && index == 0 && size == 64;
}

bool is_get_report(int type, int request, int value, int index, int size) {
  return type == 0xA1 && request == 0x01 && value == 0x0300 && index == 0 && size == 64;
}

}  // namespace

InInput::InInput() { t_in_input = true; }
InInput::~InInput() { t_in_input = false; }
bool InInput::active() { return t_in_input; }

void fail(const char *what, const char *after) {
  fprintf(stderr, "qkfuzz: %s (%s)\n", what, after);
  abort();
}

void reset(const std::vector<DeviceSpec> &layout, Token *token) {
  if (layout.size() > kMaxDevices) fail("too many fake devices", "reset");
  check_no_open_handles("reset");
  // Closed handles are freed: a stale one used later shows up under ASan.
  g_bus.handles.clear();
  g_bus.layout = layout;
  g_bus.token = token;
  g_bus.transfers = 0;
  g_bus.bus = usb_bus{};
  std::strcpy(g_bus.bus.dirname, "001");
  for (std::size_t i = 0; i < layout.size(); ++i) {
    struct usb_device &d = g_bus.devices[i];
    d = {};
    snprintf(d.filename, sizeof d.filename, "%03zu", i + 1);
    d.bus = &g_bus.bus;
    d.descriptor.bLength = USB_DT_DEVICE_SIZE;
    d.descriptor.bDescriptorType = USB_DT_DEVICE;
    d.descriptor.idVendor = layout[i].vendor;
    d.descriptor.idProduct = layout[i].product;
    d.descriptor.iProduct = layout[i].product_string;
    d.next = i + 1 < layout.size() ? &g_bus.devices[i + 1] : nullptr;
    d.prev = i > 0 ? &g_bus.devices[i - 1] : nullptr;
  }
  g_bus.bus.devices = layout.empty() ? nullptr : &g_bus.devices[0];
  usb_busses = &g_bus.bus;
}

unsigned long transfers() { return g_bus.transfers; }

void check_quiescent(const char *after) {
  if (g_sem.exists && g_sem.value != 1) fail("semaphore not free after the call", after);
  for (const usb_dev_handle &h : g_bus.handles) {
    if (h.open && h.claimed) fail("interface 0 still claimed after the call", after);
  }
}

void check_no_open_handles(const char *after) {
  for (const usb_dev_handle &h : g_bus.handles) {
    if (h.open) fail("device handle left open", after);
  }
}

void configure_library() {
  char path[] = "/tmp/qkfuzz-settings-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) fail("cannot create the settings file", "configure_library");
  char text[128];
  int n = snprintf(text, sizeof text, "# fuzzing\ntransport_key = ");
  for (unsigned char b : kTransportKey) n += snprintf(text + n, sizeof text - static_cast<size_t>(n), "%02x", b);
  n += snprintf(text + n, sizeof text - static_cast<size_t>(n), "\ndefault_user_pin = ");
  for (unsigned char b : kDefaultUserPin) n += snprintf(text + n, sizeof text - static_cast<size_t>(n), "%02X", b);
  n += snprintf(text + n, sizeof text - static_cast<size_t>(n), "\n");
  if (write(fd, text, static_cast<size_t>(n)) != n) fail("cannot write the settings file", path);
  close(fd);
  setenv("QKTOKEN_CONF", path, 1);
  unsigned int present = 0;
  const int status = qk_GetSettingsStatus(nullptr, &present);
  unlink(path);
  if (status != QK_SETTINGS_LOADED || present != (QK_SETTING_TRANSPORT_KEY | QK_SETTING_DEFAULT_USER_PIN)) {
    fail("the library did not accept the settings file", "configure_library");
  }
}

// Two-key triple DES K1, K2, K1 as a 24-byte key.
static void expand_key16(const unsigned char k16[16], unsigned char k24[24]) {
  std::memcpy(k24, k16, 16);
  std::memcpy(k24 + 16, k16, 8);
}

void channel_from_session_key(const unsigned char session[16], Channel &out) {
  expand_key16(session, out.key);
  out.on = true;
}

void wrap_session_key(const unsigned char session[16], unsigned char out[16]) {
  unsigned char k24[24];
  expand_key16(kTransportKey, k24);
  MY_ecb3_encrypt(session, out, k24, 1);
  MY_ecb3_encrypt(session + 8, out + 8, k24, 1);
}

void unwrap_session_key(const unsigned char wrapped[16], unsigned char out[16]) {
  unsigned char k24[24];
  expand_key16(kTransportKey, k24);
  MY_ecb3_encrypt(wrapped, out, k24, 0);
  MY_ecb3_encrypt(wrapped + 8, out + 8, k24, 0);
}

void wrap_body(const Channel &c, unsigned char frame[kFrame]) {
  TDesEncrypt(frame + 1, frame + 1, 63, c.key);
}

void unwrap_body(const Channel &c, unsigned char frame[kFrame]) {
  TDesDecrypt(frame + 1, frame + 1, 63, c.key);
}

}  // namespace qkfuzz

using qkfuzz::fail;
using qkfuzz::g_bus;
using qkfuzz::g_sem;

// Both harnesses run against a library configured by configure_library().
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  (void)argc;
  (void)argv;
  qkfuzz::configure_library();
  return 0;
}

// ---------------------------------------------------------------------------
// libusb 0.1 (usb.h declares the bus list outside its extern "C" block)
// ---------------------------------------------------------------------------
struct usb_bus *usb_busses = nullptr;

extern "C" {

void usb_init(void) {}
int usb_find_busses(void) { return 0; }
int usb_find_devices(void) { return 0; }
struct usb_bus *usb_get_busses(void) { return usb_busses; }

usb_dev_handle *usb_open(struct usb_device *dev) {
  const int index = qkfuzz::device_index(dev);
  if (index < 0) fail("usb_open of a device that is not on the bus", "usb_open");
  if (g_bus.layout[static_cast<std::size_t>(index)].open_fails) return nullptr;
  if (g_bus.token != nullptr && !g_bus.token->present(index)) return nullptr;
  usb_dev_handle &h = g_bus.handles.emplace_back();
  h.dev = index;
  h.open = true;
  if (g_bus.token != nullptr) g_bus.token->opened(index);
  return &h;
}

int usb_close(usb_dev_handle *dev) {
  usb_dev_handle &h = qkfuzz::checked(dev, "usb_close");
  if (h.claimed) fail("usb_close with interface 0 still claimed", "usb_close");
  h.open = false;
  return 0;
}

int usb_detach_kernel_driver_np(usb_dev_handle *dev, int interface) {
  qkfuzz::checked(dev, "usb_detach_kernel_driver_np");
  (void)interface;
  return -ENODATA;  // no driver bound
}

int usb_claim_interface(usb_dev_handle *dev, int interface) {
  usb_dev_handle &h = qkfuzz::checked(dev, "usb_claim_interface");
  if (interface != 0) fail("claim of an interface other than 0", "usb_claim_interface");
  if (h.claimed) fail("interface 0 claimed twice", "usb_claim_interface");
  h.claimed = true;
  return 0;
}

int usb_release_interface(usb_dev_handle *dev, int interface) {
  usb_dev_handle &h = qkfuzz::checked(dev, "usb_release_interface");
  if (interface != 0 || !h.claimed) fail("release of an interface not claimed", "usb_release_interface");
  h.claimed = false;
  return 0;
}

int usb_control_msg(usb_dev_handle *dev, int requesttype, int request, int value, int index,
                    char *bytes, int size, int timeout) {
  usb_dev_handle &h = qkfuzz::checked(dev, "usb_control_msg");
  (void)timeout;
  if (!g_sem.exists || g_sem.value != 0) fail("transfer without holding the semaphore", "usb_control_msg");
  if (!h.claimed) fail("transfer without interface 0 claimed", "usb_control_msg");
  if (bytes == nullptr) fail("transfer with a null buffer", "usb_control_msg");
  ++g_bus.transfers;
  auto *frame = reinterpret_cast<unsigned char *>(bytes);
  if (qkfuzz::is_set_report(requesttype, request, value, index, size)) {
    return g_bus.token->command(h.dev, frame);
  }
  if (qkfuzz::is_get_report(requesttype, request, value, index, size)) {
    unsigned char answer[qkfuzz::kFrame] = {};
    const int n = g_bus.token->answer(h.dev, answer);
    if (n > 0) std::memcpy(frame, answer, static_cast<std::size_t>(n > 64 ? 64 : n));
    return n;
  }
  fail("control transfer that is neither SET_REPORT nor GET_REPORT of report 0", "usb_control_msg");
}

// ---------------------------------------------------------------------------
// System V semaphore set (one set, key 210, one semaphore) and pauses
// ---------------------------------------------------------------------------

union qkfuzz_semun {
  int val;
  struct semid_ds *buf;
  unsigned short *array;
};

int __wrap_semget(key_t key, int nsems, int flags) {
  if (key != qkfuzz::kSemaphoreKey) fail("semget with a key other than 210", "semget");
  (void)nsems;
  if (g_sem.exists) {
    if ((flags & IPC_CREAT) && (flags & IPC_EXCL)) {
      errno = EEXIST;
      return -1;
    }
    return qkfuzz::kSetId;
  }
  if (!(flags & IPC_CREAT)) {
    errno = ENOENT;
    return -1;
  }
  g_sem.exists = true;
  g_sem.value = 0;  // as Linux creates it
  g_sem.otime = 0;
  return qkfuzz::kSetId;
}

static int apply(const struct sembuf *ops, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (ops[i].sem_num != 0) fail("semop on a semaphore other than 0", "semop");
    const int next = g_sem.value + ops[i].sem_op;
    if (next < 0) {
      // Nobody else can give it back in this single-threaded process.
      if (ops[i].sem_flg & IPC_NOWAIT) {
        errno = EAGAIN;
        return -1;
      }
      fail("semop would wait for ever: the semaphore is already held", "semop");
    }
    if (next > 1) fail("semaphore given back without being held", "semop");
    g_sem.value = next;
    g_sem.otime = 1;
  }
  return 0;
}

int __wrap_semop(int id, struct sembuf *ops, size_t n) {
  if (id != qkfuzz::kSetId || !g_sem.exists) {
    errno = EINVAL;
    return -1;
  }
  return apply(ops, n);
}

int __wrap_semtimedop(int id, struct sembuf *ops, size_t n, const struct timespec *timeout) {
  (void)timeout;
  return __wrap_semop(id, ops, n);
}

int __wrap_semctl(int id, int num, int cmd, ...) {
  if (id != qkfuzz::kSetId || !g_sem.exists || num != 0) {
    errno = EINVAL;
    return -1;
  }
  va_list ap;
  va_start(ap, cmd);
  int rc = 0;
  switch (cmd) {
    case SETVAL: {
      const qkfuzz_semun arg = va_arg(ap, qkfuzz_semun);
      if (arg.val < 0 || arg.val > 1) fail("SETVAL outside 0..1", "semctl");
      g_sem.value = arg.val;
      break;
    }
    case GETVAL:
      rc = g_sem.value;
      break;
    case IPC_STAT: {
      const qkfuzz_semun arg = va_arg(ap, qkfuzz_semun);
      *arg.buf = semid_ds{};
      arg.buf->sem_otime = g_sem.otime;
      arg.buf->sem_nsems = 1;
      arg.buf->sem_perm.mode = 0666;
      break;
    }
    case IPC_RMID:
      fail("the library removed the semaphore set", "semctl");
    default:
      break;
  }
  va_end(ap);
  return rc;
}

// Pauses (the poll's clock_nanosleep too) inside a fuzz input are skipped; the fuzzer's own threads keep their
// real pauses.
unsigned int __real_sleep(unsigned int seconds);
int __real_usleep(useconds_t micros);

unsigned int __wrap_sleep(unsigned int seconds) {
  return qkfuzz::InInput::active() ? 0 : __real_sleep(seconds);
}

int __wrap_usleep(useconds_t micros) {
  return qkfuzz::InInput::active() ? 0 : __real_usleep(micros);
}

int __real_clock_nanosleep(clockid_t clock, int flags, const struct timespec *request,
                           struct timespec *remain);

int __wrap_clock_nanosleep(clockid_t clock, int flags, const struct timespec *request,
                           struct timespec *remain) {
  return qkfuzz::InInput::active() ? 0 : __real_clock_nanosleep(clock, flags, request, remain);
}

}  // extern "C"
