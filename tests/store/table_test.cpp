// In-memory behaviour of the table store: cells, rows, indexes, queries and removal.
#include "store/table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include "tests/store/store_files.h"

using store_test::put_file;
using store_test::s;
using store_test::text_of;

namespace {

std::vector<int> ids(std::set<int> const& set) { return std::vector<int>(set.begin(), set.end()); }

// A memory-only table with columns "name" (indexed or not) and "kind".
struct people {
  table t{false};
  explicit people(bool indexed) {
    t.add_column(s("name"), indexed);
    t.add_column(s("kind"), false);
  }
  int add(char const* name, char const* kind) {
    int id = t.new_row(false);
    t.set(id, s("name"), s(name));
    t.set(id, s("kind"), s(kind));
    return id;
  }
};

std::vector<int> callback_log;
void record_change(table&, int row_id) { callback_log.push_back(row_id); }

}  // namespace

TEST(table, find_follows_index_order_for_equal_values) {
  // Row 2 gets the value first, then row 1: indexed find answers 2, a scan answers 1.
  for (bool indexed : {true, false}) {
    people p(indexed);
    int first = p.t.new_row(false), second = p.t.new_row(false);
    p.t.set(second, s("name"), s("x"));
    p.t.set(first, s("name"), s("x"));
    EXPECT_EQ(p.t.find(s("name"), s("x")), indexed ? second : first) << indexed;
  }
}

TEST(table, resetting_equal_value_moves_row_to_back_but_keeps_it_clean) {
  people p(true);
  int a = p.add("x", ""), b = p.add("x", "");
  p.t.rows[a].dirty = false;
  EXPECT_EQ(p.t.find(s("name"), s("x")), a);
  p.t.set(a, s("name"), s("x"));
  EXPECT_FALSE(p.t.rows[a].dirty);
  EXPECT_EQ(p.t.find(s("name"), s("x")), b);
}

TEST(table, select_limit_skip_reverse) {
  struct case_ {
    int matches, limit, skip;
    bool reverse;
    int expected_first, expected_count;
  };
  case_ const cases[] = {
      {100, 25, 0, true, 76, 25},  // the 25 highest ids, read ascending
      {100, 25, 0, false, 1, 25},  // the 25 lowest
      {100, 0, 0, false, 0, 0},    // limit 0: nothing
      {100, -3, 0, true, 0, 0},    // negative limit: nothing
      {5, 25, 10, false, 0, 0},    // skip beyond the matches
      {100, 10, 5, true, 86, 10},  // skip the 5 highest, then 10
      {100, no_limit, 98, false, 99, 2},
  };
  for (bool indexed : {true, false}) {
    for (auto const& c : cases) {
      people p(indexed);
      for (int i = 0; i < c.matches; i++) {
        p.add("m", "k");
        p.add("other", "k");  // non-matching rows do not count against skip
      }
      // Rows alternate: matches have odd ids 1, 3, 5 ...; renumber expectations accordingly.
      auto result = ids(p.t.select(s("name"), s("m"), c.limit, c.skip, c.reverse));
      ASSERT_EQ(static_cast<int>(result.size()), c.expected_count) << c.limit << " " << c.skip;
      if (c.expected_count > 0) {
        EXPECT_EQ(result.front(), 2 * c.expected_first - 1);
      }
      for (size_t i = 1; i < result.size(); i++) EXPECT_EQ(result[i], result[i - 1] + 2);
    }
  }
}

TEST(table, select_all_pair_and_triple) {
  people p(true);
  p.t.add_column(s("extra"), true);
  for (int i = 1; i <= 10; i++) {
    int id = p.add(i % 2 ? "odd" : "even", i % 3 ? "a" : "b");
    p.t.set(id, s("extra"), s(i > 5 ? "hi" : "lo"));
  }
  EXPECT_EQ(ids(p.t.select_all(3, 1, true)), (std::vector<int>{7, 8, 9}));
  EXPECT_EQ(ids(p.t.select_pair(s("name"), s("odd"), s("kind"), s("a"), no_limit, 0, false)),
            (std::vector<int>{1, 5, 7}));
  EXPECT_EQ(ids(p.t.select_triple(s("name"), s("odd"), s("kind"), s("a"), s("extra"), s("hi"),
                                  no_limit, 0, false)),
            (std::vector<int>{7}));
  EXPECT_EQ(p.t.find_triple(s("name"), s("even"), s("kind"), s("b"), s("extra"), s("hi")), 6);
  EXPECT_EQ(p.t.count_pair(s("name"), s("even"), s("kind"), s("a")), 4);
  EXPECT_EQ(p.t.count(s("name"), s("odd")), 5);
}

TEST(table, at_least_not_equal_and_prefix) {
  for (bool indexed : {true, false}) {
    people p(indexed);
    p.add("b", "x");   // 1
    p.add("ab", "x");  // 2
    p.add("c", "y");   // 3
    p.add("", "x");    // 4
    p.add("bb", "x");  // 5
    EXPECT_EQ(ids(p.t.select_at_least(s("name"), s("b"), s("kind"), s("x"))),
              (std::vector<int>{1, 5}));
    EXPECT_EQ(ids(p.t.select_not_equal(s("kind"), s("x"))), (std::vector<int>{3}));
    EXPECT_TRUE(p.t.has_prefix_match(s("kind"), s("x"), s("name"), s("a")));
    EXPECT_FALSE(p.t.has_prefix_match(s("kind"), s("y"), s("name"), s("cc")));
    EXPECT_TRUE(p.t.has_prefix_match(s("kind"), s("y"), s("name"), s("")));
    EXPECT_FALSE(p.t.has_prefix_match(s("kind"), s("z"), s("name"), s("")));
  }
}

