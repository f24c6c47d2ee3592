// A private simulated chip per test (tests/support/sim_chip.h), named to the
// simulator through GPIOSIM_STATE while the test runs.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "sim_chip.h"

class sim_fixture : public ::testing::Test {
 protected:
  void SetUp() override { chip_.expose(); }
  void TearDown() override { chip_.hide(); }

  const std::string &dir() const { return chip_.dir(); }

 private:
  test_support::sim_chip chip_;

 protected:
  gpiosim::control &sim = chip_.control();
};
