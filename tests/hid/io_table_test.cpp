// The device layer on the fake bus (tests/common/fake_usb), in this process:
// no libusb, no simulator. What the transport decides by itself is checked
// on the frames the fake token saw: the bound of the answer poll (on the
// token's clock), the wrap rule around a clear log-off, and the machine-wide
// semaphore held from the first frame of an operation to its last. Also
// what the device layer takes for a table.
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "evp_reference.h"
#include "fake_usb.h"
#include "qk210hid/usb_io.h"
#include "qktoken.h"
#include "sim_support.h"

namespace {

using Frame64 = std::array<uint8_t, 64>;

constexpr key_t kSemaphoreKey = 210;
constexpr std::array<uint8_t, 16> kSessionKey = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE,
                                                 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
constexpr std::array<uint8_t, 8> kSerial = {0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58};

int semaphore_value(int what) { return semctl(semget(kSemaphoreKey, 1, 0), 0, what); }

Frame64 frame_of(std::initializer_list<uint8_t> head) {
  Frame64 f{};
  std::copy(head.begin(), head.end(), f.begin());
  return f;
}

// The channel key a QK210 derives from its session key: K1, K2, K1.
std::array<uint8_t, 24> channel_key() {
  std::array<uint8_t, 24> k{};
  std::copy(kSessionKey.begin(), kSessionKey.end(), k.begin());
  std::copy(kSessionKey.begin(), kSessionKey.begin() + 8, k.begin() + 16);
  return k;
}

// A frame as it travels wrapped: byte 0 in the clear, the body under the
// channel key (OpenSSL's reference, not the library's cipher).
Frame64 wrapped(const Frame64 &clear) {
  Frame64 w = clear;
  const auto body = hidtest::reference_wrap(channel_key().data(), clear.data() + 1);
  std::copy(body.begin(), body.end(), w.begin() + 1);
  return w;
}

// The one device of the fake bus, played by the test: a QK10 (refuses the
// session key request) or a QK210 (gives out kSessionKey wrapped under the
// transport key, then answers wrapped). It records what the library does.
struct FakeToken : qkfake::Token {
  bool qk210 = false;
  bool channel = false;  // the QK210 side of the channel is on

  // GET_REPORT fails this many times with -fail_errno; with
  // fetch_takes_timeout each failure first lets the time-out pass. The clock
  // moves only so, and by the pauses when pauses_take_time.
  int fetch_failures = 0;
  int fail_errno = EPIPE;
  bool fetch_takes_timeout = false;
  bool pauses_take_time = false;
  // Called with each command as it arrived (on the library's thread).
  void (*on_command)(const Frame64 &wire) = nullptr;

  std::mutex m;
  std::vector<Frame64> sent;
  struct Fetch {
    long at_ms;
    int timeout_ms;
  };
  std::vector<Fetch> fetches;
  std::vector<unsigned> pauses;
  long clock_ms = 0;
  Frame64 reply{};

  std::vector<Frame64> wires() {
    std::lock_guard<std::mutex> g(m);
    return sent;
  }

  int command(int, const unsigned char wire[64]) override {
    Frame64 w{};
    std::copy(wire, wire + 64, w.begin());
    {
      std::lock_guard<std::mutex> g(m);
      sent.push_back(w);
    }
    if (on_command != nullptr) on_command(w);
    prepare_answer(w);
    return 64;
  }

  int answer(int, unsigned char wire[64], int timeout_ms) override {
    fetches.push_back({clock_ms, timeout_ms});
    if (fetch_failures > 0) {
      --fetch_failures;
      if (fetch_takes_timeout) clock_ms += timeout_ms;
      return -fail_errno;
    }
    std::copy(reply.begin(), reply.end(), wire);
    return 64;
  }

  long now_ns() override { return clock_ms * 1000000L; }

  void pause(unsigned micros) override {
    pauses.push_back(micros);
    if (pauses_take_time) clock_ms += micros / 1000;
  }

