// Walks a script of GPIO steps and checks each result against the one the
// script expects. The steps are the eight libgpiod calls the daemon makes
// (through gpio_compat.h, so a libgpiod 2.x build checks our layer) and
// actions on the chip from outside, which a hook program carries out: the same
// script then runs on the kernel's gpio-sim chip and on the GPIO simulator.
//
// Usage: gpio_contract_probe SCRIPT HOOK
// Script lines are "STEP => RESULT"; '#' starts a comment. Steps:
//   open S | close S                   chip handle slot S (0 or 1), /dev/gpiochip0
//   line S OFF                         gpiod_chip_get_line
//   out S OFF FLAGS DEFAULT            gpiod_line_request_output_flags, label "sms_gpio"
//   in S OFF FLAGS                     gpiod_line_request_input_flags, label "sms_gpio"
//   get S OFF | set S OFF VALUE | release S OFF
//   find S NAME                        gpiod_chip_find_line: the line's offset
//   edges S OFF FLAGS                  gpiod_line_request_both_edges_events_flags
//   events S OFF N                     waits for N events on the line's event
//                                      descriptor (5 s each), then 200 ms for
//                                      more: "rising falling ..." or "none";
//                                      their timestamps must run forward on the
//                                      monotonic clock
//   drain S OFF                        reads what 500 ms bring: "1 to 16 events"
//                                      when so many (the kernel queues 16)
//   anything else                      run as "HOOK STEP"; its output is the result
// FLAGS is active-low or none. A call's result is "ok", the value read, or the
// errno's name. Prints one PASS or FAIL line per step; the exit status is 1
// when any step failed.
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include <array>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gpio_compat.h"

namespace {

std::string errno_name(int err) {
  static const std::map<int, std::string> names = {
      {EPERM, "EPERM"},   {ENOENT, "ENOENT"}, {EIO, "EIO"},       {ENXIO, "ENXIO"},
      {EBADF, "EBADF"},   {EFAULT, "EFAULT"}, {EBUSY, "EBUSY"},   {ENODEV, "ENODEV"},
      {EINVAL, "EINVAL"}, {ENOTTY, "ENOTTY"}, {EACCES, "EACCES"}, {EOPNOTSUPP, "EOPNOTSUPP"},
  };
  auto it = names.find(err);
  return it != names.end() ? it->second : "errno " + std::to_string(err);
}

std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r\n");
  return s.substr(b, e - b + 1);
}

std::string status(int rc) { return rc < 0 ? errno_name(errno) : "ok"; }

struct slot {
  gpiod_chip *chip = nullptr;
  std::map<unsigned, gpiod_line *> lines;
};

class probe {
 public:
  explicit probe(std::string hook) : hook_(std::move(hook)) {}

  ~probe() {
    for (auto &s : slots_)
      if (s.chip) gpiod_chip_close(s.chip);
  }

  std::string run(const std::string &step) {
    std::istringstream in(step);
    std::string verb;
    in >> verb;
    std::vector<std::string> args;
    for (std::string a; in >> a;) args.push_back(a);
    if (verb == "open" || verb == "close") return chip_step(verb, args);
    if (verb == "line" || verb == "out" || verb == "in" || verb == "get" || verb == "set" || verb == "release" ||
        verb == "edges" || verb == "events" || verb == "drain")
      return line_step(verb, args);
    if (verb == "find") return find_step(args);
    return run_hook(step);
  }

 private:
  slot *find_slot(const std::string &s) {
    if (s == "0") return &slots_[0];
    if (s == "1") return &slots_[1];
    return nullptr;
  }

  std::string chip_step(const std::string &verb, const std::vector<std::string> &args) {
    slot *s = args.size() == 1 ? find_slot(args[0]) : nullptr;
    if (!s) return "bad step";
    if (verb == "open") {
      if (s->chip) return "bad step: slot already open";
      s->chip = gpiod_chip_open("/dev/gpiochip0");
      return s->chip ? "ok" : errno_name(errno);
    }
    if (s->chip) gpiod_chip_close(s->chip);
    s->chip = nullptr;
    s->lines.clear();
    return "ok";
  }

  std::string line_step(const std::string &verb, const std::vector<std::string> &args) {
    slot *s = args.size() >= 2 ? find_slot(args[0]) : nullptr;
    if (!s || !s->chip) return "bad step: no chip in that slot";
    unsigned offset = static_cast<unsigned>(std::stoul(args[1]));
    if (verb == "line") {
      gpiod_line *line = gpiod_chip_get_line(s->chip, offset);
      if (!line) return errno_name(errno);
      s->lines[offset] = line;
      return "ok";
    }
    auto it = s->lines.find(offset);
    if (it == s->lines.end()) return "bad step: line not looked up";
    gpiod_line *line = it->second;
    if (verb == "out" && args.size() == 4)
      return status(gpiod_line_request_output_flags(line, "sms_gpio", flags(args[2]), std::stoi(args[3])));
    if (verb == "in" && args.size() == 3)
      return status(gpiod_line_request_input_flags(line, "sms_gpio", flags(args[2])));
    if (verb == "get" && args.size() == 2) {
      int v = gpiod_line_get_value(line);
      return v < 0 ? errno_name(errno) : std::to_string(v);
    }
    if (verb == "set" && args.size() == 3) return status(gpiod_line_set_value(line, std::stoi(args[2])));
    if (verb == "release" && args.size() == 2) {
      gpiod_line_release(line);
      return "ok";
    }
    if (verb == "edges" && args.size() == 3)
      return status(gpiod_line_request_both_edges_events_flags(line, "sms_gpio", flags(args[2])));
    if (verb == "events" && args.size() == 3) return events_step(line, std::stoi(args[2]));
    if (verb == "drain" && args.size() == 2) return drain_step(line);
    return "bad step";
  }

