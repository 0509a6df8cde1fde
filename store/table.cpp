// The in-memory side of the table store: columns, cells, rows, indexes and queries.
// Committing to disk lives in table_file.cpp.
#include "store/table.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <link.h>

#include "core/log.h"
#include "core/text.h"

mutex pbx_mutex;

namespace {

str const empty_value;

void log_store(int level, char const* text) {
  if (log_enabled(log_general, level)) log_message(log_general, level, str(text), str::null);
}

// Bytewise order of unsigned bytes, a proper prefix first: the order of str's operator<.
int compare_bytes(char const* a, int32_t an, char const* b, int32_t bn) {
  int32_t n = an < bn ? an : bn;
  int c = n > 0 ? std::memcmp(a, b, size_t(n)) : 0;
  if (c != 0) return c;
  return an < bn ? -1 : (an > bn ? 1 : 0);
}

// The cell's bytes are read in place: a query over thousands of rows makes no handle.
bool condition_holds(char const* cell, int32_t length, table_condition const& c) {
  char const* value = c.value->peek();
  int32_t n = c.value->length();
  switch (c.kind) {
    case table_condition::equal:
      return length == n && (n == 0 || std::memcmp(cell, value, size_t(n)) == 0);
    case table_condition::at_least: return compare_bytes(cell, length, value, n) >= 0;
    case table_condition::prefix:
      return length >= n && (n == 0 || std::memcmp(cell, value, size_t(n)) == 0);
    case table_condition::not_equal:
      return length != n || (n != 0 && std::memcmp(cell, value, size_t(n)) != 0);
  }
  return false;
}

}  // namespace

// ---- table_row ----

int32_t table_row::end_of(int column) const {
  if (packed.is_empty()) return 0;
  int32_t end;
  std::memcpy(&end, packed.peek() + 4 * size_t(column), sizeof end);
  return end;
}

namespace {

// The start and end of a cell's text, counted from the start of the texts, read from the ends
// of a row's block `ends` (the block exists and the column is one of its cells).
inline void cell_bounds(char const* ends, int column, int32_t& from, int32_t& to) {
  from = 0;
  if (column > 0) std::memcpy(&from, ends + 4 * size_t(column - 1), sizeof from);
  std::memcpy(&to, ends + 4 * size_t(column), sizeof to);
}

}  // namespace

str table_row::cell(int column) const {
  if (compact) {
    char const* bytes;
    int32_t length;
    peek_cell(column, bytes, length);
    return str(bytes, length);
  }
  if (column < 0 || column >= cells || packed.is_empty()) return str();
  int32_t from, to;
  cell_bounds(packed.peek(), column, from, to);
  if (from == to) return str();
  return packed.view(4 * cells + from, 4 * cells + to);
}

std::vector<str> table_row::cell_values() const {
  std::vector<str> out;
  out.reserve(size_t(cells));
  for (int i = 0; i < cells; i++) out.push_back(cell(i));
  return out;
}

void table_row::make_compact() {
  if (compact || packed.is_empty() || cells <= 0) return;
  int32_t const total = end_of(cells - 1);
  if (total > 0xffff) return;
  std::unique_ptr<char[]> block(new char[2 * size_t(cells) + size_t(total)]);
  char const* ends = packed.peek();
  for (int i = 0; i < cells; i++) {
    int32_t end;
    std::memcpy(&end, ends + 4 * size_t(i), sizeof end);
    uint16_t const narrow = uint16_t(end);
    std::memcpy(block.get() + 2 * size_t(i), &narrow, sizeof narrow);
  }
  if (total > 0)
    std::memcpy(block.get() + 2 * size_t(cells), ends + 4 * size_t(cells), size_t(total));
  compact = std::move(block);
  packed = str();
}

void table_row::expand() {
  if (!compact) return;
  char const* ends = compact.get();
  uint16_t total16;
  std::memcpy(&total16, ends + 2 * size_t(cells - 1), sizeof total16);
  int32_t const total = total16;
  str built(nullptr, int32_t(4 * int64_t(cells) + total));
  char* out = built.writable_data();
  for (int i = 0; i < cells; i++) {
    uint16_t narrow;
    std::memcpy(&narrow, ends + 2 * size_t(i), sizeof narrow);
    int32_t const end = narrow;
    std::memcpy(out + 4 * size_t(i), &end, sizeof end);
  }
  if (total > 0) std::memcpy(out + 4 * size_t(cells), ends + 2 * size_t(cells), size_t(total));
  compact.reset();
  if (total == 0) return;  // every cell empty: no block
  packed = built;
}

void table_row::assign(std::vector<str> const& values) {
  compact.reset();
  cells = int32_t(values.size());
  int64_t total = 0;
  for (str const& v : values) total += v.length();
  if (total == 0) {
    packed = str();
    return;
  }
  str built(nullptr, int32_t(4 * int64_t(cells) + total));
  char* out = built.writable_data();
  int32_t at = 0;
  for (int i = 0; i < cells; i++) {
    at += values[size_t(i)].length();
    std::memcpy(out + 4 * size_t(i), &at, sizeof at);
  }
  char* text = out + 4 * size_t(cells);
  for (str const& v : values) {
    if (v.is_empty()) continue;
    std::memcpy(text, v.peek(), size_t(v.length()));
    text += v.length();
  }
  packed = built;
}

void table_row::assign_empty(int count) {
  compact.reset();
  cells = int32_t(count);
  packed = str();
}

void table_row::set_cell(int column, str const& value) {
  std::vector<str> values = cell_values();
  values[size_t(column)] = value;
  assign(values);
}

