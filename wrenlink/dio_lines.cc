#include "dio_lines.h"

#include <errno.h>
#include <stdio.h>

#include "line_history.h"
#include "log_escape.h"

dio_line_setup dio_setup = {"/dev/gpiochip0", nullptr, 2, nullptr, 3, 0, 0, 0, nullptr, 0, 0, 0};
std::atomic<dio_output_hook> dio_output_changed{nullptr};
pthread_mutex_t dio_output_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t dio_input_lock = PTHREAD_MUTEX_INITIALIZER;
dio_line_handles dio_lines = {};
dio_value_cache dio_cache = {};
std::atomic<uint8_t> monitor_running{1};
useconds_t dio_monitor_pause_us = 1000000;

namespace {

constexpr const char *DIO_CONSUMER = "sms_gpio";

// The input's line object, requested or not, for a request again.
gpiod_line *input_object;

// The messages name what the settings file chose; a daemon whose file sets
// none of chip, output_line and input_line keeps its long-standing texts,
// byte for byte ("gpiochip0", "chip0" for the output, "chip1" for the input).
void report(const char *what, const char *legacy, bool output, const char *after = "") {
  int saved = errno;
  if (!dio_setup.strict) {
    errno = saved;
    perror(legacy);
    return;
  }
  char line[320], text[400];
  dio_describe_line(output, line, sizeof line);
  snprintf(text, sizeof text, "%s %s%s", what, line, after);
  errno = saved;
  perror(text);
}

// For edges when watched; a line that cannot report edges is still read
// once a second, as without a watch (dio_setup.watch_input cleared).
int request_input(gpiod_line *input, int watch) {
  if (watch) {
    int rc = gpiod_line_request_both_edges_events_flags(input, DIO_CONSUMER, GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW);
    if (rc == 0) return 0;
    dio_setup.input_error = errno ? errno : EIO;
    report("Failed to request", "Failed to request input line on chip1 for edge events", false, " for edge events");
    dio_setup.watch_input = 0;
  }
  return gpiod_line_request_input_flags(input, DIO_CONSUMER, GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW);
}

// "<file>:<n>: " of the setting that chose a line, as the loader writes it.
void print_where(int where) {
  if (!dio_setup.origin) return;
  char shown[LOG_ESCAPE_MAX(256)];
  log_escape_str(dio_setup.origin, shown, sizeof shown);
  if (where > 0)
    fprintf(stderr, "%s:%d: ", shown, where);
  else
    fprintf(stderr, "%s: ", shown);
}

// The line chosen by name or offset. A name that the chip lacks is not
// shown, as no value of the settings file is: the message names the file and
// the line. With strict, an offset past the chip's lines stops the start too.
gpiod_line *dio_find(gpiod_chip *chip, const char *name, unsigned offset, const char *which, int where, bool *missing) {
  if (name && *name) {
    gpiod_line *line = gpiod_chip_find_line(chip, name);
    if (!line) {
      print_where(where);
      fprintf(stderr, "no %s line of that name on %s\n", which, dio_setup.chip_path);
      *missing = true;
    }
    return line;
  }
  gpiod_line *line = gpiod_chip_get_line(chip, offset);
  if (!line && dio_setup.strict && errno == EINVAL) {
    fprintf(stderr, "No %s line %u on %s\n", which, offset, dio_setup.chip_path);
    *missing = true;
  }
  return line;
}

// Stores a successful read and returns it; a failed one keeps the previous
// value and gives -1.
int dio_refresh(std::atomic<gpiod_line *> &line, std::atomic<uint16_t> &value) {
  gpiod_line *handle = line.load(std::memory_order_acquire);
  if (!handle) return -1;
  int read = gpiod_line_get_value(handle);
  if (read >= 0) value.store(static_cast<uint16_t>(read), std::memory_order_relaxed);
  return read;
}

}  // namespace

void dio_describe_line(bool output, char *out, size_t size) {
  const char *which = output ? "output" : "input";
  const char *name = output ? dio_setup.output_name : dio_setup.input_name;
  char chip[LOG_ESCAPE_MAX(128)];
  log_escape_str(dio_setup.chip_path, chip, sizeof chip);
  if (name && *name)
    snprintf(out, size, "the %s line named in the settings file, on %s", which, chip);
  else
    snprintf(out, size, "the %s line %u of %s", which, output ? dio_setup.output_offset : dio_setup.input_offset, chip);
}

