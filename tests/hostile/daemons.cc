#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "daemons.h"

namespace hostile {

using namespace std::chrono_literals;
using bustest::attr;
using bustest::attr_str;
using bustest::attr_u32;
using bustest::cat;
using bustest::frame;

const std::string IPSEC_STATUS_TEXT =
    "Security Associations (1 up, 0 connecting):\n"
    "office[3]: ESTABLISHED 12 minutes ago, 10.0.0.1[a]...10.0.0.2[b]\n";
const char *const DIO_ACK = "Request is being processed!";

namespace {

// Rounds up to a multiple of four: 5 becomes 8, and 8 stays 8.
size_t pad4(size_t n) { return (n + 3) & ~size_t{3}; }

void write_file(const std::string &path, const std::string &content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// mkdtemp() replaces the X's in place, so it needs the string's writable buffer.
std::string make_temp_dir(const char *prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
  if (!mkdtemp(tmpl.data())) abort();
  return tmpl;
}

}  // namespace

// Encodes one named blobmsg attribute: a 4-byte head, a 2-byte name length, the name with its NUL,
// padding, then the value. For name "msg" and a 3-byte value the name part is 2+3+1=6, padded to
// 8, so the value starts at byte 12 and the length is 15.
bytes bm(uint8_t type, const std::string &name, const bytes &value) {
  size_t hdr = pad4(2 + name.size() + 1);
  bytes b(4 + hdr, 0);
  b[4] = static_cast<uint8_t>(name.size() >> 8);
  b[5] = static_cast<uint8_t>(name.size());
  memcpy(&b[6], name.data(), name.size());
  b.insert(b.end(), value.begin(), value.end());
  // The length covers the head but not the trailing padding, so it is taken before the final
  // resize: 15 is written and 16 bytes are returned. It has the low 24 bits to itself; a larger
  // value would run into the type.
  uint32_t head = 0x80000000u | static_cast<uint32_t>(type & 0x7f) << 24 | static_cast<uint32_t>(b.size());
  for (int i = 0; i < 4; i++) b[i] = static_cast<uint8_t>(head >> (24 - 8 * i));
  b.resize(pad4(b.size()), 0);
  return b;
}

bytes text(const std::string &s) { return bytes(s.begin(), s.end()); }

bytes bm_str(const std::string &name, const std::string &value) {
  bytes v = text(value);
  // The terminating NUL is part of a string value and counts in its length.
  v.push_back(0);
  return bm(T_STRING, name, v);
}

bytes invoke_frame(uint16_t seq, uint32_t object, const std::string &method, const std::optional<bytes> &data) {
  bytes attrs = cat({attr_u32(A_OBJID, object), attr_str(A_METHOD, method)});
  // No value leaves the data attribute out altogether, while an empty one sends it with no
  // content. Callers can thus produce both forms.
  if (data) {
    bytes d = attr(A_DATA, *data);
    attrs.insert(attrs.end(), d.begin(), d.end());
  }
  return frame(M_INVOKE, seq, object, attrs);
}

// Gathers data messages until the status for this sequence number arrives. On a timeout or a
// failed read it returns what it has, with the status still at its initial value.
reply read_reply(raw_client &c, uint16_t seq, milliseconds deadline) {
  reply r;
  auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() < 0) left = 0ms;
    msg m;
    if (c.read(m, left) != read_result::MSG) return r;
    // Answers to other calls on the same connection are dropped, not kept for a later reader.
    if (m.seq != seq) continue;
    if (m.type == M_DATA) {
      // A data message without the attribute still adds an empty entry, so the number of messages
      // stays visible.
      r.data.push_back(m.find(A_DATA).value_or(bytes{}));
    } else if (m.type == M_STATUS) {
      auto st = m.find(A_STATUS);
      // A status that is missing or not four bytes long becomes -2, so that it cannot pass for
      // success.
      r.status = st && st->size() == 4 ? static_cast<int32_t>(bustest::be32(st->data())) : -2;
      return r;
    }
  }
}

