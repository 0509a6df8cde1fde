// The table store: one table of the object store in memory, optionally mirrored on disk as one
// XML file per row plus "index.txt" holding the next row id.
//
// A table has named columns (numbered 0, 1, 2 ... in declaration order, never removed) and rows
// identified by positive integer ids; every cell is a `str`, and an empty value means "not set".
// Row id 0 stands for "no row" in every interface: lookups answer 0 when nothing matches and
// writes to row 0 are ignored.
//
// Threads: the store has no lock of its own. Every read and write happens on the control half
// with `pbx_mutex` held (the start-up load runs before any worker thread exists). The change
// callback runs on the committing thread, inside `write_row`, with `pbx_mutex` held.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/lock.h"
#include "core/str.h"

// The program-wide lock of the control half. Guards every table of the store.
extern mutex pbx_mutex;

class table;

// Called after a row of a persistent table was committed with notification; the row may be gone
// already (a removal). Runs with `pbx_mutex` held and may read the table.
using table_change_callback = void (*)(table& changed, int row_id);

// Highest row id the store hands out or accepts from files, records and callers. Keeping ids well
// below 2^31 means `next_id_value` (highest id + 1) can never overflow.
constexpr int max_row_id = 999999999;

// Callers pass this as the limit of a selection when they want every match.
constexpr int no_limit = 2147483647;

class table_row;

// Index of one column for look-ups by equal value: value -> rows, the rows of one value in the
// order in which they were added. Empty cells are not indexed. An entry holds no copy or view of
// its value: it names the row, and the value is the row's cell, so a change of the row's other
// cells leaves the index alone. Each row keeps the number of its entry (see table_row), so an
// index costs one entry per indexed cell and nothing per row beside it.
//
// The entries of one value form a group, found by the value's hash and then compared with the
// cell of the group's first row. A row's cell must therefore not change while it has an entry:
// the table removes the entry first and files it again after the change.
class table_index {
public:
  static constexpr int32_t none = -1;  // "no entry"

  int column = -1;  // the indexed column (set by the table)
  int slot = 0;     // this index's place in each row's list of entries

  // Files the row's cell after every entry of equal value; none for an empty cell. The row must
  // stay where it is (a row of the table's map) until its entry is removed.
  int32_t add(table_row const& row, int row_id);
  // Removes an entry `add` returned (none is left alone).
  void remove(int32_t entry);
  // The first entry of the value; none when no row holds it.
  int32_t first_of(char const* bytes, int32_t length) const;
  int32_t first_of(str const& value) const { return first_of(value.peek(), value.length()); }
  // The entry after `entry` of the same value; none after the last.
  int32_t next_of(int32_t entry) const { return entries[size_t(entry)].next; }
  bool last_of_its_value(int32_t entry) const { return entries[size_t(entry)].next == none; }
  int row_id_of(int32_t entry) const { return entries[size_t(entry)].row_id; }
  table_row const& row_of(int32_t entry) const { return *entries[size_t(entry)].row; }
  // Rows holding this value, of a table of `rows` rows.
  int count(str const& value, int rows) const;
  // Entries in use.
  size_t size() const { return used; }
  bool empty() const { return used == 0; }
  void clear();
  // Every entry as (value, row id), values in byte order, equal ones in the order they were
  // added; for checks and tests (it sorts the whole index).
  std::vector<std::pair<str, int>> ordered_entries() const;

private:
  struct entry {
    table_row const* row;
    int row_id;     // 0 while the entry is free
    int32_t group;  // the group of its value
    int32_t prev;   // the entries of the value in order; `next` links the free entries
    int32_t next;
  };
  struct group {
    uint64_t hash;
    int32_t first;
    int32_t last;
    int32_t count;
    int32_t chain;  // the next group of the same bucket; links the free groups
  };
  int32_t find_group(uint64_t hash, char const* bytes, int32_t length) const;
  int32_t new_group(uint64_t hash);
  void free_group(int32_t number);
  void grow_buckets();

  std::vector<entry> entries;
  std::vector<group> groups;
  std::vector<int32_t> buckets;  // first group of each bucket; a power of two in count
  int32_t free_entries = none;
  int32_t free_groups = none;
  int32_t groups_used = 0;
  size_t used = 0;
};

