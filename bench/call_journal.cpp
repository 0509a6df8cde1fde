// What a call costs the call journal: two dialogs journalled when they connect, the call's
// record when it talks and when it ends (handed to the record writer), and the four releases,
// against the obvious journal: the same records appended to a file with write(2) (O_APPEND, no
// fsync; what a kill -9 cannot lose either) plus an end line for each. Both on /tmp (ext4 on the
// reference machine). A basic call costs the daemon about 2 ms of CPU (bench/call_load.sh): the
// journal's share is printed against that.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/ratio_reporter.h"
#include "core/slot_journal.h"
#include "core/str.h"

namespace {

// Texts of a call's size: 25 record values, and a dialog with its route set.
std::vector<str> record_values() {
  std::vector<str> v;
  for (char const* s : {"1234", "", "1", "en", "\"Alice\" <sip:100@office.example>;tag=8a7d",
                        "<sip:101@office.example>", "1767091200", "2100", "4300", "63000", "",
                        "1", "2", "", "", "", "", "", "", "Dur=63,Pkt=3150,Oct=504000,Underun=0",
                        "Dur=63,Pkt=3150,Oct=504000,Underun=0", "", "", "", "udp:192.0.2.5:5060"})
    v.emplace_back(s);
  return v;
}

str record_text(char const* mark, std::vector<str> const& values) {
  str text(mark);
  text += "\t1767091263123";
  for (str const& v : values) {
    text += '\t';
    text += v;
  }
  return text;
}

str const dialog_text(
    "D1\t3f2a9c1e-77@192.0.2.5\t8a7d61c0e2\t<sip:101@office.example>;tag=8a7d61c0e2\t"
    "\"Alice\" <sip:100@office.example>;tag=as6f2\t\t0\tudp:192.0.2.1:5060\t"
    "<sip:100@192.0.2.5:5060;transport=udp>");

void BM_call_journal_ours(benchmark::State& state) {
  slot_journal journal;
  (void)journal.open(str("/tmp/velmora-bench.journal"), 1024, 2048);
  std::vector<str> const values = record_values();
  for (auto _ : state) {
    int const a = journal.put(dialog_text);
    int const b = journal.put(dialog_text);
    int const talking = journal.put(record_text("C1", values));
    int const handed = journal.put(record_text("W1", values));
    journal.release(talking);
    journal.release(a);
    journal.release(b);
    journal.release(handed);
  }
  journal.close();
  ::unlink("/tmp/velmora-bench.journal");
}
BENCHMARK(BM_call_journal_ours);

void append(int fd, str const& text) {
  ssize_t const n = ::write(fd, text.data(), size_t(text.length()));
  benchmark::DoNotOptimize(n);
}

void BM_call_journal_ref(benchmark::State& state) {
  int const fd = ::open("/tmp/velmora-bench.append", O_WRONLY | O_CREAT | O_TRUNC | O_APPEND,
                        0600);
  std::vector<str> const values = record_values();
  str const end("E\t1234\n");
  int64_t written = 0;
  for (auto _ : state) {
    append(fd, dialog_text + "\n");
    append(fd, dialog_text + "\n");
    append(fd, record_text("C1", values) + "\n");
    append(fd, record_text("W1", values) + "\n");
    for (int i = 0; i < 4; i++) append(fd, end);
    // A journal that only grows is cut back now and then, as a real one would be.
    if (++written % 4096 == 0) (void)::ftruncate(fd, 0);
  }
  ::close(fd);
  ::unlink("/tmp/velmora-bench.append");
}
BENCHMARK(BM_call_journal_ref);

}  // namespace

VELMORA_BENCHMARK_MAIN_WITH_RATIOS()
