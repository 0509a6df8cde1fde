// Row file reader: any bytes either load as a row or are refused, the indexes stay consistent,
// and a loaded row written out and read back gives the same values.
#include <cstdint>
#include <cstdlib>

#include "store/table.h"

namespace {

table& fuzz_table() {
  static table* t = [] {
    auto* made = new table(false);
    made->add_column(str("name"), true);
    made->add_column(str("display"), false);
    made->add_column(str("other"), true);
    return made;
  }();
  return *t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  table& t = fuzz_table();
  t.clear();
  str text(data, static_cast<int>(size));
  if (!t.load_row_text(1, text)) {
    if (t.size() != 0) std::abort();
    return 0;
  }
  // Each indexed column holds the row once, unless its cell is empty (empty cells are not
  // indexed).
  for (auto const& [column, index] : t.indexes) {
    size_t const expected = t.rows[1].cell_is_empty(column) ? 0 : 1;
    if (index.size() != expected) std::abort();
  }
  std::vector<str> before = t.rows[1].cell_values();
  str written = row_file_text(t, 1);
  t.clear();
  if (!t.load_row_text(1, written)) std::abort();
  if (t.rows[1].cell_values() != before) std::abort();
  return 0;
}
