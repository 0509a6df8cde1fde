// Table references of form fields: by a session variable's row, or by the account's type row.
#include "web/forms/table_reference.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "store/account_admin.h"
#include "store/domain_admin.h"
#include "store/schema.h"
#include "store/settings.h"
#include "support/test_support.h"

namespace {

std::string text(str const& v) { return std::string(v.data(), size_t(v.length())); }

TEST(table_reference, reads_the_cell_the_reference_names) {
  ASSERT_EQ(chdir(test_support::scratch_dir("table_reference").c_str()), 0);
  load_settings();
  load_database();
  web_session admin;
  admin.access = web_session::access_admin;
  int domain = create_domain(admin, "localhost", "");
  admin.set_var("domain", str(domain, 0));
  int account = create_user(admin, {str("201")}, str("extensions"));
  ASSERT_NE(account, 0);
  int row = extensions.new_row(true);
  users.set(account, "id", str(row, 0), true);
  extensions.set(row, "first_name", "Alice", true);
  domains.set(domain, "display", "Home", true);

  web_session s;
  s.access = web_session::access_domain_admin;
  s.set_var("domain", str(domain, 0));
  s.set_var("id", str(account, 0));
  s.set_var("dom", str(domain, 0));
  s.set_var("zero", "0");
  struct {
    char const *reference, *expected;
  } const cases[] = {
      {"domains:display:dom", "Home"},
      {"domains::display::dom", "Home"},     // runs of colons count as one
      {"domains:display:zero", ""},
      {"domains:display:missing", ""},
      {"email_templates:name:dom", ""},      // outside the generic tables
      {"extensions:first_name", "Alice"},    // the account's own type row
      {"anything:first_name", "Alice"},      // whose table the reference does not name
  };
  for (auto const& c : cases)
    EXPECT_EQ(text(table_cell_by_reference(s, str(c.reference))), c.expected) << c.reference;
  s.erase_var("id");
  EXPECT_EQ(text(table_cell_by_reference(s, str("extensions:first_name"))), "");
}

// The web server copies "id" from a page link: a domain administrator who edits the link to an
// account of another domain used to see that account's settings in the form.
TEST(table_reference, reads_no_row_of_another_domain) {
  ASSERT_EQ(chdir(test_support::scratch_dir("table_reference_domains").c_str()), 0);
  load_settings();
  load_database();
  web_session admin;
  admin.access = web_session::access_admin;
  int own = create_domain(admin, "localhost", ""), other = create_domain(admin, "other.example", "");
  admin.set_var("domain", str(other, 0));
  int foreign = create_user(admin, {str("301")}, str("extensions"));
  int row = extensions.new_row(true);
  users.set(foreign, "id", str(row, 0), true);
  extensions.set(row, "password", "secret", true);
  int trunk = trunks.new_row(true);
  trunks.set(trunk, "domain", str(other, 0), true);
  trunks.set(trunk, "reg_pass", "trunk-secret", true);

  web_session s;
  s.access = web_session::access_domain_admin;
  s.set_var("domain", str(own, 0));
  s.set_var("id", str(foreign, 0));
  s.set_var("row", str(row, 0));
  s.set_var("trunk", str(trunk, 0));
  s.set_var("dom", str(other, 0));
  for (char const* reference : {"extensions:password", "extensions:password:row",
                                "trunks:reg_pass:trunk", "domains:name:dom", "users:domain:id"})
    EXPECT_EQ(text(table_cell_by_reference(s, str(reference))), "") << reference;
  // The administrator reads them all.
  s.access = web_session::access_admin;
  EXPECT_EQ(text(table_cell_by_reference(s, str("extensions:password"))), "secret");
  EXPECT_EQ(text(table_cell_by_reference(s, str("trunks:reg_pass:trunk"))), "trunk-secret");
}

}  // namespace
