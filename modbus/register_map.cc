/*
 * Carries out one Modbus request against the GPIO state record and the connection's timeout
 * register. Reads go through small callbacks that share a read_ctx and are handed to the answer
 * builders. A coil write does not touch the output here: it is either answered at once or handed
 * back as MAP_SET_OUTPUT, and the caller then builds the answer with map_answer_set from the same
 * mb_request. A timeout written to the holding registers waits in the session until the next coil
 * write takes it.
 */
#include "register_map.h"

namespace {

// now_ms is fixed for the whole request, so both words of a time value are worked out for the same
// moment.
struct read_ctx {
  const gpio_state *st;
  const map_session *session;
  int64_t now_ms;
};

// The default case is pair 5, addresses 10 and 11, because the range check in map_request stops
// anything higher.
uint32_t input_pair(const read_ctx *c, uint16_t pair) {
  const gpio_state *s = c->st;
  switch (pair) {
    case 0:
      return gpio_state_revert_in(s, c->now_ms);
    case 1:
      return s->cause;
    case 2:
      return s->input_changes;
    case 3:
      return s->output_changes;
    case 4:
      return s->availability;
    default:
      return gpio_state_uptime(s, c->now_ms);
  }
}

// Even addresses give the high word, odd ones the low: 0x00012345 reads as 0x0001 at address 0 and
// 0x2345 at address 1.
uint16_t word_of(uint32_t v, uint16_t address) { return static_cast<uint16_t>(address % 2 ? v : v >> 16); }

uint16_t input_register(void *ctx, uint16_t address) {
  auto *c = static_cast<read_ctx *>(ctx);
  return word_of(input_pair(c, static_cast<uint16_t>(address / 2)), address);
}

uint16_t holding_register(void *ctx, uint16_t address) {
  return word_of(static_cast<read_ctx *>(ctx)->session->timeout, address);
}

int coil(void *ctx, uint16_t) { return static_cast<read_ctx *>(ctx)->st->output; }
int discrete_input(void *ctx, uint16_t) { return static_cast<read_ctx *>(ctx)->st->input; }

bool is_write(uint8_t function) {
  return function == MB_WRITE_SINGLE_COIL || function == MB_WRITE_SINGLE_REGISTER ||
         function == MB_WRITE_MULTIPLE_COILS || function == MB_WRITE_MULTIPLE_REGISTERS;
}

// A function without a table gets 0, so a request for one or more addresses fails the range check.
uint16_t table_size(uint8_t function) {
  switch (function) {
    case MB_READ_COILS:
    case MB_WRITE_SINGLE_COIL:
    case MB_WRITE_MULTIPLE_COILS:
      return MAP_COILS;
    case MB_READ_DISCRETE_INPUTS:
      return MAP_DISCRETE_INPUTS;
    case MB_READ_HOLDING_REGISTERS:
    case MB_WRITE_SINGLE_REGISTER:
    case MB_WRITE_MULTIPLE_REGISTERS:
      return MAP_HOLDING_REGISTERS;
    case MB_READ_INPUT_REGISTERS:
      return MAP_INPUT_REGISTERS;
    default:
      return 0;
  }
}

map_result answer(size_t len) { return map_result{MAP_ANSWER, len, 0, 0}; }

map_result write_registers(map_session *session, const mb_request *req, uint8_t *out) {
  // Starts from the stored value so that writing one register leaves the other half alone. Writing
  // 1 and 0x86A0 to both gives 0x000186A0, 100000 seconds.
  uint32_t t = session->timeout;
  for (uint16_t i = 0; i < req->quantity; i++) {
    uint16_t a = static_cast<uint16_t>(req->address + i);
    uint16_t v = req->function == MB_WRITE_SINGLE_REGISTER ? req->value : mb_request_register(req, i);
    t = a == 0 ? (t & 0xFFFFu) | static_cast<uint32_t>(v) << 16 : (t & 0xFFFF0000u) | v;
  }
  // A timeout the output cannot take is refused whole, the registers kept.
  if (t > MAP_TIMEOUT_MAX) return answer(mb_answer_exception(out, req, MB_EX_ILLEGAL_VALUE));
  // The limit holds for the combined value after each request: with a high word of 65, the low
  // word may be at most 35127.
  session->timeout = t;
  return answer(mb_answer_write(out, req));
}

// With the state live and the output at 1, writing 1 without a timeout is answered straight away.
// Writing 1 with a timeout of 60 is passed on as value 1, timeout 60, so that the revert gets
// armed.
map_result write_coil(const gpio_state *st, map_session *session, const mb_request *req, uint8_t *out) {
  int value = req->function == MB_WRITE_SINGLE_COIL ? req->value : mb_request_bit(req, 0);
  // The timeout serves this write, whatever becomes of it.
  uint32_t timeout = session->timeout;
  session->timeout = 0;
  if (st->availability == GPIO_AWAY) return answer(mb_answer_exception(out, req, MB_EX_DEVICE_FAILURE));
  // Masters that write every coil on every poll must not cancel a revert
  // that an SMS armed: the same value without a timeout changes nothing.
  // Only a state followed by events is known to be current.
  if (st->availability == GPIO_LIVE && value == st->output && timeout == 0) return answer(mb_answer_write(out, req));
  return map_result{MAP_SET_OUTPUT, 0, value, timeout};
}

}  // namespace