void table_row::replace_cells(std::span<table_change const> changes) {
  expand();
  // The changed columns in ascending order, each once with the last change naming it. A row
  // has tens of columns and a change names a few: the cells between two changed ones are
  // copied as one span and their ends moved by one difference, not cell by cell.
  int32_t on_stack[16];
  std::vector<int32_t> on_heap;
  int32_t* order = on_stack;
  if (changes.size() > 16) {
    on_heap.resize(changes.size());
    order = on_heap.data();
  }
  int n = 0;
  for (size_t k = 0; k < changes.size(); k++) {
    int column = changes[k].column;
    int at = n;
    while (at > 0 && changes[size_t(order[at - 1])].column > column) at--;
    if (at > 0 && changes[size_t(order[at - 1])].column == column) {
      order[at - 1] = int32_t(k);  // the later change of the column wins
      continue;
    }
    for (int j = n; j > at; j--) order[j] = order[j - 1];
    order[at] = int32_t(k);
    n++;
  }
  int64_t total = cells > 0 ? end_of(cells - 1) : 0;
  for (int i = 0; i < n; i++) {
    int const column = changes[size_t(order[i])].column;
    str const& value = *changes[size_t(order[i])].value;
    total += value.length() - (end_of(column) - start_of(column));
  }
  if (total == 0) {
    packed = str();
    return;
  }
  int64_t const size = 4 * int64_t(cells) + total;
  bool had_block = !packed.is_empty();
  // A block no view shares (no handle but the row's own is in its ring, so no other thread
  // reaches it either) and that has room takes the new cells in place: they are built on the
  // stack and copied back, and no block is taken and released for the change.
  char scratch[2048];
  bool const in_place = had_block && size <= int64_t(sizeof scratch) && packed.begin == 0 &&
                        __atomic_load_n(&packed.next, __ATOMIC_ACQUIRE) == &packed &&
                        size <= packed.block->capacity;
  str built;
  if (!in_place) built = str(nullptr, int32_t(size));
  char* out = in_place ? scratch : built.writable_data();
  char* text = out + 4 * size_t(cells);
  char const* old_ends = had_block ? packed.peek() : nullptr;
  char const* old_text = had_block ? old_ends + 4 * size_t(cells) : nullptr;
  int32_t at = 0;
  // Copies the unchanged cells [from, to): their texts as one span, their ends moved.
  auto copy_span = [&](int from, int to) {
    if (from >= to) return;
    if (!had_block) {
      for (int i = from; i < to; i++) std::memcpy(out + 4 * size_t(i), &at, sizeof at);
      return;
    }
    int32_t first = start_of(from), last = end_of(to - 1);
    if (last > first) std::memcpy(text + at, old_text + first, size_t(last - first));
    int32_t shift = at - first;
    if (shift == 0) {
      std::memcpy(out + 4 * size_t(from), old_ends + 4 * size_t(from), 4 * size_t(to - from));
      at += last - first;
      return;
    }
    for (int i = from; i < to; i++) {
      int32_t end;
      std::memcpy(&end, old_ends + 4 * size_t(i), sizeof end);
      end += shift;
      std::memcpy(out + 4 * size_t(i), &end, sizeof end);
    }
    at += last - first;
  };
  int next = 0;
  for (int i = 0; i < n; i++) {
    int const column = changes[size_t(order[i])].column;
    str const& value = *changes[size_t(order[i])].value;
    copy_span(next, column);
    if (value.length() > 0) std::memcpy(text + at, value.peek(), size_t(value.length()));
    at += value.length();
    std::memcpy(out + 4 * size_t(column), &at, sizeof at);
    next = column + 1;
  }
  copy_span(next, cells);
  if (!in_place) {
    packed = built;
    return;
  }
  std::memcpy(packed.block->bytes(), scratch, size_t(size));
  packed.end = int32_t(size);
}

void table_row::replace_cells(std::span<std::pair<int, str> const> changes) {
  std::vector<table_change> pointing;
  pointing.reserve(changes.size());
  for (auto const& [column, value] : changes) pointing.push_back({column, &value});
  replace_cells(pointing);
}

void table_row::grow(int count) {
  if (count <= cells) return;
  expand();
  if (packed.is_empty()) {
    cells = int32_t(count);
    return;
  }
  std::vector<str> values = cell_values();
  values.resize(size_t(count));
  assign(values);
}

namespace {

// A hash of the value's bytes, eight at a time: the values of an index are mostly call ids,
// tags and numbers of a few dozen bytes.
uint64_t hash_value(char const* p, int32_t n) {
  uint64_t h = 0x9e3779b97f4a7c15ull ^ uint64_t(uint32_t(n));
  int32_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, sizeof w);
    h = (h ^ w) * 0xff51afd7ed558ccdull;
    h ^= h >> 32;
  }
  if (i < n) {
    uint64_t w = 0;
    std::memcpy(&w, p + i, size_t(n - i));
    h = (h ^ w) * 0xc4ceb9fe1a85ec53ull;
  }
  h ^= h >> 29;
  h *= 0xbf58476d1ce4e5b9ull;
  return h ^ (h >> 32);
}

}  // namespace

int32_t table_index::find_group(uint64_t hash, char const* bytes, int32_t length) const {
  if (buckets.empty()) return none;
  for (int32_t g = buckets[size_t(hash & (buckets.size() - 1))]; g != none;
       g = groups[size_t(g)].chain) {
    group const& candidate = groups[size_t(g)];
    if (candidate.hash != hash) continue;
    char const* cell;
    int32_t cell_length;
    entries[size_t(candidate.first)].row->peek_cell(column, cell, cell_length);
    if (cell_length == length && std::memcmp(cell, bytes, size_t(length)) == 0) return g;
  }
  return none;
}

void table_index::grow_buckets() {
  buckets.assign(buckets.empty() ? 16 : 2 * buckets.size(), none);
  size_t mask = buckets.size() - 1;
  for (size_t g = 0; g < groups.size(); g++) {
    if (groups[g].count == 0) continue;  // free
    int32_t& head = buckets[groups[g].hash & mask];
    groups[g].chain = head;
    head = int32_t(g);
  }
}