// Rows per value of one column (`key`) whose `state` column holds `wanted`, kept in step with
// every change of those two cells, so that counting them for one key value is a lookup instead
// of a walk over that value's rows.
struct table_tally {
  int key = -1;
  int state = -1;
  str wanted;  // never empty
  std::map<str, int> rows_by_key;

  // Counts the row's values in (sign 1) or out (sign -1).
  void apply(class table_row const& row, int sign);
};

// One cell of a change: the column's number and the new value, which stays the caller's and is
// read during the change only.
struct table_change {
  int column;
  str const* value;
};

// The cells of one row, by column number, kept in one block: first the end of each cell's text
// (32-bit, counted from the start of the texts), then the texts one after another. A table holds
// tens of thousands of rows of mostly short or empty cells: a handle per cell would cost more
// than the texts. An empty row holds no block. Changing a cell builds the block anew; the views
// handed out before keep the old one.
class table_row {
public:
  bool dirty = false;  // a value changed since the row was last written to disk
  // Added by new_row and never written since: no file of its id can be on disk but one an
  // interrupted run left behind.
  bool fresh = false;

  int cell_count() const { return cells; }
  // The cell's text as a view of the row's block; empty (no block) when the cell is empty or
  // the column is past the row's cells.
  str cell(int column) const;
  // The cell's bytes without a handle: valid until the row next changes. In line: every read
  // of a cell in place, and every index and query, comes through here.
  void peek_cell(int column, char const*& bytes, int32_t& length) const {
    if (compact) {
      char const* ends = compact.get();
      bytes = ends;
      length = 0;
      if (column < 0 || column >= cells) return;
      uint16_t from = 0, to;
      if (column > 0) std::memcpy(&from, ends + 2 * size_t(column - 1), sizeof from);
      std::memcpy(&to, ends + 2 * size_t(column), sizeof to);
      bytes = ends + 2 * size_t(cells) + from;
      length = int32_t(to) - int32_t(from);
      return;
    }
    char const* ends = packed.peek();
    bytes = ends;
    length = 0;
    if (column < 0 || column >= cells || packed.is_empty()) return;
    int32_t from = 0, to;
    if (column > 0) std::memcpy(&from, ends + 4 * size_t(column - 1), sizeof from);
    std::memcpy(&to, ends + 4 * size_t(column), sizeof to);
    bytes = ends + 4 * size_t(cells) + from;
    length = to - from;
  }
  bool cell_is_empty(int column) const {
    char const* bytes;
    int32_t length;
    peek_cell(column, bytes, length);
    return length == 0;
  }
  // Whether every cell is empty (the row holds no text at all).
  bool is_blank() const { return compact == nullptr && packed.is_empty(); }
  bool cell_equals(int column, str const& value) const {
    char const* bytes;
    int32_t length;
    peek_cell(column, bytes, length);
    return length == value.length() &&
           (length == 0 || std::memcmp(bytes, value.peek(), size_t(length)) == 0);
  }
  // Every cell, a view each (file writers, tests).
  std::vector<str> cell_values() const;

  void set_cell(int column, str const& value);  // column < cell_count()
  // Sets the cells named in `changes` (each column < cell_count(); a later pair of the same
  // column wins) and keeps the others, building the block once from the old one.
  void replace_cells(std::span<table_change const> changes);
  void replace_cells(std::span<std::pair<int, str> const> changes);
  // Sets every cell at once; the row then has values.size() cells.
  void assign(std::vector<str> const& values);
  // Makes the row `count` empty cells (no block).
  void assign_empty(int count);
  // Adds empty cells at the end up to `count`; never removes any.
  void grow(int count);
  // Keeps the cells in the form for a row that is not expected to change again (a finished
  // call's record, kept for days among tens of thousands): one allocation of exactly its size
  // with 16-bit ends and no handle, instead of a string block of the next size class up. Reads
  // answer the same, but `cell` then gives a copy instead of a view; a change takes the usual
  // form back first. A row without a block, or with 64 KiB of text or more, stays as it is.
  void make_compact();
  bool is_compact() const { return compact != nullptr; }

  // The row's entry in each index of its table, by the index's slot (table_index::none when the
  // cell is empty). Kept by the table.
  std::unique_ptr<int32_t[]> index_entries;

private:
  int32_t end_of(int column) const;
  int32_t start_of(int column) const { return column == 0 ? 0 : end_of(column - 1); }
  // Turns a compact row back into `packed` (a change follows).
  void expand();

