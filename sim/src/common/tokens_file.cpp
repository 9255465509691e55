#include "tokens_file.h"

#include <sys/stat.h>

#include <algorithm>

#include "hex.h"
#include "settings_file.h"

namespace qksim::tokens_file {

namespace {

namespace conf = qkcommon::settings;

// Far more than any set of tokens needs; the whole file is read at once.
constexpr size_t kMaxFileSize = size_t{1} << 20;
static_assert(kDataAreaSize == 6144, "the forms below name the data area's size");

TokenSpec &spec_of(void *record) { return *static_cast<TokenSpec *>(record); }

bool parse_hex(std::string_view text, uint8_t *out, size_t n) {
  return text.size() == 2 * n && qk::parse_hex(text.data(), std::span<uint8_t>(out, n));
}

std::string to_hex(const uint8_t *data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  std::string s(2 * n, '0');
  for (size_t i = 0; i < n; ++i) {
    s[2 * i] = digits[data[i] >> 4];
    s[2 * i + 1] = digits[data[i] & 15];
  }
  return s;
}

bool parse_u16(std::string_view text, uint16_t &out) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text.remove_prefix(2);
  uint8_t b[2];
  if (!parse_hex(text, b, 2)) return false;
  out = static_cast<uint16_t>(b[0] << 8 | b[1]);
  return true;
}

// A decimal offset into the data area.
bool parse_offset(std::string_view text, uint16_t &out) {
  if (text.size() > 4 || text.find_first_not_of("0123456789") != std::string_view::npos) return false;
  unsigned v = 0;
  for (char c : text) v = v * 10 + static_cast<unsigned>(c - '0');
  if (v >= kDataAreaSize) return false;
  out = static_cast<uint16_t>(v);
  return true;
}

// Pairs of hexadecimal digits, as many bytes as given, at most the data area.
bool parse_data(std::string_view text, std::vector<uint8_t> &out) {
  if (text.size() % 2 != 0 || text.size() > 2 * kDataAreaSize) return false;
  out.resize(text.size() / 2);
  return parse_hex(text, out.data(), out.size());
}

bool parse_yes_no(std::string_view text, bool &out) {
  if (text != "yes" && text != "no") return false;
  out = text == "yes";
  return true;
}

bool parse_model(std::string_view text, Model &out) {
  if (text == "QK10") out = Model::QK10;
  else if (text == "QK210") out = Model::QK210;
  else return false;
  return true;
}

std::string u16_hex(uint16_t v) {
  uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  return to_hex(b, 2);
}

// One parser per key: the value into its field of the section's token.
template <auto kField>
bool set_bytes(std::string_view v, void *r) {
  auto &field = spec_of(r).*kField;
  return parse_hex(v, field.data(), field.size());
}
template <auto kField>
bool set_u16(std::string_view v, void *r) { return parse_u16(v, spec_of(r).*kField); }
template <auto kField>
bool set_yes_no(std::string_view v, void *r) { return parse_yes_no(v, spec_of(r).*kField); }
bool set_model(std::string_view v, void *r) { return parse_model(v, spec_of(r).model); }
bool set_offset(std::string_view v, void *r) { return parse_offset(v, spec_of(r).data_offset); }
bool set_data(std::string_view v, void *r) { return parse_data(v, spec_of(r).data); }

constexpr conf::Key kKeys[] = {
    {"model", "QK10 or QK210", set_model},
    {"pid", "8 hexadecimal digits", set_bytes<&TokenSpec::pid>},
    {"serial", "16 hexadecimal digits", set_bytes<&TokenSpec::serial>},
    {"version", "4 hexadecimal digits", set_u16<&TokenSpec::version>},
    {"so_pin", "16 hexadecimal digits", set_bytes<&TokenSpec::so_pin>},
    {"user_pin", "16 hexadecimal digits", set_bytes<&TokenSpec::user_pin>},
    {"transport_key", "32 hexadecimal digits", set_bytes<&TokenSpec::transport_key>},
    {"product_string", "yes or no", set_yes_no<&TokenSpec::product_string>},
    {"read_only", "yes or no", set_yes_no<&TokenSpec::read_only>},
    {"vendor_id", "4 hexadecimal digits", set_u16<&TokenSpec::vendor_id>},
    {"product_id", "4 hexadecimal digits", set_u16<&TokenSpec::product_id>},
    {"data_offset", "a decimal number below 6144", set_offset},
    {"data", "pairs of hexadecimal digits, at most 6144 bytes", set_data},
};

// What a [token] needs beyond its lines one by one.
bool check_token(void *record, const conf::RecordLines &lines, conf::Fault &fault) {
  const TokenSpec &desc = spec_of(record);
  if (desc.data_offset + desc.data.size() > kDataAreaSize) {
    fault.line = std::max(lines.of("data"), lines.of("data_offset"));
    fault.what = "data from data_offset on goes beyond the 6144-byte data area";
    return false;
  }
  // No built-in channel key: a QK210 must be given the key it shares.
  if (desc.model == Model::QK210 && lines.of("transport_key") == 0) {
    fault.line = lines.record;
    fault.what = "a QK210 token needs transport_key";
    return false;
  }
  return true;
}

void *add_token(void *records) { return &static_cast<std::vector<TokenSpec> *>(records)->emplace_back(); }

constexpr conf::Table kTable{kKeys, check_token, "token", add_token};

// The file holds PINs and keys: others may neither write nor read it. Values
// hold no '#', so a comment may follow one.
constexpr conf::FileRules kRules{
    .max_size = kMaxFileSize,
    .refused_mode = S_IWGRP | S_IWOTH | S_IROTH,
    .owner_us_or_root = false,
    .byte_order_mark = false,
    .trailing_comments = true,
};

}  // namespace

bool load(const std::string &path, std::vector<TokenSpec> &out, std::string &error) {
  std::vector<char> buffer(kMaxFileSize);
  std::vector<TokenSpec> tokens;
  const conf::Fault fault = conf::read_file(path.c_str(), kRules, buffer, kTable, &tokens);
  if (fault) {
    error = conf::message(path, kRules, kTable, fault);
    return false;
  }
  out = std::move(tokens);
  return true;
}

std::string format(const std::vector<TokenSpec> &descs) {
  std::string s = "# simulated tokens\n";
  for (const TokenSpec &t : descs) {
    s += "[token]\n";
    s += std::string("model = ") + (t.model == Model::QK10 ? "QK10" : "QK210") + "\n";
    s += "pid = " + to_hex(t.pid.data(), t.pid.size()) + "\n";
    s += "serial = " + to_hex(t.serial.data(), t.serial.size()) + "\n";
    s += "version = " + u16_hex(t.version) + "\n";
    s += "so_pin = " + to_hex(t.so_pin.data(), t.so_pin.size()) + "\n";
    s += "user_pin = " + to_hex(t.user_pin.data(), t.user_pin.size()) + "\n";
    s += "transport_key = " + to_hex(t.transport_key.data(), t.transport_key.size()) + "\n";
    s += std::string("product_string = ") + (t.product_string ? "yes" : "no") + "\n";
    s += std::string("read_only = ") + (t.read_only ? "yes" : "no") + "\n";
    if (t.vendor_id) s += "vendor_id = " + u16_hex(t.vendor_id) + "\n";
    if (t.product_id) s += "product_id = " + u16_hex(t.product_id) + "\n";
    if (!t.data.empty()) {
      s += "data_offset = " + std::to_string(t.data_offset) + "\n";
      s += "data = " + to_hex(t.data.data(), t.data.size()) + "\n";
    }
  }
  return s;
}

}  // namespace qksim::tokens_file
