// Account and domain lookups: names, domains, calling numbers, EPIDs, display names and
// languages.
#include "store/account_lookup.h"

#include "store/account_admin.h"
#include "store/domain_admin.h"
#include "core/setting_values.h"
#include "tests/store/admin_fixture.h"

using store_test::s;
using store_test::text_of;

namespace {

// Checks what can be read about an account or domain: its names and addresses, the number shown to
// a trunk, its display name and its languages. Most of these lookups go through a chain, from the
// account's settings row to its domain and then to the global settings, so the tests fill or empty
// one level at a time and watch the answer move. The fixture supplies a domain with country code
// 49 and area code 030, which number conversion depends on. Its add method also links each account
// to a settings row.
class account_lookup : public store_test::admin_store {
protected:
  int d = 0;
  void SetUp() override {
    admin_store::SetUp();
    web_session session = admin_in(0);
    d = create_domain(session, s("example.com"), s(""));
    ASSERT_NE(d, 0);
    domains.set(d, s("country_code"), s("49"));
    domains.set(d, s("area_code"), s("030"), true);
  }
  int add(std::vector<str> const& names, char const* type = "extensions") {
    web_session session = admin_in(d);
    int u = create_user(session, names, s(type));
    // The type names the table that holds the account's settings. Without this row and the id that
    // points to it, tests could not store a display name, language or redirection for the account.
    int r = find_table(s(type)).new_row(false);
    users.set(u, s("id"), str(r, 0), true);
    return u;
  }
  int add_trunk(char const* name, char const* use_epid = "") {
    int t = trunks.new_row(false);
    trunks.set(t, s("name"), s(name));
    trunks.set(t, s("use_epid"), s(use_epid), true);
    return t;
  }
};

}  // namespace

TEST_F(account_lookup, repairs_a_missing_account_domain_on_disk) {
  int u = add({s("100")});
  // Only the account's own domain cell is emptied. The lookup has to find the domain again and
  // write it back, both to the table and to the XML file.
  users.set(u, s("domain"), s(""), true);
  EXPECT_EQ(user_domain(u), d);
  EXPECT_EQ(cell(users, u, "domain"), std::to_string(d));
  std::string file = test_support::read_file("users/" + std::to_string(u) + ".xml");
  EXPECT_NE(file.find("<domain>" + std::to_string(d) + "</domain>"), std::string::npos);
  EXPECT_EQ(user_domain(0), 0);
}

TEST_F(account_lookup, names_addresses_and_uris) {
  int u = add({s("100"), s("alice")});
  EXPECT_EQ(text_of(user_name(u)), "100");
  EXPECT_EQ(text_of(user_address(u)), "100@example.com");
  EXPECT_EQ(text_of(user_uri(u, 0)), "sip:100@example.com");
  // Passing the row of a certain name puts that name into the URI, while 0 stands for the primary
  // name.
  int second = user_alias.find(s("name"), s("alice"));
  EXPECT_EQ(text_of(user_uri(u, second)), "sip:alice@example.com");
  EXPECT_EQ(text_of(user_alias_displays(u)), "100 alice");
  // Name and domain are both empty for an unknown account, so only the separator remains.
  EXPECT_EQ(text_of(user_address(999)), "@");
  EXPECT_EQ(text_of(domain_name(0)), "");
}