  int32_t cells = 0;
  str packed;  // the ends, then the texts; no block while every cell is empty or compact
  // The compact form (make_compact): the 16-bit ends, then the texts; null otherwise.
  std::unique_ptr<char[]> compact;
};

// One condition of a query: the row's value in `column` compared with `value`.
struct table_condition {
  enum kind_type { equal, at_least, prefix, not_equal };
  int column;
  str const* value;
  kind_type kind;
};

class table {
public:
  str name;               // directory of the row files, relative to the working directory
  int next_id_value = 1;  // the id `new_row` hands out next
  int saved_next_id = 0;  // the value last written to "index.txt"
  // Ids one write of "index.txt" reserves (`reserve_ids_in_blocks`); 1 writes the exact next id.
  int id_block = 1;
  std::map<str, int> columns;
  // The names by number (kept by add_column).
  std::vector<str> column_names;
  // The column numbers in the order of their names, as `columns` holds them (kept by
  // add_column): a row file's cells follow it.
  std::vector<int> columns_by_name;
  std::map<int, table_row> rows;
  bool persistent;
  bool create_missing_rows = true;
  table_change_callback change_callback = nullptr;
  std::map<int, table_index> indexes;  // column number -> index, indexed columns only
  std::vector<table_tally> tallies;     // see add_tally
  // Rows whose last file operation failed; they stay dirty and are retried by the next commit
  // of the row or by `retry_failed_writes`.
  std::set<int> failed_rows;
  bool next_id_write_failed = false;
  bool compact_rows = false;  // see keep_rows_compact
  // Rows changed by `set_live` whose file waits for `write_deferred_rows`.
  std::set<int> deferred_rows;
  // Counts the changes of the table's rows and columns: while it holds the same value, every
  // look-up answers as it did, so a look-up may keep its answer beside the value it saw.
  uint64_t version = 0;

  explicit table(bool persistent);
  table(table const&) = delete;
  table& operator=(table const&) = delete;

  // Columns.
  void add_column(str const& column, bool indexed);
  void build_index(int column);
  void refuse_missing_rows() { create_missing_rows = false; }
  // Keeps the number of rows per value of `key_column` whose `state_column` is `wanted` (not
  // empty) up to date, which `count_pair(key_column, v, state_column, wanted)` then answers
  // without a walk. Both columns must exist.
  void add_tally(str const& key_column, str const& state_column, str const& wanted);
  // For tables that gain a row per call: "index.txt" then holds the end of a block of `ids`
  // reserved ids instead of the exact next id, so that it is rewritten once per block, not once
  // per row. A crash or restart skips the rest of the block but never hands an id out twice.
  void reserve_ids_in_blocks(int ids) { id_block = ids > 1 ? ids : 1; }
  void set_change_callback(table_change_callback callback) { change_callback = callback; }
  // For tables whose rows are written once and then only read (call records): every row is
  // kept compact (table_row::make_compact) once committed by `write_row` or loaded.
  void keep_rows_compact() { compact_rows = true; }
  int column_index(str const& column) const;
  // Inline for the common case, a literal found in its first slot (see named_columns).
  int column_index(char const* column) const {
    uint64_t const address = uint64_t(reinterpret_cast<uintptr_t>(column));
    uint64_t const seen = named_columns[first_named_slot(column)].load(std::memory_order_relaxed);
    if ((seen & (named_address_mask | named_literal)) == (address | named_literal))
      return int((seen >> named_shift) & named_number_mask);
    return find_named_column(column);
  }
  bool has_column(str const& column) const { return column_index(column) >= 0; }

