// The ipsec tool run without blocking the loop.
#include "ipsec_query.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char **environ;

namespace {

// Largest text buffer of the two methods, terminating zero included.
constexpr size_t IPSEC_TEXT_MAX = 4096;

struct query_slot {
  bool busy;
  bool output_done;
  bool exited;
  struct uloop_fd output;
  struct uloop_process tool;
  struct ubus_request_data request;
  size_t capacity;
  size_t length;
  char text[IPSEC_TEXT_MAX];
};

struct ubus_context *(*current_bus)();
query_slot slots[IPSEC_QUERY_SLOTS];
// Shared by every answer: replies are sent one at a time from the loop.
// Initialised for every answer and never freed, so its storage is reused.
struct blob_buf ipsec_reply_buf;

void finish_if_done(query_slot *slot)
{
  if (!slot->output_done || !slot->exited)
    return;
  slot->text[slot->length] = '\0';
  struct ubus_context *ctx = current_bus();
  blob_buf_init(&ipsec_reply_buf, 0);
  blobmsg_add_string(&ipsec_reply_buf, "message", slot->text);
  ubus_send_reply(ctx, &slot->request, ipsec_reply_buf.head);
  ubus_complete_deferred_request(ctx, &slot->request, UBUS_STATUS_OK);
  slot->busy = false;
}

// Text beyond the capacity is dropped, but the output is still read to its
// end so that the tool never writes into a closed pipe.
void on_output(struct uloop_fd *fd, unsigned int)
{
  query_slot *slot = reinterpret_cast<query_slot *>(reinterpret_cast<char *>(fd) -
                                                    offsetof(query_slot, output));
  char chunk[512];
  for (;;) {
    ssize_t n = read(fd->fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !fd->error)
      return;
    if (n <= 0)
      break;
    size_t room = slot->capacity - 1 - slot->length;
    size_t keep = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
    memcpy(slot->text + slot->length, chunk, keep);
    slot->length += keep;
  }
  uloop_fd_delete(fd);
  close(fd->fd);
  slot->output_done = true;
  finish_if_done(slot);
}

void on_tool_exit(struct uloop_process *process, int)
{
  query_slot *slot = reinterpret_cast<query_slot *>(reinterpret_cast<char *>(process) -
                                                    offsetof(query_slot, tool));
  slot->exited = true;
  finish_if_done(slot);
}

// The shell with COMMAND, its standard output on a new pipe; the read end
// is returned. Ends the process when the shell cannot be started.
pid_t start_tool(const char *command, int *read_end)
{
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) < 0) {
    perror("popen");
    exit(1);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  char sh[] = "sh", dash_c[] = "-c";
  char *argv[] = {sh, dash_c, const_cast<char *>(command), nullptr};
  pid_t pid;
  int error = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipe_fds[1]);
  if (error) {
    errno = error;
    perror("popen");
    exit(1);
  }
  *read_end = pipe_fds[0];
  return pid;
}

} // namespace

void ipsec_query_init(struct ubus_context *(*bus)())
{
  current_bus = bus;
}

int run_ipsec_query(struct ubus_context *ctx, struct ubus_request_data *req, const char *command,
                    size_t capacity)
{
  query_slot *slot = nullptr;
  for (query_slot &s : slots)
    if (!s.busy) {
      slot = &s;
      break;
    }
  if (!slot) {
    fprintf(stderr, "%s: %d calls already waiting for the tool\n", command, IPSEC_QUERY_SLOTS);
    fflush(stderr);
    return UBUS_STATUS_UNKNOWN_ERROR;
  }
  if (capacity > sizeof slot->text)
    capacity = sizeof slot->text;
  memset(slot->text, 0, sizeof slot->text);
  slot->capacity = capacity;
  slot->length = 0;
  slot->output_done = slot->exited = false;
  int read_end;
  pid_t pid = start_tool(command, &read_end);
  slot->busy = true;
  slot->tool = {};
  slot->tool.pid = pid;
  slot->tool.cb = on_tool_exit;
  uloop_process_add(&slot->tool);
  slot->output = {};
  slot->output.fd = read_end;
  slot->output.cb = on_output;
  uloop_fd_add(&slot->output, ULOOP_READ);
  ubus_defer_request(ctx, req, &slot->request);
  return UBUS_STATUS_OK;
}
