// The log gate and the log call against spdlog: a refused message (the common case on a busy
// exchange: debug levels off) and a kept one (into the in-memory list and the writer's queue;
// spdlog into a null sink). Prints ours/spdlog time ratios at the end.
#include <benchmark/benchmark.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <map>
#include <string>

#include "bench/ratio_reporter.h"
#include "core/log.h"

namespace {

std::shared_ptr<spdlog::logger> reference() {
  static auto logger =
      std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>());
  logger->set_level(spdlog::level::info);
  return logger;
}

void setup_ours() {
  set_log_up(true);
  set_log_level(5);
  for (int c = 0; c < log_category_count; c++) set_log_category(c, true);
  set_log_entries_limit(100);
  set_log_file_name(str());
}

void BM_log_refused_ours(benchmark::State& state) {
  setup_ours();
  int level = 9;
  for (auto _ : state) {
    benchmark::DoNotOptimize(level);
    if (log_enabled(log_sip, level)) log_message(log_sip, level, str("never"));
  }
}
BENCHMARK(BM_log_refused_ours);

void BM_log_refused_ref(benchmark::State& state) {
  auto logger = reference();
  for (auto _ : state) {
    logger->debug("never");
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_log_refused_ref);

void BM_log_kept_ours(benchmark::State& state) {
  setup_ours();
  str texts[2] = {str("SIP: Received REGISTER from 127.0.0.1:5060"),
                  str("SIP: Received OPTIONS from 127.0.0.1:5060")};
  int64_t n = 0;
  for (auto _ : state) {
    if (log_enabled(log_sip, 4)) log_message(log_sip, 4, texts[n & 1]);
    if ((++n & 1023) == 0) {
      // The writer thread's share, which runs on its own thread: not part of the caller's cost.
      state.PauseTiming();
      log_write_pending();
      state.ResumeTiming();
    }
  }
  log_write_pending();
}
BENCHMARK(BM_log_kept_ours);

void BM_log_kept_ref(benchmark::State& state) {
  auto logger = reference();
  std::string texts[2] = {"SIP: Received REGISTER from 127.0.0.1:5060",
                          "SIP: Received OPTIONS from 127.0.0.1:5060"};
  int64_t n = 0;
  for (auto _ : state) logger->info(texts[n++ & 1]);
}
BENCHMARK(BM_log_kept_ref);

}  // namespace

VELMORA_BENCHMARK_MAIN_WITH_RATIOS()
