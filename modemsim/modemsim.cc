// modemsim: an emulated GSM modem on a pseudo-terminal. smsd (or anything
// that speaks AT commands) opens the terminal through the link; tests and the
// tour inject received messages over the control socket and read what was
// sent from the message log.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "at_modem.h"
#include "line_codec.h"
#include "sms_log.h"

namespace {

constexpr const char *usage_text =
    "usage: modemsim --link PATH --control SOCKET --log FILE [--slots N] [--quiet]\n"
    "  --link PATH       symlink to the terminal (smsd's device)\n"
    "  --control SOCKET  Unix socket for modemsim-ctl\n"
    "  --log FILE        message log: one line per delivered and sent message\n"
    "  --slots N         message memory size (default 30)\n"
    "  --quiet           do not print the AT commands\n";

struct options {
  std::string link, control, log;
  size_t slots = 30;
  bool quiet = false;
};

struct client {
  std::string in;
};

bool parse_options(int argc, char **argv, options *o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&](std::string *out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string slots;
    if (a == "--link"      ? !value(&o->link)
        : a == "--control" ? !value(&o->control)
        : a == "--log"     ? !value(&o->log)
        : a == "--slots"   ? !value(&slots)
        : a == "--quiet"   ? (o->quiet = true, false)
                           : true)
      return false;
    if (!slots.empty()) {
      o->slots = strtoul(slots.c_str(), nullptr, 10);
      if (o->slots < 1 || o->slots > 255) return false;
    }
  }
  return !o->link.empty() && !o->control.empty() && !o->log.empty();
}

// Printable form of terminal traffic for the trace.
std::string visible(const std::string &s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else
      out += static_cast<char>(c);
  }
  return out;
}

class emulator {
 public:
  explicit emulator(const options &o) : opt_(o), modem_({}, o.slots) {}
  int run();

 private:
  bool open_terminal();
  bool open_control();
  void read_terminal();
  void flush_terminal();
  void accept_client();
  void read_client(int fd);
  std::string handle_request(const std::string &line);
  void log_line(const std::string &line);

  options opt_;
  modemsim::at_modem modem_;
  int master_ = -1, slave_ = -1, listen_ = -1, log_ = -1, signals_ = -1;
  std::string pending_;
  std::map<int, client> clients_;
  unsigned next_reference_ = 1;
  unsigned delivered_ = 0, submitted_ = 0;
};

bool emulator::open_terminal() {
  master_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master_ < 0 || grantpt(master_) < 0 || unlockpt(master_) < 0) {
    perror("modemsim: pseudo-terminal");
    return false;
  }
  const char *name = ptsname(master_);
  if (!name) {
    perror("modemsim: ptsname");
    return false;
  }
  // Holding the far end open keeps the terminal alive between smsd's opens;
  // raw mode until smsd sets its own, so nothing is echoed or translated.
  slave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios t;
  if (slave_ < 0 || tcgetattr(slave_, &t) < 0) {
    perror("modemsim: terminal");
    return false;
  }
  cfmakeraw(&t);
  tcsetattr(slave_, TCSANOW, &t);
  std::string tmp = opt_.link + ".new";
  unlink(tmp.c_str());
  if (symlink(name, tmp.c_str()) < 0 || rename(tmp.c_str(), opt_.link.c_str()) < 0) {
    fprintf(stderr, "modemsim: link %s: %s\n", opt_.link.c_str(), strerror(errno));
    return false;
  }
  printf("modemsim: terminal %s linked as %s\n", name, opt_.link.c_str());
  return true;
}