reply call(raw_client &c, uint16_t seq, uint32_t object, const std::string &method, const std::optional<bytes> &data,
           milliseconds deadline) {
  c.send(invoke_frame(seq, object, method, data));
  return read_reply(c, seq, deadline);
}

// Returns 0 when no object has this path, which lets SetUp() poll until one appears.
uint32_t lookup(raw_client &c, const std::string &path) {
  auto replies = c.request(frame(M_LOOKUP, 0x4c4b, 0, attr_str(A_OBJPATH, path)));
  for (const msg &m : replies)
    if (m.type == M_DATA && m.find(A_OBJID)) return m.u32(A_OBJID);
  return 0;
}

// The order of the two fields matters, because expect_served() compares the encoded bytes.
bytes gpio_answer(int di, int do_value) {
  return cat({bustest::bm_int32("DI_value", di), bustest::bm_int32("DO_value", do_value)});
}

bytes sms_args(const std::string &msg, const std::string &number) {
  return cat({bm_str("msg", msg), bm_str("number", number)});
}

Daemons::Daemons() {}

void Daemons::SetUp() {
  ASSERT_EQ(access(SPOOL, W_OK), 0) << "run me through tests/support/in_namespace.sh";
  clear_spool();
  sim_.create_chip();

  bus_ = std::make_unique<test_support::process>(std::vector<std::string>{test_support::built(UBUSD_BIN)});
  struct stat st;
  ASSERT_TRUE(test_support::eventually([&] { return stat(SOCKET, &st) == 0; })) << "bus daemon did not start";

  wrenlink_ = std::make_unique<test_support::process>(
      std::vector<std::string>{test_support::built(WRENLINK_BIN)},
      std::map<std::string, std::string>{{"LD_PRELOAD", test_support::built(GPIOSIM_LIB)},
                                         {"GPIOSIM_STATE", state_file_}});
  ASSERT_NE(wrenlink_->wait_out("Add 'gpio' to ubus @"), std::string::npos)
      << "out: " << wrenlink_->out() << "\nerr: " << wrenlink_->err();

  tool_dir_ = make_temp_dir("hostile-ipsec");
  write_file(tool_dir_ + "/status.out", IPSEC_STATUS_TEXT);
  const char *path = getenv("PATH");
  sablewatch_ = std::make_unique<test_support::process>(
      std::vector<std::string>{test_support::built(SABLEWATCH_BIN)},
      std::map<std::string, std::string>{
          {"PATH", std::string(test_support::built(IPSEC_FIXTURE_DIR)) + ":" + (path ? path : "/usr/bin:/bin")},
          {"IPSEC_FIXTURE_DIR", tool_dir_}});

  raw_client c = client();
  ASSERT_TRUE(test_support::eventually([&] { return (ipsec_id_ = lookup(c, "ipsec-status")) != 0; }))
      << "ipsec-status never appeared; err: " << sablewatch_->err();
  gpio_id_ = lookup(c, "gpio");
  dio_id_ = lookup(c, "ubus_dio_obj");
  ASSERT_NE(gpio_id_, 0u);
  ASSERT_NE(dio_id_, 0u);
  // Both lines held and read at least once: the status is settled.
  ASSERT_TRUE(sim_.wait_until(
      [](const gpiosim::chip_status &s) {
        return s.line.size() > 3 && s.line[2].consumer == "sms_gpio" && s.line[3].consumer == "sms_gpio" &&
               s.line[3].gets > 0 && s.line[2].gets > 0;
      },
      20s));
  di_ = sim_.line(3).logical;
  do_ = sim_.line(2).logical;
  expect_served();
}

