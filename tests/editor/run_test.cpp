// qkeditor run end to end against simulated tokens through the real library:
// its whole standard output, its exit status, and what reached the tokens.

#include <gtest/gtest.h>

#include <qktoken.h>

#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "editor_rig.h"
#include "qksim/simulator.h"

namespace editor_test {
namespace {

using qksim::Model;

constexpr uint8_t kRandomCommand = 0x3A, kLedCommand = 0x3B, kReadCommand = 0x3C,
                  kWriteCommand = 0x3D, kKeyCommand = 0x3E, kSetPinCommand = 0x3F,
                  kVerifyCommand = 0x41, kLogOffCommand = 0x42, kSerialCommand = 0x43,
                  kRetryCommand = 0x44, kPidCommand = 0x46;
constexpr std::size_t kDataOffset = 200, kDataLength = 800;
constexpr std::array<uint8_t, 8> kSerial{0x53, 0x4E, 0x20, 0x7E, 0x7F, 0x80, 0x00, 0xFF};
constexpr std::array<uint8_t, 8> kOtherSerial{0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8};

// Output of each step of a successful run, in order.
enum Step {
  kPrompt, kFind, kOpen, kLogin, kShowSerial, kShowRandom, kLedOn, kLedOff, kRead, kWrite,
  kSetKey, kResetPin, kReCount, kChangePin, kLedOnAgain, kHmacKeyByType, kTdesKeyByType,
  kEnd, kStepCount
};

struct RunData {
  int count = 1;
  std::vector<uint8_t> serial{kSerial.begin(), kSerial.end()};
  std::vector<uint8_t> random;
  std::vector<uint8_t> data;
};

std::vector<std::string> step_texts(const RunData &run) {
  const std::string n = std::to_string(run.count);
  return {
      "Press Enter to continue!\r\n",
      "Find " + n + " key!!!\n",
      "Open NO." + n + " Success!\n",
      "Login S_User Success!!!\n",
      "The SN is : \n" + expected_dump(run.serial),
      expected_dump(run.random),
      "TurnOn LED Success!!!\n",
      "TurnOff LED Success!!!\n  Read   Write   SetKey  \n",
      "\n =>> 800 (0x320) bytes read.\n" + expected_dump(run.data),
      "\n =>> 800 bytes written successfully!\n",
      "Set Key Success!!!\n",
      "Reset UserPIN Success!!!\n",
      "Set ReCount Success!!!\n",
      "Change UserPIN Success!!!\n",
      "TurnOn LED Success!!!\n",
      "qk_SetKeyEx(QK_KEY_HMAC_MD5, 1) ......OK\n",
      "qk_SetKeyEx(QK_KEY_TDES, 1) ......OK\n",
      "Test END......!!!\nPress Enter to quit!\r\n",
  };
}

// Steps [from, to) of a successful run.
std::string steps(const RunData &run, int from, int to = kStepCount) {
  const std::vector<std::string> texts = step_texts(run);
  std::string joined;
  for (int i = from; i < to; ++i) joined += texts[static_cast<std::size_t>(i)];
  return joined;
}

std::string error_report(const std::string &message, unsigned int code) {
  char code_line[32];
  std::snprintf(code_line, sizeof code_line, "(0x%x)\n", code);
  return message + "\nPress Enter to quit!\r\n" + code_line;
}

// What the editor was given on the wire: the random block and the data read.
RunData wire_data(const std::vector<qksim::FrameRecord> &frames) {
  RunData run;
  const auto random = answer_data(frames, kRandomCommand, 16);
  if (!random.empty()) run.random = random.front();
  const auto reads = commands(frames, kReadCommand);
  const auto answers = answer_data(frames, kReadCommand, 60);
  for (std::size_t i = 0; i < reads.size() && i < answers.size(); ++i) {
    run.data.insert(run.data.end(), answers[i].begin(), answers[i].begin() + reads[i][1]);
  }
  return run;
}

bool last_frame_is_clear_log_off(const std::vector<qksim::FrameRecord> &frames) {
  for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
    if (it->command) return it->clear[0] == kLogOffCommand && it->clear[1] == 1 && !it->wrapped;
  }
  return false;
}

class EditorRunTest : public testing::Test {
 protected:
  EditorRig rig_;
  const TestValues &v_ = rig_.values();
};

// ---------------------------------------------------------------------------
// The whole run, on each model as the last token found.

class FullRunTest : public EditorRunTest,
                    public testing::WithParamInterface<std::array<Model, 2>> {};

TEST_P(FullRunTest, WalksTheLastTokenFoundThroughEveryStep) {
  const auto models = GetParam();
  qksim::Simulator sim({matching_token(v_, models[0], kOtherSerial),
                        matching_token(v_, models[1], kSerial)});

  // Seed the data area of the token the editor will use with every byte
  // value, so that the dump of the read shows all of them.
  std::vector<uint8_t> pattern(kDataLength);
  for (std::size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>(i);
  const std::string pid = hex_text(v_.pid);
  int count = 0, handle = -1;
  ASSERT_EQ(qk_FindToken(pid.c_str(), &count), 0);
  ASSERT_EQ(count, 2);
  ASSERT_EQ(qk_OpenToken(&handle, pid.c_str(), 2), 0);
  std::array<uint8_t, 8> serial{};
  ASSERT_EQ(qk_GetSN(handle, serial.data()), 0);
  const int used = serial == kSerial ? 1 : 0;
  ASSERT_EQ(qk_Verify(handle, QK_PIN_SO, hex_text(v_.so_pin).c_str()), 0);
  ASSERT_EQ(qk_Write(handle, kDataOffset, kDataLength, pattern.data()), 0);
  ASSERT_EQ(qk_CloseToken(handle), 0);
  sim.clear_frames(0);
  sim.clear_frames(1);

  const ProgramResult result = rig_.run_editor("\n\n");

  const auto frames = sim.frames(used);
  RunData run = wire_data(frames);
  run.count = 2;
  run.serial.assign(serial.begin(), serial.end());
  ASSERT_EQ(run.random.size(), 16u);
  EXPECT_EQ(run.data, pattern);
  EXPECT_EQ(after_banner(result.out), steps(run, kPrompt));
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.err, "");

  // What the run left on the token.
  const qksim::TokenState state = sim.state(used);
  const std::string word("HELLO\0", 6);
  EXPECT_TRUE(std::equal(word.begin(), word.end(), state.data_area.begin() + kDataOffset));
  EXPECT_TRUE(std::equal(pattern.begin() + 6, pattern.end(),
                         state.data_area.begin() + kDataOffset + 6));
  EXPECT_EQ(state.user_pin, v_.new_user_pin);
  EXPECT_TRUE(state.led_on);
  EXPECT_TRUE(std::equal(v_.key.begin(), v_.key.end(), state.tdes_keys[1].begin()));

  // The three key frames: the HMAC key text, then the key buffer as an
  // HMAC-MD5 key (text and zeros) and as a 3DES key.
  const auto keys = commands(frames, kKeyCommand);
  ASSERT_EQ(keys.size(), 3u);
  const std::array<int, 3> types{QK_KEY_HMAC_MD5, QK_KEY_HMAC_MD5, QK_KEY_TDES};
  std::array<std::string, 3> sent{v_.hmac_key, v_.key + std::string(16, '\0'), v_.key};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(keys[i][1], 1) << "key frame " << i;
    EXPECT_EQ(keys[i][2], types[i]) << "key frame " << i;
    EXPECT_EQ(std::string(keys[i].begin() + 4, keys[i].begin() + 4 + static_cast<long>(sent[i].size())),
              sent[i])
        << "key frame " << i;
  }
  EXPECT_TRUE(last_frame_is_clear_log_off(frames));

