// An address book page shows the first entries (10 by default) of a book that may hold
// thousands. The builder keeps only that many rows while it walks the book and skips a row
// whose number cannot enter before it builds its cells. The reference is the plain way: build
// the cells of every row, sort them all by number and keep the first ten.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "bench/ratio_reporter.h"
#include "core/html_text.h"
#include "core/str_format.h"
#include "store/domain_admin.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "store/settings.h"
#include "web/forms/admin_lists.h"
#include "web/forms/list_framing.h"

namespace {

int domain = 0;
int const book_size = 10000;

void set_up() {
  if (domain != 0) return;
  char dir[] = "/tmp/velmora-bench-book-XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0) std::abort();
  load_settings();
  load_database();
  web_session admin;
  admin.access = web_session::access_admin;
  domain = create_domain(admin, "pbx.example", "");
  // Numbers in no particular order, as a book imported from a phone grows.
  for (int i = 0; i < book_size; i++) {
    int row = adrbook.new_row(false);
    adrbook.set(row, str("domain"), id_text(domain));
    adrbook.set(row, str("number"), str_format("+49%d", (i * 7919) % 100000 + 100000));
    adrbook.set(row, str("first"), str_format("First%d", i));
    adrbook.set(row, str("name"), str_format("Name%d", i));
  }
}

void BM_address_book_page_ours(benchmark::State& state) {
  set_up();
  size_t bytes = 0;
  for (auto _ : state)
    bytes += size_t(html_address_book(domain, 0, str(), 10, true, str("d.htm"), str("e.htm")).length());
  benchmark::DoNotOptimize(bytes);
}

void BM_address_book_page_ref(benchmark::State& state) {
  set_up();
  size_t bytes = 0;
  char const td[] = "<td class=\"dual_row_left\">";
  for (auto _ : state) {
    std::vector<std::pair<str, str>> all;
    for (int row : adrbook.select_pair(str("domain"), id_text(domain), str("user"), str(),
                                       2147483647, 0, false)) {
      str number = adrbook.get(row, str("number"));
      all.emplace_back(number, str_format("%S%s</td>%S%s</td>%S%s</td>", td, text_to_html(number), td,
                                          text_to_html(adrbook.get(row, str("first"))), td,
                                          text_to_html(adrbook.get(row, str("name")))));
    }
    std::sort(all.begin(), all.end(),
              [](auto const& a, auto const& b) { return a.first < b.first; });
    row_map first;
    for (size_t i = 0; i < all.size() && i < 10; i++) first[all[i].first] = all[i].second;
    bytes += size_t(html_table_rows(first, true).length());
  }
  benchmark::DoNotOptimize(bytes);
}

BENCHMARK(BM_address_book_page_ours)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_address_book_page_ref)->Unit(benchmark::kMicrosecond);

}  // namespace

VELMORA_BENCHMARK_MAIN_WITH_RATIOS()
