// The module's trace over whole runs of a real client (OpenSC's
// pkcs11-tool): no PIN, key, data object, message, plaintext or signature
// ever reaches it, and a destination that fails (a folder that is not there,
// a full disk, standard error closed, a pipe whose reader went or stopped
// reading) never breaks the client. Without it nothing is written at all.
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "p11_rig.h"

#ifndef QK_SIGN_WORKER
#error "QK_SIGN_WORKER must name the signing worker"
#endif

namespace p11test {
namespace {

using editor_test::ProgramResult;

bool contains(const std::string &haystack, const std::string &needle) {
  return haystack.find(needle) != std::string::npos;
}

// A text of letters and digits nobody else writes.
std::string distinctive(std::size_t n) {
  static constexpr char kChars[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
  Bytes random(n);
  RAND_bytes(random.data(), static_cast<int>(n));
  std::string out;
  for (uint8_t b : random) out += kChars[b % (sizeof kChars - 1)];
  return out;
}

Bytes unhex(const std::string &h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  }
  return out;
}

std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Where a secret of some length could show in a text: itself (also in
// pieces of `window` bytes), and its bytes in hexadecimal of either case.
std::vector<std::string> traces_of(const Bytes &secret, std::size_t window) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at + window <= secret.size(); ++at) {
    const Bytes piece(secret.begin() + static_cast<long>(at),
                      secret.begin() + static_cast<long>(at + window));
    out.emplace_back(piece.begin(), piece.end());
    out.push_back(hex(piece));
    out.push_back(lower(hex(piece)));
  }
  return out;
}

class Pkcs11TraceClients : public ModuleRig {
 protected:
  ProgramResult tool(std::vector<std::string> args) {
    std::vector<std::string> argv = {"pkcs11-tool", "--module", module_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    ProgramResult r = run(*folder, argv, "", env_);
    EXPECT_EQ(r.exit_status, 0) << transcript(r);
    return r;
  }

  ProgramResult ok(std::vector<std::string> argv) {
    ProgramResult r = run(*folder, std::move(argv));
    EXPECT_EQ(r.exit_status, 0) << transcript(r);
    return r;
  }

  editor_test::EnvChanges env_;
};

// A key loaded into the token (its private exponent passes through the
// module), a data object written, a PIN changed and changed back, a
// signature, a decryption and pkcs11-tool's own test: the trace shows
// every call and none of the secrets.
TEST_F(Pkcs11TraceClients, NoSecretReachesTheTrace) {
  const std::string trace_file = folder->file("trace.log");
  env_ = {{"QKTOKEN_PKCS11_DEBUG", trace_file}};
  ok({"openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:1024", "-out",
      "key.pem"});
  ok({"openssl", "pkey", "-in", "key.pem", "-pubout", "-out", "pub.pem"});
  Bytes exponent(128);
  {
    FILE *f = std::fopen(folder->file("key.pem").c_str(), "r");
    ASSERT_NE(f, nullptr);
    EVP_PKEY *pkey = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ASSERT_NE(pkey, nullptr);
    BIGNUM *d = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(pkey, "d", &d), 1);
    BN_bn2binpad(d, exponent.data(), 128);
    BN_clear_free(d);
    EVP_PKEY_free(pkey);
  }
  const std::string object = distinctive(48), message = distinctive(40), plain = distinctive(32);
  const std::string new_pin = "9A3C5E7B1D2F4A6C";
  folder->write("object.bin", object);
  folder->write("message", message);
  folder->write("plain", plain);
  ok({"openssl", "pkeyutl", "-encrypt", "-pubin", "-inkey", "pub.pem", "-in", "plain", "-out",
      "cipher"});

