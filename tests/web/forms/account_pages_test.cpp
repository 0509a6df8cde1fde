// The built-in account pages through the web server: each edit page posts the columns of its
// account table and nothing else, shows the account's values, and the whole round of a save;
// the creation page, the list page and the CSV download.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "store/extension_settings.h"
#include "tests/web/server/web_fixture.h"
#include "web/forms/form_actions.h"

using web_test::s;
using web_test::text;

namespace {

class account_pages : public web_test::web_request {
public:
  std::string cookie;
  void SetUp() override {
    web_test::web_request::SetUp();
    register_form_handlers();
    std::string id = make_session(web_session::access_domain_admin, bob);
    cookie = "Cookie: session=" + id + "\r\n";
  }
  std::string page(std::string const& target) { return exchange(get(target, cookie)); }
  std::string submit(std::string const& target, std::string const& body) {
    return exchange(post(target, body + "&form_token=tok0123456789abcdefg", cookie));
  }
};

// Every field an edit form posts: a column of the page's table, or one of the hints, entry
// fields and users references the action knows.
TEST_F(account_pages, edit_pages_post_their_tables_columns) {
  std::set<std::string> const known = {"form_token", "alias_hint", "check_hint", "aliases",
                                       "pw1", "pw2", "wp1", "wp2", "pin1", "pin2",
                                       "password_hint", "webpass_hint", "pin_hint",
                                       "users:dial_plan", "users:epid", "editaccount"};
  struct {
    char const *page, *table;
  } const pages[] = {{"dom_ext.htm", "extensions"}, {"dom_att.htm", "attendants"},
                     {"dom_hunt.htm", "hunts"},      {"dom_hoot.htm", "hoots"},
                     {"dom_flag.htm", "srvflags"},   {"dom_ivr.htm", "ivrnodes"},
                     {"dom_acd.htm", "acds"},        {"dom_conf.htm", "conferences"},
                     {"dom_card.htm", "callingcards"}};
  for (auto const& p : pages) {
    std::string source = text(read_web_file(str(p.page)));
    ASSERT_FALSE(source.empty()) << p.page;
    std::regex name_attribute("name=\"([^\"{]+)\"");
    int columns = 0;
    for (auto it = std::sregex_iterator(source.begin(), source.end(), name_attribute);
         it != std::sregex_iterator(); ++it) {
      std::string name = (*it)[1];
      if (known.count(name) != 0) continue;
      EXPECT_TRUE(find_table(str(p.table)).has_column(s(name))) << p.page << " posts " << name;
      columns++;
    }
    EXPECT_GT(columns, 2) << p.page;
  }
}

TEST_F(account_pages, extension_page_shows_and_saves_the_account) {
  set_extension_value(alice, "first_name", "Al\"<i>");
  set_extension_value(alice, "dnd", "true");
  std::string shown = page("/dom_ext.htm?id=" + std::to_string(alice));
  EXPECT_NE(shown.find("value=\"Al&#34;&#60;i&#62;\""), std::string::npos) << shown;
  EXPECT_NE(shown.find("name=\"dnd\" value=\"true\" checked>"), std::string::npos) << shown;
  EXPECT_NE(shown.find("id=\"aliases\" name=\"aliases\" value=\"alice\""), std::string::npos);
  // The browser leaves the unticked box out; the check hint clears it. A password is set only
  // through its hint.
  std::string answer = submit("/dom_ext.htm",
                              "editaccount=Save&alias_hint=aliases&aliases=alice+al&"
                              "check_hint=false+dnd+mb_enable&first_name=Alice&"
                              "password_hint=password%3Apw1%3Apw2&pw1=n3w&pw2=n3w&pin1=77&pin2=77");
  EXPECT_NE(answer.find("200 Ok"), std::string::npos) << answer.substr(0, 300);
  EXPECT_EQ(text(extension_value(alice, "first_name")), "Alice");
  EXPECT_EQ(text(extension_value(alice, "dnd")), "false");
  EXPECT_EQ(text(extension_value(alice, "password")), "n3w");
  EXPECT_EQ(text(extension_value(alice, "mb_pin")), "");  // no pin hint was posted: unchanged
  EXPECT_EQ(text(user_alias_displays(alice)), "alice al");
}

// A refused change shows next to its field: a name of another account, a pair that differs.
TEST_F(account_pages, refusals_show_next_to_their_fields) {
  (void)page("/dom_ext.htm?id=" + std::to_string(alice));
  std::string answer = submit("/dom_ext.htm",
                              "editaccount=Save&alias_hint=aliases&aliases=alice+bob&"
                              "password_hint=password%3Apw1%3Apw2&pw1=a&pw2=b");
  EXPECT_NE(answer.find("id=\"aliases_taken\""), std::string::npos) << answer;
  EXPECT_NE(answer.find("id=\"password_hint_differs\""), std::string::npos);
  EXPECT_EQ(answer.find("id=\"pin_hint_differs\""), std::string::npos);
  EXPECT_EQ(text(user_alias_displays(alice)), "alice");
  // Shown once: the next view of the page is clean.
  std::string again = page("/dom_ext.htm?id=" + std::to_string(alice));
  EXPECT_EQ(again.find("id=\"aliases_taken\""), std::string::npos);
  EXPECT_EQ(again.find("id=\"password_hint_differs\""), std::string::npos);
}

TEST_F(account_pages, another_domains_account_shows_nothing) {
  web_session admin;
  admin.access = web_session::access_admin;
  int other = create_domain(admin, "other.example", "");
  admin.set_var("domain", str(other, 0));
  int foreign = create_user(admin, {str("301")}, str("extensions"));
  int row = extensions.new_row(true);
  users.set(foreign, "id", str(row, 0), true);
  set_extension_value(foreign, "first_name", "Secret");
  (void)page("/dom_ext.htm?id=" + std::to_string(alice));  // loads alice's values first
  std::string shown = page("/dom_ext.htm?id=" + std::to_string(foreign));
  EXPECT_EQ(shown.find("Secret"), std::string::npos);
  EXPECT_NE(shown.find("id=\"wrong_type\""), std::string::npos);
}

TEST_F(account_pages, list_page_and_csv_download) {
  std::string list = page("/dom_accounts.htm");
  EXPECT_NE(list.find("dom_ext.htm?id=" + std::to_string(alice)), std::string::npos) << list;
  EXPECT_NE(list.find("dom_hunt.htm?id=" + std::to_string(carol)), std::string::npos) << list;
  EXPECT_NE(list.find("skip=0>alice...carol</A>"), std::string::npos) << list;
  std::string csv = page("/dom_userlist.csv");
  std::string body = csv.substr(csv.find("\r\n\r\n") + 4);
  EXPECT_EQ(body.rfind("alias;display;type;mac;epid\r\n", 0), 0u) << body;
  EXPECT_NE(body.find("alice;alice;extensions;"), std::string::npos) << body;
  EXPECT_NE(body.find("carol;;hunts;"), std::string::npos) << body;
}

TEST_F(account_pages, creation_page_makes_accounts_and_never_renames_the_open_one) {
  (void)page("/dom_ext.htm?id=" + std::to_string(alice));
  std::string answer = submit("/dom_addacc.htm", "addacc=Create&type=hunts&account=400+401%2Fsales");
  EXPECT_NE(answer.find("id=\"created\""), std::string::npos) << answer;
  EXPECT_NE(find_user(domain, s("400")), 0);
  EXPECT_EQ(find_user(domain, s("sales")), find_user(domain, s("401")));
  EXPECT_EQ(text(user_alias_displays(alice)), "alice");
  answer = submit("/dom_addacc.htm", "addacc=Create&type=hunts&account=alice");
  EXPECT_NE(answer.find("id=\"exists\""), std::string::npos);
}

}  // namespace

namespace {

// The page that follows a save says "Saved" beside the form's button; a reload of it says
// nothing, and neither does a page only looked at.
TEST_F(account_pages, the_save_result_stands_beside_the_button_once) {
  std::string const saved = "<span class=\"notice saved\" id=\"form_saved\">";
  std::string answer = submit("/dom_ext.htm?id=" + std::to_string(alice),
                              "editaccount=Save&first_name=Alice");
  size_t button = answer.find("name=\"editaccount\"");
  ASSERT_NE(button, std::string::npos) << answer;
  size_t result = answer.find(saved);
  ASSERT_NE(result, std::string::npos) << answer;
  // In the same paragraph as the button.
  EXPECT_GT(result, button);
  EXPECT_EQ(answer.substr(button, result - button).find("</p>"), std::string::npos);
  EXPECT_EQ(page("/dom_ext.htm").find(saved), std::string::npos);
  EXPECT_EQ(page("/dom_accounts.htm").find("form_saved"), std::string::npos);
}

}  // namespace
