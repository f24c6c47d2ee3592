// Linked against the system's libgpiod: uses the chip the way the daemon does
// and prints what it saw. With --wait it keeps its lines until standard input
// ends, so that a test can look at them meanwhile.
#include <errno.h>
#include <gpiod.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char **argv) {
  bool wait = argc > 1 && strcmp(argv[1], "--wait") == 0;
  gpiod_chip *chip = gpiod_chip_open("/dev/gpiochip0");
  if (!chip) {
    printf("open errno=%d\n", errno);
    return 3;
  }
  gpiod_line *out = gpiod_chip_get_line(chip, 2);
  gpiod_line *in = gpiod_chip_get_line(chip, 3);
  if (!out || !in || gpiod_line_request_output_flags(out, "probe", GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW, 0) < 0 ||
      gpiod_line_request_input_flags(in, "probe", GPIOD_LINE_REQUEST_FLAG_ACTIVE_LOW) < 0) {
    printf("request errno=%d\n", errno);
    gpiod_chip_close(chip);
    return 4;
  }
  int before = gpiod_line_get_value(out);
  int set = gpiod_line_set_value(out, 1);
  printf("do_before=%d set=%d do=%d di=%d\n", before, set, gpiod_line_get_value(out), gpiod_line_get_value(in));
  if (wait) {
    puts("ready");
    fflush(stdout);
    char buf[64];
    while (read(0, buf, sizeof(buf)) > 0) {}
  }
  gpiod_line_release(out);
  gpiod_line_release(in);
  gpiod_chip_close(chip);
  puts("done");
  return 0;
}
