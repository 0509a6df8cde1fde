// Dial plans, trunk deletion, the cells index from cell_dis and the file wipers.
#include "store/dial_plan_rows.h"

#include <sys/stat.h>

#include "core/file.h"
#include "store/account_admin.h"
#include "store/domain_admin.h"
#include "store/extension_settings.h"
#include "store/trunk_rows.h"
#include "tests/store/admin_fixture.h"

using store_test::s;
using store_test::text_of;

namespace {

// Exercises dial-plan creation, trunk deletion, the cells index and the file wipers through the
// store functions, then reads the global tables and the disk to see what changed. SetUp creates
// one domain, and its row number d is what the tests pass to admin_in to act as an administrator
// of that domain. The tables are shared state, so the order of calls inside a test matters, and
// several steps rely on rows left by an earlier one. File paths are relative to the working
// directory of the test.
class dial_plan_rows : public store_test::admin_store {
protected:
  int d = 0;
  // The base fixture comes first because create_domain already writes to the store. Session 0 is
  // used since no domain exists yet to be administrator of.
  void SetUp() override {
    admin_store::SetUp();
    web_session session = admin_in(0);
    d = create_domain(session, s("example.com"), s(""));
    ASSERT_NE(d, 0);
  }
  bool exists(char const* path) {
    // A failing stat for whatever reason counts as "not there".
    struct stat st;
    return ::stat(path, &st) == 0;
  }
  void touch(char const* path) { test_support::write_file(path, "x"); }
};

}  // namespace

TEST_F(dial_plan_rows, create_dial_plan_refuses_bad_and_taken_names) {
  // The cases run in order and depend on it: the first stores "long distance" with its outer
  // blanks trimmed, and the last is refused because that trimmed name is then taken.
  struct refusal {
    char const* name;
    char const* flag;  // the session variable that says why, or nullptr for success
  } const cases[] = {
      {"  long distance ", nullptr},   {"", "dom_name"}, {"   ", "dom_name"}, {"a<b", "dom_name"},
      {"long distance", "dom_exists"},
  };
  for (refusal const& c : cases) {
    web_session session = admin_in(d);
    // Taken anew for each case, since the first one adds a row.
    int const before = dial_plan.size();
    create_dial_plan(session, s(c.name));
    if (c.flag == nullptr) {
      EXPECT_EQ(dial_plan.size(), before + 1) << c.name;
      EXPECT_TRUE(session.var("dom_name").is_empty());
      EXPECT_TRUE(session.var("dom_exists").is_empty());
      continue;
    }
    EXPECT_EQ(dial_plan.size(), before) << c.name;
    EXPECT_EQ(var(session, c.flag), "true") << c.name;
    // A refused name is handed back trimmed, so "   " comes back as an empty text and "a<b" as it
    // was typed.
    EXPECT_EQ(var(session, "name"), text_of(s(c.name).trim(str::lws))) << c.name;
  }
  // The same name in another domain is not taken.
  web_session other_admin = admin_in(0);
  int other = create_domain(other_admin, s("other.com"), s(""));
  web_session session = admin_in(other);
  create_dial_plan(session, s("long distance"));
  EXPECT_TRUE(session.var("dom_exists").is_empty());
  // The count runs over the whole table, so 2 means one plan in each of the two domains.
  EXPECT_EQ(dial_plan.count(s("name"), s("long distance")), 2);
}

