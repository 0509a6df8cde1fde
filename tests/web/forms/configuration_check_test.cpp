// The checks of what is still to be set: each follows the settings and rows it names.
#include "web/forms/configuration_check.h"

#include <gtest/gtest.h>

#include "store/extension_settings.h"
#include "tests/web/forms/accounts_fixture.h"

namespace {

class configuration_check_test : public accounts_test::accounts {
public:
  bool done(char const* name) {
    for (configuration_check const& c : configuration_checks())
      if (std::string(c.name) == name) return c.done;
    ADD_FAILURE() << name;
    return false;
  }
};

TEST_F(configuration_check_test, every_domain_needs_an_administrator_who_can_log_in) {
  EXPECT_TRUE(done("domain"));
  EXPECT_FALSE(done("domain_admin"));
  int boss = add("100", "extensions");
  set_extension_value(boss, "admin", "true");
  EXPECT_FALSE(done("domain_admin"));  // no web password yet
  set_extension_value(boss, "web_pass", "secret");
  EXPECT_FALSE(done("domain_admin"));  // the second domain has none
  int theirs = add("100", "extensions", other);
  set_extension_value(theirs, "admin", "true");
  set_extension_value(theirs, "web_pass", "other");
  EXPECT_TRUE(done("domain_admin"));
}

TEST_F(configuration_check_test, settings_and_trunks) {
  ASSERT_TRUE(set_setting(setting::email_smtp, "", false));
  EXPECT_FALSE(done("mail_server"));
  ASSERT_TRUE(set_setting(setting::email_smtp, "mail.example.com", false));
  ASSERT_TRUE(set_setting(setting::email_from, "pbx@example.com", false));
  EXPECT_TRUE(done("mail_server"));
  ASSERT_TRUE(set_setting(setting::ntp_host, " ", false));
  EXPECT_FALSE(done("time"));
  EXPECT_FALSE(done("trunk"));
  (void)trunks.new_row(true);
  EXPECT_TRUE(done("trunk"));
}

}  // namespace