  // The other token was only probed by discovery.
  for (const auto &frame : sim.frames(1 - used)) {
    if (frame.command) {
      EXPECT_TRUE(frame.clear[0] == 0xA0 || frame.clear[0] == kPidCommand);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Models, FullRunTest,
                         testing::Values(std::array<Model, 2>{Model::QK10, Model::QK210},
                                         std::array<Model, 2>{Model::QK210, Model::QK10}),
                         [](const auto &param_info) {
                           return std::string(param_info.param[1] == Model::QK10 ? "OnQK10"
                                                                                 : "OnQK210");
                         });

// ---------------------------------------------------------------------------
// Discovery that yields no token to open.

TEST_F(EditorRunTest, NoTokenAtAllEndsWithFindError) {
  qksim::Simulator sim(std::vector<qksim::TokenSpec>{});
  const ProgramResult result = rig_.run_editor("\n\n");
  EXPECT_EQ(after_banner(result.out),
            "Press Enter to continue!\r\nFind ERR\n" + error_report("Err: invalid parameter!", 3));
  EXPECT_EQ(result.exit_status, 3);
}

TEST_F(EditorRunTest, TokenOfAnotherPidIsFoundZeroTimesAndOpenFails) {
  qksim::TokenSpec other = matching_token(v_, Model::QK210, kSerial);
  other.pid = {0x0A, 0x0B, 0x0C, 0x0D};
  qksim::Simulator sim({other});
  const ProgramResult result = rig_.run_editor("\n\n");
  EXPECT_EQ(after_banner(result.out), "Press Enter to continue!\r\nFind 0 key!!!\nOpen ERR\n" +
                                         error_report("Err: invalid parameter!", 3));
  EXPECT_EQ(result.exit_status, 3);
}

TEST_F(EditorRunTest, WrongSoPinEndsWithTheCodeAsExitStatusAndALogOff) {
  qksim::TokenSpec token = matching_token(v_, Model::QK210, kSerial);
  token.so_pin = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  qksim::Simulator sim({token});
  const ProgramResult result = rig_.run_editor("\n\n");

  const int left = sim.state(0).so_attempts_left;
  ASSERT_TRUE(left >= 1 && left <= 15) << left;
  const auto code = static_cast<unsigned int>(QK_ERR_PIN_WRONG(left));
  EXPECT_EQ(after_banner(result.out), steps(RunData{}, kPrompt, kLogin) + "Login S_User ERR..\n" +
                                         error_report("Err: PIN is wrong!", code));
  EXPECT_EQ(result.exit_status, static_cast<int>(code & 0xFF));
  // The answer of a verification may be lost after the token took the PIN.
  EXPECT_TRUE(last_frame_is_clear_log_off(sim.frames(0)));
}

// ---------------------------------------------------------------------------
// A failing library call at each step, made by the token answering that
// step's command with an error status.

struct StepFailure {
  const char *name;
  uint8_t command;
  uint8_t status;
  int skip;         // commands of that code let through first
  int failing_step;
  std::string report;
  int resume_step;  // where the output goes on, kStepCount: the run ends
  int exit_status;
};

std::ostream &operator<<(std::ostream &os, const StepFailure &f) { return os << f.name; }

class StepFailureTest : public EditorRunTest, public testing::WithParamInterface<StepFailure> {};

TEST_P(StepFailureTest, ReportsTheFailureAndEndsOrGoesOnAsTheStepRequires) {
  const StepFailure &f = GetParam();
  qksim::Simulator sim({matching_token(v_, Model::QK210, kSerial)});
  sim.force_status(0, f.command, f.status, f.skip, 1);

  const ProgramResult result = rig_.run_editor("\n\n");

  const auto frames = sim.frames(0);
  const RunData run = wire_data(frames);
  EXPECT_EQ(after_banner(result.out),
            steps(run, kPrompt, f.failing_step) + f.report + steps(run, f.resume_step));
  EXPECT_EQ(result.exit_status, f.exit_status);
  // From the login on, every way out logs the token off.
  EXPECT_EQ(last_frame_is_clear_log_off(frames), f.failing_step >= kLogin);
  const qksim::TokenState state = sim.state(0);
  EXPECT_FALSE(state.so_verified || state.user_verified);
}

std::string failure_report(const char *step_message, const char *error, unsigned int code) {
  return std::string(step_message) + "\n" + error_report(error, code);
}

const char kDenied[] = "Err: access denied, have not enough right!";
const char kInvalid[] = "Err: invalid parameter!";
const char kPinWrong[] = "Err: PIN is wrong!";
const char kUnknown[] = "Err: unknown error occured!";
const char kLocked[] = "Err: PIN  have been locked!";

INSTANTIATE_TEST_SUITE_P(
    Steps, StepFailureTest,
    testing::Values(
        // Main sequence: message, report, exit status = the code.
        StepFailure{"OpenPidQuery", kPidCommand, 0xF4, 1, kOpen,
                    failure_report("Open ERR", kInvalid, 3), kStepCount, 3},
        StepFailure{"LoginLocked", kVerifyCommand, 0xF6, 0, kLogin,
                    failure_report("Login S_User ERR..", kLocked, 0xF0), kStepCount, 0xF0},
        StepFailure{"Serial", kSerialCommand, 0xF4, 0, kShowSerial,
                    failure_report("Get HDid ERR", kDenied, 1), kStepCount, 1},
        StepFailure{"Random", kRandomCommand, 0xF3, 0, kShowRandom,
                    failure_report("Get Random ERR", "Err: have not set PID!", 4), kStepCount, 4},
        StepFailure{"LedOn", kLedCommand, 0xF1, 0, kLedOn,
                    failure_report("TurnOn LED ERR", kPinWrong, 0x10), kStepCount, 0x10},
        StepFailure{"LedOff", kLedCommand, 0xF5, 1, kLedOff,
                    failure_report("TurnOff LED ERR", kUnknown, 6), kStepCount, 6},
        StepFailure{"ReadSixthChunk", kReadCommand, 0xF8, 5, kRead,
                    failure_report("Read Data ERR", kInvalid, 3), kStepCount, 3},
        // Code 24 has bit 4 set, so it reads as a wrong PIN.
        StepFailure{"WriteLastChunk", kWriteCommand, 0xFE, 13, kWrite,
                    failure_report("Write Data ERR", kPinWrong, 24), kStepCount, 24},
        StepFailure{"SetKey", kKeyCommand, 0xFB, 0, kSetKey,
                    failure_report("Set Key ERR", kDenied, 1), kStepCount, 1},
        StepFailure{"LedOnAgain", kLedCommand, 0xF4, 2, kLedOnAgain,
                    failure_report("TurnOn LED ERR", kDenied, 1), kStepCount, 1},
        // PIN management: reported, its remaining steps skipped, the run goes on.
        StepFailure{"ResetPinVerify", kVerifyCommand, 0xF7, 1, kResetPin,
                    failure_report("Reset UserPIN ERR", kLocked, 0xF0), kLedOnAgain, 0},
        StepFailure{"ResetPinSet", kSetPinCommand, 0xF4, 0, kResetPin,
                    failure_report("Reset UserPIN ERR", kDenied, 1), kLedOnAgain, 0},
        StepFailure{"ReCount", kRetryCommand, 0xFA, 0, kReCount,
                    failure_report("Set ReCount ERR", kInvalid, 3), kLedOnAgain, 0},
        StepFailure{"ChangePin", kVerifyCommand, 0xF4, 2, kChangePin,
                    failure_report("Change UserPIN ERR", kDenied, 1), kLedOnAgain, 0},
        // Keys by type: one line, no wait, exit status 0.
        StepFailure{"HmacKeyByTypeDenied", kKeyCommand, 0xF4, 1, kHmacKeyByType,
                    "qk_SetKeyEx(QK_KEY_HMAC_MD5, 1) ......"
                    "Error: 1  ... Need Input SOPIN to Access\n",
                    kStepCount, 0},
        StepFailure{"HmacKeyByTypeOther", kKeyCommand, 0xEA, 1, kHmacKeyByType,
                    "qk_SetKeyEx(QK_KEY_HMAC_MD5, 1) ......Error: 17\n", kStepCount, 0},
        StepFailure{"TdesKeyByTypeDenied", kKeyCommand, 0xF4, 2, kTdesKeyByType,
                    "qk_SetKeyEx(QK_KEY_TDES, 1) ......Error: 1\n", kStepCount, 0}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

// ---------------------------------------------------------------------------
// Standard input that ends early, or a long first line, stops nothing.

class InputTest : public EditorRunTest, public testing::WithParamInterface<std::string> {};

TEST_P(InputTest, RunGoesThroughEveryPromptToTheEnd) {
  qksim::Simulator sim({matching_token(v_, Model::QK10, kSerial)});
  // A failing PIN step adds a prompt in the middle of the run.
  sim.force_status(0, kRetryCommand, 0xFA, 0, 1);

  const ProgramResult result = rig_.run_editor(GetParam());

  const RunData run = wire_data(sim.frames(0));
  EXPECT_EQ(after_banner(result.out), steps(run, kPrompt, kReCount) +
                                         failure_report("Set ReCount ERR", kInvalid, 3) +
                                         steps(run, kLedOnAgain));
  EXPECT_EQ(result.exit_status, 0);
}

INSTANTIATE_TEST_SUITE_P(Stdin, InputTest,
                         testing::Values(std::string(), std::string(5000, 'x') + "\n"),
                         [](const auto &param_info) {
                           return std::string(param_info.param.empty() ? "Closed" : "LongLine");
                         });

// ---------------------------------------------------------------------------
// Stopped by a signal at the prompt of a failure report: the token is logged
// off (a failed step of the main sequence does it before its report waits),
// the program ends by that signal, and nothing more is printed.

struct PromptSignal {
  const char *name;
  uint8_t command;        // answered with status, so that its step fails
  uint8_t status;
  int failing_step;
  std::string report;     // the step's message and the error text
  int signal_number;
  bool logged_in_at_prompt;
};

std::ostream &operator<<(std::ostream &os, const PromptSignal &p) { return os << p.name; }

class PromptSignalTest : public EditorRunTest, public testing::WithParamInterface<PromptSignal> {};

TEST_P(PromptSignalTest, LogsTheTokenOffAndEndsByTheSignal) {
  const PromptSignal &p = GetParam();
  qksim::Simulator sim({matching_token(v_, Model::QK210, kSerial)});
  sim.force_status(0, p.command, p.status, 0, 1);
  const std::string prompt = p.report + "\nPress Enter to quit!\r\n";
  bool logged_in_at_prompt = !p.logged_in_at_prompt;

  const ProgramResult result = rig_.run_editor_and_signal(
      prompt, p.signal_number, [&] { logged_in_at_prompt = sim.state(0).so_verified; });

  EXPECT_EQ(logged_in_at_prompt, p.logged_in_at_prompt);
  EXPECT_EQ(result.term_signal, p.signal_number);
  const auto frames = sim.frames(0);
  EXPECT_EQ(after_banner(result.out), steps(wire_data(frames), kPrompt, p.failing_step) + prompt);
  EXPECT_TRUE(last_frame_is_clear_log_off(frames));
  const qksim::TokenState state = sim.state(0);
  EXPECT_FALSE(state.so_verified || state.user_verified);
}

const std::string kReCountReport = std::string("Set ReCount ERR\n") + kInvalid;

INSTANTIATE_TEST_SUITE_P(
    Signals, PromptSignalTest,
    testing::Values(
        // The run would go on after this prompt: the session is still open.
        PromptSignal{"PinStepInt", kRetryCommand, 0xFA, kReCount, kReCountReport, SIGINT, true},
        PromptSignal{"PinStepTerm", kRetryCommand, 0xFA, kReCount, kReCountReport, SIGTERM, true},
        PromptSignal{"PinStepHup", kRetryCommand, 0xFA, kReCount, kReCountReport, SIGHUP, true},
        PromptSignal{"FailedStepInt", kSerialCommand, 0xF4, kShowSerial,
                     std::string("Get HDid ERR\n") + kDenied, SIGINT, false}),
    [](const auto &param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace editor_test
