// The harnesses' table of device I/O (a fake bus, instant pauses) and fake
// semaphore set.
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
#include <vector>

#include "qk210hid/usb_io.h"
#include "qktoken.h"

namespace qkfuzz {

// Stands for both ends of the exchange: configure_library() hands it to the library, and
// wrap_session_key() and unwrap_session_key() use it for the token side, so the two always agree.
const unsigned char kTransportKey[16] = {0x3C, 0x91, 0x5E, 0x07, 0xA2, 0x48, 0xD6, 0x1B,
                                         0x7F, 0x20, 0xC4, 0x69, 0x0D, 0xB3, 0x85, 0xEA};
const unsigned char kDefaultUserPin[8] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0};

namespace {

constexpr int kSetId = 4242;          // identifier of the one fake semaphore set
constexpr key_t kSemaphoreKey = 210;
// Size of the fixed device array; reset() fails on a longer layout before it writes any entry.
constexpr int kMaxDevices = 8;

// usb.h leaves the device handle opaque; the library only passes it back to
// the table.
struct Handle {
  // Position in the layout, which is also the device number passed to the Token.
  int dev = -1;
  bool open = false;
  bool claimed = false;
};

struct Bus {
  usb_bus bus{};
  std::array<struct usb_device, kMaxDevices> devices{};
  std::vector<DeviceSpec> layout;
  // Closed handles are freed at the next reset: a stale one used later shows
  // up under ASan.
  std::deque<Handle> handles;
  // Not owned: it has to stay alive for as long as the library may open devices or make transfers
  // on this bus.
  Token *token = nullptr;
  // Raised before the Token answers, so transfers that it makes fail count too.
  unsigned long transfers = 0;
};

Bus g_bus;

// The library's lock as one number: 1 is free, 0 is held. A new set starts at 0 and cannot be
// taken until SETVAL or a semop raises it to 1.
struct Semaphore {
  bool exists = false;
  int value = 0;
  // Becomes 1 with the first semop that goes through and is handed out as sem_otime, which in
  // System V also stays 0 until a set's first semop.
  time_t otime = 0;
};

// Not touched by reset(), so a set created during library set-up or an earlier input lives on into
// the next input.
Semaphore g_sem;

// The library's other sets (the programs' login marks and PIN epochs): every
// value starts at 0, as Linux makes them. Identifiers follow kSetId.
struct CounterSet {
  key_t key = 0;
  std::vector<int> values;
};
// A set's position decides its identifier, so sets are only appended, or cleared all together.
// Appending may move them: do not keep a pointer from counter_set() or counter() across
// counter_semget().
std::vector<CounterSet> g_counter_sets;

// Identifier 4243 gives position 0; 4242, the lock itself, gives -1 and so null. The semop and
// semctl wrappers use that null to tell the lock from the counters.
CounterSet *counter_set(int id) {
  const int i = id - kSetId - 1;
  return i >= 0 && i < static_cast<int>(g_counter_sets.size()) ? &g_counter_sets[static_cast<std::size_t>(i)]
                                                                : nullptr;
}

int counter_semget(key_t key, int nsems, int flags) {
  for (std::size_t i = 0; i < g_counter_sets.size(); ++i) {
    if (g_counter_sets[i].key != key) continue;
    if ((flags & IPC_CREAT) && (flags & IPC_EXCL)) {
      errno = EEXIST;
      return -1;
    }
    return kSetId + 1 + static_cast<int>(i);
  }
  if (!(flags & IPC_CREAT)) {
    errno = ENOENT;
    return -1;
  }
  if (nsems <= 0) {
    errno = EINVAL;
    return -1;
  }
  g_counter_sets.push_back({key, std::vector<int>(static_cast<std::size_t>(nsems), 0)});
  // The size is read after the append, so the first set gets 4243, the same number the search
  // above returns for position 0.
  return kSetId + static_cast<int>(g_counter_sets.size());
}

int *counter(int id, int num) {
  CounterSet *set = counter_set(id);
  if (set == nullptr || num < 0 || num >= static_cast<int>(set->values.size())) return nullptr;
  return &set->values[static_cast<std::size_t>(num)];
}

// Per thread, so a thread that is not running an input reads false even while another one is.
thread_local bool t_in_input = false;

// Devices are recognised by address, not by content. Only the entries of the current layout are
// searched, so a pointer to a slot that this layout does not use gives -1.
int device_index(const struct usb_device *dev) {
  for (std::size_t i = 0; i < g_bus.layout.size(); ++i) {
    if (dev == &g_bus.devices[i]) return static_cast<int>(i);
  }
  return -1;
}

// Every device call goes through here first. Reading the open flag of a closed handle works
// because close() leaves the record in the deque until the next reset().
Handle &checked(usb_dev_handle *h, const char *call) {
  if (h == nullptr) fail("device call on a null handle", call);
  auto *handle = reinterpret_cast<Handle *>(h);
  if (!handle->open) fail("device call on a closed handle", call);
  return *handle;
}

}  // namespace

