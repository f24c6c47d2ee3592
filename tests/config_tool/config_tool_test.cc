// wrenlink-config as a program on settings files of the test's own: the
// loader's verdict as an exit status, every setting as JSON, changes applied
// line by line or not at all.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <json-c/json.h>

#include <fstream>
#include <string>
#include <vector>

#include "subprocess.h"

namespace {

using test_support::run_result;

// The environment variable is read on each call and wins over the macro of the same name, so a run
// can point the tests at another binary without a rebuild.
std::string tool() {
  if (const char *v = getenv("CONFIG_TOOL_BIN")) return v;
  return test_support::built(CONFIG_TOOL_BIN);
}

// Every test gets a directory of its own, so the path the tool prints in its messages is known in
// advance and tests can run side by side. The helpers start the tool as a child process, and the
// tests judge it by exit status, standard output, standard error and what the settings file then
// holds.
class ConfigTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the six X's, so this must be a writable array, and dir_
    // can be filled only after the call.
    char dir[] = "/tmp/wl-config-tool.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    file_ = dir_ + "/wrenlink.conf";
  }
  void TearDown() override { test_support::run({"rm", "-rf", dir_}); }

  // The unnamed stream is destroyed at the end of its statement, so the content is on disk before
  // the mode changes and before the tool starts. Writing over an existing file keeps its old mode,
  // hence the chmod each time, which also overrides the umask. The default is 0600 because a file
  // with a password is refused under a mode such as 0640.
  void write(const std::string &content, mode_t mode = 0600) {
    std::ofstream(file_) << content;
    chmod(file_.c_str(), mode);
  }
  std::string content() { return test_support::read_file(file_); }
  run_result run(const std::vector<std::string> &args) {
    std::vector<std::string> argv{tool()};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_support::run(argv);
  }
  // apply -f file with changes on standard input.
  run_result apply(const std::string &changes) {
    // This file stays beside the settings file afterwards; the test of refused changes counts it
    // among the directory's entries.
    std::string in = dir_ + "/changes.json";
    std::ofstream(in) << changes;
    // The shell is needed only for the redirection. Tool, file and input arrive as $0, $1 and $2
    // and so need no escaping, and exec puts the tool in the shell's place, so the exit status is
    // the tool's own.
    return test_support::run({"/bin/sh", "-c", "exec \"$0\" apply -f \"$1\" < \"$2\"", tool(), file_, in});
  }
  // The one JSON object a command printed.
  static json_object *parse(const std::string &out) {
    // The caller owns the object and must release it with json_object_put. Output that does not
    // parse fails the test but still returns null, which field() then reads as "<absent>".
    json_object *o = json_tokener_parse(out.c_str());
    EXPECT_NE(o, nullptr) << out;
    return o;
  }
  // One field of a command's JSON answer.
  static std::string field_of(const std::string &out, const char *key) {
    json_object *o = parse(out);
    std::string v = field(o, key);
    json_object_put(o);
    return v;
  }
  // Strings come back without quotes and everything else as compact JSON, so one table of plain
  // strings can hold all expectations: "relay" reads as relay, a list as ["+100"], a boolean as
  // true.
  static std::string field(json_object *o, const char *key) {
    // The looked-up value still belongs to the object, so the text is copied into a std::string
    // before the caller releases it.
    json_object *v = nullptr;
    // A marker of its own keeps a missing key apart from an empty string, which is what a refusal
    // without a field must carry.
    if (!json_object_object_get_ex(o, key, &v)) return "<absent>";
    return json_object_is_type(v, json_type_string) ? json_object_get_string(v)
                                                    : json_object_to_json_string_ext(v, JSON_C_TO_STRING_PLAIN);
  }

  std::string dir_, file_;
};