bool emulator::open_control() {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (opt_.control.size() >= sizeof addr.sun_path) {
    fprintf(stderr, "modemsim: control socket path too long\n");
    return false;
  }
  strcpy(addr.sun_path, opt_.control.c_str());
  listen_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  unlink(opt_.control.c_str());
  if (listen_ < 0 || bind(listen_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0 || listen(listen_, 16) < 0) {
    fprintf(stderr, "modemsim: control %s: %s\n", opt_.control.c_str(), strerror(errno));
    return false;
  }
  return true;
}

void emulator::log_line(const std::string &line) {
  std::string l = line + "\n";
  if (write(log_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) perror("modemsim: log");
  printf("modemsim: %s\n", line.c_str());
}

void emulator::read_terminal() {
  char buf[4096];
  ssize_t n = read(master_, buf, sizeof buf);
  if (n <= 0) return;
  modemsim::modem_output out;
  modem_.feed(std::string_view(buf, static_cast<size_t>(n)), &out);
  if (!opt_.quiet) {
    for (auto &c : out.commands) printf("modemsim: << %s\n", c.c_str());
    if (!out.reply.empty()) printf("modemsim: >> %s\n", visible(out.reply).c_str());
    if (out.cancelled_submit) printf("modemsim: submit cancelled\n");
  }
  for (auto &s : out.submits) {
    log_line(modemsim::submit_record(s, modemsim::now_microseconds()));
    submitted_ += s.message_reference >= 0;
  }
  pending_ += out.reply;
  flush_terminal();
}

void emulator::flush_terminal() {
  while (!pending_.empty()) {
    ssize_t n = write(master_, pending_.data(), pending_.size());
    if (n <= 0) return;  // full: poll says when it drains
    pending_.erase(0, static_cast<size_t>(n));
  }
}

void emulator::accept_client() {
  int fd = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd >= 0) clients_[fd] = {};
}

void emulator::read_client(int fd) {
  char buf[4096];
  ssize_t n = read(fd, buf, sizeof buf);
  client &c = clients_[fd];
  if (n > 0) c.in.append(buf, static_cast<size_t>(n));
  size_t eol = c.in.find('\n');
  if (eol == std::string::npos && n > 0 && c.in.size() < 65536) return;
  if (eol != std::string::npos) {
    std::string reply = handle_request(c.in.substr(0, eol)) + "\n";
    // One short line: a socket buffer always takes it.
    if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) < 0) perror("modemsim: control reply");
  }
  close(fd);
  clients_.erase(fd);
}

std::string emulator::handle_request(const std::string &line) {
  modemsim::record r;
  if (!modemsim::parse_record(line, &r)) return "error malformed request";
  if (r.kind == "status")
    return "ok stored=" + std::to_string(modem_.stored()) + " delivered=" + std::to_string(delivered_) +
           " submitted=" + std::to_string(submitted_);
  if (r.kind != "deliver") return "error unknown request " + modemsim::percent_encode(r.kind);
  modemsim::delivery_request d;
  std::string error;
  if (!modemsim::parse_delivery(line, &d, &error)) return "error " + error;
  auto pdus = modemsim::delivery_pdus(d, next_reference_, &error);
  if (pdus.empty()) return "error " + error;
  if (modem_.slots() - modem_.stored() < pdus.size()) return "error message memory full";
  next_reference_++;
  std::vector<int> indexes;
  for (auto &p : pdus) indexes.push_back(modem_.store(p));
  delivered_++;
  log_line(modemsim::delivery_record(d, indexes, modemsim::now_microseconds()));
  return "ok index=" + modemsim::join_indexes(indexes);
}

int emulator::run() {
  log_ = open(opt_.log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_ < 0) {
    fprintf(stderr, "modemsim: log %s: %s\n", opt_.log.c_str(), strerror(errno));
    return 1;
  }
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  signals_ = signalfd(-1, &mask, SFD_CLOEXEC);
  if (signals_ < 0 || !open_control() || !open_terminal()) return 1;
  printf("modemsim: ready\n");

  for (;;) {
    std::vector<pollfd> fds{{signals_, POLLIN, 0},
                            {master_, static_cast<short>(POLLIN | (pending_.empty() ? 0 : POLLOUT)), 0},
                            {listen_, POLLIN, 0}};
    for (auto &[fd, c] : clients_) fds.push_back({fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      perror("modemsim: poll");
      return 1;
    }
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) read_terminal();
    if (fds[1].revents & POLLOUT) flush_terminal();
    if (fds[2].revents & POLLIN) accept_client();
    for (size_t i = 3; i < fds.size(); i++)
      if (fds[i].revents) read_client(fds[i].fd);
  }
  unlink(opt_.link.c_str());
  unlink(opt_.control.c_str());
  printf("modemsim: stopped\n");
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  options o;
  if (!parse_options(argc, argv, &o)) {
    fputs(usage_text, stderr);
    return 2;
  }
  emulator e(o);
  return e.run();
}