  void prepare_answer(const Frame64 &wire) {
    reply = Frame64{};
    reply[0] = 0x8C;
    const bool clear_log_off = wire == frame_of({0x42, 0x01});
    switch (wire[0]) {
      case 0xA0:
        if (!qk210) {
          reply[0] = 0xFE;  // a QK10 does not know the command
          return;
        }
        {
          const auto k = hidtest::evp_ecb("des-ede-ecb", hidtest::kTransportKey.data(), kSessionKey.data(),
                                          kSessionKey.size(), true);
          std::copy(k.begin(), k.end(), reply.begin() + 4);
        }
        channel = true;
        return;  // in the clear
      case 0x46:
        std::copy(hidtest::kPid.begin(), hidtest::kPid.end(), reply.begin() + 4);
        break;
      case 0x43:
        std::copy(kSerial.begin(), kSerial.end(), reply.begin() + 4);
        break;
      default:
        break;
    }
    if (channel && !clear_log_off) reply = wrapped(reply);
  }
};

// Every misuse of the table the fake sees fails the test.
const qkfake::Checks kChecks = {
    .lock_held = [] { return semaphore_value(GETVAL) == 0; },
    .misuse = [](const char *what, const char *call) { ADD_FAILURE() << what << " (" << call << ")"; },
};

// The fake token in place of libusb, found and opened through the device
// layer.
class IoTable : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(qkfake::install(kChecks), 0);
    qkfake::reset({qkfake::DeviceSpec{QK_VendorID, QK_ProductID}}, &token_);
  }

  void open(bool qk210) {
    token_.qk210 = qk210;
    int count = 0;
    ASSERT_EQ(QK_Find(hidtest::kPid.data(), &count), QK_OK);
    ASSERT_EQ(count, 1);
    ASSERT_EQ(QK_Open(0, &h_, hidtest::kPid.data()), QK_OK);
    std::lock_guard<std::mutex> g(token_.m);
    token_.sent.clear();
    token_.fetches.clear();
  }

  void TearDown() override {
    CloseAllDevice();
    EXPECT_FALSE(qkfake::interface_claimed());
    EXPECT_FALSE(qkfake::handle_open());
    qkfake::reset({}, nullptr);
    qkfake::uninstall();
    EXPECT_EQ(semaphore_value(GETVAL), 1) << "the semaphore is left free";
  }

  FakeToken token_;
  int h_ = -1;
};

struct PollCase {
  const char *name;
  int failures;
  int fail_errno;
  bool fetch_takes_timeout;  // each failed fetch first runs into its time-out
  bool pauses_take_time;     // else the clock stands still during pauses
  int result;
  std::size_t fetches;
  long elapsed_ms;
};

// 60 pauses of 500 ms or 30 s on the monotonic clock, whichever comes first,
// and no fetch that could end beyond the 30 s; a device that is gone ends
// the poll at once.
TEST_F(IoTable, PollBound) {
  const PollCase cases[] = {
      {"60 failed fetches, pauses take no time", 60, EPIPE, false, false, QK_OK, 61, 0},
      {"61 failed fetches, pauses take no time", 61, EPIPE, false, false, -ETIMEDOUT, 61, 0},
      {"failed fetches, pauses of 500 ms", 1000, EPIPE, false, true, -ETIMEDOUT, 60, 29500},
      {"each fetch runs into its time-out", 1000, ETIMEDOUT, true, true, -ETIMEDOUT, 2, 30000},
      {"device gone (ENODEV)", 1, ENODEV, false, true, -ENODEV, 1, 0},
      {"device gone (ENXIO)", 1, ENXIO, false, true, -ENXIO, 1, 0},
      {"device gone (ESHUTDOWN)", 1, ESHUTDOWN, false, true, -ESHUTDOWN, 1, 0},
  };
  ASSERT_NO_FATAL_FAILURE(open(false));
  for (const PollCase &c : cases) {
    token_.fetch_failures = c.failures;
    token_.fail_errno = c.fail_errno;
    token_.fetch_takes_timeout = c.fetch_takes_timeout;
    token_.pauses_take_time = c.pauses_take_time;
    token_.fetches.clear();
    token_.pauses.clear();
    token_.clock_ms = 0;
    Frame64 command = frame_of({0x43});
    Frame64 untouched;
    untouched.fill(0xAB);
    Frame64 response = untouched;
    EXPECT_EQ(CommandReport(h_, command.data(), response.data()), c.result) << c.name;
    EXPECT_EQ(token_.fetches.size(), c.fetches) << c.name;
    // A pause of 500 ms between two fetches, none after the last.
    EXPECT_EQ(token_.pauses, std::vector<unsigned>(c.fetches - 1, 500000u)) << c.name;
    EXPECT_EQ(token_.clock_ms, c.elapsed_ms) << c.name;
    for (const FakeToken::Fetch &f : token_.fetches) {
      EXPECT_LE(f.timeout_ms, 20000) << c.name;
      EXPECT_LE(f.at_ms + f.timeout_ms, 30000) << c.name << ": a fetch could end beyond the bound";
    }
    if (c.result == QK_OK) {
      EXPECT_TRUE(std::equal(kSerial.begin(), kSerial.end(), response.begin() + 4)) << c.name;
    } else {
      EXPECT_EQ(response, untouched) << c.name;
    }
  }
}

