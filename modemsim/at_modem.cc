/*
 * Emulates the command side of a GSM modem in PDU mode as a state machine fed byte by byte. Input
 * is either a command line, run at its carriage return, or a PDU typed at the prompt that +CMGS
 * opens and Ctrl-Z or Escape closes. A line may hold several commands; they run in order until one
 * does not return ok, and one final result follows their collected text. Replies, command lines
 * and submitted messages are appended to the caller's modem_output. Received messages sit in a
 * fixed set of slots, and the index a terminal sees is the slot number plus first_index_.
 */
#include "at_modem.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

#include "sms_pdu.h"

namespace modemsim {

namespace {

constexpr char CTRL_Z = 0x1A;
constexpr char ESCAPE = 0x1B;
// Bounds both the command line and the PDU. Characters beyond it are still echoed but dropped, so
// input without an end cannot grow either buffer.
constexpr size_t MAX_LINE = 4096;

// +CMS ERROR codes of TS 27.005.
constexpr int CMS_OPERATION_NOT_SUPPORTED = 303;
constexpr int CMS_INVALID_PDU_PARAMETER = 304;
constexpr int CMS_INVALID_INDEX = 321;

// Message status numbers in PDU mode.
constexpr int STAT_REC_UNREAD = 0;
constexpr int STAT_REC_READ = 1;
constexpr int STAT_ALL = 4;

// Takes digits only, six at most, so atoi cannot overflow and no sign gets through. On failure
// *value is left as it was.
bool parse_int(const std::string &text, int *value) {
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *value = std::atoi(text.c_str());
  return true;
}

// Splits at commas outside quotes, removes the quotes, and drops spaces and raises case only
// outside them. The arguments "SM",me, 1 become SM, ME and 1.
std::vector<std::string> split_args(const std::string &args) {
  // Starts with one empty element, so callers may read the first argument even when none was
  // given.
  std::vector<std::string> out(1);
  bool quoted = false;
  for (char c : args) {
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (c == ',' && !quoted) {
      out.emplace_back();
      continue;
    }
    if (!quoted && c == ' ') continue;
    out.back() += quoted ? c : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

bool known_memory(const std::string &name) { return name == "SM" || name == "ME" || name == "MT"; }

}  // namespace

at_modem::at_modem(modem_identity identity, size_t slots, int first_index)
    : id_(std::move(identity)), slot_(slots), first_index_(first_index) {}

size_t at_modem::stored() const {
  size_t n = 0;
  for (auto &s : slot_) n += s.used;
  return n;
}

// Takes the lowest free slot, so the index of a deleted message is used again. With first_index_
// 1, slot 0 is reported as index 1.
int at_modem::store(const std::string &pdu) {
  for (size_t i = 0; i < slot_.size(); i++) {
    if (!slot_[i].used) {
      slot_[i] = {true, false, pdu};
      return static_cast<int>(i) + first_index_;
    }
  }
  return -1;
}

// Input may be cut anywhere between calls, because line_, pdu_ and prompt_ carry over.
void at_modem::feed(std::string_view input, modem_output *out) {
  for (char c : input) {
    // Tested for each character, not once per call: when a chunk holds a +CMGS line and its PDU
    // together, the bytes after the carriage return already belong to the PDU.
    if (prompt_) {
      if (echo_) out->reply += c;
      if (c == CTRL_Z) {
        finish_submit(out);
      } else if (c == ESCAPE) {
        // Cancelled: nothing is sent.
        prompt_ = false;
        pdu_.clear();
        out->cancelled_submit = true;
        out->reply += "\r\nOK\r\n";
      } else if (std::isxdigit(static_cast<unsigned char>(c)) && pdu_.size() < MAX_LINE) {
        // Line breaks and other characters that are not hex digits are skipped, so a PDU may be
        // sent over several lines.
        pdu_ += c;
      }
      continue;
    }
    if (echo_) out->reply += c;
    if (c == '\r') {
      std::string line;
      // Empties line_ before the command runs, so the next character starts a new line.
      line.swap(line_);
      run_line(line, out);
    } else if (c == '\b' || c == 0x7F) {
      if (!line_.empty()) line_.pop_back();
    } else if (c == CTRL_Z || c == ESCAPE) {
      line_.clear();
    } else if (c != '\n' && line_.size() < MAX_LINE) {
      // The line feed is left out, so a terminal that ends lines with CR LF runs each command once
      // and leaves nothing in front of the next.
      line_ += c;
    }
  }
}

void at_modem::run_line(const std::string &raw, modem_output *out) {
  size_t b = raw.find_first_not_of(' ');
  if (b == std::string::npos) return;
  std::string line = raw.substr(b);
  while (!line.empty() && line.back() == ' ') line.pop_back();
  // A modem ignores anything not led by the attention prefix.
  if (line.size() < 2 || std::toupper(static_cast<unsigned char>(line[0])) != 'A' ||
      std::toupper(static_cast<unsigned char>(line[1])) != 'T')
    return;
  // Recorded before anything runs, so commands that fail are listed as well.
  out->commands.push_back(line);

  std::string info;
  result r = result::ok;
  size_t i = 2;
  // Whatever ran before a failure stays in force. In "ATE0;+CMGF=1" the echo goes off first, then
  // +CMGF=1 ends the line with +CMS ERROR: 303. A bare "AT" skips the loop and gets OK.
  while (i < line.size() && r == result::ok) {
    char c = line[i];
    if (c == ' ' || c == ';') {
      i++;
      continue;
    }
    if (c == '+') {
      size_t start = i++;
      while (i < line.size() && std::isalnum(static_cast<unsigned char>(line[i]))) i++;
      std::string name = line.substr(start, i - start);
      for (auto &ch : name) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      // The form of the command: e for execute (no suffix), t for test (=?), r for read (?) and s
      // for set (=).
      char op = 'e';
      std::string args;
      // Has to be tried before the plain '=', which would take the question mark as an argument.
      if (line.compare(i, 2, "=?") == 0) {
        op = 't';
        i += 2;
      } else if (i < line.size() && line[i] == '?') {
        op = 'r';
        i++;
      } else if (i < line.size() && line[i] == '=') {
        op = 's';
        bool quoted = false;
        // A semicolon inside quotes belongs to the argument; outside them it ends the command. The
        // quotes stay in args because split_args needs them.
        for (i++; i < line.size() && (quoted || line[i] != ';'); i++) {
          if (line[i] == '"') quoted = !quoted;
          args += line[i];
        }
      }
      r = run_extended(name, op, args, &info);
      if (r == result::prompt && i < line.size()) r = result::error;  // the PDU prompt must end the line
      continue;
    }
    // Basic command: a letter (or '&' and a letter) and an optional number.
    char command = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    i++;
    if (command == '&') {
      if (i >= line.size()) {
        r = result::error;
        break;
      }
      command = static_cast<char>(std::tolower(static_cast<unsigned char>(line[i++])));
    }
    // -1 marks a missing number, which run_basic can tell from an explicit 0: V is accepted, V0 is
    // refused.
    int value = -1;
    if (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i]))) {
      value = 0;
      while (i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])))
        value = value * 10 + (line[i++] - '0');
    }
    r = run_basic(command, value, &info);
  }

  // Text from commands that succeeded is sent even when a later one on the line failed.
  out->reply += info;
  switch (r) {
    case result::ok:
      out->reply += "\r\nOK\r\n";
      break;
    case result::error:
      out->reply += "\r\nERROR\r\n";
      break;
    case result::cms_error:
      out->reply += "\r\n+CMS ERROR: " + std::to_string(cms_error_) + "\r\n";
      break;
    case result::prompt:
      out->reply += "\r\n> ";
      // From the next character on, feed collects a PDU instead of a command line.
      prompt_ = true;
      pdu_.clear();
      break;
  }
}

