#include <libubus.h>

#include "daemon.h"

#include <pthread.h>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "authorised_senders.h"
#include "command_line.h"
#include "dio_lines.h"
#include "gpio_status.h"
#include "sms_method.h"
#include "settings_file.h"
#include "sms_password.h"
#include "spooler.h"
#include "timer_service.h"

static struct ubus_context *ubus_ctx;

static struct ubus_method dio_methods[] = {
    UBUS_METHOD("ubus_dio_method", handle_dio_method, dio_method_policy),
};
static struct ubus_object_type dio_object_type = UBUS_OBJECT_TYPE("ubus_dio_obj", dio_methods);
static struct ubus_object dio_object = {
    .name = "ubus_dio_obj",
    .type = &dio_object_type,
    .methods = dio_methods,
    .n_methods = ARRAY_SIZE(dio_methods),
};

static struct ubus_method gpio_methods[] = {
    UBUS_METHOD_NOARG("status", handle_gpio_status),
};
static struct ubus_object_type gpio_object_type = UBUS_OBJECT_TYPE("gpio", gpio_methods);
static struct ubus_object gpio_object = {
    .name = "gpio",
    .type = &gpio_object_type,
    .methods = gpio_methods,
    .n_methods = ARRAY_SIZE(gpio_methods),
};

static struct ubus_object *const bus_objects[] = {&dio_object, &gpio_object};

// Back-off between reconnection attempts after the bus daemon went away.
static const int RECONNECT_FIRST_MS = 250;
static const int RECONNECT_MAX_MS = 4000;
static int reconnect_delay_ms;
static struct uloop_timeout reconnect_timer;

static void register_objects(struct ubus_context *ctx) {
  for (struct ubus_object *obj : bus_objects) {
    if (ubus_add_object(ctx, obj) != 0)
      puts("Fail to register an object to ubus.");
    else
      printf("Add '%s' to ubus @%u successfully.\n", obj->name, obj->id);
  }
}

static void on_connection_lost(struct ubus_context *ctx);

// Runs from the loop, outside any callback of the dead connection, so that
// freeing it is safe.
static void reconnect_cb(struct uloop_timeout *timer) {
  if (ubus_ctx) {
    ubus_free(ubus_ctx);
    ubus_ctx = nullptr;
  }
  struct ubus_context *ctx = ubus_connect(nullptr);
  if (!ctx) {
    uloop_timeout_set(timer, reconnect_delay_ms);
    reconnect_delay_ms = reconnect_delay_ms * 2 > RECONNECT_MAX_MS ? RECONNECT_MAX_MS : reconnect_delay_ms * 2;
    return;
  }
  ubus_ctx = ctx;
  ctx->connection_lost = on_connection_lost;
  ubus_add_uloop(ctx);
  puts("Reconnected to ubusd.");
  // A new bus daemon knows neither our objects nor their types.
  for (struct ubus_object *obj : bus_objects) {
    obj->id = 0;
    obj->type->id = 0;
  }
  register_objects(ctx);
  fflush(stdout);
}

// The library's default leaves a daemon whose bus daemon went away deaf in its
// loop. Keep trying a new connection instead; the GPIO lines, the cache and
// pending timers live on untouched.
static void on_connection_lost(struct ubus_context *) {
  puts("Lost connection to ubusd, reconnecting.");
  fflush(stdout);
  reconnect_delay_ms = RECONNECT_FIRST_MS;
  reconnect_timer.cb = reconnect_cb;
  uloop_timeout_set(&reconnect_timer, 0);
}

// SIGTERM during a reply to many numbers: a supervisor kills the daemon a
// few seconds after it, so the spooler drops its pauses once the loop is
// ending rather than hold the stop up by 2 seconds per recipient.
static bool loop_ending() { return uloop_cancelling(); }

static void stop_workers(pthread_t monitor_thread_id, bool monitor_started) {
  monitor_running.store(0);
  if (monitor_started) pthread_join(monitor_thread_id, nullptr);
  timer_service_stop();
  dio_lines_release();
}

// The whole settings file, read once at start; each part takes its fields.
// File-level: it is large, and the password in it is wiped once taken.
static wrenlink_settings settings;

// Reads the -p file and hands each part its settings; false when the daemon
// must not start (the loader has said why).
static bool apply_settings() {
  if (!config_path) {
    puts("No configuration file: SMS control is open to every sender.");
    return true;
  }
  if (settings_file_load(config_path, &settings) < 0) return false;
  int applied = authorised_senders_apply(&settings);
  explicit_bzero(settings.password, sizeof settings.password);
  if (applied < 0) return false;
  switch (settings.commands) {
    case SETTINGS_COMMANDS_OFF:
      puts("SMS commands are off: no SMS command is obeyed, by anyone.");
      break;
    case SETTINGS_COMMANDS_OPEN:
      puts("The configuration file says open: SMS control is open to every sender.");
      break;
    case SETTINGS_COMMANDS_LISTED:
      if (sms_password_active()) puts("SMS commands must begin with the password.");
      break;
  }
  return true;
}

int wrenlink_main(int argc, char **argv) {
  parse_command_line(argc, argv);
  if (!apply_settings()) return 1;
  fflush(stdout);

  timer_service_start();
  srand((unsigned)time(nullptr));
  pthread_t monitor_thread_id;
  bool monitor_started = pthread_create(&monitor_thread_id, nullptr, dio_monitor_thread, nullptr) == 0;

  uloop_init();
  signal(SIGPIPE, SIG_IGN);
  spool_set_stop_check(loop_ending);
  ubus_ctx = ubus_connect(nullptr);
  if (!ubus_ctx) {
    puts("Fail to connect to ubusd!");
    fflush(stdout);
    stop_workers(monitor_thread_id, monitor_started);
    return 1;
  }
  ubus_ctx->connection_lost = on_connection_lost;
  ubus_add_uloop(ubus_ctx);
  register_objects(ubus_ctx);
  fflush(stdout);

  uloop_run_timeout(-1);

  uloop_done();
  if (ubus_ctx) ubus_free(ubus_ctx);
  ubus_ctx = nullptr;
  stop_workers(monitor_thread_id, monitor_started);
  fflush(stdout);
  return 0;
}
