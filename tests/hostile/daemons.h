// The bus daemon, wrenlink (on the simulated GPIO chip) and sablewatch (on a
// stand-in ipsec tool) running together at their fixed paths, for tests in
// which hostile peers on the bus go after all three. Every test program runs
// in a private mount namespace (tests/support/in_namespace.sh).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bus_harness.h"
#include "gpiosim_control.h"
#include "sim_chip.h"
#include "subprocess.h"

namespace hostile {

using bustest::bytes;
using bustest::msg;
using bustest::raw_client;
using bustest::read_result;
using std::chrono::milliseconds;

constexpr const char *SOCKET = "/var/run/ubus/ubus.sock";
constexpr const char *SPOOL = "/var/spool/sms/outgoing";

// Message types and attribute ids on the wire.
constexpr uint8_t M_HELLO = 0, M_STATUS = 1, M_DATA = 2, M_PING = 3, M_LOOKUP = 4, M_INVOKE = 5, M_ADD_OBJECT = 6;
constexpr uint8_t A_STATUS = 1, A_OBJPATH = 2, A_OBJID = 3, A_METHOD = 4, A_SIGNATURE = 6, A_DATA = 7, A_NO_REPLY = 10;
// blobmsg types.
constexpr uint8_t T_UNSPEC = 0, T_ARRAY = 1, T_TABLE = 2, T_STRING = 3, T_INT64 = 4, T_INT32 = 5, T_INT16 = 6,
                  T_INT8 = 7, T_DOUBLE = 8;
constexpr uint32_t MAX_MSGLEN = 1048576;

// What the stand-in ipsec tool prints for "ipsec status".
extern const std::string IPSEC_STATUS_TEXT;
extern const char *const DIO_ACK;  // wrenlink's acknowledgement of an SMS

// A blobmsg attribute of any type with a raw value (padded).
bytes bm(uint8_t type, const std::string &name, const bytes &value);
bytes bm_str(const std::string &name, const std::string &value);  // NUL added
bytes text(const std::string &s);                                 // the bytes of s, no NUL

// An INVOKE frame; no DATA attribute when data is nullopt.
bytes invoke_frame(uint16_t seq, uint32_t object, const std::string &method, const std::optional<bytes> &data);

// The answer to one call: the DATA payloads (of the DATA attribute) and the
// status; status -1 when no STATUS came before the deadline or the link broke.
struct reply {
  std::vector<bytes> data;
  int32_t status = -1;
};
// Reads until the STATUS with this seq; other messages are skipped.
reply read_reply(raw_client &c, uint16_t seq, milliseconds deadline = bustest::DEADLINE);
reply call(raw_client &c, uint16_t seq, uint32_t object, const std::string &method, const std::optional<bytes> &data,
           milliseconds deadline = bustest::DEADLINE);
// The object id, 0 when the bus does not know the path.
uint32_t lookup(raw_client &c, const std::string &path);

bytes gpio_answer(int di, int do_value);
bytes sms_args(const std::string &msg, const std::string &number);

class Daemons : public ::testing::Test {
 public:
  uint32_t gpio_id() const { return gpio_id_; }
  uint32_t dio_id() const { return dio_id_; }
  uint32_t ipsec_id() const { return ipsec_id_; }

 protected:
  Daemons();
  void SetUp() override;
  void TearDown() override;

  raw_client client();  // connected, HELLO taken
  // A well-behaved client is served by all three, with the right answers,
  // by the objects registered at the start (no daemon lost its link).
  void expect_served();
  // Drives DO through a well-formed SMS that spools nothing; waits until
  // "gpio" "status" reports it.
  void set_output(int value);
  // Logical output level on the simulated chip.
  int output_level();
  std::vector<std::string> spool_files();
  void clear_spool();

  test_support::sim_chip chip_{"wl-gpiosim"};
  const std::string state_file_ = chip_.control().state_file();
  gpiosim::control &sim_ = chip_.control();
  std::string tool_dir_;
  std::unique_ptr<test_support::process> bus_, wrenlink_, sablewatch_;
  uint32_t gpio_id_ = 0, dio_id_ = 0, ipsec_id_ = 0;
  int di_ = 1, do_ = 0;  // what "gpio" "status" must report once settled
};

}  // namespace hostile