// Lowercase commands are the '&' forms (&F, &W, ...).
at_modem::result at_modem::run_basic(char command, int value, std::string *info) {
  switch (command) {
    case 'E':
      if (value > 1) return result::error;
      // A bare E arrives as -1 and turns the echo off, just as E0 does.
      echo_ = value == 1;
      return result::ok;
    case 'V':
      // Only verbose result codes.
      return value == 0 ? result::error : result::ok;
    case 'Q':
      return value > 0 ? result::error : result::ok;
    // Both resets touch the echo only; stored messages, the +CREG mode and the service centre
    // number stay.
    case 'Z':
    case 'f':
      echo_ = true;
      return result::ok;
    case 'I':
      *info += "\r\n" + id_.manufacturer + "\r\n" + id_.model + "\r\n" + id_.revision + "\r\n";
      return result::ok;
  }
  return result::error;
}

// The same used and total counts three times, since all three memory names stand for the one set
// of slots: 2 of 30 used gives "2,30,2,30,2,30".
std::string at_modem::storage_counts() const {
  std::string pair = std::to_string(stored()) + "," + std::to_string(slot_.size());
  return pair + "," + pair + "," + pair;
}

// Shows the read flag as it stands, so callers must build the entry before they mark the message
// as read.
std::string at_modem::list_entry(size_t i, bool with_index) const {
  const slot &s = slot_[i];
  std::string head = with_index ? "+CMGL: " + std::to_string(i + first_index_) + "," : "+CMGR: ";
  int stat = s.read ? STAT_REC_READ : STAT_REC_UNREAD;
  return head + std::to_string(stat) + ",," + std::to_string(tpdu_length(s.pdu)) + "\r\n" + s.pdu + "\r\n";
}