  // Reading; nothing here changes the table.
  str get(int row_id, str const& column) const;
  str get(int row_id, char const* column) const;
  // The same by column number (column_index), for loops that read many rows.
  str get(int row_id, int column) const;
  // The cell read as str::to_int reads it (0 for an unknown column or a missing row), without a
  // view made of it: most cells read as numbers are row ids.
  int get_int(int row_id, char const* column) const;
  // Whether get(row_id, column) would be empty, or equal the terminated `text` (== on a str),
  // without a view made of the cell.
  bool get_is_empty(int row_id, char const* column) const;
  bool get_equals(int row_id, char const* column, char const* text) const;
  bool get_equals(int row_id, char const* column, str const& text) const;
  // Several cells of one row, the columns named by C text as `get` names them: out[i] gets the
  // cell of the i-th column (empty for an unknown or null name and for a missing row). The row is found
  // once.
  void get_cells(int row_id, std::initializer_list<char const*> columns, str* out) const;
  void get_row(int row_id, std::map<str, str>& out) const;
  bool has_row(int row_id) const { return rows.count(row_id) != 0; }
  int size() const { return static_cast<int>(rows.size()); }
  int row_count() const { return size(); }
  int next_id() const { return next_id_value; }
  int first_row() const;
  int first_row_id() const { return first_row(); }
  int next_row(int row_id) const;
  str stats_text() const;

  // Writing. `set` with write commits the row at once (`write_row`); a failed commit leaves the
  // row dirty and is reported by `write_row`'s result, which `set` does not pass on.
  void set(int row_id, str const& column, str const& value, bool write = false,
           bool notify = false);
  void set(int row_id, char const* column, str const& value, bool write = false,
           bool notify = false);
  // For values that live only as long as the process (a restart sets them anew): changes the
  // cell and calls the change callback at once like a notified commit, but leaves the file to
  // the next `write_deferred_rows`, so that a value changing with every call does not rewrite
  // its row file each time. A commit of the row before that writes it with the rest.
  void set_live(int row_id, str const& column, str const& value);
  void set_live(int row_id, char const* column, str const& value);
  // Writes the files of the rows `set_live` changed; false when one failed (it is retried as
  // any failed row write is).
  bool write_deferred_rows();
  // Several cells of one row at once, as `set` without write one after another (a later pair
  // of the same column wins), but the row is built once. Unknown columns are passed over.
  void set_cells(int row_id, std::initializer_list<std::pair<str, str>> cells);
  void set_cells(int row_id, std::vector<std::pair<str, str>> const& cells);
  // The same with the columns named by C text, found as `get` and `set` find C text (a literal
  // by its address), without a string made for each name.
  void set_cells(int row_id, std::vector<std::pair<char const*, str>> const& cells);
  // The same by column number (column_index), for a writer that looked its columns up once: a
  // column keeps its number for the life of the process. Negative numbers are passed over. The
  // values are the caller's, read during the call: the row copies them, nothing else does.
  struct numbered_cell {
    int column;
    str const& value;
  };
  void set_numbered_cells(int row_id, std::initializer_list<numbered_cell> cells);
  // The same for a list of changes made up at run time (every column a number column_index
  // gave, not negative); the values are the caller's, read during the call.
  void set_cell_changes(int row_id, std::span<table_change const> changes) {
    if (row_id > 0 && !changes.empty()) change_cells(row_id, changes);
  }
  // Adds a row with every value empty; 0 when the id space is exhausted (logged).
  int new_row(bool write);
  void set_row(int row_id, std::map<str, str> const& values);
  void clear_row(int row_id);
  void remove_row(int row_id);
  void clear();