int32_t table_index::new_group(uint64_t hash) {
  // At most one group per bucket on average, so that a look-up meets one or two.
  if (size_t(groups_used) >= buckets.size()) grow_buckets();
  int32_t g;
  if (free_groups != none) {
    g = free_groups;
    free_groups = groups[size_t(g)].chain;
  } else {
    g = int32_t(groups.size());
    groups.emplace_back();
  }
  int32_t& head = buckets[size_t(hash & (buckets.size() - 1))];
  groups[size_t(g)] = group{hash, none, none, 0, head};
  head = g;
  groups_used++;
  return g;
}

void table_index::free_group(int32_t number) {
  group& g = groups[size_t(number)];
  int32_t* link = &buckets[size_t(g.hash & (buckets.size() - 1))];
  while (*link != number) link = &groups[size_t(*link)].chain;
  *link = g.chain;
  g.count = 0;
  g.chain = free_groups;
  free_groups = number;
  groups_used--;
}

int32_t table_index::add(table_row const& row, int row_id) {
  // An empty cell ("not set") has no entry: most rows leave most indexed columns empty, and a
  // query for the empty value walks the rows instead.
  char const* bytes;
  int32_t length;
  row.peek_cell(column, bytes, length);
  if (length == 0) return none;
  uint64_t hash = hash_value(bytes, length);
  int32_t g = find_group(hash, bytes, length);
  if (g == none) g = new_group(hash);
  int32_t e;
  if (free_entries != none) {
    e = free_entries;
    free_entries = entries[size_t(e)].next;
  } else {
    e = int32_t(entries.size());
    entries.emplace_back();
  }
  group& into = groups[size_t(g)];
  entries[size_t(e)] = entry{&row, row_id, g, into.last, none};
  if (into.last != none)
    entries[size_t(into.last)].next = e;
  else
    into.first = e;
  into.last = e;
  into.count++;
  used++;
  return e;
}

void table_index::remove(int32_t number) {
  if (number == none) return;
  entry& e = entries[size_t(number)];
  group& g = groups[size_t(e.group)];
  if (e.prev != none)
    entries[size_t(e.prev)].next = e.next;
  else
    g.first = e.next;
  if (e.next != none)
    entries[size_t(e.next)].prev = e.prev;
  else
    g.last = e.prev;
  if (--g.count == 0) free_group(e.group);
  e.row = nullptr;
  e.row_id = 0;
  e.next = free_entries;
  free_entries = number;
  used--;
}

int32_t table_index::first_of(char const* bytes, int32_t length) const {
  if (length <= 0) return none;
  int32_t g = find_group(hash_value(bytes, length), bytes, length);
  return g == none ? none : groups[size_t(g)].first;
}

int table_index::count(str const& value, int rows) const {
  if (value.is_empty()) return rows - int(used);
  int32_t g = find_group(hash_value(value.peek(), value.length()), value.peek(), value.length());
  return g == none ? 0 : groups[size_t(g)].count;
}

void table_index::clear() {
  entries.clear();
  groups.clear();
  buckets.clear();
  free_entries = free_groups = none;
  groups_used = 0;
  used = 0;
}

std::vector<std::pair<str, int>> table_index::ordered_entries() const {
  std::vector<std::pair<str, int>> out;
  std::vector<std::vector<std::pair<str, int>>> by_group;
  for (group const& g : groups) {
    if (g.count == 0) continue;
    std::vector<std::pair<str, int>> rows;
    for (int32_t e = g.first; e != none; e = entries[size_t(e)].next)
      rows.emplace_back(entries[size_t(e)].row->cell(column), entries[size_t(e)].row_id);
    by_group.push_back(std::move(rows));
  }
  std::stable_sort(by_group.begin(), by_group.end(),
                   [](auto const& a, auto const& b) { return a.front().first < b.front().first; });
  for (auto& rows : by_group)
    for (auto& one : rows) out.push_back(std::move(one));
  return out;
}

void table_tally::apply(table_row const& row, int sign) {
  if (state >= row.cell_count() || key >= row.cell_count() || !row.cell_equals(state, wanted))
    return;
  // The key is a text of its own: a view would keep the row's block of the moment alive.
  str value = row.cell(key);
  auto it = rows_by_key.find(value);
  if (it == rows_by_key.end()) it = rows_by_key.emplace(own_text(value), 0).first;
  it->second += sign;
  if (it->second <= 0) rows_by_key.erase(it);
}

table::table(bool is_persistent) : persistent(is_persistent) {}

void table::add_column(str const& column, bool indexed) {
  if (column.is_empty()) return;
  version++;
  auto it = columns.find(column);
  if (it == columns.end()) {
    int number = static_cast<int>(columns.size());
    columns.emplace(column, number);
    column_names.push_back(column);
    columns_by_name.clear();
    for (auto const& named : columns) columns_by_name.push_back(named.second);
    add_column_slot(number);
    for (auto& entry : rows) entry.second.grow(number + 1);
    if (indexed) build_index(number);
    return;
  }
  int number = it->second;
  bool has_index = indexes.count(number) != 0;
  if (indexed && !has_index) build_index(number);
  if (!indexed && has_index) {
    indexes.erase(number);
    rebuild_indexes();
  }
}

void table::build_index(int column) {
  indexes[column];
  rebuild_indexes();
}

void table::rebuild_indexes() {
  int slot = 0;
  index_of_column.assign(columns.size(), nullptr);
  index_by_slot.clear();
  for (auto& [number, index] : indexes) {
    index.clear();
    index.column = number;
    index.slot = slot++;
    index_of_column[size_t(number)] = &index;
    index_by_slot.push_back(&index);
  }
  for (auto& [id, row] : rows) {
    prepare_entries(row);
    for (auto& [number, index] : indexes) index_cell(index, id, row);
  }
}

void table::prepare_entries(table_row& row) {
  if (indexes.empty()) {
    row.index_entries.reset();
    return;
  }
  row.index_entries.reset(new int32_t[indexes.size()]);
  for (size_t i = 0; i < indexes.size(); i++) row.index_entries[i] = table_index::none;
}

