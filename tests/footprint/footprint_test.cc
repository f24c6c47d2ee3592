// The daemons, the settings tool and smstools' event handler ship on routers where flash is
// scarce: at run time they may need the C library, libgpiod (wrenlink) and,
// when built against the router's own, the bus libraries. Anything else,
// libstdc++ above all, would pull whole packages onto the device.
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "elf_needed.h"
#include "subprocess.h"

namespace {

using footprint::elf_needed;
using footprint::elf_needed_from_bytes;

bool starts_with_any(const std::string &name, const std::vector<std::string> &prefixes) {
  for (const auto &p : prefixes)
    if (name.rfind(p, 0) == 0) return true;
  return false;
}

// The C library in all its shapes: glibc (libpthread before 2.34) and musl.
// Not glibc's loader library (ld-linux*.so, ld.so.1 on MIPS): a daemon needs
// it only for thread-local storage in position-independent code.
const std::vector<std::string> C_LIBRARY = {"libc.so", "ld-musl", "libpthread.so"};

std::vector<std::string> common_allowed() {
  std::vector<std::string> allowed = C_LIBRARY;
  if (FOOTPRINT_SYSTEM_BUS) allowed.insert(allowed.end(), {"libubox.so", "libubus.so"});
  // Sanitizer builds bring their run-time libraries.
  if (std::string(FOOTPRINT_SANITIZE).size() > 0)
    allowed.insert(allowed.end(), {"libasan.so", "libubsan.so", "libtsan.so"});
  return allowed;
}

struct daemon_case {
  const char *name;
  const char *path;
  std::vector<std::string> own_allowed;
};

const daemon_case DAEMONS[] = {
    {"wrenlink", test_support::built(WRENLINK_BIN), {"libgpiod.so."}},
    {"sablewatch", test_support::built(SABLEWATCH_BIN), {}},
    {"wrenlink-sms-event", test_support::built(SMS_EVENT_BIN), {}},
    // The settings tool ships in the daemon's package: json-c beside it.
    {"wrenlink-config", test_support::built(CONFIG_TOOL_BIN), {"libjson-c.so."}},
};

TEST(Footprint, DaemonsNeedOnlyAllowedLibraries) {
  for (const auto &d : DAEMONS) {
    SCOPED_TRACE(d.name);
    const auto r = elf_needed(d.path);
    ASSERT_TRUE(r.ok) << r.error;
    // A daemon that names no C library means the list was not read at all.
    bool has_libc = false;
    for (const auto &lib : r.needed) has_libc |= starts_with_any(lib, C_LIBRARY);
    EXPECT_TRUE(has_libc) << "no C library among the needed libraries of " << d.path;

    auto allowed = common_allowed();
    allowed.insert(allowed.end(), d.own_allowed.begin(), d.own_allowed.end());
    for (const auto &lib : r.needed)
      EXPECT_TRUE(starts_with_any(lib, allowed)) << d.name << " needs " << lib << " at run time";
  }
}

// The reader must see the C++ run time where it is needed, or the check above
// could never fail: this test program is C++ with the full library.
TEST(Footprint, ReaderSeesTheCppRuntimeOfThisProgram) {
  const auto r = elf_needed("/proc/self/exe");
  ASSERT_TRUE(r.ok) << r.error;
  bool has_libstdcpp = false;
  for (const auto &lib : r.needed) has_libstdcpp |= lib.rfind("libstdc++.so", 0) == 0;
  EXPECT_TRUE(has_libstdcpp);
}

std::vector<unsigned char> own_bytes() {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(Footprint, ReaderRefusesDamagedFiles) {
  const auto whole = own_bytes();
  ASSERT_GT(whole.size(), 4096u);
  auto cut = [&](size_t n) { return std::vector<unsigned char>(whole.begin(), whole.begin() + n); };
  auto flipped = whole;
  flipped[EI_DATA] = flipped[EI_DATA] == ELFDATA2LSB ? ELFDATA2MSB : ELFDATA2LSB;
  auto bad_class = whole;
  bad_class[EI_CLASS] = 7;

  const struct {
    const char *name;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {"empty", {}},
      {"a shell script", {'#', '!', '/', 'b', 'i', 'n', '/', 's', 'h', '\n', 0, 0, 0, 0, 0, 0, 0}},
      {"header cut short", cut(40)},
      {"program headers cut short", cut(sizeof(ElfW(Ehdr)) + 8)},
      {"dynamic section cut off", cut(4096)},
      {"foreign byte order", flipped},
      {"unknown class", bad_class},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = elf_needed_from_bytes(c.bytes);
    EXPECT_FALSE(r.ok);
    EXPECT_FALSE(r.error.empty());
    EXPECT_TRUE(r.needed.empty());
  }
}

}  // namespace