  // Queries. Without an index on the first named column, when the first value is empty or when
  // the first condition is not one of equality, the rows are walked in ascending id order;
  // otherwise in the order the matching index entries were added. Selections return
  // ordered sets: reverse only decides which matches survive skip and limit.
  int find(str const& column, str const& value) const;
  // The same with the column named by C text (a literal is found by its address).
  int find(char const* column, str const& value) const;
  int find_pair(str const& c1, str const& v1, str const& c2, str const& v2) const;
  int find_triple(str const& c1, str const& v1, str const& c2, str const& v2, str const& c3,
                  str const& v3) const;
  std::set<int> select(str const& column, str const& value, int limit, int skip,
                       bool reverse) const;
  std::set<int> select_pair(str const& c1, str const& v1, str const& c2, str const& v2, int limit,
                            int skip, bool reverse) const;
  std::set<int> select_triple(str const& c1, str const& v1, str const& c2, str const& v2,
                              str const& c3, str const& v3, int limit, int skip,
                              bool reverse) const;
  std::set<int> select_all(int limit, int skip, bool reverse) const;
  std::set<int> select_at_least(str const& c1, str const& v1, str const& c2, str const& v2) const;
  std::set<int> select_not_equal(str const& column, str const& value) const;
  int count(str const& column, str const& value) const;
  int count_pair(str const& c1, str const& v1, str const& c2, str const& v2) const;
  bool has_prefix_match(str const& c1, str const& v1, str const& c2, str const& prefix) const;
  // The same queries with the columns named by C text, found as `get` finds C text (a literal
  // by its address), for the callers of every call: no text is made or hashed for a name.
  int find_pair(char const* c1, str const& v1, char const* c2, str const& v2) const;
  int find_triple(char const* c1, str const& v1, char const* c2, str const& v2, char const* c3,
                  str const& v3) const;
  std::set<int> select(char const* column, str const& value, int limit, int skip,
                       bool reverse) const;
  std::set<int> select_pair(char const* c1, str const& v1, char const* c2, str const& v2, int limit,
                            int skip, bool reverse) const;
  int count(char const* column, str const& value) const;
  int count_pair(char const* c1, str const& v1, char const* c2, str const& v2) const;
  void remove_where_pair(char const* c1, str const& v1, char const* c2, str const& v2);
  void remove_where(str const& column, str const& value);
  void remove_where_pair(str const& c1, str const& v1, str const& c2, str const& v2);

  // Persistence (table_file.cpp). Memory-only tables and tables without a name never touch the
  // disk. Files are replaced through a temporary file and a rename, so a crash leaves either
  // the old or the new row file, never a torn one. The first file of a row new_row added has no
  // old content to keep and is created in place: a crash while it is written leaves no row or
  // a short file that loading passes over (logged), as the lost temporary file would have been.
  //
  // Commits one row: writes the file of a dirty row, removes the file of a missing one, then
  // calls the change callback when notify is set. False when the file operation failed; the row
  // then stays dirty and is tried again.
  [[nodiscard]] bool write_row(int row_id, bool notify);
  // Writes "index.txt" when the next id changed since the last successful write; with blocks
  // of ids, only when the next id passed the end of the reserved block (or was lowered by
  // `clear`).
  [[nodiscard]] bool write_next_id();
  void read_next_id();
  // Empties the table and loads it from the directory `directory`. Junk names are passed over;
  // unreadable or malformed row files are logged and left out. The next id ends up above every
  // loaded row id even when "index.txt" is missing or too low.
  void load(str const& directory);
  // Reads one row file into the table; false (logged) when it is missing or malformed.
  [[nodiscard]] bool load_row(int row_id);
  // The same from the text of a row file; false when it is truncated, not XML or not a row.
  [[nodiscard]] bool load_row_text(int row_id, str const& text);
  // The configuration change records of the whole table (DeleteTable, SetEntry, Column).
  str export_records() const;
  // Tries again every row whose last write or removal failed; the number still failing.
  int retry_failed_writes();

  // Path helpers (valid once the table has a name).
  str row_file_name(int row_id) const;
  str index_file_name() const;

private:
  template <typename visit>
  void walk(table_condition const* conditions, int n, bool reverse, visit&& visitor) const;
  bool row_matches(table_row const& row, table_condition const* conditions, int n) const;
  std::set<int> select_conditions(table_condition const* conditions, int n, int limit, int skip,
                                  bool reverse) const;
  int first_match(table_condition const* conditions, int n) const;
  int count_matches(table_condition const* conditions, int n) const;
  void remove_matches(table_condition const* conditions, int n);
  bool resolve(table_condition* conditions, str const* const* names, int n) const;
  bool resolve(table_condition* conditions, char const* const* names, int n) const;
  // count_pair of resolved columns: a tally answers when one matches.
  int count_resolved_pair(table_condition* conditions, str const& v1, str const& v2) const;
  // count of a resolved column: its index answers when it has one.
  int count_resolved(table_condition* condition, str const& value) const;
  table_row& add_empty_row(int row_id);
  void erase_row(int row_id);
  void tally_row(table_row const& row, int sign);
  // Gives every index its slot and every row its entries anew (an index came or went).
  void rebuild_indexes();
  // The index of the column; null when it has none.
  table_index* index_at(int column) const {
    return size_t(column) < index_of_column.size() ? index_of_column[size_t(column)] : nullptr;
  }
  // The indexes by column number (null where none; columns added since the last rebuild are
  // past the end) and by slot, kept by rebuild_indexes: a change of a row finds the indexes of
  // the columns it names without a walk over every index.
  std::vector<table_index*> index_of_column;
  std::vector<table_index*> index_by_slot;
  // Gives the row an entry list with every entry empty (none when the table has no index).
  void prepare_entries(table_row& row);
  // The row's entry in the index; none when it has none.
  static int32_t entry_of(table_row const& row, table_index const& index);
  // Files the row's cell under the index, in the row's slot of it.
  void index_cell(table_index& index, int row_id, table_row& row);
  // Sets the cells (column number, value; a later pair of a column wins) as `set` one after
  // another would, building the row's block once.
  void change_cells(int row_id, std::span<table_change const> changes);
  // change_cells of the cells whose column `number_of` knows; the others are left out.
  template <class named_cells, class column_number>
  void change_named_cells(int row_id, named_cells const& cells, column_number number_of);
  // set() of the column numbered `number` (nothing when it is negative: no such column).
  void set_numbered(int row_id, int number, str const& value, bool write, bool notify);
  // The rest of set_live once the cell is set: the row's file left to write_deferred_rows.
  void defer_live_row(int row_id);
  // Whether a write of the column can change a tally.
  bool tallied(int column) const;