void Daemons::TearDown() {
  // expect_served() dereferences all three processes, so it runs only if all were started.
  if (bus_ && wrenlink_ && sablewatch_) expect_served();
  for (auto *p : {&wrenlink_, &sablewatch_}) {
    if (!*p) continue;
    const char *name = p == &wrenlink_ ? "wrenlink" : "sablewatch";
    (*p)->signal(SIGTERM);
    int status = (*p)->wait_exit(30s);
    EXPECT_EQ(status, 0) << name << " did not end cleanly; stderr:\n" << (*p)->err().substr(0, 20000);
    // Sanitizer reports that did not change the exit status still count.
    EXPECT_EQ((*p)->err().find("ERROR: "), std::string::npos) << name << ":\n" << (*p)->err().substr(0, 20000);
  }
  if (bus_) {
    bus_->signal(SIGTERM);
    EXPECT_EQ(bus_->wait_exit(30s), 0) << "bus daemon: " << bus_->err().substr(0, 20000);
  }
  unlink(state_file_.c_str());
  if (!tool_dir_.empty()) {
    // rmdir() removes only an empty directory.
    for (const std::string &f : test_support::list_dir(tool_dir_)) unlink((tool_dir_ + "/" + f).c_str());
    rmdir(tool_dir_.c_str());
  }
}

raw_client Daemons::client() {
  raw_client c;
  c.connect_hello(SOCKET);
  return c;
}

void Daemons::expect_served() {
  ASSERT_TRUE(bus_->running()) << "bus daemon died: " << bus_->err();
  ASSERT_TRUE(wrenlink_->running()) << "wrenlink died: " << wrenlink_->err();
  ASSERT_TRUE(sablewatch_->running()) << "sablewatch died: " << sablewatch_->err();
  raw_client c = client();
  // An id is assigned at registration, so a changed one reveals a restart or reconnect that the
  // checks above would miss.
  EXPECT_EQ(lookup(c, "gpio"), gpio_id_) << "wrenlink registered anew";
  EXPECT_EQ(lookup(c, "ubus_dio_obj"), dio_id_);
  EXPECT_EQ(lookup(c, "ipsec-status"), ipsec_id_) << "sablewatch registered anew";

  // The monitor refreshes the cache once a second: a change may take that
  // long. A call may also be dropped while the bus holds a full queue for the
  // daemon (it drops what does not fit): then it is made again.
  bytes want = gpio_answer(di_, do_);
  reply last;
  uint16_t seq = 0x5e00;
  bool right = test_support::eventually(
      [&] {
        // Each attempt takes a new sequence number, so a late answer to an earlier attempt is
        // skipped.
        last = call(c, ++seq, gpio_id_, "status", bytes{}, 5s);
        return last.status == 0 && last.data.size() == 1 && last.data[0] == want;
      },
      60s);
  EXPECT_TRUE(right) << "gpio status: " << last.status << " "
                     << (last.data.empty() ? "no data" : bustest::to_hex(last.data[0])) << " want "
                     << bustest::to_hex(want);

  reply ipsec = call(c, ++seq, ipsec_id_, "status", bytes{});
  EXPECT_EQ(ipsec.status, 0);
  EXPECT_EQ(ipsec.data, std::vector<bytes>{bm_str("message", IPSEC_STATUS_TEXT)});

  reply sms = call(c, ++seq, dio_id_, "ubus_dio_method", sms_args("get dio status", ""));
  EXPECT_EQ(sms.status, 0);
  EXPECT_EQ(sms.data, std::vector<bytes>{bm_str("status", DIO_ACK)});

  EXPECT_EQ(wrenlink_->out().find("Lost connection"), std::string::npos) << "wrenlink lost its bus link";
  EXPECT_EQ(sablewatch_->out().find("Lost connection"), std::string::npos) << "sablewatch lost its bus link";
}

void Daemons::set_output(int value) {
  raw_client c = client();
  reply r = call(c, 0x0d0, dio_id_, "ubus_dio_method", sms_args("DO " + std::to_string(value), ""));
  ASSERT_EQ(r.status, 0);
  // Recorded so that later expect_served() calls expect the new level. The check that follows does
  // not wait: the line must have changed by the time the call is answered.
  do_ = value;
  ASSERT_EQ(output_level(), value);
}

int Daemons::output_level() { return sim_.line(2).logical; }

std::vector<std::string> Daemons::spool_files() { return test_support::list_spool(SPOOL); }

void Daemons::clear_spool() {
  for (const std::string &f : spool_files()) unlink((std::string(SPOOL) + "/" + f).c_str());
}

}  // namespace hostile
