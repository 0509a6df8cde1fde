// Account creation within the domain limits, name checks, and deletion with dependent rows and
// files.
#include "store/account_admin.h"

#include <filesystem>

#include "store/account_lookup.h"
#include "store/domain_admin.h"
#include "store/extension_settings.h"
#include "core/str_format.h"
#include "store/domain_names.h"
#include "tests/store/admin_fixture.h"

using store_test::put_file;
using store_test::s;
using store_test::text_of;

namespace {

// Runs account creation, change, address lookup and deletion against the real tables in a scratch
// directory. Each fixture test starts with the one domain that SetUp creates, whose row number
// stays in d, and add puts accounts there through an administrator session. Outcomes are read from
// three places: the returned account number, where 0 means refused, the tables themselves, and the
// variables that create_user leaves in the session to explain a refusal. The session variable
// "domain" picks the domain, and an "id" variable makes the same call change that account instead
// of adding one.
class account_admin : public store_test::admin_store {
protected:
  int d = 0;
  void SetUp() override {
    // Must come first: it changes into the scratch directory and loads the tables that
    // create_domain then writes to.
    admin_store::SetUp();
    web_session session = admin_in(0);
    d = create_domain(session, s("example.com"), s(""));
    ASSERT_NE(d, 0);
  }
  int add(std::vector<str> const& names, char const* type = "extensions") {
    // A new session for each call, so no "id" or refusal variable from an earlier call can
    // influence this one.
    web_session session = admin_in(d);
    return create_user(session, names, s(type));
  }
};

}  // namespace

TEST(account_name_syntax, accepts_lower_case_names_and_global_numbers) {
  struct case_ {
    char const* name;
    bool valid;
  };
  // A leading plus may be followed by digits only, and by none at all: "+" passes, while "+49a"
  // and "++1" do not. Without the plus, lower-case letters, digits, dots, dashes and underscores
  // pass.
  case_ const cases[] = {
      {"100", true},    {"alice.b-c_d", true}, {"+4930123", true}, {"+", true},    {"", false},
      {"Alice", false}, {"+49a", false},       {"a b", false},     {"a@b", false}, {"++1", false},
  };
  for (auto const& c : cases) EXPECT_EQ(is_valid_user_name(s(c.name)), c.valid) << c.name;
}

TEST_F(account_admin, first_name_is_primary_and_global_names_are_unique_everywhere) {
  int u = add({s("100"), s("alice"), s("+4930100")});
  ASSERT_NE(u, 0);
  // The account's alias cell holds the row number of its primary name in user_alias, not the name
  // itself, hence the two-step read.
  EXPECT_EQ(cell(user_alias, users.get(u, s("alias")).to_int(), "name"), "100");
  EXPECT_EQ(cell(users, u, "type"), "extensions");
  EXPECT_EQ(cell(users, u, "domain"), std::to_string(d));
  web_session other = admin_in(0);
  int d2 = create_domain(other, s("other.com"), s(""));
  web_session in_d2 = admin_in(d2);
  EXPECT_NE(create_user(in_d2, {s("100")}, s("extensions")), 0);  // local names per domain
  web_session global = admin_in(d2);
  // The plus makes the number global, so the account in the first domain blocks it here too,
  // unlike the local "100" just above.
  EXPECT_EQ(create_user(global, {s("+4930100")}, s("extensions")), 0);
  EXPECT_EQ(var(global, "user_exists"), "true");
  EXPECT_EQ(find_user_any_domain(s("+4930100")), u);
}

TEST_F(account_admin, refuses_invalid_names_instead_of_storing_them) {
  web_session session = admin_in(d);
  // One bad name refuses the whole call. The valid "100" comes first in the list, so the empty
  // tables below show that nothing is stored before all names are checked.
  EXPECT_EQ(create_user(session, {s("100"), s("Bad Name")}, s("extensions")), 0);
  EXPECT_EQ(var(session, "user_name"), "true");
  EXPECT_EQ(users.size(), 0);
  EXPECT_EQ(user_alias.size(), 0);
}

TEST_F(account_admin, only_an_administrator_hands_out_global_numbers) {
  web_session user = admin_in(d);
  user.access = web_session::access_domain_admin;
  // No account has this number yet. The refusal is still reported as user_exists, the same answer
  // as for a number that is taken.
  EXPECT_EQ(create_user(user, {s("+4930555")}, s("extensions")), 0);
  EXPECT_EQ(var(user, "user_exists"), "true");
  EXPECT_EQ(users.size(), 0);
  int u = add({s("200"), s("+4930555")});
  ASSERT_NE(u, 0);
  web_session keep = admin_in(d);
  keep.access = web_session::access_domain_admin;
  keep.set_var("id", str(u, 0));
  EXPECT_EQ(create_user(keep, {s("200"), s("+4930555")}, s("")), u);  // its own number stays
}

