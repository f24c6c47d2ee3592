// The Modbus TCP frame: the 7-byte MBAP header (transaction id, protocol id 0,
// length, unit id) and the PDU behind it (function code and data, at most
// 253 bytes). Splitting a byte stream into frames, decoding a request with
// the protocol's own checks (function, then quantity, byte count and coil
// value), and writing answers. Pure: no I/O, no allocation, no state.
#pragma once

#include <stddef.h>
#include <stdint.h>

constexpr size_t MB_HEADER_SIZE = 7;  // MBAP header, unit id included
constexpr size_t MB_PDU_MAX = 253;
constexpr size_t MB_FRAME_MAX = 260;  // header + largest PDU

// Function codes this server knows.
enum : uint8_t {
  MB_READ_COILS = 0x01,
  MB_READ_DISCRETE_INPUTS = 0x02,
  MB_READ_HOLDING_REGISTERS = 0x03,
  MB_READ_INPUT_REGISTERS = 0x04,
  MB_WRITE_SINGLE_COIL = 0x05,
  MB_WRITE_SINGLE_REGISTER = 0x06,
  MB_WRITE_MULTIPLE_COILS = 0x0F,
  MB_WRITE_MULTIPLE_REGISTERS = 0x10,
  MB_ENCAPSULATED = 0x2B,  // with MEI type 0x0E: read device identification
};
constexpr uint8_t MB_MEI_DEVICE_ID = 0x0E;

// Exception codes.
enum : uint8_t {
  MB_EX_NONE = 0,
  MB_EX_ILLEGAL_FUNCTION = 1,
  MB_EX_ILLEGAL_ADDRESS = 2,
  MB_EX_ILLEGAL_VALUE = 3,
  MB_EX_DEVICE_FAILURE = 4,
};

enum mb_split_result {
  MB_NEED_MORE,   // the bytes so far begin a frame that is not whole yet
  MB_FRAME,       // a whole frame of *frame_len bytes starts the buffer
  MB_NOT_MODBUS,  // protocol id not 0 or length under 2 or over 254
};

// Looks at the start of a received byte stream.
mb_split_result mb_frame_split(const uint8_t *buf, size_t len, size_t *frame_len);

// One decoded request. Fields a function does not use stay 0.
struct mb_request {
  uint16_t transaction;
  uint8_t unit;
  uint8_t function;
  uint16_t address;     // start address, or the single address written
  uint16_t quantity;    // count of bits or registers; 1 for single writes
  uint16_t value;       // single coil (0 or 1) or single register value
  const uint8_t *data;  // written bits (packed LSB first) or big-endian registers
  uint8_t read_code;    // device identification: 1 basic, 2 regular, 3 extended, 4 one object
  uint8_t object_id;
};

// Decodes one whole frame (as mb_frame_split found it). Returns MB_EX_NONE,
// or the exception the protocol asks for: ILLEGAL_FUNCTION for a code this
// server does not serve, ILLEGAL_VALUE for a quantity out of its limits, a
// byte count that does not match, a coil value other than 0xFF00/0x0000 or a
// PDU of the wrong length. The header fields are filled in either case, and
// req->function holds the function code as received.
uint8_t mb_request_decode(const uint8_t *frame, size_t frame_len, mb_request *req);

// Answer writers: each fills out (room for MB_FRAME_MAX bytes) with a whole
// frame for req and returns its length.
size_t mb_answer_exception(uint8_t *out, const mb_request *req, uint8_t code);
// Bits (coils or discrete inputs): bit(ctx, address) for each of the request's.
size_t mb_answer_bits(uint8_t *out, const mb_request *req, int (*bit)(void *ctx, uint16_t address), void *ctx);
size_t mb_answer_registers(uint8_t *out, const mb_request *req, uint16_t (*reg)(void *ctx, uint16_t address),
                           void *ctx);
// Single writes echo the request; multiple writes answer start and quantity.
size_t mb_answer_write(uint8_t *out, const mb_request *req);

// Device identification objects, id 0 upwards (vendor, product code,
// revision), all basic. Texts longer than fits are cut.
size_t mb_answer_device_id(uint8_t *out, const mb_request *req, const char *const *objects, size_t count);

// The written bit at index i (0-based from req->address) of a multiple-coil
// write, and the written register at index i of a multiple-register write.
int mb_request_bit(const mb_request *req, uint16_t i);
uint16_t mb_request_register(const mb_request *req, uint16_t i);

// Request writers for tests, tools and the benchmark: a whole frame for the
// PDU given, returning its length (0 when the PDU is over MB_PDU_MAX).
size_t mb_frame_write(uint8_t *out, uint16_t transaction, uint8_t unit, const uint8_t *pdu, size_t pdu_len);
