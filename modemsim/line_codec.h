// One-line records of "word key=value key=value ...": the modem's message
// log and its control requests. Values are percent-encoded so that a record
// is one line whatever the text holds.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace modemsim {

struct record {
  std::string kind;  // the leading word
  std::map<std::string, std::string> fields;

  // The field's value, or fallback when missing.
  std::string get(const std::string &key, const std::string &fallback = "") const;
  bool has(const std::string &key) const { return fields.count(key) != 0; }
};

// Escapes space, control bytes, '%' and DEL, and with escape_high also every
// byte over 0x7F (for data that is not UTF-8); other UTF-8 stays readable.
std::string percent_encode(std::string_view raw, bool escape_high = false);
// False on a malformed escape.
bool percent_decode(std::string_view text, std::string *out);

// Fields are written in the order given.
std::string format_record(const std::string &kind, std::initializer_list<std::pair<std::string, std::string>> fields);
// False when the line is empty or a field is malformed.
bool parse_record(std::string_view line, record *out);

}  // namespace modemsim
