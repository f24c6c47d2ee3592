#include "gpiosim_control.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <system_error>
#include <thread>

#include "sim_events.h"
#include "sim_state.h"
#include "state_store.h"

namespace gpiosim {
namespace {

[[noreturn]] void fail(int err, const std::string &what) {
  throw std::system_error(err, std::generic_category(), "gpiosim: " + what);
}

void check_level(int level, const std::string &what) {
  if (level != 0 && level != 1) fail(EINVAL, what + ": level must be 0 or 1");
}

// Runs fn(sim_chip &) under the lock, writing the chip back afterwards when
// `write`. fn returns 0 or an errno to fail with.
template <class F>
void with_chip(const std::string &file, bool write, const std::string &what, F &&fn) {
  int rc = sim_with_state(file.c_str(), write, [&](sim_chip *chip, bool *changed) {
    int err = fn(*chip);
    if (err) {
      errno = err;
      return -1;
    }
    *changed = write;
    return 0;
  });
  if (rc < 0) fail(errno, what);
}

// The line at `offset` of a present chip, or an errno.
int find_line(sim_chip &chip, unsigned offset, sim_line **out) {
  if (!chip.present) return ENODEV;
  if (offset >= chip.lines) return EINVAL;
  *out = &chip.line[offset];
  return 0;
}

line_status to_status(unsigned offset, const sim_line &l) {
  line_status s;
  s.offset = offset;
  s.name = l.name;
  s.rising = (l.edges & SIM_EDGE_RISING) != 0;
  s.falling = (l.edges & SIM_EDGE_FALLING) != 0;
  s.events = l.events;
  s.dropped = l.dropped;
  s.used = l.used != 0;
  s.external = l.used && l.owner_pid == 0;
  s.consumer = l.consumer;
  s.owner = l.owner_pid;
  s.dir = l.dir == SIM_DIR_OUT ? direction::output : direction::input;
  s.flags = l.flags;
  s.active_low = l.active_low != 0;
  s.phys = l.phys;
  s.logical = sim_line_logical(&l);
  s.drive = l.drive;
  s.default_val = l.default_val;
  s.fail_info = l.fail_info;
  s.fail_request = l.fail_request;
  s.fail_get = l.fail_get;
  s.fail_set = l.fail_set;
  s.requests = l.requests;
  s.gets = l.gets;
  s.sets = l.sets;
  return s;
}

}  // namespace

control::control(std::string state_file) : file_(std::move(state_file)) {}

control control::from_environment() {
  const char *file = sim_state_file();
  if (!file) fail(EINVAL, std::string(SIM_STATE_ENV) + " is not set");
  return control(file);
}

void control::create_chip(const chip_config &config) {
  if (config.lines > SIM_MAX_LINES) fail(EINVAL, "create: at most " + std::to_string(SIM_MAX_LINES) + " lines");
  if (config.path.empty() || config.path.size() >= SIM_PATH_SIZE) fail(EINVAL, "create: bad chip path");
  if (config.names.size() > config.lines) fail(EINVAL, "create: more names than lines");
  for (const std::string &name : config.names)
    if (name.size() >= SIM_LABEL_SIZE || name.find('\0') != std::string::npos)
      fail(EINVAL, "create: line name too long: " + name);
  sim_store store;
  if (sim_store_open(&store, file_.c_str(), true, true) < 0) fail(errno, "create " + file_);
  // Keep counting generations across chips so old handles never match.
  sim_chip old;
  unsigned long gen = sim_store_load(&store, &old) == 0 ? old.gen : 0;
  sim_chip chip;
  sim_chip_init(&chip, config.lines);
  strcpy(chip.path, config.path.c_str());
  chip.present = config.present ? 1 : 0;
  chip.kind = config.not_a_chip ? SIM_KIND_NOT_A_CHIP : SIM_KIND_CHIP;
  chip.gen = gen + 1;
  for (size_t i = 0; i < config.names.size(); i++) strcpy(chip.line[i].name, config.names[i].c_str());
  int rc = sim_store_save(&store, &chip);
  int err = errno;
  sim_store_close(&store);
  if (rc < 0) fail(err, "create " + file_);
}

void control::remove_chip() {
  with_chip(file_, true, "remove", [](sim_chip &chip) {
    chip.present = 0;
    chip.gen++;
    for (unsigned i = 0; i < chip.lines; i++) sim_line_free(&chip.line[i]);
    return 0;
  });
}

void control::set_drive(unsigned offset, int level) {
  std::string what = "set line " + std::to_string(offset);
  check_level(level, what);
  with_chip(file_, true, what, [&](sim_chip &chip) {
    sim_line *l;
    if (int err = find_line(chip, offset, &l)) return err;
    l->drive = level;
    // Only a requested output holds its own level; an input or a free
    // line (whatever its last direction) follows the outside.
    if (l->dir == SIM_DIR_IN || !l->used) {
      int before = l->phys;
      l->phys = level;
      if (l->phys != before) sim_event_emit(file_.c_str(), offset, l);
    }
    return 0;
  });
}

void control::bounce(unsigned offset, unsigned flips, unsigned gap_us) {
  int level = line(offset).drive;
  for (unsigned i = 0; i < flips; i++) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::microseconds(gap_us));
    level = !level;
    set_drive(offset, level);
  }
}