TEST(table, unknown_columns_match_nothing) {
  people p(true);
  p.add("a", "b");
  EXPECT_EQ(p.t.find(s("nope"), s("")), 0);
  EXPECT_EQ(p.t.find_pair(s("name"), s("a"), s("nope"), s("")), 0);
  EXPECT_TRUE(p.t.select(s("nope"), s(""), no_limit, 0, false).empty());
  EXPECT_EQ(p.t.count(s("nope"), s("")), 0);
  EXPECT_EQ(p.t.column_index(s("nope")), -1);
  EXPECT_TRUE(p.t.get(1, s("nope")).is_empty());
  p.t.set(1, s("nope"), s("v"));
  EXPECT_EQ(p.t.columns.size(), 2u);
  p.t.remove_where(s("nope"), s(""));
  EXPECT_EQ(p.t.size(), 1);
}

TEST(table, set_on_missing_rows) {
  struct case_ {
    bool refuse;
    char const* value;
    bool created, dirty;
    int next_id;
  };
  case_ const cases[] = {
      {false, "v", true, true, 58},
      {false, "", true, false, 58},
      {true, "v", false, false, 10},
  };
  for (auto const& c : cases) {
    people p(true);
    p.t.next_id_value = 10;
    if (c.refuse) p.t.refuse_missing_rows();
    p.t.set(57, s("kind"), s(c.value));
    EXPECT_EQ(p.t.has_row(57), c.created);
    if (c.created) {
      EXPECT_EQ(p.t.rows[57].dirty, c.dirty);
      EXPECT_EQ(text_of(p.t.get(57, s("kind"))), c.value);
      EXPECT_TRUE(p.t.get(57, s("name")).is_empty());
      EXPECT_EQ(p.t.find(s("name"), s("")), 57);  // the index has an empty entry for it
    }
    EXPECT_EQ(p.t.next_id(), c.next_id);
  }
}

TEST(table, refuses_row_zero_negative_and_huge_ids) {
  people p(true);
  for (int id : {0, -1, -2147483647 - 1, max_row_id + 1, 2147483647})
    p.t.set(id, s("name"), s("x"));
  EXPECT_EQ(p.t.size(), 0);
  EXPECT_EQ(p.t.next_id(), 1);
  p.t.set(max_row_id, s("name"), s("x"));
  EXPECT_EQ(p.t.next_id(), max_row_id + 1);
  EXPECT_EQ(p.t.new_row(false), 0);  // id space exhausted, no overflow
  EXPECT_EQ(p.t.next_id(), max_row_id + 1);
}

TEST(table, parse_row_id_accepts_plain_positive_decimals_only) {
  struct case_ {
    char const* text;
    int id;
  };
  case_ const cases[] = {
      {"1", 1},
      {"57", 57},
      {"999999999", 999999999},
      {"0", 0},
      {"007", 0},
      {"-5", 0},
      {"+5", 0},
      {" 5", 0},
      {"5 ", 0},
      {"1000000000", 0},
      {"2147483647", 0},
      {"2147483648", 0},
      {"99999999999999999999", 0},
      {"", 0},
      {"1e3", 0},
  };
  for (auto const& c : cases) {
    std::string t = c.text;
    EXPECT_EQ(parse_row_id(t.data(), t.data() + t.size()), c.id) << c.text;
  }
}

TEST(table, add_column_keeps_numbers_and_switches_index) {
  people p(false);
  int a = p.add("x", "k");
  p.t.add_column(s("name"), false);
  EXPECT_TRUE(p.t.indexes.empty());
  p.t.add_column(s("name"), true);
  EXPECT_EQ(p.t.column_index(s("name")), 0);
  ASSERT_EQ(p.t.indexes.count(0), 1u);
  EXPECT_EQ(p.t.indexes[0].size(), 1u);
  p.t.add_column(s("late"), true);
  EXPECT_EQ(p.t.column_index(s("late")), 2);
  EXPECT_EQ(p.t.rows[a].cell_count(), 3);
  EXPECT_EQ(p.t.find(s("late"), s("")), a);
  p.t.add_column(s("name"), false);
  EXPECT_EQ(p.t.indexes.count(0), 0u);
  EXPECT_EQ(text_of(p.t.get(a, s("name"))), "x");
  p.t.add_column(s(""), true);
  EXPECT_EQ(p.t.columns.size(), 3u);
}

// A column added while some rows hold nothing at all and others hold values: every row gets
// the new cell, empty, and the old cells keep their values.
TEST(table, added_column_reaches_empty_and_filled_rows) {
  people p(false);
  int empty = p.t.new_row(false);
  int filled = p.add("x", "k");
  p.t.add_column(s("late"), false);
  for (int row : {empty, filled}) {
    EXPECT_EQ(p.t.rows[row].cell_count(), 3);
    EXPECT_TRUE(p.t.get_is_empty(row, "late"));
  }
  p.t.set(empty, s("late"), s("v"));
  p.t.set(filled, s("late"), s("w"));
  EXPECT_EQ(text_of(p.t.get(empty, s("late"))), "v");
  EXPECT_TRUE(p.t.get_is_empty(empty, "name"));
  EXPECT_EQ(text_of(p.t.get(filled, s("name"))), "x");
  EXPECT_EQ(text_of(p.t.get(filled, s("kind"))), "k");
  EXPECT_EQ(text_of(p.t.get(filled, s("late"))), "w");
}

TEST(table, rows_walk_get_row_and_stats) {
  people p(false);
  p.add("a", "1");
  int b = p.add("b", "");
  p.add("c", "3");
  EXPECT_EQ(p.t.first_row(), 1);
  EXPECT_EQ(p.t.next_row(1), 2);
  EXPECT_EQ(p.t.next_row(3), 0);
  p.t.remove_row(b);
  EXPECT_EQ(p.t.next_row(b), 0);
  EXPECT_EQ(p.t.next_row(1), 3);
  std::map<str, str> row{{s("junk"), s("x")}};
  p.t.get_row(b, row);
  EXPECT_TRUE(row.empty());
  p.t.get_row(1, row);
  EXPECT_EQ(row.size(), 2u);
  EXPECT_EQ(text_of(p.t.stats_text()), "idx=4 size=2");
  p.t.set_row(1, {{s("kind"), s("z")}, {s("junk"), s("y")}});
  EXPECT_EQ(text_of(p.t.get(1, s("kind"))), "z");
  EXPECT_FALSE(p.t.has_column(s("junk")));
}

