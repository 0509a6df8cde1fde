// The in-memory side of the table store: columns, cells, rows, indexes and queries.
// Committing to disk lives in table_file.cpp.
#include "store/table.h"

#include <cstdio>
#include <cstring>

#include "core/log.h"

mutex pbx_mutex;

namespace {

str const empty_value;

void log_store(int level, char const* text) {
  if (log_enabled(log_general, level)) log_message(log_general, level, str(text), str::null);
}

bool starts_with(str const& value, str const& prefix) {
  if (value.length() < prefix.length()) return false;
  if (prefix.length() == 0) return true;
  return std::memcmp(value.data(), prefix.data(), prefix.length()) == 0;
}

bool condition_holds(str const& value, table_condition const& c) {
  switch (c.kind) {
    case table_condition::equal: return value == *c.value;
    case table_condition::at_least: return !(value < *c.value);
    case table_condition::prefix: return starts_with(value, *c.value);
    case table_condition::not_equal: return value != *c.value;
  }
  return false;
}

}  // namespace

void table_index::add(int row_id, str const& value) {
  // An empty cell ("not set") has no entry: most rows leave most indexed columns empty, and a
  // query for the empty value walks the rows instead.
  if (value.is_empty()) return;
  // multimap::insert places the entry after every entry with an equal key.
  auto entry = by_value.insert(value_map::value_type(value, row_id));
  by_row[row_id] = entry;
}

void table_index::remove(int row_id) {
  auto it = by_row.find(row_id);
  if (it == by_row.end()) return;
  by_value.erase(it->second);
  by_row.erase(it);
}

int table_index::count(str const& value, int rows) const {
  if (value.is_empty()) return rows - int(by_value.size());
  // Walks the entries of the value and those of every other value side by side and stops at
  // whichever ends first: counting the value most rows share costs as much as the few rows
  // that differ, not the whole table.
  auto first = by_value.lower_bound(value);
  auto last = by_value.upper_bound(value);
  auto inside = first;
  auto below = by_value.begin();
  auto above = last;
  int matching = 0, other = 0;
  for (;;) {
    if (inside == last) return matching;
    ++inside;
    matching++;
    if (below != first) {
      ++below;
      other++;
    } else if (above != by_value.end()) {
      ++above;
      other++;
    } else {
      return int(by_value.size()) - other;
    }
  }
}

void table_index::clear() {
  by_value.clear();
  by_row.clear();
}

void table_tally::apply(std::vector<str> const& values, int sign) {
  if (state >= int(values.size()) || key >= int(values.size()) || values[size_t(state)] != wanted)
    return;
  auto it = rows_by_key.try_emplace(values[size_t(key)], 0).first;
  it->second += sign;
  if (it->second <= 0) rows_by_key.erase(it);
}

table::table(bool is_persistent) : persistent(is_persistent) {}

void table::add_column(str const& column, bool indexed) {
  if (column.is_empty()) return;
  auto it = columns.find(column);
  if (it == columns.end()) {
    int number = static_cast<int>(columns.size());
    columns.emplace(column, number);
    for (auto& entry : rows) entry.second.values.emplace_back();
    if (indexed) build_index(number);
    return;
  }
  int number = it->second;
  bool has_index = indexes.count(number) != 0;
  if (indexed && !has_index) build_index(number);
  if (!indexed && has_index) indexes.erase(number);
}

void table::build_index(int column) {
  table_index& index = indexes[column];
  index.clear();
  for (auto& [id, row] : rows) index.add(id, row.values[column]);
}

void table::add_tally(str const& key_column, str const& state_column, str const& wanted) {
  table_tally tally;
  tally.key = column_index(key_column);
  tally.state = column_index(state_column);
  tally.wanted = wanted;
  if (tally.key < 0 || tally.state < 0 || wanted.is_empty()) return;
  for (table_tally const& t : tallies)
    if (t.key == tally.key && t.state == tally.state && t.wanted == wanted) return;
  for (auto const& [id, row] : rows) tally.apply(row.values, 1);
  tallies.push_back(std::move(tally));
}

void table::tally_row(table_row const& row, int sign) {
  for (table_tally& t : tallies) t.apply(row.values, sign);
}

bool table::tallied(int column) const {
  for (table_tally const& t : tallies)
    if (t.key == column || t.state == column) return true;
  return false;
}

int table::column_index(str const& column) const {
  auto it = columns.find(column);
  return it == columns.end() ? -1 : it->second;
}

str table::get(int row_id, str const& column) const {
  assert_locked(pbx_mutex, "table::get");
  int number = column_index(column);
  if (number < 0) return str();
  auto it = rows.find(row_id);
  if (it == rows.end()) return str();
  return it->second.values[number];
}

