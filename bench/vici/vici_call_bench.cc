// Round trips of single "ipsec-status" calls from a client program on the
// bus (no command-line tool started per call): for each method given, ROUNDS
// calls one after another, interleaved with the other methods, and the
// median, minimum and 90th percentile in milliseconds, plus the reply size.
// Usage: vici_call_bench ROUNDS METHOD... (the bus on its default socket).
#include <libubus.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

size_t reply_bytes;

void on_data(ubus_request *, int, blob_attr *msg) { reply_bytes = blob_raw_len(msg); }

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: vici_call_bench ROUNDS METHOD...\n");
    return 2;
  }
  int rounds = atoi(argv[1]);
  ubus_context *ctx = ubus_connect(nullptr);
  uint32_t id;
  if (!ctx || ubus_lookup_id(ctx, "ipsec-status", &id) != 0) {
    fprintf(stderr, "vici_call_bench: ipsec-status is not on the bus\n");
    return 1;
  }
  std::vector<std::string> methods(argv + 2, argv + argc);
  std::vector<std::vector<double>> times(methods.size());
  std::vector<size_t> sizes(methods.size());
  blob_buf empty = {};
  blob_buf_init(&empty, 0);
  for (int round = 0; round < rounds; ++round) {
    for (size_t m = 0; m < methods.size(); ++m) {
      auto start = std::chrono::steady_clock::now();
      int ret = ubus_invoke(ctx, id, methods[m].c_str(), empty.head, on_data, nullptr, 10000);
      double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      if (ret != 0) {
        fprintf(stderr, "vici_call_bench: %s: %s\n", methods[m].c_str(), ubus_strerror(ret));
        return 1;
      }
      times[m].push_back(ms);
      sizes[m] = reply_bytes;
    }
  }
  for (size_t m = 0; m < methods.size(); ++m) {
    std::vector<double> &t = times[m];
    std::sort(t.begin(), t.end());
    printf("%-10s calls %d  median %.3f ms  min %.3f ms  p90 %.3f ms  reply %zu bytes\n", methods[m].c_str(), rounds,
           t[t.size() / 2], t.front(), t[t.size() * 9 / 10], sizes[m]);
  }
  blob_buf_free(&empty);
  ubus_free(ctx);
  return 0;
}
