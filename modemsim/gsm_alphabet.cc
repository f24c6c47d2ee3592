#include "gsm_alphabet.h"

#include "gsm_tables.h"
#include "utf8.h"

namespace modemsim {

bool utf8_decode(std::string_view text, std::u32string *out) {
  out->clear();
  auto bytes = reinterpret_cast<const unsigned char *>(text.data());
  for (size_t i = 0; i < text.size();) {
    uint32_t cp;
    size_t len = ::utf8_decode(bytes + i, text.size() - i, &cp);
    if (len == 0) return false;
    out->push_back(cp);
    i += len;
  }
  return true;
}

std::string utf8_encode(std::u32string_view text) {
  std::string out;
  for (char32_t cp : text) {
    char buf[4];
    out.append(buf, ::utf8_encode(cp, buf));
  }
  return out;
}

bool gsm7_encode(std::u32string_view text, std::vector<uint8_t> *septets) {
  septets->clear();
  for (char32_t ch : text) {
    int code = gsm_basic_septet(ch);
    if (code >= 0) {
      septets->push_back(static_cast<uint8_t>(code));
      continue;
    }
    code = gsm_extension_septet(ch);
    if (code < 0) return false;
    septets->push_back(GSM_ESCAPE);
    septets->push_back(static_cast<uint8_t>(code));
  }
  return true;
}

bool gsm7_can_encode(std::u32string_view text) {
  std::vector<uint8_t> scratch;
  return gsm7_encode(text, &scratch);
}

std::u32string gsm7_decode(const std::vector<uint8_t> &septets) {
  std::u32string out;
  for (size_t i = 0; i < septets.size(); i++) {
    uint8_t code = septets[i] & 0x7F;
    if (code != GSM_ESCAPE) {
      out += GSM_BASIC[code];
      continue;
    }
    if (i + 1 == septets.size()) {
      // A trailing escape: nothing follows to extend, read as a space.
      out += U' ';
      break;
    }
    uint8_t next = septets[++i] & 0x7F;
    char32_t ch = gsm_extension_code_point(next);
    out += ch ? ch : (next == GSM_ESCAPE ? U' ' : GSM_BASIC[next]);
  }
  return out;
}

std::vector<uint8_t> septets_pack(const std::vector<uint8_t> &septets, unsigned fill_bits) {
  size_t bits = fill_bits + septets.size() * 7;
  std::vector<uint8_t> out((bits + 7) / 8, 0);
  size_t pos = fill_bits;
  for (uint8_t s : septets) {
    for (unsigned b = 0; b < 7; b++, pos++)
      if (s & (1u << b)) out[pos / 8] |= static_cast<uint8_t>(1u << (pos % 8));
  }
  return out;
}

std::vector<uint8_t> septets_unpack(const std::vector<uint8_t> &octets, size_t count, unsigned fill_bits) {
  std::vector<uint8_t> out;
  size_t pos = fill_bits;
  for (size_t i = 0; i < count && (pos + 7) <= octets.size() * 8; i++) {
    uint8_t s = 0;
    for (unsigned b = 0; b < 7; b++, pos++)
      if (octets[pos / 8] & (1u << (pos % 8))) s |= static_cast<uint8_t>(1u << b);
    out.push_back(s);
  }
  return out;
}

std::vector<uint8_t> ucs2_encode(std::u32string_view text) {
  std::vector<uint8_t> out;
  auto unit = [&](uint32_t u) {
    out.push_back(static_cast<uint8_t>(u >> 8));
    out.push_back(static_cast<uint8_t>(u & 0xFF));
  };
  for (char32_t cp : text) {
    if (cp >= 0x10000) {
      uint32_t v = cp - 0x10000;
      unit(0xD800 | (v >> 10));
      unit(0xDC00 | (v & 0x3FF));
    } else {
      unit(cp);
    }
  }
  return out;
}

bool ucs2_decode(const std::vector<uint8_t> &octets, std::u32string *out) {
  out->clear();
  if (octets.size() % 2) return false;
  for (size_t i = 0; i < octets.size(); i += 2) {
    char32_t u = (octets[i] << 8) | octets[i + 1];
    if (u >= 0xDC00 && u <= 0xDFFF) return false;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 >= octets.size()) return false;
      char32_t low = (octets[i + 2] << 8) | octets[i + 3];
      if (low < 0xDC00 || low > 0xDFFF) return false;
      u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    out->push_back(u);
  }
  return true;
}

}  // namespace modemsim
