// The schema: every table with its directory, columns, indexes and kind; loading and clearing.
#include "store/schema.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "support/test_support.h"
#include "tests/store/store_files.h"

using test_support::read_file;

using store_test::put_file;
using store_test::s;
using store_test::text_of;

namespace {

// Runs the test in a fresh working directory, since table directories are relative to it.
class schema : public ::testing::Test {
protected:
  // The scratch directory takes the name of the running test. A fatal assertion in SetUp keeps the
  // test body from running, so a failed chdir cannot lead to tables being loaded or cleared in
  // some other directory.
  void SetUp() override {
    ASSERT_EQ(chdir(test_support::scratch_dir(
                        ::testing::UnitTest::GetInstance()->current_test_info()->name())
                        .c_str()),
              0);
  }
};

}  // namespace

TEST_F(schema, every_table_is_declared_and_named) {
  load_database();
  int total = 0;
  for (auto const& d : table_catalogue) {
    table& t = *d.object;
    EXPECT_EQ(text_of(t.name), d.directory);
    EXPECT_EQ(static_cast<int>(t.columns.size()), d.column_count) << d.directory;
    EXPECT_EQ(t.persistent, d.on_disk) << d.directory;
    total += d.column_count;
  }
  // 615 of the schema, domains.event_post_hosts and extensions.register_permit
  EXPECT_EQ(total, 617);
  // The flag decides what set does with a row number that does not exist: calls ignores the write,
  // the other kind creates the row.
  EXPECT_FALSE(calls.create_missing_rows);
  EXPECT_TRUE(users.create_missing_rows);
  struct column_case {
    table* t;
    char const* column;
    int number;
    bool indexed;
  };
  // Column numbers count from 0 in the order of the schema, and the same number is the key in the
  // indexes of the table.
  column_case const cases[] = {
      {&domains, "name", 0, true},           {&domains, "credit", 98, false},
      {&users, "domain", 1, true},           {&users, "epid", 11, true},
      {&domain_alias, "name", 1, false},     {&extensions, "cfr", 19, true},
      {&extensions, "mac", 36, true},        {&extensions, "max_regs", 86, false},
      {&calls, "party", 56, true},           {&calls, "id", 0, true},
      {&registrations, "callid", 8, true},   {&cdr, "src", 23, false},
      {&messages, "comment", 8, true},       {&email_templates, "name", 0, true},
      {&auto_callbacks, "active", 4, false}, {&acds, "policy", 53, false},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(c.t->column_index(s(c.column)), c.number) << text_of(c.t->name) << "." << c.column;
    EXPECT_EQ(c.t->indexes.count(c.number) == 1, c.indexed) << c.column;
  }
}

TEST_F(schema, find_table_and_is_table_name) {
  // An unknown name finds spare_table, never a null. The last field is the answer of
  // is_table_name, which is narrower than find_table: email_templates is found but is not a
  // generic table name.
  struct case_ {
    char const* text;
    table* found;
    bool generic;
  };
  // Names match exactly, so a capital letter or a trailing blank makes a name unknown. The name is
  // the table's own, not that of the variable: autocallback is found, auto_callbacks is not.
  case_ const cases[] = {
      {"autocallback", &auto_callbacks, true},
      {"auto_callbacks", &spare_table, false},
      {"email_templates", &email_templates, false},
      {"Domains", &spare_table, false},
      {"sql", &spare_table, false},
      {"", &spare_table, false},
      {"users", &users, true},
      {"trunk_cdr", &trunk_cdr, true},
      {"domains ", &spare_table, false},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(&find_table(s(c.text)), c.found) << c.text;
    EXPECT_EQ(is_table_name(s(c.text)), c.generic) << c.text;
  }
  // spare_table accepts a write and keeps nothing, so what is stored under one unknown table name
  // cannot turn up under another.
  spare_table.set(1, s("name"), s("x"));
  EXPECT_TRUE(spare_table.get(1, s("name")).is_empty());
}

