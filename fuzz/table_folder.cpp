// Fuzz target for loading a table folder: the input, split at NUL bytes, becomes the files
// "index.txt", "1.xml", "2.xml", "junk.xml~" and "3.xml" of a table's folder, which is then
// loaded. Every loaded row keeps the indexes consistent and the next id lies above every row.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fuzz/scratch_folder.h"
#include "store/table.h"

namespace {

table& fuzz_table() {
  static table* t = [] {
    fuzz_support::make_scratch_folder("velmora-fuzz-table");
    if (mkdir("rows", 0700) != 0) std::abort();
    auto* made = new table(false);
    made->add_column(str("name"), true);
    made->add_column(str("other"), false);
    return made;
  }();
  return *t;
}

void write(char const* name, uint8_t const* data, size_t size) {
  FILE* f = std::fopen(name, "wb");
  if (f == nullptr) std::abort();
  if (size && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  table& t = fuzz_table();
  char const* const names[] = {"rows/index.txt", "rows/1.xml", "rows/2.xml", "rows/junk.xml~",
                               "rows/3.xml"};
  size_t start = 0;
  for (char const* name : names) {
    size_t end = start;
    while (end < size && data[end] != 0) end++;
    if (start <= size) write(name, data + start, end - start);
    start = end + 1;
  }
  t.load(str("rows"));
  for (auto const& [id, row] : t.rows)
    if (id <= 0 || id > 3 || t.next_id_value <= id) std::abort();
  for (auto const& [column, index] : t.indexes) {
    if (index.size() > t.rows.size()) std::abort();
    for (auto const& [value, id] : index.ordered_entries())
      if (!t.rows.count(id) || !t.rows[id].cell_equals(column, value)) std::abort();
  }
  return 0;
}
