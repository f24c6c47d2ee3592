// The password check should take the same time wherever a guess first
// differs and whatever the password's length: compare the rows of one run.
#include <benchmark/benchmark.h>

#include <string>

#include "sms_password.h"

namespace {

const std::string LONG_SECRET = "Kq7!" + std::string(60, 'x');  // 64 characters

void check(benchmark::State &state, const std::string &secret, const std::string &guess) {
  sms_password_set(secret.data(), secret.size());
  const std::string text = guess + " DO 1 60";
  const char *command = nullptr;
  for (auto _ : state) {
    benchmark::DoNotOptimize(sms_password_check(text.c_str(), &command));
    benchmark::ClobberMemory();
  }
  sms_password_clear();
}

void right(benchmark::State &s) { check(s, LONG_SECRET, LONG_SECRET); }
std::string with_byte(size_t at, char c) {
  std::string s = LONG_SECRET;
  s[at] = c;
  return s;
}

void wrong_first_byte(benchmark::State &s) { check(s, LONG_SECRET, with_byte(0, 'X')); }
void wrong_last_byte(benchmark::State &s) { check(s, LONG_SECRET, with_byte(63, 'X')); }
void short_guess(benchmark::State &s) { check(s, LONG_SECRET, "Kq7!"); }
void short_secret_same_guess(benchmark::State &s) { check(s, "Kq7!", LONG_SECRET); }

}  // namespace

BENCHMARK(right);
BENCHMARK(wrong_first_byte);
BENCHMARK(wrong_last_byte);
BENCHMARK(short_guess);
BENCHMARK(short_secret_same_guess);
BENCHMARK_MAIN();
