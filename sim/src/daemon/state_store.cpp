#include "state_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <openssl/crypto.h>

#include <cstring>
#include <map>

#include "../common/ini_file.h"
#include "../common/private_file.h"

namespace qksim::state_store {

namespace {

std::string file_of(const std::string &dir, int index) {
  return dir + "/token-" + std::to_string(index) + ".state";
}

template <size_t N>
std::string hex(const std::array<uint8_t, N> &a) {
  return ini::to_hex(a.data(), N);
}

std::string format(const TokenData &d) {
  std::string s = "[state]\n";
  auto put = [&s](const std::string &k, const std::string &v) { s += k + " = " + v + "\n"; };
  put("data_area", hex(d.data_area));
  for (int i = 1; i <= kKeySlots; ++i) {
    put("hmac_key_" + std::to_string(i), hex(d.hmac_keys[static_cast<size_t>(i)]));
    put("tdes_key_" + std::to_string(i), hex(d.tdes_keys[static_cast<size_t>(i)]));
  }
  put("user_pin", hex(d.user_pin));
  put("so_pin", hex(d.so_pin));
  put("user_max", std::to_string(d.user_tries.max));
  put("user_left", std::to_string(d.user_tries.left));
  put("so_max", std::to_string(d.so_tries.max));
  put("so_left", std::to_string(d.so_tries.left));
  put("retry_setting", std::to_string(d.retry_setting));
  put("retry_flag", std::to_string(d.retry_flag));
  put("led_on", d.led_on ? "1" : "0");
  put("ext_serial", hex(d.ext_serial));
  if (d.has_modulus) put("rsa_n", hex(d.rsa_n));
  if (d.has_private_exponent) put("rsa_d", hex(d.rsa_d));
  return s;
}

bool small_int(const std::string &v, int max, int &out) {
  if (v.empty() || v.size() > 3) return false;
  int n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  if (n > max) return false;
  out = n;
  return true;
}

bool interpret(const std::map<std::string, std::string> &kv, TokenData &d) {
  auto get = [&kv](const std::string &k) -> const std::string * {
    auto it = kv.find(k);
    return it == kv.end() ? nullptr : &it->second;
  };
  auto bytes = [&get](const std::string &k, uint8_t *out, size_t n) {
    const std::string *v = get(k);
    return v && ini::parse_hex(*v, out, n);
  };
  auto number = [&get](const std::string &k, int max, int &out) {
    const std::string *v = get(k);
    return v && small_int(*v, max, out);
  };
  bool ok = bytes("data_area", d.data_area.data(), d.data_area.size());
  for (int i = 1; ok && i <= kKeySlots; ++i) {
    auto slot = static_cast<size_t>(i);
    ok = bytes("hmac_key_" + std::to_string(i), d.hmac_keys[slot].data(), 32) &&
         bytes("tdes_key_" + std::to_string(i), d.tdes_keys[slot].data(), 16);
  }
  int setting = 0, flag = 0, led = 0;
  ok = ok && bytes("user_pin", d.user_pin.data(), 8) && bytes("so_pin", d.so_pin.data(), 8) &&
       number("user_max", kMaxPinAttempts, d.user_tries.max) &&
       number("user_left", kMaxPinAttempts, d.user_tries.left) &&
       number("so_max", kMaxPinAttempts, d.so_tries.max) &&
       number("so_left", kMaxPinAttempts, d.so_tries.left) && number("retry_setting", 255, setting) &&
       number("retry_flag", 255, flag) && number("led_on", 1, led) &&
       bytes("ext_serial", d.ext_serial.data(), d.ext_serial.size());
  if (!ok) return false;
  d.retry_setting = static_cast<uint8_t>(setting);
  d.retry_flag = static_cast<uint8_t>(flag);
  d.led_on = led == 1;
  d.has_modulus = get("rsa_n") != nullptr;
  d.has_private_exponent = get("rsa_d") != nullptr;
  return (!d.has_modulus || bytes("rsa_n", d.rsa_n.data(), 128)) &&
         (!d.has_private_exponent || bytes("rsa_d", d.rsa_d.data(), 128));
}

}  // namespace

bool prepare_dir(const std::string &dir, std::string &error) {
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    error = dir + ": " + std::strerror(errno);
    return false;
  }
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error = dir + ": not a folder";
    return false;
  }
  return true;
}

bool load(const std::string &dir, int index, TokenData &data, std::string &error) {
  std::string path = file_of(dir, index);
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char buf[8192];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fd);
  std::vector<ini::Section> sections;
  std::map<std::string, std::string> kv;
  if (!ini::parse(text, sections, error) || sections.size() != 1 || sections[0].name != "state") {
    error = path + ": not a token state file " + error;
    return false;
  }
  for (const ini::Entry &e : sections[0].entries) kv[e.key] = e.value;
  OPENSSL_cleanse(text.data(), text.size());
  TokenData d = data;
  if (!interpret(kv, d)) {
    error = path + ": incomplete or damaged token state";
    return false;
  }
  data = d;
  return true;
}

bool save(const std::string &dir, int index, const TokenData &data, std::string &error) {
  std::string text = format(data);
  bool ok = write_private_file(file_of(dir, index), text, error);
  OPENSSL_cleanse(text.data(), text.size());
  return ok;
}

}  // namespace qksim::state_store
