// The account CSV import and export: what an import creates and what it refuses to write, and
// the order and quoting of the export.
#include "web/forms/account_csv.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "core/csv.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/domain_admin.h"
#include "store/schema.h"
#include "store/settings.h"
#include "support/test_support.h"

namespace {

std::string text(str const& v) { return std::string(v.data(), size_t(v.length())); }
str s(std::string const& t) { return str(t.data(), int32_t(t.size())); }

class account_csv : public ::testing::Test {
public:
  int domain = 0, other_domain = 0;
  web_session admin;

  void SetUp() override {
    ASSERT_EQ(chdir(test_support::scratch_dir(
                        ::testing::UnitTest::GetInstance()->current_test_info()->name())
                        .c_str()),
              0);
    load_settings();
    load_database();
    admin.access = web_session::access_admin;
    domain = create_domain(admin, "localhost", "");
    other_domain = create_domain(admin, "other.example", "");
    admin.set_var("domain", str(domain, 0));
  }
  int account(char const* name) { return find_user(domain, s(name)); }
};

TEST_F(account_csv, import_creates_accounts_with_their_rows) {
  admin.set_var("id", str("77"));
  import_accounts_csv(s("type;alias;first_name;mac\r\n"
                        "extensions;201 202;Alice;00:11:22:33:44:55\r\n"
                        "\r\n"
                        "hunts;300;;\r\n"
                        ";400;x;y\r\n"
                        "extensions;;Nobody;\r\n"),
                      admin);
  int alice = account("201");
  ASSERT_NE(alice, 0);
  EXPECT_EQ(find_user(domain, s("202")), alice);
  EXPECT_EQ(text(user_name(alice)), "201");
  int row = users.get(alice, "id").to_int();
  ASSERT_NE(row, 0);
  EXPECT_EQ(text(extensions.get(row, "first_name")), "Alice");
  EXPECT_EQ(text(extensions.get(row, "mac")), "001122334455");  // normalised for the phone index
  EXPECT_EQ(users.get(alice, "epid").length(), 10);
  int hunt = account("300");
  ASSERT_NE(hunt, 0);
  EXPECT_NE(users.get(hunt, "id").to_int(), 0);
  EXPECT_TRUE(users.get(hunt, "epid").is_empty());
  EXPECT_EQ(account("400"), 0);       // no type
  EXPECT_EQ(text(admin.var("id")), "77");  // the page's account is kept, never renamed
}

// An import used to write any users column its header named and to take any table as type: a
// domain administrator could move an account into another domain, give it another account's
// EPID or settings row, or a dial plan of another domain, and make rows in trunks or domains.
TEST_F(account_csv, import_writes_no_users_column_and_only_account_types) {
  int trunks_before = trunks.size(), domains_before = domains.size();
  import_accounts_csv(s("type;alias\nhunts;600\n"), admin);
  users.set(account("600"), "epid", "1234567890", true);  // another account's EPID
  import_accounts_csv(s("type,alias,domain,id,epid,dial_plan,credit,display_name\n"
                        "extensions,500,,,,,,First\n"
                        "extensions,501," + std::to_string(other_domain) +
                        ",1,1234567890,9,1000,Eve\n"
                        "trunks,502,,,,,,\n"
                        "domains,503,,,,,,\n"),
                      admin);
  int eve = account("501");
  ASSERT_NE(eve, 0);
  EXPECT_EQ(users.get(eve, "domain").to_int(), domain);
  EXPECT_NE(text(users.get(eve, "epid")), "1234567890");
  int first = account("500");
  EXPECT_EQ(users.get(first, "id").to_int(), 1);
  EXPECT_NE(users.get(eve, "id").to_int(), 1);  // not the first account's settings row
  EXPECT_TRUE(users.get(eve, "dial_plan").is_empty());
  EXPECT_TRUE(users.get(eve, "credit").is_empty());
  EXPECT_EQ(text(extensions.get(users.get(eve, "id").to_int(), "display_name")), "Eve");
  EXPECT_EQ(account("502"), 0);
  EXPECT_EQ(account("503"), 0);
  EXPECT_EQ(trunks.size(), trunks_before);
  EXPECT_EQ(domains.size(), domains_before);
}

TEST_F(account_csv, export_orders_names_right_aligned_and_quotes_fields) {
  import_accounts_csv(s("type\talias\tdisplay_name\tmac\n"
                        "extensions\t1000\tA;B\taa\n"
                        "extensions\t100\tSay \"hi\"\t\n"
                        "hunts\t99\t\t\n"
                        "hunts\tabc\t\t\n"
                        "hunts\t999\t\t\n"),
                      admin);
  std::string out = text(get_users_csv(domain, {{str("extensions"), str("Extension")}}));
  size_t p99 = out.find("99;"), p999 = out.find("999;"), pabc = out.find("abc;"),
         p100 = out.find("100;"), p1000 = out.find("1000;");
  ASSERT_NE(p1000, std::string::npos) << out;
  EXPECT_LT(p99, p100);
  EXPECT_LT(p100, p999);
  EXPECT_LT(p999, pabc);
  EXPECT_LT(pabc, p1000);
  int a1000 = account("1000");
  EXPECT_NE(out.find(";\"AA\";\"" + text(users.get(a1000, "epid")) + "\"\r\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("99;;;\"\";\"\"\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find(";Extension;"), std::string::npos) << out;
  EXPECT_NE(out.find("\"A;B\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"Say \"\"hi\"\"\""), std::string::npos) << out;
  // A display name holding the separator or a quote is quoted.
  EXPECT_NE(out.find("1000;" + text(csv_quote_field(account_display_name(a1000), ';'))),
            std::string::npos)
      << out;
}

}  // namespace
