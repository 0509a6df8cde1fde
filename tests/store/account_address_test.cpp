// Accounts and call parties as SIP addresses, over a small store of two domains.
#include "store/account_address.h"

#include <vector>

#include "store/account_admin.h"
#include "store/domain_admin.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "store/service_hooks.h"
#include "tests/store/admin_fixture.h"

using store_test::s;
using store_test::text_of;

namespace {

// Germany in miniature: national numbers lose their 0, local ones get the area code.
str test_globaliser(str const& country, str const& area, str const& number) {
  if (number.starts_with("00")) return str("+") + number.substr_from(2);
  if (number.starts_with("0")) return str("+") + country + number.substr_from(1);
  return str("+") + country + area + number;
}

str test_formatter(int, str const& number) {
  return number.starts_with("+49") ? str("0") + number.substr_from(3) : number;
}

class account_address : public store_test::admin_store {
protected:
  int a = 0, b = 0;  // a.example (also "localhost"), b.example
  int alice = 0;     // extension 40 in a, named Alice Smith
  int bare = 0;      // extension 41 in a without names
  int hunt = 0;      // hunt group 60 in a
  int other = 0;     // extension 40 in b

  void SetUp() override {
    admin_store::SetUp();
    number_globaliser = test_globaliser;
    number_display_formatter = test_formatter;
    a = domain("a.example", "localhost");
    b = domain("b.example", "");
    domains.set(a, s("country_code"), s("49"));
    domains.set(a, s("area_code"), s("030"), true);
    alice = account(a, "40", "extensions");
    int r = users.get(alice, s("id")).to_int();
    extensions.set(r, s("first_name"), s("Alice"));
    extensions.set(r, s("display_name"), s("Smith"), true);
    bare = account(a, "41", "extensions");
    hunt = account(a, "60", "hunts");
    other = account(b, "40", "extensions");
  }
  void TearDown() override {
    number_globaliser = nullptr;
    number_display_formatter = nullptr;
    admin_store::TearDown();
  }
  static int domain(char const* name, char const* aliases) {
    web_session session = admin_in(0);
    int d = create_domain(session, s(name), s(aliases));
    EXPECT_NE(d, 0);
    return d;
  }
  static int account(int d, char const* name, char const* type) {
    web_session session = admin_in(d);
    int u = create_user(session, {s(name)}, s(type));
    EXPECT_NE(u, 0);
    users.set(u, s("id"), str(find_table(s(type)).new_row(true), 0), true);
    return u;
  }
  int book(int domain, int user, char const* number, char const* name, char const* cmc) {
    int e = adrbook.new_row(false);
    adrbook.set(e, s("domain"), str(domain, 0));
    if (user != 0) adrbook.set(e, s("user"), str(user, 0));
    adrbook.set(e, s("number"), s(number));
    adrbook.set(e, s("name"), s(name));
    adrbook.set(e, s("cmc"), s(cmc), true);
    return e;
  }
};

TEST_F(account_address, user_name_addr_by_type_and_canon) {
  domains.set(b, s("canon"), s("false"), true);
  struct case_ {
    int account;
    char const* incoming;
    char const* expected;
  };
  case_ const cases[] = {
      {alice, "", "\"Alice Smith\" <sip:40@a.example>"},
      {bare, "", "<sip:41@a.example>"},
      {hunt, "", "<sip:60@a.example>"},
      // Only a domain that turns canonical addresses off keeps the incoming text.
      {alice, "<sip:x@y>", "\"Alice Smith\" <sip:40@a.example>"},
      {other, "\"X\" <sip:x@y>", "\"X\" <sip:x@y>"},
      {other, "", "<sip:40@b.example>"},
  };
  for (auto const& c : cases)
    EXPECT_EQ(text_of(user_name_addr(c.account, s(c.incoming))), c.expected) << c.incoming;
}

// Asked again after each change of what it is made of, the name-addr follows the change: the
// names of the extension, its primary alias and its domain, and its type.
TEST_F(account_address, user_name_addr_follows_changes_of_its_parts) {
  int r = users.get(alice, s("id")).to_int();
  int alias = users.get(alice, s("alias")).to_int();
  struct step {
    table* changed;
    int row;
    char const* column;
    char const* value;
    char const* expected;
  };
  step const steps[] = {
      {nullptr, 0, "", "", "\"Alice Smith\" <sip:40@a.example>"},
      {&extensions, r, "first_name", "Alicia", "\"Alicia Smith\" <sip:40@a.example>"},
      {&extensions, r, "display_name", "", "\"Alicia\" <sip:40@a.example>"},
      {&user_alias, alias, "name", "44", "\"Alicia\" <sip:44@a.example>"},
      {&domains, a, "name", "c.example", "\"Alicia\" <sip:44@c.example>"},
      {&users, alice, "type", "hunts", "<sip:44@c.example>"},
  };
  for (step const& st : steps) {
    if (st.changed != nullptr) st.changed->set(st.row, s(st.column), s(st.value));
    EXPECT_EQ(text_of(user_name_addr(alice, str())), st.expected) << st.column;
    EXPECT_EQ(text_of(user_name_addr(alice, str())), st.expected) << st.column << " again";
  }
  EXPECT_EQ(text_of(user_name_addr(bare, str())), "<sip:41@c.example>");
}

TEST_F(account_address, canonicalise_caller_uses_address_books) {
  book(a, alice, "+49301234567", "Bobby", "77");
  book(a, 0, "+4930999999", "Shop", "12");
  book(b, 0, "+49301234567", "Other domain", "99");
  struct case_ {
    char const* caller;
    int account;
    char const* expected;
    char const* cmc;
  };
  case_ const cases[] = {
      // A phone number from an IP host: the domain's host, the global number, Alice's entry.
      {"\"Bob\" <sip:0301234567@10.0.0.1;user=phone>;tag=xyz", alice,
       "\"Bobby\" <sip:+49301234567@a.example;user=phone>", "77"},
      // Not in Alice's book, but in the domain's.
      {"<sip:999999@a.example>;tag=1", alice, "Shop <sip:+4930999999@a.example>", "12"},
      // Known nowhere: the number only.
      {"\"Eve\" <sip:040123@a.example>;tag=2", alice, "\"Eve\" <sip:+4940123@a.example>", "-"},
      // The personal entry of another account is not Alice's.
      {"<sip:0301234567@a.example>", bare, "<sip:+49301234567@a.example>", "-"},
  };
  for (auto const& c : cases) {
    str cmc("-");
    EXPECT_EQ(text_of(canonicalise_caller(s(c.caller), a, c.account, cmc)), c.expected) << c.caller;
    EXPECT_EQ(text_of(cmc), c.cmc) << c.caller;
  }
  // With canon off only the tag goes and the host changes.
  domains.set(a, s("canon"), s("false"), true);
  str cmc("-");
  EXPECT_EQ(text_of(canonicalise_caller(s("\"Bob\" <sip:0301234567@10.0.0.1;user=phone>;tag=x"), a,
                                        alice, cmc)),
            "\"Bob\" <sip:0301234567@a.example;user=phone>");
  EXPECT_EQ(text_of(cmc), "-");
}

// Without any address book the party keeps its display name and gets no client matter code;
// a number that stays as it is keeps the domain's host all the same.
TEST_F(account_address, canonicalise_caller_without_address_books) {
  ASSERT_EQ(adrbook.size(), 0);
  struct case_ {
    char const* caller;
    char const* expected;
  };
  case_ const cases[] = {
      {"\"Eve\" <sip:41@10.0.0.9>;tag=2", "\"Eve\" <sip:41@a.example>"},
      {"<sip:0301234567@10.0.0.1;user=phone>;tag=x", "<sip:+49301234567@a.example;user=phone>"},
      {"<sip:+49301234567@a.example>", "<sip:+49301234567@a.example>"},
      {"\"Al\" <sip:40@A.Example;transport=udp>", "\"Al\" <sip:40@a.example;transport=udp>"},
  };
  for (auto const& c : cases) {
    str cmc("-");
    EXPECT_EQ(text_of(canonicalise_caller(s(c.caller), a, alice, cmc)), c.expected) << c.caller;
    EXPECT_EQ(text_of(cmc), "-") << c.caller;
  }
}

TEST_F(account_address, finds_accounts_by_uri_and_name_addr) {
  struct case_ {
    char const* address;
    int account, domain;
  };
  case_ const cases[] = {
      {"sip:40@a.example", alice, a},
      {"sip:40@A.Example", alice, a},
      {"sip:40@b.example", other, b},
      {"sip:99@b.example", 0, b},    // the domain is known without the account
      {"sip:41@10.0.0.9", bare, a},  // an unknown host is the "localhost" domain's
      {"sip:@a.example", 0, a},
  };
  for (auto const& c : cases) {
    int account = -1, domain = -1;
    EXPECT_EQ(find_user_by_uri(sip_uri(s(c.address)), account, domain), c.account != 0)
        << c.address;
    EXPECT_EQ(account, c.account) << c.address;
    EXPECT_EQ(domain, c.domain) << c.address;
    std::string quoted = "\"X\" <" + std::string(c.address) + ">;tag=1";
    account = domain = -1;
    EXPECT_EQ(find_user_by_name_addr(s(quoted), account, domain), c.account != 0) << quoted;
    EXPECT_EQ(account, c.account) << quoted;
  }
}

// The look-up keeps its last answers; a change of a name or a domain alias between two
// questions gives the new answer at once.
TEST_F(account_address, answers_follow_changes_of_names_and_domains) {
  struct step {
    char const* address;
    int account, domain;
  };
  auto ask = [](std::vector<step> const& steps, char const* when) {
    for (step const& c : steps)
      for (int twice = 0; twice < 2; twice++) {
        int account = -1, domain = -1;
        EXPECT_EQ(find_user_by_uri(sip_uri(s(c.address)), account, domain), c.account != 0)
            << when << " " << c.address;
        EXPECT_EQ(account, c.account) << when << " " << c.address;
        EXPECT_EQ(domain, c.domain) << when << " " << c.address;
      }
  };
  ask({{"sip:40@b.example", other, b}, {"sip:40@d.example", alice, a}}, "at first");
  int b_alias = domain_alias.find(s("name"), s("b.example"));
  ASSERT_NE(b_alias, 0);
  domain_alias.set(b_alias, s("name"), s("d.example"));
  ask({{"sip:40@b.example", alice, a}, {"sip:40@d.example", other, b}}, "alias renamed");
  int alice_name = user_alias.find_pair(s("name"), s("40"), s("domain"), id_text(a));
  ASSERT_NE(alice_name, 0);
  user_alias.set(alice_name, s("name"), s("45"));
  ask({{"sip:40@b.example", 0, a}, {"sip:45@x.example", alice, a}}, "name changed");
  user_alias.remove_row(alice_name);
  ask({{"sip:45@a.example", 0, a}, {"sip:40@d.example", other, b}}, "name removed");
}

TEST_F(account_address, unknown_destinations) {
  struct case_ {
    char const* address;
    bool unknown;
  };
  case_ const cases[] = {
      {"<sip:+12@b.example>", false}, {"<sip:123@b.example>", false}, {"<sip:12@b.example>", true},
      {"<sip:+1@b.example>", true},   {"<sip:@b.example>", true},     {"<sip:1+2@b.example>", true},
      {"<sip:bob@b.example>", true},  {"<sip:40@b.example>", false},  {"<sip:60@a.example>", false},
  };
  for (auto const& c : cases)
    EXPECT_EQ(is_unknown_destination(name_addr(s(c.address))), c.unknown) << c.address;
}

TEST_F(account_address, local_numbers_and_display_texts) {
  struct case_ {
    char const* party;
    char const* number;  // local_party_number in domain a
    char const* shown;   // party_display_text in domain a
  };
  case_ const cases[] = {
      {"\"Bob\" <sip:40@a.example>", "40", "Bob (40)"},
      {"\"40\" <sip:40@a.example>;tag=1", "40", "40"},
      {"<sip:40@a.example>", "40", "40"},
      {"<sip:40@b.example>", "", "40@b.example"},
      {"<sip:+49301234@b.example;user=phone>", "+49301234", "0301234"},
      {"\"Bob\" <sip:+49301234@b.example;user=phone>", "+49301234", "Bob (0301234@b.example)"},
      {"\"0301234\" <sip:+49301234@a.example>", "+49301234", "0301234"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(text_of(local_party_number(s(c.party), a)), c.number) << c.party;
    EXPECT_EQ(text_of(party_display_text(s(c.party), a)), c.shown) << c.party;
  }
}

}  // namespace
