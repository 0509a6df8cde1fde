// Domain creation, renaming and deletion with everything that belongs to a domain.
#include "store/domain_admin.h"

#include <filesystem>

#include "store/account_admin.h"
#include "store/domain_names.h"
#include "store/trunk_rows.h"
#include "tests/store/admin_fixture.h"

using store_test::put_file;
using store_test::s;
using store_test::text_of;

namespace {

// Drives domain creation, renaming, alias removal, deletion and number refresh, and checks the
// effect on the tables that hold rows of a domain. The same function creates and renames:
// create_domain called from a session of domain 0 makes a new row, while a session of an existing
// domain changes that row. The helpers build domains and well-filled accounts, so that a deletion
// has rows and files to remove and a second domain to leave alone. Rows refer to each other by row
// number written as text, which is why 0 and empty cells get a test of their own.
class domain_admin : public store_test::admin_store {
protected:
  // Returns 0 when the names are refused and reports nothing itself, so a test that depends on the
  // domain has to check the result.
  static int new_domain(char const* name, char const* aliases = "") {
    web_session session = admin_in(0);
    return create_domain(session, s(name), s(aliases));
  }
  // An extension named `name` in the domain with a settings row, a recorded-name file, a
  // message with its file, a registration and an address-book entry.
  static int add_extension(int domain, char const* name) {
    web_session session = admin_in(domain);
    int u = create_user(session, {s(name)}, s("extensions"));
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be used
    // in a function that returns an int.
    EXPECT_NE(u, 0);
    int r = extensions.new_row(false);
    extensions.set(r, s("first_name"), s(name), true);
    users.set(u, s("id"), str(r, 0), true);
    // The file names carry the user number, not the account name. Two domains can both have an
    // extension "100", and their files must not share a path.
    put_file("recordings/name" + std::to_string(u) + ".wav", "x");
    std::string message = "recordings/msg" + std::to_string(u) + ".wav";
    put_file(message, "x");
    int m = messages.new_row(false);
    messages.set(m, s("user"), str(u, 0));
    messages.set(m, s("filename"), s(message), true);
    int reg = registrations.new_row(false);
    registrations.set(reg, s("domain"), str(domain, 0));
    registrations.set(reg, s("tuser"), str(u, 0), true);
    int b = adrbook.new_row(false);
    adrbook.set(b, s("domain"), str(domain, 0));
    adrbook.set(b, s("user"), str(u, 0), true);
    return u;
  }
};

}  // namespace

TEST_F(domain_admin, new_domain_gets_defaults_and_star_codes) {
  web_session session = admin_in(0);
  // Mixed case on purpose: both names are expected back in lower case, with the primary name first
  // and the alias after it.
  int d = create_domain(session, s("Example.COM"), s("Sip.Example.com"));
  ASSERT_NE(d, 0);
  EXPECT_EQ(cell(domains, d, "name"), "example.com");
  EXPECT_EQ(text_of(domain_alias_names(d)), "example.com sip.example.com");
  struct case_ {
    char const* column;
    char const* value;
  };
  // Covers codes that get a default, codes that must stay empty, and the plain limits and
  // timeouts. A changed default in create_domain has to be changed here as well.
  case_ const cases[] = {
      {"code_connect", "*601"}, {"code_callcell", "*00"}, {"code_clrvm", "*99"},
      {"code_page", ""},        {"code_cfaa", ""},        {"code_cleanup", ""},
      {"cfn_timeout", "10"},    {"mb_timeout", "20"},     {"mb_pinsize", "4"},
      {"mb_prefix", "8"},       {"mb_size", "20"},
  };
  for (auto const& c : cases) EXPECT_EQ(cell(domains, d, c.column), c.value) << c.column;
  EXPECT_EQ(var(session, "dom_created"), "true");
  EXPECT_EQ(var(session, "dom_primary"), "example.com");
  // On disk too.
  EXPECT_NE(test_support::read_file("domains/" + std::to_string(d) + ".xml").find("*601"),
            std::string::npos);
}

TEST_F(domain_admin, refuses_malformed_before_clashing_names) {
  int first = new_domain("a.example");
  ASSERT_NE(first, 0);
  web_session session = admin_in(0);
  // The name is taken and the alias is malformed at once. That dom_name is set and dom_exists
  // stays empty shows which check decides.
  EXPECT_EQ(create_domain(session, s("a.example"), s("b_x")), 0);
  EXPECT_EQ(var(session, "dom_name"), "true");
  EXPECT_EQ(var(session, "dom_exists"), "");
  web_session clash = admin_in(0);
  // The clash is in the alias this time and differs from the stored name in case. The session
  // reports the offending name in lower case, as it is stored.
  EXPECT_EQ(create_domain(clash, s("b.example"), s("A.example")), 0);
  EXPECT_EQ(var(clash, "dom_exists"), "true");
  EXPECT_EQ(var(clash, "alias_name"), "a.example");
  // Neither refused call left a row behind.
  EXPECT_EQ(domains.size(), 1);
}

