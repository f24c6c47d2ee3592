#include <libubus.h>

#include "daemon.h"

#include <pthread.h>
#include <csignal>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "alarm_dispatch.h"
#include "alarm_sender.h"
#include "authorised_senders.h"
#include "command_line.h"
#include "dio_lines.h"
#include "gpio_events.h"
#include "gpio_info.h"
#include "gpio_set.h"
#include "gpio_status.h"
#include "input_watch.h"
#include "line_history.h"
#include "log_escape.h"
#include "log_text.h"
#include "reload_signal.h"
#include "sms_method.h"
#include "settings_file.h"
#include "settings_state.h"
#include "sms_password.h"
#include "spooler.h"
#include "timer_service.h"
#include "tunnel_watch.h"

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
    UBUS_METHOD("set", handle_gpio_set, gpio_set_policy),
    UBUS_METHOD_NOARG("info", handle_gpio_info),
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
    tunnel_watch_disconnected();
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
  // A tunnel may have gone down unheard: the lists are read again.
  tunnel_watch_connected(ctx);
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

// The lines as the settings file chooses them; true when the input is
// watched for edges (an alarm recipient, or events on: with a file, unless
// it says "events off").
static bool watch_input = false;
static bool events_on = false;

static void setup_lines() {
  if (!config_path) {
    settings_state_loaded(nullptr, nullptr, false);
    return;
  }
  dio_setup.chip_path = settings.chip;
  dio_setup.output_name = settings.output_line_name;
  dio_setup.output_offset = settings.output_line_offset;
  dio_setup.input_name = settings.input_line_name;
  dio_setup.input_offset = settings.input_line_offset;
  dio_setup.strict = settings.chip_line || settings.output_line_line || settings.input_line_line;
  dio_setup.origin = config_path;
  dio_setup.output_where = settings.output_line_line;
  dio_setup.input_where = settings.input_line_line;
  watch_input = settings_watch_input(&settings);
  events_on = settings_events_on(&settings);
  dio_setup.watch_input = watch_input;
  settings_state_loaded(config_path, &settings, events_on);
}

static struct ubus_context *current_ctx() { return ubus_ctx; }

static void on_input_change(int value, int previous, uint64_t changed_ms) {
  printf("DI changed to %d\n", value);
  line_history_record(LINE_INPUT, 0);
  if (events_on) gpio_events_input(value, previous);
  alarm_dispatch_change(value, changed_ms);
}

// Pause between the alarm files of two recipients, as between replies.
static const uint32_t ALARM_PAUSE_MS = 2000;

static bool alarms_started = false;

// The alarm sender and policy, once; a reload hands them new settings.
static void start_alarms() {
  const char *recipients[SETTINGS_ALARMS_MAX];
  for (size_t i = 0; i < settings.alarm_count; i++) recipients[i] = settings.alarms[i];
  if (!alarms_started) {
    alarm_sender_init(SPOOL_DIR, ALARM_PAUSE_MS);
    alarm_dispatch_init(&settings);
    alarms_started = true;
  } else {
    alarm_dispatch_reconfigure(&settings);
  }
  alarm_sender_set_recipients(recipients, settings.alarm_count);
}

// The input's edges in the loop, from the value read now: it raises nothing.
static void watch_the_input() {
  gpiod_line *input = dio_lines.di_line.load(std::memory_order_acquire);
  if (input && !dio_setup.watch_input) {
    puts("The input cannot report its changes: read once a second, no alarms and no input events.");
    return;
  }
  if (!input) {
    puts("The input is not available: no alarms and no input events.");
    return;
  }
  int start = gpiod_line_get_value(input);
  if (start >= 0) dio_cache.di_value.store(static_cast<uint16_t>(start), std::memory_order_relaxed);
  if (input_watch_start(input, settings.debounce_ms, start < 0 ? 0 : start, on_input_change) < 0) {
    perror("Failed to watch the input");
    return;
  }
  printf("Watching the input: %zu alarm recipient(s), bus events %s.\n", settings.alarm_count,
         events_on ? "on" : "off");
}

// Starts the loop's side of a watched input: its events, the alarms, the
// bus events.
static void start_watch() {
  if (config_path) {
    if (settings_watch_ipsec(&settings)) start_alarms();
    tunnel_watch_configure(&settings);
  }
  // Kept even without watched tunnels: a reload may name some.
  tunnel_watch_connected(ubus_ctx);
  if (!watch_input) return;
  if (events_on && gpio_events_start(current_ctx) < 0) perror("Bus events unavailable");
  start_alarms();
  watch_the_input();
}

// ---- reload on SIGHUP ------------------------------------------------------

// The record a reload loads into; copied over `settings` only when whole.
static wrenlink_settings next_settings;

static bool same_lines(const wrenlink_settings *a, const wrenlink_settings *b) {
  return strcmp(a->chip, b->chip) == 0 && strcmp(a->output_line_name, b->output_line_name) == 0 &&
         a->output_line_offset == b->output_line_offset && strcmp(a->input_line_name, b->input_line_name) == 0 &&
         a->input_line_offset == b->input_line_offset;
}

// One line on standard error, kept for "gpio info"; the settings in use stay.
static void refuse_reload(const char *reason) {
  fprintf(stderr, "%s\n", reason);
  fflush(stderr);
  settings_state_refused(reason);
}