at_modem::result at_modem::run_extended(const std::string &name, char op, const std::string &args, std::string *info) {
  auto line = [info](const std::string &text) { *info += "\r\n" + text + "\r\n"; };
  // Keeps the code in cms_error_, where run_line picks it up for the final result.
  auto cms = [this](int code) {
    cms_error_ = code;
    return result::cms_error;
  };
  std::vector<std::string> a = split_args(args);
  int n = 0;

  if (name == "+CMEE") {
    if (op == 's') return parse_int(a[0], &n) && n <= 2 ? result::ok : result::error;
    if (op == 'r') line("+CMEE: 1");
    if (op == 't') line("+CMEE: (0-2)");
    return result::ok;
  }
  if (name == "+CPIN") {
    if (op == 'r') {
      line("+CPIN: READY");
      return result::ok;
    }
    return op == 't' ? result::ok : result::error;
  }
  if (name == "+CREG") {
    if (op == 's') {
      if (!parse_int(a[0], &n) || n > 2) return result::error;
      // Kept only for the read form to report; the registration state after it is fixed at 1.
      creg_mode_ = n;
      return result::ok;
    }
    if (op == 'r')
      line("+CREG: " + std::to_string(creg_mode_) + ",1");
    else if (op == 't')
      line("+CREG: (0-2)");
    else
      return result::error;
    return result::ok;
  }
  if (name == "+CSQ") {
    if (op == 'e')
      line("+CSQ: " + std::to_string(id_.rssi) + "," + std::to_string(id_.ber));
    else if (op == 't')
      line("+CSQ: (0-31,99),(0-7,99)");
    else
      return result::error;
    return result::ok;
  }
  if (name == "+COPS") {
    if (op == 'r') line("+COPS: 0,0,\"" + id_.operator_name + "\"");
    return result::ok;
  }
  if (name == "+CFUN") {
    if (op == 'r') line("+CFUN: 1");
    return op == 'e' ? result::error : result::ok;
  }
  if (name == "+CGSN" || name == "+GSN") {
    line(id_.imei);
    return result::ok;
  }
  if (name == "+CIMI") {
    line(id_.imsi);
    return result::ok;
  }
  if (name == "+CGMI" || name == "+GMI") {
    line(id_.manufacturer);
    return result::ok;
  }
  if (name == "+CGMM" || name == "+GMM") {
    line(id_.model);
    return result::ok;
  }
  if (name == "+CGMR" || name == "+GMR") {
    line(id_.revision);
    return result::ok;
  }
  if (name == "+CMGF") {
    // PDU mode only.
    if (op == 's') return a[0] == "0" ? result::ok : cms(CMS_OPERATION_NOT_SUPPORTED);
    if (op == 'r')
      line("+CMGF: 0");
    else if (op == 't')
      line("+CMGF: (0)");
    else
      return result::error;
    return result::ok;
  }
  if (name == "+CSCA") {
    if (op == 'r')
      line("+CSCA: \"" + id_.smsc + "\",145");
    else if (op == 's' && !a[0].empty())
      id_.smsc = a[0];
    else if (op != 't')
      return result::error;
    return result::ok;
  }
  if (name == "+CSMS") {
    if (op == 'r')
      line("+CSMS: 0,1,1,1");
    else if (op == 's')
      line("+CSMS: 1,1,1");
    else if (op == 't')
      line("+CSMS: (0)");
    return result::ok;
  }
  if (name == "+CNMI") {
    if (op == 'r')
      line("+CNMI: 0,0,0,0,0");
    else if (op == 't')
      line("+CNMI: (0-2),(0-3),(0,2),(0-2),(0,1)");
    return result::ok;
  }
  if (name == "+CPMS") {
    if (op == 'r') {
      std::string c = std::to_string(stored()) + "," + std::to_string(slot_.size());
      line("+CPMS: \"SM\"," + c + ",\"SM\"," + c + ",\"SM\"," + c);
      return result::ok;
    }
    if (op == 't') {
      line("+CPMS: (\"SM\",\"ME\",\"MT\"),(\"SM\",\"ME\",\"MT\"),(\"SM\",\"ME\",\"MT\")");
      return result::ok;
    }
    // One to three memory names are taken. An empty argument counts as an unknown name and is
    // refused.
    if (op != 's' || a.size() > 3) return result::error;
    for (auto &m : a)
      if (!known_memory(m)) return cms(CMS_OPERATION_NOT_SUPPORTED);
    line("+CPMS: " + storage_counts());
    return result::ok;
  }
  if (name == "+CMGL") {
    if (op == 't') {
      line("+CMGL: (0-4)");
      return result::ok;
    }
    // The execute form has no argument and lists the unread messages.
    int stat = STAT_REC_UNREAD;
    // 2 and 3 are accepted but match no slot, as stored messages are only unread or read. The
    // answer is then a plain OK.
    if (op == 's' && (!parse_int(a[0], &stat) || stat > STAT_ALL)) return cms(CMS_OPERATION_NOT_SUPPORTED);
    if (op == 'r') return result::error;
    std::string list;
    for (size_t i = 0; i < slot_.size(); i++) {
      const slot &s = slot_[i];
      if (!s.used) continue;
      int st = s.read ? STAT_REC_READ : STAT_REC_UNREAD;
      if (stat == STAT_ALL || stat == st) list += list_entry(i, true);
    }
    // A second pass, after the list is built, so that new messages are still shown as unread in
    // the listing that marks them read.
    for (auto &s : slot_)
      if (s.used && (stat == STAT_ALL || stat == STAT_REC_UNREAD)) s.read = true;
    if (!list.empty()) *info += "\r\n" + list;
    return result::ok;
  }
  if (name == "+CMGR") {
    if (op == 't') return result::ok;
    if (op != 's' || !parse_int(a[0], &n)) return result::error;
    // With first_index_ 1, index 3 is slot 2. An index below first_index_ wraps to a huge number
    // here, which is why n itself is tested first on the next line.
    size_t i = static_cast<size_t>(n - first_index_);
    if (n < first_index_ || i >= slot_.size() || !slot_[i].used) return cms(CMS_INVALID_INDEX);
    *info += "\r\n" + list_entry(i, false);
    // Set after the entry is written: the first +CMGR shows status 0, the next one 1.
    slot_[i].read = true;
    return result::ok;
  }
  if (name == "+CMGD") {
    if (op == 't') {
      std::string used;
      for (size_t i = 0; i < slot_.size(); i++) {
        if (!slot_[i].used) continue;
        if (!used.empty()) used += ',';
        used += std::to_string(i + first_index_);
      }
      line("+CMGD: (" + used + "),(0-4)");
      return result::ok;
    }
    if (op != 's' || !parse_int(a[0], &n)) return result::error;
    int flag = 0;
    if (a.size() > 1 && (!parse_int(a[1], &flag) || flag > 4)) return result::error;
    // With a flag the index must still be a number but is not used: "+CMGD=1,4" empties every
    // slot.
    if (flag > 0) {
      // Every read message (1-3; nothing is stored unsent here), or all.
      for (auto &s : slot_)
        if (s.used && (flag == 4 || s.read)) s = slot{};
      return result::ok;
    }
    size_t i = static_cast<size_t>(n - first_index_);
    if (n < first_index_ || i >= slot_.size()) return cms(CMS_INVALID_INDEX);
    // Deleting an empty slot also gives OK, unlike reading one with +CMGR.
    slot_[i] = slot{};
    return result::ok;
  }
  if (name == "+CMGS") {
    if (op == 't') return result::ok;
    if (op != 's' || !parse_int(a[0], &n) || n < 1 || n > 180) return cms(CMS_INVALID_PDU_PARAMETER);
    // Held until Ctrl-Z, when finish_submit compares it with the length of the PDU that came in.
    submit_length_ = static_cast<size_t>(n);
    return result::prompt;
  }
  return result::error;
}

