// A private simulated chip per test (a state file named by GPIOSIM_STATE),
// the daemon's line state reset around each test, and capture of what the
// code under test writes to standard output and standard error.
#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "dio_lines.h"
#include "fd_capture.h"
#include "gpiosim_control.h"
#include "sim_chip.h"
#include "timer_service.h"

namespace dio_test {

using namespace std::chrono_literals;

constexpr auto WAIT_LIMIT = 15s;

// Polls `pred` every few milliseconds until it holds or the limit passes.
inline bool eventually(const std::function<bool()> &pred, std::chrono::milliseconds limit = WAIT_LIMIT) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

using test_support::fd_capture;
using test_support::perror_line;

class DioFixture : public ::testing::Test {
 protected:
  void SetUp() override { chip_.expose(); }

  void TearDown() override {
    if (monitor_started_) {
      monitor_running = 0;
      pthread_join(monitor_, nullptr);
    }
    timer_service_stop();
    dio_lines_release();
    dio_cache.di_value = 0;
    dio_cache.do_value = 0;
    monitor_running = 1;
    dio_monitor_pause_us = 1000000;
    chip_.hide();
  }

  void start_monitor(useconds_t pause_us) {
    dio_monitor_pause_us = pause_us;
    ASSERT_EQ(pthread_create(&monitor_, nullptr, dio_monitor_thread, nullptr), 0);
    monitor_started_ = true;
  }

  // Clears the flag and joins the monitor; returns how long the join took.
  std::chrono::steady_clock::duration stop_monitor() {
    const auto cleared = std::chrono::steady_clock::now();
    monitor_running = 0;
    pthread_join(monitor_, nullptr);
    monitor_started_ = false;
    return std::chrono::steady_clock::now() - cleared;
  }

  // Opens the lines as the monitor would, keeping what it prints off the log.
  void open_lines() {
    fd_capture err(2);
    dio_lines_open();
    opened_stderr = err.text();
  }

  std::string opened_stderr;
  pthread_t monitor_{};
  bool monitor_started_ = false;

 private:
  test_support::sim_chip chip_{"wl-dio-test"};

 protected:
  gpiosim::control &sim = chip_.control();
};

}  // namespace dio_test