TEST_F(schema, loads_rows_from_disk_and_drops_memory_tables) {
  put_file("users/4.xml",
           "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
           "<row><alias>9</alias><domain>1</domain><unknown>x</unknown></row>");
  // The index says 3 although a file for row 4 exists. The next number must then be 5, or a new
  // row would take over row 4.
  put_file("users/index.txt", "3");
  // calls and macs live in memory, so row files lying in their directories must be ignored by the
  // load.
  put_file("calls/1.xml", "<?xml version=\"1.0\"?><row><id>c</id></row>");
  put_file("macs/1.xml", "<?xml version=\"1.0\"?><row><adr>a</adr></row>");
  load_database();
  EXPECT_EQ(text_of(users.get(4, s("alias"))), "9");
  EXPECT_EQ(users.find(s("domain"), s("1")), 4);
  EXPECT_EQ(users.next_id(), 5);
  EXPECT_EQ(calls.size(), 0);
  EXPECT_EQ(macs.size(), 0);
  // Loading again keeps the columns and replaces the rows.
  users.set(8, s("alias"), s("x"));
  // Row 8 was set in memory without being written, so reading the files again loses it, while row
  // 4 comes back from its file.
  load_database();
  EXPECT_EQ(users.columns.size(), 15u);
  EXPECT_FALSE(users.has_row(8));
  EXPECT_TRUE(users.has_row(4));
  // The dropped column disappears from disk at the next write of the row.
  users.set(4, s("alias"), s("10"), true);
  EXPECT_EQ(read_file("users/4.xml").find("unknown"), std::string::npos);
}

TEST_F(schema, calls_refuse_missing_rows_others_create_them) {
  load_database();
  // The write to the missing row is dropped without an error; a call needs new_row first.
  calls.set(3, s("state"), s("idle"));
  EXPECT_FALSE(calls.has_row(3));
  int call = calls.new_row(false);
  calls.set(call, s("state"), s("idle"));
  EXPECT_EQ(text_of(calls.get(call, s("state"))), "idle");
  trunks.set(3, s("name"), s("t"));
  EXPECT_TRUE(trunks.has_row(3));
  // The tables are global objects, so rows left in them could be seen by the next test in this
  // process.
  calls.clear();
  trunks.clear();
}

TEST_F(schema, clear_all_tables_keeps_macs_and_cells) {
  load_database();
  macs.set(1, s("adr"), s("00aa"));
  cells.set(1, s("number"), s("555"));
  domains.set(1, s("name"), s("localhost"), true);
  registrations.set(2, s("callid"), s("x"), true);
  EXPECT_FALSE(read_file("domains/1.xml").empty());
  clear_all_tables();
  EXPECT_EQ(macs.size(), 1);
  EXPECT_EQ(cells.size(), 1);
  EXPECT_EQ(domains.size(), 0);
  EXPECT_EQ(registrations.size(), 0);
  EXPECT_TRUE(read_file("domains/1.xml").empty());
  // The row files go but the index file stays and holds the next free number. It is back at 1, and
  // the new row below gets that number.
  EXPECT_EQ(read_file("domains/index.txt"), "1");
  EXPECT_EQ(domains.new_row(false), 1);
  // clear_all_tables leaves these two alone, so they are emptied by hand.
  macs.clear();
  cells.clear();
}

TEST_F(schema, records_tables_survive_a_restart_memory_tables_do_not) {
  load_database();
  // The tables share no column name that could be used here, so the value goes into whichever
  // column comes first in the column map. The true writes the row to disk, where the second load
  // finds it.
  for (table* t : {&registrations, &colines, &cdr, &messages, &wipers, &trunk_cdr})
    t->set(t->new_row(false), t->columns.begin()->first, s("kept"), true);
  int call = calls.new_row(false);
  calls.set(call, s("id"), s("abc"));
  auto_callbacks.set(1, s("fuser"), s("1"));
  regidx.set(1, s("user"), s("1"));
  lamps.set(1, s("user"), s("1"));
  // Stands for the restart: what was only in memory is dropped and the row files are read again.
  load_database();
  for (table* t : {&registrations, &colines, &cdr, &messages, &wipers, &trunk_cdr})
    EXPECT_EQ(t->size(), 1) << text_of(t->name);
  for (table* t : {&calls, &auto_callbacks, &regidx, &lamps}) EXPECT_EQ(t->size(), 0);
  clear_all_tables();
}
