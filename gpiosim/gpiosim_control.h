// Control side of the simulated GPIO chip, for tests and the gpiosim-ctl tool:
// make or remove the chip, drive inputs from outside (an edge event goes to a
// line requested for it, see sim_events.h), read what outputs
// drive, place another consumer on a line, inject failures, and read back what
// each request asked for. Every call is one locked access to the state file,
// so it is safe against the daemon using the chip at the same time.
//
// Failures throw std::system_error carrying the errno (ENOENT: no state file;
// EINVAL: bad line offset or value; ENODEV: no chip present; EBUSY: line in
// use; EPERM: line held by a running process).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace gpiosim {

enum class direction { input, output };

enum class fault {
  info,     // gpiod_chip_get_line (reading the line's information)
  request,  // gpiod_line_request_*_flags
  get,      // gpiod_line_get_value
  set,      // gpiod_line_set_value
};

struct chip_config {
  unsigned lines = 8;  // at most 64
  std::string path = "/dev/gpiochip0";
  bool present = true;      // false: the state file holds no chip (ENOENT)
  bool not_a_chip = false;  // the path exists but is no GPIO device (ENOTTY)
  // Line names by offset ("" or missing: unnamed), at most 31 bytes each.
  std::vector<std::string> names;
};

struct line_status {
  unsigned offset = 0;
  std::string name;                  // given when the chip was made, "" for none
  bool used = false;                 // requested by a running process or held from outside
  bool external = false;             // held from outside (hold())
  std::string consumer;              // label of the request, "" when free
  pid_t owner = 0;                   // requesting process, 0 when free or external
  direction dir = direction::input;  // stays after release
  int flags = 0;                     // GPIOD_LINE_REQUEST_FLAG_* of the request
  bool active_low = false;
  int phys = 0;                                                     // physical level on the pin
  int logical = 0;                                                  // phys seen through active_low
  int drive = 0;                                                    // level applied from outside, what an input reads
  int default_val = 0;                                              // initial value of the last output request
  int fail_info = 0, fail_request = 0, fail_get = 0, fail_set = 0;  // injected errno
  unsigned long requests = 0;                                       // successful requests so far
  unsigned long gets = 0;                // value reads that reached the chip, failed ones too
  unsigned long sets = 0;                // value writes that reached the chip, failed ones too
  bool rising = false, falling = false;  // edges the request watches
  unsigned long events = 0;              // edge events queued for the requester
  unsigned long dropped = 0;             // edge events lost to a full queue (16 held)
};

struct chip_status {
  std::string path;
  bool present = false;
  bool not_a_chip = false;
  unsigned lines = 0;
  unsigned long gen = 0;
  int fail_open = 0;
  std::vector<line_status> line;
};

class control {
 public:
  explicit control(std::string state_file);
  // The state file named by GPIOSIM_STATE; throws EINVAL when it is unset.
  static control from_environment();

  const std::string &state_file() const { return file_; }

  // Makes a fresh chip (all lines free inputs at level 0, no faults) and
  // creates the state file if needed. Handles opened on an earlier chip
  // fail from then on with ENODEV.
  void create_chip(const chip_config &config = {});
  // The chip goes away: opens fail with ENOENT, open handles with ENODEV.
  void remove_chip();

  // Puts `level` (0 or 1) on the pin from outside: an input or a free line
  // takes it, a requested output keeps its own level.
  void set_drive(unsigned offset, int level);
  // The level put on the pin flips `flips` times, `gap_us` microseconds
  // apart, as a bouncing contact does; each flip is one set_drive.
  void bounce(unsigned offset, unsigned flips, unsigned gap_us);
  // Another consumer takes the line, so requests of it fail with EBUSY.
  // An output hold drives `level`.
  void hold(unsigned offset, const std::string &consumer = "other", direction dir = direction::input, int level = 0);
  // Ends a hold(); a line requested by a running process is refused (EPERM).
  void unhold(unsigned offset);
  // From now on the call fails with errno `err`; 0 ends the fault.
  void inject(unsigned offset, fault which, int err);
  void fail_open(int err);

  chip_status chip() const;
  line_status line(unsigned offset) const;

  // Polls the chip every few milliseconds until `pred` holds; false when
  // `timeout` passes first.
  bool wait_until(const std::function<bool(const chip_status &)> &pred, std::chrono::milliseconds timeout) const;

 private:
  std::string file_;
};

// "EIO" for 5; the number as text when it has no name.
std::string errno_name(int err);
// Accepts a name ("EIO"), a number ("5"), or "none" for 0; -1 when unknown.
int errno_from_name(const std::string &text);

}  // namespace gpiosim
