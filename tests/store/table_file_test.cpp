// Row files, "index.txt", loading and the export records of persistent tables.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "store/table.h"
#include "support/test_support.h"
#include "tests/store/store_files.h"

using test_support::read_file;
using test_support::scratch_dir;
using test_support::source_path;

using store_test::put_file;
using store_test::s;
using store_test::text_of;

namespace {

bool exists(std::string const& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// A persistent table named after a fresh scratch directory, columns "b" then "a" ("a" indexed),
// so declaration order and name order differ.
struct disk_table {
  std::string dir;
  table t{true};
  explicit disk_table(std::string const& test) : dir(scratch_dir(test) + "/t") {
    t.add_column(s("b"), false);
    t.add_column(s("a"), true);
    t.load(s(dir));
  }
  std::string file(int id) const { return dir + "/" + std::to_string(id) + ".xml"; }
};

struct change_event {
  int row_id;
  bool file_present, row_present;
};
std::vector<change_event> events;
std::string events_dir;
void record_event(table& changed, int row_id) {
  events.push_back({row_id, exists(events_dir + "/" + std::to_string(row_id) + ".xml"),
                    changed.has_row(row_id)});
}

}  // namespace

TEST(table_file, row_files_match_golden_bytes) {
  disk_table d("golden");
  int id = d.t.new_row(true);
  EXPECT_EQ(read_file(d.file(id)), read_file(source_path("store/data/row_empty.xml")));
  EXPECT_EQ(read_file(d.dir + "/index.txt"), "2");
  d.t.set(id, s("a"), s("a<b&c"), true, true);
  EXPECT_EQ(read_file(d.file(id)), read_file(source_path("store/data/row_escaped.xml")));
  EXPECT_FALSE(d.t.rows[id].dirty);
}

TEST(table_file, escapes_every_special_byte_and_keeps_others) {
  disk_table d("escape");
  d.t.set(4, s("b"), s("'\"&<>\r\n\xc3\xa4"), true);
  d.t.set(4, s("a"), s("z"), true);
  EXPECT_EQ(read_file(d.file(4)),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
            "<row><a>z</a><b>&apos;&quot;&amp;&lt;&gt;&#13;\n\xc3\xa4</b></row>");
  table again(true);
  again.add_column(s("a"), false);
  again.add_column(s("b"), false);
  again.load(s(d.dir));
  EXPECT_EQ(text_of(again.get(4, s("b"))), "'\"&<>\r\n\xc3\xa4");
  EXPECT_EQ(again.next_id(), 5);
}

TEST(table_file, commit_order_against_change_callback) {
  disk_table d("callback");
  events_dir = d.dir;
  d.t.set_change_callback(record_event);
  int one = d.t.new_row(false), two = d.t.new_row(false);
  d.t.set(one, s("a"), s("x"), true, true);
  d.t.set(two, s("a"), s("y"), true, true);
  events.clear();
  EXPECT_TRUE(d.t.write_row(one, true));  // clean row: no write, but a callback
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].file_present);
  events.clear();
  d.t.remove_row(one);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_FALSE(events[0].file_present);
  EXPECT_FALSE(events[0].row_present);
  d.t.remove_row(one);  // missing row: nothing at all
  EXPECT_EQ(events.size(), 1u);
  events.clear();
  d.t.new_row(true);
  d.t.clear();
  ASSERT_EQ(events.size(), 3u);  // new_row(true) once, then one per cleared row, ascending
  EXPECT_EQ(events[1].row_id, two);
  EXPECT_EQ(events[2].row_id, 3);
  EXPECT_FALSE(events[2].file_present);
  EXPECT_EQ(read_file(d.dir + "/index.txt"), "1");
  d.t.set_change_callback(nullptr);
}

