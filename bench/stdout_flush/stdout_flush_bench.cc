// What it costs to get a handler's log lines to the supervisor's pipe
// promptly: line buffering (one write per line) against block buffering with
// one flush at the end of the handler (one write per handler).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

namespace {

// The lines a timed "DO 1 10" command prints for one recipient.
void print_handler_lines(FILE *out) {
  fputs("Receive msg from caller: ", out);
  fprintf(out, "MSG='%s'\n", "DO 1 10");
  fprintf(out, "Phone Number='%s'\n", "+4915112345678");
  fprintf(out, "SET_DIO: pin='%s', value=%d", "DO", 1);
  fprintf(out, "Processing SMS for: %s\n", "+4915112345678");
  fprintf(out, "Sending to: %s\n", "+4915112345678");
  fprintf(out, "Created: %s\n", "/var/spool/sms/outgoing/sms_1765900000000_0_123.txt");
  fprintf(out, ",toggle timeout=%d\n", 10);
}

struct pipe_sink {
  int fds[2];
  std::atomic<bool> stop{false};
  std::thread drain;
  pipe_sink() {
    if (pipe(fds) != 0) abort();
    drain = std::thread([this] {
      char buf[65536];
      while (read(fds[0], buf, sizeof buf) > 0) {}
    });
  }
  ~pipe_sink() {
    close(fds[1]);
    drain.join();
    close(fds[0]);
  }
};

// Counts the write(2) calls the C library makes, through a cookie stream.
struct counting_fd {
  int fd;
  long writes;
};

ssize_t counting_write(void *cookie, const char *buf, size_t size) {
  auto *c = static_cast<counting_fd *>(cookie);
  c->writes++;
  return write(c->fd, buf, size);
}

void run(benchmark::State &state, int mode) {
  pipe_sink sink;
  counting_fd cookie{sink.fds[1], 0};
  cookie_io_functions_t io{nullptr, counting_write, nullptr, nullptr};
  FILE *out = fopencookie(&cookie, "w", io);
  setvbuf(out, nullptr, mode, BUFSIZ);
  long handlers = 0;
  for (auto _ : state) {
    print_handler_lines(out);
    if (mode == _IOFBF) fflush(out);
    handlers++;
  }
  fclose(out);
  state.counters["writes_per_handler"] = (double)cookie.writes / (double)handlers;
}

void BM_LineBuffered(benchmark::State &state) { run(state, _IOLBF); }
void BM_FlushPerHandler(benchmark::State &state) { run(state, _IOFBF); }

BENCHMARK(BM_LineBuffered);
BENCHMARK(BM_FlushPerHandler);

}  // namespace

BENCHMARK_MAIN();
