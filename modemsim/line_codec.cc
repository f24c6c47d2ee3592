#include "line_codec.h"

namespace modemsim {

std::string record::get(const std::string &key, const std::string &fallback) const {
  auto it = fields.find(key);
  return it == fields.end() ? fallback : it->second;
}

std::string percent_encode(std::string_view raw, bool escape_high) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (char c : raw) {
    auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == '%' || b == 0x7F || (escape_high && b >= 0x80)) {
      out += '%';
      out += digits[b >> 4];
      out += digits[b & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

bool percent_decode(std::string_view text, std::string *out) {
  out->clear();
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i++) {
    if (text[i] != '%') {
      *out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    int h = nibble(text[i + 1]), l = nibble(text[i + 2]);
    if (h < 0 || l < 0) return false;
    *out += static_cast<char>((h << 4) | l);
    i += 2;
  }
  return true;
}

std::string format_record(const std::string &kind, std::initializer_list<std::pair<std::string, std::string>> fields) {
  std::string out = kind;
  for (auto &[key, value] : fields) out += " " + key + "=" + percent_encode(value);
  return out;
}

bool parse_record(std::string_view line, record *out) {
  out->kind.clear();
  out->fields.clear();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  size_t pos = 0;
  bool first = true;
  while (pos < line.size()) {
    size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) end = line.size();
    std::string_view word = line.substr(pos, end - pos);
    pos = end + 1;
    if (word.empty()) continue;
    if (first) {
      out->kind = std::string(word);
      first = false;
      continue;
    }
    size_t eq = word.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
    std::string value;
    if (!percent_decode(word.substr(eq + 1), &value)) return false;
    out->fields[std::string(word.substr(0, eq))] = value;
  }
  return !out->kind.empty();
}

}  // namespace modemsim
