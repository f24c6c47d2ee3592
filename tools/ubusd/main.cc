// ubusd: the bus daemon for hosts without the system's own.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "server.h"

namespace {

constexpr const char* DEFAULT_SOCKET = "/var/run/ubus/ubus.sock";

void usage(const char* prog) {
  fprintf(stderr,
          "Usage: %s [<options>]\n"
          "Options:\n"
          "  -s <socket>:\t\tSet the unix domain socket to listen on\n"
          "  -A <path>:\t\tSet the path to ACL files (accepted, not used)\n"
          "\n",
          prog);
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path = DEFAULT_SOCKET;
  int ch;
  while ((ch = getopt(argc, argv, "s:A:")) != -1) {
    switch (ch) {
      case 's':
        socket_path = optarg;
        break;
      case 'A':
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
  if (!s.open(socket_path)) return 1;
  return s.run();
}
