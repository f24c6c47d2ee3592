// modemsim-ctl: hands a received message to the emulated modem, or asks its
// state, over its control socket.
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "line_codec.h"

namespace {

constexpr const char *usage_text =
    "usage: modemsim-ctl [-s SOCKET] COMMAND [ARGS...]\n"
    "SOCKET defaults to $MODEMSIM_SOCKET.\n"
    "commands:\n"
    "  deliver --from NUMBER --text TEXT [--gsm7|--ucs2|--8bit] [--national|--toa HEX] [--smsc NUMBER]\n"
    "          store a received message (+NUMBER: international; otherwise\n"
    "          national with --national, unknown type 81 by default)\n"
    "  status  print the number of stored, delivered and sent messages\n"
    "  wait-sent COUNT [--timeout SECONDS]\n"
    "          wait until the modem has sent COUNT messages (default 60 s)\n";

// One request line, one answer line.
int request(const std::string &socket_path, const std::string &line, std::string *answer) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path.empty() || socket_path.size() >= sizeof addr.sun_path) {
    fprintf(stderr, "modemsim-ctl: no control socket (-s or MODEMSIM_SOCKET)\n");
    return 2;
  }
  strcpy(addr.sun_path, socket_path.c_str());
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) < 0) {
    fprintf(stderr, "modemsim-ctl: %s: %s\n", socket_path.c_str(), strerror(errno));
    if (fd >= 0) close(fd);
    return 1;
  }
  std::string out = line + "\n";
  if (write(fd, out.data(), out.size()) != static_cast<ssize_t>(out.size())) {
    perror("modemsim-ctl: write");
    close(fd);
    return 1;
  }
  answer->clear();
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) answer->append(buf, static_cast<size_t>(n));
  close(fd);
  while (!answer->empty() && answer->back() == '\n') answer->pop_back();
  return answer->rfind("ok", 0) == 0 ? 0 : 1;
}

long long field_of(const std::string &answer, const std::string &key) {
  modemsim::record r;
  if (!modemsim::parse_record(answer, &r) || !r.has(key)) return -1;
  return atoll(r.get(key).c_str());
}

}  // namespace

int main(int argc, char **argv) {
  std::string socket_path = getenv("MODEMSIM_SOCKET") ? getenv("MODEMSIM_SOCKET") : "";
  int i = 1;
  if (i + 1 < argc && strcmp(argv[i], "-s") == 0) {
    socket_path = argv[i + 1];
    i += 2;
  }
  if (i >= argc) {
    fputs(usage_text, stderr);
    return 2;
  }
  std::string command = argv[i++];
  std::string answer;

  if (command == "deliver") {
    std::string from, text, alphabet = "auto", toa, smsc;
    bool has_text = false;
    for (; i < argc; i++) {
      std::string a = argv[i];
      bool has_value = i + 1 < argc;
      if (a == "--from" && has_value)
        from = argv[++i];
      else if (a == "--text" && has_value) {
        text = argv[++i];
        has_text = true;
      } else if (a == "--gsm7" || a == "--ucs2" || a == "--8bit")
        alphabet = a.substr(2);
      else if (a == "--national")
        toa = "A1";
      else if (a == "--toa" && has_value)
        toa = argv[++i];
      else if (a == "--smsc" && has_value)
        smsc = argv[++i];
      else {
        fputs(usage_text, stderr);
        return 2;
      }
    }
    if (from.empty() || !has_text) {
      fputs(usage_text, stderr);
      return 2;
    }
    std::string line = "deliver from=" + modemsim::percent_encode(from) + " text=" + modemsim::percent_encode(text) +
                       " alphabet=" + alphabet;
    if (!toa.empty()) line += " toa=" + modemsim::percent_encode(toa);
    if (!smsc.empty()) line += " smsc=" + modemsim::percent_encode(smsc);
    int rc = request(socket_path, line, &answer);
    fprintf(rc == 0 ? stdout : stderr, "%s\n", answer.c_str());
    return rc;
  }
  if (command == "status" && i == argc) {
    int rc = request(socket_path, "status", &answer);
    fprintf(rc == 0 ? stdout : stderr, "%s\n", answer.c_str());
    return rc;
  }
  if (command == "wait-sent" && i < argc) {
    long long want = atoll(argv[i++]);
    long long timeout = 60;
    if (i + 1 < argc && strcmp(argv[i], "--timeout") == 0) {
      timeout = atoll(argv[i + 1]);
      i += 2;
    }
    if (i != argc) {
      fputs(usage_text, stderr);
      return 2;
    }
    timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
      int rc = request(socket_path, "status", &answer);
      if (rc != 0) {
        fprintf(stderr, "%s\n", answer.c_str());
        return rc;
      }
      if (field_of(answer, "submitted") >= want) {
        printf("%s\n", answer.c_str());
        return 0;
      }
      clock_gettime(CLOCK_MONOTONIC, &now);
      if (now.tv_sec - start.tv_sec >= timeout) {
        fprintf(stderr, "modemsim-ctl: timed out: %s\n", answer.c_str());
        return 1;
      }
      poll(nullptr, 0, 50);
    }
  }
  fputs(usage_text, stderr);
  return 2;
}