TEST(table, remove_where_with_and_without_index) {
  for (bool indexed : {true, false}) {
    people p(indexed);
    for (int i = 0; i < 6; i++) p.add(i % 2 ? "gone" : "kept", i < 3 ? "a" : "b");
    p.t.remove_where_pair(s("name"), s("gone"), s("kind"), s("b"));
    EXPECT_EQ(ids(p.t.select_all(no_limit, 0, false)), (std::vector<int>{1, 2, 3, 5}));
    p.t.remove_where(s("name"), s("gone"));
    EXPECT_EQ(ids(p.t.select_all(no_limit, 0, false)), (std::vector<int>{1, 3, 5}));
    EXPECT_EQ(p.t.find(s("name"), s("gone")), 0);
    if (indexed) {
      EXPECT_EQ(p.t.indexes[0].size(), 3u);
    }
    EXPECT_EQ(p.t.next_id(), 7);  // removing never lowers the next id
  }
}

TEST(table, empty_cells_are_not_indexed_and_counts_agree_with_a_scan) {
  // The same changes on an indexed and a plain table: every count, find and selection of the
  // empty value and of set values agrees, while the index holds only the set cells.
  people indexed(true), plain(false);
  for (people* p : {&indexed, &plain}) {
    for (int i = 0; i < 9; i++) p->add(i % 3 == 0 ? "x" : (i % 3 == 1 ? "" : "y"), "k");
    p->t.set(2, s("name"), s("x"));  // "" -> "x"
    p->t.set(4, s("name"), s(""));   // "x" -> ""
    p->t.remove_row(6);
    p->t.new_row(false);  // row 10, empty
  }
  EXPECT_EQ(indexed.t.indexes[0].size(), 5u);
  for (char const* value : {"", "x", "y", "z"}) {
    EXPECT_EQ(indexed.t.count(s("name"), s(value)), plain.t.count(s("name"), s(value))) << value;
    EXPECT_EQ(ids(indexed.t.select(s("name"), s(value), no_limit, 0, false)),
              ids(plain.t.select(s("name"), s(value), no_limit, 0, false)))
        << value;
  }
  EXPECT_EQ(indexed.t.count(s("name"), s("")), 4);   // rows 4, 5, 8, 10
  EXPECT_EQ(indexed.t.find(s("name"), s("")), 4);    // the empty value walks rows by id
  EXPECT_EQ(indexed.t.count(s("name"), s("x")), 3);  // rows 1, 2, 7
  EXPECT_EQ(ids(indexed.t.select_at_least(s("name"), s(""), s("kind"), s(""))),
            ids(plain.t.select_at_least(s("name"), s(""), s("kind"), s(""))));
  indexed.t.remove_where(s("name"), s(""));
  EXPECT_EQ(ids(indexed.t.select_all(no_limit, 0, false)), (std::vector<int>{1, 2, 3, 7, 9}));
}

// Many values, long and short, some sharing rows: the index grows, loses values and gains them
// again, and every look-up still agrees with a walk of the rows (as a set: the order of equal
// values may differ) while the index keeps one entry per set cell.
TEST(table, index_agrees_with_a_scan_through_growth_and_removals) {
  people indexed(true), plain(false);
  auto value_of = [](int i) {
    std::string v = "call-" + std::to_string(i % 97);
    if (i % 5 == 0) v += std::string(size_t(i % 23), 'x');  // past eight bytes, odd lengths
    return v;
  };
  for (people* p : {&indexed, &plain}) {
    for (int i = 0; i < 300; i++) p->add(value_of(i).c_str(), "k");
    for (int id = 3; id <= 300; id += 7) p->t.set(id, s("name"), s(value_of(id * 3).c_str()));
    for (int id = 5; id <= 300; id += 11) p->t.remove_row(id);
    for (int id = 2; id <= 300; id += 13) p->t.set(id, s("name"), s(""));
    for (int id = 4; id <= 300; id += 17) p->t.set(id, s("kind"), s("other"));
  }
  size_t set_cells = 0;
  for (auto const& [id, row] : plain.t.rows) set_cells += row.cell_is_empty(0) ? 0 : 1;
  EXPECT_EQ(indexed.t.indexes[0].size(), set_cells);
  for (int i = 0; i < 400; i++) {
    str value = s(i < 300 ? value_of(i).c_str() : ("absent-" + std::to_string(i)).c_str());
    EXPECT_EQ(indexed.t.count(s("name"), value), plain.t.count(s("name"), value)) << i;
    EXPECT_EQ(ids(indexed.t.select(s("name"), value, no_limit, 0, false)),
              ids(plain.t.select(s("name"), value, no_limit, 0, false)))
        << i;
    EXPECT_EQ(ids(indexed.t.select_pair(s("name"), value, s("kind"), s("k"), no_limit, 0, false)),
              ids(plain.t.select_pair(s("name"), value, s("kind"), s("k"), no_limit, 0, false)))
        << i;
    EXPECT_EQ(indexed.t.find(s("name"), value) != 0, plain.t.find(s("name"), value) != 0) << i;
  }
  indexed.t.remove_where(s("kind"), s("k"));
  set_cells = 0;
  for (auto const& [id, row] : indexed.t.rows) set_cells += row.cell_is_empty(0) ? 0 : 1;
  EXPECT_EQ(indexed.t.indexes[0].size(), set_cells);
  EXPECT_EQ(indexed.t.count(s("name"), s("")), indexed.t.size() - int(set_cells));
  indexed.t.clear();
  EXPECT_TRUE(indexed.t.indexes[0].empty());
  EXPECT_EQ(indexed.t.find(s("name"), s(value_of(1).c_str())), 0);
}

