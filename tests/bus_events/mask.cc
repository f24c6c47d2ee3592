/*
 * Replaces ids that change from run to run with ID in two passes, first bare eight-digit hex words
 * and then decimal JSON fields, while values below 1024 stay readable.
 */
#include <cstdint>
#include <cstdlib>
#include <regex>

#include "scenario.h"

namespace scenario {

std::string mask_ids(const std::string& text) {
  static const std::regex hex_id("\\b[0-9a-f]{8}\\b");
  static const std::regex dec_id("(\"(?:id|objid|objtype)\":)(-?[0-9]+)");
  std::string out;

  auto replace = [](const std::string& in, const std::regex& re, auto&& keep) {
    std::string result;
    auto last = in.cbegin();
    for (std::sregex_iterator it(in.begin(), in.end(), re), end; it != end; ++it) {
      result.append(last, in.cbegin() + it->position());
      result += keep(*it);
      last = in.cbegin() + it->position() + it->length();
    }
    result.append(last, in.cend());
    return result;
  };

  out = replace(text, hex_id, [](const std::smatch& m) {
    return strtoul(m.str().c_str(), nullptr, 16) < 1024 ? m.str() : std::string("ID");
  });
  return replace(out, dec_id, [](const std::smatch& m) {
    // Ids may be printed as signed numbers; the cast makes -1 into 4294967295, so it is masked and
    // not taken for a small id.
    uint32_t v = (uint32_t)strtoll(m[2].str().c_str(), nullptr, 10);
    return m[1].str() + (v < 1024 ? m[2].str() : std::string("ID"));
  });
}

}  // namespace scenario