int32_t table::entry_of(table_row const& row, table_index const& index) {
  return row.index_entries ? row.index_entries[size_t(index.slot)] : table_index::none;
}

void table::index_cell(table_index& index, int row_id, table_row& row) {
  if (!row.index_entries) prepare_entries(row);
  row.index_entries[size_t(index.slot)] = index.add(row, row_id);
}

void table::add_tally(str const& key_column, str const& state_column, str const& wanted) {
  table_tally tally;
  tally.key = column_index(key_column);
  tally.state = column_index(state_column);
  tally.wanted = wanted;
  if (tally.key < 0 || tally.state < 0 || wanted.is_empty()) return;
  for (table_tally const& t : tallies)
    if (t.key == tally.key && t.state == tally.state && t.wanted == wanted) return;
  for (auto const& [id, row] : rows) tally.apply(row, 1);
  tallies.push_back(std::move(tally));
}

void table::tally_row(table_row const& row, int sign) {
  for (table_tally& t : tallies) t.apply(row, sign);
}

bool table::tallied(int column) const {
  for (table_tally const& t : tallies)
    if (t.key == column || t.state == column) return true;
  return false;
}

namespace {
// A column name's first and last eight bytes (overlapping for a name shorter than sixteen; a
// few bytes of one shorter than eight) mixed with its length: names are short and differ early
// or late, and a hash that reads them a word at a time costs a few instructions instead of a
// few per byte. Nothing outside the name is read.
size_t hash_column_name(char const* p, size_t n) {
  uint64_t head = 0, tail = 0;
  if (n >= 8) {
    std::memcpy(&head, p, 8);
    std::memcpy(&tail, p + n - 8, 8);
  } else if (n >= 4) {
    uint32_t first, last;
    std::memcpy(&first, p, 4);
    std::memcpy(&last, p + n - 4, 4);
    head = first | uint64_t(last) << 32;
  } else if (n > 0) {
    head = uint64_t(uint8_t(p[0])) | uint64_t(uint8_t(p[n / 2])) << 8 |
           uint64_t(uint8_t(p[n - 1])) << 16;
  }
  uint64_t h = (head ^ uint64_t(n)) * 0x9e3779b97f4a7c15ull;
  h = (h ^ (h >> 31) ^ tail) * 0xbf58476d1ce4e5b9ull;
  return static_cast<size_t>(h ^ (h >> 29));
}
}  // namespace

void table::add_column_slot(int number) {
  if (column_slots.size() < 2 * column_names.size()) {
    // Grown to keep at most half the slots used, so that a search ends after a few slots.
    column_slots.assign(column_slots.empty() ? 16 : 2 * column_slots.size(), 0);
    for (int n = 0; n < number; n++) add_column_slot(n);
  }
  str const& name = column_names[size_t(number)];
  size_t mask = column_slots.size() - 1;
  size_t i = hash_column_name(name.peek(), size_t(name.length())) & mask;
  while (column_slots[i] != 0) i = (i + 1) & mask;
  column_slots[i] = number + 1;
}

int table::column_number_of(char const* name, size_t length) const {
  if (column_slots.empty()) return -1;
  size_t mask = column_slots.size() - 1;
  for (size_t i = hash_column_name(name, length) & mask;; i = (i + 1) & mask) {
    int32_t slot = column_slots[i];
    if (slot == 0) return -1;
    str const& known = column_names[size_t(slot - 1)];
    if (size_t(known.length()) == length && std::memcmp(known.peek(), name, length) == 0)
      return slot - 1;
  }
}

int table::column_index(str const& column) const {
  return column_number_of(column.peek(), size_t(column.length()));
}

namespace {

constexpr int named_column_shift = table::named_shift;
constexpr uint64_t named_column_address_mask = table::named_address_mask;
constexpr uint64_t named_column_literal = table::named_literal;
constexpr uint64_t named_column_number_mask = table::named_number_mask;

// Whether the terminated `text` holds exactly the name's bytes. Names hold no zero byte, so a
// shorter text differs at its terminator and nothing past it is read.
bool text_is_name(char const* text, str const& name) {
  size_t n = size_t(name.length());
  return std::strncmp(name.peek(), text, n) == 0 && text[n] == '\0';
}

// The program's own read-only memory (its code and constants, where the literals are): text
// there never changes, so a name found at such an address needs no comparison when it is found
// there again. Its segments are found once.
struct read_only_segments {
  static constexpr int most = 8;
  uintptr_t begin[most] = {};
  uintptr_t end[most] = {};
  int count = 0;
};

read_only_segments find_read_only_segments() {
  read_only_segments found;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* r = static_cast<read_only_segments*>(data);
        for (int i = 0; i < info->dlpi_phnum && r->count < read_only_segments::most; i++) {
          ElfW(Phdr) const& segment = info->dlpi_phdr[i];
          if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) != 0) continue;
          r->begin[r->count] = info->dlpi_addr + segment.p_vaddr;
          r->end[r->count] = r->begin[r->count] + segment.p_memsz;
          r->count++;
        }
        return 1;  // the program itself comes first; its libraries are not needed
      },
      &found);
  return found;
}

bool in_read_only_memory(char const* text) {
  static read_only_segments const segments = find_read_only_segments();
  uintptr_t address = reinterpret_cast<uintptr_t>(text);
  for (int i = 0; i < segments.count; i++)
    if (address >= segments.begin[i] && address < segments.end[i]) return true;
  return false;
}

}  // namespace

