// wrenlink-sms-event: smsd's event handler. For each received message it
// hands the text and the sender to wrenlink over the bus; smsd runs it as
// "wrenlink-sms-event EVENT FILE [ID]" and logs whatever it prints.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "dio_call.h"
#include "log_escape.h"
#include "sms_file.h"

namespace {

constexpr int EXIT_REFUSED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_BUS = 3;
// wrenlink acknowledges after spooling its reply, two seconds; smsd waits
// for the handler with its modem idle, so the whole run is bounded too.
constexpr int ACK_TIMEOUT_MS = 15000;
constexpr unsigned RUN_LIMIT_S = 20;

const char *const PROGRAM = "wrenlink-sms-event";

sms_message message;
// The file's name as smsd passed it, escaped for the log lines.
char shown_file[LOG_ESCAPE_MAX(256)];
char deadline_line[1200];
size_t deadline_line_len;

// Connecting and looking up have no timeout of their own.
void on_deadline(int) {
  ssize_t ignored = write(STDERR_FILENO, deadline_line, deadline_line_len);
  (void)ignored;
  _exit(EXIT_BUS);
}

void show_file(const char *file) {
  if (log_escape_str(file, shown_file, sizeof shown_file) >= sizeof shown_file) {
    // Cut: say so rather than show a name that looks whole.
    size_t len = strlen(shown_file);
    snprintf(shown_file + (len > sizeof shown_file - 4 ? sizeof shown_file - 4 : len), 4, "...");
  }
}

void arm_deadline(const char *file) {
  int n = snprintf(deadline_line, sizeof deadline_line, "%s: %s: no answer on the bus within %u s\n", PROGRAM, file,
                   RUN_LIMIT_S);
  deadline_line_len = n < 0                                           ? 0
                      : static_cast<size_t>(n) < sizeof deadline_line ? static_cast<size_t>(n)
                                                                      : sizeof deadline_line - 1;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_deadline;
  sigaction(SIGALRM, &sa, nullptr);
  alarm(RUN_LIMIT_S);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3 || argc > 4) {
    fprintf(stderr, "usage: %s EVENT FILE [ID]\n", PROGRAM);
    return EXIT_USAGE;
  }
  const char *event = argv[1];
  const char *file = argv[2];
  if (strcmp(event, "RECEIVED") != 0) return 0;
  show_file(file);

  if (sms_file_load(file, &message) < 0) {
    fprintf(stderr, "%s: %s: %s\n", PROGRAM, shown_file, message.reason);
    return EXIT_REFUSED;
  }
  if (message.readable_by_others) {
    // One line per message, and the message is still handled: refusing it
    // would only take SMS control away until the spool is fixed.
    fprintf(stderr,
            "%s: %s: warning: other users can read this received message (mode %04o), and a password in it; "
            "set \"umask = 077\" in smsd's configuration\n",
            PROGRAM, shown_file, message.mode);
  }

  signal(SIGPIPE, SIG_IGN);
  arm_deadline(shown_file);
  char reason[256];
  if (dio_call(message.text, message.number, ACK_TIMEOUT_MS, reason, sizeof reason) < 0) {
    fprintf(stderr, "%s: %s: %s\n", PROGRAM, shown_file, reason);
    return EXIT_BUS;
  }
  return 0;
}
