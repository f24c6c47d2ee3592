// ubusd: the bus daemon for hosts without the system's own.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "server.h"

namespace {

constexpr const char *DEFAULT_SOCKET = "/var/run/ubus/ubus.sock";

void usage(const char *prog) {
  fprintf(stderr,
          "Usage: %s [-s SOCKET] [-A DIR] [-C N] [-M BYTES]\n"
          "Options:\n"
          "  -s <socket>:\t\tSet the unix domain socket to listen on (default %s)\n"
          "  -A <path>:\t\tSet the directory of ACL files (default %s; read again on SIGHUP)\n"
          "  -C <n>:\t\tConnections each user but root may hold (default %zu)\n"
          "  -M <bytes>:\t\tMemory each user but root may hold in objects, registrations,\n"
          "\t\t\tqueued output and unread input, k or M for KiB or MiB (default %zuM)\n"
          "\n",
          prog, DEFAULT_SOCKET, ubusd::DEFAULT_ACL_DIR, ubusd::DEFAULT_USER_BOUNDS.connections,
          ubusd::DEFAULT_USER_BOUNDS.bytes >> 20);
}

// A positive count, with an optional k or M suffix when sizes are allowed.
bool parse_amount(const char *text, bool size, size_t *out) {
  // strtoull reports overflow only through errno and leaves an older value there on success, so it
  // is cleared first.
  errno = 0;
  char *end = nullptr;
  unsigned long long v = strtoull(text, &end, 10);
  // strtoull accepts "-1" and wraps it to a huge value, hence the look at the sign; end still
  // equal to text means no digits were read.
  if (errno || end == text || text[0] == '-' || v == 0) return false;
  unsigned shift = 0;
  if (size && (*end == 'k' || *end == 'K'))
    shift = 10, end++;
  else if (size && *end == 'M')
    shift = 20, end++;
  // Anything left after the number and its suffix fails, so "8k" is refused for -C. The value is
  // capped at 2^40 - 1 before the shift, as 20 more bits still fit in 64; "16M" gives 16 << 20 =
  // 16777216.
  if (*end || v > (~0ull >> 24)) return false;
  *out = static_cast<size_t>(v << shift);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  std::string socket_path = DEFAULT_SOCKET;
  std::string acl_dir = ubusd::DEFAULT_ACL_DIR;
  ubusd::user_bounds bounds = ubusd::DEFAULT_USER_BOUNDS;
  int ch;
  while ((ch = getopt(argc, argv, "s:A:C:M:")) != -1) {
    switch (ch) {
      case 's':
        socket_path = optarg;
        break;
      case 'A':
        acl_dir = optarg;
        break;
      case 'C':
      case 'M':
        // ch picks both the field to fill and whether a suffix is allowed.
        if (!parse_amount(optarg, ch == 'M', ch == 'C' ? &bounds.connections : &bounds.bytes)) {
          fprintf(stderr, "ubusd: invalid -%c value '%s'\n", ch, optarg);
          usage(argv[0]);
          return 1;
        }
        break;
      default:
        usage(argv[0]);
        return 1;
    }
  }
  if (optind < argc) {
    usage(argv[0]);
    return 1;
  }
  ubusd::server s;
  // Both settings come before open(), which loads the ACL files as its last step.
  s.set_acl_dir(acl_dir);
  s.set_user_bounds(bounds);
  // open() has already printed why it failed.
  if (!s.open(socket_path)) return 1;
  return s.run();
}