TEST_F(ConfigTool, CheckGivesTheLoadersVerdictAndMessages) {
  // The second row shows that a file others may read is fine while it holds no password. The last
  // row sets output_line alone and still clashes, so an input_line the file does not mention takes
  // part in the comparison too.
  const struct {
    std::string content;
    mode_t mode;
    int status;
    std::string message;  // after "<file>"
  } cases[] = {
      {"+4915112345678\npassword Pump-4-Barn\n", 0600, 0, ""},
      {"commands off\nalarm +100\nalarm_ipsec all\n", 0644, 0, ""},
      {"+100\npasword Pump-4-Barn\n", 0600, 1, ":2: neither a sender number nor a known setting"},
      {"password Pump-4-Barn\n", 0640, 1, ": holds a password but its mode 0640"},
      {"+100\noutput_line 3\n", 0600, 1, ":2: 'output_line' and 'input_line' name the same line"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.content);
    write(c.content, c.mode);
    run_result r = run({"check", file_});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, "");
    // An accepted file must print nothing at all. For a refused one rfind with position 0 is a
    // prefix test: the message must start with the path and the listed text, and the rest of its
    // wording is free.
    if (c.message.empty())
      EXPECT_EQ(r.err, "");
    else
      EXPECT_EQ(r.err.rfind(file_ + c.message, 0), 0u) << r.err;
    // This matters most for the misspelt "pasword" row, where the secret stands on a line the
    // loader does not recognise as a password.
    EXPECT_EQ(r.err.find("Pump-4-Barn"), std::string::npos) << r.err;
  }
  // A file that cannot be read gives 2, apart from the 1 for a file that was read and refused.
  run_result r = run({"check", dir_ + "/missing.conf"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("Cannot read configuration file"), std::string::npos) << r.err;
}

TEST_F(ConfigTool, ShowGivesEverySettingAndOnlyWhetherAPasswordIsSet) {
  // Two settings are left out on purpose, alarm_text_0 and alarm_ipsec_text_1, so the table below
  // also checks that their defaults are shown. The chip is written as a bare name and expected
  // back as a /dev path.
  write(
      "+4915112345678\n0170123 # desk\npassword Pump-4-Barn\nalarm +100\nalarm_on 1\nalarm_text_1 Door open %t\n"
      "alarm_interval 10\ndebounce 20\nevents off\nchip gpiochip1\noutput_line relay\ninput_line 7\n"
      "alarm_ipsec head-office branch\nalarm_ipsec_grace 45\nalarm_ipsec_text_0 %n down\n");
  run_result r = run({"show", "-f", file_});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("Pump-4-Barn"), std::string::npos);
  json_object *o = parse(r.out);
  const std::vector<std::pair<const char *, std::string>> expected = {
      {"file", file_},
      {"senders", "[\"+4915112345678\",\"0170123\"]"},
      {"password_set", "true"},
      {"sms", "senders"},
      {"alarms", "[\"+100\"]"},
      {"alarm_on", "1"},
      {"alarm_text_1", "Door open %t"},
      {"alarm_text_0", "DI changed to 0"},
      {"alarm_interval", "10"},
      {"debounce", "20"},
      {"events", "false"},
      {"chip", "/dev/gpiochip1"},
      {"output_line", "relay"},
      {"input_line", "7"},
      {"alarm_ipsec", "[\"head-office\",\"branch\"]"},
      {"alarm_ipsec_grace", "45"},
      {"alarm_ipsec_text_1", "%h: tunnel %n up again"},
      {"alarm_ipsec_text_0", "%n down"},
  };
  for (const auto &[key, value] : expected) EXPECT_EQ(field(o, key), value) << key;
  // Together with the loop this makes the set of keys exact: a field added to the output fails
  // here until it is listed above.
  EXPECT_EQ(json_object_object_length(o), static_cast<int>(expected.size()));
  json_object_put(o);

  // The sms field is derived from different lines: sender numbers gave "senders" above, "open"
  // gives "open", and "commands off" gives "off" below.
  write("open\n");
  o = parse(run({"show", "-f", file_}).out);
  EXPECT_EQ(field(o, "sms"), "open");
  EXPECT_EQ(field(o, "password_set"), "false");
  EXPECT_EQ(field(o, "events"), "true");
  EXPECT_EQ(field(o, "alarm_ipsec"), "[]");
  json_object_put(o);
  write("commands off\nalarm +1\nalarm_ipsec all\n");
  o = parse(run({"show", "-f", file_}).out);
  EXPECT_EQ(field(o, "sms"), "off");
  EXPECT_EQ(field(o, "alarm_ipsec"), "[\"all\"]");
  json_object_put(o);

  write("+100\nbogus\n");
  r = run({"show", "-f", file_});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
}