// On a QK210 every frame travels wrapped but the log-off with flag 1; after
// it the next frames are wrapped again. A QK10 gets every frame in the clear.
TEST_F(IoTable, WrapRuleAroundAClearLogOff) {
  for (bool qk210 : {true, false}) {
    SCOPED_TRACE(qk210 ? "QK210" : "QK10");
    ASSERT_NO_FATAL_FAILURE(open(qk210));
    std::array<uint8_t, 8> serial{};
    ASSERT_EQ(QK_GetHSN(h_, serial.data()), QK_OK);
    EXPECT_EQ(serial, kSerial);
    ASSERT_EQ(QK_LogOff(h_, 1), QK_OK);
    ASSERT_EQ(QK_GetHSN(h_, serial.data()), QK_OK);
    EXPECT_EQ(serial, kSerial);
    ASSERT_EQ(QK_LogOff(h_, 0), QK_OK);

    const Frame64 hsn = frame_of({0x43}), clear_log_off = frame_of({0x42, 0x01}), log_off = frame_of({0x42});
    const std::vector<Frame64> expected =
        qk210 ? std::vector<Frame64>{wrapped(hsn), clear_log_off, wrapped(hsn), wrapped(log_off)}
              : std::vector<Frame64>{hsn, clear_log_off, hsn, log_off};
    EXPECT_EQ(token_.wires(), expected);
    CloseAllDevice();
    token_.channel = false;
  }
}

// Another thread's exchange, asked for while the first frame of an RSA
// operation is at the token, waits for the semaphore and comes after the
// operation's seventh frame.
TEST_F(IoTable, OperationHoldsTheSemaphoreFromFirstFrameToLast) {
  ASSERT_NO_FATAL_FAILURE(open(false));
  static std::thread other;
  static int other_rc = -1;
  static int h = -1;
  h = h_;
  token_.on_command = [](const Frame64 &wire) {
    if (wire[0] != 0xA6 || wire[3] != 0 || other.joinable()) return;
    other = std::thread([] {
      std::array<uint8_t, 8> serial{};
      other_rc = QK_GetHSN(h, serial.data());
    });
    // Until the other thread waits for the semaphore (at most 10 s).
    for (int i = 0; i < 1000 && semaphore_value(GETNCNT) < 1; ++i) {
      const timespec step{0, 10 * 1000 * 1000};
      nanosleep(&step, nullptr);
    }
  };
  std::array<uint8_t, 128> data{};
  data[127] = 2;
  EXPECT_EQ(QK_RSAPubCompute(h_, 1, data.data(), 128), QK_OK);
  ASSERT_TRUE(other.joinable());
  other.join();
  EXPECT_EQ(other_rc, QK_OK);

  std::vector<uint8_t> codes;
  for (const Frame64 &w : token_.wires()) codes.push_back(w[0]);
  const std::vector<uint8_t> expected = {0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0xA6, 0x43};
  EXPECT_EQ(codes, expected);
}

// A table with an empty member is refused when it is put in, whichever
// member it is: the table in use stays, and the library goes on with it.
TEST_F(IoTable, ATableWithAnEmptyMemberIsRefused) {
  const qk::UsbIo *installed = &qk::usb_io();
  constexpr std::size_t kMembers = sizeof(qk::UsbIo) / sizeof(void (*)());
  for (std::size_t i = 0; i < kMembers; ++i) {
    qk::UsbIo table = *installed;
    std::memset(reinterpret_cast<unsigned char *>(&table) + i * sizeof(void (*)()), 0, sizeof(void (*)()));
    EXPECT_EQ(qk::use_usb_io(&table), -EINVAL) << "member " << i;
    EXPECT_EQ(&qk::usb_io(), installed) << "member " << i;
  }
  ASSERT_NO_FATAL_FAILURE(open(true));
  std::array<uint8_t, 8> serial{};
  EXPECT_EQ(QK_GetHSN(h_, serial.data()), QK_OK);
  EXPECT_EQ(serial, kSerial);
}

}  // namespace