map_result map_request(const map_config *cfg, const gpio_state *st, map_session *session, const uint8_t *frame,
                       size_t frame_len, int64_t now_ms, mb_request *req, uint8_t *out) {
  uint8_t code = mb_request_decode(frame, frame_len, req);
  // Checked before the decoder's code is looked at, so a malformed request for another unit stays
  // unanswered too. This relies on req->unit being filled even when decoding reports an exception.
  if (req->unit != cfg->unit_id && req->unit != 0xFF && req->unit != 0) return map_result{MAP_SILENT, 0, 0, 0};
  // With writes off, a write gets the illegal function answer even if its values are also wrong.
  if (code == MB_EX_ILLEGAL_FUNCTION || (is_write(req->function) && !cfg->writes))
    return answer(mb_answer_exception(out, req, MB_EX_ILLEGAL_FUNCTION));
  if (code != MB_EX_NONE) return answer(mb_answer_exception(out, req, code));
  // Has to come before the range check, since table_size gives 0 for this function.
  if (req->function == MB_ENCAPSULATED) return answer(mb_answer_device_id(out, req, cfg->device_id, 3));
  // The sum is taken in 32 bits and cannot wrap: address 65535 with quantity 2 makes 65537 and is
  // refused.
  if (static_cast<uint32_t>(req->address) + req->quantity > table_size(req->function))
    return answer(mb_answer_exception(out, req, MB_EX_ILLEGAL_ADDRESS));

  read_ctx ctx{st, session, now_ms};
  switch (req->function) {
    case MB_READ_COILS:
      return answer(mb_answer_bits(out, req, coil, &ctx));
    case MB_READ_DISCRETE_INPUTS:
      return answer(mb_answer_bits(out, req, discrete_input, &ctx));
    case MB_READ_HOLDING_REGISTERS:
      return answer(mb_answer_registers(out, req, holding_register, &ctx));
    case MB_READ_INPUT_REGISTERS:
      return answer(mb_answer_registers(out, req, input_register, &ctx));
    case MB_WRITE_SINGLE_REGISTER:
    case MB_WRITE_MULTIPLE_REGISTERS:
      return write_registers(session, req, out);
    default:
      // Only the two coil writes get this far; functions without a table were answered above.
      return write_coil(st, session, req, out);
  }
}

size_t map_answer_set(uint8_t *out, const mb_request *req, bool ok) {
  return ok ? mb_answer_write(out, req) : mb_answer_exception(out, req, MB_EX_DEVICE_FAILURE);
}
