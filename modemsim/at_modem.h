// The AT command interpreter of the emulated modem (3GPP TS 27.007 and
// 27.005 in PDU mode): bytes from the terminal in, the modem's answer out.
// No I/O of its own, so tests can drive it directly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace modemsim {

struct modem_identity {
  std::string manufacturer = "modemsim";
  std::string model = "GSM modem emulator";
  std::string revision = "1.0";
  std::string imei = "356938035643809";
  std::string imsi = "262019876543210";
  std::string smsc = "+491722270333";
  std::string operator_name = "modemsim";
  int rssi = 20;  // +CSQ: 0-31, 99 unknown
  int ber = 99;
};

// What one chunk of terminal input produced.
struct modem_output {
  std::string reply;                  // bytes to write to the terminal
  std::vector<std::string> commands;  // each command line, as received
  struct submit {
    std::string pdu;             // hex, service centre address first
    int message_reference = -1;  // -1: refused
    std::string error;           // why it was refused
  };
  std::vector<submit> submits;
  bool cancelled_submit = false;
};

class at_modem {
 public:
  explicit at_modem(modem_identity identity = {}, size_t slots = 30, int first_index = 1);

  void feed(std::string_view input, modem_output *out);

  // Stores a received message (hex SMS-DELIVER led by its service centre
  // address) as unread; returns its index, -1 when the memory is full.
  int store(const std::string &pdu);
  size_t stored() const;
  size_t slots() const { return slot_.size(); }

 private:
  struct slot {
    bool used = false;
    bool read = false;
    std::string pdu;
  };
  enum class result { ok, error, cms_error, prompt };

  void run_line(const std::string &line, modem_output *out);
  result run_basic(char command, int value, std::string *info);
  result run_extended(const std::string &name, char op, const std::string &args, std::string *info);
  void finish_submit(modem_output *out);
  std::string list_entry(size_t i, bool with_index) const;
  std::string storage_counts() const;

  modem_identity id_;
  std::vector<slot> slot_;
  int first_index_;
  bool echo_ = true;
  bool prompt_ = false;  // collecting a PDU after "> "
  size_t submit_length_ = 0;
  std::string line_;
  std::string pdu_;
  int cms_error_ = 0;
  int creg_mode_ = 0;
  int next_reference_ = 0;
};

}  // namespace modemsim