InInput::InInput() { t_in_input = true; }
// A flag, not a count: with nested objects the inner destructor would end the skipping for the
// outer one as well.
InInput::~InInput() { t_in_input = false; }
bool InInput::active() { return t_in_input; }

void fail(const char *what, const char *after) {
  fprintf(stderr, "qkfuzz: %s (%s)\n", what, after);
  abort();
}

void reset(const std::vector<DeviceSpec> &layout, Token *token) {
  if (layout.size() > kMaxDevices) fail("too many fake devices", "reset");
  // Has to come before the clear below, which drops the very records this check reads.
  check_no_open_handles("reset");
  // Closed handles are freed: a stale one used later shows up under ASan.
  g_bus.handles.clear();
  g_counter_sets.clear();  // each input starts without marks or epochs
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
    // Links stop at the end of the layout: with two devices, entry 0 points to entry 1 and entry 1
    // to null, whatever an earlier, longer layout left in the slots behind them.
    d.next = i + 1 < layout.size() ? &g_bus.devices[i + 1] : nullptr;
    d.prev = i > 0 ? &g_bus.devices[i - 1] : nullptr;
  }
  // An empty layout still leaves a bus for scan() to return, just one without devices.
  g_bus.bus.devices = layout.empty() ? nullptr : &g_bus.devices[0];
}

unsigned long transfers() { return g_bus.transfers; }

int nonzero_counters(key_t key) {
  int n = 0;
  for (const CounterSet &set : g_counter_sets) {
    if (set.key != key) continue;
    // Counts semaphores, not their values: a set holding 0, 3 and 1 gives 2.
    for (int v : set.values) n += v != 0 ? 1 : 0;
  }
  return n;
}

void check_quiescent(const char *after) {
  // A set that was never created passes. Value 0 means that some path took the lock and did not
  // give it back.
  if (g_sem.exists && g_sem.value != 1) fail("semaphore not free after the call", after);
  for (const Handle &h : g_bus.handles) {
    // An open handle is allowed between calls as long as it is not claimed;
    // check_no_open_handles() is the stricter check for the end of an input.
    if (h.open && h.claimed) fail("interface 0 still claimed after the call", after);
  }
}

void check_no_open_handles(const char *after) {
  for (const Handle &h : g_bus.handles) {
    if (h.open) fail("device handle left open", after);
  }
}

void configure_library() {
  char path[] = "/tmp/qkfuzz-settings-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) fail("cannot create the settings file", "configure_library");
  // The text takes 95 characters: 26 up to the key, 32 hex digits, 20 up to the PIN, 16 hex digits
  // and a newline. Longer names or values need a larger buffer, as snprintf returns the length it
  // wanted and n would run past the end.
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
  // Removed before the result is looked at, so that a refused file does not stay behind when
  // fail() aborts.
  unlink(path);
  if (status != QK_SETTINGS_LOADED || present != (QK_SETTING_TRANSPORT_KEY | QK_SETTING_DEFAULT_USER_PIN)) {
    fail("the library did not accept the settings file", "configure_library");
  }
}

// Two-key triple DES K1, K2, K1 as a 24-byte key.
static void expand_key16(const unsigned char k16[16], unsigned char k24[24]) {
  // Bytes 0-15 are copied as they are and bytes 0-7 are repeated as bytes 16-23.
  std::memcpy(k24, k16, 16);
  std::memcpy(k24 + 16, k16, 8);
}

void channel_from_session_key(const unsigned char session[16], Channel &out) {
  expand_key16(session, out.key);
  out.on = true;
}