  tool({"--login", "--login-type", "so", "--so-pin", kSoPin, "--write-object", "key.pem", "--type",
        "privkey", "--id", "02", "--label", "loaded"});
  tool({"--login", "--pin", kUserPin, "--write-object", "object.bin", "--type", "data", "--label",
        "notes"});
  tool({"--login", "--pin", kUserPin, "--change-pin", "--new-pin", new_pin});
  tool({"--login", "--pin", new_pin, "--change-pin", "--new-pin", kUserPin});
  tool({"--login", "--pin", kUserPin, "--sign", "-m", "SHA256-RSA-PKCS", "-i", "message", "-o",
        "signature"});
  tool({"--login", "--pin", kUserPin, "--decrypt", "-m", "RSA-PKCS", "-i", "cipher", "-o",
        "decrypted"});
  ASSERT_EQ(folder->read("decrypted"), plain);
  const ProgramResult test = tool({"--login", "--pin", kUserPin, "--test"});
  EXPECT_TRUE(contains(test.out, "No errors")) << test.out;

  const std::string trace = folder->read("trace.log");
  for (const char *call : {"C_Login(", "C_CreateObject(", "C_SetPIN(", "C_Sign(", "C_Decrypt(",
                           "C_Digest(", "C_Verify(", "C_GenerateRandom("}) {
    EXPECT_TRUE(contains(trace, call)) << call << " is traced";
  }
  const std::string signature = folder->read("signature");
  ASSERT_EQ(signature.size(), 128u);
  const struct {
    const char *what;
    Bytes secret;
    std::size_t window;
  } secrets[] = {
      {"the user PIN", bytes_of(kUserPin), 16},  {"the SO PIN", bytes_of(kSoPin), 16},
      {"the new PIN", bytes_of(new_pin), 16},    {"the private exponent", exponent, 8},
      {"the data object", bytes_of(object), 10}, {"the message", bytes_of(message), 10},
      {"the plaintext", bytes_of(plain), 10},    {"the signature", bytes_of(signature), 8},
  };
  for (const auto &s : secrets) {
    for (const std::string &form : traces_of(s.secret, s.window)) {
      ASSERT_FALSE(contains(trace, form)) << s.what << " in the trace: " << form;
    }
  }
}

// --- a destination that fails ----------------------------------------------------------------

enum class Stderr { kCaptured, kClosed, kPipeWithoutReader, kFullPipe };

struct Outcome {
  int exit_status = -1;
  int term_signal = 0;
  bool timed_out = false;
  std::string out, err;
};

void read_into(int fd, std::string &sink) {
  char chunk[4096];
  const ssize_t n = read(fd, chunk, sizeof chunk);
  if (n > 0) sink.append(chunk, static_cast<std::size_t>(n));
}

// Runs argv in folder with its standard error set up as asked, bounded in
// time; the environment is this process's.
Outcome run_with_stderr(const Folder &folder, const std::vector<std::string> &argv, Stderr mode) {
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
  if (mode == Stderr::kPipeWithoutReader) {
    close(err[0]);
    err[0] = -1;
  }
  if (mode == Stderr::kFullPipe) {
    // Filled to the brim while our end blocks: the child's next write
    // would wait for a reader that never reads.
    const int size = fcntl(err[1], F_SETPIPE_SZ, 4096);
    const std::string fill(static_cast<std::size_t>(size), '#');
    if (size <= 0 || write(err[1], fill.data(), fill.size()) != size) {
      throw std::runtime_error("cannot fill the pipe");
    }
  }
  const pid_t child = fork();
  if (child == 0) {
    // As a client starts from a shell: SIGPIPE ends it, whatever this
    // process does with it.
    signal(SIGPIPE, SIG_DFL);
    if (chdir(folder.path().c_str()) != 0) _exit(126);
    dup2(out[1], STDOUT_FILENO);
    if (mode == Stderr::kClosed) {
      close(STDERR_FILENO);
    } else {
      dup2(err[1], STDERR_FILENO);
    }
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, STDIN_FILENO);
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  Outcome o;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // A full pipe is never read: that is the point.
  const bool read_err = mode == Stderr::kCaptured;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {read_err ? err[0] : -1, POLLIN, 0}};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      o.timed_out = true;
      kill(child, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    if (fds[1].fd >= 0 && fds[1].revents != 0) {
      const std::size_t before = o.err.size();
      read_into(fds[1].fd, o.err);
      if (o.err.size() == before) fds[1].fd = -1;
    }
    if (fds[0].revents != 0) {
      const std::size_t before = o.out.size();
      read_into(out[0], o.out);
      if (o.out.size() == before) break;  // the child's standard output closed
    }
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (fds[1].fd >= 0) {
    while (true) {
      const std::size_t before = o.err.size();
      read_into(err[0], o.err);
      if (o.err.size() == before) break;
    }
  }
  close(out[0]);
  if (err[0] >= 0) close(err[0]);
  if (WIFEXITED(status)) o.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) o.term_signal = WTERMSIG(status);
  return o;
}