void control::hold(unsigned offset, const std::string &consumer, direction dir, int level) {
  std::string what = "hold line " + std::to_string(offset);
  check_level(level, what);
  with_chip(file_, true, what, [&](sim_chip &chip) {
    sim_line *l;
    if (int err = find_line(chip, offset, &l)) return err;
    sim_chip_reap(&chip);
    if (l->used) return EBUSY;
    sim_line_free(l);
    l->used = 1;
    sim_copy_label(l->consumer, consumer.c_str());
    l->dir = dir == direction::output ? SIM_DIR_OUT : SIM_DIR_IN;
    l->phys = dir == direction::output ? level : l->drive;
    return 0;
  });
}

void control::unhold(unsigned offset) {
  with_chip(file_, true, "unhold line " + std::to_string(offset), [&](sim_chip &chip) {
    sim_line *l;
    if (int err = find_line(chip, offset, &l)) return err;
    sim_chip_reap(&chip);
    if (!l->used) return 0;
    if (l->owner_pid != 0) return EPERM;
    sim_line_free(l);
    return 0;
  });
}

void control::inject(unsigned offset, fault which, int err) {
  std::string what = "fail line " + std::to_string(offset);
  if (err < 0) fail(EINVAL, what + ": bad errno");
  with_chip(file_, true, what, [&](sim_chip &chip) {
    sim_line *l;
    if (int e = find_line(chip, offset, &l)) return e;
    switch (which) {
      case fault::info:
        l->fail_info = err;
        break;
      case fault::request:
        l->fail_request = err;
        break;
      case fault::get:
        l->fail_get = err;
        break;
      case fault::set:
        l->fail_set = err;
        break;
    }
    return 0;
  });
}

void control::fail_open(int err) {
  if (err < 0) fail(EINVAL, "fail-open: bad errno");
  with_chip(file_, true, "fail-open", [&](sim_chip &chip) {
    chip.fail_open = err;
    return 0;
  });
}

chip_status control::chip() const {
  chip_status s;
  with_chip(file_, false, "read " + file_, [&](sim_chip &chip) {
    // Lines of ended processes are free, whether or not anyone has
    // written that back yet.
    sim_chip_reap(&chip);
    s.path = chip.path;
    s.present = chip.present != 0;
    s.not_a_chip = chip.kind == SIM_KIND_NOT_A_CHIP;
    s.lines = chip.lines;
    s.gen = chip.gen;
    s.fail_open = chip.fail_open;
    for (unsigned i = 0; i < chip.lines; i++) s.line.push_back(to_status(i, chip.line[i]));
    return 0;
  });
  return s;
}

line_status control::line(unsigned offset) const {
  chip_status s = chip();
  if (!s.present) fail(ENODEV, "line " + std::to_string(offset));
  if (offset >= s.lines) fail(EINVAL, "line " + std::to_string(offset));
  return s.line[offset];
}

bool control::wait_until(const std::function<bool(const chip_status &)> &pred,
                         std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred(chip())) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string errno_name(int err) {
  if (err == 0) return "0";
  const char *name = strerrorname_np(err);
  return name ? name : std::to_string(err);
}

int errno_from_name(const std::string &text) {
  if (text == "none") return 0;
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
    if (text.size() > 4) return -1;
    return std::stoi(text);
  }
  for (int err = 1; err < 256; err++) {
    const char *name = strerrorname_np(err);
    if (name && text == name) return err;
  }
  return -1;
}

}  // namespace gpiosim