// The 16 bytes are handled as two separate 8-byte blocks. The last argument gives the direction: 1
// here, 0 in unwrap_session_key(), which undoes this.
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
  // Byte 0 stays in the clear; only the 63 bytes after it are replaced, in place.
  TDesEncrypt(frame + 1, frame + 1, 63, c.key);
}

void unwrap_body(const Channel &c, unsigned char frame[kFrame]) {
  TDesDecrypt(frame + 1, frame + 1, 63, c.key);
}

}  // namespace qkfuzz

using qkfuzz::fail;
using qkfuzz::g_bus;
using qkfuzz::g_sem;

// ---------------------------------------------------------------------------
// The device I/O table: the fake bus, its handles and transfers, and pauses
// that cost no time.
// ---------------------------------------------------------------------------
namespace qkfuzz {
namespace {

struct usb_bus *scan() { return &g_bus.bus; }

// A device that cannot be opened gives null, an outcome the library has to cope with, while a
// pointer from outside the bus is misuse and aborts. No handle is recorded for a failed open.
usb_dev_handle *open(struct usb_device *dev) {
  const int index = device_index(dev);
  if (index < 0) fail("open of a device that is not on the bus", "open");
  if (g_bus.layout[static_cast<std::size_t>(index)].open_fails) return nullptr;
  if (g_bus.token != nullptr && !g_bus.token->present(index)) return nullptr;
  // A deque does not move its elements when it grows at the end, so the addresses given out as
  // device handles stay valid through later opens.
  Handle &h = g_bus.handles.emplace_back();
  h.dev = index;
  h.open = true;
  if (g_bus.token != nullptr) g_bus.token->opened(index);
  return reinterpret_cast<usb_dev_handle *>(&h);
}

void close(usb_dev_handle *dev) {
  Handle &h = checked(dev, "close");
  if (h.claimed) fail("close with interface 0 still claimed", "close");
  // The record is kept, only marked, so that checked() can name a later use of this handle.
  h.open = false;
}

int descriptor(usb_dev_handle *dev) {
  checked(dev, "descriptor");
  return -1;  // no device file behind the fake
}

void detach(usb_dev_handle *dev) { checked(dev, "detach"); }

void claim(usb_dev_handle *dev) {
  Handle &h = checked(dev, "claim");
  if (h.claimed) fail("interface 0 claimed twice", "claim");
  h.claimed = true;
}

void release(usb_dev_handle *dev) {
  Handle &h = checked(dev, "release");
  if (!h.claimed) fail("release of an interface not claimed", "release");
  h.claimed = false;
}

// Common gate of both transfer directions. The lock has to exist and stand at 0, that is, be held,
// and this handle must have claimed the interface; only then is the transfer counted and passed to
// the Token.
Handle &transferring(usb_dev_handle *dev, const char *call) {
  Handle &h = checked(dev, call);
  if (!g_sem.exists || g_sem.value != 0) fail("transfer without holding the semaphore", call);
  if (!h.claimed) fail("transfer without interface 0 claimed", call);
  ++g_bus.transfers;
  return h;
}

int set_report(usb_dev_handle *dev, qk::ConstFrameSpan frame, int) {
  const Handle &h = transferring(dev, "set_report");
  return g_bus.token->command(h.dev, frame.data());
}

int get_report(usb_dev_handle *dev, qk::FrameSpan frame, int) {
  const Handle &h = transferring(dev, "get_report");
  // The Token writes to this copy, so the library's frame changes only by the bytes reported: with
  // a count of 10 the other 54 keep their content, and with 0 or an error nothing is written.
  unsigned char answer[kFrame] = {};
  const int n = g_bus.token->answer(h.dev, answer);
  if (n > 0) std::memcpy(frame.data(), answer, static_cast<std::size_t>(n > 64 ? 64 : n));
  return n;
}

// The clock stands still, so any elapsed time worked out from it is 0.
long now_ns() { return 0; }
void pause(unsigned) {}

constexpr qk::UsbIo kFakeIo = {
    .scan = scan,
    .scan_once = scan,
    .open = open,
    .close = close,
    .descriptor = descriptor,
    .detach = detach,
    .claim = claim,
    .release = release,
    .set_report = set_report,
    .get_report = get_report,
    .now_ns = now_ns,
    .pause = pause,
};

}  // namespace
}  // namespace qkfuzz

