// smsd 3.1.21 against the emulated modem: received messages become message
// files with the sender, its type and the alphabet as smsd writes them, and
// files in the outgoing directory leave the modem as SMS-SUBMIT units.
#include <algorithm>

#include "smsd_fixture.h"

namespace sms_loop_test {
namespace {

struct incoming_case {
  const char *name;
  std::vector<std::string> deliver;  // modemsim-ctl deliver arguments
  const char *from;
  const char *from_toa;
  const char *alphabet;
  std::string text;  // the bytes smsd stores
};

// By default smsd stores 7-bit texts in ISO-8859-15 (the euro sign is 0xA4)
// and UCS2 texts as UTF-16 big-endian, and writes the number without '+'.
const incoming_case incoming_cases[] = {
    {"plain 7-bit",
     {"--from", "+4915112345678", "--text", "get dio status"},
     "4915112345678",
     "91 international, ISDN/telephone",
     "ISO",
     "get dio status"},
    {"euro sign and accents",
     {"--from", "+4915112345678", "--text", "5\u20AC [x] \u00E4\u00F6\u00FC\u00DF \u00E9 \"q\" \\ %"},
     "4915112345678",
     "91 international, ISDN/telephone",
     "ISO",
     "5\xA4 [x] \xE4\xF6\xFC\xDF \xE9 \"q\" \\ %"},
    {"Cyrillic in UCS2",
     {"--from", "+4915112345678", "--text", "\u041F\u0440\u0438\u0432\u0435\u0442"},
     "4915112345678",
     "91 international, ISDN/telephone",
     "UCS2",
     std::string("\x04\x1F\x04\x40\x04\x38\x04\x32\x04\x35\x04\x42", 12)},
    {"Chinese and an emoji in UCS2",
     {"--from", "+4915112345678", "--text", "\u4F60\u597D \U0001F600"},
     "4915112345678",
     "91 international, ISDN/telephone",
     "UCS2",
     std::string("\x4F\x60\x59\x7D\x00\x20\xD8\x3D\xDE\x00", 10)},
    {"national sender, unknown type",
     {"--from", "015112345670", "--toa", "81", "--text", "from 81"},
     "015112345670",
     "81 unknown, ISDN/telephone",
     "ISO",
     "from 81"},
    {"national sender, national type",
     {"--from", "015112345671", "--national", "--text", "from A1"},
     "015112345671",
     "A1 national, ISDN/telephone",
     "ISO",
     "from A1"},
    {"line ends kept",
     {"--from", "+4915112345678", "--text", "one\ntwo\r\nthree"},
     "4915112345678",
     "91 international, ISDN/telephone",
     "ISO",
     "one\ntwo\r\nthree"},
    {"concatenated, joined by smsd",
     {"--from", "+4915112345678", "--text", std::string(200, 'c')},
     "4915112345678",
     "91 international, ISDN/telephone",
     "ISO",
     std::string(200, 'c')},
};

TEST_F(SmsdTest, ReceivedMessagesBecomeIncomingFiles) {
  start_smsd();
  for (auto &c : incoming_cases) deliver(c.deliver);
  auto got = wait_files("incoming", std::size(incoming_cases));
  ASSERT_EQ(got.size(), std::size(incoming_cases));
  for (auto &c : incoming_cases) {
    auto it = std::find_if(got.begin(), got.end(), [&](const message_file &f) { return f.text == c.text; });
    ASSERT_NE(it, got.end()) << c.name << ": no incoming file with its text";
    EXPECT_EQ(it->headers["From"], c.from) << c.name;
    EXPECT_EQ(it->headers["From_TOA"], c.from_toa) << c.name;
    EXPECT_EQ(it->headers["Alphabet"], c.alphabet) << c.name;
    EXPECT_EQ(it->headers["From_SMSC"], "491722270333") << c.name;
    EXPECT_EQ(it->headers["Subject"], "GSM1");
  }
  // smsd deleted every message it read from the modem's memory.
  EXPECT_TRUE(test_support::eventually([&] {
    return test_support::count_occurrences(smsd_log(), "Deleting message") >= int(std::size(incoming_cases)) + 1;
  }));
}

// With smsd's UTF-8 settings, 7-bit and UCS2 texts are both stored as UTF-8;
// smsd's own UCS2 decoding drops characters outside the basic plane.
TEST_F(SmsdTest, UnicodeSettingsStoreUtf8) {
  start_smsd({"incoming_utf8 = yes\ndecode_unicode_text = yes\n", ""});
  deliver({"--from", "+4915112345678", "--text", "5\u20AC \u00E4"});
  deliver({"--from", "+4915112345679", "--text", "\u041F\u0440\u0438 \u4F60 \U0001F600"});
  auto got = wait_files("incoming", 2);
  ASSERT_EQ(got.size(), 2u);
  std::sort(got.begin(), got.end(),
            [](const message_file &a, const message_file &b) { return a.headers.at("From") < b.headers.at("From"); });
  EXPECT_EQ(got[0].headers["Alphabet"], "UTF-8");
  EXPECT_EQ(got[0].text, "5\u20AC \u00E4");
  EXPECT_EQ(got[1].headers["Alphabet"], "UTF-8");
  EXPECT_EQ(got[1].text, "\u041F\u0440\u0438 \u4F60 ");
}

// A reply exactly as wrenlink writes it: "+" in the number, no line end after
// the text, a hidden temporary name renamed into place.
TEST_F(SmsdTest, ReplyFileLeavesTheModemAndEndsInSent) {
  start_smsd();
  spool_outgoing("reply1", "To: +4915112345678\n\nDO Value 1 Set Successfully");
  auto sent = wait_submits(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].get("to"), "4915112345678");
  EXPECT_EQ(sent[0].get("toa"), "91");
  EXPECT_EQ(sent[0].get("alphabet"), "gsm7");
  EXPECT_EQ(sent[0].get("udh"), "-");
  EXPECT_EQ(sent[0].get("text"), "DO Value 1 Set Successfully");
  auto done = wait_files("sent", 1);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].name, "reply1");
  // smsd adds its own headers between "To:" and the empty line.
  EXPECT_EQ(done[0].headers["To"], "+4915112345678");
  EXPECT_EQ(done[0].headers["Modem"], "GSM1");
  EXPECT_EQ(done[0].text, "DO Value 1 Set Successfully");
  EXPECT_TRUE(files("failed").empty());
  EXPECT_TRUE(test_support::list_dir(OUTGOING).empty());
}

