// The OpenWrt subpackage wrenlink-modbus: its procd init script against the
// shipped UCI file and others, and its install recipe.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "subprocess.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run;

// Runs the wrenlink-modbus init script through a shell harness that prints the OpenWrt functions
// the script calls, one per line. start() puts a UCI file into a temporary directory, runs the
// script on it and returns the printed calls together with the daemon's file, if one was written.
// The tests compare both with exact text, for which runs() builds the expected calls of a
// successful start. The order of calls and of rendered lines is therefore part of what is checked.
const std::string PACKAGE_DIR = std::string(test_support::built(SOURCE_DIR)) + "/packaging/openwrt";
const std::string HEADER =
    "# Written by /etc/init.d/wrenlink-modbus from /etc/config/wrenlink-modbus: edit that instead.\n";

struct temp_dir {
  fs::path path;
  temp_dir() {
    // A writable array and not a pointer to a literal, since mkdtemp writes the chosen name over
    // the X's.
    char name[] = "/tmp/modbus_package_test.XXXXXX";
    path = mkdtemp(name);
  }
  ~temp_dir() { fs::remove_all(path); }
};

struct start_result {
  std::string calls;
  std::string rendered;  // "" when no file was written
};

// The init script's "start" against a UCI file, under each shell the router
// or the host has.
start_result start(const temp_dir &tmp, const std::string &uci, const std::vector<std::string> &shell) {
  // Both directories are cleared first, because several shells or cases share one temp_dir and an
  // old rendered file would pass for a new one. var_etc is not created again here.
  fs::path config = tmp.path / "config", var_etc = tmp.path / "var/etc";
  fs::remove_all(config);
  fs::remove_all(var_etc);
  fs::create_directories(config);
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // script reads it.
  std::ofstream(config / "wrenlink-modbus") << uci;
  std::vector<std::string> argv = shell;
  argv.push_back(test_support::built(INIT_HARNESS));
  argv.push_back(PACKAGE_DIR + "/files/wrenlink-modbus.init");
  argv.push_back(var_etc.string());
  auto r = run(argv, {{"UCI_CONFIG_DIR", config.string()}});
  // The harness exits with 0 even when the script refuses to start. The refusal shows up in its
  // output as "start_service: status 1".
  EXPECT_EQ(r.status, 0) << r.err;
  start_result s;
  s.calls = r.out;
  fs::path conf = var_etc / "wrenlink-modbus.conf";
  if (fs::exists(conf)) s.rendered = read_file(conf.string());
  return s;
}

std::vector<std::vector<std::string>> shells() {
  std::vector<std::vector<std::string>> found = {{"/bin/sh"}};
  // Stops at the first busybox found, so a host with both paths does not run the same shell twice.
  for (const char *busybox : {"/bin/busybox", "/usr/bin/busybox"})
    if (access(busybox, X_OK) == 0) {
      found.push_back({busybox, "ash"});
      break;
    }
  return found;
}

// Builds the expected calls of a good start. The capabilities line is there only for a low port:
// binding below 1024 normally needs a privilege on Linux that the wrenlink-modbus user lacks, so
// port 502 has the line and 1502 does not.
std::string runs(const std::string &conf, bool capabilities) {
  return "config_load wrenlink-modbus\nopen\ncommand /usr/sbin/wrenlink-modbus -c " + conf + "\nfile " + conf +
         "\nuser wrenlink-modbus\ngroup wrenlink-modbus\nno_new_privs 1\n" +
         (capabilities ? "capabilities /etc/capabilities/wrenlink-modbus.json\n" : "") +
         "respawn\nstdout 1\nstderr 1\nclose\nreload_trigger wrenlink-modbus\n";
}

TEST(ModbusInit, ShippedUciListensOnLoopbackWithWritesOffAndPort502) {
  temp_dir tmp;
  for (const auto &shell : shells()) {
    SCOPED_TRACE(shell.back());
    start_result s = start(tmp, read_file(PACKAGE_DIR + "/files/wrenlink-modbus.config"), shell);
    std::string conf = (tmp.path / "var/etc/wrenlink-modbus.conf").string();
    EXPECT_EQ(s.calls, runs(conf, true));
    EXPECT_EQ(s.rendered, HEADER + "writes off\nlisten 127.0.0.1\nport 502\n");
  }
}

TEST(ModbusInit, EveryOptionAndAHighPortWithoutCapabilities) {
  temp_dir tmp;
  for (const auto &shell : shells()) {
    SCOPED_TRACE(shell.back());
    // The script writes the single options in its own fixed order and the allow entries last, one
    // line each. The boolean yes becomes on, the word used in the daemon's file.
    start_result s = start(tmp,
                           "config modbus 'main'\n\toption listen '::'\n\toption port '1502'\n\toption unit_id '7'\n"
                           "\toption writes 'yes'\n\tlist allow '10.0.0.0/8'\n\tlist allow 'fd00::/8'\n"
                           "\toption max_connections '4'\n\toption idle_timeout '30'\n",
                           shell);
    std::string conf = (tmp.path / "var/etc/wrenlink-modbus.conf").string();
    EXPECT_EQ(s.calls, runs(conf, false));
    EXPECT_EQ(s.rendered, HEADER +
                              "writes on\nlisten ::\nport 1502\nunit_id 7\nmax_connections 4\nidle_timeout 30\n"
                              "allow 10.0.0.0/8\nallow fd00::/8\n");
  }
}

TEST(ModbusInit, BadOptionsStartNothing) {
  struct bad_case {
    const char *uci;
    const char *log;
  } cases[] = {
      {"config modbus 'main'\n\toption write '1'\n",
       "logger -s -t wrenlink-modbus -p daemon.err wrenlink-modbus.main has an unknown option 'write' (known: enabled "
       "listen port unit_id writes allow max_connections idle_timeout); not started\n"},
      {"config modbus 'main'\n\toption writes 'sometimes'\n",
       "logger -s -t wrenlink-modbus -p daemon.err wrenlink-modbus.main.writes 'sometimes' is not a boolean; not "
       "started\n"},
      {"config modbus 'main'\n\toption port '502 # x'\n",
       "logger -s -t wrenlink-modbus -p daemon.err wrenlink-modbus.main.port '502 # x' is not one word; not started\n"},
      {"config modbus 'main'\n\tlist allow '10.0.0.1 10.0.0.2'\n",
       "logger -s -t wrenlink-modbus -p daemon.err wrenlink-modbus.main.allow '10.0.0.1 10.0.0.2' is not one address "
       "or network; not started\n"},
  };
  temp_dir tmp;
  for (const auto &c : cases) {
    start_result s = start(tmp, c.uci, {"/bin/sh"});
    // A refusal leaves the reload trigger registered, so a corrected UCI file is noticed. The
    // message names section, option and value.
    EXPECT_EQ(s.calls, std::string("config_load wrenlink-modbus\n") + c.log +
                           "start_service: status 1\n"
                           "reload_trigger wrenlink-modbus\n")
        << c.uci;
    // Without an open call procd is given no instance to run.
    EXPECT_EQ(s.calls.find("\nopen\n"), std::string::npos);
  }
}

TEST(ModbusInit, DisabledStartsNothing) {
  temp_dir tmp;
  start_result s = start(tmp, "config modbus 'main'\n\toption enabled '0'\n", {"/bin/sh"});
  // Disabled is a normal outcome: no log line, no failing status, and the trigger still stands so
  // that enabling it later takes effect.
  EXPECT_EQ(s.calls, "config_load wrenlink-modbus\nreload_trigger wrenlink-modbus\n");
}

}  // namespace
