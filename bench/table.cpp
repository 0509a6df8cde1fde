// Table store against SQLite (in memory and on disk) and std::unordered_map: indexed find and
// selection over 10,000 rows, committing one row, and loading 10,000 row files at start-up.
// Each scenario runs ours and the references in one program; the ratios are printed at the end.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bench/ratio_reporter.h"
#include "store/table.h"

namespace {

// Times each table operation against SQLite or std::unordered_map and prints the paired medians
// after the run. The find and select benchmarks share fixtures of 10,000 rows, built on first use;
// the others build their own tables, and those that touch the disk use a directory named after the
// process. Setup comes first and only the operation is handed to timed, which stores its mean time
// under a name in ns_per_op. main looks these names up at the end, so a name must be spelled the
// same in both places.
constexpr int row_total = 10000;
constexpr int domain_total = 100;  // 100 rows share each domain value

str s(std::string const& text) { return str(text.c_str()); }

// Name -> time per operation of each repetition, in nanoseconds.
std::map<std::string, std::vector<double>> ns_per_op;

// Times the benchmark loop itself so the ratios can be printed after the run.
template <typename body>
void timed(benchmark::State& state, char const* name, body&& run) {
  // The clock is read around the whole loop and not per call, so its cost is spread over all
  // iterations. Two million iterations in 500 ms, for instance, give 250 ns.
  auto start = std::chrono::steady_clock::now();
  long iterations = 0;
  for (auto _ : state) {
    run();
    iterations++;
  }
  double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
  // Each call of a benchmark adds one entry, including the trial calls the library makes to choose
  // an iteration count. A run with no iterations adds nothing, which avoids dividing by zero.
  if (iterations > 0) ns_per_op[name].push_back(ns / static_cast<double>(iterations));
}

std::string key_of(int i) { return "user" + std::to_string(i) + "@example.org"; }

// The table is never deleted, so later benchmarks and repetitions reuse its rows. The name and
// domain columns, which the benchmarks search, are added with true; the SQLite twin indexes the
// same two.
table& ours() {
  static table* t = [] {
    auto* made = new table(false);
    made->add_column(s("name"), true);
    made->add_column(s("domain"), true);
    made->add_column(s("display"), false);
    for (int i = 1; i <= row_total; i++) {
      int id = made->new_row(false);
      made->set(id, s("name"), s(key_of(i)));
      // i % 100 puts rows 42, 142 and so on up to 9942 under domain "42", 100 rows in all.
      made->set(id, s("domain"), s(std::to_string(i % domain_total)));
      made->set(id, s("display"), s("Display " + std::to_string(i)));
    }
    return made;
  }();
  return *t;
}

sqlite3* sqlite_memory() {
  static sqlite3* db = [] {
    sqlite3* made = nullptr;
    sqlite3_open(":memory:", &made);
    // The transaction stays open until the COMMIT below, so the 10,000 inserts are not committed
    // one by one.
    sqlite3_exec(made,
                 "CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, domain TEXT, display TEXT);"
                 "CREATE INDEX t_name ON t(name); CREATE INDEX t_domain ON t(domain);"
                 "BEGIN;",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(made, "INSERT INTO t VALUES(?,?,?,?)", -1, &insert, nullptr);
    for (int i = 1; i <= row_total; i++) {
      std::string name = key_of(i), domain = std::to_string(i % domain_total);
      std::string display = "Display " + std::to_string(i);
      sqlite3_bind_int(insert, 1, i);
      // SQLITE_TRANSIENT makes SQLite copy the text. The bindings stay in the statement after a
      // reset, while these strings end with each pass of the loop.
      sqlite3_bind_text(insert, 2, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 3, domain.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 4, display.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(made, "COMMIT;", nullptr, nullptr, nullptr);
    return made;
  }();
  return db;
}

std::unordered_map<std::string, int>& hash_map() {
  static auto* map = [] {
    auto* made = new std::unordered_map<std::string, int>();
    for (int i = 1; i <= row_total; i++) (*made)[key_of(i)] = i;
    return made;
  }();
  return *map;
}

void BM_find_ours(benchmark::State& state) {
  table& t = ours();
  str column = s("name");
  std::vector<str> keys;
  // Every 97th row from 1 to 9992 gives 104 keys spread over the whole table, made ahead so that
  // building them is not timed.
  for (int i = 1; i <= row_total; i += 97) keys.push_back(s(key_of(i)));
  size_t k = 0;
  timed(state, "find_ours", [&] {
    benchmark::DoNotOptimize(t.find(column, keys[k]));
    k = (k + 1) % keys.size();
  });
}

void BM_find_sqlite(benchmark::State& state) {
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(sqlite_memory(), "SELECT id FROM t WHERE name=? LIMIT 1", -1, &query, nullptr);
  std::vector<std::string> keys;
  for (int i = 1; i <= row_total; i += 97) keys.push_back(key_of(i));
  size_t k = 0;
  timed(state, "find_sqlite", [&] {
    // SQLITE_STATIC spares a copy, which is allowed because keys outlives the statement and does
    // not change while the loop runs.
    sqlite3_bind_text(query, 1, keys[k].c_str(), static_cast<int>(keys[k].size()), SQLITE_STATIC);
    if (sqlite3_step(query) == SQLITE_ROW) benchmark::DoNotOptimize(sqlite3_column_int(query, 0));
    sqlite3_reset(query);
    k = (k + 1) % keys.size();
  });
  sqlite3_finalize(query);
}

void BM_find_unordered_map(benchmark::State& state) {
  auto& map = hash_map();
  std::vector<std::string> keys;
  for (int i = 1; i <= row_total; i += 97) keys.push_back(key_of(i));
  size_t k = 0;
  timed(state, "find_unordered_map", [&] {
    benchmark::DoNotOptimize(map.find(keys[k]));
    k = (k + 1) % keys.size();
  });
}

// One page of a list: the 25 highest ids of one domain (100 matches).
void BM_select_page_ours(benchmark::State& state) {
  table& t = ours();
  str column = s("domain"), value = s("42");
  timed(state, "select_ours",
        [&] { benchmark::DoNotOptimize(t.select(column, value, 25, 0, false)); });
}

void BM_select_page_sqlite(benchmark::State& state) {
  sqlite3_stmt* query = nullptr;
  sqlite3_prepare_v2(sqlite_memory(), "SELECT id FROM t WHERE domain=? ORDER BY id LIMIT 25", -1,
                     &query, nullptr);
  timed(state, "select_sqlite", [&] {
    sqlite3_bind_text(query, 1, "42", 2, SQLITE_STATIC);
    while (sqlite3_step(query) == SQLITE_ROW)
      benchmark::DoNotOptimize(sqlite3_column_int(query, 0));
    sqlite3_reset(query);
  });
  sqlite3_finalize(query);
}

// Reading cells of one row by column names written as literals, as the call path does, from a
// table as wide as the calls table (57 columns), against a row kept as a hash map from name to
// column number beside a vector of values (the name's length and hash taken per read).
constexpr int wide_columns = 57;
// The last entry, "c56", is the generated name of the final column and ties this list to
// wide_columns. Each literal has to name an existing column, because the benchmarks below set and
// read cells by these names.
char const* const wide_names[] = {"state",  "from",   "to",     "extension", "trunk", "start",
                                  "ss",     "domain", "callid", "reference", "dw",    "dr",
                                  "answer", "owner",  "lang",   "c56"};

// The name of column `c`: the first of the literals above, then "c15" ... "c56".
std::string wide_name(int c) {
  // Leaves out the last literal: column 14 is "lang", 15 is "c15" and 56 is "c56". Counting all 16
  // would call column 15 "c56" as well, and two columns would share the name.
  int const named = int(std::size(wide_names)) - 1;
  // Appended: g++ 12 at -O2 warns falsely (-Wrestrict) on "c" + a temporary string.
  return c < named ? std::string(wide_names[c]) : std::string("c").append(std::to_string(c));
}

// Reads the 16 literals in turn from a single row, so the lookup moves among columns 0 to 14 and
// 56 and does not repeat one name.
void BM_get_by_literal_ours(benchmark::State& state) {
  table t(false);
  for (int c = 0; c < wide_columns; c++) t.add_column(s(wide_name(c)), c == 0);
  int id = t.new_row(false);
  for (char const* name : wide_names) t.set(id, name, s(std::string("value of ") + name));
  size_t k = 0;
  timed(state, "get_by_literal_ours", [&] {
    benchmark::DoNotOptimize(t.get(id, wide_names[k]));
    k = (k + 1) % std::size(wide_names);
  });
}

void BM_get_by_literal_unordered_map(benchmark::State& state) {
  std::unordered_map<std::string_view, int> numbers;
  std::vector<std::string> names, values(wide_columns);
  for (int c = 0; c < wide_columns; c++) names.push_back(wide_name(c));
  // The map's keys are views into names, so names must be complete first. Growing the vector while
  // views exist could move the strings, and a short string may keep its characters inside the
  // string object itself.
  for (int c = 0; c < wide_columns; c++) numbers.emplace(names[size_t(c)], c);
  for (char const* name : wide_names)
    values[size_t(numbers[name])] = std::string("value of ") + name;
  size_t k = 0;
  timed(state, "get_by_literal_unordered_map", [&] {
    auto it = numbers.find(std::string_view(wide_names[k]));
    benchmark::DoNotOptimize(it == numbers.end() ? nullptr : &values[size_t(it->second)]);
    k = (k + 1) % std::size(wide_names);
  });
}

// The same reads with the names as `str` values made beforehand (names that come from a form,
// a record or a query), against std::unordered_map by std::string.
void BM_get_by_name_ours(benchmark::State& state) {
  table t(false);
  for (int c = 0; c < wide_columns; c++) t.add_column(s(wide_name(c)), c == 0);
  int id = t.new_row(false);
  std::vector<str> names;
  for (char const* name : wide_names) names.push_back(str(name));
  for (str const& name : names) t.set(id, name, str("value"));
  size_t k = 0;
  timed(state, "get_by_name_ours", [&] {
    benchmark::DoNotOptimize(t.get(id, names[k]));
    k = (k + 1) % names.size();
  });
}

void BM_get_by_name_unordered_map(benchmark::State& state) {
  std::unordered_map<std::string, int> numbers;
  std::vector<std::string> values(wide_columns, "value");
  for (int c = 0; c < wide_columns; c++) numbers.emplace(wide_name(c), c);
  std::vector<std::string> names(std::begin(wide_names), std::end(wide_names));
  size_t k = 0;
  timed(state, "get_by_name_unordered_map", [&] {
    auto it = numbers.find(names[k]);
    benchmark::DoNotOptimize(it == numbers.end() ? nullptr : &values[size_t(it->second)]);
    k = (k + 1) % names.size();
  });
}

// The process id keeps two runs at the same time apart, and a leftover of the same name is
// removed. The directory is not created here; the SQLite benchmarks do that themselves, since
// sqlite3_open makes no parent directories.
std::string bench_dir(char const* name) {
  std::string dir = "/tmp/velmora_bench_table_" + std::to_string(getpid()) + "_" + name;
  std::system(("rm -rf " + dir).c_str());
  return dir;
}

// Committing one changed row: our row file (temporary file and rename) against an SQLite
// file database in autocommit mode without fsync, the same durability.
void BM_commit_ours(benchmark::State& state) {
  std::string dir = bench_dir("commit");
  table t(true);
  t.add_column(s("name"), true);
  t.add_column(s("display"), false);
  t.load(s(dir));
  int id = t.new_row(true);
  int n = 0;
  timed(state, "commit_ours", [&] {
    // The counter gives each commit a different value, so none rewrites the text already stored.
    t.set(id, s("display"), s("value " + std::to_string(n++)));
    benchmark::DoNotOptimize(t.write_row(id, true));
  });
  std::system(("rm -rf " + dir).c_str());
}

void BM_commit_sqlite(benchmark::State& state) {
  std::string dir = bench_dir("commit_sqlite");
  std::system(("mkdir -p " + dir).c_str());
  sqlite3* db = nullptr;
  sqlite3_open((dir + "/db").c_str(), &db);
  // synchronous=OFF drops the fsync calls. With no BEGIN, each UPDATE is its own transaction, the
  // counterpart of one write_row.
  sqlite3_exec(db,
               "PRAGMA synchronous=OFF; CREATE TABLE t(id INTEGER PRIMARY KEY, name, display);"
               "INSERT INTO t VALUES(1,'a','b');",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* update = nullptr;
  sqlite3_prepare_v2(db, "UPDATE t SET display=? WHERE id=1", -1, &update, nullptr);
  int n = 0;
  timed(state, "commit_sqlite", [&] {
    std::string value = "value " + std::to_string(n++);
    sqlite3_bind_text(update, 1, value.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(update);
    sqlite3_reset(update);
  });
  // The statement has to be finalized first, because sqlite3_close refuses to close a connection
  // that still has one.
  sqlite3_finalize(update);
  sqlite3_close(db);
  std::system(("rm -rf " + dir).c_str());
}

// Start-up: 10,000 row files against reading 10,000 rows from an SQLite file.
void BM_load_ours(benchmark::State& state) {
  std::string dir = bench_dir("load");
  {
    // This table lives in a scope of its own, so it is destroyed before timing starts and the
    // timed ones begin with what is on disk.
    table t(true);
    t.add_column(s("name"), true);
    t.add_column(s("domain"), true);
    t.add_column(s("display"), false);
    t.load(s(dir));
    // Ids 1 to 10,000 are used directly, without new_row. Only the last set of a row passes true,
    // when the other two cells already have their values.
    for (int i = 1; i <= row_total; i++) {
      t.set(i, s("name"), s(key_of(i)));
      t.set(i, s("domain"), s(std::to_string(i % domain_total)));
      t.set(i, s("display"), s("Display " + std::to_string(i)), true);
    }
  }
  timed(state, "load_ours", [&] {
    // Each iteration makes a new table, so construction, column setup and destruction count
    // towards the load time along with the reading. The SQLite side likewise opens and closes its
    // database inside the timed part.
    table t(true);
    t.add_column(s("name"), true);
    t.add_column(s("domain"), true);
    t.add_column(s("display"), false);
    t.load(s(dir));
    benchmark::DoNotOptimize(t.size());
  });
  std::system(("rm -rf " + dir).c_str());
}

void BM_load_sqlite(benchmark::State& state) {
  std::string dir = bench_dir("load_sqlite");
  std::system(("mkdir -p " + dir).c_str());
  std::string path = dir + "/db";
  {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, name, domain, display); BEGIN;",
                 nullptr, nullptr, nullptr);
    for (int i = 1; i <= row_total; i++) {
      std::string sql = "INSERT INTO t VALUES(" + std::to_string(i) + ",'" + key_of(i) + "','" +
                        std::to_string(i % domain_total) + "','Display " + std::to_string(i) + "')";
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
  }
  timed(state, "load_sqlite", [&] {
    sqlite3* db = nullptr;
    sqlite3_open(path.c_str(), &db);
    sqlite3_stmt* query = nullptr;
    sqlite3_prepare_v2(db, "SELECT id, name, domain, display FROM t", -1, &query, nullptr);
    int rows = 0;
    while (sqlite3_step(query) == SQLITE_ROW) rows++;
    sqlite3_finalize(query);
    sqlite3_close(db);
    benchmark::DoNotOptimize(rows);
  });
  std::system(("rm -rf " + dir).c_str());
}

BENCHMARK(BM_find_ours);
BENCHMARK(BM_find_sqlite);
BENCHMARK(BM_find_unordered_map);
BENCHMARK(BM_select_page_ours);
BENCHMARK(BM_select_page_sqlite);
BENCHMARK(BM_get_by_literal_ours);
BENCHMARK(BM_get_by_literal_unordered_map);
BENCHMARK(BM_get_by_name_ours);
BENCHMARK(BM_get_by_name_unordered_map);
BENCHMARK(BM_commit_ours);
BENCHMARK(BM_commit_sqlite);
// A fixed count of 5 avoids the library's trial calls, each of which would write the 10,000 rows
// again as setup. The unit changes only the library's own report; ns_per_op stays in nanoseconds.
BENCHMARK(BM_load_ours)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_load_sqlite)->Unit(benchmark::kMillisecond)->Iterations(5);

void print_ratio(char const* label, char const* mine, char const* reference) {
  // A benchmark left out by a filter has no entry, and its ratio is skipped. The check uses count
  // because operator[] would create an empty list for a missing name.
  if (ns_per_op.count(mine) == 0 || ns_per_op.count(reference) == 0) return;
  double const ours = median_of(ns_per_op[mine]), theirs = median_of(ns_per_op[reference]);
  std::printf("  %-40s ours %12.0f ns  reference %12.0f ns\n", label, ours, theirs);
  print_comparison(label, ours, theirs, reference);
}

}  // namespace

// Initialize takes the library's flags out of argv before the run. The ratios come last because
// they need the entries of both sides; find_ours is compared twice, with SQLite and with the hash
// map, from the same measurements.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nours against the reference (median time of the repetitions)\n");
  print_ratio("indexed find vs SQLite in memory", "find_ours", "find_sqlite");
  print_ratio("indexed find vs std::unordered_map", "find_ours", "find_unordered_map");
  print_ratio("selection of 25 vs SQLite in memory", "select_ours", "select_sqlite");
  print_ratio("get by a literal column name vs std::unordered_map", "get_by_literal_ours",
              "get_by_literal_unordered_map");
  print_ratio("get by a column name vs std::unordered_map", "get_by_name_ours",
              "get_by_name_unordered_map");
  print_ratio("commit one row vs SQLite file", "commit_ours", "commit_sqlite");
  print_ratio("load 10,000 rows vs SQLite file", "load_ours", "load_sqlite");
  return 0;
}
