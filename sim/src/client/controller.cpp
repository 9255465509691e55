/*
 * Turns the methods of a Controller into single requests to the simulator daemon. call builds the
 * request, lets daemon_call carry it, and throws std::runtime_error both for a failed transfer and
 * for a refusal; fetch and frames also check the size of the payload before copying it into
 * objects. A Controller keeps nothing but the socket path, so the token state lives in the daemon
 * and Controllers with the same path steer the same tokens.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "../common/daemon_process.h"
#include "../common/protocol.h"
#include "qksim/simulator.h"

namespace qksim {

namespace {

using proto::Op;

// ENOENT gets its own text because strerror would speak of a missing file.
std::string refusal(int token, int err) {
  if (err == ENOENT) return "the simulator has no token " + std::to_string(token);
  return "the simulator refused the request for token " + std::to_string(token) + ": " + std::strerror(err);
}

// The arguments fill req.a from index 0 in the order given and must fit into it. Requests that
// concern no single token pass -1. A negative result is a refusal, with its errno value in
// resp.err; a payload the caller did not ask for ends up in sink.
proto::Response call(const std::string &socket, Op op, int token, std::initializer_list<int32_t> args = {},
                     std::vector<uint8_t> *in = nullptr) {
  proto::Request req{};
  req.op = static_cast<uint16_t>(op);
  req.token = token;
  size_t i = 0;
  for (int32_t a : args) req.a[i++] = a;
  proto::Response resp{};
  std::vector<uint8_t> sink;
  std::string error;
  if (!daemon_call(socket, req, {}, resp, in ? *in : sink, error)) throw std::runtime_error(error);
  if (resp.result < 0) throw std::runtime_error(refusal(token, resp.err));
  return resp;
}

// An answer that is one object as the daemon holds it.
template <typename T>
T fetch(const std::string &socket, Op op, int token) {
  std::vector<uint8_t> in;
  call(socket, op, token, {}, &in);
  T value;
  // The object travels as raw bytes, so both sides must be built with the same layout of T; the
  // size is the part of that which can be checked here.
  if (in.size() != sizeof value) throw std::runtime_error("the simulator sent an answer of unexpected size");
  std::memcpy(static_cast<void *>(&value), in.data(), sizeof value);
  return value;
}

}  // namespace

Controller::Controller(std::string socket_path) : socket_(std::move(socket_path)) {}

Controller Controller::from_environment() {
  const char *env = std::getenv("QKSIM_SOCKET");
  // An empty variable counts as unset.
  if (!env || !*env)
    throw std::runtime_error("QKSIM_SOCKET is not set: run this inside qksim-run (or beside a qksim::Simulator)");
  return Controller(env);
}

int Controller::token_count() const { return static_cast<int>(call(socket_, Op::TokenCount, -1).value); }
TokenState Controller::state(int t) const { return fetch<TokenState>(socket_, Op::State, t); }

std::vector<FrameRecord> Controller::frames(int t) const {
  std::vector<uint8_t> in;
  call(socket_, Op::Frames, t, {}, &in);
  // The payload is an array of raw records without a count, so its length must be a whole multiple
  // of the record size. An empty log passes and gives an empty vector.
  if (in.size() % sizeof(FrameRecord) != 0) throw std::runtime_error("the simulator sent a damaged frame log");
  std::vector<FrameRecord> out(in.size() / sizeof(FrameRecord));
  if (!out.empty()) std::memcpy(static_cast<void *>(out.data()), in.data(), in.size());
  return out;
}

void Controller::clear_frames(int t) { call(socket_, Op::ClearFrames, t); }
void Controller::fail_get_report(int t, int times, int err) { call(socket_, Op::FailGet, t, {times, err}); }
void Controller::fail_set_report(int t, int times, int err) { call(socket_, Op::FailSet, t, {times, err}); }
void Controller::short_set_report(int t, int bytes, int times) { call(socket_, Op::ShortSet, t, {bytes, times}); }
void Controller::short_answer(int t, int bytes, int times) { call(socket_, Op::ShortAnswer, t, {bytes, times}); }
void Controller::force_status(int t, uint8_t command, uint8_t status, int skip, int times) {
  call(socket_, Op::ForceStatus, t, {command, status, skip, times});
}
void Controller::delay_answers(int t, int ms) { call(socket_, Op::DelayAnswers, t, {ms}); }
void Controller::unplug(int t) { call(socket_, Op::Unplug, t); }
void Controller::unplug_after(int t, int commands) { call(socket_, Op::UnplugAfter, t, {commands}); }
void Controller::plug(int t) { call(socket_, Op::Plug, t); }
void Controller::renew_session_key_each_a0(int t, bool on) { call(socket_, Op::RenewEachA0, t, {on ? 1 : 0}); }
void Controller::set_read_only(int t, bool on) { call(socket_, Op::ReadOnly, t, {on ? 1 : 0}); }
void Controller::power_cycle(int t, bool restore_desc) { call(socket_, Op::PowerCycle, t, {restore_desc ? 1 : 0}); }
uint64_t Controller::violations(int t) const { return call(socket_, Op::Violations, t).value; }
PauseCounts Controller::instance_pauses() const { return fetch<PauseCounts>(socket_, Op::PausesSeen, -1); }
// One request both reads and clears; a separate read and reset would lose the pauses reported
// between the two.
PauseCounts Controller::reset_instance_pauses() { return fetch<PauseCounts>(socket_, Op::ResetPauses, -1); }
uint64_t Controller::pauses_seen() const {
  // Both counts come from one answer, so the sum belongs to a single moment.
  const PauseCounts c = instance_pauses();
  return c.sleeps + c.usleeps;
}

}  // namespace qksim