TEST_F(account_admin, names_of_only_separators_are_no_names) {
  web_session session = admin_in(d);
  EXPECT_EQ(create_user(session, {s("  "), s("--")}, s("extensions")), 0);
  // The call fails because no name is left, which must not be reported as a name already in use.
  EXPECT_TRUE(session.vars.empty() || var(session, "user_exists").empty());
}

TEST_F(account_admin, domain_limits_count_every_account) {
  struct case_ {
    char const* max_accounts;
    char const* max_extensions;
    int existing;
    bool allowed;
  };
  // The limit is the highest number of accounts allowed: with "5", a fifth account is created when
  // four exist and a sixth is refused. An empty, non-numeric or negative limit does not restrict,
  // whereas "0" allows no account at all. max_extensions follows the same rule for extensions.
  case_ const cases[] = {
      {"5", "", 5, false}, {"5", "", 4, true},  {"", "", 5, true},   {"x", "", 5, true},
      {"-1", "", 5, true}, {"0", "", 0, false}, {"", "2", 2, false}, {"", "3", 2, true},
  };
  for (auto const& c : cases) {
    // Called by hand for each case, because accounts left from the previous one would count
    // against the next limit. It also sets d again.
    SetUp();
    domains.set(d, s("max_accounts"), s(c.max_accounts));
    domains.set(d, s("max_extensions"), s(c.max_extensions), true);
    int last = 0;
    // The limits are already in force here but do not stop the filling: with "5", the last of five
    // accounts is added while four exist.
    for (int i = 0; i < c.existing; i++) last = add({str(100 + i, 0)});
    web_session session = admin_in(d);
    bool created = create_user(session, {s("999")}, s("extensions")) != 0;
    EXPECT_EQ(created, c.allowed) << c.max_accounts << "/" << c.max_extensions << "/" << c.existing;
    EXPECT_EQ(var(session, "domain_limit_reached"), c.allowed ? "" : "true");
    // The case with limit "0" has no account to edit, so last would still be 0 there.
    if (!c.allowed && c.existing > 0) {  // re-creating an account counts it too
      web_session edit = admin_in(d);
      edit.set_var("id", str(last, 0));
      EXPECT_EQ(create_user(edit, {s("555")}, s("extensions")), 0);
    }
  }
}

TEST_F(account_admin, recreation_gives_new_names_and_keeps_the_row) {
  int u = add({s("100"), s("alice")});
  users.set(u, s("id"), s("7"), true);
  web_session edit = admin_in(d);
  edit.set_var("id", str(u, 0));
  // The list replaces the old names: "alice" moves from second to first and becomes primary, "101"
  // is added, and "100" is dropped because it is missing. The empty type leaves the stored type
  // alone.
  EXPECT_EQ(create_user(edit, {s("alice"), s("101")}, s("")), u);
  EXPECT_EQ(cell(user_alias, users.get(u, s("alias")).to_int(), "name"), "alice");
  EXPECT_EQ(cell(users, u, "type"), "extensions");
  EXPECT_EQ(cell(users, u, "id"), "7");
  EXPECT_EQ(find_user(d, s("100")), 0);
  EXPECT_EQ(find_user(d, s("101")), u);
}

TEST_F(account_admin, deleting_aliases_hands_over_the_primary_role) {
  int u = add({s("100"), s("alice")});
  int primary = users.get(u, s("alias")).to_int();
  // The account must point to a remaining name afterwards, or its alias cell would refer to a
  // removed row.
  delete_user_alias(primary);
  int next = users.get(u, s("alias")).to_int();
  EXPECT_EQ(cell(user_alias, next, "name"), "alice");
  EXPECT_EQ(cell(users, u, "domain"), std::to_string(d));
  // This was the last name, and an account without names is removed as a whole.
  delete_user_alias(next);
  EXPECT_FALSE(users.has_row(u));
  delete_user_alias(next);  // stale: nothing happens
}

