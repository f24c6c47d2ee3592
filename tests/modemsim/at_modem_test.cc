/*
 * These tests feed terminal bytes to an in-memory modem and compare its replies byte for byte.
 * feed() fills a modem_output with the reply text, the commands run and the submissions seen. The
 * modem object carries echo, stored messages, the next reference and a pending submission from
 * call to call, so the order of commands within a test matters. AT+CMGS switches it from command
 * lines to collecting a PDU, which Ctrl-Z submits and Escape drops. Messages reach its memory
 * through store() and are read, listed and deleted by command.
 */
#include <gtest/gtest.h>

#include "at_modem.h"

#include "sms_pdu.h"

namespace modemsim {
namespace {

constexpr const char *DELIVER_PDU = "0791947122723033040D91945111325476F80000622161022210000AE8329BFD4697D9EC37";
constexpr const char *SUBMIT_PDU = "0011000D91945111325476F80000FF1BC427C81A66D7CBA018685AA683A6F5F1B83C9F9BEB6C761E";

class AtModem : public ::testing::Test {
 protected:
  // Sends one command line (echo off after the first) and returns the answer.
  std::string at(const std::string &line) {
    // A fresh output per line keeps earlier replies out of the comparison; the copy in last lets a
    // test look at the other members afterwards.
    modem_output out;
    modem.feed(line + "\r", &out);
    last = out;
    return out.reply;
  }
  // Echo is still on for this line, so the reply holds the typed text and its carriage return
  // before the answer. The exact replies expected later rely on echo being off from here.
  void SetUp() override { ASSERT_EQ(at("ATE0"), "ATE0\r\r\nOK\r\n"); }