int dio_lines_open(void) {
  dio_setup.input_error = 0;
  gpiod_chip *chip = gpiod_chip_open(dio_setup.chip_path);
  if (!chip) {
    dio_setup.input_error = errno ? errno : ENODEV;
    if (dio_setup.strict) {
      char chip_shown[LOG_ESCAPE_MAX(128)], text[LOG_ESCAPE_MAX(128) + 32];
      log_escape_str(dio_setup.chip_path, chip_shown, sizeof chip_shown);
      snprintf(text, sizeof text, "Failed to open %s", chip_shown);
      errno = dio_setup.input_error;
      perror(text);
    } else {
      perror("Failed to open gpiochip0");
    }
    return 0;
  }
  dio_lines.chip.store(chip, std::memory_order_release);

  bool missing = false;
  gpiod_line *output =
      dio_find(chip, dio_setup.output_name, dio_setup.output_offset, "output", dio_setup.output_where, &missing);
  if (!output) {
    if (missing) return -1;
    // The input is not tried after a missing output.
    dio_setup.input_error = errno ? errno : ENODEV;
    report("Failed to get", "Failed to get output line on chip0", true);
    return 0;
  }
  // Logical 0 at request: the high physical level on an active-low line.
  if (gpiod_line_request_output_flags(output, DIO_CONSUMER, GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW, 0) < 0)
    report("Failed to request", "Failed to request output line on chip0", true);
  else
    dio_lines.do_line.store(output, std::memory_order_release);

  // Both lines come from the one chip; the messages name "chip1" all the same.
  gpiod_line *input =
      dio_find(chip, dio_setup.input_name, dio_setup.input_offset, "input", dio_setup.input_where, &missing);
  if (!input) {
    if (missing) return -1;
    dio_setup.input_error = errno ? errno : ENODEV;
    report("Failed to get", "Failed to get input line on chip1", false);
    return 0;
  }
  // A name and an offset, or two names, may resolve to the one line.
  if (dio_setup.strict && gpiod_line_offset(input) == gpiod_line_offset(output)) {
    print_where(dio_setup.input_where > dio_setup.output_where ? dio_setup.input_where : dio_setup.output_where);
    fprintf(stderr, "'output_line' and 'input_line' are the same line of %s (the input needs a line of its own)\n",
            dio_setup.chip_path);
    return -1;
  }
  pthread_mutex_lock(&dio_input_lock);
  input_object = input;
  if (request_input(input, dio_setup.watch_input) < 0) {
    dio_setup.input_error = errno ? errno : EIO;
    report("Failed to request", "Failed to request input line on chip1", false);
  } else {
    dio_lines.di_line.store(input, std::memory_order_release);
  }
  pthread_mutex_unlock(&dio_input_lock);
  return 0;
}

const char *dio_cause_name(int cause) {
  switch (cause) {
    case DIO_CAUSE_SMS:
      return "sms";
    case DIO_CAUSE_TIMER:
      return "timer";
    case DIO_CAUSE_BUS:
      return "bus";
    default:
      return "start";
  }
}

int dio_output_set(gpiod_line *line, int value, dio_cause cause) {
  int previous = gpiod_line_get_value(line);
  int rc = gpiod_line_set_value(line, value);
  if (rc != 0) return rc;
  int now = gpiod_line_get_value(line);
  if (now < 0) return rc;
  dio_cache.do_value.store(static_cast<uint16_t>(now), std::memory_order_relaxed);
  if (previous >= 0 && previous != now) {
    line_history_record(LINE_OUTPUT, cause);
    dio_output_hook hook = dio_output_changed.load(std::memory_order_acquire);
    if (hook) hook(now, previous, cause);
  }
  return rc;
}

void *dio_monitor_thread(void *) {
  if (!dio_setup.opened) dio_lines_open();
  // A pass that has started runs to its end, pause included, so the thread
  // returns within one pause after the flag is cleared. A watched input is
  // the main loop's to read.
  // An input read once a second changes, for its history, when two reads
  // in a row differ; the first read is the starting point.
  int last_input = -1;
  while (monitor_running.load()) {
    // A reload may request the input again meanwhile (dio_input_request_again).
    pthread_mutex_lock(&dio_input_lock);
    if (!dio_setup.watch_input) {
      int input = dio_refresh(dio_lines.di_line, dio_cache.di_value);
      if (input >= 0 && last_input >= 0 && input != last_input) line_history_record(LINE_INPUT, 0);
      if (input >= 0) last_input = input;
    }
    pthread_mutex_unlock(&dio_input_lock);
    dio_refresh(dio_lines.do_line, dio_cache.do_value);
    usleep(dio_monitor_pause_us);
  }
  return nullptr;
}

int dio_input_request_again(int watch) {
  pthread_mutex_lock(&dio_input_lock);
  gpiod_line *old = dio_lines.di_line.exchange(nullptr, std::memory_order_acq_rel);
  if (old) gpiod_line_release(old);
  dio_setup.watch_input = watch;
  int rc = -1;
  if (input_object) {
    rc = request_input(input_object, watch);
    if (rc < 0)
      perror("Failed to request input line on chip1");
    else
      dio_lines.di_line.store(input_object, std::memory_order_release);
  }
  pthread_mutex_unlock(&dio_input_lock);
  return rc;
}

void dio_lines_release(void) {
  gpiod_line *output = dio_lines.do_line.exchange(nullptr, std::memory_order_acq_rel);
  if (output) gpiod_line_release(output);
  gpiod_line *input = dio_lines.di_line.exchange(nullptr, std::memory_order_acq_rel);
  if (input) gpiod_line_release(input);
  // Closing the chip also frees its line objects.
  gpiod_chip *chip = dio_lines.chip.exchange(nullptr, std::memory_order_acq_rel);
  if (chip) gpiod_chip_close(chip);
}