int table::find_named_column(char const* column) const {
  if (column == nullptr) return -1;
  uint64_t address = uint64_t(reinterpret_cast<uintptr_t>(column));
  std::atomic<uint64_t>* pair = &named_columns[first_named_slot(column)];
  for (int k = 0; k < 2; k++) {
    uint64_t seen = pair[k].load(std::memory_order_relaxed);
    if (seen == 0 || (seen & named_column_address_mask) != address) continue;
    size_t number = size_t((seen >> named_column_shift) & named_column_number_mask);
    if ((seen & named_column_literal) != 0 || text_is_name(column, column_names[number]))
      return int(number);
  }
  int number = column_number_of(column, std::strlen(column));
  if (number < 0) return -1;
  // Addresses past 48 bits and numbers past 15 bits are simply not remembered. The newest goes
  // first and the one it displaces second, so that two names whose addresses share a pair
  // both stay found.
  if ((address & ~named_column_address_mask) == 0 && uint64_t(number) < named_column_number_mask) {
    uint64_t first = pair[0].load(std::memory_order_relaxed);
    if (first != 0 && (first & named_column_address_mask) != address)
      pair[1].store(first, std::memory_order_relaxed);
    uint64_t literal = in_read_only_memory(column) ? named_column_literal : 0;
    pair[0].store(address | (uint64_t(number) << named_column_shift) | literal,
                  std::memory_order_relaxed);
  }
  return number;
}

str table::get(int row_id, str const& column) const {
  int number = column_index(column);
  return number < 0 ? str() : get(row_id, number);
}

str table::get(int row_id, char const* column) const {
  int number = column_index(column);
  return number < 0 ? str() : get(row_id, number);
}

str table::get(int row_id, int column) const {
  assert_locked(pbx_mutex, "table::get");
  auto it = rows.find(row_id);
  if (it == rows.end()) return str();
  return it->second.cell(column);
}

int table::get_int(int row_id, char const* column) const {
  assert_locked(pbx_mutex, "table::get_int");
  int number = column_index(column);
  if (number < 0) return 0;
  auto it = rows.find(row_id);
  if (it == rows.end()) return 0;
  char const* bytes;
  int32_t length;
  it->second.peek_cell(number, bytes, length);
  return int_of_bytes(bytes, length);
}

bool table::get_is_empty(int row_id, char const* column) const {
  assert_locked(pbx_mutex, "table::get_is_empty");
  int number = column_index(column);
  if (number < 0) return true;
  auto it = rows.find(row_id);
  return it == rows.end() || it->second.cell_is_empty(number);
}

bool table::get_equals(int row_id, char const* column, char const* text) const {
  assert_locked(pbx_mutex, "table::get_equals");
  char const* bytes = nullptr;
  int32_t length = 0;
  int number = column_index(column);
  auto it = number < 0 ? rows.end() : rows.find(row_id);
  if (it != rows.end()) it->second.peek_cell(number, bytes, length);
  size_t n = std::strlen(text);
  return size_t(length) == n && (n == 0 || std::memcmp(bytes, text, n) == 0);
}

bool table::get_equals(int row_id, char const* column, str const& text) const {
  assert_locked(pbx_mutex, "table::get_equals");
  int number = column_index(column);
  auto it = number < 0 ? rows.end() : rows.find(row_id);
  if (it == rows.end()) return text.is_empty();
  return it->second.cell_equals(number, text);
}

void table::get_cells(int row_id, std::initializer_list<char const*> columns, str* out) const {
  assert_locked(pbx_mutex, "table::get_cells");
  auto it = rows.find(row_id);
  for (char const* column : columns) {
    int number = column_index(column);
    *out++ = it == rows.end() || number < 0 ? str() : it->second.cell(number);
  }
}

void table::get_row(int row_id, std::map<str, str>& out) const {
  out.clear();
  auto it = rows.find(row_id);
  if (it == rows.end()) return;
  for (auto& [column, number] : columns) out.emplace(column, it->second.cell(number));
}

int table::first_row() const { return rows.empty() ? 0 : rows.begin()->first; }

int table::next_row(int row_id) const {
  auto it = rows.find(row_id);
  if (it == rows.end()) return 0;
  ++it;
  return it == rows.end() ? 0 : it->first;
}

str table::stats_text() const {
  char text[64];
  std::snprintf(text, sizeof text, "idx=%d size=%d", next_id_value, size());
  return str(text);
}

table_row& table::add_empty_row(int row_id) {
  version++;
  // New rows take the next id: placed at the end without a search from the root, which in a
  // table of a week's call records reaches a node or two the cache no longer holds.
  auto const place =
      rows.empty() || rows.rbegin()->first < row_id ? rows.end() : rows.lower_bound(row_id);
  table_row& row = rows.try_emplace(place, row_id)->second;
  row.dirty = false;
  row.fresh = false;
  // Empty cells need no block, nor a handle each to build one from.
  row.assign_empty(int(columns.size()));
  prepare_entries(row);
  return row;
}

void table::erase_row(int row_id) {
  auto it = rows.find(row_id);
  if (it == rows.end()) return;
  version++;
  tally_row(it->second, -1);
  for (auto& [number, index] : indexes) index.remove(entry_of(it->second, index));
  rows.erase(it);
}

void table::set_numbered(int row_id, int number, str const& value, bool write, bool notify) {
  if (row_id <= 0 || number < 0) return;
  // One cell: the change stays on the stack.
  table_change const change[1] = {{number, &value}};
  change_cells(row_id, change);
  if (write) (void)write_row(row_id, notify);
}

void table::set(int row_id, str const& column, str const& value, bool write, bool notify) {
  set_numbered(row_id, column_index(column), value, write, notify);
}

void table::set(int row_id, char const* column, str const& value, bool write, bool notify) {
  set_numbered(row_id, column_index(column), value, write, notify);
}

template <class named_cells, class column_number>
void table::change_named_cells(int row_id, named_cells const& cells, column_number number_of) {
  // The changes point at the caller's values: no handle is made for them, and a few dozen stay
  // on the stack.
  table_change on_stack[32];
  std::vector<table_change> on_heap;
  table_change* changes = on_stack;
  if (cells.size() > std::size(on_stack)) {
    on_heap.resize(cells.size());
    changes = on_heap.data();
  }
  size_t n = 0;
  for (auto const& [column, value] : cells) {
    int number = number_of(column);
    if (number >= 0) changes[n++] = {number, &value};
  }
  if (n > 0) change_cells(row_id, std::span<table_change const>(changes, n));
}

