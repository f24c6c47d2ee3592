// wrenlink-modbus's frame codec over any bytes, as received from one TCP
// client. The first byte sets the size of the reads the stream arrives in;
// the rest is cut into frames twice, whole and read by read through a buffer
// bounded as the server's is, and each frame is decoded and answered.
// Besides the sanitizers it checks that both cuts give the same frames and
// stop at the same non-Modbus point, that no frame is shorter than 8 or
// longer than 260 bytes, that a decode ends in no exception, 1 or 3, and
// that every answer is itself one whole frame with the request's transaction
// id, unit id and function code (with 0x80 set on an exception). Each frame
// also goes through the register map, with writes on or off, a unit id and
// a state the second byte chooses: its answers are frames too, its
// exceptions 1 to 4, a write with writes off is exception 1, a frame for
// another unit gets no answer, and the connection's timeout never exceeds
// what "gpio set" takes.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "modbus_frame.h"
#include "register_map.h"

namespace {

void check(bool ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "fuzz_modbus_frame: %s\n", what);
    abort();
  }
}

int some_bit(void *, uint16_t address) { return address & 1; }
uint16_t some_register(void *, uint16_t address) { return static_cast<uint16_t>(address * 7); }

void check_answer(const uint8_t *out, size_t len, const mb_request *req) {
  size_t frame_len = 0;
  check(len >= 9 && len <= MB_FRAME_MAX, "answer size");
  check(mb_frame_split(out, len, &frame_len) == MB_FRAME && frame_len == len, "answer is one frame");
  check((out[0] << 8 | out[1]) == req->transaction, "transaction id echoed");
  check(out[6] == req->unit, "unit id echoed");
  check((out[7] & 0x7f) == (req->function & 0x7f), "function echoed");
}

map_config map_cfg;
gpio_state map_state;
map_session map_conn;

void through_map(const uint8_t *frame, size_t len) {
  static const char *const objects[] = {"vendor", "product", "1.0"};
  map_cfg.device_id = objects;
  uint8_t out[MB_FRAME_MAX];
  mb_request req;
  map_result r = map_request(&map_cfg, &map_state, &map_conn, frame, len, 123456, &req, out);
  check(map_conn.timeout <= MAP_TIMEOUT_MAX, "timeout within what gpio set takes");
  bool mine = frame[6] == map_cfg.unit_id || frame[6] == 0 || frame[6] == 0xFF;
  check((r.action == MAP_SILENT) == !mine, "silent exactly for other units");
  uint8_t fn = frame[7];
  bool write = fn == MB_WRITE_SINGLE_COIL || fn == MB_WRITE_SINGLE_REGISTER || fn == MB_WRITE_MULTIPLE_COILS ||
               fn == MB_WRITE_MULTIPLE_REGISTERS;
  if (r.action == MAP_SET_OUTPUT) {
    check(map_cfg.writes && (fn == MB_WRITE_SINGLE_COIL || fn == MB_WRITE_MULTIPLE_COILS), "only coil writes call");
    check(map_state.availability != GPIO_AWAY, "no call while wrenlink is away");
    check(r.value == 0 || r.value == 1, "a bit is set");
    r.len = map_answer_set(out, &req, r.value == 1);
  }
  if (r.action == MAP_SILENT) return;
  check_answer(out, r.len, &req);
  if (out[7] & 0x80) {
    check(out[8] >= MB_EX_ILLEGAL_FUNCTION && out[8] <= MB_EX_DEVICE_FAILURE, "exception 1 to 4");
    if (write && !map_cfg.writes) check(out[8] == MB_EX_ILLEGAL_FUNCTION, "writes off: exception 1");
  } else {
    check(!write || map_cfg.writes, "no write answered while writes are off");
  }
}