// A cell read as a number, tested for emptiness or compared without a view gives what the view
// gives, for every kind of text, an unknown column and a missing row.
TEST(table, reads_without_a_view_answer_as_the_view_does) {
  people p(true);
  for (char const* text : {"", "12", " \t7x", "-3", "+4", "+-5", "abc", "4294967297", "007"})
    p.add(text, "k");
  for (int row = 0; row <= p.t.size() + 1; row++) {
    for (char const* column : {"name", "kind", "missing"}) {
      EXPECT_EQ(p.t.get_int(row, column), p.t.get(row, column).to_int()) << row << " " << column;
    }
  }
  for (int row = 0; row <= p.t.size() + 1; row++) {
    for (char const* column : {"name", "kind", "missing"}) {
      str const cell = p.t.get(row, column);
      EXPECT_EQ(p.t.get_is_empty(row, column), cell.is_empty()) << row << " " << column;
      for (char const* text : {"", "12", "1", "123", "k", "K", "abc"})
        EXPECT_EQ(p.t.get_equals(row, column, text), cell == text)
            << row << " " << column << " " << text;
    }
  }
  EXPECT_EQ(p.t.get_int(2, "name"), 12);
  EXPECT_EQ(p.t.get_int(3, "name"), 7);
  EXPECT_EQ(p.t.get_int(6, "name"), -5);
}

TEST(table, clear_restarts_ids_and_keeps_indexes) {
  people p(true);
  p.add("a", "");
  p.add("b", "");
  p.t.clear();
  EXPECT_EQ(p.t.size(), 0);
  EXPECT_EQ(p.t.indexes.count(0), 1u);
  EXPECT_TRUE(p.t.indexes[0].empty());
  EXPECT_EQ(p.t.new_row(false), 1);
}

TEST(table, clear_row_on_refusing_table_changes_nothing) {
  people p(false);
  p.t.refuse_missing_rows();
  p.t.clear_row(5);
  EXPECT_EQ(p.t.size(), 0);
}

TEST(table, memory_only_table_never_calls_change_callback) {
  people p(false);
  p.t.set_change_callback(record_change);
  callback_log.clear();
  int id = p.add("a", "b");
  EXPECT_TRUE(p.t.write_row(id, true));
  p.t.remove_row(id);
  EXPECT_TRUE(callback_log.empty());
}

namespace {

// Two tables of calls with the same rows; `tallied` keeps the connected calls per extension.
struct call_tables {
  table tallied{false}, plain{false};
  call_tables() {
    for (table* t : {&tallied, &plain}) {
      t->add_column(s("extension"), true);
      t->add_column(s("state"), false);
      t->add_column(s("note"), false);
    }
  }
};

// The full count, walking the rows, against the kept one, for every extension the steps use.
void expect_counts_agree(call_tables& c, std::string const& step) {
  for (char const* extension : {"", "40", "41", "42"}) {
    int walked = 0;
    for (auto const& [id, row] : c.tallied.rows)
      if (row.cell(0) == s(extension) && row.cell(1) == s("connected")) walked++;
    EXPECT_EQ(c.tallied.count_pair(s("extension"), s(extension), s("state"), s("connected")),
              walked)
        << step << " extension " << extension;
    EXPECT_EQ(c.plain.count_pair(s("extension"), s(extension), s("state"), s("connected")), walked)
        << step << " extension " << extension;
  }
}

call_tables* checked_in_callback = nullptr;
void check_during_change(table&, int row) {
  if (checked_in_callback) expect_counts_agree(*checked_in_callback, "callback of " + std::to_string(row));
}

}  // namespace

TEST(table, connected_call_tally_follows_every_state_change) {
  call_tables c;
  c.tallied.add_tally(s("extension"), s("state"), s("connected"));
  struct step {
    char const* what;
    void (*apply)(table& t);
  };
  static step const steps[] = {
      {"three calls ring", [](table& t) {
         for (char const* e : {"40", "40", "41"}) {
           int row = t.new_row(false);
           t.set(row, s("extension"), s(e));
           t.set(row, s("state"), s("ringing"));
         }
       }},
      {"first answered", [](table& t) { t.set(1, s("state"), s("connected")); }},
      {"answered again", [](table& t) { t.set(1, s("state"), s("connected")); }},
      {"second answered", [](table& t) { t.set(2, s("state"), s("connected")); }},
      {"other column", [](table& t) { t.set(2, s("note"), s("held")); }},
      {"moved to another extension", [](table& t) { t.set(2, s("extension"), s("41")); }},
      {"extension cleared", [](table& t) { t.set(2, s("extension"), s("")); }},
      {"state before extension", [](table& t) {
         int row = t.new_row(false);
         t.set(row, s("state"), s("connected"));
         t.set(row, s("extension"), s("42"));
       }},
      {"held", [](table& t) { t.set(1, s("state"), s("hold")); }},
      {"whole row set", [](table& t) {
         t.set_row(3, {{s("extension"), s("42")}, {s("state"), s("connected")}});
       }},
      {"row cleared", [](table& t) { t.clear_row(4); }},
      {"row read from a file over a connected one",
       [](table& t) {
         (void)t.load_row_text(
             3, s("<?xml version=\"1.0\"?>\r\n<row><extension>40</extension><state>connected"
                  "</state></row>"));
       }},
      {"new row read from a file",
       [](table& t) {
         (void)t.load_row_text(
             9, s("<?xml version=\"1.0\"?>\r\n<row><extension>41</extension><state>connected"
                  "</state></row>"));
       }},
      {"hung up", [](table& t) { t.remove_row(3); }},
      {"removed by extension", [](table& t) { t.remove_where(s("extension"), s("42")); }},
      {"missing row created by a write", [](table& t) { t.set(20, s("state"), s("connected")); }},
  };
  for (step const& st : steps) {
    for (table* t : {&c.tallied, &c.plain}) st.apply(*t);
    expect_counts_agree(c, st.what);
  }
  // The change callback of each removal sees the count of the rows still there.
  c.tallied.set_change_callback(check_during_change);
  checked_in_callback = &c;
  c.plain.clear();
  c.tallied.clear();
  checked_in_callback = nullptr;
  expect_counts_agree(c, "cleared");
  // A tally added to a table with rows starts from them.
  table late{false};
  late.add_column(s("extension"), false);
  late.add_column(s("state"), false);
  for (int i = 0; i < 5; i++) {
    int row = late.new_row(false);
    late.set(row, s("extension"), s(i % 2 ? "40" : "41"));
    late.set(row, s("state"), s(i < 3 ? "connected" : "ringing"));
  }
  late.add_tally(s("extension"), s("state"), s("connected"));
  EXPECT_EQ(late.count_pair(s("extension"), s("41"), s("state"), s("connected")), 2);
  EXPECT_EQ(late.count_pair(s("extension"), s("40"), s("state"), s("connected")), 1);
  EXPECT_EQ(late.count_pair(s("extension"), s("40"), s("state"), s("ringing")), 1);
}