void table::set_cells(int row_id, std::vector<std::pair<str, str>> const& cells) {
  if (row_id <= 0) return;
  change_named_cells(row_id, cells, [this](str const& c) { return column_index(c); });
}

void table::set_cells(int row_id, std::vector<std::pair<char const*, str>> const& cells) {
  if (row_id <= 0) return;
  change_named_cells(row_id, cells, [this](char const* c) { return column_index(c); });
}

void table::set_cells(int row_id, std::initializer_list<std::pair<str, str>> cells) {
  if (row_id <= 0) return;
  change_named_cells(row_id, cells, [this](str const& c) { return column_index(c); });
}

void table::set_numbered_cells(int row_id, std::initializer_list<numbered_cell> cells) {
  if (row_id <= 0) return;
  change_named_cells(row_id, cells, [](int number) { return number; });
}

void table::change_cells(int row_id, std::span<table_change const> changes) {
  auto it = rows.find(row_id);
  table_row* row;
  bool created = it == rows.end();
  if (created) {
    if (!create_missing_rows) {
      log_store(2, "Writing to row that does not exist, ignoring request");
      return;
    }
    if (row_id > max_row_id) {
      log_store(2, "Store: row id out of range, ignoring request");
      return;
    }
    if (row_id >= next_id_value) {
      next_id_value = row_id + 1;
      (void)write_next_id();
    }
    row = &add_empty_row(row_id);
  } else {
    row = &it->second;
  }
  // Each change is compared with the value the cell holds by then: an earlier change of the
  // same column, or the row's own.
  // Changes in ascending column order (a row built whole, most multi-cell writers) name each
  // column once: no change looks for an earlier or later one of its column.
  bool ascending = true;
  for (size_t k = 1; k < changes.size() && ascending; k++)
    ascending = changes[k].column > changes[k - 1].column;
  bool changed = false, counted = false;
  // A row without text (a new one, most often) holds only empty cells: a change is one that
  // brings text, and no cell needs to be read to know it.
  bool const blank = row->is_blank();
  for (size_t k = 0; k < changes.size(); k++) {
    int const number = changes[k].column;
    str const& value = *changes[k].value;
    str const* earlier = nullptr;
    for (size_t j = 0; j < k && !ascending; j++)
      if (changes[j].column == number) earlier = changes[j].value;
    if (earlier != nullptr ? *earlier == value
                           : (blank ? value.is_empty() : row->cell_equals(number, value)))
      continue;
    changed = true;
    counted = counted || tallied(number);
  }
  // The entries of the indexed columns the changes name leave before the row changes (an entry
  // finds its value in the row's cell) and are filed again after it. Re-adding even an
  // unchanged value moves the row behind the others of equal value; a row already last of them
  // keeps its entry (most rewritten rows keep the values of their indexed columns). The other
  // indexes do not see the change at all.
  uint64_t refiled = 0;  // by slot
  std::vector<char> refiled_beyond;  // slots past 63, for a table of that many indexes
  if (!indexes.empty()) {
    for (size_t k = 0; k < changes.size(); k++) {
      int const number = changes[k].column;
      table_index* const index = index_at(number);
      if (index == nullptr) continue;
      bool later = false;  // the last change of a column gives its value
      for (size_t j = k + 1; j < changes.size() && !later && !ascending; j++)
        later = changes[j].column == number;
      if (later) continue;
      int32_t const entry = entry_of(*row, *index);
      if (entry != table_index::none && index->last_of_its_value(entry) &&
          row->cell_equals(number, *changes[k].value))
        continue;
      index->remove(entry);
      if (row->index_entries) row->index_entries[size_t(index->slot)] = table_index::none;
      if (index->slot < 64) {
        refiled |= uint64_t(1) << index->slot;
      } else {
        refiled_beyond.resize(indexes.size());
        refiled_beyond[size_t(index->slot)] = 1;
      }
    }
  }
  if (counted && !created) tally_row(*row, -1);
  if (changed) {
    version++;
    row->dirty = true;
    row->replace_cells(changes);
  }
  // A new row starts counted only once it holds the wanted state, which only a change brings.
  if (counted) tally_row(*row, 1);
  for (; refiled != 0; refiled &= refiled - 1)
    index_cell(*index_by_slot[size_t(__builtin_ctzll(refiled))], row_id, *row);
  for (size_t slot = 64; slot < refiled_beyond.size(); slot++)
    if (refiled_beyond[slot]) index_cell(*index_by_slot[slot], row_id, *row);
}

int table::new_row(bool write) {
  if (next_id_value > max_row_id) {
    log_store(0, "Store: row ids exhausted, cannot add a row");
    return 0;
  }
  int id = next_id_value++;
  table_row& row = add_empty_row(id);
  row.dirty = write;
  row.fresh = true;
  (void)write_next_id();
  if (write) (void)write_row(id, true);
  return id;
}

void table::set_row(int row_id, std::map<str, str> const& values) {
  if (row_id <= 0) return;
  std::vector<table_change> changes;
  for (auto& [column, value] : values) {
    int number = column_index(column);
    if (number >= 0) changes.push_back({number, &value});
  }
  if (!changes.empty()) change_cells(row_id, changes);
}

void table::clear_row(int row_id) {
  // Copy the names first: a refusing table logs and the map must not change under the walk.
  std::vector<str> names;
  for (auto& entry : columns) names.push_back(entry.first);
  for (auto& column : names) set(row_id, column, empty_value, false, false);
  (void)write_row(row_id, true);
}

void table::remove_row(int row_id) {
  if (!has_row(row_id)) return;
  erase_row(row_id);
  (void)write_row(row_id, true);
  (void)write_next_id();
}