TEST_F(dial_plan_rows, deleting_a_trunk_removes_the_entries_that_route_to_it) {
  web_session session = admin_in(d);
  std::map<str, str> first{{s("name"), s("first")}}, second{{s("name"), s("second")}};
  int const t1 = create_trunk(session, first);
  int const t2 = create_trunk(session, second);
  ASSERT_NE(t1, 0);
  ASSERT_NE(t2, 0);
  // Two entries route to t1 and one to t2, so the counts of 0 and 1 below show that all entries of
  // t1 go and that the one of t2 stays.
  for (int t : {t1, t1, t2}) {
    int e = dial_plan_entry.new_row(false);
    dial_plan_entry.set(e, s("id"), s("1"));
    dial_plan_entry.set(e, s("trunk"), str(t, 0), true, true);
  }
  EXPECT_TRUE(delete_trunk(t1));
  EXPECT_FALSE(trunks.has_row(t1));
  EXPECT_EQ(dial_plan_entry.count(s("trunk"), str(t1, 0)), 0);
  EXPECT_EQ(dial_plan_entry.count(s("trunk"), str(t2, 0)), 1);
  EXPECT_TRUE(trunks.has_row(t2));
}

TEST_F(dial_plan_rows, cells_are_rebuilt_from_cell_dis) {
  web_session session = admin_in(d);
  int const u = create_user(session, {s("100")}, s("extensions"));
  ASSERT_NE(u, 0);
  // The "id" cell of a user holds the row number of its settings in extensions. The link is made
  // before set_extension_value, which is given the user number and not the settings row.
  users.set(u, s("id"), str(extensions.new_row(true), 0), true);
  set_extension_value(u, s("cell_dis"), s("5551234 5559876"));
  EXPECT_EQ(cells.count(s("user"), str(u, 0)), 2);
  set_extension_value(u, s("cell_dis"), s("5550000"));
  // One row, not three: a new value replaces the rows made from the old one.
  ASSERT_EQ(cells.count(s("user"), str(u, 0)), 1);
  int const row = cells.find(s("user"), str(u, 0));
  // Checks that a number was stored, without fixing the form it is stored in.
  EXPECT_FALSE(cells.get(row, s("number")).is_empty());
  set_extension_value(u, s("cell_dis"), s(""));
  EXPECT_EQ(cells.count(s("user"), str(u, 0)), 0);
}

// Files registered for a context go when the context ends; at start-up every file goes but
// recordings ("record"), and the table is emptied. Paths outside the data folders never go.
TEST_F(dial_plan_rows, wipers_delete_the_files_of_their_context) {
  // The folder must not exist beforehand, or mkdir fails and the test stops here.
  ASSERT_EQ(::mkdir("recordings", 0700), 0);
  touch("recordings/a.wav");
  touch("recordings/b.wav");
  touch("recordings/kept.wav");
  touch("recordings/prompt.wav");
  touch("pbx.xml");
  register_wipe_file(s("call-1"), s("recordings/a.wav"));
  register_wipe_file(s("call-1"), s("recordings/b.wav"));
  register_wipe_file(s("record"), s("recordings/kept.wav"));
  register_wipe_file(s("call-2"), s("recordings/prompt.wav"));
  register_wipe_file(s("call-2"), s("pbx.xml"));  // refused: the settings file
  // Registering a file again moves it to the new context instead of adding a row.
  register_wipe_file(s("call-2"), s("recordings/b.wav"));
  // One row for each distinct path: a, b, kept, prompt and pbx.xml. The settings file does take a
  // row, so its protection shows when files are wiped, not in this count.
  EXPECT_EQ(wipers.size(), 5);
  wipe_context_files(s("call-1"));
  EXPECT_FALSE(exists("recordings/a.wav"));
  EXPECT_TRUE(exists("recordings/b.wav"));
  // Only the row of a.wav went with call-1; b.wav had moved to call-2 and keeps both its row and
  // its file.
  EXPECT_EQ(wipers.size(), 4);
  wipe_all_files();
  EXPECT_FALSE(exists("recordings/b.wav"));
  EXPECT_FALSE(exists("recordings/prompt.wav"));
  EXPECT_TRUE(exists("recordings/kept.wav"));
  EXPECT_TRUE(exists("pbx.xml"));
  // The row of kept.wav goes although its file stays.
  EXPECT_EQ(wipers.size(), 0);
}
