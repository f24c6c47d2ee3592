/*
 * Answers libgpiod 2.x calls from one in-memory chip. Settings are copied into a line config, and
 * a granted request copies them on into the shared line state, where tests inspect them and plant
 * faults. Value and event calls then reach that line state through the offset kept in the request.
 * Objects are created and destroyed through one counted pair of helpers, so whatever the caller
 * forgets to free shows up as a count above zero. The chip has no lines until reset has run.
 */
#include <errno.h>
#include <gpiod.h>
#include <sched.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "fake_gpiod.h"

namespace fake_gpiod {
namespace {

// Plain data without a lock: threads that share a line must be serialised by the caller. Only the
// counters and each request's busy flag are atomic.
chip_state state;
std::atomic<long> live{0};
std::atomic<long> overlaps{0};

// Value-initialises the object, so members without an initialiser, such as a request's offset,
// start at zero. What is made here must be freed through destroy to keep the count right.
template <typename T>
T *make() {
  ++live;
  return new T();
}

// A null pointer leaves the count alone but still changes errno.
template <typename T>
void destroy(T *object) {
  if (object) {
    --live;
    delete object;
  }
  errno = EAGAIN;  // a successful call may leave anything in errno
}

int fail(int error) {
  errno = error;
  return -1;
}

}  // namespace

// Zeroes the count without freeing anything, so close every chip and request first. An object that
// outlived this call would take the count to -1 when freed.
void reset(unsigned num_lines) {
  state = chip_state{};
  state.lines.assign(num_lines, line_state{});
  live = 0;
  overlaps = 0;
}

chip_state &chip() { return state; }

long live_objects() { return live.load(); }

long overlapping_uses() { return overlaps.load(); }

}  // namespace fake_gpiod

using fake_gpiod::state;

// The real header only declares these types, which leaves their contents to be chosen here.
struct gpiod_chip {};
struct gpiod_chip_info {
  size_t num_lines;
};
struct gpiod_line_info {
  std::string name;
};
struct gpiod_line_settings {
  gpiod_line_edge edge = GPIOD_LINE_EDGE_NONE;
  gpiod_line_direction direction = GPIOD_LINE_DIRECTION_AS_IS;
  bool active_low = false;
  gpiod_line_value output = GPIOD_LINE_VALUE_INACTIVE;
};
struct gpiod_line_config {
  std::vector<unsigned> offsets;
  gpiod_line_settings settings;
};
struct gpiod_request_config {
  std::string consumer;
};
struct gpiod_line_request {
  unsigned offset;
  int fd = -1;  // a descriptor of its own, as the kernel's request has
  std::atomic<bool> inside{false};
};
struct gpiod_edge_event {
  gpiod_edge_event_type type;
  uint64_t ns;
};
struct gpiod_edge_event_buffer {
  size_t capacity;
  std::vector<gpiod_edge_event> events;
};

namespace {
// Does not own the requests: they are entered when granted and removed on release.
std::vector<gpiod_line_request *> live_requests;
}

// The first match is enough, since a second request for a held line is refused with EBUSY.
int fake_gpiod::event_fd(unsigned offset) {
  for (gpiod_line_request *r : live_requests)
    if (r->offset == offset) return r->fd;
  return -1;
}

namespace {

// Marks the request busy for the call; a second thread arriving meanwhile is
// counted. The yield widens the window so that overlaps are not missed.
class request_use {
 public:
  explicit request_use(gpiod_line_request *request) : request_(request) {
    // exchange returns the previous mark, so true means that another call has entered this request
    // and not yet left.
    if (request_->inside.exchange(true)) ++fake_gpiod::overlaps;
    for (int i = 0; i < 3; ++i) sched_yield();
  }
  ~request_use() { request_->inside.store(false); }

 private:
  gpiod_line_request *request_;
};

}  // namespace

gpiod_chip *gpiod_chip_open(const char *path) {
  // The comma operator sets errno first and then yields the null result. A null path counts as a
  // missing chip.
  if (!state.present || !path || state.path != path) return errno = ENOENT, nullptr;
  if (state.fail_open) return errno = state.fail_open, nullptr;
  return fake_gpiod::make<gpiod_chip>();
}

void gpiod_chip_close(gpiod_chip *chip) { fake_gpiod::destroy(chip); }

gpiod_chip_info *gpiod_chip_get_info(gpiod_chip *) {
  if (state.fail_info) return errno = state.fail_info, nullptr;
  auto *info = fake_gpiod::make<gpiod_chip_info>();
  info->num_lines = state.lines.size();
  return info;
}

size_t gpiod_chip_info_get_num_lines(gpiod_chip_info *info) { return info->num_lines; }

void gpiod_chip_info_free(gpiod_chip_info *info) { fake_gpiod::destroy(info); }

