// Test names for a table of cases: each case's `name` with every character
// that GoogleTest does not allow in a test name turned into '_'.
//   INSTANTIATE_TEST_SUITE_P(rows, suite, ::testing::ValuesIn(cases), test_support::case_name());
#pragma once

#include <cctype>
#include <string>

namespace test_support {

struct case_name {
  template <typename Info>
  std::string operator()(const Info &info) const {
    std::string name = info.param.name;
    for (char &ch : name)
      if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
  }
};

}  // namespace test_support