// A row keeps its cells in one block that a change builds anew: every index entry must follow
// it (an entry left on the old block would keep a second copy of the row alive, or answer with
// the old value) and keep its place among the entries of equal value.
TEST(table, index_entries_follow_the_rows_block_and_keep_their_order) {
  table t{false};
  t.add_column(s("name"), true);
  t.add_column(s("kind"), true);
  t.add_column(s("note"), false);
  std::vector<int> rows;
  for (int i = 0; i < 3; i++) {
    int id = t.new_row(false);
    t.set(id, s("name"), s("x"));
    t.set(id, s("kind"), s(i == 1 ? "b" : "a"));
    rows.push_back(id);
  }
  t.set(rows[1], s("note"), s("a longer note that makes the row's block bigger"));
  t.set(rows[0], s("kind"), s("c"));
  t.set(rows[2], s("note"), s(""));
  for (auto const& [number, index] : t.indexes) {
    for (int id : rows) {
      // Nothing but the row holds its block: a view of a cell joins the row's own handle alone.
      str cell = t.rows[id].cell(number);
      if (cell.block != nullptr) {
        EXPECT_EQ(cell.next->next, &cell) << number << " row " << id;
      }
      int32_t const entry = t.rows[id].index_entries[size_t(index.slot)];
      ASSERT_NE(entry, table_index::none) << number << " row " << id;
      EXPECT_EQ(&index.row_of(entry), &t.rows[id]);
      EXPECT_EQ(index.row_id_of(entry), id);
    }
    for (auto const& [value, id] : index.ordered_entries())
      EXPECT_EQ(text_of(value), text_of(t.rows[id].cell(number)));
  }
  EXPECT_EQ(t.find(s("kind"), s("a")), rows[2]);
  EXPECT_EQ(t.find(s("kind"), s("c")), rows[0]);
  // Row order among the equal names is still the order they were given them.
  std::vector<int> order;
  for (auto const& [value, id] : t.indexes[0].ordered_entries()) order.push_back(id);
  EXPECT_EQ(order, rows);
  EXPECT_EQ(text_of(t.get(rows[1], s("note"))), "a longer note that makes the row's block bigger");
  EXPECT_EQ(text_of(t.get(rows[0], s("kind"))), "c");
  // A row whose cells are all empty holds no block.
  for (char const* column : {"name", "kind", "note"}) t.set(rows[2], s(column), s(""));
  EXPECT_EQ(t.rows[rows[2]].cell(0).block, nullptr);
  EXPECT_TRUE(t.rows[rows[2]].cell_values() == std::vector<str>(3));
}

// A row rewritten with the value an indexed column holds already keeps its entry when it is the
// last of its equal values (the entry follows the row's new block) and goes behind the others
// when it is not, as a removal and a new entry would leave it.
TEST(table, rewriting_an_unchanged_indexed_value_keeps_the_order_a_new_entry_would_give) {
  table t{false};
  t.add_column(s("name"), true);
  t.add_column(s("note"), false);
  int const a = t.new_row(false), b = t.new_row(false), c = t.new_row(false);
  for (int id : {a, b}) t.set(id, s("name"), s("x"));
  t.set(c, s("name"), s("y"));
  auto order = [&t] {
    std::vector<int> ids;
    for (auto const& [value, id] : t.indexes[0].ordered_entries()) ids.push_back(id);
    return ids;
  };
  auto const entry_of_b = t.rows[b].index_entries[0];
  t.set_cells(b, {{s("name"), s("x")}, {s("note"), s("a note long enough for a new block")}});
  EXPECT_EQ(order(), (std::vector<int>{a, b, c}));
  EXPECT_TRUE(t.rows[b].index_entries[0] == entry_of_b);  // the same entry, not a new one
  t.set_cells(c, {{s("note"), s("n")}, {s("name"), s("y")}});
  EXPECT_EQ(order(), (std::vector<int>{a, b, c}));
  t.set_cells(a, {{s("name"), s("x")}, {s("note"), s("m")}});
  EXPECT_EQ(order(), (std::vector<int>{b, a, c}));
  EXPECT_EQ(t.find(s("name"), s("x")), b);
  for (auto const& [value, id] : t.indexes[0].ordered_entries()) {
    int32_t const entry = t.rows[id].index_entries[0];
    ASSERT_NE(entry, table_index::none) << id;
    EXPECT_EQ(&t.indexes[0].row_of(entry), &t.rows[id]);
    EXPECT_EQ(text_of(value), text_of(t.rows[id].cell(0)));
  }
}

