// The spool directory missing, read-only or full: the lost reply is reported,
// nothing half-written is left where the sending service looks, the daemon
// goes on serving, and replies flow again once the directory is usable.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "faults_fixture.h"

namespace faults {
namespace {

const std::string FILLER = std::string(SPOOL) + "/filler";

void remove_dir() { ASSERT_EQ(rmdir(SPOOL), 0) << strerror(errno); }
void restore_dir() { ASSERT_EQ(mkdir(SPOOL, 0755), 0) << strerror(errno); }

// A read-only bind of the directory onto itself: root writes through mode
// bits, not through a read-only mount.
void make_read_only() {
  ASSERT_EQ(mount(SPOOL, SPOOL, nullptr, MS_BIND, nullptr), 0) << strerror(errno);
  ASSERT_EQ(mount(nullptr, SPOOL, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0) << strerror(errno);
}
void make_writable() { ASSERT_EQ(mount(nullptr, SPOOL, nullptr, MS_BIND | MS_REMOUNT, nullptr), 0) << strerror(errno); }

// A small file system of its own over the directory, filled to the last
// block: a new file can still be created, but nothing written into it.
void fill_up() {
  ASSERT_EQ(mount("wl-full", SPOOL, "tmpfs", 0, "size=16k,mode=0755"), 0) << strerror(errno);
  int fd = open(FILLER.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  char block[4096];
  memset(block, 'f', sizeof block);
  while (write(fd, block, sizeof block) > 0) {}
  EXPECT_EQ(errno, ENOSPC);
  close(fd);
  struct statvfs fs;
  ASSERT_EQ(statvfs(SPOOL, &fs), 0);
  ASSERT_EQ(fs.f_bavail, 0u);
}
void free_space() { ASSERT_EQ(unlink(FILLER.c_str()), 0) << strerror(errno); }

struct spool_fault {
  const char *name;
  void (*make)();
  void (*mend)();
  std::vector<std::string> left;  // what the directory holds while broken
};

void PrintTo(const spool_fault &c, std::ostream *os) { *os << c.name; }

class SpoolDir : public FaultsTest, public ::testing::WithParamInterface<spool_fault> {};

TEST_P(SpoolDir, LostReplyIsReportedAndTheDaemonGoesOn) {
  const spool_fault &c = GetParam();
  start_daemon();
  wait_lines_requested();
  c.make();
  if (HasFatalFailure()) return;

  size_t from = daemon_->out().size();
  EXPECT_EQ(sms("DO 1", "+100").out, ACK);
  size_t end = daemon_->wait_out(" (no timeout)\n", from);
  ASSERT_NE(end, std::string::npos) << daemon_->out();
  std::string log = daemon_->out().substr(from, end - from);
  static const std::regex lost(
      "SET_DIO: pin='DO', value=1Processing SMS for: \\+100\n"
      "Sending to: \\+100\n"
      "Error creating file: /var/spool/sms/outgoing/sms_[0-9]+_0_[0-9]{1,3}\\.txt\n"
      " \\(no timeout\\)\n$");
  EXPECT_TRUE(std::regex_search(log, lost)) << log;
  EXPECT_EQ(test_support::list_dir(SPOOL), c.left) << "no partial or hidden temporary file";
  EXPECT_EQ(sim_.line(DO_LINE).phys, 0) << "the command is carried out all the same";
  EXPECT_TRUE(status_becomes(1, 1));

  c.mend();
  EXPECT_EQ(sms("DO 0", "+100").out, ACK);
  EXPECT_EQ(only_spool_content(), "To: +100\n\nDO Value 0 Set Successfully");
  EXPECT_TRUE(status_becomes(1, 0));
  EXPECT_EQ(stop_daemon(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, SpoolDir,
                         ::testing::Values(spool_fault{"Missing", remove_dir, restore_dir, {}},
                                           spool_fault{"ReadOnly", make_read_only, make_writable, {}},
                                           spool_fault{"Full", fill_up, free_space, {"filler"}}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace faults