TEST_F(SmsdTest, HiddenFilesInOutgoingAreLeftAlone) {
  start_smsd();
  std::string hidden = std::string(OUTGOING) + "/.reply2.tmp";
  FILE *f = fopen(hidden.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("To: +4915112345678\n\nhalf writ", f);
  fclose(f);
  spool_outgoing("reply3", "To: +4915112345678\n\nafter it");
  auto sent = wait_submits(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].get("text"), "after it");
  // One more full pass of the spooler after the visible file was sent.
  size_t scans = test_support::count_occurrences(smsd_log(), "Checking device for incoming SMS");
  EXPECT_TRUE(test_support::eventually([&] {
    return size_t(test_support::count_occurrences(smsd_log(), "Checking device for incoming SMS")) >= scans + 2;
  }));
  EXPECT_EQ(test_support::list_dir(OUTGOING), std::vector<std::string>{".reply2.tmp"});
  EXPECT_EQ(modem_records("submit").size(), 1u);
}

TEST_F(SmsdTest, LongAndUnicodeRepliesLeaveAsTheRightUnits) {
  start_smsd();
  // smsd reads outgoing text as UTF-8: what GSM 7-bit holds is sent in it;
  // with "Alphabet: UTF-8" the text goes out in UCS2.
  spool_outgoing("a", "To: +4915112345678\n\nMSG='quote \" back\\slash % \u20AC \u00FC'");
  spool_outgoing("b", "To: +4915112345678\nAlphabet: UTF-8\n\n\u041F\u0440\u0438\u0432\u0435\u0442 \u4F60\u597D");
  spool_outgoing("c", "To: +4915112345678\n\n" + std::string(170, 'x'));
  auto sent = wait_submits(4);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].get("text"), "MSG='quote \" back\\slash % \u20AC \u00FC'");
  EXPECT_EQ(sent[0].get("alphabet"), "gsm7");
  EXPECT_EQ(sent[1].get("text"), "\u041F\u0440\u0438\u0432\u0435\u0442 \u4F60\u597D");
  EXPECT_EQ(sent[1].get("alphabet"), "ucs2");
  // Split by smsd into a concatenated pair (its default autosplit).
  EXPECT_EQ(sent[2].get("concat").substr(sent[2].get("concat").find('/')), "/1/2");
  EXPECT_EQ(sent[3].get("concat").substr(sent[3].get("concat").find('/')), "/2/2");
  EXPECT_EQ(sent[2].get("text") + sent[3].get("text"), std::string(170, 'x'));
  wait_files("sent", 3);
  EXPECT_TRUE(files("failed").empty());
}