TEST_F(account_lookup, calling_numbers_by_trunk) {
  int u = add({s("100")});
  int t = add_trunk("Provider");
  int other = add_trunk("other");
  // The list is split at spaces, and a double space adds no empty entry. An entry with a prefix
  // belongs to the trunk of that name, compared without regard to case, so the first number is
  // reserved for "Provider".
  users.set(u, s("ani"), s("provider:0301111  0302222 0303333"), true);
  // With no trunk given, the reserved entry is skipped and 0302222 is the first free one. Its
  // leading 0 is replaced by the country code, giving +49302222.
  EXPECT_EQ(text_of(user_ani(u)), "+49302222");
  struct case_ {
    int trunk;
    char const* wanted;
    char const* result;
  };
  // The trunk's reserved number is used for t. Elsewhere a wanted number is accepted only if the
  // account's list has it: 0303333 is there, but 0309999 is not and falls back to the first free
  // number.
  case_ const cases[] = {
      {t, "", "+49301111"},
      {other, "0303333", "+49303333"},
      {other, "0309999", "+49302222"},
      {0, "", "+49302222"},
  };
  for (auto const& c : cases)
    EXPECT_EQ(text_of(caller_identity_for_trunk(u, c.trunk, s(c.wanted))), c.result) << c.wanted;
  users.set(u, s("ani"), s(""), true);
  domains.set(d, s("ani"), s("0304444"), true);
  EXPECT_EQ(text_of(user_ani(u)), "+49304444");
  users.set(u, s("ani"), s("provider:0301111"), true);
  // The domain's number is still set but steps in only for an empty list. This list has an entry,
  // although one reserved for a trunk, so the result is empty.
  EXPECT_EQ(text_of(user_ani(u)), "");
}

TEST_F(account_lookup, epid_is_made_once_and_kept) {
  int u = add({s("100")});
  int t = add_trunk("epid", "true");
  // A trunk with use_epid set gets the account's EPID instead of a calling number. The first
  // request creates it and stores it in the account, and later requests return the stored value.
  std::string first = text_of(caller_identity_for_trunk(u, t, s("")));
  ASSERT_EQ(first.size(), 10u);
  EXPECT_EQ(first.find_first_not_of("0123456789"), std::string::npos) << first;
  EXPECT_EQ(cell(users, u, "epid"), first);
  EXPECT_EQ(text_of(caller_identity_for_trunk(u, t, s(""))), first);
  EXPECT_NE(text_of(new_epid()), first);
}

TEST_F(account_lookup, display_names_by_type) {
  int ext = add({s("100")});
  int r = users.get(ext, s("id")).to_int();
  extensions.set(r, s("first_name"), s("Ann"), true);
  EXPECT_EQ(text_of(account_display_name(ext)), "Ann");
  extensions.set(r, s("display_name"), s("Lee"), true);
  // For an extension the two cells are joined with a space, and an empty one leaves no stray
  // space, as "Ann" alone showed.
  EXPECT_EQ(text_of(account_display_name(ext)), "Ann Lee");
  extensions.set(r, s("first_name"), s(""));
  extensions.set(r, s("display_name"), s(""), true);
  // An extension with both cells empty falls back to its primary name. The hunt group below has no
  // such fallback and stays empty.
  EXPECT_EQ(text_of(account_display_name(ext)), "100");
  int hunt = add({s("200")}, "hunts");
  EXPECT_EQ(text_of(account_display_name(hunt)), "");
  hunts.set(users.get(hunt, s("id")).to_int(), s("display"), s("Sales"), true);
  EXPECT_EQ(text_of(account_display_name(hunt)), "Sales");
  EXPECT_EQ(text_of(account_display_name(add({s("300")}, "callingcards"))), "");
}

TEST_F(account_lookup, languages_fall_back_to_settings_then_english) {
  int u = add({s("100")});
  // The expected value is worked out from the setting, so the check holds whether or not a web
  // language is configured.
  EXPECT_EQ(text_of(user_web_language(u)), text_of(get_setting(setting::language_web).is_empty()
                                                       ? s("en")
                                                       : get_setting(setting::language_web)));
  domains.set(d, s("lang_web"), s("de"), true);
  EXPECT_EQ(text_of(user_web_language(u)), "de");
  // The extension's own language wins over the domain's "de", which in turn won over the global
  // setting.
  extensions.set(users.get(u, s("id")).to_int(), s("lang_web"), s("fr"), true);
  EXPECT_EQ(text_of(user_web_language(u)), "fr");
  domains.set(d, s("lang_tones"), s("nl"), true);
  EXPECT_EQ(text_of(domain_tones_language(d)), "nl");
  domains.set(d, s("lang_audio"), s("es"), true);
  EXPECT_EQ(text_of(user_audio_language(u, d)), "es");
  // With domain 0 the "es" of the account's domain is not consulted, so the answer comes from the
  // global setting or is "en".
  EXPECT_EQ(text_of(user_audio_language(u, 0)),
            text_of(get_setting(setting::language_audio).is_empty()
                        ? s("en")
                        : get_setting(setting::language_audio)));
}