// Setting several cells at once leaves the table as setting them one after another does:
// cells, dirtiness, index order and tallies.
TEST(table, set_cells_matches_one_set_after_another) {
  auto make = [] {
    auto t = std::make_unique<table>(false);
    t->add_column(s("extension"), true);
    t->add_column(s("state"), false);
    t->add_column(s("other"), true);
    t->add_tally(s("extension"), s("state"), s("connected"));
    return t;
  };
  auto one = make(), all = make(), numbered = make();
  int const extension = numbered->column_index(s("extension"));
  int const state = numbered->column_index(s("state"));
  int const other = numbered->column_index(s("other"));
  struct step {
    int row;
    char const* extension;
    char const* state;
    char const* other;
  };
  step const steps[] = {{1, "40", "connected", "o"}, {2, "40", "connected", ""},
                        {1, "41", "connected", "o"}, {3, "40", "", "p"},
                        {2, "40", "ringing", ""},    {3, "", "connected", "p"},
                        {1, "41", "connected", "o"}};
  for (step const& st : steps) {
    one->set(st.row, s("extension"), s(st.extension));
    one->set(st.row, s("state"), s(st.state));
    one->set(st.row, s("other"), s(st.other));
    all->set_cells(st.row, {{s("extension"), s(st.extension)},
                            {s("state"), s(st.state)},
                            {s("other"), s(st.other)},
                            {s("missing"), s("ignored")}});
    numbered->set_numbered_cells(st.row, {{extension, s(st.extension)},
                                          {state, s(st.state)},
                                          {other, s(st.other)},
                                          {-1, s("ignored")}});
    for (char const* extension : {"", "40", "41"})
      for (table const* t : {all.get(), numbered.get()})
        EXPECT_EQ(one->count_pair(s("extension"), s(extension), s("state"), s("connected")),
                  t->count_pair(s("extension"), s(extension), s("state"), s("connected")))
            << extension;
  }
  for (table* t : {all.get(), numbered.get()}) {
    ASSERT_EQ(one->size(), t->size());
    for (auto const& [id, row] : one->rows) {
      EXPECT_TRUE(row.cell_values() == t->rows[id].cell_values()) << id;
      EXPECT_EQ(row.dirty, t->rows[id].dirty) << id;
    }
    for (int column : {0, 2}) {
      std::vector<std::pair<std::string, int>> a, b;
      for (auto const& [value, id] : one->indexes[column].ordered_entries())
        a.emplace_back(text_of(value), id);
      for (auto const& [value, id] : t->indexes[column].ordered_entries())
        b.emplace_back(text_of(value), id);
      EXPECT_EQ(a, b) << column;
    }
  }
}

// The version moves with every change of the rows and columns, and only then: a look-up may
// keep its answer while it holds still.
TEST(table, version_moves_with_every_change_and_only_then) {
  table t(false);
  t.add_column(s("key"), true);
  struct step {
    char const* what;
    std::function<void()> act;
    bool changes;
  };
  int row = 0;
  step const steps[] = {
      {"new row", [&] { row = t.new_row(false); }, true},
      {"read", [&] { (void)t.get(row, s("key")); (void)t.find(s("key"), s("a")); }, false},
      {"set", [&] { t.set(row, s("key"), s("a")); }, true},
      {"set the same", [&] { t.set(row, s("key"), s("a")); }, false},
      {"set cells", [&] { t.set_cells(row, {{s("key"), s("b")}}); }, true},
      {"set numbered", [&] { t.set_numbered_cells(row, {{0, s("c")}}); }, true},
      {"set unknown", [&] { t.set(row, s("missing"), s("x")); }, false},
      {"set a missing row", [&] { t.set(row + 5, s("key"), s("d")); }, true},
      {"add a column", [&] { t.add_column(s("more"), false); }, true},
      {"remove", [&] { t.remove_row(row); }, true},
      {"remove again", [&] { t.remove_row(row); }, false},
      {"clear", [&] { t.clear(); }, true},
  };
  for (step const& st : steps) {
    uint64_t before = t.version;
    st.act();
    EXPECT_EQ(t.version != before, st.changes) << st.what;
  }
}

TEST(table, set_cells_keeps_the_other_cells_and_takes_the_last_pair_of_a_column) {
  table t(false);
  t.add_column(s("key"), true);
  t.add_column(s("state"), false);
  t.add_column(s("note"), false);
  t.add_tally(s("key"), s("state"), s("up"));
  int row = t.new_row(false);
  t.set_cells(row, {{s("key"), s("k1")}, {s("state"), s("up")}, {s("note"), s("a longer note")}});
  EXPECT_EQ(t.count_pair(s("key"), s("k1"), s("state"), s("up")), 1);
  // A later pair of the same column wins, also when it returns to the value the row held.
  t.set_cells(row, {{s("state"), s("down")}, {s("state"), s("up")}});
  EXPECT_EQ(text_of(t.get(row, s("state"))), "up");
  EXPECT_EQ(t.count_pair(s("key"), s("k1"), s("state"), s("up")), 1);
  t.set_cells(row, {{s("state"), s("up")}, {s("state"), s("down")}});
  EXPECT_EQ(t.count_pair(s("key"), s("k1"), s("state"), s("up")), 0);
  // A value that is a view of the row's own cell survives the rebuild of that row.
  str note = t.rows[row].cell(2);
  t.set_cells(row, {{s("key"), note}, {s("note"), s("")}});
  EXPECT_EQ(text_of(t.get(row, s("key"))), "a longer note");
  EXPECT_EQ(text_of(t.get(row, s("note"))), "");
  EXPECT_EQ(text_of(t.get(row, s("state"))), "down");
  EXPECT_EQ(t.find(s("key"), s("a longer note")), row);
  EXPECT_EQ(t.find(s("key"), s("k1")), 0);
}

// Cells named in ascending column order, as a row built whole names them: each is indexed and
// counted once, and a second such change moves only the entries of the values it changes.
TEST(table, cells_in_column_order_are_indexed_and_counted_once) {
  table t(false);
  t.add_column(s("key"), true);
  t.add_column(s("state"), true);
  t.add_column(s("note"), false);
  t.add_tally(s("key"), s("state"), s("up"));
  int first = t.new_row(false), second = t.new_row(false);
  for (int row : {first, second})
    t.set_numbered_cells(row, {{0, s("k")}, {1, s("up")}, {2, s("n")}});
  EXPECT_EQ(t.count_pair(s("key"), s("k"), s("state"), s("up")), 2);
  EXPECT_EQ(t.indexes[0].size(), 2u);
  EXPECT_EQ(t.indexes[1].size(), 2u);
  t.set_numbered_cells(first, {{0, s("k")}, {1, s("down")}, {2, s("")}});
  EXPECT_EQ(t.count_pair(s("key"), s("k"), s("state"), s("up")), 1);
  EXPECT_EQ(t.indexes[0].size(), 2u);
  EXPECT_EQ(t.find(s("state"), s("down")), first);
  EXPECT_EQ(t.find(s("state"), s("up")), second);
  EXPECT_TRUE(t.get_is_empty(first, "note"));
  EXPECT_EQ(text_of(t.get(second, s("note"))), "n");
}