// Rows kept compact once committed or loaded: the same files, the same answers of reads,
// indexes and queries, and a later change is kept and written like any other.
TEST(table_file, compact_rows_are_written_found_and_changed_as_others) {
  disk_table plain("compact_plain"), kept("compact_kept");
  kept.t.keep_rows_compact();
  for (disk_table* d : {&plain, &kept}) {
    for (int i = 1; i <= 3; i++) {
      int id = d->t.new_row(false);
      d->t.set(id, s("a"), s(i == 2 ? "two" : "many"));
      d->t.set(id, s("b"), s("b<" + std::to_string(i) + ">"));
      ASSERT_TRUE(d->t.write_row(id, true));
    }
  }
  for (int id = 1; id <= 3; id++) {
    EXPECT_TRUE(kept.t.rows[id].is_compact());
    EXPECT_EQ(read_file(kept.file(id)), read_file(plain.file(id))) << id;
  }
  EXPECT_EQ(kept.t.find(s("a"), s("two")), 2);
  EXPECT_EQ(kept.t.count(s("a"), s("many")), 2);
  EXPECT_EQ(text_of(kept.t.get(3, s("b"))), "b<3>");
  kept.t.set(3, s("a"), s("three"), true);
  EXPECT_TRUE(kept.t.rows[3].is_compact());
  EXPECT_EQ(kept.t.find(s("a"), s("three")), 3);
  EXPECT_EQ(kept.t.count(s("a"), s("many")), 1);
  EXPECT_EQ(text_of(kept.t.get(3, s("b"))), "b<3>");
  table again(true);
  again.add_column(s("b"), false);
  again.add_column(s("a"), true);
  again.keep_rows_compact();
  again.load(s(kept.dir));
  ASSERT_EQ(again.size(), 3);
  for (int id = 1; id <= 3; id++) EXPECT_TRUE(again.rows[id].is_compact()) << id;
  EXPECT_EQ(text_of(again.get(3, s("a"))), "three");
  EXPECT_EQ(again.find(s("a"), s("two")), 2);
  EXPECT_EQ(text_of(again.get(1, s("b"))), "b<1>");
}