str table::get(int row_id, int column) const {
  assert_locked(pbx_mutex, "table::get");
  auto it = rows.find(row_id);
  if (it == rows.end() || column < 0 || column >= int(it->second.values.size())) return str();
  return it->second.values[column];
}

void table::get_row(int row_id, std::map<str, str>& out) const {
  out.clear();
  auto it = rows.find(row_id);
  if (it == rows.end()) return;
  for (auto& [column, number] : columns) out.emplace(column, it->second.values[number]);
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
  table_row& row = rows[row_id];
  row.dirty = false;
  row.values.assign(columns.size(), str());
  for (auto& entry : indexes) entry.second.add(row_id, empty_value);
  return row;
}

void table::erase_row(int row_id) {
  if (!tallies.empty()) {
    auto it = rows.find(row_id);
    if (it != rows.end()) tally_row(it->second, -1);
  }
  rows.erase(row_id);
  for (auto& entry : indexes) entry.second.remove(row_id);
}

void table::set(int row_id, str const& column, str const& value, bool write, bool notify) {
  if (row_id <= 0) return;
  int number = column_index(column);
  if (number < 0) return;
  auto it = rows.find(row_id);
  if (it == rows.end()) {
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
    table_row& row = add_empty_row(row_id);
    row.dirty = !value.is_empty();
    row.values[number] = value;
    if (tallied(number)) tally_row(row, 1);
  } else {
    table_row& row = it->second;
    bool counted = tallied(number) && row.values[number] != value;
    if (counted) tally_row(row, -1);
    if (!row.dirty && row.values[number] != value) row.dirty = true;
    row.values[number] = value;
    if (counted) tally_row(row, 1);
  }
  // Re-adding even an unchanged value moves the row behind the others of equal value.
  auto index = indexes.find(number);
  if (index != indexes.end()) {
    index->second.remove(row_id);
    index->second.add(row_id, value);
  }
  if (write) (void)write_row(row_id, notify);
}

int table::new_row(bool write) {
  if (next_id_value > max_row_id) {
    log_store(0, "Store: row ids exhausted, cannot add a row");
    return 0;
  }
  int id = next_id_value++;
  add_empty_row(id).dirty = write;
  (void)write_next_id();
  if (write) (void)write_row(id, true);
  return id;
}

void table::set_row(int row_id, std::map<str, str> const& values) {
  for (auto& [column, value] : values)
    if (has_column(column)) set(row_id, column, value, false, false);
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
  while (!rows.empty()) {
    int id = rows.begin()->first;
    tally_row(rows.begin()->second, -1);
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
  for (int i = 0; i < n; i++)
    if (!condition_holds(row.values[conditions[i].column], conditions[i])) return false;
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
  auto index = indexes.find(c[0].column);
  // Empty cells have no index entries: the empty value is found by walking the rows.
  bool usable = (c[0].kind == table_condition::equal || c[0].kind == table_condition::at_least) &&
                !c[0].value->is_empty();
  if (index != indexes.end() && usable) {
    auto const& by_value = index->second.by_value;
    auto it = by_value.lower_bound(*c[0].value);
    auto stop =
        c[0].kind == table_condition::at_least ? by_value.end() : by_value.upper_bound(*c[0].value);
    for (; it != stop; ++it) {
      if (n > 1) {
        auto row = rows.find(it->second);
        if (row == rows.end() || !row_matches(row->second, c + 1, n - 1)) continue;
      }
      if (!visitor(it->second)) return;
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

#define STORE_CONDITIONS(count, ...)       \
  str const* names[count] = {__VA_ARGS__}; \
  table_condition conditions[count];       \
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

int table::find_pair(str const& c1, str const& v1, str const& c2, str const& v2) const {
  STORE_CONDITIONS(2, &c1, &c2)
  if (!known) return 0;
  bind(conditions, 0, v1);
  bind(conditions, 1, v2);
  return first_match(conditions, 2);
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

int table::count(str const& column, str const& value) const {
  STORE_CONDITIONS(1, &column)
  if (!known) return 0;
  auto index = indexes.find(conditions[0].column);
  if (index != indexes.end()) return index->second.count(value, size());
  bind(conditions, 0, value);
  return count_matches(conditions, 1);
}

int table::count_pair(str const& c1, str const& v1, str const& c2, str const& v2) const {
  STORE_CONDITIONS(2, &c1, &c2)
  if (!known) return 0;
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

int parse_row_id(char const* p, char const* end) {
  if (p == nullptr || p >= end || *p == '0' || end - p > 9) return 0;
  int id = 0;
  for (; p < end; p++) {
    if (*p < '0' || *p > '9') return 0;
    id = id * 10 + (*p - '0');  // at most nine digits: no overflow
  }
  return id;
}
