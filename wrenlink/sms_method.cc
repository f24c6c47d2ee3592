#include "sms_method.h"

#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "authorised_senders.h"
#include "command_parser.h"
#include "dio_lines.h"
#include "gpio_events.h"
#include "log_text.h"
#include "output_toggle.h"
#include "sms_password.h"
#include "spooler.h"
#include "timer_service.h"

const struct blobmsg_policy dio_method_policy[DIO_METHOD_POLICY_ROWS] = {
    {.name = "msg", .type = BLOBMSG_TYPE_STRING},     // DIO_METHOD_MSG
    {.name = "number", .type = BLOBMSG_TYPE_STRING},  // DIO_METHOD_NUMBER
};

static struct blob_buf dio_reply_buf;

// A reply quotes the sender's own words, and a control byte in them (ESC,
// BEL, DEL...) would reach the phone raw: each C0 control and DEL becomes
// '?', so the reply stays GSM 7-bit and keeps its length.
static void send_reply(const char *numbers, char *text) {
  for (char *c = text; *c; c++)
    if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) *c = '?';
  send_sms_reply(numbers, text);
}

// Drives the output as a valid set command asks and composes the sender's
// reply; arms the revert timer after the reply has been spooled.
static void run_set_output(const dio_command &cmd, const char *numbers) {
  char reply[256];
  printf("SET_DIO: pin='%s', value=%d", cmd.pin, cmd.value);
  if (cmd.has_timeout && cmd.timeout > DIO_TIMEOUT_MAX_S) {
    // The interval would not fit the timer's 32-bit milliseconds: refuse the
    // whole command rather than set an output that could not be reverted.
    printf(" [ERROR] timeout %d above %d seconds, refused\n", cmd.timeout, DIO_TIMEOUT_MAX_S);
    snprintf(reply, sizeof reply, "Error: Timeout %d s is above the largest of %d s; DO not changed", cmd.timeout,
             DIO_TIMEOUT_MAX_S);
    send_reply(numbers, reply);
    return;
  }
  gpiod_line *line = dio_lines.do_line.load(std::memory_order_acquire);
  if (!line) {
    puts(" [ERROR] GPIO Output not initialized");
    snprintf(reply, sizeof reply, "Error: GPIO Hardware Not Active");
  } else {
    // Excludes a toggle's read-invert-set; unlike a bus set, cancels nothing.
    pthread_mutex_lock(&dio_output_lock);
    dio_output_set(line, cmd.value, DIO_CAUSE_SMS);
    int read_back = gpiod_line_get_value(line);
    pthread_mutex_unlock(&dio_output_lock);
    snprintf(reply, sizeof reply, read_back == cmd.value ? "DO Value %d Set Successfully" : "DO Value %d Set Failed",
             read_back);
  }
  send_reply(numbers, reply);
  if (cmd.has_timeout) {
    printf(",toggle timeout=%d\n", cmd.timeout);
    // A zero interval never fires, so the output stays as set either way; a
    // timer for it would only hold a slot and a descriptor for good, and
    // enough of them would leave none for a later command that needs one.
    if (cmd.timeout > 0 && timer_add((uint32_t)cmd.timeout * 1000u, toggle_output_cb, 0, nullptr)) gpio_events_timers();
  } else {
    puts(" (no timeout)");
  }
}

static void run_command(const char *text, const char *numbers) {
  char reply[256];
  dio_command cmd = parse_dio_command(text);
  if (!cmd.valid) {
    puts("Command is INVALID");
    snprintf(reply, sizeof reply, "[ERROR] INVALID COMMAND: %s", cmd.error);
    send_reply(numbers, reply);
  } else if (cmd.type == DIO_CMD_SET_OUTPUT) {
    run_set_output(cmd, numbers);
  } else {
    puts("GET_STATUS");
    snprintf(reply, sizeof reply, "DIO STATUS DO: %d, DI: %d", (int)dio_cache.do_value.load(std::memory_order_relaxed),
             (int)dio_cache.di_value.load(std::memory_order_relaxed));
    send_reply(numbers, reply);
  }
}