TEST_F(account_admin, deleting_an_agent_group_deletes_its_prompts_and_messages) {
  int u = add({s("300")}, "acds");
  int r = acds.new_row(false);
  // Type and id together lead to the settings row, which is how the deletion reaches the prompts
  // of this group.
  users.set(u, s("id"), str(r, 0), true);
  for (int i = 0; i < 10; i++) {
    std::string file = "audio/acd" + std::to_string(i) + ".wav";
    put_file(file, "x");
    acds.set(r, str_format("wavfile%d", i), s(file));
  }
  (void)acds.write_row(r, false);
  put_file("recordings/m1.wav", "x");
  // A message belongs to the account through its user cell, so both the row and the recording it
  // names have to go with the account.
  int m = messages.new_row(false);
  messages.set(m, s("user"), str(u, 0));
  messages.set(m, s("filename"), s("recordings/m1.wav"), true);
  delete_user(u);
  for (int i = 0; i < 10; i++)
    EXPECT_FALSE(std::filesystem::exists("audio/acd" + std::to_string(i) + ".wav")) << i;
  EXPECT_FALSE(std::filesystem::exists("recordings/m1.wav"));
  EXPECT_FALSE(acds.has_row(r));
  EXPECT_FALSE(messages.has_row(m));
  EXPECT_EQ(user_alias.size(), 0);
}

TEST_F(account_admin, file_columns_outside_the_data_folders_are_never_deleted) {
  put_file("keep/secret.txt", "x");
  put_file("users/keep.xml", "x");
  std::string outside = std::filesystem::absolute("keep/secret.txt").string();
  // Together with the absolute path above, these cover a parent path, a file in a table's folder,
  // and a path that begins in recordings/ but climbs out again. The last one shows that comparing
  // the beginning of the path is not enough.
  char const* paths[] = {"../x/keep/secret.txt", "users/keep.xml", "recordings/../keep/secret.txt"};
  int u = add({s("400")}, "attendants");
  int r = attendants.new_row(false);
  users.set(u, s("id"), str(r, 0), true);
  attendants.set(r, s("wavfile"), s(outside.c_str()));
  attendants.set(r, s("wf1"), s(paths[0]));
  attendants.set(r, s("wf2"), s(paths[1]));
  attendants.set(r, s("wf3"), s(paths[2]), true);
  delete_user(u);
  EXPECT_TRUE(std::filesystem::exists("keep/secret.txt"));
  EXPECT_TRUE(std::filesystem::exists("users/keep.xml"));
  EXPECT_FALSE(attendants.has_row(r));
}

TEST_F(account_admin, finds_accounts_by_address) {
  int u = add({s("100")});
  struct case_ {
    char const* address;
    bool any;
    int expected;
  };
  // The host is compared without regard to case, and an address lacking the name, the host or the
  // "@" finds nothing. With any set, an unknown host no longer prevents the match.
  case_ const cases[] = {
      {"100@example.com", false, u},
      {"100@EXAMPLE.com", false, u},
      {"100", false, 0},
      {"@example.com", false, 0},
      {"100@", false, 0},
      {"100@nowhere", false, 0},
      {"100@nowhere", true, u},
  };
  for (auto const& c : cases)
    EXPECT_EQ(find_user_by_address(s(c.address), c.any), c.expected) << c.address;
  web_session session = admin_in(0);
  ASSERT_NE(create_domain(session, s("localhost"), s("")), 0);
  // Now unknown hosts resolve to "localhost", which has no such account.
  EXPECT_EQ(find_user_by_address(s("100@nowhere"), false), 0);
}

// The MAC index used to keep a deleted extension's addresses: its phone was still provisioned
// as the old account, and no account of another domain could take the address again.
TEST_F(account_admin, deleting_an_extension_frees_its_mac_addresses) {
  int u = add({s("100")});
  int row = extensions.new_row(true);
  users.set(u, s("id"), str(row, 0), true);
  set_extension_value(u, s("mac"), s("00:11:22:33:44:55"));
  set_extension_value(u, s("cell_dis"), s("+4917012345"));
  // Confirms that the index entry exists first, since a count of 0 after the deletion would
  // otherwise prove nothing.
  ASSERT_EQ(macs.count(s("user"), str(u, 0)), 1);
  delete_user(u);
  EXPECT_EQ(macs.count(s("user"), str(u, 0)), 0);
  EXPECT_EQ(cells.count(s("user"), str(u, 0)), 0);
  web_session other = admin_in(0);
  int d2 = create_domain(other, s("other.com"), s(""));
  web_session session = admin_in(d2);
  int v = create_user(session, {s("200")}, s("extensions"));
  users.set(v, s("id"), str(extensions.new_row(true), 0), true);
  // The same address as above, written without colons, is now claimed from another domain.
  set_extension_value(v, s("mac"), s("001122334455"));
  EXPECT_TRUE(extension_value(v, s("mac")) == "001122334455");
}