void table::clear() {
  // The change callback sees each row gone while the later rows are still present.
  version++;
  while (!rows.empty()) {
    int id = rows.begin()->first;
    tally_row(rows.begin()->second, -1);
    // An entry names its row: it leaves with it.
    for (auto& [number, index] : indexes) index.remove(entry_of(rows.begin()->second, index));
    rows.erase(rows.begin());
    (void)write_row(id, true);
  }
  for (auto& entry : indexes) entry.second.clear();
  for (table_tally& t : tallies) t.rows_by_key.clear();
  next_id_value = 1;
  saved_next_id = 0;  // a reserved block ends above the new next id: write it anew
  (void)write_next_id();
}

// ---- queries ----

bool table::row_matches(table_row const& row, table_condition const* conditions, int n) const {
  for (int i = 0; i < n; i++) {
    char const* bytes;
    int32_t length;
    row.peek_cell(conditions[i].column, bytes, length);
    if (!condition_holds(bytes, length, conditions[i])) return false;
  }
  return true;
}

// Calls visitor(id) for every match in walk order until it returns false.
template <typename visit>
void table::walk(table_condition const* c, int n, bool reverse, visit&& visitor) const {
  if (reverse) {
    for (auto it = rows.rbegin(); it != rows.rend(); ++it)
      if (row_matches(it->second, c, n) && !visitor(it->first)) return;
    return;
  }
  table_index const* index = index_at(c[0].column);
  // Empty cells have no index entries: the empty value is found by walking the rows. The index
  // answers equality only.
  if (index != nullptr && c[0].kind == table_condition::equal && !c[0].value->is_empty()) {
    table_index const& by_value = *index;
    for (int32_t e = by_value.first_of(*c[0].value); e != table_index::none;
         e = by_value.next_of(e)) {
      if (n > 1 && !row_matches(by_value.row_of(e), c + 1, n - 1)) continue;
      if (!visitor(by_value.row_id_of(e))) return;
    }
    return;
  }
  for (auto const& [id, row] : rows)
    if (row_matches(row, c, n) && !visitor(id)) return;
}

bool table::resolve(table_condition* conditions, str const* const* names, int n) const {
  for (int i = 0; i < n; i++) {
    conditions[i].column = column_index(*names[i]);
    if (conditions[i].column < 0) return false;
  }
  return true;
}

std::set<int> table::select_conditions(table_condition const* c, int n, int limit, int skip,
                                       bool reverse) const {
  std::set<int> result;
  if (limit <= 0) return result;
  walk(c, n, reverse, [&](int id) {
    if (skip > 0) {
      skip--;
      return true;
    }
    result.insert(id);
    return static_cast<int>(result.size()) < limit;
  });
  return result;
}

int table::first_match(table_condition const* c, int n) const {
  int found = 0;
  walk(c, n, false, [&](int id) {
    found = id;
    return false;
  });
  return found;
}

int table::count_matches(table_condition const* c, int n) const {
  int matches = 0;
  walk(c, n, false, [&](int) {
    matches++;
    return true;
  });
  return matches;
}

void table::remove_matches(table_condition const* c, int n) {
  if (indexes.count(c[0].column) != 0) {
    std::vector<int> ids;
    walk(c, n, false, [&](int id) {
      ids.push_back(id);
      return true;
    });
    for (int id : ids) remove_row(id);
    return;
  }
  // Removal runs the change callback, which may change the table: find the next row afresh.
  auto it = rows.begin();
  while (it != rows.end()) {
    int id = it->first;
    if (row_matches(it->second, c, n)) remove_row(id);
    it = rows.upper_bound(id);
  }
}

bool table::resolve(table_condition* conditions, char const* const* names, int n) const {
  for (int i = 0; i < n; i++) {
    conditions[i].column = column_index(names[i]);
    if (conditions[i].column < 0) return false;
  }
  return true;
}

#define STORE_CONDITIONS(count, ...)       \
  str const* names[count] = {__VA_ARGS__}; \
  table_condition conditions[count];       \
  bool known = resolve(conditions, names, count);

#define STORE_NAMED_CONDITIONS(count, ...)  \
  char const* names[count] = {__VA_ARGS__}; \
  table_condition conditions[count];        \
  bool known = resolve(conditions, names, count);

namespace {

void bind(table_condition* c, int i, str const& value,
          table_condition::kind_type kind = table_condition::equal) {
  c[i].value = &value;
  c[i].kind = kind;
}

}  // namespace

int table::find(str const& column, str const& value) const {
  STORE_CONDITIONS(1, &column)
  if (!known) return 0;
  bind(conditions, 0, value);
  return first_match(conditions, 1);
}

int table::find(char const* column, str const& value) const {
  table_condition condition;
  condition.column = column_index(column);
  if (condition.column < 0) return 0;
  bind(&condition, 0, value);
  return first_match(&condition, 1);
}

int table::find_pair(str const& c1, str const& v1, str const& c2, str const& v2) const {
  STORE_CONDITIONS(2, &c1, &c2)
  if (!known) return 0;
  bind(conditions, 0, v1);
  bind(conditions, 1, v2);
  return first_match(conditions, 2);
}

int table::find_pair(char const* c1, str const& v1, char const* c2, str const& v2) const {
  STORE_NAMED_CONDITIONS(2, c1, c2)
  if (!known) return 0;
  bind(conditions, 0, v1);
  bind(conditions, 1, v2);
  return first_match(conditions, 2);
}

int table::find_triple(char const* c1, str const& v1, char const* c2, str const& v2,
                       char const* c3, str const& v3) const {
  STORE_NAMED_CONDITIONS(3, c1, c2, c3)
  if (!known) return 0;
  bind(conditions, 0, v1);
  bind(conditions, 1, v2);
  bind(conditions, 2, v3);
  return first_match(conditions, 3);
}

int table::find_triple(str const& c1, str const& v1, str const& c2, str const& v2, str const& c3,
                       str const& v3) const {
  STORE_CONDITIONS(3, &c1, &c2, &c3)
  if (!known) return 0;
  bind(conditions, 0, v1);
  bind(conditions, 1, v2);
  bind(conditions, 2, v3);
  return first_match(conditions, 3);
}

