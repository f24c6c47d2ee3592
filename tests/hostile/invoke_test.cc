// Malformed, oversized and misdirected calls delivered through the bus to
// the daemons' own methods. Each must be answered (or refused by the bus)
// without harm, and a well-behaved client must be served right after.
#include <functional>
#include <random>

#include "daemons.h"

namespace hostile {
namespace {

using bustest::attr;
using bustest::attr_str;
using bustest::attr_u32;
using bustest::bm_int32;
using bustest::cat;
using bustest::frame;
using namespace std::chrono_literals;

enum class target { DIO, GPIO, IPSEC, UNKNOWN };

struct invoke_case {
  const char *name;
  target to;
  std::string method;
  std::optional<bytes> data;  // the DATA attribute's payload; none: no DATA
  int32_t status;             // expected STATUS
  int do_after = -1;          // DO once the call is done; -1: unchanged
  // When set, makes the whole frame instead of method and data.
  std::function<bytes(uint16_t seq, uint32_t object)> raw = nullptr;
};

// A TABLE (or ARRAY) nested `depth` deep, built in one pass: each level is a
// 4-byte header and a 4-byte empty name.
bytes nested(size_t depth, uint8_t type) {
  bytes b;
  b.reserve(depth * 8);
  for (size_t level = 0; level < depth; level++) {
    uint32_t len = static_cast<uint32_t>(8 * (depth - level));
    bustest::put_be32(b, 0x80000000u | static_cast<uint32_t>(type) << 24 | len);
    bustest::put_be32(b, 0);
  }
  return b;
}

// SMS arguments of which the caller's INVOKE body (method "ubus_dio_method")
// is exactly body_len bytes: msg is "DO 1" padded with spaces.
bytes sms_with_body(size_t body_len) {
  // body header, OBJID, METHOD "ubus_dio_method", DATA header
  const size_t fixed = 4 + 8 + 20 + 4;
  const bytes number = bm_str("number", "");
  const size_t msg_attr = body_len - fixed - number.size();
  const size_t msg_len = msg_attr - 12 - 1;  // attribute and name headers, NUL
  bytes data = cat({bm_str("msg", "DO 1" + std::string(msg_len - 4, ' ')), number});
  if (fixed + data.size() != body_len) abort();  // a size that cannot be made exactly
  return data;
}

// Junk of the given size that is not a valid attribute list: random bytes.
bytes junk(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  bytes b(n);
  for (uint8_t &x : b) x = static_cast<uint8_t>(rng());
  return b;
}

const bytes NUMBER = bm_str("number", "");  // no recipient: no spool file, no pause
// The bus adds the caller's user and group (24 bytes for root) to the INVOKE
// it forwards; the owner's library takes bodies up to the limit.
constexpr size_t FORWARD_GROWTH = 24;

const invoke_case cases[] = {
    // Fields missing, mistyped or malformed: refused by the handler.
    {"NoDataAttribute", target::DIO, "ubus_dio_method", std::nullopt, 2},
    {"EmptyData", target::DIO, "ubus_dio_method", bytes{}, 2},
    {"OnlyMsg", target::DIO, "ubus_dio_method", bm_str("msg", "DO 1"), 2},
    {"OnlyNumber", target::DIO, "ubus_dio_method", NUMBER, 2},
    {"MsgAsInteger", target::DIO, "ubus_dio_method", cat({bm_int32("msg", 1), NUMBER}), 2},
    {"MsgAsArray", target::DIO, "ubus_dio_method", cat({bm(T_ARRAY, "msg", bm_str("", "DO 1")), NUMBER}), 2},
    {"MsgAsTable", target::DIO, "ubus_dio_method", cat({bm(T_TABLE, "msg", bm_str("x", "DO 1")), NUMBER}), 2},
    {"NumberAsInt64", target::DIO, "ubus_dio_method", cat({bm_str("msg", "DO 1"), bm(T_INT64, "number", bytes(8, 1))}),
     2},
    {"MsgNotNulTerminated", target::DIO, "ubus_dio_method", cat({bm(T_STRING, "msg", text("DO 1")), NUMBER}), 2},
    {"EmptyStringValue", target::DIO, "ubus_dio_method", cat({bm(T_STRING, "msg", {}), NUMBER}), 2},
    {"Int32OfThreeBytes", target::DIO, "ubus_dio_method",
     cat({bm(T_INT32, "x", {1, 2, 3}), bm_str("msg", "DO 1"), NUMBER}), 2},
    {"TypeBeyondDouble", target::DIO, "ubus_dio_method", cat({bm(0x1f, "x", {}), bm_str("msg", "DO 1"), NUMBER}), 2},
    {"NameRunsPastAttribute", target::DIO, "ubus_dio_method",
     cat({bustest::from_hex("8300000c ffff6d73 67000000"), bm_str("msg", "DO 1"), NUMBER}), 2},
    {"NameWithoutNul", target::DIO, "ubus_dio_method",
     cat({bustest::from_hex("8300000c 00036d73 67ff4100"), bm_str("msg", "DO 1"), NUMBER}), 2},
    {"LyingLengthFirst", target::DIO, "ubus_dio_method",
     cat({bustest::from_hex("83ffffff 00036d73 67000000"), bm_str("msg", "DO 1"), NUMBER}), 2},
    {"LengthBelowHeaderFirst", target::DIO, "ubus_dio_method",
     cat({bustest::from_hex("83000002"), bm_str("msg", "DO 1"), NUMBER}), 2},
    {"MsgInsideNestedTable", target::DIO, "ubus_dio_method",
     cat({bm(T_TABLE, "t", cat({bm_str("msg", "DO 1"), NUMBER}))}), 2},
    {"DeeplyNestedMsg", target::DIO, "ubus_dio_method", cat({bm(T_TABLE, "msg", nested(60000, T_TABLE)), NUMBER}), 2},

    // Well formed enough to be served: the command runs.
    {"FieldsAfterDeepNesting", target::DIO, "ubus_dio_method",
     cat({nested(100000, T_TABLE), nested(20000, T_ARRAY), bm_str("msg", "DO 1"), NUMBER}), 0, 1},
    {"LyingLengthAfterFields", target::DIO, "ubus_dio_method",
     cat({bm_str("msg", "DO 1"), NUMBER, bustest::from_hex("83ffffff 00036d73 67000000")}), 0, 1},
    {"UnnamedAttributeSkipped", target::DIO, "ubus_dio_method",
     cat({attr(T_STRING, text(std::string("DO 0\0", 5))), bm_str("msg", "DO 1"), NUMBER}), 0, 1},
    {"DuplicateMsgFirstWins", target::DIO, "ubus_dio_method",
     cat({bm_str("msg", "DO 1"), bm_str("msg", "DO 0"), NUMBER}), 0, 1},
    // The second number would be spooled (and pause the daemon) if it won.
    {"DuplicateNumberFirstWins", target::DIO, "ubus_dio_method",
     cat({bm_str("msg", "DO 1"), NUMBER, bm_str("number", "+100")}), 0, 1},
    {"EmbeddedNul", target::DIO, "ubus_dio_method", cat({bm_str("msg", std::string("DO 1\0DO 0", 9)), NUMBER}), 0,
     1},
    {"FormatDirectives", target::DIO, "ubus_dio_method", cat({bm_str("msg", "%s%n%x%n%s DO 1"), NUMBER}), 0},
    {"ControlAndHighBytes", target::DIO, "ubus_dio_method",
     cat({bm_str("msg", "\x01\x02\x1b[2J\x7f\x80\xfe\xff DO 1\r\n\t"), NUMBER}), 0},
    {"HugeRandomMsg", target::DIO, "ubus_dio_method",
     cat({bm(T_STRING, "msg", [] {
            bytes b = junk(900000, 1);
            for (uint8_t &x : b) x = x ? x : 'z';
            b.back() = 0;
            return b;
          }()),
          NUMBER}),
     0},
    {"TimeoutFarTooLong", target::DIO, "ubus_dio_method", cat({bm_str("msg", "DO 1 99999999999999999999"), NUMBER}),
     0},
    // The largest call the bus can still hand over, and one past it.
    {"LargestDeliverableCall", target::DIO, "ubus_dio_method", sms_with_body(MAX_MSGLEN - FORWARD_GROWTH), 0, 1},
    {"CallTooLargeToForward", target::DIO, "ubus_dio_method", sms_with_body(MAX_MSGLEN), 2},

    // Methods and objects that do not exist, method names the bus refuses.
    {"UnknownMethod", target::DIO, "nope", sms_args("DO 1", ""), 3},
    {"EmptyMethodName", target::DIO, "", sms_args("DO 1", ""), 3},
    {"OtherObjectsMethod", target::DIO, "status", bytes{}, 3},
    {"SmsMethodOnGpio", target::GPIO, "ubus_dio_method", sms_args("DO 1", ""), 3},
    {"UnknownMethodOnIpsec", target::IPSEC, "restart", bytes{}, 3},
    {"UnknownObject", target::UNKNOWN, "status", bytes{}, 4},
    {"MethodNotNulTerminated", target::DIO, "", sms_args("DO 1", ""), 2,
     -1,
     [](uint16_t seq, uint32_t object) {
       return frame(M_INVOKE, seq, object,
                    cat({attr_u32(A_OBJID, object), attr(A_METHOD, text("ubus_dio_method")),
                         attr(A_DATA, sms_args("DO 1", ""))}));
     }},
    {"NoMethod", target::DIO, "", sms_args("DO 1", ""), 2, -1,
     [](uint16_t seq, uint32_t object) {
       return frame(M_INVOKE, seq, object, cat({attr_u32(A_OBJID, object), attr(A_DATA, sms_args("DO 1", ""))}));
     }},

    // Methods without arguments ignore whatever comes with the call.
    {"GpioNoData", target::GPIO, "status", std::nullopt, 2},
    {"GpioJunkData", target::GPIO, "status", junk(4000, 2), 0},
    {"GpioLyingData", target::GPIO, "status", bustest::from_hex("82ffffff 0000 0000 85000003"), 0},
    {"GpioHugeData", target::GPIO, "status", junk(MAX_MSGLEN - 100, 3), 0},
    {"GpioNoReplyFlag", target::GPIO, "status", std::nullopt, 0, -1,
     [](uint16_t seq, uint32_t object) {
       return frame(M_INVOKE, seq, object,
                    cat({attr_u32(A_OBJID, object), attr_str(A_METHOD, "status"), attr(A_DATA, {}),
                         attr(A_NO_REPLY, {1})}));
     }},
    {"IpsecJunkData", target::IPSEC, "status", junk(4000, 4), 0},
    {"IpsecHugeData", target::IPSEC, "status", nested(120000, T_TABLE), 0},
};

uint32_t object_of(const Daemons &d, target t) {
  switch (t) {
    case target::DIO:
      return d.dio_id();
    case target::GPIO:
      return d.gpio_id();
    case target::IPSEC:
      return d.ipsec_id();
    case target::UNKNOWN:
      break;
  }
  uint32_t id = 0x600d1d;  // an id no object here has
  while (id == d.dio_id() || id == d.gpio_id() || id == d.ipsec_id()) id++;
  return id;
}

// All cases against one set of daemons, one after the other: what a case
// leaves behind meets the next.
TEST_F(Daemons, HostileCallsAreAnsweredAndDaemonsKeepServing) {
  for (const invoke_case &c : cases) {
    SCOPED_TRACE(c.name);
    // Start from the other level, so that a change shows.
    if (c.do_after >= 0) set_output(1 - c.do_after);
    int before = output_level();
    size_t spooled = spool_files().size();

    raw_client cl = client();
    uint32_t object = object_of(*this, c.to);
    const uint16_t seq = 0x1234;
    cl.send(c.raw ? c.raw(seq, object) : invoke_frame(seq, object, c.method, c.data));
    reply r = read_reply(cl, seq);
    EXPECT_EQ(r.status, c.status);

    if (r.status == 0) {
      bytes want = c.to == target::DIO    ? bm_str("status", DIO_ACK)
                   : c.to == target::GPIO ? gpio_answer(di_, do_)
                                          : bm_str("message", IPSEC_STATUS_TEXT);
      EXPECT_EQ(r.data, std::vector<bytes>{want});
    } else {
      EXPECT_TRUE(r.data.empty());
    }
    int after = c.do_after >= 0 ? c.do_after : before;
    EXPECT_EQ(output_level(), after);
    do_ = after;
    EXPECT_EQ(spool_files().size(), spooled) << "nothing is spooled for no recipient";
    expect_served();
    if (HasFailure()) return;  // later cases would only repeat what broke
  }
}

// The number list is cut at 1023 characters before it is split: a mebibyte of
// one number gives one spool file, after one pause.
// A number far longer than the spooler takes is refused whole: a cut one
// would be a number nobody sent or checked.
TEST_F(Daemons, HugeNumberIsRefusedWhole) {
  std::string number(MAX_MSGLEN - 1000, '7');
  raw_client cl = client();
  reply r = call(cl, 9, dio_id_, "ubus_dio_method", sms_args("get dio status", number));
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(spool_files().empty());
}

// Random attribute lists, often with lying lengths, as the arguments of every
// method: each call gets its STATUS, the argument-less methods their normal
// answer.
TEST_F(Daemons, RandomArgumentsToEveryMethod) {
  std::mt19937 rng(0x5eed);
  auto rnd = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
  const char *names[] = {"msg", "number", "", "x", "msgx", "numbe"};
  const char *texts[] = {"DO 1", "DO 0", "get dio status", "do 7", "", "DO", "DO 1 x"};

  std::function<bytes(int)> attrs = [&](int depth) {
    bytes out;
    int n = static_cast<int>(rnd(5));
    for (int i = 0; i < n; i++) {
      std::string name = names[rnd(6)];
      uint8_t type = static_cast<uint8_t>(rnd(10) == 0 ? rnd(128) : rnd(9));
      bytes value;
      if ((type == T_TABLE || type == T_ARRAY) && depth < 4) {
        value = attrs(depth + 1);
      } else if (type == T_STRING && name != "number") {
        value = text(texts[rnd(7)]);
        if (rnd(5)) value.push_back(0);
      } else if (type == T_STRING) {
        value = {0};  // no recipient: never a pause
      } else {
        value.resize(rnd(12));
        for (uint8_t &b : value) b = static_cast<uint8_t>(rng());
      }
      bytes a = bm(type, name, value);
      if (rnd(6) == 0) a[0] &= 0x7f;  // not extended
      if (rnd(8) == 0) {              // a lying length
        uint32_t len = rnd(3) == 0 ? rnd(8) : rng() & 0xffffff;
        a[1] = static_cast<uint8_t>(len >> 16);
        a[2] = static_cast<uint8_t>(len >> 8);
        a[3] = static_cast<uint8_t>(len);
      }
      if (rnd(10) == 0 && a.size() > 4) a.resize(4 + rnd(static_cast<uint32_t>(a.size() - 4)));  // cut short
      out.insert(out.end(), a.begin(), a.end());
    }
    return out;
  };

  raw_client cl = client();
  struct {
    uint32_t object;
    const char *method;
    int rounds;
  } const targets[] = {{dio_id_, "ubus_dio_method", 600}, {gpio_id_, "status", 300}, {ipsec_id_, "status", 60}};
  uint16_t seq = 0;
  for (const auto &t : targets) {
    for (int round = 0; round < t.rounds; round++) {
      bytes data = attrs(0);
      reply r = call(cl, ++seq, t.object, t.method, data);
      ASSERT_NE(r.status, -1) << t.method << " round " << round << ": no answer to " << bustest::to_hex(data);
      if (t.object == dio_id_) {
        ASSERT_TRUE(r.status == 0 || r.status == 2) << r.status;
      } else {
        ASSERT_EQ(r.status, 0);
        ASSERT_EQ(r.data.size(), 1u);
      }
    }
  }
  EXPECT_TRUE(spool_files().empty());
  do_ = output_level();
  expect_served();
}

// A zero timeout never reverts the output: it must not hold a timer (and its
// descriptor) for ever, or enough such commands leave no timer for a later
// command that asks for one.
TEST_F(Daemons, ZeroTimeoutsDoNotUseUpTheTimers) {
  raw_client cl = client();
  for (int i = 0; i < 1100; i++) {
    reply r =
        call(cl, static_cast<uint16_t>(i + 1), dio_id_, "ubus_dio_method", sms_args(i % 2 ? "DO 0 0" : "DO 1 0", ""));
    ASSERT_EQ(r.status, 0) << i;
  }
  EXPECT_EQ(output_level(), 0);
  EXPECT_LT(test_support::list_dir("/proc/" + std::to_string(wrenlink_->pid()) + "/fd").size(), 64u);

  reply r = call(cl, 0x7000, dio_id_, "ubus_dio_method", sms_args("DO 1 1", ""));
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(sim_.wait_until([](const gpiosim::chip_status &s) { return s.line[2].logical == 0; }, 20s))
      << "the one-second timer never reverted the output";
  EXPECT_NE(wrenlink_->wait_out("Toggling DO"), std::string::npos);
}

}  // namespace
}  // namespace hostile
