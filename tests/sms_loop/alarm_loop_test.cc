// Alarm messages from wrenlink to phones through the real smsd with the
// handler's example settings: the input changes on the simulated chip,
// wrenlink spools one file per recipient, and the modem must send each text
// exactly, in UCS2 when it holds characters outside the GSM alphabet and in
// GSM 7-bit otherwise.
#include <time.h>

#include <algorithm>
#include <fstream>

#include "loop_fixture.h"

namespace sms_loop_test {
namespace {

struct alarm_case {
  const char *name;
  int value;            // the input's new value
  const char *setting;  // its alarm_text line in the settings file
  // The text the phone must get: before, the time of the change, after.
  const char *before_time;
  const char *after_time;
  const char *alphabet;        // of the SMS-SUBMIT, as the modem decodes it
  const char *dcs;             // its data coding scheme
  const char *spool_alphabet;  // the header wrenlink writes for smsd
};

// The input starts at 0: the rise sends alarm_text_1, the fall alarm_text_0.
// The Unicode text has an emoji (a surrogate pair), Chinese, Cyrillic (one
// letter, U+040A, has a line-feed byte in UTF-16), the euro sign and ASCII
// (zero bytes in UTF-16). The GSM text has every character of the alphabet
// beyond ASCII but the currency sign (smsd sends it as the euro sign), among
// them neighbours whose ISO-8859-15 bytes would form UTF-8 (a-ring Delta
// Phi, E-acute inverted-!, U-umlaut section sign), and the extension table.
#define GSM_LETTERS                                                                                              \
  "@$_ \u00A3\u00A5\u00E8\u00E9\u00F9\u00EC\u00F2\u00C7\u00D8\u00F8\u00C5\u00E5\u0394\u03A6\u0393\u039B\u03A9"   \
  "\u03A0\u03A8\u03A3\u0398\u039E\u00C6\u00E6\u00DF\u00C9\u00A1\u00C4\u00D6\u00D1\u00DC\u00A7\u00BF\u00E4\u00F6" \
  "\u00F1\u00FC\u00E0 ^{}\\[~]|\u20AC"
#define UNICODE_WORDS \
  "\U0001F6AA\u4F60 \u0414\u0432\u0435\u0440\u044C \u043E\u0442\u043A\u0440\u044B\u0442\u0430 \u040A: 5\u20AC, "
const alarm_case alarm_cases[] = {
    {"Unicode text in UCS2", 1, "alarm_text_1 " UNICODE_WORDS "100%% {%t}", UNICODE_WORDS "100% {", "}", "ucs2", "08",
     "UCS2"},
    {"GSM text in 7-bit", 0, "alarm_text_0 Door closed: " GSM_LETTERS " 100%% at %t",
     "Door closed: " GSM_LETTERS " 100% at ", "", "gsm7", "00", "ISO"},
};
#undef GSM_LETTERS
#undef UNICODE_WORDS

struct recipient {
  const char *setting;  // as in the alarm line
  const char *digits;   // the destination the modem sees
  const char *toa;
};

// An international number and a national one (the example settings send
// the latter as national).
const recipient recipients[] = {
    {SENDER, SENDER_DIGITS, "91"},
    {"015112345679", "015112345679", "A1"},
};

// The local time of every second from first to last, as %t writes it.
std::vector<std::string> times_between(time_t first, time_t last) {
  std::vector<std::string> out;
  for (time_t t = first; t <= last; t++) {
    struct tm local;
    char buf[32];
    localtime_r(&t, &local);
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &local);
    out.push_back(buf);
  }
  return out;
}

class AlarmLoop : public LoopTest {
 protected:
  // wrenlink with alarms only: the recipients, both texts, every change
  // sent at once.
  void start_alarms() {
    std::string settings = "commands off\nalarm_interval 0\ndebounce 0\n";
    for (auto &r : recipients) settings += std::string("alarm ") + r.setting + "\n";
    for (auto &c : alarm_cases) settings += std::string(c.setting) + "\n";
    std::string file = std::string(WORK) + "/alarm-settings";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << settings;
    // Nothing connected to the input: its pin sits high, DI reads 0.
    sim_.set_drive(DI_LINE, 1);
    start_loop({"-p", file});
    if (HasFatalFailure()) return;
    ASSERT_NE(wait_daemon("Watching the input: 2 alarm recipient(s)"), std::string::npos) << daemon_->out();
  }
};

TEST_F(AlarmLoop, TextsLeaveTheModemExactlyInTheirAlphabet) {
  start_alarms();
  ASSERT_FALSE(HasFatalFailure());
  size_t sent_so_far = 0;
  for (auto &c : alarm_cases) {
    SCOPED_TRACE(c.name);
    time_t before = time(nullptr);
    // Active-low: the value 1 is the low level on the pin.
    sim_.set_drive(DI_LINE, c.value ? 0 : 1);
    sent_so_far += std::size(recipients);
    auto sent = wait_submits(sent_so_far);
    time_t after = time(nullptr);
    ASSERT_EQ(sent.size(), sent_so_far);
    std::vector<std::string> texts;
    for (auto &t : times_between(before, after)) texts.push_back(c.before_time + t + c.after_time);
    for (auto &r : recipients) {
      auto first = sent.end() - std::size(recipients);
      auto it = std::find_if(first, sent.end(), [&](const modemsim::record &m) { return m.get("to") == r.digits; });
      ASSERT_NE(it, sent.end()) << "nothing sent to " << r.digits;
      EXPECT_EQ(it->get("toa"), r.toa) << r.digits;
      EXPECT_EQ(it->get("alphabet"), c.alphabet) << r.digits;
      EXPECT_EQ(it->get("dcs"), c.dcs) << r.digits;
      EXPECT_EQ(it->get("concat"), "-") << r.digits;
      EXPECT_TRUE(std::find(texts.begin(), texts.end(), it->get("text")) != texts.end())
          << r.digits << " got '" << it->get("text") << "', expected '" << texts.front() << "'";
    }
  }

  expect_replies_settled(sent_so_far);
  // smsd kept wrenlink's headers: one file per recipient in each alphabet,
  // and nothing it could not convert.
  auto done = files("sent");
  for (auto &c : alarm_cases) {
    for (auto &r : recipients) {
      auto count = std::count_if(done.begin(), done.end(), [&](message_file &f) {
        return f.headers["Alphabet"] == c.spool_alphabet && f.headers["To"] == r.setting;
      });
      EXPECT_EQ(count, 1) << c.name << " to " << r.setting;
    }
  }
  for (auto &f : done) EXPECT_EQ(f.text.find("NOTICE"), std::string::npos) << f.name;
  EXPECT_EQ(smsd_log().find("Cannot convert"), std::string::npos);
}

}  // namespace
}  // namespace sms_loop_test