TEST_F(ConfigTool, ApplyChangesOnlyTheLinesItMustAndKeepsTheRest) {
  write(
      "# on-call phones\n+4915112345678   # desk\n+4930123456\n\npassword Pump-4-Barn\n"
      "alarm +100  # Anna\nalarm_interval 60 # a minute\ndebounce 50\n");
  // The first sender and its comment stay, +4930123456 gives way to +4917000 in the same place,
  // and +200 goes in after the alarm line already there. The changed interval loses its trailing
  // comment, and settings new to the file are appended in the order of the changes.
  run_result r = apply(
      "{\"senders\": [\"+4915112345678\", \"+4917000\"], \"alarms\": [\"+100\", \"+200\"], \"alarm_interval\": 5,"
      " \"events\": false, \"alarm_text_1\": \"Door open at %t\", \"alarm_ipsec\": [\"head-office\"],"
      " \"output_line\": 5}");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "{\"ok\":true}\n");
  EXPECT_EQ(content(),
            "# on-call phones\n+4915112345678   # desk\n+4917000\n\npassword Pump-4-Barn\n"
            "alarm +100  # Anna\nalarm +200\nalarm_interval 5\ndebounce 50\nevents off\n"
            "alarm_text_1 Door open at %t\nalarm_ipsec head-office\noutput_line 5\n");
  struct stat st;
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A new password, never shown; the empty one removes it.
  ASSERT_EQ(apply("{\"password\": \"New-S3cret#1\"}").status, 0);
  // The newlines on both sides pin the whole line, so the # inside the password has to be stored
  // as part of it.
  EXPECT_NE(content().find("\npassword New-S3cret#1\n"), std::string::npos);
  r = run({"show", "-f", file_});
  EXPECT_EQ(r.out.find("New-S3cret"), std::string::npos);
  EXPECT_EQ(field_of(r.out, "password_set"), "true");
  ASSERT_EQ(apply("{\"password\": \"\", \"alarm_ipsec\": []}").status, 0);
  EXPECT_EQ(content().find("password"), std::string::npos);
  EXPECT_EQ(content().find("alarm_ipsec"), std::string::npos);

  // The senders are emptied here because "open" in the next step would contradict any number still
  // listed.
  ASSERT_EQ(apply("{\"sms\": \"off\", \"senders\": []}").status, 0);
  EXPECT_EQ(field_of(run({"show", "-f", file_}).out, "sms"), "off");
  ASSERT_EQ(apply("{\"sms\": \"open\"}").status, 0);
  EXPECT_EQ(field_of(run({"show", "-f", file_}).out, "sms"), "open");
  EXPECT_EQ(content().find("commands"), std::string::npos);
}

