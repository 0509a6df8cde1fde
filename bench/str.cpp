// `str` against std::string: copy and destroy, substring, append, and copy/destroy of one shared
// value from 4 and 8 threads at once (every str copy takes the one string mutex).
#include <string>

#include "core/lock.h"
#include "core/str.h"
#include "ratio_reporter.h"

namespace {

// Runs each operation on `str` and on std::string with the same input. The copies and substrings
// start from one 244-character SIP message held in two globals, while the append runs build a new
// string from empty in each iteration. DoNotOptimize on the block or data pointer keeps the
// compiler from dropping a result that is not read. main switches on real locking before the
// benchmarks start.
char const sample[] =
    "INVITE sip:service@127.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP "
    "127.0.0.1:5061;branch=z9hG4bK-1\r\n"
    "From: sipp <sip:sipp@127.0.0.1:5061>;tag=1\r\nTo: service <sip:service@127.0.0.1:5060>\r\n"
    "Call-ID: 1-25480@127.0.0.1\r\nCSeq: 1 INVITE\r\nContent-Length: 0\r\n\r\n";

str const shared_str(sample);
std::string const shared_std(sample);

void BM_copy_destroy_ours(benchmark::State& state) {
  str local(shared_str);  // per-thread handle in the shared ring
  for (auto _ : state) {
    str copy(local);
    benchmark::DoNotOptimize(copy.block);
  }
}

void BM_copy_destroy_ref(benchmark::State& state) {
  std::string local(shared_std);
  for (auto _ : state) {
    std::string copy(local);
    benchmark::DoNotOptimize(copy.data());
  }
}

void BM_substring_ours(benchmark::State& state) {
  for (auto _ : state) {
    // Characters 180 to 204 lie inside the 244-character sample, so both versions return the full
    // 25.
    str call_id = shared_str.substr(180, 25);
    benchmark::DoNotOptimize(call_id.block);
  }
}

void BM_substring_ref(benchmark::State& state) {
  for (auto _ : state) {
    std::string call_id = shared_std.substr(180, 25);
    benchmark::DoNotOptimize(call_id.data());
  }
}

void BM_append_ours(benchmark::State& state) {
  str piece("Via: SIP/2.0/UDP 127.0.0.1:5061\r\n");
  for (auto _ : state) {
    str out;
    // Sixteen pieces of 33 characters grow the result to 528, with no space reserved beforehand.
    for (int i = 0; i < 16; i++) out += piece;
    benchmark::DoNotOptimize(out.block);
  }
}

void BM_append_ref(benchmark::State& state) {
  std::string piece("Via: SIP/2.0/UDP 127.0.0.1:5061\r\n");
  for (auto _ : state) {
    std::string out;
    for (int i = 0; i < 16; i++) out += piece;
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_append_char_ours(benchmark::State& state) {
  for (auto _ : state) {
    str out;
    // i % 26 cycles through the alphabet, so the 200th character is 'r'.
    for (int i = 0; i < 200; i++) out.append_char(static_cast<char>('a' + i % 26));
    benchmark::DoNotOptimize(out.block);
  }
}

void BM_append_char_ref(benchmark::State& state) {
  for (auto _ : state) {
    std::string out;
    for (int i = 0; i < 200; i++) out += static_cast<char>('a' + i % 26);
    benchmark::DoNotOptimize(out.data());
  }
}

}  // namespace

BENCHMARK(BM_copy_destroy_ours);
BENCHMARK(BM_copy_destroy_ref);
// Real time is needed here: a thread waiting for the mutex uses little CPU time, so timing by CPU
// would hide the contention.
BENCHMARK(BM_copy_destroy_ours)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_copy_destroy_ref)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_substring_ours);
BENCHMARK(BM_substring_ref);
BENCHMARK(BM_append_ours);
BENCHMARK(BM_append_ref);
BENCHMARK(BM_append_char_ours);
BENCHMARK(BM_append_char_ref);

int main(int argc, char** argv) {
  single_threaded = 0;  // measure with real locking, as the running exchange does
  return run_benchmarks_with_ratios(argc, argv);
}