TEST(table, wide_rows_keep_every_cell_through_single_changes) {
  table t(false);
  for (int c = 0; c < 70; c++) t.add_column(s("c" + std::to_string(c)), false);
  int row = t.new_row(false);
  for (int c : {0, 5, 64, 65, 69})
    t.set(row, s("c" + std::to_string(c)), s("v" + std::to_string(c)));
  t.set(row, s("c64"), s(""));
  t.set(row, s("c5"), s("changed"));
  for (int c = 0; c < 70; c++) {
    std::string want = c == 5                         ? "changed"
                       : c == 0 || c == 65 || c == 69 ? "v" + std::to_string(c)
                                                      : "";
    EXPECT_EQ(text_of(t.get(row, c)), want) << c;
  }
}

// Several cells changed at once, named in any order and some more than once, against the same
// changes made one after another on a plain list: every cell matches after each step, whether
// the row's block is its own (changed in place while it has room) or views of the cells hold
// it (they keep the values they had).
TEST(table_row, replace_cells_matches_the_changes_one_by_one) {
  struct step {
    std::vector<std::pair<int, std::string>> changes;
  };
  std::vector<step> const steps = {
      {{{3, "three"}}},
      {{{7, "last"}, {0, "first"}, {4, "four"}}},
      {{{4, ""}, {4, "again"}, {2, "x"}}},
      {{{0, ""}, {7, ""}}},
      {{{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}, {5, "e"}, {6, "f"}, {7, "g"}, {0, "h"}}},
      {{{6, "a much longer text than the others"}, {6, "short"}}},
      {{{0, ""}, {1, ""}, {2, ""}, {3, ""}, {4, ""}, {5, ""}, {6, ""}, {7, ""}}},
      {{{5, "only"}}},
      {{{5, "only"}, {2, "two"}, {5, "five"}, {1, "one"}, {2, "deux"}}},
      {{{3, std::string(600, 'w')}}},  // past the block's room
      {{{3, "back"}, {0, "zero"}}},
      {{{7, std::string(3000, 'z')}}},  // past what is built on the stack
      {{{7, "end"}}},
  };
  for (bool hold_views : {false, true}) {
    table_row row;
    row.assign(std::vector<str>(8));
    std::vector<std::string> model(8);
    for (size_t k = 0; k < steps.size(); k++) {
      std::vector<str> views;
      std::vector<std::string> before = model;
      if (hold_views)
        for (int c = 0; c < 8; c++) views.push_back(row.cell(c));
      std::vector<std::pair<int, str>> changes;
      for (auto const& [column, value] : steps[k].changes) {
        changes.emplace_back(column, s(value));
        model[size_t(column)] = value;
      }
      row.replace_cells(changes);
      ASSERT_EQ(row.cell_count(), 8);
      for (int c = 0; c < 8; c++)
        EXPECT_EQ(text_of(row.cell(c)), model[size_t(c)]) << hold_views << " " << k << " " << c;
      for (size_t c = 0; c < views.size(); c++)
        EXPECT_EQ(text_of(views[c]), before[c]) << k << " " << c;
    }
  }
}

// A compact row answers every read as the row it was made from, and a change of it (of any
// kind) leaves the other cells as they were.
TEST(table_row, a_compact_row_reads_and_changes_as_the_usual_one) {
  struct case_type {
    std::vector<std::string> cells;
    bool compact;  // whether the row takes the compact form
  };
  std::vector<case_type> const cases = {
      {{"1", "", "<sip:100@localhost>", "", "1798535194", "attendant"}, true},
      {{"", "", "", "only the last"}, true},
      {{"first", "", "", ""}, true},
      {{"", "", ""}, false},  // no block to make compact
      {{std::string(700, 'x'), "", "y"}, true},
      {{std::string(65535, 'a'), "b"}, false},  // past 16-bit ends
      {{std::string(65534, 'a'), "b"}, true},   // 65,535 bytes: the last that fits
  };
  enum change_kind { replace, set_one, grow, assign, none };
  for (size_t k = 0; k < cases.size(); k++) {
    for (change_kind change : {replace, set_one, grow, assign, none}) {
      std::vector<str> values;
      for (auto const& text : cases[k].cells) values.push_back(s(text));
      table_row row;
      row.assign(values);
      str held = row.cell(0);  // a view handed out before stays as it was
      row.make_compact();
      ASSERT_EQ(row.is_compact(), cases[k].compact) << k;
      int const n = int(values.size());
      ASSERT_EQ(row.cell_count(), n);
      for (int c = -1; c <= n; c++) {
        std::string expected = c >= 0 && c < n ? cases[k].cells[size_t(c)] : "";
        char const* bytes;
        int32_t length;
        row.peek_cell(c, bytes, length);
        EXPECT_EQ(std::string(bytes, size_t(length)), expected) << k << " " << c;
        EXPECT_EQ(text_of(row.cell(c)), expected) << k << " " << c;
        EXPECT_EQ(row.cell_is_empty(c), expected.empty()) << k << " " << c;
        EXPECT_TRUE(row.cell_equals(c, s(expected))) << k << " " << c;
        EXPECT_FALSE(row.cell_equals(c, s(expected + "z"))) << k << " " << c;
      }
      EXPECT_EQ(text_of(held), cases[k].cells[0]) << k;
      std::vector<std::string> model = cases[k].cells;
      if (change == replace) {
        std::vector<std::pair<int, str>> changes = {{n - 1, s("changed")}};
        row.replace_cells(changes);
        model[size_t(n - 1)] = "changed";
      } else if (change == set_one) {
        row.set_cell(0, s("set"));
        model[0] = "set";
      } else if (change == grow) {
        row.grow(n + 2);
        model.resize(size_t(n + 2));
      } else if (change == assign) {
        row.assign({s("new"), str()});
        model = {"new", ""};
      }
      EXPECT_EQ(row.is_compact(), change == none && cases[k].compact) << k;
      ASSERT_EQ(row.cell_count(), int(model.size())) << k;
      for (int c = 0; c < int(model.size()); c++)
        EXPECT_EQ(text_of(row.cell(c)), model[size_t(c)]) << k << " " << change << " " << c;
      row.make_compact();  // again, after the change
      for (int c = 0; c < int(model.size()); c++)
        EXPECT_EQ(text_of(row.cell(c)), model[size_t(c)]) << k << " " << change << " " << c;
    }
  }
}

