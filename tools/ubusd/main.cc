// ubusd: the bus daemon for hosts without the system's own.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "server.h"

namespace {

constexpr const char* DEFAULT_SOCKET = "/var/run/ubus/ubus.sock";

void usage(const char* prog) {
  fprintf(stderr,
          "Usage: %s [-s SOCKET] [-A DIR]\n"
          "Options:\n"
          "  -s <socket>:\t\tSet the unix domain socket to listen on (default %s)\n"
          "  -A <path>:\t\tSet the directory of ACL files (default %s; read again on SIGHUP)\n"
          "\n",
          prog, DEFAULT_SOCKET, ubusd::DEFAULT_ACL_DIR);
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket_path = DEFAULT_SOCKET;
  std::string acl_dir = ubusd::DEFAULT_ACL_DIR;
  int ch;
  while ((ch = getopt(argc, argv, "s:A:")) != -1) {
    switch (ch) {
      case 's':
        socket_path = optarg;
        break;
      case 'A':
        acl_dir = optarg;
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
  s.set_acl_dir(acl_dir);
  if (!s.open(socket_path)) return 1;
  return s.run();
}