TEST_F(ConfigTool, ARefusedChangeLeavesTheFileAsItWasAndNamesTheField) {
  const std::string before = "+100\npassword Pump-4-Barn\nalarm +1\n";
  const struct {
    std::string changes;
    std::string field;
    std::string message;  // the start of it; "<file>" stands for the file
  } cases[] = {
      {"{\"alarm_interval\": 100000}", "alarm_interval", "<file>:4: 'alarm_interval' takes seconds from 0 to 86400"},
      {"{\"password\": \"a b\"}", "password", "<file>:2: the password must be"},
      {"{\"alarms\": [\"Mum\"]}", "alarms", "<file>:3: 'alarm' takes a phone number"},
      {"{\"sms\": \"open\"}", "sms", "<file>:4: 'open' contradicts the sender numbers"},
      {"{\"input_line\": \"2\"}", "input_line", "<file>:4: 'output_line' and 'input_line' name the same line"},
      {"{\"alarm_text_1\": \"x\\npassword y\"}", "alarm_text_1", "must be one line"},
      {"{\"chip\": \"gpiochip0 # x\"}", "chip", "must be one word"},
      {"{\"senders\": \"+100\"}", "senders", "must be a list of strings"},
      {"{\"events\": 1}", "events", "must be true or false"},
      {"{\"debounce\": \"5\"}", "debounce", "must be a whole number"},
      {"{\"file\": \"/etc/passwd\"}", "file", "is not a setting that can be changed"},
      {"{\"password_set\": false}", "password_set", "is not a setting that can be changed"},
      {"[1]", "", "the changes must be one JSON object"},
      {"{\"debounce\": 5", "", "the changes are no JSON object"},
      {"{\"debounce\": 5} {}", "", "the changes are no JSON object"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.changes);
    write(before);
    run_result r = apply(c.changes);
    EXPECT_EQ(r.status, 1) << r.out;
    json_object *o = parse(r.out);
    EXPECT_EQ(field(o, "ok"), "false");
    EXPECT_EQ(field(o, "field"), c.field);
    std::string message = c.message;
    if (message.rfind("<file>", 0) == 0) message = file_ + message.substr(6);
    EXPECT_EQ(field(o, "message").rfind(message, 0), 0u) << field(o, "message");
    EXPECT_EQ(r.out.find("Pump-4-Barn"), std::string::npos);
    json_object_put(o);
    EXPECT_EQ(content(), before);
    // Nothing left beside it.
    EXPECT_EQ(test_support::list_dir(dir_).size(), 2u);
  }
}

TEST_F(ConfigTool, ApplyKeepsTheOwnerAndTheMode) {
  write("commands off\n", 0640);
  // Giving the file away needs root, so the test fails at this point without it. The foreign owner
  // shows whether apply carries ownership over.
  ASSERT_EQ(chown(file_.c_str(), 65534, 65534), 0);
  ASSERT_EQ(apply("{\"debounce\": 10}").status, 0);
  struct stat st;
  ASSERT_EQ(stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(content(), "commands off\ndebounce 10\n");
  // A password in a file others may read is the loader's to refuse.
  run_result r = apply("{\"password\": \"Pump-4-Barn\"}");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("holds a password but its mode 0640"), std::string::npos) << r.out;
}

// The bad file must give 1 although no daemon serves it either, which shows that the check comes
// before the search for a daemon; only a good file gets as far as 3.
TEST_F(ConfigTool, ReloadChecksFirstAndSaysWhenNoDaemonServesTheFile) {
  write("+100\nbogus\n");
  run_result r = run({"reload", "-f", file_});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(file_ + ":2:"), std::string::npos) << r.err;
  write("+100\n");
  r = run({"reload", "-f", file_});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "wrenlink-config: no running wrenlink serves " + file_ + "\n");
}

// The rows cover no command, a missing file, an unknown option, an unknown command and an option
// without its value. Asking for help is no error and gives 0.
TEST_F(ConfigTool, ABadCommandLineShowsTheUsage) {
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{{}, {"check"}, {"show", "-x", "f"}, {"frobnicate"}, {"apply", "-f"}}) {
    run_result r = run(args);
    EXPECT_EQ(r.status, 64);
    EXPECT_NE(r.err.find("Usage: wrenlink-config"), std::string::npos);
  }
  EXPECT_EQ(run({"--help"}).status, 0);
}

}  // namespace