TEST(table_file, load_passes_over_junk_and_bad_rows) {
  std::string dir = scratch_dir("junk") + "/t";
  std::string const good = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<row><a>v</a></row>";
  struct file_case {
    char const* name;
    std::string content;
  };
  file_case const files[] = {
      {"12.xml", good},
      {"3.xml",
       "<?xml version=\"1.0\"?>\r\n<!-- hand made -->\r\n<row>\r\n <a>w</a>\r\n <zz>q</zz>"
       "<a>later</a></row>\r\n"},
      {"notes.txt", good},
      {"12.xml.bak", good},
      {"007.xml", good},
      {"0.xml", good},
      {"-4.xml", good},
      {"2147483648.xml", good},
      {"1000000000.xml", good},
      {"x.xml", good},
      {"5.xml", good.substr(0, good.size() - 4)},  // truncated mid end tag
      {"6.xml", "this is not xml"},
      {"7.xml", "<?xml version=\"1.0\"?>\r\n<col><a>1</a></col>"},
      {"8.xml", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<row><a>v</a>"},  // truncated
      {"9.xml", ""},
      {"10.xml", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"},
      {"11.xml", good + "<row><a>second</a></row>"},
      {"20.xml.tmp", good},
      {"index.txt", "57\r\n"},
  };
  for (auto const& f : files) put_file(dir + "/" + f.name, f.content);
  ::mkdir((dir + "/13.xml").c_str(), 0777);  // a directory where a row file should be
  table t(true);
  t.add_column(s("a"), true);
  t.load(s(dir));
  EXPECT_EQ(t.size(), 2);
  EXPECT_EQ(text_of(t.get(12, s("a"))), "v");
  EXPECT_EQ(text_of(t.get(3, s("a"))), "later");  // a later child of the same name wins
  EXPECT_FALSE(t.rows[3].dirty);
  EXPECT_EQ(t.next_id(), 57);
  EXPECT_FALSE(exists(dir + "/20.xml.tmp"));  // leftover of an interrupted write
  EXPECT_TRUE(exists(dir + "/6.xml"));        // bad files are left for the administrator
  EXPECT_EQ(t.indexes[0].size(), 2u);
}

TEST(table_file, next_id_stays_above_loaded_rows) {
  struct case_ {
    char const* index;  // nullptr: no index.txt
    int next_id;
  };
  case_ const cases[] = {
      {nullptr, 13}, {"2", 13},          {"13", 13},
      {"40", 40},    {"abc", 13},        {"-7", 13},
      {"0", 13},     {"2147483647", 13}, {"99999999999999", 13},
      {" 41", 41},   {"", 13},
  };
  for (auto const& c : cases) {
    std::string dir = scratch_dir("next_id") + "/t";
    put_file(dir + "/3.xml", "<?xml version=\"1.0\"?><row><a>1</a></row>");
    put_file(dir + "/12.xml", "<?xml version=\"1.0\"?><row/>");
    if (c.index) put_file(dir + "/index.txt", c.index);
    table t(true);
    t.add_column(s("a"), false);
    t.load(s(dir));
    EXPECT_EQ(t.next_id(), c.next_id) << (c.index ? c.index : "(none)");
    EXPECT_EQ(t.new_row(true), c.next_id);
    EXPECT_EQ(read_file(dir + "/index.txt"), std::to_string(c.next_id + 1));
  }
}

TEST(table_file, failed_write_stays_dirty_and_is_written_again) {
  disk_table d("failed");
  // A directory in place of the temporary file makes the write fail, even for root.
  ::mkdir(d.dir.c_str(), 0777);
  std::string blocker = d.dir + "/5.xml.tmp";
  ::mkdir(blocker.c_str(), 0777);
  d.t.set(5, s("a"), s("first"));
  EXPECT_FALSE(d.t.write_row(5, true));
  EXPECT_TRUE(d.t.rows[5].dirty);
  EXPECT_FALSE(exists(d.file(5)));
  EXPECT_EQ(d.t.retry_failed_writes(), 1);
  ::rmdir(blocker.c_str());
  EXPECT_EQ(d.t.retry_failed_writes(), 0);
  EXPECT_FALSE(d.t.rows[5].dirty);
  EXPECT_NE(read_file(d.file(5)).find("<a>first</a>"), std::string::npos);
  EXPECT_TRUE(d.t.failed_rows.empty());
}

TEST(table_file, failed_next_id_write_is_retried) {
  disk_table d("failed_index");
  ::mkdir(d.dir.c_str(), 0777);
  std::string blocker = d.dir + "/index.txt.tmp";
  ::mkdir(blocker.c_str(), 0777);
  d.t.new_row(false);
  EXPECT_FALSE(exists(d.dir + "/index.txt"));
  ::rmdir(blocker.c_str());
  EXPECT_EQ(d.t.retry_failed_writes(), 0);
  EXPECT_EQ(read_file(d.dir + "/index.txt"), "2");
}

// A live value is notified at once but reaches the file with the next batch; a commit of the
// row in between writes it along, and a row removed meanwhile stays without a file.
TEST(table_file, live_values_are_written_by_the_batch) {
  disk_table d("live");
  events_dir = d.dir;
  d.t.set(1, s("b"), s("kept"), true);
  d.t.set(2, s("b"), s("gone"), true);
  d.t.set(3, s("b"), s("other"), true);
  d.t.set_change_callback(record_event);
  events.clear();
  d.t.set_live(1, s("a"), s("5"));
  d.t.set_live(2, s("a"), s("6"));
  d.t.set_live(3, s("a"), s("7"));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[0].row_present);
  EXPECT_EQ(text_of(d.t.get(1, s("a"))), "5");
  EXPECT_EQ(d.t.find(s("a"), s("5")), 1);  // the index follows at once
  EXPECT_EQ(read_file(d.file(1)).find("<a>"), std::string::npos);
  d.t.set(3, s("b"), s("changed"), true);  // an ordinary commit takes the live value along
  EXPECT_NE(read_file(d.file(3)).find("<a>7</a><b>changed</b>"), std::string::npos);
  d.t.remove_row(2);
  EXPECT_TRUE(d.t.write_deferred_rows());
  EXPECT_NE(read_file(d.file(1)).find("<a>5</a><b>kept</b>"), std::string::npos);
  EXPECT_FALSE(exists(d.file(2)));
  EXPECT_TRUE(d.t.deferred_rows.empty());
  d.t.set_change_callback(nullptr);
  table memory(false);
  memory.add_column(s("a"), false);
  memory.set_live(4, s("a"), s("1"));
  EXPECT_TRUE(memory.deferred_rows.empty());
}

// A table that reserves ids in blocks rewrites "index.txt" once per block, and a table loaded
// from its files at any moment (a crash: nothing is written on the way out) hands out only ids
// above every one handed out before.
TEST(table_file, ids_reserved_in_blocks_are_never_handed_out_twice) {
  disk_table d("id_blocks");
  d.t.reserve_ids_in_blocks(4);
  std::vector<std::string> index_texts;
  for (int n = 1; n <= 9; n++) {
    EXPECT_EQ(d.t.new_row(n % 2 == 0), n);
    index_texts.push_back(read_file(d.dir + "/index.txt"));
    table reloaded(true);
    reloaded.add_column(s("b"), false);
    reloaded.add_column(s("a"), true);
    reloaded.reserve_ids_in_blocks(4);
    reloaded.load(s(d.dir));
    EXPECT_GT(reloaded.next_id(), n) << "after id " << n;
  }
  std::vector<std::string> const expected = {"5", "5", "5", "5", "9", "9", "9", "9", "13"};
  EXPECT_EQ(index_texts, expected);
  // Removing rows and writing them leaves the reservation alone.
  d.t.remove_row(9);
  d.t.set(3, s("a"), s("x"), true);
  EXPECT_EQ(read_file(d.dir + "/index.txt"), "13");
  // A row set by id past the block reserves a block above it.
  d.t.set(20, s("a"), s("y"), true);
  EXPECT_EQ(read_file(d.dir + "/index.txt"), "24");
  EXPECT_EQ(d.t.new_row(false), 21);
  // Clearing starts again at 1, with a block of its own.
  d.t.clear();
  EXPECT_EQ(read_file(d.dir + "/index.txt"), "4");
  EXPECT_EQ(d.t.new_row(false), 1);
  // Loading picks up from the end of the block, and the next id reserves a new one.
  table again(true);
  again.add_column(s("a"), false);
  again.reserve_ids_in_blocks(4);
  again.load(s(d.dir));
  EXPECT_EQ(again.new_row(false), 4);
  EXPECT_EQ(read_file(d.dir + "/index.txt"), "8");
}

TEST(table_file, memory_only_and_unnamed_tables_write_nothing) {
  std::string dir = scratch_dir("memory") + "/t";
  table memory(false);
  memory.add_column(s("a"), false);
  memory.load(s(dir));
  memory.new_row(true);
  memory.set(7, s("a"), s("x"), true, true);
  EXPECT_FALSE(exists(dir));
  table unnamed(true);
  unnamed.add_column(s("a"), false);
  unnamed.set(1, s("a"), s("x"), true, true);
  EXPECT_TRUE(unnamed.has_row(1));
}

TEST(table_file, reloading_an_existing_row_keeps_one_index_entry) {
  disk_table d("reload_row");
  d.t.set(2, s("a"), s("x"), true);
  EXPECT_TRUE(d.t.load_row(2));
  EXPECT_EQ(d.t.indexes[1].size(), 1u);
  EXPECT_EQ(d.t.find(s("a"), s("x")), 2);
}

TEST(table_file, export_records_of_rows_and_columns) {
  table t(false);
  t.add_column(s("b"), false);
  t.add_column(s("a"), false);
  t.load(s("t\"q"));
  t.set(5, s("a"), s("<v>"));
  t.set(2, s("b"), s("w"));
  EXPECT_EQ(text_of(t.export_records()),
            "<DeleteTable table=\"t&quot;q\"/>"
            "<SetEntry table=\"t&quot;q\" row=\"2\"><Column name=\"a\"></Column>"
            "<Column name=\"b\">w</Column></SetEntry>"
            "<SetEntry table=\"t&quot;q\" row=\"5\"><Column name=\"a\">&lt;v&gt;</Column>"
            "<Column name=\"b\"></Column></SetEntry>");
}

// A row that new_row made has no file yet: its first commit creates the file in place, without
// the temporary file a replacement needs; later commits replace it through the temporary file.
// A file under that id that an interrupted run left behind is replaced as any old file is.
TEST(table_file, a_new_row_file_is_created_in_place_and_replaced_later) {
  disk_table d("fresh");
  int id = d.t.new_row(false);
  int left_over = d.t.new_row(false);
  // A directory where the temporary file would go makes every replacement fail.
  ::mkdir(d.dir.c_str(), 0777);
  std::string blocker = d.dir + "/" + std::to_string(id) + ".xml.tmp";
  ASSERT_EQ(::mkdir(blocker.c_str(), 0777), 0);
  put_file(d.file(left_over), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<ro");
  d.t.set(id, s("a"), s("a<b&c"));
  d.t.set(left_over, s("a"), s("a<b&c"));
  EXPECT_TRUE(d.t.write_row(id, true));
  EXPECT_TRUE(d.t.write_row(left_over, true));
  EXPECT_EQ(read_file(d.file(id)), read_file(source_path("store/data/row_escaped.xml")));
  EXPECT_EQ(read_file(d.file(left_over)), read_file(source_path("store/data/row_escaped.xml")));
  EXPECT_FALSE(d.t.rows[id].dirty);
  // Written once: the next commit replaces the file, which the blocker refuses.
  d.t.set(id, s("a"), s("second"));
  EXPECT_FALSE(d.t.write_row(id, true));
  EXPECT_EQ(read_file(d.file(id)), read_file(source_path("store/data/row_escaped.xml")));
  ::rmdir(blocker.c_str());
  EXPECT_EQ(d.t.retry_failed_writes(), 0);
  EXPECT_NE(read_file(d.file(id)).find("<a>second</a>"), std::string::npos);
  // A row that a load brought in is replaced, never created.
  table again{true};
  again.add_column(s("b"), false);
  again.add_column(s("a"), true);
  again.load(s(d.dir));
  EXPECT_FALSE(again.rows[id].fresh);
}

// The in-place creation the call record writer uses for rows without a file: a new file gets the
// whole text and no temporary file; an existing one (left by an interrupted run) is refused and
// kept as it is, for the caller to replace the usual way; a missing folder is refused.
TEST(table_file, creating_a_row_file_refuses_an_existing_one) {
  std::string const dir = scratch_dir("create_row_file");
  struct {
    char const* name;
    char const* before;  // null: no file there
    bool created;
    char const* after;   // null: still no file
  } const cases[] = {
      {"/new.xml", nullptr, true, "<row>new</row>"},
      {"/old.xml", "<row>old</row>", false, "<row>old</row>"},
      {"/missing/new.xml", nullptr, false, nullptr},
  };
  for (auto const& c : cases) {
    std::string const path = dir + c.name;
    if (c.before != nullptr) put_file(path, c.before);
    EXPECT_EQ(create_row_file(s("<row>new</row>"), s(path.c_str())), c.created) << c.name;
    if (c.after != nullptr)
      EXPECT_EQ(read_file(path), c.after) << c.name;
    else
      EXPECT_FALSE(exists(path)) << c.name;
    EXPECT_FALSE(exists(path + ".tmp")) << c.name;
  }
}

// Row files of every shape read back as the rows they were written from: each cell in its
// column, empty cells left out, special bytes escaped, names of different lengths.
TEST(table_file, rows_of_every_shape_read_back_cell_for_cell) {
  std::string const dir = scratch_dir("shapes") + "/t";
  std::vector<std::string> const names = {"a", "bb", "ccc", "d_long_column_name", "e", "z9"};
  auto make = [&names] {
    auto t = std::make_unique<table>(true);
    for (auto const& name : names) t->add_column(s(name.c_str()), false);
    return t;
  };
  auto written = make();
  written->load(s(dir));
  std::vector<std::vector<std::string>> const rows = {
      {"", "", "", "", "", ""},
      {"1", "", "", "", "", ""},
      {"", "", "", "", "", "<last & only>"},
      {"x", "y&z", "'\"", "\r\n\t", "\xc3\xa4\xc3\xb6", "plain text with spaces"},
      {std::string(300, 'v'), "", std::string(5, '<'), "", "", "1"},
  };
  for (size_t r = 0; r < rows.size(); r++) {
    int id = written->new_row(true);
    for (size_t c = 0; c < names.size(); c++)
      written->set(id, s(names[c].c_str()), s(rows[r][c].c_str()));
    ASSERT_TRUE(written->write_row(id, false)) << r;
  }
  auto loaded = make();
  loaded->load(s(dir));
  ASSERT_EQ(loaded->size(), int(rows.size()));
  for (size_t r = 0; r < rows.size(); r++)
    for (size_t c = 0; c < names.size(); c++)
      EXPECT_EQ(text_of(loaded->get(int(r) + 1, s(names[c].c_str()))), rows[r][c])
          << r << " " << names[c];
  EXPECT_EQ(read_file(dir + "/1.xml"), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<row/>");
  EXPECT_EQ(read_file(dir + "/3.xml"),
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<row><z9>&lt;last &amp; only&gt;</z9></row>");
}

// A live value named by C text is the live value named by `str`: notified at once, its row
// left to the batch.
TEST(table_file, live_values_named_by_literal_are_written_by_the_batch) {
  disk_table d("live_literal");
  events_dir = d.dir;
  d.t.set(1, s("b"), s("kept"), true);
  d.t.set_change_callback(record_event);
  events.clear();
  d.t.set_live(1, "a", s("5"));
  d.t.set_live(1, "no such column", s("6"));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(text_of(d.t.get(1, s("a"))), "5");
  EXPECT_EQ(read_file(d.file(1)).find("<a>"), std::string::npos);
  EXPECT_EQ(d.t.deferred_rows.size(), 1u);
  EXPECT_TRUE(d.t.write_deferred_rows());
  EXPECT_NE(read_file(d.file(1)).find("<a>5</a><b>kept</b>"), std::string::npos);
  d.t.set_change_callback(nullptr);
}

TEST(table_file, row_file_names_carry_the_decimal_id) {
  table t(true);
  t.name = s("dir/sub");
  struct { int id; char const* name; } const cases[] = {
      {1, "dir/sub/1.xml"},          {9, "dir/sub/9.xml"},
      {10, "dir/sub/10.xml"},        {4096, "dir/sub/4096.xml"},
      {max_row_id, "dir/sub/999999999.xml"}, {0, "dir/sub/0.xml"},
      {-12, "dir/sub/-12.xml"},
  };
  for (auto const& c : cases) EXPECT_EQ(text_of(t.row_file_name(c.id)), c.name) << c.id;
  table bare(true);
  EXPECT_EQ(text_of(bare.row_file_name(305)), "/305.xml");
}
