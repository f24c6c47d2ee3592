// Builds VICI packets and messages byte by byte for the tests, independently
// of the codec under test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vici_test {

// Encodes VICI elements as strings that are joined with + and nested by passing one as the body of
// another. Names get a one-byte length and so may have up to 255 bytes, while values get two
// bytes. The lab functions at the end combine these pieces into a full SA listing.
inline std::string name8(const std::string &name) { return std::string(1, static_cast<char>(name.size())) + name; }

// The length goes high byte first, up to 65535: a value of 400 bytes starts with 0x01 0x90.
inline std::string value16(const std::string &value) {
  return std::string(1, static_cast<char>(value.size() >> 8)) + std::string(1, static_cast<char>(value.size() & 0xff)) +
         value;
}

inline std::string kv(const std::string &key, const std::string &value) { return "\x03" + name8(key) + value16(value); }

// The body must already be encoded, and may be empty.
inline std::string section(const std::string &name, const std::string &body) {
  return "\x01" + name8(name) + body + "\x02";
}

// Items are bare values without keys; an empty list is just its start, name and end.
inline std::string list(const std::string &name, const std::vector<std::string> &items) {
  std::string out = "\x04" + name8(name);
  for (const std::string &item : items) out += "\x05" + value16(item);
  return out + "\x06";
}

// Four bytes, highest first: 300 gives 00 00 01 2c.
inline std::string prefix(size_t length) {
  std::string out(4, '\0');
  out[0] = static_cast<char>(length >> 24);
  out[1] = static_cast<char>(length >> 16);
  out[2] = static_cast<char>(length >> 8);
  out[3] = static_cast<char>(length);
  return out;
}

// A whole packet: prefix, type, name for the named types, message.
inline std::string packet(uint8_t type, const std::string &name, const std::string &message) {
  std::string body(1, static_cast<char>(type));
  if (type == 0 || type == 3 || type == 4 || type == 7) body += name8(name);
  body += message;
  // The prefix counts the type, name and message but not itself: type 0 with the name "version"
  // and no message gives 1 + 1 + 7 = 9.
  return prefix(body.size()) + body;
}

// Reads lower-case digits in pairs and skips other characters, so spaces may group the bytes. A
// last digit without a partner adds nothing.
inline std::string unhex(const std::string &hex) {
  std::string out;
  // Holds the first digit of a pair, or -1 while none is waiting; 0 would not do, as it is a digit
  // itself.
  int high = -1;
  for (char c : hex) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (v < 0) continue;
    if (high < 0) {
      high = v;
    } else {
      out += static_cast<char>(high << 4 | v);
      high = -1;
    }
  }
  return out;
}

// Points into the string, so the string must outlive the pointer and stay unchanged.
inline const uint8_t *bytes(const std::string &s) { return reinterpret_cast<const uint8_t *>(s.data()); }

// The established tunnel of the two-daemon lab, as charon lists it.
inline std::string lab_child() {
  return section("net-1", kv("name", "net") + kv("uniqueid", "1") + kv("reqid", "1") + kv("state", "INSTALLED") +
                              kv("mode", "TUNNEL") + kv("protocol", "ESP") + kv("encap", "yes") +
                              kv("spi-in", "033d2892") + kv("spi-out", "6195037f") + kv("encr-alg", "AES_CBC") +
                              kv("encr-keysize", "128") + kv("integ-alg", "HMAC_SHA2_256_128") + kv("bytes-in", "0") +
                              kv("packets-in", "0") + kv("bytes-out", "240") + kv("packets-out", "5") +
                              kv("use-out", "10") + kv("rekey-time", "3334") + kv("life-time", "3946") +
                              kv("install-time", "14") + list("local-ts", {"10.1.0.0/24"}) +
                              list("remote-ts", {"10.2.0.0/24"}));
}

// Only the keys, without a section around them, so that the caller can add "child-sas" beside
// them.
inline std::string lab_ike_keys() {
  return kv("uniqueid", "1") + kv("version", "2") + kv("state", "ESTABLISHED") + kv("local-host", "192.0.2.1") +
         kv("local-port", "4500") + kv("local-id", "left.example") + kv("remote-host", "192.0.2.2") +
         kv("remote-port", "4500") + kv("remote-id", "right.example") + kv("initiator", "yes") +
         kv("initiator-spi", "1ed0405436a18e67") + kv("responder-spi", "b45413cdcf0874b2") + kv("nat-remote", "yes") +
         kv("nat-any", "yes") + kv("encr-alg", "AES_CBC") + kv("encr-keysize", "128") +
         kv("integ-alg", "HMAC_SHA2_256_128") + kv("prf-alg", "PRF_HMAC_SHA2_256") + kv("dh-group", "MODP_2048") +
         kv("established", "14") + kv("rekey-time", "13161");
}

inline std::string lab_list_sa() { return section("site", lab_ike_keys() + section("child-sas", lab_child())); }

}  // namespace vici_test
