// Runs a program to its end and collects its standard output, standard error
// and exit status separately (test_support::run; link test_support).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "subprocess.h"

using process_result = test_support::run_result;

// A program still running after deadline_s seconds is killed (status -1), so
// a parse that wrongly falls through into a long-running daemon fails the
// test instead of hanging it.
inline process_result run_process(const std::string &program, const std::vector<std::string> &args,
                                  int deadline_s = 60) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return test_support::run(argv, {}, std::chrono::seconds(deadline_s));
}