// The project's signing worker is the client here: unlike pkcs11-tool it
// writes nothing to standard error itself, so a pipe there that is full or
// has no reader can stop only the trace. Its signatures are checked with
// OpenSSL.
TEST_F(Pkcs11TraceClients, NeverBreaksTheClient) {
  tool({"--login", "--login-type", "so", "--so-pin", kSoPin, "--keypairgen", "--key-type",
        "rsa:1024", "--label", "k"});
  const RsaKey key(modulus());
  const std::string missing_folder = folder->file("no-such-folder/trace.log");
  struct Case {
    const char *what;
    const char *debug;  // nullptr: not set
    Stderr mode;
    bool trace_on_stderr;
  };
  const Case cases[] = {
      {"off: nothing written", nullptr, Stderr::kCaptured, false},
      {"on standard error", "1", Stderr::kCaptured, true},
      {"a file in a folder that is not there: said, then standard error", missing_folder.c_str(),
       Stderr::kCaptured, true},
      {"a full disk", "/dev/full", Stderr::kCaptured, false},
      {"standard error closed", "1", Stderr::kClosed, false},
      {"standard error a pipe whose reader went", "1", Stderr::kPipeWithoutReader, false},
      {"standard error a full pipe nobody reads", "1", Stderr::kFullPipe, false},
  };
  constexpr int kSignatures = 40;  // some 10 KiB of trace, more than the pipe holds
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.debug != nullptr) {
      setenv("QKTOKEN_PKCS11_DEBUG", c.debug, 1);
    } else {
      unsetenv("QKTOKEN_PKCS11_DEBUG");
    }
    std::filesystem::remove(folder->file("signatures"));
    const Outcome o = run_with_stderr(
        *folder,
        {QK_SIGN_WORKER, module_path(), kUserPin, std::to_string(kSignatures), "signatures"},
        c.mode);
    unsetenv("QKTOKEN_PKCS11_DEBUG");
    EXPECT_FALSE(o.timed_out) << "the client hangs";
    EXPECT_EQ(o.term_signal, 0) << "killed by signal " << o.term_signal;
    EXPECT_EQ(o.exit_status, 0) << o.err;
    std::istringstream lines(folder->read("signatures"));
    std::string message_hex, signature_hex;
    int good = 0;
    while (lines >> message_hex >> signature_hex) {
      good += key.verify_sha256(unhex(message_hex), unhex(signature_hex)) ? 1 : 0;
    }
    EXPECT_EQ(good, kSignatures);
    if (c.mode != Stderr::kCaptured) continue;
    EXPECT_EQ(contains(o.err, "C_Sign("), c.trace_on_stderr) << o.err;
    if (c.debug == nullptr) {
      EXPECT_EQ(o.err, "") << "printed without the trace";
    }
    if (c.debug == missing_folder.c_str()) {
      EXPECT_TRUE(contains(o.err, "trace file " + missing_folder + " cannot be opened")) << o.err;
    }
  }
  EXPECT_FALSE(std::filesystem::exists(folder->file("no-such-folder")));
}

}  // namespace
}  // namespace p11test