// Loads the file whole into next_settings; the loader's message (one line,
// file and line number, never a value) in reason on failure.
static bool load_next(char *reason, size_t size) {
  char *text = nullptr;
  size_t len = 0;
  FILE *sink = open_memstream(&text, &len);
  settings_messages = sink;
  int rc = settings_file_load(config_path, &next_settings);
  settings_messages = nullptr;
  if (sink) fclose(sink);
  size_t line = text ? strcspn(text, "\n") : 0;
  snprintf(reason, size, "%.*s", static_cast<int>(line), text ? text : "");
  free(text);
  return rc == 0;
}

// The new settings in the parts that use them; the output line is never
// touched, pending toggles stay armed.
static void apply_reloaded(bool was_watched, bool events_were_on) {
  watch_input = settings_watch_input(&settings);
  events_on = settings_events_on(&settings);
  if (events_on && !gpio_events_started() && gpio_events_start(current_ctx) < 0) perror("Bus events unavailable");
  gpio_events_mute(!events_on);
  if (events_on != events_were_on) printf("Bus events %s.\n", events_on ? "on" : "off");
  if (watch_input || alarms_started || settings_watch_ipsec(&settings)) start_alarms();
  tunnel_watch_configure(&settings);
  if (watch_input && !was_watched) {
    if (dio_input_request_again(1) == 0) watch_the_input();
  } else if (!watch_input && was_watched) {
    input_watch_stop();
    dio_input_request_again(0);
    puts("The input is no longer watched.");
  } else if (watch_input) {
    input_watch_set_debounce(settings.debounce_ms);
  }
}

static void reload_settings() {
  if (!config_path) {
    puts("SIGHUP: no settings file to read again (started without -p).");
    fflush(stdout);
    return;
  }
  char reason[SETTINGS_REASON_MAX + 1];
  if (!load_next(reason, sizeof reason)) {
    refuse_reload(reason);
    return;
  }
  if (!same_lines(&settings, &next_settings)) {
    settings_clear(&next_settings);
    char shown[LOG_ESCAPE_MAX(128)];
    log_escape_str(config_path, shown, sizeof shown);
    // A path too long for the reason is cut: the reason stays one line.
    int n = snprintf(reason, sizeof reason,
                     "%.160s: the chip or a line changed: restart wrenlink to use them "
                     "(nothing reloaded)",
                     shown);
    (void)n;
    refuse_reload(reason);
    return;
  }
  // Loaded whole: every part takes the new record at once.
  authorised_senders_apply(&next_settings);
  bool was_watched = watch_input;
  bool events_were_on = events_on;
  memcpy(&settings, &next_settings, sizeof settings);
  explicit_bzero(settings.password, sizeof settings.password);
  settings_clear(&next_settings);
  apply_reloaded(was_watched, events_were_on);
  settings_state_loaded(config_path, &settings, events_on);
  fputs("Settings reloaded from ", stdout);
  log_put_str(config_path);
  printf(": %zu sender(s), %zu alarm recipient(s).\n", settings.sender_count, settings.alarm_count);
  fflush(stdout);
}

static void stop_watch() {
  tunnel_watch_stop();
  input_watch_stop();
  alarm_dispatch_stop();
  gpio_events_stop();
}

// Alarms promise a text when the input changes: a daemon that cannot watch
// the input (chip missing, line held by another consumer, no edge events)
// does not start with them, rather than run on blind. One line on standard
// error names the line, the chip and the reason.
// A file that also watches tunnels (a gateway with no input wired, say)
// keeps those alarms: the input's are then off, said in one line.
static bool alarms_can_run() {
  if (settings.alarm_count == 0) return true;
  if (dio_lines.di_line.load(std::memory_order_acquire) && dio_setup.watch_input) return true;
  char line[320];
  dio_describe_line(false, line, sizeof line);
  const char *why = strerror(dio_setup.input_error ? dio_setup.input_error : EIO);
  if (settings_watch_ipsec(&settings)) {
    printf("Input alarms off: %s cannot be watched: %s (tunnel alarms only)\n", line, why);
    return true;
  }
  fprintf(stderr, "wrenlink: alarms are configured but %s cannot be watched: %s; not started\n", line, why);
  return false;
}

int wrenlink_main(int argc, char **argv) {
  // First, before any thread: they inherit SIGHUP blocked, and only the
  // loop reloads; one that comes during the start waits for the loop.
  if (reload_signal_install() < 0) perror("SIGHUP cannot reload the settings");
  line_history_start(DIO_CAUSE_START);
  parse_command_line(argc, argv);
  if (!apply_settings()) return 1;
  setup_lines();
  // Lines chosen in the settings, or a watched input, are opened before
  // anything else runs, so that a missing line stops the start.
  if (dio_setup.strict || watch_input) {
    if (dio_lines_open() < 0) {
      fflush(stdout);
      dio_lines_release();
      return 1;
    }
    dio_setup.opened = 1;
    if (!alarms_can_run()) {
      fflush(stdout);
      dio_lines_release();
      return 1;
    }
  }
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
  start_watch();
  if (reload_signal_watch(reload_settings) < 0) perror("SIGHUP cannot reload the settings");
  fflush(stdout);

  uloop_run_timeout(-1);

  reload_signal_stop();
  stop_watch();
  uloop_done();
  if (ubus_ctx) ubus_free(ubus_ctx);
  ubus_ctx = nullptr;
  stop_workers(monitor_thread_id, monitor_started);
  fflush(stdout);
  return 0;
}
