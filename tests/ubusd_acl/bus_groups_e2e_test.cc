// The access lists the packages ship, in force: our bus daemon on the
// daemons' socket reads them as installed, the real wrenlink runs on the
// simulated chip, and callers run as users in the group wrenlink-read, in
// wrenlink-control, in neither, and as smsd.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "acl_fixture.h"
#include "gpiosim_control.h"
#include "push_frames.h"
#include "sim_chip.h"

namespace acltest {
namespace {

using namespace bustest::push;
using namespace std::chrono_literals;
using test_support::process;
using test_support::run_result;

constexpr unsigned DO_LINE = 2;
const identity ROOT{"root", 0, 0, {}};

std::string read_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class BusGroups : public acl_bus {
 protected:
  void SetUp() override {
    acl_bus::SetUp();
    if (IsSkipped()) return;
    ASSERT_EQ(access("/var/run/ubus", W_OK), 0) << "run me through tests/support/in_namespace.sh";
    // wrenlink's socket is fixed.
    sock_ = "/var/run/ubus/ubus.sock";
    for (const char *name : {"wrenlink-read.json", "wrenlink-control.json", "wrenlink-sms-event.json"}) {
      std::string text = read_text(test_support::built(PACKAGED_ACL_DIR) + std::string("/") + name);
      ASSERT_FALSE(text.empty()) << name;
      write_acl(name, text);
    }
    start_bus();
    ASSERT_NE(bus_log().find("3 ACL files in use from"), std::string::npos) << bus_log();

    chip_.control().create_chip();
    // Events are on with a settings file; nobody may command by SMS.
    std::string settings = chip_.dir() + "/wrenlink.conf";
    std::ofstream(settings) << "commands off\n";
    ASSERT_EQ(chmod(settings.c_str(), 0600), 0);
    daemon_ =
        std::make_unique<process>(std::vector<std::string>{test_support::built(WRENLINK_BIN), "-p", settings},
                                  std::map<std::string, std::string>{{"LD_PRELOAD", test_support::built(GPIOSIM_LIB)},
                                                                     {"GPIOSIM_STATE", chip_.control().state_file()}});
    ASSERT_NE(daemon_->wait_out("Add 'gpio' to ubus @"), std::string::npos) << daemon_->out() << daemon_->err();
    ASSERT_TRUE(chip_.control().wait_until(
        [](const gpiosim::chip_status &c) { return c.line.size() > DO_LINE && c.line[DO_LINE].consumer == "sms_gpio"; },
        20s));
  }

  void TearDown() override {
    if (daemon_) {
      daemon_->signal(SIGTERM);
      EXPECT_EQ(daemon_->wait_exit(20s), 0) << daemon_->out() << daemon_->err();
    }
    acl_bus::TearDown();
  }

  int output() { return chip_.control().line(DO_LINE).logical; }

  // Status of registering a pattern on a new listener object of c.
  int32_t listen(raw_client &c, const std::string &pattern) {
    uint32_t obj = c.add_object("", {});
    return status_of(c, register_event(2, obj, pattern));
  }

  test_support::sim_chip chip_{"wl-bus-groups"};
  std::unique_ptr<process> daemon_;
};

TEST_F(BusGroups, ReadersReadControllersAlsoSetOthersSeeNothing) {
  const struct {
    const identity *who;
    std::vector<std::string> args;
    int status;       // the client's exit status
    const char *err;  // "" for none
    int output;       // the output afterwards
  } cases[] = {
      {&READER, {"call", "gpio", "status"}, 0, "", 0},
      {&READER, {"call", "gpio", "info"}, 0, "", 0},
      {&READER,
       {"call", "gpio", "set", "{\"value\": 1}"},
       250,
       "Command failed: ubus call gpio set {\"value\": 1} (Permission denied)\n",
       0},
      {&CONTROLLER, {"call", "gpio", "set", "{\"value\": 1}"}, 0, "", 1},
      {&CONTROLLER, {"call", "gpio", "status"}, 0, "", 1},
      {&CONTROLLER, {"call", "gpio", "info"}, 0, "", 1},
      {&CONTROLLER,
       {"call", "ubus_dio_obj", "ubus_dio_method", "{\"msg\": \"DO 0\", \"number\": \"+1\"}"},
       4,
       "Command failed: Not found\n",
       1},
      {&CAROL, {"call", "gpio", "status"}, 4, "Command failed: Not found\n", 1},
      {&CAROL, {"call", "gpio", "set", "{\"value\": 0}"}, 4, "Command failed: Not found\n", 1},
      {&SMSD, {"call", "gpio", "set", "{\"value\": 0}"}, 4, "Command failed: Not found\n", 1},
      {&CONTROLLER, {"call", "gpio", "set", "{\"value\": 0, \"timeout\": 600}"}, 0, "", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string(c.who->name) + " " + c.args[1] + " " + c.args[2]);
    run_result r = cli(*c.who, c.args);
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(r.err, c.err);
    if (c.status == 0) {
      EXPECT_NE(r.out.find("DO_value"), std::string::npos) << r.out;
    }
    EXPECT_EQ(output(), c.output);
  }
  // A listing shows each user what it may call, and nothing of the rest.
  run_result listed = cli(READER, {"-v", "list", "gpio"});
  EXPECT_NE(listed.out.find("\"info\""), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("\"set\""), std::string::npos) << listed.out;
  EXPECT_EQ(cli(CAROL, {"list"}).out.find("gpio"), std::string::npos);
}

TEST_F(BusGroups, BothGroupsReadTheTunnelsButNothingElseOfThem) {
  raw_client owner = root();
  uint32_t ipsec = publish_as_root(owner, "ipsec-status", {"status", "statusall", "sas", "conns", "version"});
  const struct {
    const identity *who;
    const char *method;
    int32_t status;
  } cases[] = {
      {&READER, "sas", 0},           {&READER, "conns", 0},   {&READER, "version", 0},   {&READER, "status", 6},
      {&READER, "statusall", 6},     {&CONTROLLER, "sas", 0}, {&CONTROLLER, "conns", 0}, {&CONTROLLER, "version", 0},
      {&CONTROLLER, "statusall", 6}, {&CAROL, "sas", 6},      {&SMSD, "version", 6},
  };
  for (const auto &c : cases) {
    raw_client caller = as(*c.who);
    EXPECT_EQ(call(caller, owner, ipsec, c.method), c.status) << c.who->name << " " << c.method;
  }
}

TEST_F(BusGroups, BothGroupsHearTheDaemonsEventsAndTheBusObjects) {
  const struct {
    const identity *who;
    const char *pattern;
    int32_t status;
  } cases[] = {
      {&READER, "gpio.*", 0},
      {&READER, "gpio.output", 0},
      {&READER, "ipsec.*", 0},
      {&READER, "ipsec.child", 0},
      {&READER, "ubus.object.*", 0},
      {&READER, "ubus.object.add", 0},
      {&READER, "*", 6},
      {&READER, "network.*", 6},
      {&CONTROLLER, "gpio.*", 0},
      {&CONTROLLER, "ipsec.*", 0},
      {&CONTROLLER, "ubus.object.*", 0},
      {&CONTROLLER, "ubus.*", 6},
      {&CAROL, "gpio.*", 6},
      {&SMSD, "gpio.*", 6},
  };
  for (const auto &c : cases) {
    raw_client listener = as(*c.who);
    EXPECT_EQ(listen(listener, c.pattern), c.status) << c.who->name << " " << c.pattern;
  }

  // A reader hears the output change that a controller makes.
  std::unique_ptr<process> heard = cli_start(READER, {"listen", "gpio.*"});
  ASSERT_TRUE(test_support::eventually([&] {
    cli(ROOT, {"send", "gpio.probe", "{}"});
    return heard->out().find("gpio.probe") != std::string::npos;
  })) << heard->err();
  ASSERT_EQ(cli(CONTROLLER, {"call", "gpio", "set", "{\"value\": 1}"}).status, 0);
  EXPECT_NE(heard->wait_out("\"cause\":\"bus\""), std::string::npos) << heard->out();
  heard->signal(SIGTERM);
}

}  // namespace
}  // namespace acltest