  // The columns last found for names given as C text, by the text's address: most come from
  // literals at fixed addresses. Each address has a pair of slots (a call's path names a
  // hundred columns of one table, too many for one slot each without collisions). A slot
  // answers only when the text still matches the name of its column, so an address that held
  // other text since costs one comparison; text in the program's read-only memory (literals)
  // cannot change and is not compared again. Each slot is one word (the address in the low 48
  // bits, the column number above, whether the address is read-only memory at the top), read
  // and written whole, so that look-ups of a table that only reads may run side by side
  // without a race even though this cache changes under them.
  // The column numbers by name for the look-ups of every get and set, open addressing: the
  // slot of a name's hash, or the first after it, holds its number + 1; 0 ends a search. At
  // most half the slots are used, and the count is a power of two (kept by add_column).
  std::vector<int32_t> column_slots;
  int column_number_of(char const* name, size_t length) const;
  void add_column_slot(int number);

  static constexpr size_t named_column_slots = 512;

public:
  // The layout of a slot of named_columns (read by column_index in line and by table.cpp).
  static constexpr int named_shift = 48;
  static constexpr uint64_t named_address_mask = (uint64_t(1) << named_shift) - 1;
  // The top bit of a slot marks an address in read-only memory, found so when the slot was
  // filled; the column number takes the 15 bits below it.
  static constexpr uint64_t named_literal = uint64_t(1) << 63;
  static constexpr uint64_t named_number_mask = 0x7fff;
  // The first of the two slots of a text's address: literals sit a few bytes apart, so the
  // bits are mixed first.
  static size_t first_named_slot(char const* text) {
    uint64_t mixed = uint64_t(reinterpret_cast<uintptr_t>(text)) * 0x9e3779b97f4a7c15u;
    return 2 * (size_t(mixed >> 56) % (named_column_slots / 2));
  }

private:
  // column_index of a name not found as a literal in its first slot.
  int find_named_column(char const* column) const;
  mutable std::unique_ptr<std::atomic<uint64_t>[]> named_columns{
      new std::atomic<uint64_t>[named_column_slots]()};
};

// Parses a row id that comes from outside (a file name, a record attribute, a form): plain
// decimal digits without sign, blanks or leading zeros, 1 to `max_row_id`. Anything else gives
// 0, which every interface treats as "no row".
int parse_row_id(char const* p, char const* end);

// Builds the text of a row file: declaration, CR LF, then the row element on one line.
str row_file_text(table const& source, int row_id);

// The file of a row that has none yet (a `fresh` row), created and written in one go: no
// temporary file and rename are needed where there is no old content to keep. A run killed
// before the write ends leaves a short file that loading passes over, as it would have left a
// temporary one; the id is not handed out again. False when the file exists (a file left by an
// interrupted run, to be replaced with `write_file`) or cannot be made here; a failed write
// removes what it made. Touches no table: any thread may call it.
[[nodiscard]] bool create_row_file(str const& content, str const& path);