std::set<int> table::select(str const& column, str const& value, int limit, int skip,
                            bool reverse) const {
  STORE_CONDITIONS(1, &column)
  if (!known) return {};
  bind(conditions, 0, value);
  return select_conditions(conditions, 1, limit, skip, reverse);
}

std::set<int> table::select_pair(str const& c1, str const& v1, str const& c2, str const& v2,
                                 int limit, int skip, bool reverse) const {
  STORE_CONDITIONS(2, &c1, &c2)
  if (!known) return {};
  bind(conditions, 0, v1);
  bind(conditions, 1, v2);
  return select_conditions(conditions, 2, limit, skip, reverse);
}

std::set<int> table::select(char const* column, str const& value, int limit, int skip,
                            bool reverse) const {
  STORE_NAMED_CONDITIONS(1, column)
  if (!known) return {};
  bind(conditions, 0, value);
  return select_conditions(conditions, 1, limit, skip, reverse);
}

std::set<int> table::select_pair(char const* c1, str const& v1, char const* c2, str const& v2,
                                 int limit, int skip, bool reverse) const {
  STORE_NAMED_CONDITIONS(2, c1, c2)
  if (!known) return {};
  bind(conditions, 0, v1);
  bind(conditions, 1, v2);
  return select_conditions(conditions, 2, limit, skip, reverse);
}

std::set<int> table::select_triple(str const& c1, str const& v1, str const& c2, str const& v2,
                                   str const& c3, str const& v3, int limit, int skip,
                                   bool reverse) const {
  STORE_CONDITIONS(3, &c1, &c2, &c3)
  if (!known) return {};
  bind(conditions, 0, v1);
  bind(conditions, 1, v2);
  bind(conditions, 2, v3);
  return select_conditions(conditions, 3, limit, skip, reverse);
}

std::set<int> table::select_all(int limit, int skip, bool reverse) const {
  std::set<int> result;
  if (limit <= 0) return result;
  auto take = [&](int id) {
    if (skip > 0) {
      skip--;
      return true;
    }
    result.insert(id);
    return static_cast<int>(result.size()) < limit;
  };
  if (reverse) {
    for (auto it = rows.rbegin(); it != rows.rend() && take(it->first); ++it) {}
  } else {
    for (auto it = rows.begin(); it != rows.end() && take(it->first); ++it) {}
  }
  return result;
}

std::set<int> table::select_at_least(str const& c1, str const& v1, str const& c2,
                                     str const& v2) const {
  STORE_CONDITIONS(2, &c1, &c2)
  if (!known) return {};
  bind(conditions, 0, v1, table_condition::at_least);
  bind(conditions, 1, v2);
  return select_conditions(conditions, 2, no_limit, 0, false);
}

std::set<int> table::select_not_equal(str const& column, str const& value) const {
  STORE_CONDITIONS(1, &column)
  if (!known) return {};
  bind(conditions, 0, value, table_condition::not_equal);
  return select_conditions(conditions, 1, no_limit, 0, false);
}

int table::count_resolved(table_condition* conditions, str const& value) const {
  if (table_index const* index = index_at(conditions[0].column)) return index->count(value, size());
  bind(conditions, 0, value);
  return count_matches(conditions, 1);
}

int table::count(str const& column, str const& value) const {
  STORE_CONDITIONS(1, &column)
  if (!known) return 0;
  return count_resolved(conditions, value);
}

int table::count(char const* column, str const& value) const {
  STORE_NAMED_CONDITIONS(1, column)
  if (!known) return 0;
  return count_resolved(conditions, value);
}

int table::count_pair(str const& c1, str const& v1, str const& c2, str const& v2) const {
  STORE_CONDITIONS(2, &c1, &c2)
  if (!known) return 0;
  return count_resolved_pair(conditions, v1, v2);
}

int table::count_pair(char const* c1, str const& v1, char const* c2, str const& v2) const {
  STORE_NAMED_CONDITIONS(2, c1, c2)
  if (!known) return 0;
  return count_resolved_pair(conditions, v1, v2);
}

int table::count_resolved_pair(table_condition* conditions, str const& v1, str const& v2) const {
  for (table_tally const& t : tallies) {
    if (t.key != conditions[0].column || t.state != conditions[1].column || t.wanted != v2)
      continue;
    auto found = t.rows_by_key.find(v1);
    return found == t.rows_by_key.end() ? 0 : found->second;
  }
  bind(conditions, 0, v1);
  bind(conditions, 1, v2);
  return count_matches(conditions, 2);
}

bool table::has_prefix_match(str const& c1, str const& v1, str const& c2, str const& prefix) const {
  STORE_CONDITIONS(2, &c1, &c2)
  if (!known) return false;
  bind(conditions, 0, v1);
  bind(conditions, 1, prefix, table_condition::prefix);
  return first_match(conditions, 2) != 0;
}

void table::remove_where(str const& column, str const& value) {
  STORE_CONDITIONS(1, &column)
  if (!known) return;
  bind(conditions, 0, value);
  remove_matches(conditions, 1);
}

void table::remove_where_pair(str const& c1, str const& v1, str const& c2, str const& v2) {
  STORE_CONDITIONS(2, &c1, &c2)
  if (!known) return;
  bind(conditions, 0, v1);
  bind(conditions, 1, v2);
  remove_matches(conditions, 2);
}

void table::remove_where_pair(char const* c1, str const& v1, char const* c2, str const& v2) {
  STORE_NAMED_CONDITIONS(2, c1, c2)
  if (!known) return;
  bind(conditions, 0, v1);
  bind(conditions, 1, v2);
  remove_matches(conditions, 2);
}

int parse_row_id(char const* p, char const* end) {
  if (p == nullptr || p >= end || *p == '0' || end - p > 9) return 0;
  int id = 0;
  for (; p < end; p++) {
    if (*p < '0' || *p > '9') return 0;
    id = id * 10 + (*p - '0');  // at most nine digits: no overflow
  }
  return id;
}
