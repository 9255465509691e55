#include "qk210hid/probe.h"

#include <errno.h>

#include <cstring>

#include "internal.h"
#include "qk210hid/command.h"
#include "qk210hid/device_file.h"
#include "qk210hid/session_key.h"
#include "qk210hid/transport.h"
#include "qk210hid/usb_io.h"
#include "qktoken.h"

static_assert(sizeof(qk::DeviceName::bus) == sizeof(qk_token_info::bus) &&
                  sizeof(qk::DeviceName::device) == sizeof(qk_token_info::device),
              "a device's names are kept as long as qk_token_info holds them");

namespace qk {
namespace {

constexpr unsigned short kVendorId = QK_VENDOR_ID;
constexpr unsigned short kProductId = QK_PRODUCT_ID;

// A PID answer carries nothing but the PID: under a wrong channel key the
// bytes around it unwrap to noise.
bool only_pid_in(const Frame &answer) {
  for (std::size_t i = kCodeByte + 1; i < kFrameSize; ++i) {
    const bool pid_byte = i >= kDataOffset && i < kDataOffset + kPidSize;
    if (!pid_byte && answer[i] != 0) return false;
  }
  return true;
}

// usbfs refuses transfers on a descriptor that libusb could open only for
// reading; the open itself fails when not even that is allowed.
bool refused_access(int rc) { return rc == -EPERM || rc == -EACCES; }

// A token that answered 0xA0 is a QK210; one that refused it a QK10.
int32_t model_of(const ProbeResult &r) {
  if (r.answered_key) return QK_MODEL_QK210;
  return r.key_rc > 0 ? QK_MODEL_QK10 : QK_MODEL_UNKNOWN;
}

void classify(const ProbeResult &r, qk_token_info &info) {
  const bool qk210 = r.answered_key;
  if (refused_access(r.key_rc) || (r.pid_queried && refused_access(r.pid_rc))) {
    info.state = QK_TOKEN_NO_ACCESS;
    info.code = refused_access(r.key_rc) ? r.key_rc : r.pid_rc;
    return;
  }
  info.model = model_of(r);
  if (r.key_rc < 0) {
    // The exchange itself failed (a QK10 refuses it with a status): whatever
    // the PID query in the clear then got cannot be trusted.
    info.state = QK_TOKEN_NO_ANSWER;
    info.code = r.key_rc;
  } else if (!r.pid_queried) {
    info.state = QK_TOKEN_NO_TRANSPORT_KEY;
    info.code = r.key_rc;
  } else if (r.pid_rc < 0) {
    info.state = QK_TOKEN_NO_ANSWER;
    info.code = r.pid_rc;
  } else if (r.pid_rc > 0) {
    // A QK210 that refuses so plain a query did not understand its frame.
    info.state = qk210 ? QK_TOKEN_KEY_MISMATCH : QK_TOKEN_PID_REFUSED;
    info.code = r.pid_rc;
  } else if (qk210 && !r.pid_answer_clean) {
    info.state = QK_TOKEN_KEY_MISMATCH;
  } else {
    info.state = QK_TOKEN_USABLE;
    std::memcpy(info.pid, r.pid, kPidSize);
    info.have |= QK_INFO_PID;
  }
}

// One query for a fact that f lacks; its failure leaves f as it was.
template <typename Store>
int read_fact(int index, unsigned wanted, unsigned bit, uint8_t code, TokenFacts &f, Store store) {
  if (!(wanted & bit) || (f.have & bit)) return QK_OK;
  Frame answer;
  const int rc = query_locked(index, code, answer);
  if (rc != QK_OK) return rc;
  store(answer);
  f.have |= bit;
  return QK_OK;
}

// The serial number and the version asked for that f lacks, each tried.
int read_facts(int index, unsigned wanted, TokenFacts &f) {
  const int serial_rc = read_fact(index, wanted, QK_INFO_SERIAL, cmd::kGetHsn, f,
                                  [&f](const Frame &a) { a.get_data(f.serial, kSerialSize); });
  const int version_rc = read_fact(index, wanted, QK_INFO_VERSION, cmd::kCosVersion, f, [&f](const Frame &a) {
    f.version = version_from_bytes(a.data() + kDataOffset);
  });
  return serial_rc != QK_OK ? serial_rc : version_rc;
}

}  // namespace

// The build's constants themselves, whatever the exported names resolve to.
bool is_token(const UsbDevice &dev) { return dev.vendor == kVendorId && dev.product == kProductId; }

Opened open_for_probe(const UsbDevice &dev, QK_DEVICE_ENTRY &e) {
  UsbHandle *h = usb_io().open(dev);
  if (h == nullptr) return Opened::kCannotOpen;
  e.file = adopt_device_file(h, dev);
  e.hDevice = h;
  e.device = dev;
  if (dev.product_string == 0) {
    close_device(e);
    return Opened::kNoProductString;
  }
  return Opened::kOk;
}

void close_device(QK_DEVICE_ENTRY &e) {
  usb_io().close(e.hDevice);
  forget_device(e);
}

ProbeResult probe_token(int index) {
  QK_DEVICE_ENTRY &e = m_qklist[index];
  usb_io().detach(e.hDevice);

  ProbeResult r;
  LockHold held;  // the session key request and the PID query in one hold
  if ((r.lock_rc = held.acquire(lock_of(index))) != 0) return r;
  clear_keys(e);
  r.key_rc = session_key_exchange(index, e.bySessionKey, &r.answered_key);
  if (r.key_rc == QK_OK) {
    set_channel_key_from_session(e);
  } else {
    clear_keys(e);
    // Without its session key a QK210 cannot be asked anything.
    if (r.answered_key) return r;
  }
  r.pid_queried = true;
  Frame answer;
  r.pid_rc = query_locked(index, cmd::kGetPid, answer);
  if (r.pid_rc == QK_OK) {
    answer.get_data(r.pid, kPidSize);
    r.pid_answer_clean = only_pid_in(answer);
  }
  return r;
}

int query_locked(int handle, uint8_t code, Frame &response) {
  Frame command(code);
  return exchange(handle, command, response);
}

int get_pid_locked(int handle, PidSpan pid) {
  Frame response;
  const int rc = query_locked(handle, cmd::kGetPid, response);
  if (rc == QK_OK) response.get_data(pid.data(), kPidSize);
  return rc;
}

TokenFacts facts_of_probe(const ProbeResult &r) {
  TokenFacts f{};
  f.model = model_of(r);
  if (r.pid_queried && r.pid_rc == QK_OK) {
    std::memcpy(f.pid, r.pid, kPidSize);
    f.have |= QK_INFO_PID;
  }
  return f;
}

void facts_to_info(const TokenFacts &f, qk_token_info &info) {
  info.model = f.model;
  info.have = f.have;
  std::memcpy(info.pid, f.pid, kPidSize);
  std::memcpy(info.serial, f.serial, kSerialSize);
  info.version = f.version;
}

int describe_device(const UsbDevice &dev, int index, unsigned facts, bool keep_usable,
                    qk_token_info &info) {
  std::memset(&info, 0, sizeof info);
  copy_name(info.bus, dev.name.bus);
  copy_name(info.device, dev.name.device);
  QK_DEVICE_ENTRY &e = m_qklist[index];
  errno = 0;
  switch (open_for_probe(dev, e)) {
    case Opened::kCannotOpen:
      info.state = QK_TOKEN_NO_ACCESS;
      info.code = errno != 0 ? -errno : QK_ERR_OPEN_FAILED;
      return QK_OK;
    case Opened::kNoProductString:
      info.state = QK_TOKEN_NO_PRODUCT_STRING;
      return QK_OK;
    case Opened::kOk:
      break;
  }
  LockHold held;  // one hold from the session key request to the last fact
  const int locked = held.acquire(lock_of(index));
  if (locked == 0) {
    const ProbeResult r = probe_token(index);
    classify(r, info);
    TokenFacts f{};  // as classified: no PID unless usable
    f.model = info.model;
    f.have = info.have;
    std::memcpy(f.pid, info.pid, kPidSize);
    if (info.state == QK_TOKEN_USABLE || info.state == QK_TOKEN_PID_REFUSED) read_facts(index, facts, f);
    facts_to_info(f, info);
    if (keep_usable && info.state == QK_TOKEN_USABLE) {
      e.facts = f;
      return QK_OK;
    }
  }
  clear_keys(e);
  close_device(e);
  return locked;
}

int complete_facts(int index, unsigned facts) {
  LockHold held;  // both queries in one hold
  if (const int rc = held.acquire(lock_of(index))) return rc;
  return read_facts(index, facts, m_qklist[index].facts);
}

}  // namespace qk
