// The save handlers: the settings form (password digests checked against openssl), domain
// creation with its refusals, the special account columns, speed dials, manual registrations,
// and phone number normalisation with real number plans.
#include "web/forms/save_handlers.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "apps/extcall/number_formats.h"
#include "core/file.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/domain_admin.h"
#include "store/extension_settings.h"
#include "store/schema.h"
#include "store/settings.h"
#include "support/test_support.h"

namespace {

std::string text(str const& v) { return std::string(v.data(), size_t(v.length())); }
str s(std::string const& t) { return str(t.data(), int32_t(t.size())); }

// What `openssl dgst -md5` prints for the bytes, as 32 hex digits.
std::string openssl_md5(std::string const& bytes) {
  std::string path = "md5_input.bin";
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  FILE* p = ::popen(("openssl dgst -md5 -r " + path).c_str(), "r");
  char line[256] = {};
  if (p == nullptr || std::fgets(line, sizeof line, p) == nullptr) return "no openssl";
  ::pclose(p);
  return std::string(line).substr(0, 32);
}

class save_handlers : public ::testing::Test {
public:
  int domain = 0;
  web_session admin;

  void SetUp() override {
    ASSERT_EQ(chdir(test_support::scratch_dir(
                        ::testing::UnitTest::GetInstance()->current_test_info()->name())
                        .c_str()),
              0);
    load_settings();
    load_database();
    register_number_formats();
    admin.access = web_session::access_admin;
    domain = create_domain(admin, "example.com", "");
    ASSERT_NE(domain, 0);
  }

