// str_format against snprintf into a std::string, on texts like the ones the exchange builds.
#include <stdio.h>

#include <string>

#include "core/lock.h"
#include "core/str_format.h"
#include "ratio_reporter.h"

namespace {

// Formats a log line and a row of mixed numbers with str_format and with snprintf. The snprintf
// side goes through a stack buffer into a std::string, so that both sides end with a string
// object. In our format %s takes a `str` and %S a C string, where snprintf uses %s for both.
void BM_format_log_line_ours(benchmark::State& state) {
  str host("192.168.1.20");
  int port = 5060, code = 486;
  for (auto _ : state) {
    str out = str_format("SIP: response %d from %s:%d, call %S (%u bytes)", code, host, port,
                         "1-25480@h", 512u);
    benchmark::DoNotOptimize(out.block);
  }
}

void BM_format_log_line_ref(benchmark::State& state) {
  std::string host("192.168.1.20");
  int port = 5060, code = 486;
  for (auto _ : state) {
    char buffer[256];
    int n = snprintf(buffer, sizeof buffer, "SIP: response %d from %s:%d, call %s (%u bytes)", code,
                     host.c_str(), port, "1-25480@h", 512u);
    // snprintf returns the length of the full text even when it is cut, so the buffer has to stay
    // larger than the line, here 68 characters.
    std::string out(buffer, static_cast<size_t>(n));
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_format_numbers_ours(benchmark::State& state) {
  for (auto _ : state) {
    str out = str_format("%05d %d %u %-8d|%c", 42, -123456789, 4000000000u, 7, 'x');
    benchmark::DoNotOptimize(out.block);
  }
}

void BM_format_numbers_ref(benchmark::State& state) {
  for (auto _ : state) {
    char buffer[128];
    int n =
        snprintf(buffer, sizeof buffer, "%05d %d %u %-8d|%c", 42, -123456789, 4000000000u, 7, 'x');
    // The text is 38 characters long, below the 128-byte buffer.
    std::string out(buffer, static_cast<size_t>(n));
    benchmark::DoNotOptimize(out.data());
  }
}

}  // namespace

BENCHMARK(BM_format_log_line_ours);
BENCHMARK(BM_format_log_line_ref);
BENCHMARK(BM_format_numbers_ours);
BENCHMARK(BM_format_numbers_ref);

int main(int argc, char** argv) {
  single_threaded = 0;
  return run_benchmarks_with_ratios(argc, argv);
}
