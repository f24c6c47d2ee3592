// The Modbus TCP frame codec: splitting a stream, decoding requests with the
// protocol's checks, and the answers byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modbus_frame.h"
#include "wire_bytes.h"

namespace {

using wire::bytes;
using wire::from_hex;
using wire::to_hex;

// Uses the codec's own writer, so a header mistake shared by writer and reader would not show
// through this helper alone; the tests with headers spelled out in hex pin the layout. The PDU "01
// 0000 0001" has 5 bytes and gives a 12-byte frame.
bytes frame_of(const std::string &pdu_hex, uint16_t tid = 0x1234, uint8_t unit = 1) {
  bytes pdu = from_hex(pdu_hex);
  bytes out(MB_FRAME_MAX);
  out.resize(mb_frame_write(out.data(), tid, unit, pdu.data(), pdu.size()));
  return out;
}

// frame_len is compared only in the rows that want MB_FRAME.
struct split_case {
  const char *name;
  const char *hex;
  mb_split_result want;
  size_t frame_len;
};

// A stream is refused as soon as the bytes at hand rule it out: the protocol id at four bytes, the
// length at six. The length field counts what follows it, so a frame is 6 + length bytes: length 2
// gives 8, length 6 gives 12. Length 1 is refused even with its byte present, as it leaves no room
// for a function code. In the last row 15 bytes are given and 12 reported, which leaves the next
// request's 3 bytes in the stream.
TEST(ModbusFrameSplit, Table) {
  const split_case cases[] = {
      {"empty", "", MB_NEED_MORE, 0},
      {"three bytes", "0001 00", MB_NEED_MORE, 0},
      {"protocol id 1 seen at four bytes", "0001 0001", MB_NOT_MODBUS, 0},
      {"protocol id 0x100", "0001 0100 0006", MB_NOT_MODBUS, 0},
      {"five bytes", "0001 0000 00", MB_NEED_MORE, 0},
      {"length 0", "0001 0000 0000", MB_NOT_MODBUS, 0},
      {"length 1", "0001 0000 0001 01", MB_NOT_MODBUS, 0},
      {"length 255", "0001 0000 00ff", MB_NOT_MODBUS, 0},
      {"length 2 whole", "0001 0000 0002 0107", MB_FRAME, 8},
      {"header only", "0001 0000 0006 01", MB_NEED_MORE, 0},
      {"one byte short", "0001 0000 0006 0102 0000 00", MB_NEED_MORE, 0},
      {"whole", "0001 0000 0006 0102 0000 0001", MB_FRAME, 12},
      {"whole and the next begun", "0001 0000 0006 0102 0000 0001 0002 00", MB_FRAME, 12},
  };
  for (const auto &c : cases) {
    bytes b = from_hex(c.hex);
    size_t len = 0;
    EXPECT_EQ(mb_frame_split(b.data(), b.size(), &len), c.want) << c.name;
    if (c.want == MB_FRAME) {
      EXPECT_EQ(len, c.frame_len) << c.name;
    }
  }
}

// 6 + 254 = 260 bytes is the upper edge; length 255 is refused in the table above. The zeros after
// the header include function code 0, so splitting does not judge the PDU: that is left to the
// decoder.
TEST(ModbusFrameSplit, LongestFrameIsTaken) {
  bytes b(MB_FRAME_MAX, 0);
  b[5] = 254;  // length: unit id and a 253-byte PDU
  size_t len = 0;
  EXPECT_EQ(mb_frame_split(b.data(), b.size() - 1, &len), MB_NEED_MORE);
  ASSERT_EQ(mb_frame_split(b.data(), b.size(), &len), MB_FRAME);
  EXPECT_EQ(len, MB_FRAME_MAX);
}

// address and quantity are also compared in refused rows with a nonzero quantity, value only in
// accepted ones.
struct decode_case {
  const char *name;
  const char *pdu;
  uint8_t want;
  uint16_t address, quantity, value;
};

// The limits are tried on both sides: 2000 and 2001 bits, 125 and 126 registers. For multiple
// writes the byte count must fit the quantity and the bytes must be there: 9 coils need (9 + 7) /
// 8 = 2 bytes, so count 1 is refused, and so is count 2 with one byte following. The 1968-coil row
// has a fitting count, 0xf6 = 246, and fails because no data follows. A function or MEI type that
// is not served gives the illegal function code, a malformed request of a served one the illegal
// value code.
TEST(ModbusFrameDecode, Table) {
  const decode_case cases[] = {
      {"read coils", "01 0000 0001", MB_EX_NONE, 0, 1, 0},
      {"read coils 2000", "01 0003 07d0", MB_EX_NONE, 3, 2000, 0},
      {"read coils 2001", "01 0000 07d1", MB_EX_ILLEGAL_VALUE, 0, 2001, 0},
      {"read coils 0", "01 0000 0000", MB_EX_ILLEGAL_VALUE, 0, 0, 0},
      {"read coils short", "01 0000 00", MB_EX_ILLEGAL_VALUE, 0, 0, 0},
      {"read coils long", "01 0000 0001 00", MB_EX_ILLEGAL_VALUE, 0, 0, 0},
      {"read inputs", "02 0000 0001", MB_EX_NONE, 0, 1, 0},
      {"read inputs 2001", "02 0000 07d1", MB_EX_ILLEGAL_VALUE, 0, 2001, 0},
      {"read holding 125", "03 0001 007d", MB_EX_NONE, 1, 125, 0},
      {"read holding 126", "03 0001 007e", MB_EX_ILLEGAL_VALUE, 1, 126, 0},
      {"read input registers", "04 0000 000c", MB_EX_NONE, 0, 12, 0},
      {"read input registers 0", "04 0000 0000", MB_EX_ILLEGAL_VALUE, 0, 0, 0},
      {"write coil on", "05 0000 ff00", MB_EX_NONE, 0, 1, 1},
      {"write coil off", "05 0000 0000", MB_EX_NONE, 0, 1, 0},
      {"write coil 0x0001", "05 0000 0001", MB_EX_ILLEGAL_VALUE, 0, 1, 0},
      {"write coil 0xffff", "05 0000 ffff", MB_EX_ILLEGAL_VALUE, 0, 1, 0},
      {"write register", "06 0001 abcd", MB_EX_NONE, 1, 1, 0xabcd},
      {"write register short", "06 0001 ab", MB_EX_ILLEGAL_VALUE, 1, 0, 0},
      {"write coils 9", "0f 0000 0009 02 ff01", MB_EX_NONE, 0, 9, 0},
      {"write coils count short", "0f 0000 0009 01 ff", MB_EX_ILLEGAL_VALUE, 0, 9, 0},
      {"write coils bytes missing", "0f 0000 0009 02 ff", MB_EX_ILLEGAL_VALUE, 0, 9, 0},
      {"write coils 1968", "0f 0000 07b0 f6", MB_EX_ILLEGAL_VALUE, 0, 1968, 0},
      {"write coils 1969", "0f 0000 07b1 f7", MB_EX_ILLEGAL_VALUE, 0, 1969, 0},
      {"write registers 2", "10 0000 0002 04 0001 0002", MB_EX_NONE, 0, 2, 0},
      {"write registers count odd", "10 0000 0002 03 0001 00", MB_EX_ILLEGAL_VALUE, 0, 2, 0},
      {"write registers 124", "10 0000 007c f8", MB_EX_ILLEGAL_VALUE, 0, 124, 0},
      {"write registers 0", "10 0000 0000 00", MB_EX_ILLEGAL_VALUE, 0, 0, 0},
      {"device id basic", "2b 0e 01 00", MB_EX_NONE, 0, 0, 0},
      {"device id code 5", "2b 0e 05 00", MB_EX_ILLEGAL_VALUE, 0, 0, 0},
      {"device id code 0", "2b 0e 00 00", MB_EX_ILLEGAL_VALUE, 0, 0, 0},
      {"device id short", "2b 0e 01", MB_EX_ILLEGAL_VALUE, 0, 0, 0},
      {"other MEI type", "2b 0d 01 00", MB_EX_ILLEGAL_FUNCTION, 0, 0, 0},
      {"MEI type missing", "2b", MB_EX_ILLEGAL_FUNCTION, 0, 0, 0},
      {"read exception status", "07", MB_EX_ILLEGAL_FUNCTION, 0, 0, 0},
      {"diagnostics", "08 0000 0000", MB_EX_ILLEGAL_FUNCTION, 0, 0, 0},
      {"mask write register", "16 0000 ffff 0000", MB_EX_ILLEGAL_FUNCTION, 0, 0, 0},
      {"read/write registers", "17 0000 0001 0000 0001 02 0000", MB_EX_ILLEGAL_FUNCTION, 0, 0, 0},
      {"function 0", "00", MB_EX_ILLEGAL_FUNCTION, 0, 0, 0},
      {"exception code as request", "81 01", MB_EX_ILLEGAL_FUNCTION, 0, 0, 0},
  };
  for (const auto &c : cases) {
    bytes f = frame_of(c.pdu, 0xbeef, 7);
    mb_request req;
    EXPECT_EQ(mb_request_decode(f.data(), f.size(), &req), c.want) << c.name;
    // Transaction, unit and function must be filled in for refused requests too, because the
    // exception answer is built from the same mb_request.
    EXPECT_EQ(req.transaction, 0xbeef) << c.name;
    EXPECT_EQ(req.unit, 7) << c.name;
    // Byte 7 is the function code, the first byte after the 7-byte header.
    EXPECT_EQ(req.function, f[7]) << c.name;
    // A refused row with quantity 0 leaves both fields unchecked, as in "write register short",
    // where the request ends early.
    if (c.want == MB_EX_NONE || c.quantity) {
      EXPECT_EQ(req.address, c.address) << c.name;
      EXPECT_EQ(req.quantity, c.quantity) << c.name;
    }
    if (c.want == MB_EX_NONE) {
      EXPECT_EQ(req.value, c.value) << c.name;
    }
  }
}

// Quantity 0x000a takes 10 of the 16 bits sent. 0xa5 read from its lowest bit gives 10100101, and
// the two lowest bits of 0x02 add 01.
TEST(ModbusFrameDecode, WrittenBitsAndRegisters) {
  bytes f = frame_of("0f 0000 000a 02 a5 02");
  mb_request req;
  ASSERT_EQ(mb_request_decode(f.data(), f.size(), &req), MB_EX_NONE);
  std::string bits;
  for (uint16_t i = 0; i < req.quantity; i++) bits += char('0' + mb_request_bit(&req, i));
  EXPECT_EQ(bits, "1010010101");  // LSB first

  f = frame_of("10 0000 0002 04 0041 8937");
  ASSERT_EQ(mb_request_decode(f.data(), f.size(), &req), MB_EX_NONE);
  EXPECT_EQ(mb_request_register(&req, 0), 0x0041);
  EXPECT_EQ(mb_request_register(&req, 1), 0x8937);
}

// Expected values pass through here as well, which evens out the spacing of the hex literals. The
// length given with them must match the literal, since bytes beyond it are not compared.
std::string answer_hex(const bytes &out, size_t len) { return to_hex(bytes(out.begin(), out.begin() + len)); }

int pattern_bit(void *, uint16_t a) { return a % 3 == 0; }
// The value carries its address, so an answer shows which registers were asked for.
uint16_t address_reg(void *, uint16_t a) { return static_cast<uint16_t>(0x1000 + a); }

// One mb_request is decoded again for each answer, so the order matters: an answer is always built
// from the latest decode.
TEST(ModbusFrameAnswer, ByteForByte) {
  bytes out(MB_FRAME_MAX);
  mb_request req;
  bytes f = frame_of("01 0000 000a", 0x0102, 0xff);
  ASSERT_EQ(mb_request_decode(f.data(), f.size(), &req), MB_EX_NONE);
  // Coils 0, 3, 6, 9 set: 0b01001001, then 0b10, padded with zeros.
  EXPECT_EQ(answer_hex(out, mb_answer_bits(out.data(), &req, pattern_bit, nullptr)),
            answer_hex(from_hex("0102 0000 0005 ff01 0249 02"), 11));

  // Starts at address 2 to show that the callback gets the register address and not an index from
  // 0: the data is 0x1002, 0x1003.
  f = frame_of("04 0002 0002", 0xfffe, 1);
  ASSERT_EQ(mb_request_decode(f.data(), f.size(), &req), MB_EX_NONE);
  EXPECT_EQ(answer_hex(out, mb_answer_registers(out.data(), &req, address_reg, nullptr)),
            answer_hex(from_hex("fffe 0000 0007 0104 0410 0210 03"), 13));

  // Still the request for function 04: the exception sets the top bit, 0x84, and adds the code.
  // Unit, function and code make length 3.
  EXPECT_EQ(answer_hex(out, mb_answer_exception(out.data(), &req, MB_EX_ILLEGAL_ADDRESS)),
            answer_hex(from_hex("fffe 0000 0003 0184 02"), 9));

  // Single writes are answered with the request itself, so the whole frame is compared with f.
  f = frame_of("05 0000 ff00", 9, 0);
  ASSERT_EQ(mb_request_decode(f.data(), f.size(), &req), MB_EX_NONE);
  EXPECT_EQ(answer_hex(out, mb_answer_write(out.data(), &req)), to_hex(f));

  f = frame_of("06 0001 0030", 9, 1);
  ASSERT_EQ(mb_request_decode(f.data(), f.size(), &req), MB_EX_NONE);
  EXPECT_EQ(answer_hex(out, mb_answer_write(out.data(), &req)), to_hex(f));

  // Multiple writes are answered with address and quantity only, so the byte count and data of the
  // request must not come back.
  f = frame_of("10 0000 0002 04 0000 001e", 10, 1);
  ASSERT_EQ(mb_request_decode(f.data(), f.size(), &req), MB_EX_NONE);
  EXPECT_EQ(answer_hex(out, mb_answer_write(out.data(), &req)),
            answer_hex(from_hex("000a 0000 0006 0110 0000 0002"), 12));

  f = frame_of("0f 0000 0001 01 01", 11, 1);
  ASSERT_EQ(mb_request_decode(f.data(), f.size(), &req), MB_EX_NONE);
  EXPECT_EQ(answer_hex(out, mb_answer_write(out.data(), &req)),
            answer_hex(from_hex("000b 0000 0006 010f 0000 0001"), 12));
}

struct device_id_case {
  const char *name;
  const char *pdu;
  const char *answer_pdu;
};

// After the fixed part come the number of objects and, for each, its id, length and text: "0002
// 6162" is object 0, 2 bytes, "ab". A stream from an id that does not exist starts again at object
// 0, but code 4 asks for one object, so there an unknown id is an exception, 0x2b with the top bit
// set. That request still decodes without error, because only the answering side knows how many
// objects there are.
TEST(ModbusFrameAnswer, DeviceIdentification) {
  const char *const objects[] = {"ab", "c", "1.0"};
  const device_id_case cases[] = {
      {"basic stream", "2b 0e 01 00", "2b 0e 01 81 00 00 03 0002 6162 0101 63 0203 312e 30"},
      {"stream from object 1", "2b 0e 01 01", "2b 0e 01 81 00 00 02 0101 63 0203 312e 30"},
      {"stream from an unknown object starts over", "2b 0e 01 09",
       "2b 0e 01 81 00 00 03 0002 6162 0101 63 0203 312e 30"},
      {"regular stream", "2b 0e 02 00", "2b 0e 02 81 00 00 03 0002 6162 0101 63 0203 312e 30"},
      {"one object", "2b 0e 04 02", "2b 0e 04 81 00 00 01 0203 312e 30"},
      {"one unknown object", "2b 0e 04 03", "ab 02"},
  };
  bytes out(MB_FRAME_MAX);
  for (const auto &c : cases) {
    bytes f = frame_of(c.pdu, 5, 1);
    mb_request req;
    ASSERT_EQ(mb_request_decode(f.data(), f.size(), &req), MB_EX_NONE) << c.name;
    EXPECT_EQ(answer_hex(out, mb_answer_device_id(out.data(), &req, objects, 3)), to_hex(frame_of(c.answer_pdu, 5, 1)))
        << c.name;
  }
}

// One 300-byte text is already more than a 253-byte PDU holds. The result must fill the frame
// exactly and still split as one whole frame, so the header's length has to match the shortened
// text.
TEST(ModbusFrameAnswer, LongDeviceTextsAreCutToOneFrame) {
  std::string big(300, 'x');
  const char *const objects[] = {big.c_str(), big.c_str(), big.c_str()};
  bytes out(MB_FRAME_MAX);
  bytes f = frame_of("2b 0e 01 00");
  mb_request req;
  ASSERT_EQ(mb_request_decode(f.data(), f.size(), &req), MB_EX_NONE);
  size_t len = mb_answer_device_id(out.data(), &req, objects, 3);
  EXPECT_EQ(len, MB_FRAME_MAX);
  size_t frame_len = 0;
  EXPECT_EQ(mb_frame_split(out.data(), len, &frame_len), MB_FRAME);
  EXPECT_EQ(frame_len, len);
}

TEST(ModbusFrameWrite, RefusesPduOverTheLimit) {
  // The 8 spare bytes keep a writer that wrongly accepts the 254-byte PDU within the buffer, so
  // the mistake shows as a return value.
  bytes pdu(MB_PDU_MAX + 1, 1), out(MB_FRAME_MAX + 8);
  EXPECT_EQ(mb_frame_write(out.data(), 1, 1, pdu.data(), pdu.size()), 0u);
  EXPECT_EQ(mb_frame_write(out.data(), 1, 1, pdu.data(), 0), 0u);
  EXPECT_EQ(mb_frame_write(out.data(), 1, 1, pdu.data(), MB_PDU_MAX), MB_FRAME_MAX);
}

}  // namespace
