// A private simulated GPIO chip for one test: a state file in a fresh
// temporary directory, named to the simulator through GPIOSIM_STATE while
// the chip is exposed (the code under test, and every process the test
// starts, then reach this chip and no other). Header only: its users link
// gpiosim_control themselves.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "gpiosim_control.h"

namespace test_support {

class sim_chip {
 public:
  explicit sim_chip(const std::string &prefix = "gpiosim-test") : dir_(make_dir(prefix)), control_(dir_ + "/state") {}

  ~sim_chip() {
    hide();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  sim_chip(const sim_chip &) = delete;
  sim_chip &operator=(const sim_chip &) = delete;

  // Names the chip through GPIOSIM_STATE, or stops naming it.
  void expose() { setenv("GPIOSIM_STATE", control_.state_file().c_str(), 1); }
  void hide() { unsetenv("GPIOSIM_STATE"); }

  const std::string &dir() const { return dir_; }
  gpiosim::control &control() { return control_; }

 private:
  static std::string make_dir(const std::string &prefix) {
    std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    return tmpl;
  }

  std::string dir_;
  gpiosim::control control_;
};

}  // namespace test_support
