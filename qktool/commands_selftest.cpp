// qktool selftest: one token put through the services that change nothing
// on it — discovery, the channel, PID, serial number, version, random
// numbers, a public RSA operation checked by OpenSSL when it holds a key
// pair, and a read of the whole data area — each exchange timed, in a report
// to paste into a bug report. No PIN is asked for and no content is shown:
// neither the random numbers nor the data area leave qktool.

#include <qktoken.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "commands.h"
#include "common/rsa_modulus.h"
#include "data_io.h"
#include "exit_status.h"
#include "rsa_keys.h"
#include "selection.h"
#include "system_versions.h"
#include "token_listing.h"
#include "token_session.h"
#include "wiped.h"

namespace qktool {
namespace {

using Clock = std::chrono::steady_clock;

// Runs a fixed plan of steps against one token and turns the results into a report. Discovery must
// come first, because it opens the token that the other steps use. A step's body fills in its
// detail and its timed calls, and fails by throwing. After the first failure the later steps are
// still recorded, but as not run. The report is written before the failure is passed on to the
// caller, so a failing token still yields one.
constexpr int kRandomBlocks = 4;
constexpr std::size_t kRandomBlock = 16;
constexpr int kChunk = 60;  // data-area bytes one exchange carries
constexpr int kRawMode = 2;
// The frames of one RSA operation: three carry the number in, the fourth
// computes, three carry the result out.
constexpr int kRsaFrames = 7;


// A step starts as kNotRun, and run() sets kPassed just before calling the body, so a body that
// simply returns has passed. A body sets kSkipped itself, which does not count as a failure;
// kFailed is set by run() from an exception.
enum class Outcome { kPassed, kFailed, kSkipped, kNotRun };

const char *outcome_name(Outcome o) {
  switch (o) {
    case Outcome::kPassed: return "passed";
    case Outcome::kFailed: return "failed";
    case Outcome::kSkipped: return "skipped";
    case Outcome::kNotRun: return "not-run";
  }
  // Reached for a value outside the enumerators. With no default label in the switch, a compiler
  // can warn when a new outcome is left out.
  return "failed";
}

// One timed call of the library: one exchange with the token, or the
// exchanges of one operation (0: as many as it takes).
struct Call {
  std::string what;  // "exchange", "operation of 7 exchanges"
  double ms;
  int frames;
};

// These are patterns for timed(), which copies the text and the frame count and puts in the
// measured time. timing_text groups neighbouring calls by this text, so calls of one kind must
// share it exactly.
const Call kExchange{"exchange", 0, 1};
const Call kRsaOperation{"operation of " + std::to_string(kRsaFrames) + " exchanges", 0, kRsaFrames};
const Call kRecovery{"recovery of the modulus from public operations", 0, 0};

struct Step {
  Step(const char *step_name, const char *step_title) : name(step_name), title(step_title) {}

  // Neither pointer is owned: both point at string literals in the plan. The name goes into the
  // JSON and the failure message, the title into the text report.
  const char *name;
  const char *title;
  Outcome outcome = Outcome::kNotRun;
  std::string detail;
  std::string next;  // what to do, for a failed step
  int code = 0;      // the library's code of a failed call
  std::vector<Call> calls;
};

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Fails the step with the library's code and its next step.
struct StepFailed {
  std::string detail;
  // Stays 0 when the library call succeeded but the step judged the answer wrong.
  int code;
  std::string next;
};

class Selftest {
 public:
  explicit Selftest(const Invocation &inv) : inv_(inv) {}

  void run();
  bool passed() const;
  std::string text() const;
  std::string json() const;
  const Step *failed_step() const;

 private:
  // Times one call of the library; a code other than 0 fails the step.
  int timed(Step &step, const Call &kind, const std::function<int()> &call);
  void check(Step &step, const Call &kind, const std::string &what, const std::function<int()> &call);

