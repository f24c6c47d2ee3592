// The OpenWrt package: its procd init scripts, the senders list it installs,
// and its Makefile, evaluated against a stand-in for OpenWrt's build rules
// (mock/) that runs the package's own prepare and install recipes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "authorised_senders.h"
#include "subprocess.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run;

const std::string PACKAGE_DIR = std::string(SOURCE_DIR) + "/packaging/openwrt";
const std::string SHIPPED_SENDERS = PACKAGE_DIR + "/files/senders.conf";

struct temp_dir {
  fs::path path;
  temp_dir() {
    char name[] = "/tmp/openwrt_package_test.XXXXXX";
    path = mkdtemp(name);
  }
  ~temp_dir() { fs::remove_all(path); }
};

void write_file(const fs::path &path, const std::string &text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// What start_service hands to procd, one call a line.
std::string start_service(const std::string &script, const std::optional<std::string> &senders) {
  std::vector<std::string> argv = {"/bin/sh", INIT_HARNESS, PACKAGE_DIR + "/files/" + script};
  if (senders) argv.push_back(*senders);
  const auto r = run(argv);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out;
}

std::string wrenlink_calls(const std::string &args) {
  return "open\ncommand /usr/sbin/wrenlink" + args + "respawn\nstdout 1\nstderr 1\nclose\n";
}

TEST(InitScripts, WrenlinkPassesTheSendersListOnceItNamesSomething) {
  temp_dir tmp;
  const std::string shipped = read_file(SHIPPED_SENDERS);
  const struct {
    const char *name;
    std::optional<std::string> content;  // no file when absent
    bool passed;
  } cases[] = {
      {"no file", std::nullopt, false},
      {"as installed", shipped, false},
      {"blank lines only", " \n\t\n\n", false},
      {"comments with CR LF line ends", "# a\r\n\r\n  # b\r\n", false},
      {"a number", shipped + "+441234567890\n", true},
      {"a number after blanks, with a comment", "\n  +15550100  # desk\n", true},
      // The daemon refuses it and logs why: closed rather than open to all.
      {"a malformed line", "hello\n", true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path senders = tmp.path / "senders.conf";
    fs::remove(senders);
    if (c.content) write_file(senders, *c.content);
    const std::string expected =
        c.passed ? wrenlink_calls(" -p " + senders.string() + "\nfile " + senders.string() + "\n")
                 : wrenlink_calls("\n");
    EXPECT_EQ(start_service("wrenlink.init", senders.string()), expected);
  }
}

TEST(InitScripts, SablewatchRunsUnderProcdWithItsOutputLogged) {
  EXPECT_EQ(start_service("sablewatch.init", std::nullopt),
            "open\ncommand /usr/sbin/sablewatch\nrespawn\nstdout 1\nstderr 1\nclose\n");
}

// The installed list only explains and shows examples; the daemon must read
// the examples once they are uncommented, and must not be handed the list
// while it names nobody (it would refuse to start).
TEST(SendersFile, InstalledListAgreesWithTheDaemon) {
  temp_dir tmp;
  const std::string shipped = read_file(SHIPPED_SENDERS);
  EXPECT_EQ(authorised_senders_load(SHIPPED_SENDERS.c_str()), -1);

  std::vector<std::string> examples;
  const std::regex example_line("^#(\\+?[0-9]+)$");
  std::istringstream lines(shipped);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, example_line)) examples.push_back(m[1]);
  }
  ASSERT_FALSE(examples.empty()) << "no commented example number in " << SHIPPED_SENDERS;

  const fs::path edited = tmp.path / "senders.conf";
  write_file(edited, std::regex_replace(shipped, std::regex("^#(\\+?[0-9]+)$", std::regex::multiline), "$1"));
  ASSERT_EQ(authorised_senders_load(edited.c_str()), 0);
  char refused[64];
  for (const auto &number : examples) EXPECT_EQ(authorised_senders_allow(number.c_str(), refused, sizeof refused), 1) << number;
  EXPECT_NE(start_service("wrenlink.init", edited.string()).find(" -p "), std::string::npos);
  authorised_senders_clear();
}

// The limits the installed list explains are the daemon's.
TEST(SendersFile, StatesTheDaemonsLimits) {
  const std::string shipped = read_file(SHIPPED_SENDERS);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(shipped, m, std::regex("1 to ([0-9]+) digits")));
  EXPECT_EQ(std::stoul(m[1]), SENDER_NUMBER_MAX);
  ASSERT_TRUE(std::regex_search(shipped, m, std::regex("at most ([0-9]+)\\s")));
  EXPECT_EQ(std::stoul(m[1]), AUTHORISED_SENDERS_MAX);
}