gpiod_line_info *gpiod_chip_get_line_info(gpiod_chip *, unsigned int offset) {
  // Must come before the line is indexed: with 4 lines the valid offsets are 0 to 3, and 4 gives
  // EINVAL.
  if (offset >= state.lines.size()) return errno = EINVAL, nullptr;
  if (state.lines[offset].fail_info) return errno = state.lines[offset].fail_info, nullptr;
  auto *info = fake_gpiod::make<gpiod_line_info>();
  info->name = state.lines[offset].name;
  return info;
}

const char *gpiod_line_info_get_name(gpiod_line_info *info) {
  // An unnamed line gives null, not an empty string. The pointer lies inside the info object and
  // dies with it.
  return info->name.empty() ? nullptr : info->name.c_str();
}

void gpiod_line_info_free(gpiod_line_info *info) { fake_gpiod::destroy(info); }

gpiod_line_settings *gpiod_line_settings_new(void) { return fake_gpiod::make<gpiod_line_settings>(); }

void gpiod_line_settings_free(gpiod_line_settings *settings) { fake_gpiod::destroy(settings); }

int gpiod_line_settings_set_direction(gpiod_line_settings *settings, gpiod_line_direction direction) {
  if (direction != GPIOD_LINE_DIRECTION_INPUT && direction != GPIOD_LINE_DIRECTION_OUTPUT &&
      direction != GPIOD_LINE_DIRECTION_AS_IS)
    return fake_gpiod::fail(EINVAL);
  settings->direction = direction;
  return 0;
}

void gpiod_line_settings_set_active_low(gpiod_line_settings *settings, bool active_low) {
  settings->active_low = active_low;
}

int gpiod_line_settings_set_output_value(gpiod_line_settings *settings, gpiod_line_value value) {
  if (value != GPIOD_LINE_VALUE_ACTIVE && value != GPIOD_LINE_VALUE_INACTIVE) return fake_gpiod::fail(EINVAL);
  settings->output = value;
  return 0;
}

gpiod_line_config *gpiod_line_config_new(void) { return fake_gpiod::make<gpiod_line_config>(); }

void gpiod_line_config_free(gpiod_line_config *config) { fake_gpiod::destroy(config); }

int gpiod_line_config_add_line_settings(gpiod_line_config *config, const unsigned int *offsets, size_t num_offsets,
                                        gpiod_line_settings *settings) {
  // Offsets and settings are copied, so the caller may free its own objects straight away. One
  // call describes the whole config, as a later one replaces both.
  config->offsets.assign(offsets, offsets + num_offsets);
  config->settings = *settings;
  return 0;
}

gpiod_request_config *gpiod_request_config_new(void) { return fake_gpiod::make<gpiod_request_config>(); }

void gpiod_request_config_free(gpiod_request_config *config) { fake_gpiod::destroy(config); }

void gpiod_request_config_set_consumer(gpiod_request_config *config, const char *consumer) {
  config->consumer = consumer ? consumer : "";
}

gpiod_line_request *gpiod_chip_request_lines(gpiod_chip *, gpiod_request_config *req_cfg, gpiod_line_config *line_cfg) {
  // Models requests for a single line only.
  if (line_cfg->offsets.size() != 1 || line_cfg->offsets[0] >= state.lines.size()) return errno = EINVAL, nullptr;
  const unsigned offset = line_cfg->offsets[0];
  fake_gpiod::line_state &line = state.lines[offset];
  if (line.fail_request) return errno = line.fail_request, nullptr;
  // The refusals come before the first change, so a failed request leaves the record of the
  // previous one intact.
  if (line.held_elsewhere || line.requested) return errno = EBUSY, nullptr;
  const gpiod_line_settings &s = line_cfg->settings;
  line.requested = true;
  ++line.requests;
  line.consumer = req_cfg ? req_cfg->consumer : "";
  line.output = s.direction == GPIOD_LINE_DIRECTION_OUTPUT;
  line.active_low = s.active_low;
  line.edges = s.edge == GPIOD_LINE_EDGE_BOTH;
  // Events queued before this request are dropped; a test must queue its own afterwards.
  line.queued.clear();
  // Turns the logical value into a pin level: active under active-low is true != true, so level 0,
  // and inactive is level 1. An input leaves the level as it was.
  if (line.output) line.phys = (s.output == GPIOD_LINE_VALUE_ACTIVE) != s.active_low;
  auto *request = fake_gpiod::make<gpiod_line_request>();
  request->offset = offset;
  // A real descriptor with a number of its own. Nothing here writes to it, so queuing an event
  // does not make it readable.
  request->fd = eventfd(0, EFD_CLOEXEC);
  live_requests.push_back(request);
  return request;
}

