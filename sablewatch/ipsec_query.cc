// The ipsec tool run without blocking the loop, one call at a time.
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

struct waiting_call {
  bool used;
  unsigned long order;  // arrival, to serve calls in turn
  const char *command;
  size_t capacity;
  struct ubus_request_data request;
};

// The call whose tool runs now; one at a time, so one text buffer.
struct running_tool {
  waiting_call *call;
  bool output_done;
  bool exited;
  struct uloop_fd output;
  struct uloop_process tool;
  size_t length;
  char text[IPSEC_TEXT_MAX];
};

struct ubus_context *(*current_bus)();
waiting_call queue[IPSEC_QUERY_QUEUE];
unsigned long next_order;
running_tool running;
// Shared by every answer: replies are sent one at a time from the loop.
// Initialised for every answer and never freed, so its storage is reused.
struct blob_buf ipsec_reply_buf;

void start_next();

void finish_if_done() {
  if (!running.output_done || !running.exited) return;
  running.text[running.length] = '\0';
  struct ubus_context *ctx = current_bus();
  blob_buf_init(&ipsec_reply_buf, 0);
  blobmsg_add_string(&ipsec_reply_buf, "message", running.text);
  ubus_send_reply(ctx, &running.call->request, ipsec_reply_buf.head);
  ubus_complete_deferred_request(ctx, &running.call->request, UBUS_STATUS_OK);
  running.call->used = false;
  running.call = nullptr;
  start_next();
}

// Text beyond the capacity is dropped, but the output is still read to its
// end so that the tool never writes into a closed pipe.
void on_output(struct uloop_fd *fd, unsigned int) {
  char chunk[512];
  for (;;) {
    ssize_t n = read(fd->fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !fd->error) return;
    if (n <= 0) break;
    size_t room = running.call->capacity - 1 - running.length;
    size_t keep = static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room;
    memcpy(running.text + running.length, chunk, keep);
    running.length += keep;
  }
  uloop_fd_delete(fd);
  close(fd->fd);
  running.output_done = true;
  finish_if_done();
}

void on_tool_exit(struct uloop_process *, int) {
  running.exited = true;
  finish_if_done();
}

// The shell with COMMAND, its standard output on a new pipe; the read end
// is returned. Ends the process when the shell cannot be started.
pid_t start_tool(const char *command, int *read_end) {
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

void start_next() {
  if (running.call) return;
  waiting_call *first = nullptr;
  for (waiting_call &c : queue)
    if (c.used && (!first || c.order < first->order)) first = &c;
  if (!first) return;
  running.call = first;
  running.output_done = running.exited = false;
  running.length = 0;
  memset(running.text, 0, sizeof running.text);
  int read_end;
  pid_t pid = start_tool(first->command, &read_end);
  running.tool = {};
  running.tool.pid = pid;
  running.tool.cb = on_tool_exit;
  uloop_process_add(&running.tool);
  running.output = {};
  running.output.fd = read_end;
  running.output.cb = on_output;
  uloop_fd_add(&running.output, ULOOP_READ);
}

}  // namespace

void ipsec_query_init(struct ubus_context *(*bus)()) { current_bus = bus; }

int run_ipsec_query(struct ubus_context *ctx, struct ubus_request_data *req, const char *command, size_t capacity) {
  waiting_call *call = nullptr;
  for (waiting_call &c : queue)
    if (!c.used) {
      call = &c;
      break;
    }
  if (!call) {
    fprintf(stderr, "%s: %d calls already waiting for the tool\n", command, IPSEC_QUERY_QUEUE);
    fflush(stderr);
    return UBUS_STATUS_UNKNOWN_ERROR;
  }
  call->used = true;
  call->order = next_order++;
  call->command = command;
  call->capacity = capacity > IPSEC_TEXT_MAX ? IPSEC_TEXT_MAX : capacity;
  ubus_defer_request(ctx, req, &call->request);
  start_next();
  return UBUS_STATUS_OK;
}
