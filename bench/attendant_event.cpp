// The cost of one event of a call that rings an extension: call control builds an
// attendant_call on the Call-ID, runs one handler and destroys it, which writes back the columns
// that changed. Measured for the ringing report (state "noise" to "ringing": the call phase,
// the call state, the ringback play command, the write-back) and for an object that is built
// and destroyed with nothing changed. The reference is the same work written out by hand on
// the row: the columns set directly and the same play command sent, with no object around it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "apps/attendant/attendant_call.h"
#include "bench/ratio_reporter.h"
#include "bus/bus.h"
#include "bus/commands.h"
#include "callctl/call_rows.h"
#include "callctl/call_timing.h"
#include "core/lock.h"
#include "store/schema.h"

namespace {

str s(char const* text) { return str(text); }

// One ringing call: the primary row of a call to extension 41 in state "noise".
int ringing_call() {
  static int row = 0;
  if (row != 0) return row;
  row = create_call_row(s("bench-call#1"), s("<sip:40@a.example>"), s("<sip:41@a.example>"), false,
                        str());
  calls.set(row, s("type"), s("attendant"));
  calls.set(row, s("domain"), s("1"));
  calls.set(row, s("ivr_var1"), s("2 41"));
  calls.set(row, s("ivr_var5"), s("0"));
  return row;
}

void back_to_noise(int row) {
  calls.set(row, s("ivr_state"), s("noise"), false, true);
  calls.set(row, s("state"), s("idle"));
}

// The server half is not running: the commands pile up in its queue, emptied now and then and
// counted, so that each scenario shows the messages one event sends.
long commands_sent = 0;
void drain(long i) {
  if ((i & 1023) != 0) return;
  mutex_guard hold(srv_queue_mutex);
  commands_sent += static_cast<long>(srv_queue.size());
  srv_queue.clear();
}
void count_commands(benchmark::State& state, long events) {
  drain(0);
  state.counters["commands/event"] = events > 0 ? double(commands_sent) / double(events) : 0;
  commands_sent = 0;
}

void BM_ringing_event_ours(benchmark::State& state) {
  mutex_guard hold(pbx_mutex);
  int row = ringing_call();
  dialog_response r;
  long i = 0;
  for (auto _ : state) {
    back_to_noise(row);
    attendant_on_ringing(row, r);
    drain(++i);
  }
  count_commands(state, i);
}
BENCHMARK(BM_ringing_event_ours);

void BM_ringing_event_ref(benchmark::State& state) {
  mutex_guard hold(pbx_mutex);
  int row = ringing_call();
  long i = 0;
  for (auto _ : state) {
    back_to_noise(row);
    set_call_phase(row, s("dr"));
    set_call_state(row, s("alerting"));
    ctrl_send_set_dialog_state(s("bench-call#1"), s("$t/ringback.wav"), true, false, str(), true,
                               183, s("Ringing"), calls.get(row, s("picture")));
    calls.set(row, s("ivr_state"), s("ringing"), false, true);
    (void)calls.write_row(row, true);
    drain(++i);
  }
  count_commands(state, i);
}
BENCHMARK(BM_ringing_event_ref);

void BM_build_and_write_back_ours(benchmark::State& state) {
  mutex_guard hold(pbx_mutex);
  int row = ringing_call();
  back_to_noise(row);
  for (auto _ : state) {
    attendant_call a(s("bench-call#1"));
    benchmark::DoNotOptimize(a.dest);
  }
}
BENCHMARK(BM_build_and_write_back_ours);

// By hand: find the row and read the columns the object loads.
void BM_build_and_write_back_ref(benchmark::State& state) {
  mutex_guard hold(pbx_mutex);
  int row = ringing_call();
  back_to_noise(row);
  for (auto _ : state) {
    int r = find_call_row(s("bench-call#1"));
    str v;
    for (char const* c : {"ivr_user", "domain", "ivr_state", "ivr_files", "ivr_var1", "ivr_var2",
                          "ivr_var3", "ivr_var4", "ivr_var5", "ivr_var6"})
      v = calls.get(r, s(c));
    benchmark::DoNotOptimize(v);
  }
  (void)row;
}
BENCHMARK(BM_build_and_write_back_ref);

}  // namespace

// The tables need their columns: a database in a scratch folder, removed at the end.
int main(int argc, char** argv) {
  char folder[] = "/tmp/velmora-attendant-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr || chdir(folder) != 0) return 1;
  load_database();
  int status = run_benchmarks_with_ratios(argc, argv);
  std::filesystem::remove_all(folder);
  return status;
}
