// gpiosim-ctl: drives the simulated GPIO chip from a shell.
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <system_error>
#include <vector>

#include "gpiosim_control.h"

namespace {

constexpr const char *usage_text =
    "usage: gpiosim-ctl [-s STATE_FILE] COMMAND [ARGS...]\n"
    "STATE_FILE defaults to $GPIOSIM_STATE.\n"
    "commands:\n"
    "  create [--lines N] [--path PATH] [--names A,B,...] [--absent] [--not-a-chip]\n"
    "                          make a fresh chip (default 8 lines, /dev/gpiochip0),\n"
    "                          its lines named in offset order (empty: unnamed)\n"
    "  remove                  the chip goes away\n"
    "  set LINE 0|1            drive the pin from outside (what an input reads)\n"
    "  bounce LINE N USEC      flip the pin N times, USEC microseconds apart\n"
    "  get LINE                print the pin's physical level and logical value\n"
    "  hold LINE [CONSUMER] [--output LEVEL]\n"
    "                          another consumer takes the line\n"
    "  unhold LINE             end such a hold\n"
    "  fail LINE info|request|get|set ERRNO\n"
    "                          make that call fail (ERRNO: EIO, 5, or none)\n"
    "  fail-open ERRNO         make opening the chip fail\n"
    "  info [LINE]             show the chip and each line's request\n";

// Carries no data: a throw means the command line was not understood, and main answers it with the
// usage text and exit status 2.
struct usage_error {};

unsigned parse_unsigned(const std::string &text) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) throw usage_error();
  return static_cast<unsigned>(std::stoul(text));
}

int parse_level(const std::string &text) {
  if (text != "0" && text != "1") throw usage_error();
  return text[0] - '0';
}

int parse_errno(const std::string &text) {
  int err = gpiosim::errno_from_name(text);
  if (err < 0) throw usage_error();
  return err;
}

std::vector<std::string> split_names(const std::string &text) {
  std::vector<std::string> names;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    names.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return names;
    start = comma + 1;
  }
}

void print_chip(const gpiosim::chip_status &chip) {
  printf("chip path=%s present=%d kind=%s lines=%u fail_open=%s\n", chip.path.c_str(), chip.present ? 1 : 0,
         chip.not_a_chip ? "not-a-chip" : "chip", chip.lines, gpiosim::errno_name(chip.fail_open).c_str());
}

void print_line(const gpiosim::line_status &l) {
  printf(
      "line %u used=%d consumer=%s owner=%s dir=%s flags=%d active_low=%d phys=%d "
      "logical=%d drive=%d default=%d fail_info=%s fail_request=%s fail_get=%s "
      "fail_set=%s requests=%lu gets=%lu sets=%lu edges=%s events=%lu dropped=%lu name=%s\n",
      l.offset, l.used ? 1 : 0, l.consumer.c_str(),
      !l.used      ? "none"
      : l.external ? "external"
                   : std::to_string(l.owner).c_str(),
      l.dir == gpiosim::direction::output ? "out" : "in", l.flags, l.active_low ? 1 : 0, l.phys, l.logical, l.drive,
      l.default_val, gpiosim::errno_name(l.fail_info).c_str(), gpiosim::errno_name(l.fail_request).c_str(),
      gpiosim::errno_name(l.fail_get).c_str(), gpiosim::errno_name(l.fail_set).c_str(), l.requests, l.gets, l.sets,
      l.rising && l.falling ? "both"
      : l.rising            ? "rising"
      : l.falling           ? "falling"
                            : "none",
      l.events, l.dropped, l.name.c_str());
}

void run(gpiosim::control &sim, const std::vector<std::string> &args) {
  const std::string &cmd = args[0];
  size_t n = args.size();
  if (cmd == "create") {
    gpiosim::chip_config config;
    for (size_t i = 1; i < n; i++) {
      if (args[i] == "--lines" && i + 1 < n)
        config.lines = parse_unsigned(args[++i]);
      else if (args[i] == "--path" && i + 1 < n)
        config.path = args[++i];
      else if (args[i] == "--names" && i + 1 < n)
        config.names = split_names(args[++i]);
      else if (args[i] == "--absent")
        config.present = false;
      else if (args[i] == "--not-a-chip")
        config.not_a_chip = true;
      else
        throw usage_error();
    }
    sim.create_chip(config);
  } else if (cmd == "remove" && n == 1) {
    sim.remove_chip();
  } else if (cmd == "set" && n == 3) {
    sim.set_drive(parse_unsigned(args[1]), parse_level(args[2]));
  } else if (cmd == "bounce" && n == 4) {
    sim.bounce(parse_unsigned(args[1]), parse_unsigned(args[2]), parse_unsigned(args[3]));
  } else if (cmd == "get" && n == 2) {
    gpiosim::line_status l = sim.line(parse_unsigned(args[1]));
    printf("phys=%d logical=%d dir=%s\n", l.phys, l.logical, l.dir == gpiosim::direction::output ? "out" : "in");
  } else if (cmd == "hold" && n >= 2) {
    unsigned offset = parse_unsigned(args[1]);
    std::string consumer = "other";
    gpiosim::direction dir = gpiosim::direction::input;
    int level = 0;
    for (size_t i = 2; i < n; i++) {
      if (args[i] == "--output" && i + 1 < n) {
        dir = gpiosim::direction::output;
        level = parse_level(args[++i]);
      } else if (i == 2) {
        consumer = args[i];
      } else {
        throw usage_error();
      }
    }
    sim.hold(offset, consumer, dir, level);
  } else if (cmd == "unhold" && n == 2) {
    sim.unhold(parse_unsigned(args[1]));
  } else if (cmd == "fail" && n == 4) {
    unsigned offset = parse_unsigned(args[1]);
    gpiosim::fault which;
    if (args[2] == "info")
      which = gpiosim::fault::info;
    else if (args[2] == "request")
      which = gpiosim::fault::request;
    else if (args[2] == "get")
      which = gpiosim::fault::get;
    else if (args[2] == "set")
      which = gpiosim::fault::set;
    else
      throw usage_error();
    sim.inject(offset, which, parse_errno(args[3]));
  } else if (cmd == "fail-open" && n == 2) {
    sim.fail_open(parse_errno(args[1]));
  } else if (cmd == "info" && n <= 2) {
    if (n == 2) {
      print_line(sim.line(parse_unsigned(args[1])));
    } else {
      gpiosim::chip_status chip = sim.chip();
      print_chip(chip);
      for (const auto &l : chip.line) print_line(l);
    }
  } else {
    throw usage_error();
  }
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string file;
  if (args.size() >= 2 && args[0] == "-s") {
    file = args[1];
    args.erase(args.begin(), args.begin() + 2);
  } else if (const char *env = getenv("GPIOSIM_STATE")) {
    file = env;
  }
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help")) {
    fputs(usage_text, stdout);
    return 0;
  }
  if (args.empty() || file.empty()) {
    if (file.empty()) fputs("gpiosim-ctl: no state file: use -s or set GPIOSIM_STATE\n", stderr);
    fputs(usage_text, stderr);
    return 2;
  }
  try {
    gpiosim::control sim(file);
    run(sim, args);
  } catch (const usage_error &) {
    fputs(usage_text, stderr);
    return 2;
  } catch (const std::system_error &e) {
    fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  fflush(stdout);
  return 0;
}