  int account(char const* name, int in_domain = 0) {
    web_session creator;
    creator.access = web_session::access_admin;
    creator.set_var("domain", str(in_domain == 0 ? domain : in_domain, 0));
    int a = create_user(creator, {str(name)}, "extensions");
    users.set(a, "id", str(extensions.new_row(true), 0), true);
    return a;
  }
};

TEST_F(save_handlers, password_pairs_store_the_md5_that_openssl_gives) {
  struct {
    std::string one, two, stored;  // stored: "md5" for the digest of one, "" empty, "old"
  } const cases[] = {
      {"s3cret pass", "s3cret pass", "md5"},
      {"\xc3\xa4\xc3\xb6\xc3\xbc-\xe2\x82\xac", "\xc3\xa4\xc3\xb6\xc3\xbc-\xe2\x82\xac", "md5"},
      {"one", "two", "old"},
      {"", "", ""},
  };
  for (auto const& c : cases) {
    ASSERT_TRUE(set_setting(setting::pw_pass, "old", false));
    save_settings_form({{"pw_pass1", s(c.one)}, {"pw_pass2", s(c.two)}, {"save", "Save"}});
    std::string want = c.stored == "md5" ? openssl_md5(c.one) : c.stored;
    EXPECT_EQ(text(get_setting(setting::pw_pass)), want) << c.one;
  }
  // The settings file holds the digest after the save.
  save_settings_form({{"pw_pass1", "x"}, {"pw_pass2", "x"}});
  EXPECT_NE(text(read_file(config_file_name)).find("<pw_pass>" + openssl_md5("x") + "</pw_pass>"),
            std::string::npos);
}

TEST_F(save_handlers, settings_form_sets_named_settings) {
  ASSERT_TRUE(set_setting(setting::pw_user, "admin", false));
  struct {
    char const* name;
    char const* value;
    setting which;
    char const* stored;
  } const cases[] = {
      {"WEB_WIDTH", "1234", setting::web_width, "1234"},  // any letter case
      {"pw_user", "root@", setting::pw_user, "root@"},     // ends in "@": saved
      {"pw_user", "root@example.com", setting::pw_user, "root@"},
      {"pw_user", "", setting::pw_user, "root@"},
      {"email_pass", "m41l", setting::email_pass, ""},  // no repetition: ignored
  };
  for (auto const& c : cases) {
    save_settings_form({{s(c.name), s(c.value)}, {"no_such_setting", "x"}});
    EXPECT_EQ(text(get_setting(c.which)), c.stored) << c.name << "=" << c.value;
  }
  save_settings_form({{"email_pass", "m41l"}, {"email_pass2", "m41l"}});
  EXPECT_EQ(text(get_setting(setting::email_pass)), "m41l");
  // A control character would not survive the settings file: refused, the rest saved.
  save_settings_form({{"web_width", str("12\0" "3", 4)}, {"language_web", "de"}});
  EXPECT_EQ(text(get_setting(setting::web_width)), "1234");
  EXPECT_EQ(text(get_setting(setting::language_web)), "de");
  EXPECT_NE(text(read_file(config_file_name)).find("<web_width>1234</web_width>"),
            std::string::npos);
  // One-line settings (mail headers, SMTP, ports, the log) take no line break.
  save_settings_form({{"email_from", "pbx@example.com"}, {"ip_sip_udp_port", "5070"}});
  for (auto [name, value] : {std::pair{"email_from", "pbx@example.com\r\nBcc: x@example.com"},
                             std::pair{"EMAIL_FROM", "a@example.com\n"},
                             std::pair{"ip_sip_udp_port", "5071\r"}})
    save_settings_form({{s(name), s(value)}});
  EXPECT_EQ(text(get_setting(setting::email_from)), "pbx@example.com");
  EXPECT_EQ(text(get_setting(setting::ip_sip_udp_port)), "5070");
}

TEST_F(save_handlers, system_and_network_settings_refuse_line_breaks_and_overlong_values) {
  // The system name goes into mail subjects, the user agent into SIP headers, the lists and
  // addresses into sockets and routes: each keeps its old value when a line break or an
  // overlong value comes, while a multi-line setting such as the certificate keeps its lines.
  struct {
    char const* name;
    setting which;
    char const* good;
  } const cases[] = {
      {"sys_name", setting::sys_name, "Main office"},
      {"app_user_agent", setting::app_user_agent, "office-pbx"},
      {"ip_routing_list", setting::ip_routing_list, "10.0.0.0/255.0.0.0/10.1.1.1"},
      {"soap_trusted_ip", setting::soap_trusted_ip, "127.0.0.1 10.0.0.5"},
      {"tos_sip", setting::tos_sip, "cs3"},
      {"nat_udp", setting::nat_udp, "25"},
      {"ntp_host", setting::ntp_host, "ntp.example.com"},
      {"timeout_hold", setting::timeout_hold, "600"},
      {"blacklist_attempts", setting::blacklist_attempts, "6"},
      {"cdr_format", setting::cdr_format, "$w$5e"},
      {"html_toggle_color", setting::html_toggle_color, "#eeeeee"},
      {"app_product", setting::app_product, "Office PBX"},
      {"conf_terminate", setting::conf_terminate, "*8"},
  };
  for (auto const& c : cases) {
    save_settings_form({{s(c.name), s(c.good)}});
    ASSERT_EQ(text(get_setting(c.which)), c.good) << c.name;
    for (std::string bad : {std::string(c.good) + "\r\nX-Injected: 1", std::string(c.good) + "\n",
                            std::string(4097, '1')})
      save_settings_form({{s(c.name), s(bad)}});
    EXPECT_EQ(text(get_setting(c.which)), c.good) << c.name;
  }
  save_settings_form({{"ip_routing_list", s(std::string(4096, '1'))}});
  EXPECT_EQ(text(get_setting(setting::ip_routing_list)).size(), 4096u);
  save_settings_form({{"app_footer", "<p>One</p>\r\n<p>Two</p>"}});
  EXPECT_EQ(text(get_setting(setting::app_footer)), "<p>One</p>\r\n<p>Two</p>");
  save_settings_form({{"app_footer", s(std::string(65537, 'x'))}});
  EXPECT_EQ(text(get_setting(setting::app_footer)), "<p>One</p>\r\n<p>Two</p>");
  EXPECT_EQ(text(read_file(config_file_name)).find("X-Injected"), std::string::npos);
}

TEST_F(save_handlers, pasted_certificate_stored_only_when_it_loads) {
  // No loader takes the pair here, so the identity in use never changes: every real paste is
  // refused and the old text stays; an empty paste (the form sent unchanged) is no refusal.
  store_setting(setting::http_cert_file, str("old pair"));
  std::string const pair =
      "-----BEGIN CERTIFICATE-----\r\nAAAA\r\n-----END CERTIFICATE-----\r\n"
      "-----BEGIN PRIVATE KEY-----\r\nBBBB\r\n-----END PRIVATE KEY-----\r\n";
  struct {
    std::string pasted;
    bool accepted;
  } const cases[] = {
      {"", true},
      {" \r\n", true},
      {"-----BEGIN CERTIFICATE-----\r\nAAAA\r\n-----END CERTIFICATE-----\r\n", false},  // no key
      {"just text", false},
      {pair, false},                     // the loader kept the pair in use
      {pair + std::string(1, '\0'), false},  // a NUL byte
      {pair + std::string(65536, 'A'), false},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(save_settings_form({{"http_cert_file", s(c.pasted)}, {"web_width", "999"}}),
              c.accepted)
        << c.pasted.substr(0, 40);
    EXPECT_EQ(text(get_setting(setting::http_cert_file)), "old pair") << c.pasted.substr(0, 40);
    EXPECT_EQ(text(get_setting(setting::web_width)), "999");
  }
}

TEST_F(save_handlers, domain_creation_refuses_unsafe_names) {
  struct {
    char const* primary;
    char const* aliases;
    bool created;
  } const cases[] = {
      {"pbx.example.org", "alias.example.org other.example.org", true},
      {"../etc", "", false},
      {"a/b", "", false},
      {"<script>x</script>", "", false},
      {"ok.example.net", "bad/alias", false},
      {"", "", false},
      {"example.com", "", false},  // exists
  };
  for (auto const& c : cases) {
    web_session session;
    session.access = web_session::access_admin;
    session.set_var("domain", str(domain, 0));  // working in another domain: still a new one
    int before = domains.size();
    int id = add_domain_form(session, {{"primary_name", s(c.primary)}, {"alias_name", s(c.aliases)}});
    EXPECT_EQ(id != 0, c.created) << c.primary;
    EXPECT_EQ(domains.size(), before + (c.created ? 1 : 0)) << c.primary;
    EXPECT_EQ(text(session.var("domain")), std::to_string(domain)) << c.primary;
    EXPECT_EQ(text(domain_name(domain)), "example.com");
    if (c.created) {
      EXPECT_NE(domain_alias.find_pair("name", "alias.example.org", "domain", str(id, 0)), 0);
      EXPECT_NE(domain_alias.find_pair("name", "other.example.org", "domain", str(id, 0)), 0);
    }
  }
}

TEST_F(save_handlers, special_account_columns) {
  int a = account("201"), b = account("202");
  ASSERT_TRUE(set_setting(setting::max_regs, "5", false));
  domains.set(domain, "max_regs", "2", true);
  struct {
    int access;
    char const* value;
    char const* stored;
  } const limits[] = {
      {0, "50", "50"}, {1, "5", "5"}, {1, "6", "5"}, {2, "2", "2"}, {2, "3", "2"}, {3, "1", "2"},
  };
  for (auto const& c : limits) {
    EXPECT_TRUE(set_special_account_field(c.access, "extensions", a, 0, "max_regs", c.value));
    EXPECT_EQ(text(extension_value(a, "max_regs")), c.stored) << c.access << " " << c.value;
  }
  EXPECT_TRUE(set_special_account_field(2, "extensions", a, 0, "dnd", "true"));
  EXPECT_EQ(text(extension_value(a, "dnd")), "true");

  EXPECT_TRUE(set_special_account_field(1, "users", a, 0, "epid", "*"));
  std::string epid = text(users.get(a, "epid"));
  EXPECT_EQ(epid.size(), 10u);
  EXPECT_TRUE(set_special_account_field(1, "users", b, 0, "epid", s(epid)));
  EXPECT_EQ(text(users.get(b, "epid")), "");  // another account has it
  EXPECT_TRUE(set_special_account_field(1, "users", a, 0, "epid", "1234567890"));
  EXPECT_EQ(text(users.get(a, "epid")), "1234567890");

  ASSERT_TRUE(set_setting(setting::trunk_dom_admin, "false", false));
  EXPECT_FALSE(set_special_account_field(0, "users", a, 0, "ani", "123"));
  EXPECT_TRUE(set_special_account_field(1, "users", a, 0, "ani", "123"));
  ASSERT_TRUE(set_setting(setting::trunk_dom_admin, "true", false));
  EXPECT_FALSE(set_special_account_field(1, "users", a, 0, "ani", "123"));
  EXPECT_FALSE(set_special_account_field(1, "users", a, 0, "type", "x"));
}

TEST_F(save_handlers, speed_dials_stay_unique_in_the_domain) {
  auto entry = [&](char const* d, char const* speed) {
    int row = adrbook.new_row(true);
    adrbook.set(row, "domain", d, true);
    adrbook.set(row, "speed", speed, true);
    return row;
  };
  std::string own = std::to_string(domain);
  int old1 = entry(own.c_str(), "*12"), old2 = entry(own.c_str(), "*12"),
      other = entry("77", "*12"), fresh = entry(own.c_str(), "*12");
  clear_duplicate_speed_dials(s(own), fresh, "*12");
  EXPECT_EQ(text(adrbook.get(old1, "speed")), "");
  EXPECT_EQ(text(adrbook.get(old2, "speed")), "");
  EXPECT_EQ(text(adrbook.get(other, "speed")), "*12");
  EXPECT_EQ(text(adrbook.get(fresh, "speed")), "*12");
  clear_duplicate_speed_dials(s(own), old1, "");  // nothing for an empty code
  EXPECT_EQ(text(adrbook.get(fresh, "speed")), "*12");
}

TEST_F(save_handlers, manual_registrations) {
  int a = account("201");
  web_session other_domain = admin;
  int second = create_domain(admin, "second.example.com", "");
  int foreign = account("301", second);
  struct {
    int domain, account;
    char const* event;
    bool added;
  } const cases[] = {
      {domain, a, "Dialog", true},
      {domain, foreign, "", false},
      {9999, a, "", false},
      {-1, a, "", false},
  };
  for (auto const& c : cases) {
    web_session session;
    session.set_var("domain", str(c.domain, 0));
    session.set_var("id", str(c.account, 0));
    int before = registrations.size();
    add_registration(session, "http://192.0.2.7/event", s(c.event));
    ASSERT_EQ(registrations.size(), before + (c.added ? 1 : 0)) << c.domain << " " << c.account;
    if (!c.added) continue;
    int row = registrations.find("contact", "http://192.0.2.7/event");
    EXPECT_EQ(text(registrations.get(row, "event")), "dialog");
    EXPECT_EQ(text(registrations.get(row, "from")), "201");
    EXPECT_EQ(text(registrations.get(row, "fuser")), std::to_string(a));
  }
  (void)other_domain;
}

TEST_F(save_handlers, phone_numbers_normalise_by_the_domain_plan) {
  int nanp = create_domain(admin, "nanp.example.com", "");
  domains.set(nanp, "country_code", "1");
  domains.set(nanp, "area_code", "212", true);
  domains.set(domain, "country_code", "49");
  domains.set(domain, "area_code", "030", true);
  struct {
    int which;
    char const* in;
    char const* out;
  } const cases[] = {
      {nanp, "(212) 555-0100", "+12125550100"},
      {nanp, "212.555.0100", "+12125550100"},
      {nanp, "1 212 555 0100", "+12125550100"},
      {nanp, "+1 212 555 0100", "+12125550100"},
      {nanp, "sip:2125550100@example.com", "sip:2125550100@example.com"},
      {nanp, "555-01", "55501"},
      {domain, "030 / 123 456", "+4930123456"},
      {domain, "+49 (30) 123456", "+4930123456"},
      {domain, " +4930123456", " +4930123456"},
      {domain, "*72 123456", "*72 123456"},
      {domain, "alice@example.com", "alice@example.com"},
      {domain, "--", ""},
  };
  for (auto const& c : cases)
    EXPECT_EQ(text(normalize_phone_number(c.which, s(c.in))), c.out) << c.in;
}

}  // namespace