TEST(PackageMakefile, VersionIsTheProjectVersion) {
  std::smatch m;
  const std::string makefile = read_file(PACKAGE_DIR + "/Makefile");
  ASSERT_TRUE(std::regex_search(makefile, m, std::regex("\\nPKG_VERSION:=([^\\n]*)\\n")));
  EXPECT_EQ(m[1], PROJECT_VERSION);
}

// smstools' event handler comes in a package of its own that brings smsd
// and wrenlink, but no GPIO library: it only talks to the bus.
TEST(PackageMakefile, EventHandlerPackageBringsSmstoolsAndWrenlink) {
  std::smatch m;
  const std::string makefile = read_file(PACKAGE_DIR + "/Makefile");
  ASSERT_TRUE(std::regex_search(makefile, m,
                                std::regex("define Package/wrenlink-sms-event\\n(?:[^\\n]*\\n)*?  DEPENDS:=([^\\n]*)\\n")));
  EXPECT_EQ(m[1], "+wrenlink +smstools3 +libubox +libubus");
  EXPECT_NE(makefile.find("$(eval $(call BuildPackage,wrenlink-sms-event))"), std::string::npos);
}

// Built the way it is used: the package directory linked into the build
// system's package/ folder, the sources found two levels above its real place.
TEST(PackageMakefile, PreparesTheCheckoutAndInstallsTheCMakeResults) {
  temp_dir tmp;
  const fs::path checkout = tmp.path / "checkout";
  fs::create_directories(checkout / "packaging");
  fs::copy(PACKAGE_DIR, checkout / "packaging/openwrt", fs::copy_options::recursive);
  write_file(checkout / "CMakeLists.txt", "project(x)\n");
  write_file(checkout / "wrenlink/main.cc", "int main() {}\n");
  write_file(checkout / ".git/HEAD", "ref\n");
  write_file(checkout / "build/CMakeCache.txt", "\n");
  write_file(checkout / "build-debug/CMakeCache.txt", "\n");
  write_file(checkout / "tools/build/kept.txt", "\n");
  const fs::path top = tmp.path / "openwrt";
  fs::create_directories(top / "package");
  fs::create_directory_symlink(checkout / "packaging/openwrt", top / "package/wrenlink");
  fs::copy(MOCK_DIR, top, fs::copy_options::recursive);

  const std::string topdir = "TOPDIR=" + top.string();
  auto r = run({MAKE_COMMAND, "-s", "-C", (top / "package/wrenlink").string(), topdir, "prepare"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const fs::path build = top / "build_dir/wrenlink-" PROJECT_VERSION;
  EXPECT_TRUE(fs::exists(build / "CMakeLists.txt"));
  EXPECT_TRUE(fs::exists(build / "wrenlink/main.cc"));
  EXPECT_TRUE(fs::exists(build / "tools/build/kept.txt"));
  for (const char *left_out : {".git", "build", "build-debug"}) EXPECT_FALSE(fs::exists(build / left_out)) << left_out;

  r = run({CMAKE_COMMAND, "--install", BINARY_DIR, "--prefix", "/usr"}, {{"DESTDIR", (build / "ipkg-install").string()}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const fs::path root = tmp.path / "root";
  r = run({MAKE_COMMAND, "-s", "-C", (top / "package/wrenlink").string(), topdir, "DEST=" + root.string(),
           "install-wrenlink", "install-sablewatch", "install-wrenlink-sms-event"});
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const struct {
    const char *path;
    fs::perms mode;
  } installed[] = {
      {"wrenlink/usr/sbin/wrenlink", fs::perms(0755)},
      {"wrenlink/etc/init.d/wrenlink", fs::perms(0755)},
      {"wrenlink/etc/wrenlink/senders.conf", fs::perms(0600)},
      {"sablewatch/usr/sbin/sablewatch", fs::perms(0755)},
      {"sablewatch/etc/init.d/sablewatch", fs::perms(0755)},
      {"wrenlink-sms-event/usr/sbin/wrenlink-sms-event", fs::perms(0755)},
  };
  for (const auto &f : installed) {
    SCOPED_TRACE(f.path);
    ASSERT_TRUE(fs::is_regular_file(root / f.path));
    EXPECT_EQ(fs::status(root / f.path).permissions() & fs::perms::all, f.mode);
  }
  EXPECT_EQ(fs::file_size(root / "wrenlink/usr/sbin/wrenlink"), fs::file_size(WRENLINK_BIN));
  EXPECT_EQ(fs::file_size(root / "wrenlink-sms-event/usr/sbin/wrenlink-sms-event"), fs::file_size(SMS_EVENT_BIN));
  EXPECT_EQ(read_file((root / "wrenlink/etc/wrenlink/senders.conf").string()), read_file(SHIPPED_SENDERS));
}

}  // namespace
