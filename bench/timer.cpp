// Arming, cancelling and running 10,000 timers: our timer queue against a std::multimap queue
// keyed by due time (equal times in insertion order), the textbook structure. Prints the
// ours/multimap time ratio at the end.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "core/timer.h"

namespace {

int const timer_count = 10000;
int64_t fired = 0;
void count_fired(int) { fired++; }

// Due times spread over 1 s in the past, so that every entry is due when run; many share a
// time, as timers armed in the same tick do.
int64_t due_of(int i, int64_t base) {
  return base - 1000000000 + int64_t((i * 7919) % 2000) * 500000;
}

void BM_timers_ours(benchmark::State& state) {
  std::vector<timeout> timers(timer_count);
  timeout_queue queue;
  callback action(&count_fired, 0);
  for (auto _ : state) {
    int64_t base = rtimestamp::read_clock();
    for (int i = 0; i < timer_count; i++)
      timers[size_t(i)].start_at(queue, rtimestamp(due_of(i, base)), action);
    for (int i = 0; i < timer_count; i += 3) timers[size_t(i)].cancel();
    for (int i = 1; i < timer_count; i += 5)
      timers[size_t(i)].start_at(queue, rtimestamp(due_of(i + 1, base)), action);
    while (queue.run_first()) {}
  }
  benchmark::DoNotOptimize(fired);
}
BENCHMARK(BM_timers_ours)->Unit(benchmark::kMicrosecond);

// The reference: a multimap from due time to the timer, each timer remembering its iterator.
struct reference_timer {
  std::multimap<int64_t, reference_timer*>::iterator position;
  bool armed = false;
  callback action;
};

void BM_timers_ref(benchmark::State& state) {
  std::vector<reference_timer> timers(timer_count);
  std::multimap<int64_t, reference_timer*> queue;
  callback action(&count_fired, 0);
  auto arm = [&](reference_timer& t, int64_t due) {
    if (t.armed) queue.erase(t.position);
    t.position = queue.emplace_hint(queue.upper_bound(due), due, &t);
    t.armed = true;
    t.action = action;
  };
  for (auto _ : state) {
    int64_t base = rtimestamp::read_clock();
    for (int i = 0; i < timer_count; i++) arm(timers[size_t(i)], due_of(i, base));
    for (int i = 0; i < timer_count; i += 3) {
      queue.erase(timers[size_t(i)].position);
      timers[size_t(i)].armed = false;
    }
    for (int i = 1; i < timer_count; i += 5) arm(timers[size_t(i)], due_of(i + 1, base));
    while (!queue.empty()) {
      auto first = queue.begin();
      reference_timer* t = first->second;
      t->armed = false;
      callback copy = t->action;
      queue.erase(first);
      copy.run();
    }
  }
  benchmark::DoNotOptimize(fired);
}
BENCHMARK(BM_timers_ref)->Unit(benchmark::kMicrosecond);

}  // namespace

VELMORA_BENCHMARK_MAIN_WITH_RATIOS()