void answer(const uint8_t *frame, size_t len) {
  through_map(frame, len);
  check(len >= 8 && len <= MB_FRAME_MAX, "frame size");
  mb_request req;
  uint8_t code = mb_request_decode(frame, len, &req);
  check(code == MB_EX_NONE || code == MB_EX_ILLEGAL_FUNCTION || code == MB_EX_ILLEGAL_VALUE, "decode result");
  uint8_t out[MB_FRAME_MAX];
  if (code != MB_EX_NONE) {
    check_answer(out, mb_answer_exception(out, &req, code), &req);
    return;
  }
  static const char *const objects[] = {"vendor", "product", "1.0"};
  size_t n = 0;
  switch (req.function) {
    case MB_READ_COILS:
    case MB_READ_DISCRETE_INPUTS:
      n = mb_answer_bits(out, &req, some_bit, nullptr);
      check(out[8] == (req.quantity + 7) / 8, "bit byte count");
      break;
    case MB_READ_HOLDING_REGISTERS:
    case MB_READ_INPUT_REGISTERS:
      n = mb_answer_registers(out, &req, some_register, nullptr);
      check(out[8] == req.quantity * 2, "register byte count");
      break;
    case MB_WRITE_MULTIPLE_COILS: {
      unsigned ones = 0;
      for (uint16_t i = 0; i < req.quantity; i++) ones += static_cast<unsigned>(mb_request_bit(&req, i));
      check(ones <= req.quantity, "written bits");
      n = mb_answer_write(out, &req);
      break;
    }
    case MB_WRITE_MULTIPLE_REGISTERS:
      for (uint16_t i = 0; i < req.quantity; i++) (void)mb_request_register(&req, i);
      n = mb_answer_write(out, &req);
      break;
    case MB_WRITE_SINGLE_COIL:
    case MB_WRITE_SINGLE_REGISTER:
      n = mb_answer_write(out, &req);
      check(n == len && memcmp(out, frame, len) == 0, "single write echoed");
      break;
    case MB_ENCAPSULATED:
      n = mb_answer_device_id(out, &req, objects, 3);
      break;
    default:
      check(false, "unknown function decoded");
  }
  check_answer(out, n, &req);
}

struct cut {
  size_t ends[1024];  // end offsets of the frames found, in order
  size_t count;
  bool not_modbus;
  size_t stop;  // bytes consumed when the cut stopped
};

void whole_cut(const uint8_t *data, size_t size, cut *c) {
  size_t at = 0;
  for (;;) {
    size_t len = 0;
    mb_split_result r = mb_frame_split(data + at, size - at, &len);
    if (r != MB_FRAME) {
      c->not_modbus = r == MB_NOT_MODBUS;
      break;
    }
    answer(data + at, len);
    at += len;
    if (c->count < 1024) c->ends[c->count++] = at;
  }
  c->stop = at;
}

// As the server reads: into a buffer of two whole frames, taking frames
// from its front after every read.
void chunked_cut(const uint8_t *data, size_t size, size_t chunk, cut *c) {
  uint8_t buf[2 * MB_FRAME_MAX];
  size_t have = 0, fed = 0, consumed = 0;
  while (fed < size || have) {
    size_t n = size - fed;
    if (n > chunk) n = chunk;
    if (n > sizeof buf - have) n = sizeof buf - have;
    memcpy(buf + have, data + fed, n);
    have += n;
    fed += n;
    for (;;) {
      size_t len = 0;
      mb_split_result r = mb_frame_split(buf, have, &len);
      if (r == MB_NOT_MODBUS) {
        c->not_modbus = true;
        c->stop = consumed;
        return;
      }
      if (r == MB_NEED_MORE) break;
      consumed += len;
      if (c->count < 1024) c->ends[c->count++] = consumed;
      memmove(buf, buf + len, have - len);
      have -= len;
    }
    check(have < sizeof buf, "a full buffer always holds a frame");
    if (fed == size) break;
  }
  c->stop = consumed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  size_t chunk = data[0] % 64 + 1;
  data++;
  size--;
  // The map's settings and state: writes, unit id 1 or 7, availability,
  // output value.
  uint8_t mode = size ? data[0] : 0;
  map_cfg.writes = mode & 1;
  map_cfg.unit_id = mode & 2 ? 7 : 1;
  gpio_state_init(&map_state);
  map_state.availability = static_cast<gpio_availability>((mode >> 2) % 3);
  map_state.output = mode >> 4 & 1;
  map_state.input = mode >> 5 & 1;
  map_state.revert_at_ms = mode & 0x40 ? 200000 : 0;
  map_conn.timeout = 0;
  static cut whole, chunked;
  memset(&whole, 0, sizeof whole);
  memset(&chunked, 0, sizeof chunked);
  whole_cut(data, size, &whole);
  chunked_cut(data, size, chunk, &chunked);
  check(whole.count == chunked.count && memcmp(whole.ends, chunked.ends, whole.count * sizeof(size_t)) == 0,
        "both cuts find the same frames");
  check(whole.stop == chunked.stop, "both cuts stop at the same byte");
  // A stream cut short in the middle of a frame is only not yet whole,
  // unless its header already says it is not Modbus.
  check(whole.not_modbus == chunked.not_modbus, "both cuts agree on not Modbus");
  return 0;
}
