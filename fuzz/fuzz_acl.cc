// The bus daemon's ACL files: any bytes as the text of one file. A file is
// taken or refused, never half read; what is taken grants exactly what it
// lists: each access pattern matches the paths it names, with its methods,
// and nothing that no pattern names.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <string_view>

#include "acl.h"

namespace {

void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "fuzz_acl: %s\n", what);
    abort();
  }
}

// The path a pattern names most plainly: itself, or its prefix.
std::string_view named_path(const std::string &pattern) {
  std::string_view p = pattern;
  if (!p.empty() && p.back() == '*') p.remove_suffix(1);
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view text(reinterpret_cast<const char *>(data), size);
  ubusd::acl_file f;
  ubusd::acl_parse_result r = ubusd::parse_acl(text, &f);
  if (r != ubusd::acl_parse_result::OK) {
    check(f.access.empty() && f.publish.empty(), "a refused file granted something");
    return 0;
  }
  f.resolved = 1000;
  std::vector<const ubusd::acl_file *> mine{&f};
  for (const ubusd::acl_access &a : f.access) {
    check(a.every_method || !a.methods.empty(), "an access entry that grants no method was kept");
    std::string_view path = named_path(a.pattern);
    check(ubusd::acl_path_matches(a.pattern, path), "a pattern does not match its own path");
    for (const std::string &m : a.methods) {
      check(m != "*", "\"*\" kept as a method name");
      check(ubusd::acl_may_call(mine, path, m), "a listed method is refused");
    }
    if (a.every_method) check(ubusd::acl_may_call(mine, path, "any method at all"), "\"*\" does not allow all");
  }
  for (const std::string &p : f.publish) check(ubusd::acl_may_publish(mine, named_path(p)), "publish refused");
  // A path no pattern can name: it begins with a byte no pattern begins with.
  bool starts_free[256] = {};
  for (int c = 0; c < 256; c++) starts_free[c] = true;
  bool star_all = false;
  for (const ubusd::acl_access &a : f.access) {
    if (a.pattern.empty() || a.pattern == "*")
      star_all = true;
    else
      starts_free[static_cast<unsigned char>(a.pattern[0])] = false;
  }
  for (const std::string &p : f.publish) {
    if (p.empty() || p == "*")
      star_all = true;
    else
      starts_free[static_cast<unsigned char>(p[0])] = false;
  }
  if (!star_all)
    for (int c = 1; c < 256; c++)
      if (starts_free[c]) {
        std::string path(1, static_cast<char>(c));
        check(!ubusd::acl_may_call(mine, path + "x", "m"), "a call granted that no pattern names");
        check(!ubusd::acl_may_publish(mine, path + "x"), "publishing granted that no pattern names");
        break;
      }
  return 0;
}