void gpiod_line_request_release(gpiod_line_request *request) {
  state.lines[request->offset].requested = false;
  // An erase makes the loop pass over the element that moves into its place, which does not matter
  // because a request is listed once.
  for (size_t i = 0; i < live_requests.size(); i++)
    if (live_requests[i] == request) live_requests.erase(live_requests.begin() + static_cast<long>(i));
  if (request->fd >= 0) close(request->fd);
  fake_gpiod::destroy(request);
}

int gpiod_line_settings_set_edge_detection(gpiod_line_settings *settings, gpiod_line_edge edge) {
  settings->edge = edge;
  return 0;
}

int gpiod_line_request_get_fd(gpiod_line_request *request) { return request->fd; }

gpiod_edge_event_buffer *gpiod_edge_event_buffer_new(size_t capacity) {
  auto *buffer = fake_gpiod::make<gpiod_edge_event_buffer>();
  buffer->capacity = capacity;
  return buffer;
}

void gpiod_edge_event_buffer_free(gpiod_edge_event_buffer *buffer) { fake_gpiod::destroy(buffer); }

// The real call blocks while nothing is queued; the fake says so instead.
int gpiod_line_request_read_edge_events(gpiod_line_request *request, gpiod_edge_event_buffer *buffer,
                                        size_t max_events) {
  // Taken before the checks, so calls that end in an error are watched for overlap too.
  request_use use(request);
  fake_gpiod::line_state &line = state.lines[request->offset];
  if (!line.edges) return fake_gpiod::fail(EPERM);
  if (line.queued.empty()) return fake_gpiod::fail(EAGAIN);
  // The smallest of the three limits wins: asking for 32 with a buffer of 16 and 20 queued gives
  // 16 and leaves 4 for the next read.
  size_t n = std::min({max_events, buffer->capacity, line.queued.size()});
  // Each successful read replaces the buffer's contents, so event pointers from an earlier read
  // must not be used afterwards.
  buffer->events.clear();
  for (size_t i = 0; i < n; i++)
    buffer->events.push_back(
        {line.queued[i].rising ? GPIOD_EDGE_EVENT_RISING_EDGE : GPIOD_EDGE_EVENT_FALLING_EDGE, line.queued[i].ns});
  line.queued.erase(line.queued.begin(), line.queued.begin() + static_cast<long>(n));
  return static_cast<int>(n);
}

gpiod_edge_event *gpiod_edge_event_buffer_get_event(gpiod_edge_event_buffer *buffer, unsigned long index) {
  return index < buffer->events.size() ? &buffer->events[index] : nullptr;
}

gpiod_edge_event_type gpiod_edge_event_get_event_type(gpiod_edge_event *event) { return event->type; }

uint64_t gpiod_edge_event_get_timestamp_ns(gpiod_edge_event *event) { return event->ns; }

int gpiod_chip_get_line_offset_from_name(gpiod_chip *, const char *name) {
  // The lowest offset wins when names repeat. Unnamed lines are skipped, so an empty name finds
  // nothing.
  for (size_t i = 0; i < state.lines.size(); i++)
    if (!state.lines[i].name.empty() && state.lines[i].name == name) return static_cast<int>(i);
  return fake_gpiod::fail(ENOENT);
}

gpiod_line_value gpiod_line_request_get_value(gpiod_line_request *request, unsigned int offset) {
  request_use use(request);
  if (offset != request->offset) return errno = EINVAL, GPIOD_LINE_VALUE_ERROR;
  const fake_gpiod::line_state &line = state.lines[offset];
  if (line.fail_get) return errno = line.fail_get, GPIOD_LINE_VALUE_ERROR;
  // Level 0 on an active-low line gives false != true, hence active; level 1 gives inactive.
  return (line.phys != 0) != line.active_low ? GPIOD_LINE_VALUE_ACTIVE : GPIOD_LINE_VALUE_INACTIVE;
}

int gpiod_line_request_set_value(gpiod_line_request *request, unsigned int offset, gpiod_line_value value) {
  request_use use(request);
  if (offset != request->offset) return fake_gpiod::fail(EINVAL);
  fake_gpiod::line_state &line = state.lines[offset];
  if (!line.output) return fake_gpiod::fail(EPERM);  // the kernel's answer for an input
  // Like the other refusals, a planted fault returns before the level is touched, so a failed
  // write leaves the pin as it was.
  if (line.fail_set) return fake_gpiod::fail(line.fail_set);
  if (value != GPIOD_LINE_VALUE_ACTIVE && value != GPIOD_LINE_VALUE_INACTIVE) return fake_gpiod::fail(EINVAL);
  line.phys = (value == GPIOD_LINE_VALUE_ACTIVE) != line.active_low;
  return 0;
}