  void discovery(Step &s);
  void channel(Step &s);
  void pid(Step &s);
  void serial(Step &s);
  void version(Step &s);
  void random(Step &s);
  void rsa_public(Step &s);
  void data_read(Step &s);

  // Held by reference, so the invocation must outlive this object.
  const Invocation &inv_;
  std::unique_ptr<OpenedToken> token_;  // not movable: made in place
  // One entry for each row of the plan, in its order, those not run included. failed_step() hands
  // out pointers into this vector, so nothing may be added while one is in use.
  std::vector<Step> steps_;
  // Filled at construction, before any step, so the report has the versions even when discovery
  // fails.
  SystemVersions versions_ = system_versions();
};

// Records the call whatever code it returns, so a failed exchange still shows its time. It does
// not judge the code: that is left to check(), or to a caller for which some codes are not
// failures.
int Selftest::timed(Step &step, const Call &kind, const std::function<int()> &call) {
  const auto start = Clock::now();
  const int rc = call();
  step.calls.push_back({kind.what, ms_since(start), kind.frames});
  return rc;
}

void Selftest::check(Step &step, const Call &kind, const std::string &what, const std::function<int()> &call) {
  const int rc = timed(step, kind, call);
  if (rc != QK_OK) throw StepFailed{what + ": " + code_text(rc), rc, next_step_for(rc)};
}

void Selftest::discovery(Step &s) {
  const auto start = Clock::now();
  try {
    // The object is built directly from the returned value, without a move. std::make_unique would
    // need one, since it takes its argument by reference. The two flags make discovery read the
    // serial number and the version too, for the report's token line.
    token_.reset(new OpenedToken(open_selected(inv_, qk::programs::kSerial | qk::programs::kVersion)));
  } catch (const Failure &f) {
    // A usage failure is about the command line, not the token, so it leaves run() as well and no
    // report is written.
    if (f.status() == kExitUsage) throw;
    throw StepFailed{f.what(), 0, f.next_step()};
  }
  s.calls.push_back({"discovery", ms_since(start), 0});
  const qk_token_info &info = token_->info();
  s.detail = "found " + device_path(info) + ", PID " + token_->pid() +
             " (a bus scan, then a key exchange and a PID query per device, and the token's serial number and "
             "version)";
}

// Sends nothing to the token: the text follows from the model found at discovery. The step
// therefore has no calls, no timing line in the text report and a total of 0.000 in the JSON.
void Selftest::channel(Step &s) {
  const qk_token_info &info = token_->info();
  s.detail = info.model == QK_MODEL_QK210
                 ? "QK210: the key exchange at discovery gave a session key; frames travel wrapped under it"
                 : std::string(model_name(info.model)) + ": frames travel in the clear (no key exchange)";
}

void Selftest::pid(Step &s) {
  unsigned char pid[4] = {};
  check(s, kExchange, "asking the PID", [&] { return QK_GetPID(token_->handle(), pid); });
  const std::string text = to_hex(pid, sizeof pid);
  // Compares lower-case digits: the bytes 1a 2b 3c 4d become "1a2b3c4d", so the PID kept from
  // discovery must be in the same form.
  if (text != token_->pid()) {
    throw StepFailed{"the token answered PID " + text + ", the discovery " + token_->pid(), 0,
                     "the answers are not stable: plug the token in again, and report this if it stays"};
  }
  s.detail = text + ", as at discovery";
}

void Selftest::serial(Step &s) {
  unsigned char serial[8] = {};
  check(s, kExchange, "reading the serial number", [&] { return qk_GetSN(token_->handle(), serial); });
  const std::string text = to_hex(serial, sizeof serial);
  const qk_token_info &info = token_->info();
  // Discovery may have gone without a serial number. Then there is nothing to compare with, and
  // the answer is reported as it is.
  if ((info.have & QK_INFO_SERIAL) && text != serial_text(info)) {
    throw StepFailed{"the token answered serial number " + text + ", the discovery " + serial_text(info), 0,
                     "the answers are not stable: plug the token in again, and report this if it stays"};
  }
  s.detail = text;
}

void Selftest::version(Step &s) {
  unsigned short v = 0;
  check(s, kExchange, "reading the version", [&] { return qk_GetVersion(token_->handle(), &v); });
  // Sixteen bits give at most four digits, which fit with the closing zero; 258 becomes "0102".
  char text[8];
  std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(v));
  s.detail = text;
}

void Selftest::random(Step &s) {
  qk::Wiped<kRandomBlocks * kRandomBlock> blocks;
  for (int i = 0; i < kRandomBlocks; ++i) {
    // Block i starts at i * 16, so the third one fills bytes 32 to 47.
    check(s, kExchange, "random numbers", [&] { return qk_GenRandom(token_->handle(), blocks.data() + i * kRandomBlock); });
  }
  const unsigned char zeros[kRandomBlock] = {};
  for (int i = 0; i < kRandomBlocks; ++i) {
    const unsigned char *a = blocks.data() + i * kRandomBlock;
    bool repeated = CRYPTO_memcmp(a, zeros, kRandomBlock) == 0;
    // Each block is compared with those before it, which covers every pair once: 6 pairs for 4
    // blocks, besides the 4 tests against zeros. Sound random numbers would match by chance about
    // 10 times in 2^128, so a match counts as a failure.
    for (int j = 0; j < i; ++j) repeated = repeated || CRYPTO_memcmp(a, blocks.data() + j * kRandomBlock, kRandomBlock) == 0;
    if (repeated) {
      throw StepFailed{"block " + std::to_string(i + 1) + " is all zeros or repeats an earlier one", 0,
                       "the token's random numbers cannot be trusted: do not use it for keys, and report this"};
    }
  }
  s.detail = std::to_string(kRandomBlocks) + " blocks of " + std::to_string(kRandomBlock) +
             " bytes, all different and none all zeros (not shown)";
}

void Selftest::rsa_public(Step &s) {
  unsigned char n[kRsaBytes] = {};
  // Uses timed() and not check(), because two of the possible codes mean a skipped step and must
  // not fail the test.
  const int rc = timed(s, kRecovery, [&] { return qkcommon::recover_modulus(token_->handle(), n); });
  if (rc == QK_ERR_INVALID_PARAMETER || rc == qkcommon::kNotRecoverable) {
    s.outcome = Outcome::kSkipped;
    s.detail = "the token holds no key pair";
    return;
  }
  if (rc != QK_OK) throw StepFailed{"public operations: " + code_text(rc), rc, next_step_for(rc)};
  // A number below every 1024-bit modulus: its first byte is zero.
  unsigned char block[kRsaBytes] = {};
  unsigned char expected[kRsaBytes] = {};
  // Filling starts at the second byte, so the number stays below 2^1016, while a 1024-bit modulus
  // is at least 2^1023. A number not below the modulus would be no valid input to the raw
  // operation.
  if (RAND_bytes(block + 1, kRsaBytes - 1) != 1) throw StepFailed{"no random number from OpenSSL", 0, ""};
  // Must come before the token's operation, which puts its result over the number in block.
  public_operation(n, block, expected);
  int length = static_cast<int>(kRsaBytes);
  check(s, kRsaOperation, "a public operation",
        [&] { return qk_RSAPublicEncrypt(token_->handle(), block, &length, kRawMode); });
  if (std::memcmp(block, expected, kRsaBytes) != 0) {
    throw StepFailed{"the token's public operation differs from OpenSSL's with the same key", 0,
                     "the token computes wrongly: report this"};
  }
  unsigned char fingerprint[32];
  unsigned int fl = 0;
  // The report names the key by the first 8 bytes of this digest, 16 digits, which is enough to
  // tell keys apart without printing the modulus.
  EVP_Digest(n, kRsaBytes, fingerprint, &fl, EVP_sha256(), nullptr);
  s.detail = "RSA-1024 with e 65537, modulus SHA-256 " + to_hex(fingerprint, 8) +
             "...; the modulus recovered from public operations, then one more checked by OpenSSL";
}

void Selftest::data_read(Step &s) {
  qk::Wiped<QK_DATA_AREA_SIZE> area;
  for (int at = 0; at < QK_DATA_AREA_SIZE; at += kChunk) {
    // The last read is cut to what is left: an area of 130 bytes would be read as 60, 60 and 10.
    const int n = std::min(kChunk, QK_DATA_AREA_SIZE - at);
    check(s, kExchange, "reading the data area at " + std::to_string(at),
          [&] { return qk_Read(token_->handle(), static_cast<unsigned short>(at), n, area.data() + at); });
  }
  s.detail = "all " + std::to_string(QK_DATA_AREA_SIZE) + " bytes read (content not shown)";
}

void Selftest::run() {
  using Body = void (Selftest::*)(Step &);
  struct Plan {
    const char *name, *title;
    Body body;
    // False for discovery, which has no open token yet to hold, and for the channel step, which
    // exchanges nothing.
    bool in_transaction;
  };
  static constexpr Plan kPlan[] = {
      {"discovery", "discovery", &Selftest::discovery, false},
      {"channel", "channel", &Selftest::channel, false},
      {"pid", "PID", &Selftest::pid, true},
      {"serial", "serial number", &Selftest::serial, true},
      {"version", "version", &Selftest::version, true},
      {"random", "random numbers", &Selftest::random, true},
      {"rsa-public", "public RSA operation", &Selftest::rsa_public, true},
      {"data-read", "data-area read", &Selftest::data_read, true},
  };
  bool failed = false;
  for (const Plan &p : kPlan) {
    Step s(p.name, p.title);
    if (!failed) {
      s.outcome = Outcome::kPassed;
      try {
        // Each step is one transaction: no other program's frame comes
        // between its exchanges, and other programs get the token between
        // the steps.
        std::optional<TokenSession> session;
        if (p.in_transaction) session.emplace(*token_);
        (this->*p.body)(s);
      } catch (const StepFailed &f) {
        s.outcome = Outcome::kFailed;
        s.detail = f.detail;
        s.code = f.code;
        s.next = f.next;
      } catch (const Failure &f) {
        if (f.status() == kExitUsage) throw;
        s.outcome = Outcome::kFailed;
        s.detail = f.what();
        s.next = f.next_step();
      }
      // A skipped step leaves this false, so the steps after it still run.
      failed = s.outcome == Outcome::kFailed;
    }
    steps_.push_back(std::move(s));
  }
}

// Also true while no step has been recorded, so the answer means something only after run().
bool Selftest::passed() const { return failed_step() == nullptr; }

const Step *Selftest::failed_step() const {
  for (const Step &s : steps_) {
    if (s.outcome == Outcome::kFailed) return &s;
  }
  return nullptr;
}

std::string ms_text(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f ms", ms);
  return text;
}

// No unit here, since the text goes into the JSON as a bare number: 2.0449 becomes 2.045.
std::string ms_json(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", ms);
  return text;
}

// "4 exchanges: 8.2 ms (each 2.0 to 2.1 ms, median 2.0 ms)", a part for each
// kind of call of the step.
std::string timing_text(const Step &s) {
  std::string t;
  // The outer loop has no step of its own: the inner one moves i past a run of equal calls. It
  // takes at least one, since the first call equals itself, so the loop ends.
  for (std::size_t i = 0; i < s.calls.size();) {
    const Call &first = s.calls[i];
    std::vector<double> each;
    double total = 0;
    for (; i < s.calls.size() && s.calls[i].what == first.what; ++i) {
      each.push_back(s.calls[i].ms);
      total += s.calls[i].ms;
    }
    std::sort(each.begin(), each.end());
    // Exchanges and operations are counted; a discovery or a recovery is
    // one piece of work of its own.
    const std::string count = first.frames == 0 ? "" : std::to_string(each.size()) + " ";
    t += (t.empty() ? "" : "; ") + count + first.what + (each.size() == 1 ? "" : "s") + ": " + ms_text(total);
    if (each.size() > 1) {
      // Relies on the sort above for the smallest, largest and middle values. For an even count
      // this is the upper of the two middle ones: 2.0, 2.1, 2.3 and 2.4 give 2.3.
      t += " (each " + ms_text(each.front()) + " to " + ms_text(each.back()) + ", median " +
           ms_text(each[each.size() / 2]) + ")";
    }
  }
  return t;
}

std::string Selftest::text() const {
  std::string t = "qktool selftest\n" + versions_.text();
  if (token_) {
    const qk_token_info &info = token_->info();
    t += "token " + device_path(info) + ": " + model_name(info.model) + ", PID " + token_->pid() + ", serial " +
         serial_text(info) + ", version " + version_text(info) + "\n";
  }
  t += "\n";
  for (const Step &s : steps_) {
    std::string line = std::string(s.title);
    // Pads the title to 22 columns and the outcome below to 9. Their sum is the indent of 31 that
    // puts the timing and next lines under the detail, so the three numbers must change together.
    // A longer title still gets one space.
    line.append(line.size() < 22 ? 22 - line.size() : 1, ' ');
    std::string outcome = outcome_name(s.outcome);
    outcome.append(outcome.size() < 9 ? 9 - outcome.size() : 1, ' ');
    t += line + outcome + s.detail + "\n";
    const std::string timing = timing_text(s);
    if (!timing.empty()) t += std::string(31, ' ') + timing + "\n";
    if (!s.next.empty()) t += std::string(31, ' ') + "next: " + s.next + "\n";
  }
  const Step *f = failed_step();
  t += f == nullptr ? "\nall steps passed\n" : "\nthe step '" + std::string(f->name) + "' failed\n";
  return t;
}

std::string Selftest::json() const {
  std::vector<std::string> steps;
  for (const Step &s : steps_) {
    JsonObject o;
    o.add("step", s.name).add("outcome", outcome_name(s.outcome)).add("detail", s.detail);
    double total = 0;
    std::vector<std::string> calls;
    for (const Call &c : s.calls) {
      JsonObject call;
      call.add("what", c.what).add_json("ms", ms_json(c.ms));
      // A count of 0 stands for "not known", so it is written as null and not as a number.
      if (c.frames > 0) {
        call.add_number("exchanges", c.frames);
      } else {
        call.add_null("exchanges");
      }
      calls.push_back(call.render(""));
      total += c.ms;
    }
    o.add_json("ms", ms_json(total)).add_json("calls", json_list(calls));
    if (s.outcome == Outcome::kFailed) {
      o.add_number("code", s.code).add("next", s.next);
    } else {
      // The keys are present for every step, so a reader can tell a failure with code 0 from a
      // step that did not fail.
      o.add_null("code").add_null("next");
    }
    steps.push_back(o.render(""));
  }
  JsonObject top;
  top.add_bool("passed", passed());
  const Step *f = failed_step();
  if (f != nullptr) {
    top.add("failed_step", f->name);
  } else {
    top.add_null("failed_step");
  }
  top.add_json("versions", versions_.json().render(""));
  if (token_) {
    top.add_json("token", device_json(token_->info()).render(""));
  } else {
    top.add_null("token");
  }
  top.add_json("steps", json_list(steps));
  return top.render("") + "\n";
}

}  // namespace

void run_selftest(const Invocation &inv) {
  Selftest test(inv);
  test.run();
  write_text(inv, inv.has(Opt::kJson) ? test.json() : test.text());
  // Comes after the report is written, so the exit status shows the failure without costing the
  // user the report.
  if (const Step *f = test.failed_step()) {
    throw Failure(kExitRefused, "selftest: the step '" + std::string(f->name) + "' failed: " + f->detail, f->next);
  }
}

}  // namespace qktool
