#include "modbus_frame.h"

#include <string.h>

namespace {

constexpr uint16_t READ_BITS_MAX = 2000;
constexpr uint16_t READ_REGISTERS_MAX = 125;
constexpr uint16_t WRITE_BITS_MAX = 1968;
constexpr uint16_t WRITE_REGISTERS_MAX = 123;
constexpr uint8_t DEVICE_ID_CONFORMITY = 0x81;  // basic, stream and individual access

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

void put16(uint8_t *p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

// The header of an answer with a PDU of pdu_len bytes; the PDU goes at out + 7.
size_t finish(uint8_t *out, const mb_request *req, size_t pdu_len) {
  put16(out, req->transaction);
  put16(out + 2, 0);
  put16(out + 4, static_cast<uint16_t>(pdu_len + 1));
  out[6] = req->unit;
  return MB_HEADER_SIZE + pdu_len;
}

uint8_t decode_read(const uint8_t *pdu, size_t len, uint16_t limit, mb_request *req) {
  if (len != 5) return MB_EX_ILLEGAL_VALUE;
  req->address = be16(pdu + 1);
  req->quantity = be16(pdu + 3);
  if (req->quantity < 1 || req->quantity > limit) return MB_EX_ILLEGAL_VALUE;
  return MB_EX_NONE;
}

uint8_t decode_write_multiple(const uint8_t *pdu, size_t len, bool bits, mb_request *req) {
  if (len < 6) return MB_EX_ILLEGAL_VALUE;
  req->address = be16(pdu + 1);
  req->quantity = be16(pdu + 3);
  uint8_t byte_count = pdu[5];
  uint16_t limit = bits ? WRITE_BITS_MAX : WRITE_REGISTERS_MAX;
  if (req->quantity < 1 || req->quantity > limit) return MB_EX_ILLEGAL_VALUE;
  size_t want = bits ? (req->quantity + 7u) / 8u : req->quantity * 2u;
  if (byte_count != want || len != 6 + want) return MB_EX_ILLEGAL_VALUE;
  req->data = pdu + 6;
  return MB_EX_NONE;
}

}  // namespace

mb_split_result mb_frame_split(const uint8_t *buf, size_t len, size_t *frame_len) {
  // Refuse as early as the bytes allow: a peer that is not speaking Modbus
  // is not kept waiting for bytes that would never make a frame.
  if (len >= 4 && be16(buf + 2) != 0) return MB_NOT_MODBUS;
  if (len < 6) return MB_NEED_MORE;
  uint16_t length = be16(buf + 4);
  if (length < 2 || length > MB_PDU_MAX + 1) return MB_NOT_MODBUS;
  size_t whole = 6u + length;
  if (len < whole) return MB_NEED_MORE;
  *frame_len = whole;
  return MB_FRAME;
}

uint8_t mb_request_decode(const uint8_t *frame, size_t frame_len, mb_request *req) {
  memset(req, 0, sizeof *req);
  req->transaction = be16(frame);
  req->unit = frame[6];
  req->function = frame[7];
  const uint8_t *pdu = frame + MB_HEADER_SIZE;
  size_t len = frame_len - MB_HEADER_SIZE;
  switch (req->function) {
    case MB_READ_COILS:
    case MB_READ_DISCRETE_INPUTS:
      return decode_read(pdu, len, READ_BITS_MAX, req);
    case MB_READ_HOLDING_REGISTERS:
    case MB_READ_INPUT_REGISTERS:
      return decode_read(pdu, len, READ_REGISTERS_MAX, req);
    case MB_WRITE_SINGLE_COIL:
    case MB_WRITE_SINGLE_REGISTER: {
      if (len != 5) return MB_EX_ILLEGAL_VALUE;
      req->address = be16(pdu + 1);
      req->quantity = 1;
      uint16_t v = be16(pdu + 3);
      if (req->function == MB_WRITE_SINGLE_REGISTER) {
        req->value = v;
        return MB_EX_NONE;
      }
      if (v != 0xFF00 && v != 0x0000) return MB_EX_ILLEGAL_VALUE;
      req->value = v ? 1 : 0;
      return MB_EX_NONE;
    }
    case MB_WRITE_MULTIPLE_COILS:
      return decode_write_multiple(pdu, len, true, req);
    case MB_WRITE_MULTIPLE_REGISTERS:
      return decode_write_multiple(pdu, len, false, req);
    case MB_ENCAPSULATED:
      // Only device identification is served behind this code.
      if (len < 2 || pdu[1] != MB_MEI_DEVICE_ID) return MB_EX_ILLEGAL_FUNCTION;
      if (len != 4) return MB_EX_ILLEGAL_VALUE;
      req->read_code = pdu[2];
      req->object_id = pdu[3];
      if (req->read_code < 1 || req->read_code > 4) return MB_EX_ILLEGAL_VALUE;
      return MB_EX_NONE;
    default:
      return MB_EX_ILLEGAL_FUNCTION;
  }
}

size_t mb_answer_exception(uint8_t *out, const mb_request *req, uint8_t code) {
  uint8_t *pdu = out + MB_HEADER_SIZE;
  pdu[0] = static_cast<uint8_t>(req->function | 0x80);
  pdu[1] = code;
  return finish(out, req, 2);
}

size_t mb_answer_bits(uint8_t *out, const mb_request *req, int (*bit)(void *ctx, uint16_t address), void *ctx) {
  uint8_t *pdu = out + MB_HEADER_SIZE;
  size_t bytes = (req->quantity + 7u) / 8u;
  pdu[0] = req->function;
  pdu[1] = static_cast<uint8_t>(bytes);
  memset(pdu + 2, 0, bytes);
  for (uint16_t i = 0; i < req->quantity; i++)
    if (bit(ctx, static_cast<uint16_t>(req->address + i)))
      pdu[2 + i / 8] = static_cast<uint8_t>(pdu[2 + i / 8] | 1u << (i % 8));
  return finish(out, req, 2 + bytes);
}

size_t mb_answer_registers(uint8_t *out, const mb_request *req, uint16_t (*reg)(void *ctx, uint16_t address),
                           void *ctx) {
  uint8_t *pdu = out + MB_HEADER_SIZE;
  pdu[0] = req->function;
  pdu[1] = static_cast<uint8_t>(req->quantity * 2u);
  for (uint16_t i = 0; i < req->quantity; i++)
    put16(pdu + 2 + 2 * i, reg(ctx, static_cast<uint16_t>(req->address + i)));
  return finish(out, req, 2 + req->quantity * 2u);
}

size_t mb_answer_write(uint8_t *out, const mb_request *req) {
  uint8_t *pdu = out + MB_HEADER_SIZE;
  pdu[0] = req->function;
  put16(pdu + 1, req->address);
  switch (req->function) {
    case MB_WRITE_SINGLE_COIL:
      put16(pdu + 3, req->value ? 0xFF00 : 0x0000);
      break;
    case MB_WRITE_SINGLE_REGISTER:
      put16(pdu + 3, req->value);
      break;
    default:
      put16(pdu + 3, req->quantity);
      break;
  }
  return finish(out, req, 5);
}

size_t mb_answer_device_id(uint8_t *out, const mb_request *req, const char *const *objects, size_t count) {
  uint8_t *pdu = out + MB_HEADER_SIZE;
  uint8_t first = req->object_id;
  uint8_t last = static_cast<uint8_t>(count - 1);
  if (req->read_code == 4) {
    if (first >= count) return mb_answer_exception(out, req, MB_EX_ILLEGAL_ADDRESS);
    last = first;
  } else if (first >= count) {
    // A stream that names an object this server lacks starts at the first.
    first = 0;
  }
  pdu[0] = MB_ENCAPSULATED;
  pdu[1] = MB_MEI_DEVICE_ID;
  pdu[2] = req->read_code;
  pdu[3] = DEVICE_ID_CONFORMITY;
  pdu[4] = 0;  // no more follows: everything fits in one answer
  pdu[5] = 0;  // next object id
  pdu[6] = 0;  // number of objects, counted below
  size_t at = 7;
  for (unsigned id = first; id <= last && at + 2 <= MB_PDU_MAX; id++) {
    size_t room = MB_PDU_MAX - at - 2;
    size_t n = strlen(objects[id]);
    if (n > room) n = room;
    pdu[at] = static_cast<uint8_t>(id);
    pdu[at + 1] = static_cast<uint8_t>(n);
    memcpy(pdu + at + 2, objects[id], n);
    at += 2 + n;
    pdu[6]++;
  }
  return finish(out, req, at);
}

int mb_request_bit(const mb_request *req, uint16_t i) { return req->data[i / 8] >> (i % 8) & 1; }

uint16_t mb_request_register(const mb_request *req, uint16_t i) { return be16(req->data + 2 * i); }

size_t mb_frame_write(uint8_t *out, uint16_t transaction, uint8_t unit, const uint8_t *pdu, size_t pdu_len) {
  if (pdu_len < 1 || pdu_len > MB_PDU_MAX) return 0;
  put16(out, transaction);
  put16(out + 2, 0);
  put16(out + 4, static_cast<uint16_t>(pdu_len + 1));
  out[6] = unit;
  memcpy(out + MB_HEADER_SIZE, pdu, pdu_len);
  return MB_HEADER_SIZE + pdu_len;
}