// Leaves the prompt whatever the outcome, so a refused message has to start again with +CMGS.
void at_modem::finish_submit(modem_output *out) {
  prompt_ = false;
  modem_output::submit s;
  s.pdu = pdu_;
  pdu_.clear();
  sms_submit decoded;
  if (tpdu_length(s.pdu) != submit_length_) {
    s.error =
        "length " + std::to_string(submit_length_) + " given, " + std::to_string(tpdu_length(s.pdu)) + " octets sent";
  } else {
    // Decoding serves as a check only: the decoded message is dropped, and a text left in s.error
    // refuses the submit.
    decode_submit(s.pdu, &decoded, &s.error);
  }
  if (!s.error.empty()) {
    out->reply += "\r\n+CMS ERROR: " + std::to_string(CMS_INVALID_PDU_PARAMETER) + "\r\n";
  } else {
    s.message_reference = next_reference_;
    // References run from 0 to 255 and then start at 0 again. A refused message uses none and
    // keeps -1.
    next_reference_ = (next_reference_ + 1) % 256;
    out->reply += "\r\n+CMGS: " + std::to_string(s.message_reference) + "\r\n\r\nOK\r\n";
  }
  // Refused messages are reported as well, with their reason in error.
  out->submits.push_back(std::move(s));
}

}  // namespace modemsim