// The received text, masked while a password is set and escaped. The first
// word is masked whatever it is: a wrong one may be the right one mistyped.
static void print_received(const char *text, const char *numbers) {
  fputs("Receive msg from caller: MSG='", stdout);
  unsigned flags = sms_password_active() ? SMS_MASK_FIRST_WORD : 0;
  sms_password_mask(text, strlen(text), flags, log_put_piece, nullptr);
  fputs("'\nPhone Number='", stdout);
  log_put_str(numbers);
  puts("'");
}

// "Refused: sender '<numbers>' <why>, command ignored".
static void print_refused(const char *numbers, const char *why) {
  fputs("Refused: sender '", stdout);
  log_put_str(numbers);
  printf("' %s, command ignored\n", why);
}

// Checks the password in front of the command; on success *command points
// at the command after it, otherwise the refusal is logged.
static bool password_accepted(const char *text, const char *numbers, const char **command) {
  switch (sms_password_check(text, command)) {
    case SMS_PASSWORD_OK:
      return true;
    case SMS_PASSWORD_MISSING:
      print_refused(numbers, "gave no password");
      return false;
    case SMS_PASSWORD_WRONG:
      break;
  }
  print_refused(numbers, "gave a wrong password");
  return false;
}

// Decides whether the message may be carried out, logging one line when
// not. Every refusal spools nothing and leaves the output alone.
static bool may_run(const char *text, const char *numbers, const char **command) {
  if (!spool_numbers_fit(numbers)) {
    // The spooler could not take the list whole, and a cut list could end
    // in a fragment that no check below has seen.
    printf("Refused: number list longer than %zu characters, command ignored\n", SPOOL_NUMBERS_MAX);
    return false;
  }
  char refused[SENDER_NUMBER_MAX + 2];
  if (authorised_senders_enforced() && !authorised_senders_allow(numbers, refused, sizeof refused)) {
    print_refused(refused, "is not authorised");
    return false;
  }
  // Refused without a reply, as an unlisted sender is: a guesser learns nothing.
  if (sms_password_active() && !password_accepted(text, numbers, command)) return false;
  return true;
}

int handle_dio_method(struct ubus_context *ctx, struct ubus_object *, struct ubus_request_data *req, const char *,
                      struct blob_attr *msg) {
  struct blob_attr *tb[DIO_METHOD_POLICY_ROWS];
  if (blobmsg_parse(dio_method_policy, DIO_METHOD_POLICY_ROWS, tb, blob_data(msg), blob_len(msg)) < 0) {
    puts("Failed to parse incoming data");
    fflush(stdout);
    return UBUS_STATUS_INVALID_ARGUMENT;
  }
  if (!tb[DIO_METHOD_MSG] || !tb[DIO_METHOD_NUMBER]) {
    puts("Receive msg from caller: Missing msg or number fields");
    fflush(stdout);
    return UBUS_STATUS_INVALID_ARGUMENT;
  }
  const char *text = blobmsg_get_string(tb[DIO_METHOD_MSG]);
  const char *numbers = blobmsg_get_string(tb[DIO_METHOD_NUMBER]);

  if (authorised_senders_commands_off()) {
    // One line, without the text: nothing is done with it.
    fputs("Refused: SMS commands are off, message from '", stdout);
    log_put_str(numbers);
    puts("' ignored");
  } else {
    print_received(text, numbers);
    const char *command = text;
    if (may_run(text, numbers, &command)) run_command(command, numbers);
  }

  blob_buf_init(&dio_reply_buf, 0);
  blobmsg_add_string(&dio_reply_buf, "status", "Request is being processed!");
  ubus_send_reply(ctx, req, dio_reply_buf.head);
  blob_buf_free(&dio_reply_buf);
  fflush(stdout);
  return 0;
}