// A name given as C text is found by its bytes, not its address: the same buffer holding
// another name, a prefix, a longer name or no column at all answers for what it holds now.
TEST(table, a_reused_text_buffer_names_the_column_it_holds_now) {
  table t(false);
  t.add_column(s("name"), true);
  t.add_column(s("kind"), false);
  t.add_column(s("n"), false);
  struct step {
    char const* text;
    int column;
  };
  step const steps[] = {{"name", 0}, {"kind", 1}, {"name", 0}, {"nam", -1}, {"names", -1},
                        {"n", 2},    {"", -1},    {"kind", 1}, {"Kind", -1}, {"kind", 1}};
  char buffer[16];
  for (step const& st : steps) {
    std::snprintf(buffer, sizeof buffer, "%s", st.text);
    EXPECT_EQ(t.column_index(buffer), st.column) << st.text;
    EXPECT_EQ(t.column_index(buffer), st.column) << st.text;  // the second look-up too
  }
  // A column added later is found through a buffer that named nothing before.
  std::snprintf(buffer, sizeof buffer, "%s", "late");
  EXPECT_EQ(t.column_index(buffer), -1);
  t.add_column(s("late"), false);
  EXPECT_EQ(t.column_index(buffer), 3);
}

// Every column of a wide table is found by its name however many came before it, as a `str`
// and as C text, and names that are not columns are found nowhere.
TEST(table, every_column_of_a_wide_table_is_found_by_its_name) {
  table t(false);
  for (int c = 0; c < 300; c++) {
    t.add_column(s("col" + std::to_string(c)), c % 7 == 0);
    for (int k = 0; k <= c; k += 37) {
      std::string name = "col" + std::to_string(k);
      ASSERT_EQ(t.column_index(s(name)), k) << name << " after " << c;
      ASSERT_EQ(t.column_index(name.c_str()), k) << name << " after " << c;
    }
  }
  for (std::string name : {"col", "col300", "col01", "Col1", "col1 ", "", "c"}) {
    EXPECT_EQ(t.column_index(s(name)), -1) << name;
    EXPECT_EQ(t.column_index(name.c_str()), -1) << name;
  }
}

// Look-ups of a table nobody changes may run on several threads at once: each finds every
// column by its literal name while the others fill and overwrite the remembered columns.
TEST(table, readers_on_several_threads_find_every_column_by_its_literal) {
  table t(false);
  char const* const names[] = {"state", "from", "to", "extension", "trunk", "start", "ss"};
  for (char const* name : names) t.add_column(s(name), false);
  std::atomic<int> wrong{0};
  auto read_all = [&] {
    for (int round = 0; round < 2000; round++)
      for (int c = 0; c < int(std::size(names)); c++)
        if (t.column_index(names[c]) != c) wrong++;
  };
  std::vector<std::thread> readers;
  for (int k = 0; k < 4; k++) readers.emplace_back(read_all);
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A column named by a plain C string is the column of the same bytes: reads and writes by a
// literal (one at a time or several at once) and finds by a literal match those by a `str`, and
// names that are not columns (empty, a prefix, a longer name, another case) read empty, find
// nothing and change nothing.
TEST(table, columns_named_by_literal_match_columns_named_by_str) {
  auto make = [] {
    auto t = std::make_unique<table>(false);
    t->add_column(s("name"), true);
    t->add_column(s("kind"), false);
    t->add_column(s("n"), false);
    return t;
  };
  auto by_str = make(), by_literal = make(), by_cells = make();
  char const* const names[] = {"name", "kind", "n", "", "nam", "names", "Name", "kind "};
  int step = 0;
  for (char const* name : names) {
    for (int row : {1, 2}) {
      str value(step++ + 10, 0);
      by_str->set(row, s(name), value);
      by_literal->set(row, name, value);
      by_cells->set_cells(row, std::vector<std::pair<char const*, str>>{{name, value}});
    }
  }
  ASSERT_EQ(by_str->size(), by_literal->size());
  ASSERT_EQ(by_str->size(), by_cells->size());
  for (auto const& [id, row] : by_str->rows) {
    EXPECT_TRUE(row.cell_values() == by_literal->rows[id].cell_values()) << id;
    EXPECT_TRUE(row.cell_values() == by_cells->rows[id].cell_values()) << id;
  }
  for (char const* name : names) {
    EXPECT_EQ(by_literal->column_index(name), by_literal->column_index(s(name))) << name;
    for (int row : {1, 2, 3}) {
      str value = by_str->get(row, s(name));
      EXPECT_EQ(text_of(by_literal->get(row, name)), text_of(value)) << name << " " << row;
      EXPECT_EQ(by_literal->find(name, value), by_str->find(s(name), value))
          << name << " " << row;
    }
  }
  EXPECT_EQ(by_literal->column_index(static_cast<char const*>(nullptr)), -1);
  std::vector<std::pair<std::string, int>> a, b;
  for (auto const& [value, id] : by_str->indexes[0].ordered_entries())
    a.emplace_back(text_of(value), id);
  for (auto const& [value, id] : by_literal->indexes[0].ordered_entries())
    b.emplace_back(text_of(value), id);
  EXPECT_EQ(a, b);
}