  // The 5 is the number of message slots, the total that AT+CPMS? reports.
  at_modem modem{{}, 5};
  modem_output last;
};

// What smsd 3.1.21 sends to initialise and poll, and what a SIM modem answers.
TEST_F(AtModem, AnswersTheInitialisationSequence) {
  // The order counts: +CREG=2 sets the mode that +CREG? reports as 2,1. In the last entry the
  // signal answer stays, the unknown command ends the line with ERROR, and +CPIN? is not run.
  struct exchange {
    const char *command;
    const char *reply;
  } script[] = {
      {"AT", "\r\nOK\r\n"},
      {"AT+CMEE=1;+CREG=2", "\r\nOK\r\n"},
      {"AT+CPIN?", "\r\n+CPIN: READY\r\n\r\nOK\r\n"},
      {"AT+CSQ", "\r\n+CSQ: 20,99\r\n\r\nOK\r\n"},
      {"AT+CREG?", "\r\n+CREG: 2,1\r\n\r\nOK\r\n"},
      {"AT+CMGF=0", "\r\nOK\r\n"},
      {"AT+CGSN", "\r\n356938035643809\r\n\r\nOK\r\n"},
      {"AT+CIMI", "\r\n262019876543210\r\n\r\nOK\r\n"},
      {"AT+CPMS?", "\r\n+CPMS: \"SM\",0,5,\"SM\",0,5,\"SM\",0,5\r\n\r\nOK\r\n"},
      {"AT+CPMS=\"SM\",\"SM\",\"SM\"", "\r\n+CPMS: 0,5,0,5,0,5\r\n\r\nOK\r\n"},
      {"at+csca?", "\r\n+CSCA: \"+491722270333\",145\r\n\r\nOK\r\n"},
      {"AT+CMGF=1", "\r\n+CMS ERROR: 303\r\n"},
      {"AT+CPMS=\"XX\"", "\r\n+CMS ERROR: 303\r\n"},
      {"AT+CMGR=1", "\r\n+CMS ERROR: 321\r\n"},
      {"AT+CMGR=9", "\r\n+CMS ERROR: 321\r\n"},
      {"AT+CMGL=4", "\r\nOK\r\n"},
      {"AT+XYZ", "\r\nERROR\r\n"},
      {"ATV0", "\r\nERROR\r\n"},
      {"AT+CSQ;+BOGUS;+CPIN?", "\r\n+CSQ: 20,99\r\n\r\nERROR\r\n"},
  };
  for (auto &e : script) EXPECT_EQ(at(e.command), e.reply) << e.command;
}

TEST_F(AtModem, EchoesUntilTurnedOffAndIgnoresLinesWithoutPrefix) {
  EXPECT_EQ(at("ATE1"), "\r\nOK\r\n");
  EXPECT_EQ(at("AT"), "AT\r\r\nOK\r\n");
  EXPECT_EQ(at("hello"), "hello\r");
  // ATZ leaves echo on, as the echoed ATE0 after it shows.
  EXPECT_EQ(at("ATZ"), "ATZ\r\r\nOK\r\n");
  EXPECT_EQ(at("ATE0"), "ATE0\r\r\nOK\r\n");
  EXPECT_EQ(at("hello"), "");
  EXPECT_TRUE(last.commands.empty());
}

TEST_F(AtModem, CommandSplitAcrossReadsRunsOnce) {
  modem_output out;
  // Without a carriage return nothing runs. The rest completes the line, and the line feed after
  // it starts no second command.
  modem.feed("AT+C", &out);
  EXPECT_EQ(out.reply, "");
  modem.feed("SQ\r\n", &out);
  EXPECT_EQ(out.reply, "\r\n+CSQ: 20,99\r\n\r\nOK\r\n");
  EXPECT_EQ(out.commands, std::vector<std::string>{"AT+CSQ"});
}

TEST_F(AtModem, StoresReadsListsAndDeletesMessages) {
  EXPECT_EQ(modem.store(DELIVER_PDU), 1);
  EXPECT_EQ(modem.store(DELIVER_PDU), 2);
  EXPECT_EQ(at("AT+CPMS?"), "\r\n+CPMS: \"SM\",2,5,\"SM\",2,5,\"SM\",2,5\r\n\r\nOK\r\n");
  // The 29 is the PDU's octets without the service centre: 74 hex digits are 37 octets, less 8 for
  // the length octet and its 7 octets.
  std::string entry = std::string(",,29\r\n") + DELIVER_PDU + "\r\n";
  EXPECT_EQ(at("AT+CMGR=2"), "\r\n+CMGR: 0" + entry + "\r\nOK\r\n");
  // Reading marked it read; the list shows both with their state.
  EXPECT_EQ(at("AT+CMGL=4"), "\r\n+CMGL: 1,0" + entry + "+CMGL: 2,1" + entry + "\r\nOK\r\n");
  // State 0 selects unread messages. The listing above marked message 1 read as well, so none is
  // left.
  EXPECT_EQ(at("AT+CMGL=0"), "\r\nOK\r\n");
  EXPECT_EQ(at("AT+CMGD=?"), "\r\n+CMGD: (1,2),(0-4)\r\n\r\nOK\r\n");
  EXPECT_EQ(at("AT+CMGD=1"), "\r\nOK\r\n");
  EXPECT_EQ(modem.stored(), 1u);
  EXPECT_EQ(at("AT+CMGR=1"), "\r\n+CMS ERROR: 321\r\n");
  // Slot 1 is already empty, yet the command succeeds, because flag 4 deletes the messages in
  // every slot.
  EXPECT_EQ(at("AT+CMGD=1,4"), "\r\nOK\r\n");
  EXPECT_EQ(modem.stored(), 0u);
}

TEST_F(AtModem, FullMemoryRefusesMoreMessages) {
  for (int i = 1; i <= 5; i++) EXPECT_EQ(modem.store(DELIVER_PDU), i);
  EXPECT_EQ(modem.store(DELIVER_PDU), -1);
}

TEST_F(AtModem, SendsAfterThePromptAndCtrlZ) {
  // The prompt comes without OK, because the command is finished only by the PDU and Ctrl-Z. The
  // 39 leaves out the leading service centre octet.
  EXPECT_EQ(at("AT+CMGS=39"), "\r\n> ");
  modem_output out;
  modem.feed(std::string(SUBMIT_PDU) + "\x1A", &out);
  EXPECT_EQ(out.reply, "\r\n+CMGS: 0\r\n\r\nOK\r\n");
  ASSERT_EQ(out.submits.size(), 1u);
  EXPECT_EQ(out.submits[0].pdu, SUBMIT_PDU);
  EXPECT_EQ(out.submits[0].message_reference, 0);
  // The next one gets the next reference, and the modem is back in command mode.
  at("AT+CMGS=39");
  // Clearing the output drops the first submission's reply, which would otherwise be able to mix
  // with the second.
  out = {};
  modem.feed(std::string(SUBMIT_PDU) + "\x1A", &out);
  EXPECT_EQ(out.reply, "\r\n+CMGS: 1\r\n\r\nOK\r\n");
  EXPECT_EQ(at("AT"), "\r\nOK\r\n");
}

TEST_F(AtModem, EscapeCancelsTheSubmission) {
  at("AT+CMGS=39");
  modem_output out;
  modem.feed(std::string(SUBMIT_PDU).substr(0, 10) + "\x1B", &out);
  EXPECT_EQ(out.reply, "\r\nOK\r\n");
  EXPECT_TRUE(out.cancelled_submit);
  EXPECT_TRUE(out.submits.empty());
  EXPECT_EQ(at("AT"), "\r\nOK\r\n");
}

TEST_F(AtModem, RefusesAUnitThatDoesNotMatchItsLengthOrIsNoSubmit) {
  // The first unit has 39 octets, not 38. The other two match their stated length but fail to
  // decode as a submission: one is a delivery, the other ends after three octets.
  struct bad {
    const char *command;
    std::string pdu;
  } cases[] = {
      {"AT+CMGS=38", SUBMIT_PDU},
      {"AT+CMGS=29", DELIVER_PDU},
      {"AT+CMGS=3", "00110000"},
  };
  for (auto &c : cases) {
    EXPECT_EQ(at(c.command), "\r\n> ");
    modem_output out;
    modem.feed(c.pdu + "\x1A", &out);
    EXPECT_EQ(out.reply, "\r\n+CMS ERROR: 304\r\n") << c.command;
    // A refused unit is still reported, with reference -1 and a reason, so that a caller can
    // record it.
    ASSERT_EQ(out.submits.size(), 1u);
    EXPECT_EQ(out.submits[0].message_reference, -1);
    EXPECT_FALSE(out.submits[0].error.empty());
  }
  // A length of 0 is refused before any prompt, and so is a line with another command after
  // AT+CMGS; the modem stays in command mode.
  EXPECT_EQ(at("AT+CMGS=0"), "\r\n+CMS ERROR: 304\r\n");
  EXPECT_EQ(at("AT+CMGS=39;+CSQ"), "\r\nERROR\r\n");
}

}  // namespace
}  // namespace modemsim