// Both harnesses run against a library configured by configure_library(),
// with the fake bus in place of libusb.
extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv) {
  (void)argc;
  (void)argv;
  // Must come first: configure_library() makes the library call that loads the settings, and the
  // fake bus has to be in place before any library code runs.
  qk::use_usb_io(&qkfuzz::kFakeIo);
  qkfuzz::configure_library();
  return 0;
}

extern "C" {

// ---------------------------------------------------------------------------
// System V semaphore sets (key 210 with one semaphore, and the counter sets)
// and pauses
// ---------------------------------------------------------------------------

union qkfuzz_semun {
  // On Linux the program declares the union for semctl's fourth argument itself; SETVAL reads this
  // member, IPC_STAT the buffer pointer.
  int val;
  struct semid_ds *buf;
  unsigned short *array;
};

int __wrap_semget(key_t key, int nsems, int flags) {
  if (key != qkfuzz::kSemaphoreKey) return qkfuzz::counter_semget(key, nsems, flags);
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

// From 1, an operation of -1 takes the lock and leaves 0, and +1 returns it to 1. Another +1 would
// give 2, a release without a matching take, and aborts.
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

// The counters only ever move by one, without waiting.
static int apply_to_counters(int id, const struct sembuf *ops, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    int *value = qkfuzz::counter(id, ops[i].sem_num);
    if (value == nullptr) {
      errno = EINVAL;
      return -1;
    }
    // Stricter than the kernel: the flag is demanded even where the operation would not wait, and
    // taking 1 from a counter at 0 aborts instead of returning EAGAIN.
    if (!(ops[i].sem_flg & IPC_NOWAIT) || *value + ops[i].sem_op < 0) {
      fail("a counter semaphore that would wait", "semop");
    }
    *value += ops[i].sem_op;
  }
  return 0;
}

int __wrap_semop(int id, struct sembuf *ops, size_t n) {
  if (qkfuzz::counter_set(id) != nullptr) return apply_to_counters(id, ops, n);
  if (id != qkfuzz::kSetId || !g_sem.exists) {
    errno = EINVAL;
    return -1;
  }
  return apply(ops, n);
}

int __wrap_semtimedop(int id, struct sembuf *ops, size_t n, const struct timespec *timeout) {
  (void)timeout;
  // The timeout has no use here, since an operation that would wait aborts or returns EAGAIN at
  // once.
  return __wrap_semop(id, ops, n);
}

// GETVAL, SETVAL and IPC_STAT of a counter set.
static int counter_semctl(int id, int num, int cmd, qkfuzz_semun arg) {
  qkfuzz::CounterSet *set = qkfuzz::counter_set(id);
  // Handled before the index lookup because IPC_STAT concerns the whole set and ignores num. The
  // set is not null: __wrap_semctl() has checked the identifier.
  if (cmd == IPC_STAT) {
    *arg.buf = semid_ds{};
    arg.buf->sem_nsems = set->values.size();
    arg.buf->sem_perm.mode = 0666;
    return 0;
  }
  int *value = qkfuzz::counter(id, num);
  if (value == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (cmd == GETVAL) return *value;
  if (cmd == SETVAL) {
    *value = arg.val;
    return 0;
  }
  fail("an unexpected semctl on a counter set", "semctl");
}

int __wrap_semctl(int id, int num, int cmd, ...) {
  if (qkfuzz::counter_set(id) != nullptr) {
    va_list ap;
    va_start(ap, cmd);
    // The fourth argument is read only for commands that carry one, as fetching an argument that
    // was not passed is undefined.
    const qkfuzz_semun arg = (cmd == SETVAL || cmd == IPC_STAT) ? va_arg(ap, qkfuzz_semun) : qkfuzz_semun{};
    va_end(ap);
    return counter_semctl(id, num, cmd, arg);
  }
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
      // The lock has no other states, so a larger value would let two holders in.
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
      // fail() does not return, so control never reaches the default case.
      fail("the library removed the semaphore set", "semctl");
    default:
      break;
  }
  va_end(ap);
  return rc;
}

// The semaphore set-up's pauses inside a fuzz input are skipped; the
// fuzzer's own threads keep their real pauses.
int __real_usleep(useconds_t micros);

int __wrap_usleep(useconds_t micros) {
  // 0 is usleep's result for a completed pause, so the caller goes on as if the time had passed.
  return qkfuzz::InInput::active() ? 0 : __real_usleep(micros);
}

}  // extern "C"
