// The escapers that every list cell and link of a page goes through, against libxml2's
// xmlEncodeSpecialChars (the same five-character job for HTML text) and xmlURIEscapeStr (URL
// escaping): a short list cell, and a long text such as a log view.
#include <benchmark/benchmark.h>

#include <string>

#include "bench/ratio_reporter.h"
#include "core/html_text.h"

#ifdef HAVE_REF_libxml_2_0
#include <libxml/entities.h>
#include <libxml/uri.h>
#include <libxml/xmlmemory.h>
#endif

namespace {

// Double quotes, an apostrophe, angle brackets and an ampersand all sit in this short text, so
// replacing characters weighs heavily against plain copying.
std::string const cell = "Alice \"Al\" O'Neil <alice@example.com> & friends";
std::string long_text() {
  // Whole lines are added until the size reaches 4096. One line is 62 bytes, so 66 lines give
  // 4092, still too short, and the 67th ends the loop at 4154.
  std::string t;
  while (t.size() < 4096) t += "[5] 20261219183000: Web: request from <10.0.0.1> \"GET /a?b&c\"\n";
  return t;
}
std::string const log_text = long_text();
std::string const link = "sip:alice smith@example.com/path?x=1&y=äö";

void BM_escape_html_cell_ours(benchmark::State& state) {
  // Wrapping the text happens before the loop, so only the escaping and the release of its result
  // are timed.
  str text(cell.data(), int32_t(cell.size()));
  for (auto _ : state) benchmark::DoNotOptimize(escape_html(text));
}
BENCHMARK(BM_escape_html_cell_ours);

void BM_escape_html_log_ours(benchmark::State& state) {
  str text(log_text.data(), int32_t(log_text.size()));
  for (auto _ : state) benchmark::DoNotOptimize(escape_html(text));
}
BENCHMARK(BM_escape_html_log_ours);

void BM_url_encode_ours(benchmark::State& state) {
  str text(link.data(), int32_t(link.size()));
  for (auto _ : state) benchmark::DoNotOptimize(url_encode(text));
}
BENCHMARK(BM_url_encode_ours);

#ifdef HAVE_REF_libxml_2_0
// libxml2 gets a NUL-terminated string without a length and returns a buffer the caller owns.
// Freeing it inside the loop prevents a leak per iteration and counts the release, as happens with
// the temporary result in our runs.
void escape_ref(benchmark::State& state, std::string const& t) {
  for (auto _ : state) {
    xmlChar* out = xmlEncodeSpecialChars(nullptr, reinterpret_cast<xmlChar const*>(t.c_str()));
    benchmark::DoNotOptimize(out);
    xmlFree(out);
  }
}
void BM_escape_html_cell_ref(benchmark::State& state) { escape_ref(state, cell); }
BENCHMARK(BM_escape_html_cell_ref);
void BM_escape_html_log_ref(benchmark::State& state) { escape_ref(state, log_text); }
BENCHMARK(BM_escape_html_log_ref);

void BM_url_encode_ref(benchmark::State& state) {
  for (auto _ : state) {
    // The second argument lists characters to leave unescaped.
    xmlChar* out = xmlURIEscapeStr(reinterpret_cast<xmlChar const*>(link.c_str()),
                                   reinterpret_cast<xmlChar const*>("_.-"));
    benchmark::DoNotOptimize(out);
    xmlFree(out);
  }
}
BENCHMARK(BM_url_encode_ref);
#endif

}  // namespace

VELMORA_BENCHMARK_MAIN_WITH_RATIOS()
