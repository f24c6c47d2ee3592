#include "sms_method.h"

#include <cstdint>
#include <cstdio>

#include "authorised_senders.h"
#include "command_parser.h"
#include "dio_lines.h"
#include "output_toggle.h"
#include "sms_password.h"
#include "spooler.h"
#include "timer_service.h"

const struct blobmsg_policy dio_method_policy[DIO_METHOD_POLICY_ROWS] = {
    {.name = "msg", .type = BLOBMSG_TYPE_STRING},     // DIO_METHOD_MSG
    {.name = "number", .type = BLOBMSG_TYPE_STRING},  // DIO_METHOD_NUMBER
};

static struct blob_buf dio_reply_buf;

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
    send_sms_reply(numbers, reply);
    return;
  }
  gpiod_line *line = dio_lines.do_line.load(std::memory_order_acquire);
  if (!line) {
    puts(" [ERROR] GPIO Output not initialized");
    snprintf(reply, sizeof reply, "Error: GPIO Hardware Not Active");
  } else {
    dio_output_set(line, cmd.value, DIO_CAUSE_SMS);
    int read_back = gpiod_line_get_value(line);
    snprintf(reply, sizeof reply, read_back == cmd.value ? "DO Value %d Set Successfully" : "DO Value %d Set Failed",
             read_back);
  }
  send_sms_reply(numbers, reply);
  if (cmd.has_timeout) {
    printf(",toggle timeout=%d\n", cmd.timeout);
    // A zero interval never fires, so the output stays as set either way; a
    // timer for it would only hold a slot and a descriptor for good, and
    // enough of them would leave none for a later command that needs one.
    if (cmd.timeout > 0) timer_add((uint32_t)cmd.timeout * 1000u, toggle_output_cb, 0, nullptr);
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
    send_sms_reply(numbers, reply);
  } else if (cmd.type == DIO_CMD_SET_OUTPUT) {
    run_set_output(cmd, numbers);
  } else {
    puts("GET_STATUS");
    snprintf(reply, sizeof reply, "DIO STATUS DO: %d, DI: %d", (int)dio_cache.do_value.load(std::memory_order_relaxed),
             (int)dio_cache.di_value.load(std::memory_order_relaxed));
    send_sms_reply(numbers, reply);
  }
}

// While a password is set, the first word of every message is masked,
// whatever it is: a wrong one may be the right one mistyped.
static void print_message(const char *text) {
  if (!sms_password_active()) {
    printf("MSG='%s'\n", text);
    return;
  }
  sms_first_word w = sms_password_first_word(text);
  if (w.len == 0)
    printf("MSG='%s'\n", text);
  else
    printf("MSG='%.*s%s%s'\n", (int)w.start, text, SMS_PASSWORD_MASK, text + w.start + w.len);
}

static void print_received(const char *text, const char *numbers) {
  printf("Receive msg from caller: ");
  print_message(text);
  printf("Phone Number='%s'\n", numbers);
}

// Checks the password in front of the command; on success *command points
// at the command after it, otherwise the refusal is logged.
static bool password_accepted(const char *text, const char *numbers, const char **command) {
  switch (sms_password_check(text, command)) {
    case SMS_PASSWORD_OK:
      return true;
    case SMS_PASSWORD_MISSING:
      printf("Refused: sender '%s' gave no password, command ignored\n", numbers);
      return false;
    case SMS_PASSWORD_WRONG:
      break;
  }
  printf("Refused: sender '%s' gave a wrong password, command ignored\n", numbers);
  return false;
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

  char refused[SENDER_NUMBER_MAX + 2];
  const char *command = text;
  if (authorised_senders_commands_off()) {
    // One line and no text: nothing is done with it, and it may hold a secret.
    printf("Refused: SMS commands are off, message from '%s' ignored\n", numbers);
  } else if (print_received(text, numbers), authorised_senders_enforced() && !authorised_senders_allow(numbers, refused, sizeof refused)) {
    printf("Refused: sender '%s' is not authorised, command ignored\n", refused);
  } else if (sms_password_active() && !password_accepted(text, numbers, &command)) {
    // Refused without a reply, as an unlisted sender is: a guesser learns nothing.
  } else {
    run_command(command, numbers);
  }

  blob_buf_init(&dio_reply_buf, 0);
  blobmsg_add_string(&dio_reply_buf, "status", "Request is being processed!");
  ubus_send_reply(ctx, req, dio_reply_buf.head);
  blob_buf_free(&dio_reply_buf);
  fflush(stdout);
  return 0;
}
