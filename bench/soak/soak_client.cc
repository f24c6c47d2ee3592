// Load for the wrenlink soak (scripts/soak.sh): calls the running daemon on
// the default bus socket in a loop and checks every answer.
//
//   soak_client status [--calls N] [--warm-file PATH]
//       "gpio" "status" N times (0: until SIGTERM/SIGINT). Each answer must
//       hold DI_value and DO_value, each 0 or 1. After a tenth of N calls
//       (or 1000 when unbounded) it creates PATH, so that the caller can take
//       a baseline once allocations have settled.
//   soak_client sms [--count N] [--number LIST] [--gap-ms MS]
//       N SMS commands to "ubus_dio_obj" "ubus_dio_method" (0: until
//       SIGTERM/SIGINT), cycling through timed sets, plain sets and status
//       reports, MS milliseconds apart. Each answer must be the
//       acknowledgement. An empty LIST spools nothing and does not pause the
//       daemon.
//
// At the end one line: "status calls=N failed=F" or
// "sms sent=N failed=F timed=T" (T: commands that arm a one-second timer).
// Exit status 0 only when nothing failed.
#include <libubus.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

volatile sig_atomic_t stop_requested = 0;

void on_stop(int) { stop_requested = 1; }

constexpr int CALL_TIMEOUT_MS = 60000;  // an SMS to one recipient takes 2 s

struct status_answer {
  bool ok = false;
};

void status_cb(ubus_request *req, int, blob_attr *msg) {
  enum { DI, DO, N };
  static const blobmsg_policy policy[N] = {{.name = "DI_value", .type = BLOBMSG_TYPE_INT32},
                                           {.name = "DO_value", .type = BLOBMSG_TYPE_INT32}};
  blob_attr *tb[N];
  auto *answer = static_cast<status_answer *>(req->priv);
  if (blobmsg_parse(policy, N, tb, blob_data(msg), blob_len(msg)) != 0 || !tb[DI] || !tb[DO]) return;
  uint32_t di = blobmsg_get_u32(tb[DI]), do_value = blobmsg_get_u32(tb[DO]);
  answer->ok = di <= 1 && do_value <= 1;
}

void ack_cb(ubus_request *req, int, blob_attr *msg) {
  static const blobmsg_policy policy[1] = {{.name = "status", .type = BLOBMSG_TYPE_STRING}};
  blob_attr *tb[1];
  auto *answer = static_cast<status_answer *>(req->priv);
  if (blobmsg_parse(policy, 1, tb, blob_data(msg), blob_len(msg)) != 0 || !tb[0]) return;
  answer->ok = strcmp(blobmsg_get_string(tb[0]), "Request is being processed!") == 0;
}

const char *arg(int argc, char **argv, const char *name, const char *fallback) {
  for (int i = 2; i + 1 < argc; i++)
    if (strcmp(argv[i], name) == 0) return argv[i + 1];
  return fallback;
}

int run_status(ubus_context *ctx, long calls, const char *warm_file) {
  uint32_t id;
  if (int ret = ubus_lookup_id(ctx, "gpio", &id)) {
    fprintf(stderr, "soak_client: gpio: %s\n", ubus_strerror(ret));
    return 1;
  }
  long warm_at = calls > 0 ? calls / 10 : 1000;
  long done = 0, failed = 0;
  blob_buf args = {};
  blob_buf_init(&args, 0);
  while (!stop_requested && (calls == 0 || done + failed < calls)) {
    status_answer answer;
    int ret = ubus_invoke(ctx, id, "status", args.head, status_cb, &answer, CALL_TIMEOUT_MS);
    if (ret == 0 && answer.ok) {
      done++;
    } else {
      failed++;
      fprintf(stderr, "soak_client: status call %ld: %s%s\n", done + failed, ubus_strerror(ret),
              ret == 0 ? " (bad answer)" : "");
      if (ret == UBUS_STATUS_CONNECTION_FAILED) break;
    }
    if (warm_file && done == warm_at) {
      if (FILE *f = fopen(warm_file, "w")) fclose(f);
    }
  }
  blob_buf_free(&args);
  printf("status calls=%ld failed=%ld\n", done, failed);
  return failed ? 1 : 0;
}

int run_sms(ubus_context *ctx, long count, const char *number, long gap_ms) {
  // Timed sets invert the output a second after the spooling; the plain ones
  // and the status reports go between them.
  static const struct {
    const char *text;
    bool timed;
  } commands[] = {{"DO 1 1", true}, {"get dio status", false}, {"DO 0 1", true},
                  {"DO 1", false},  {"DO 0 1", true},          {"DO 0", false}};
  constexpr int n_commands = sizeof commands / sizeof commands[0];
  uint32_t id;
  if (int ret = ubus_lookup_id(ctx, "ubus_dio_obj", &id)) {
    fprintf(stderr, "soak_client: ubus_dio_obj: %s\n", ubus_strerror(ret));
    return 1;
  }
  long sent = 0, failed = 0, timed = 0;
  blob_buf args = {};
  while (!stop_requested && (count == 0 || sent + failed < count)) {
    const auto &command = commands[(sent + failed) % n_commands];
    blob_buf_init(&args, 0);
    blobmsg_add_string(&args, "msg", command.text);
    blobmsg_add_string(&args, "number", number);
    status_answer answer;
    int ret = ubus_invoke(ctx, id, "ubus_dio_method", args.head, ack_cb, &answer, CALL_TIMEOUT_MS);
    if (ret == 0 && answer.ok) {
      sent++;
      if (command.timed) timed++;
    } else {
      failed++;
      fprintf(stderr, "soak_client: sms %ld: %s%s\n", sent + failed, ubus_strerror(ret),
              ret == 0 ? " (bad answer)" : "");
      if (ret == UBUS_STATUS_CONNECTION_FAILED) break;
    }
    for (long waited = 0; waited < gap_ms && !stop_requested; waited += 50)
      std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms - waited < 50 ? gap_ms - waited : 50));
  }
  blob_buf_free(&args);
  printf("sms sent=%ld failed=%ld timed=%ld\n", sent, failed, timed);
  return failed ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2 || (strcmp(argv[1], "status") != 0 && strcmp(argv[1], "sms") != 0)) {
    fprintf(stderr,
            "usage: soak_client status [--calls N] [--warm-file PATH]\n"
            "       soak_client sms [--count N] [--number LIST] [--gap-ms MS]\n");
    return 2;
  }
  // Installed first, so that the bus library leaves them alone: a stop ends
  // the loop after the call in progress.
  signal(SIGTERM, on_stop);
  signal(SIGINT, on_stop);
  ubus_context *ctx = ubus_connect(nullptr);
  if (!ctx) {
    fprintf(stderr, "soak_client: cannot connect to the bus\n");
    return 1;
  }
  int rc;
  if (strcmp(argv[1], "status") == 0)
    rc = run_status(ctx, atol(arg(argc, argv, "--calls", "0")), arg(argc, argv, "--warm-file", nullptr));
  else
    rc = run_sms(ctx, atol(arg(argc, argv, "--count", "0")), arg(argc, argv, "--number", ""),
                 atol(arg(argc, argv, "--gap-ms", "0")));
  fflush(stdout);
  ubus_free(ctx);
  return rc;
}
