// The records the emulated modem writes to its message log and answers on
// its control socket, built from the decoded transfer units.
#pragma once

#include <string>
#include <vector>

#include "at_modem.h"
#include "sms_pdu.h"

namespace modemsim {

// Wall-clock microseconds, the "t" field of every record.
long long now_microseconds();

// "submit ..." for a unit the modem accepted, "refused ..." for one it
// answered with an error.
std::string submit_record(const modem_output::submit &s, long long t);

struct delivery_request {
  sms_address from;
  std::string text;               // UTF-8
  std::string alphabet = "auto";  // auto, gsm7, ucs2, 8bit
  std::string smsc = "491722270333";
};

// Parses "deliver from=... text=... [alphabet=...] [toa=HEX] [smsc=...]".
bool parse_delivery(const std::string &line, delivery_request *out, std::string *error);

// The DELIVER units of the message (more than one when it is concatenated),
// stamped with the current time. Empty with a reason when it cannot be coded.
std::vector<std::string> delivery_pdus(const delivery_request &d, unsigned reference, std::string *error);

// "1,2,3": message indexes as the log and the control answer list them.
std::string join_indexes(const std::vector<int> &indexes);

std::string delivery_record(const delivery_request &d, const std::vector<int> &indexes, long long t);

}  // namespace modemsim
