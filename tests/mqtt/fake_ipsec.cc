// A stand-in for sablewatch on the bus, for the MQTT link's tests: the
// "ipsec-status" object whose "conns" and "sas" answer with the JSON in
// DIR/conns.json and DIR/sas.json (read at each call, so the test changes
// the tunnels by rewriting them). On SIGUSR1 it sends "ipsec.child" and
// prints, for the next "sas" call, how long after the event it came: the
// bridge reads sas after every tunnel event, so that is its reaction time.
// Each call is printed as "call <method> <ms since the object was added>".
#include <libubus.h>
extern "C" {
#include <libubox/blobmsg_json.h>
}

#include <signal.h>
#include <time.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string dir;
blob_buf reply;
struct ubus_context *ctx;
double added_at, event_at = -1;
volatile sig_atomic_t probe_wanted;
struct uloop_timeout probe_timer;

double now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

int answer(struct ubus_context *c, struct ubus_request_data *req, const char *method) {
  printf("call %s %.1f\n", method, now_ms() - added_at);
  if (std::string(method) == "sas" && event_at >= 0) {
    printf("sas after event %.1f ms\n", now_ms() - event_at);
    event_at = -1;
  }
  fflush(stdout);
  std::ifstream in(dir + "/" + method + ".json");
  std::stringstream text;
  text << in.rdbuf();
  blob_buf_init(&reply, 0);
  if (!blobmsg_add_json_from_string(&reply, text.str().c_str())) return UBUS_STATUS_UNKNOWN_ERROR;
  ubus_send_reply(c, req, reply.head);
  return UBUS_STATUS_OK;
}

int on_conns(struct ubus_context *c, struct ubus_object *, struct ubus_request_data *req, const char *,
             struct blob_attr *) {
  return answer(c, req, "conns");
}

int on_sas(struct ubus_context *c, struct ubus_object *, struct ubus_request_data *req, const char *,
           struct blob_attr *) {
  return answer(c, req, "sas");
}

const struct ubus_method methods[] = {
    UBUS_METHOD_NOARG("conns", on_conns),
    UBUS_METHOD_NOARG("sas", on_sas),
};
struct ubus_object_type type = UBUS_OBJECT_TYPE("ipsec-status", methods);
struct ubus_object object = {.name = "ipsec-status", .type = &type, .methods = methods, .n_methods = 2};

void on_usr1(int) { probe_wanted = 1; }

void poll_probe(struct uloop_timeout *t) {
  if (probe_wanted) {
    probe_wanted = 0;
    blob_buf_init(&reply, 0);
    blobmsg_add_string(&reply, "ike", "site");
    blobmsg_add_string(&reply, "name", "net");
    blobmsg_add_u8(&reply, "up", 0);
    event_at = now_ms();
    ubus_send_event(ctx, "ipsec.child", reply.head);
    puts("event sent");
    fflush(stdout);
  }
  uloop_timeout_set(t, 10);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: fake_ipsec DIR\n");
    return 2;
  }
  dir = argv[1];
  uloop_init();
  ctx = ubus_connect(nullptr);
  if (!ctx) return 1;
  ubus_add_uloop(ctx);
  signal(SIGUSR1, on_usr1);
  added_at = now_ms();
  if (ubus_add_object(ctx, &object) != 0) return 1;
  puts("added");
  fflush(stdout);
  probe_timer.cb = poll_probe;
  uloop_timeout_set(&probe_timer, 10);
  uloop_run();
  ubus_free(ctx);
  return 0;
}