  std::string find_step(const std::vector<std::string> &args) {
    slot *s = args.size() == 2 ? find_slot(args[0]) : nullptr;
    if (!s || !s->chip) return "bad step: no chip in that slot";
    gpiod_line *line = gpiod_chip_find_line(s->chip, args[1].c_str());
    if (!line) return errno_name(errno);
    unsigned offset = gpiod_line_offset(line);
    s->lines[offset] = line;
    return std::to_string(offset);
  }

  static long long mono_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000000LL + ts.tv_nsec;
  }

  // Reads what arrives within wait_ms; -1 and errno when reading fails.
  static int read_events(gpiod_line *line, int wait_ms, std::vector<gpiod_line_event> &out) {
    int fd = gpiod_line_event_get_fd(line);
    if (fd < 0) return -1;
    pollfd p = {fd, POLLIN, 0};
    int rc = poll(&p, 1, wait_ms);
    if (rc <= 0) return rc;
    gpiod_line_event buf[16];
    int n = gpiod_line_event_read_multiple(line, buf, 16);
    if (n < 0) return -1;
    out.insert(out.end(), buf, buf + n);
    return n;
  }

  std::string events_step(gpiod_line *line, int want) {
    std::vector<gpiod_line_event> got;
    long long start = mono_ns();
    while (static_cast<int>(got.size()) < want) {
      int n = read_events(line, 5000, got);
      if (n < 0) return errno_name(errno);
      if (n == 0) break;
    }
    for (;;) {
      int n = read_events(line, 200, got);
      if (n < 0) return errno_name(errno);
      if (n == 0) break;
    }
    if (got.empty()) return "none";
    std::string kinds;
    long long last = 0, now = mono_ns();
    for (const gpiod_line_event &e : got) {
      long long t = e.ts.tv_sec * 1000000000LL + e.ts.tv_nsec;
      // Stamped on the monotonic clock, in order, not before the
      // previous steps began (the hook's pull ran before this step).
      if (t < last || t > now || t < start - 60000000000LL) return "bad timestamps";
      last = t;
      kinds += kinds.empty() ? "" : " ";
      kinds += e.event_type == GPIOD_LINE_EVENT_RISING_EDGE ? "rising" : "falling";
    }
    return kinds;
  }

  std::string drain_step(gpiod_line *line) {
    std::vector<gpiod_line_event> got;
    for (;;) {
      int n = read_events(line, 500, got);
      if (n < 0) return errno_name(errno);
      if (n == 0) break;
    }
    if (got.size() >= 1 && got.size() <= 16) return "1 to 16 events";
    return std::to_string(got.size()) + " events";
  }

  static int flags(const std::string &f) { return f == "active-low" ? GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW : 0; }

  std::string run_hook(const std::string &step) {
    std::string cmd = hook_ + " " + step + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return "hook not started";
    std::string out;
    std::array<char, 256> buf;
    size_t n;
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
    int rc = pclose(p);
    out = trim(out);
    if (rc != 0) return "hook failed: " + out;
    return out.empty() ? "ok" : out;
  }

  std::string hook_;
  std::array<slot, 2> slots_;
};

}  // namespace

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s SCRIPT HOOK\n", argv[0]);
    return 2;
  }
  std::ifstream script(argv[1]);
  if (!script) {
    fprintf(stderr, "%s: cannot read %s\n", argv[0], argv[1]);
    return 2;
  }
  probe p(argv[2]);
  int failed = 0, steps = 0, number = 0;
  for (std::string text; std::getline(script, text);) {
    ++number;
    std::string line = trim(text.substr(0, text.find('#')));
    if (line.empty()) continue;
    size_t arrow = line.find("=>");
    if (arrow == std::string::npos) {
      printf("FAIL %d: no '=>' in \"%s\"\n", number, line.c_str());
      ++failed;
      continue;
    }
    std::string step = trim(line.substr(0, arrow));
    std::string want = trim(line.substr(arrow + 2));
    std::string got = p.run(step);
    ++steps;
    if (got == want) {
      printf("PASS %d: %s => %s\n", number, step.c_str(), got.c_str());
    } else {
      printf("FAIL %d: %s => %s (expected %s)\n", number, step.c_str(), got.c_str(), want.c_str());
      ++failed;
    }
    fflush(stdout);
  }
  printf("%d of %d steps as expected\n", steps - failed, steps);
  return failed ? 1 : 0;
}