TEST_F(domain_admin, rename_keeps_the_row_and_every_account) {
  int d = new_domain("old.example", "alt.example");
  new_domain("taken.example");
  int u = add_extension(d, "100");
  // A session of domain d makes the next create_domain a rename, which returns d itself instead of
  // a new number.
  web_session rename = admin_in(d);
  EXPECT_EQ(create_domain(rename, s("alt.example"), s("")), d);  // its own alias: accepted
  EXPECT_EQ(cell(domains, d, "name"), "alt.example");
  // A rename must not write the defaults again or lose them; the star code from creation is still
  // there.
  EXPECT_EQ(cell(domains, d, "code_connect"), "*601");
  EXPECT_EQ(find_user(find_domain(s("alt.example")), s("100")), u);
  // The alias list passed was empty, so the former primary name is dropped and leads to no domain
  // any more.
  EXPECT_EQ(domain_of_alias(s("old.example")), 0);
  web_session taken = admin_in(d);
  EXPECT_EQ(create_domain(taken, s("taken.example"), s("")), 0);
  EXPECT_EQ(var(taken, "dom_exists"), "true");
}

TEST_F(domain_admin, deleting_a_domain_leaves_a_like_named_domain_alone) {
  int a = new_domain("a.example");
  int b = new_domain("b.example");
  int ua = add_extension(a, "100");
  // Both domains get an extension "100" and, below, a trunk "sip". A deletion that matched by name
  // instead of by domain number would hit the rows of b too.
  int ub = add_extension(b, "100");
  web_session trunk_a = admin_in(a), trunk_b = admin_in(b);
  std::map<str, str> fa{{s("name"), s("sip")}}, fb{{s("name"), s("sip")}};
  ASSERT_NE(create_trunk(trunk_a, fa), 0);
  ASSERT_NE(create_trunk(trunk_b, fb), 0);
  dial_plan.set(dial_plan.new_row(false), s("domain"), str(a, 0), true);
  int plan_b = dial_plan.new_row(false);
  dial_plan.set(plan_b, s("domain"), str(b, 0), true);

  delete_domain_data(a);

  EXPECT_FALSE(domains.has_row(a));
  EXPECT_FALSE(users.has_row(ua));
  EXPECT_EQ(user_alias.count(s("domain"), str(a, 0)), 0);
  EXPECT_EQ(domain_alias.count(s("domain"), str(a, 0)), 0);
  EXPECT_EQ(trunks.count(s("domain"), str(a, 0)), 0);
  EXPECT_EQ(registrations.count(s("domain"), str(a, 0)), 0);
  EXPECT_EQ(adrbook.count(s("domain"), str(a, 0)), 0);
  EXPECT_EQ(dial_plan.count(s("domain"), str(a, 0)), 0);
  // Files are removed along with the rows that lead to them; the paths are built from ua, which
  // remains known after its row is gone.
  EXPECT_FALSE(std::filesystem::exists("recordings/name" + std::to_string(ua) + ".wav"));
  EXPECT_FALSE(std::filesystem::exists("recordings/msg" + std::to_string(ua) + ".wav"));
  EXPECT_EQ(find_domain(s("a.example")), 0);

  // From here on the checks mirror those above for b: same names and same kinds of rows, yet all
  // must still be there.
  EXPECT_EQ(find_user(b, s("100")), ub);
  EXPECT_TRUE(extensions.has_row(users.get(ub, s("id")).to_int()));
  EXPECT_EQ(messages.count(s("user"), str(ub, 0)), 1);
  EXPECT_TRUE(std::filesystem::exists("recordings/name" + std::to_string(ub) + ".wav"));
  EXPECT_TRUE(std::filesystem::exists("recordings/msg" + std::to_string(ub) + ".wav"));
  EXPECT_EQ(registrations.count(s("domain"), str(b, 0)), 1);
  EXPECT_EQ(adrbook.count(s("domain"), str(b, 0)), 1);
  EXPECT_EQ(trunks.count(s("domain"), str(b, 0)), 1);
  EXPECT_TRUE(dial_plan.has_row(plan_b));
}