TEST_F(account_lookup, numbers_become_global_only_when_they_are_numbers) {
  struct case_ {
    char const* text;
    char const* result;
  };
  // Spaces and punctuation are dropped first, so "(0)30/1234.56" becomes 030123456. One leading 0
  // gives way to +49, and 00 gives way to the plus alone. Without a leading 0 the area code is
  // added too, minus its own 0: 1234567 becomes +49 30 1234567. The short "12345", names, and text
  // with a plus in the middle stay unchanged.
  case_ const cases[] = {
      {"030 123-456", "+4930123456"},
      {"(0)30/1234.56", "+4930123456"},
      {"0049301234", "+49301234"},
      {"1234567", "+49301234567"},
      {"12345", "12345"},
      {"alice", "alice"},
      {"", ""},
      {"+4930123", "+4930123"},
      {"1+2345678", "1+2345678"},
  };
  for (auto const& c : cases)
    EXPECT_EQ(text_of(normalize_phone_number(d, s(c.text))), c.result) << c.text;
  // The reverse direction: the domain's own country code turns back into a leading 0, and numbers
  // of other countries keep their global form.
  EXPECT_EQ(text_of(format_number_for_display(d, s("+4930123456"))), "030123456");
  EXPECT_EQ(text_of(format_number_for_display(d, s("+1555123456"))), "+1555123456");
}

TEST_F(account_lookup, finds_the_redirected_user_of_the_domain) {
  int u = add({s("100")});
  extensions.set(users.get(u, s("id")).to_int(), s("cfr"), s("sip:x@y"), true);
  EXPECT_EQ(find_redirected_user(d, s("sip:x@y")), u);
  EXPECT_EQ(find_redirected_user(d + 1, s("sip:x@y")), 0);
  EXPECT_EQ(find_redirected_user(d, s("sip:z@y")), 0);
}

// An account's settings are read from the extensions row its `id` names at the time of the read:
// the same account asked again after its `id` changed reads the new row, and two accounts whose
// numbers share a kept slot each read their own.
TEST_F(account_lookup, extension_values_follow_the_row_the_account_names) {
  int u = add({s("100")});
  int first = extension_row(u);
  extensions.set(first, s("first_name"), s("Ann"));
  int second = extensions.new_row(false);
  extensions.set(second, s("first_name"), s("Bea"));
  EXPECT_EQ(text_of(extension_value(u, "first_name")), "Ann");
  // The repeated read gives a kept result the chance to be used before the id changes below.
  EXPECT_EQ(text_of(extension_value(u, "first_name")), "Ann");
  users.set(u, s("id"), str(second, 0));
  EXPECT_EQ(extension_row(u), second);
  EXPECT_EQ(text_of(extension_value(u, "first_name")), "Bea");
  int others[20];
  for (int& other : others) {
    // The index comes from the pointer distance, so the names run from "20" to "29" and then from
    // "210" to "219", none of them equal to "100".
    other = add({s(("2" + std::to_string(&other - others)).c_str())});
    extensions.set(extension_row(other), s("first_name"), s("Cy"));
  }
  EXPECT_EQ(text_of(extension_value(u, "first_name")), "Bea");
  for (int other : others) EXPECT_EQ(text_of(extension_value(other, "first_name")), "Cy");
  EXPECT_EQ(extension_row(0), 0);
}
