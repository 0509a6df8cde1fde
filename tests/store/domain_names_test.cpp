// Domain names: syntax, host name resolution with its fallback, alias lists and alias order.
#include "store/domain_names.h"

#include "tests/store/admin_fixture.h"

using store_test::s;
using store_test::text_of;

namespace {

// Checks name syntax against fixed lists of cases, and host lookup, alias lists and alias order
// against rows that two helpers write straight into the tables. One helper fills a domain row
// together with its first alias row, the other adds an account alias, and both return the new row
// number for the test to compare with. The order test refreshes the domain's accounts after its
// last insert and only then reads the list.
class domain_names : public store_test::admin_store {
protected:
  static int add_domain(char const* name) {
    int d = domains.new_row(false);
    domains.set(d, s("name"), s(name), true);
    int a = domain_alias.new_row(false);
    domain_alias.set(a, s("domain"), str(d, 0));
    domain_alias.set(a, s("name"), s(name), true);
    return d;
  }
  static int add_alias(int domain, char const* name) {
    int a = user_alias.new_row(false);
    user_alias.set(a, s("domain"), str(domain, 0));
    user_alias.set(a, s("name"), s(name), true);
    return a;
  }
};

}  // namespace

TEST(domain_name_syntax, follows_the_label_rules) {
  struct case_ {
    char const* name;
    bool valid;
  };
  case_ const cases[] = {
      {"a.", true},    {"a-b.c", true}, {"1x", true},   {"example.com", true}, {"", false},
      {".a", false},   {"a..b", false}, {"-a", false},  {"a-", false},         {"a-.b", false},
      {"a.-b", false}, {"a_b", false},  {"a b", false}, {"Example", false},    {"a\nb", false},
  };
  for (auto const& c : cases) EXPECT_EQ(is_valid_domain_name(s(c.name)), c.valid) << c.name;
}

TEST(domain_name_syntax, plain_name_characters) {
  for (char c : std::string("azAZ09 +-._")) EXPECT_TRUE(is_plain_name_char(c)) << c;
  for (char c : std::string("#*@:/\"<\t")) EXPECT_FALSE(is_plain_name_char(c)) << c;
}

TEST_F(domain_names, resolves_hosts_with_localhost_fallback) {
  int example = add_domain("example.com");
  EXPECT_EQ(find_domain(s("Example.COM")), example);
  // 0 means no domain. Once a localhost row exists, the same lookup gives that row instead.
  EXPECT_EQ(find_domain(s("unknown.org")), 0);
  EXPECT_EQ(domain_of_alias(s("unknown.org")), 0);
  int local = add_domain("localhost");
  EXPECT_EQ(find_domain(s("unknown.org")), local);
  // The fallback belongs to find_domain alone; the alias lookup still answers 0 with localhost
  // present.
  EXPECT_EQ(domain_of_alias(s("unknown.org")), 0);
}

TEST_F(domain_names, lists_alias_names_in_row_order) {
  int d = add_domain("b.example");
  // This name sorts before b.example but has the later row, so the expected text tells row order
  // from alphabetical order.
  int a = domain_alias.new_row(false);
  domain_alias.set(a, s("domain"), str(d, 0));
  domain_alias.set(a, s("name"), s("a.example"), true);
  add_domain("other.example");
  EXPECT_EQ(text_of(domain_alias_names(d)), "b.example a.example");
  EXPECT_EQ(text_of(domain_alias_names(99)), "");
}

TEST_F(domain_names, alias_order_is_byte_order_and_keeps_the_later_duplicate) {
  int d = add_domain("example.com");
  int abc = add_alias(d, "abc");
  int n100 = add_alias(d, "100");
  add_alias(d, "20");
  int n20b = add_alias(d, "20");
  // An alias of another domain, which must stay out of the list for d.
  add_alias(d + 1, "050");
  refresh_domain_accounts(d);
  // Compared byte by byte, 100 comes before 20, although 20 is the smaller number. Of the two rows
  // named 20 the later one stays.
  EXPECT_EQ(domain_accounts[d], (std::vector<int>{n100, n20b, abc}));
}