struct number_case {
  const char *name;
  smsd_settings settings;
  // To: forms and the type of address each goes out with.
  std::vector<std::pair<std::string, std::string>> to_and_toa;
};

// smsd sends every To: number as international unless told otherwise: a
// national number needs national_prefixes (or a To_TOA header, which
// wrenlink does not write).
const number_case number_cases[] = {
    {"defaults",
     {},
     {{"+4915112345678", "91"}, {"4915112345678", "91"}, {"015112345678", "91"}, {"+015112345678", "91"}}},
    {"national_prefixes = 0",
     {"national_prefixes = 0\n", ""},
     {{"+4915112345678", "91"}, {"4915112345678", "91"}, {"015112345678", "A1"}, {"+015112345678", "A1"}}},
    {"national_prefixes = 0 and national_toa_unknown",
     {"national_prefixes = 0\n", "national_toa_unknown = yes\n"},
     {{"+4915112345678", "91"}, {"015112345678", "81"}}},
};

TEST_F(SmsdTest, NumberFormsAndTheirTypeOfAddress) {
  for (auto &c : number_cases) {
    SCOPED_TRACE(c.name);
    start_smsd(c.settings);
    size_t before = modem_records("submit").size();
    std::string name = "n";
    for (auto &[to, toa] : c.to_and_toa) {
      name += 'n';
      spool_outgoing(name, "To: " + to + "\n\nnumber " + to);
    }
    auto sent = wait_submits(before + c.to_and_toa.size());
    ASSERT_EQ(sent.size(), before + c.to_and_toa.size());
    for (auto &[to, toa] : c.to_and_toa) {
      auto it = std::find_if(sent.begin() + before, sent.end(),
                             [&](const modemsim::record &r) { return r.get("text") == "number " + to; });
      ASSERT_NE(it, sent.end()) << to;
      EXPECT_EQ(it->get("to"), to[0] == '+' ? to.substr(1) : to);
      EXPECT_EQ(it->get("toa"), toa) << to;
    }
    stop_smsd();
  }
  EXPECT_TRUE(files("failed").empty());
}

// A To_TOA header also selects the type, whatever the settings.
TEST_F(SmsdTest, ToToaHeaderMakesANationalNumber) {
  start_smsd();
  spool_outgoing("t", "To: 015112345678\nTo_TOA: national\n\nnational");
  auto sent = wait_submits(1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].get("to"), "015112345678");
  EXPECT_EQ(sent[0].get("toa"), "A1");
}

}  // namespace
}  // namespace sms_loop_test
