// The simulated chip as one plain record, shared through the state file by
// every process that touches the chip (the preloaded library in the daemon,
// the control tool, tests). Plain data only: the preloaded side must not need
// libstdc++ at run time.
#pragma once

#include <stddef.h>
#include <sys/types.h>

// Largest chip the simulator models; the record lives on the stack.
constexpr unsigned SIM_MAX_LINES = 64;
// The kernel keeps 31 bytes of a consumer label (GPIO_MAX_NAME_SIZE is 32).
constexpr size_t SIM_LABEL_SIZE = 32;
constexpr size_t SIM_PATH_SIZE = 256;
// The chip path the state file names when it does not say otherwise.
constexpr const char *SIM_DEFAULT_CHIP_PATH = "/dev/gpiochip0";
// Environment variable that names the state file; read only by the simulator.
constexpr const char *SIM_STATE_ENV = "GPIOSIM_STATE";

enum sim_chip_kind {
  SIM_KIND_CHIP = 0,        // a GPIO character device
  SIM_KIND_NOT_A_CHIP = 1,  // the path exists but is some other file
};

// Edge detection of a request, as bits.
enum sim_edge {
  SIM_EDGE_RISING = 1,
  SIM_EDGE_FALLING = 2,
};

enum sim_direction {
  SIM_DIR_IN = 0,
  SIM_DIR_OUT = 1,
};

// One line. `used` lines belong to a consumer: a live process (owner_pid with
// its start time, so a recycled pid is not mistaken for the owner) or, with
// owner_pid 0, an outside consumer placed by the control tool.
struct sim_line {
  char name[SIM_LABEL_SIZE];  // given when the chip is made, "" for none
  int used;
  char consumer[SIM_LABEL_SIZE];
  pid_t owner_pid;
  unsigned long long owner_start;
  int dir;          // sim_direction; stays after release, as in the kernel
  int flags;        // request flags (GPIOD_LINE_REQUEST_FLAG_*) while used
  int active_low;   // while used; the kernel clears it on release
  int phys;         // physical level on the pin now
  int drive;        // level the outside world puts on the pin (read as input)
  int default_val;  // initial value of the last output request (logical)
  int fail_info;    // errno injected into line look-ups, 0 for none
  int fail_request;
  int fail_get;
  int fail_set;
  int edges;               // sim_edge bits the request watches, 0 for none
  unsigned long requests;  // successful requests
  unsigned long gets;      // value reads that reached the chip, failed too
  unsigned long sets;      // value writes that reached the chip, failed too
  unsigned long events;    // edge events queued for the requester
  unsigned long dropped;   // edge events lost to a full queue
};

struct sim_chip {
  char path[SIM_PATH_SIZE];
  int present;
  int kind;  // sim_chip_kind
  unsigned lines;
  unsigned long gen;  // changes whenever the chip is made anew or removed
  int fail_open;      // errno injected into opening the chip, 0 for none
  sim_line line[SIM_MAX_LINES];
};

// A chip with the defaults: present, /dev/gpiochip0, `lines` free input lines.
void sim_chip_init(sim_chip *chip, unsigned lines);

// The logical value of a line: its physical level seen through active-low.
int sim_line_logical(const sim_line *line);

// Frees a line as the kernel does on release: consumer and request flags go,
// the direction stays, and the pin takes the level put on it from outside (the
// kernel's gpio-sim drops a released line to its pull). Edge detection ends
// with the request.
void sim_line_free(sim_line *line);

// Frees the lines whose owning process has ended (the kernel closes its
// request descriptors at exit). Returns the number of lines freed.
unsigned sim_chip_reap(sim_chip *chip);

// Copies a consumer label the way the kernel stores it: truncated to 31
// bytes, "?" for none.
void sim_copy_label(char *dst, const char *label);
