#include "sms_log.h"

#include <time.h>

#include <cstdio>

#include "gsm_alphabet.h"
#include "line_codec.h"

namespace modemsim {

namespace {

std::string hex_octet(unsigned v) {
  char buf[4];
  snprintf(buf, sizeof buf, "%02X", v & 0xFF);
  return buf;
}

uint8_t dcs_of(sms_alphabet a) {
  switch (a) {
    case sms_alphabet::gsm7:
      return 0x00;
    case sms_alphabet::eight_bit:
      return 0x04;
    case sms_alphabet::ucs2:
      return 0x08;
  }
  return 0;
}

}  // namespace

long long now_microseconds() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

std::string submit_record(const modem_output::submit &s, long long t) {
  if (s.message_reference < 0)
    return format_record("refused", {{"t", std::to_string(t)}, {"reason", s.error}, {"pdu", s.pdu}});
  sms_submit m;
  std::string error;
  decode_submit(s.pdu, &m, &error);
  auto alphabet = alphabet_of_dcs(m.dcs);
  auto concat = concat_of_udh(m.udh);
  std::string concat_text = "-";
  if (concat)
    concat_text = std::to_string(concat->reference) + "/" + std::to_string(concat->sequence) + "/" +
                  std::to_string(concat->total);
  bool binary = alphabet == sms_alphabet::eight_bit;
  std::string line = format_record(
      "submit",
      {{"t", std::to_string(t)},
       {"mr", std::to_string(s.message_reference)},
       {"to", m.destination.digits},
       {"toa", hex_octet(m.destination.toa)},
       {"dcs", hex_octet(m.dcs)},
       {"alphabet", alphabet ? alphabet_name(*alphabet) : "?"},
       {"fo", hex_octet(m.first_octet)},
       {"pid", hex_octet(m.pid)},
       {"udh", m.udh.empty() ? "-" : hex_octet(static_cast<unsigned>(m.udh.size())) + hex_encode(m.udh)},
       {"concat", concat_text},
       {binary ? "data" : "text", binary ? hex_encode(std::vector<uint8_t>(m.text.begin(), m.text.end())) : m.text},
       {"pdu", s.pdu}});
  return line;
}

bool parse_delivery(const std::string &line, delivery_request *out, std::string *error) {
  record r;
  if (!parse_record(line, &r) || r.kind != "deliver") {
    *error = "malformed request";
    return false;
  }
  std::string from = r.get("from");
  if (from.empty() || !r.has("text")) {
    *error = "from and text are needed";
    return false;
  }
  unsigned toa = TOA_UNKNOWN;
  if (r.has("toa") && sscanf(r.get("toa").c_str(), "%2x", &toa) != 1) {
    *error = "toa is two hex digits";
    return false;
  }
  out->from = address_from_text(from, static_cast<uint8_t>(toa));
  if (r.has("toa") && from[0] == '+') out->from.toa = static_cast<uint8_t>(toa);
  if (out->from.digits.empty() || out->from.digits.size() > 20 ||
      out->from.digits.find_first_not_of("0123456789*#") != std::string::npos) {
    *error = "from is a number of up to 20 digits";
    return false;
  }
  out->text = r.get("text");
  out->alphabet = r.get("alphabet", "auto");
  out->smsc = r.get("smsc", out->smsc);
  std::u32string chars;
  if (out->alphabet != "8bit" && !utf8_decode(out->text, &chars)) {
    *error = "text is not UTF-8";
    return false;
  }
  if (out->alphabet == "auto") out->alphabet = gsm7_can_encode(chars) ? "gsm7" : "ucs2";
  if (out->alphabet == "gsm7" && !gsm7_can_encode(chars)) {
    *error = "text has characters outside the GSM 7-bit alphabet";
    return false;
  }
  if (out->alphabet != "gsm7" && out->alphabet != "ucs2" && out->alphabet != "8bit") {
    *error = "alphabet is auto, gsm7, ucs2 or 8bit";
    return false;
  }
  return true;
}

std::vector<std::string> delivery_pdus(const delivery_request &d, unsigned reference, std::string *error) {
  sms_alphabet alphabet = d.alphabet == "ucs2"   ? sms_alphabet::ucs2
                          : d.alphabet == "8bit" ? sms_alphabet::eight_bit
                                                 : sms_alphabet::gsm7;
  auto parts = split_text(d.text, alphabet);
  if (parts.size() > 255) {
    *error = "text too long";
    return {};
  }
  time_t now = time(nullptr);
  tm utc;
  gmtime_r(&now, &utc);
  std::vector<std::string> pdus;
  for (size_t i = 0; i < parts.size(); i++) {
    sms_deliver m;
    m.smsc = {d.smsc, TOA_INTERNATIONAL};
    m.originator = d.from;
    m.dcs = dcs_of(alphabet);
    m.scts = {utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, 0};
    if (parts.size() > 1)
      m.udh = udh_of_concat({reference & 0xFF, static_cast<unsigned>(parts.size()), static_cast<unsigned>(i + 1)});
    m.text = parts[i];
    std::string pdu = encode_deliver(m);
    if (pdu.empty()) {
      *error = "text cannot be coded";
      return {};
    }
    pdus.push_back(pdu);
  }
  return pdus;
}

std::string join_indexes(const std::vector<int> &indexes) {
  std::string list;
  for (int i : indexes) {
    if (!list.empty()) list += ',';
    list += std::to_string(i);
  }
  return list;
}

std::string delivery_record(const delivery_request &d, const std::vector<int> &indexes, long long t) {
  std::string list = join_indexes(indexes);
  return format_record("deliver", {{"t", std::to_string(t)},
                                   {"index", list},
                                   {"from", d.from.digits},
                                   {"toa", hex_octet(d.from.toa)},
                                   {"alphabet", d.alphabet},
                                   {"text", d.text}});
}

}  // namespace modemsim