TEST_F(domain_admin, deleting_names_moves_the_primary_and_the_last_deletes_the_domain) {
  int d = new_domain("one.example", "two.example three.example");
  int u = add_extension(d, "100");
  // The alias rows are looked up by name before anything is deleted, because delete_domain_alias
  // takes a row number.
  int one = domain_alias.find(s("name"), s("one.example"));
  int three = domain_alias.find(s("name"), s("three.example"));
  delete_domain_alias(three);
  // Removing a name that is not the primary leaves the primary as it was.
  EXPECT_EQ(cell(domains, d, "name"), "one.example");
  delete_domain_alias(one);
  // With three.example gone already, two.example is the one name left and so becomes the primary.
  EXPECT_EQ(cell(domains, d, "name"), "two.example");
  delete_domain_alias(domain_alias.find(s("name"), s("two.example")));
  // A domain cannot exist without a name, so removing the last one takes the domain and its
  // accounts with it.
  EXPECT_FALSE(domains.has_row(d));
  EXPECT_FALSE(users.has_row(u));
}

TEST_F(domain_admin, stale_alias_id_never_reaches_domain_zero) {
  // Rows that read as domain 0 (an empty or "0" domain cell) must survive a stale deletion.
  int orphan = users.new_row(false);
  users.set(orphan, s("domain"), s("0"), true);
  int orphan_alias = user_alias.new_row(false);
  user_alias.set(orphan_alias, s("domain"), s("0"));
  user_alias.set(orphan_alias, s("user"), str(orphan, 0), true);
  users.set(orphan, s("alias"), str(orphan_alias, 0), true);
  int d = new_domain("x.example");
  int row = domain_alias.find(s("name"), s("x.example"));
  delete_domain_alias(row);
  EXPECT_FALSE(domains.has_row(d));
  // The row is gone by now, so no domain can be read from it. Taking that for domain 0 would
  // delete the orphan rows.
  delete_domain_alias(row);  // repeated from a stale page
  delete_domain_alias(12345);
  // The same guard is tested at the lower level, where 0 is passed in directly.
  delete_domain_data(0);
  EXPECT_TRUE(users.has_row(orphan));
  EXPECT_TRUE(user_alias.has_row(orphan_alias));
}

TEST_F(domain_admin, number_refresh_follows_a_new_country_code) {
  int d = new_domain("example.com");
  web_session session = admin_in(d);
  int u = create_user(session, {s("0301234567")}, s("extensions"));
  ASSERT_NE(u, 0);
  // Set after the account exists, so its name was stored without the country code and has to be
  // rewritten by the refresh.
  domains.set(d, s("country_code"), s("49"), true);
  refresh_domain_numbers(d, true);
  // The leading 0 gives way to the country code: 0301234567 with 49 becomes +49301234567. The
  // account keeps its row number.
  EXPECT_EQ(find_user(d, s("+49301234567")), u);
}

// The start-up check refreshes the numbers of a domain restored without its star codes: an
// alias whose display is a name ("Extension 100", as a first configuration writes it) keeps its
// name, or the phone registering as "100" would be refused after the next start.
TEST_F(domain_admin, number_refresh_keeps_aliases_whose_display_is_a_name) {
  int d = new_domain("example.com");
  web_session session = admin_in(d);
  int named = create_user(session, {s("100")}, s("extensions"));
  int numbered = create_user(session, {s("0301234568")}, s("extensions"));
  ASSERT_NE(named, 0);
  ASSERT_NE(numbered, 0);
  // Both alias rows are found before the refresh, since it changes the name of one of them.
  int named_alias = user_alias.find(s("name"), s("100"));
  int numbered_alias = user_alias.find(s("name"), s("0301234568"));
  user_alias.set(named_alias, s("display"), s("Extension 100"), true);
  // The display is a written form of the number: without blanks, slash and dash it reads
  // 0301234568, which the refresh turns into +49301234568.
  user_alias.set(numbered_alias, s("display"), s("030 / 123-4568"), true);
  domains.set(d, s("country_code"), s("49"), true);
  refresh_domain_numbers(d, false);
  EXPECT_EQ(user_alias.get(named_alias, s("name")), "100");
  EXPECT_EQ(find_user(d, s("100")), named);
  EXPECT_EQ(find_user(d, s("+49301234568")), numbered);
}

// The memory-only cells table is empty after a start; the refresh of the domains rebuilds it
// from the stored cell-phone numbers.
TEST_F(domain_admin, refresh_rebuilds_the_cells_after_a_start) {
  int d = new_domain("cells.example");
  int u = add_extension(d, "51");
  // Written straight into the settings row, so the test does not go through set_extension_value,
  // which would fill the cells by itself.
  extensions.set(users.get(u, s("id")).to_int(), s("cell_dis"), s("+4917111 +4917222"), true);
  // Puts the table in the state it has after a start, so the two rows below can come from the
  // refresh alone.
  cells.clear();
  refresh_all_domains();
  ASSERT_EQ(cells.size(), 2);
  // The limit 1 << 30 is far above the two rows expected, so none is cut off.
  for (int r : cells.select_all(1 << 30, 0, false)) EXPECT_EQ(cells.get(r, s("user")).to_int(), u);
}
