// The accounts page: paging through a domain by name, one row per name, the type and name
// texts, the live status of extensions, service flags and CO lines, and the links by rights.
#include "web/forms/account_list.h"

#include <gtest/gtest.h>

#include "apps/extcall/co_lines.h"
#include "core/setting_values.h"
#include "core/time_value.h"
#include "store/extension_settings.h"
#include "tests/web/forms/accounts_fixture.h"
#include "web/forms/form_values.h"

using accounts_test::s;
using accounts_test::text;

namespace {

// The time the CO line code sees while fixed_clock is installed. A test sets it by hand, so
// timeouts can be checked without waiting.
rtimestamp fixed_now;
rtimestamp fixed_clock() { return fixed_now; }

class account_list : public accounts_test::accounts {
public:
  // Maps an account type to its edit page. A type without an entry gets no row at all; colines has
  // "-" instead of a page, and its rows are expected with empty cells after the status.
  std::map<str, str> pages{{str("extensions"), str("dom_ext.htm")}, {str("srvflags"), str("dom_flag.htm")},
                           {str("colines"), str("-")}, {str("hunts"), str("dom_hunt.htm")}};
  std::map<str, str> labels{{str("extensions"), str("Ext")}, {str("srvflags"), str("Flag")},
                            {str("colines"), str("Line")}, {str("hunts"), str("Hunt")}};

  std::string list() { return text(html_account_list(session, s("dom_accounts.htm"), pages, labels)); }
  int count_rows(std::string const& out) {
    int n = 0;
    // The trailing space matters: only rows with attributes are counted, not a bare <tr>.
    for (size_t at = out.find("<tr "); at != std::string::npos; at = out.find("<tr ", at + 1)) n++;
    return n;
  }
};

TEST_F(account_list, pages_through_sixty_names_by_25) {
  for (int i = 0; i < 60; i++) ASSERT_NE(add(std::to_string(100 + i).c_str(), "extensions"), 0);
  // With names 100 to 159 and 25 to a page, skip 50 leaves 10 rows, and 60 or more leaves none.
  // Negative or unreadable values fall back to the first page instead of failing.
  struct {
    char const* skip;
    int rows;
    // The angle brackets tie the match to a whole cell text, so 100 cannot be found inside a
    // longer text. It is null where the page has no rows.
    char const* first;
  } const cases[] = {{"0", 25, ">100<"}, {"25", 25, ">125<"}, {"50", 10, ">150<"},
                     {"60", 0, nullptr},  {"600", 0, nullptr}, {"-5", 25, ">100<"},
                     {"junk", 25, ">100<"}};
  for (auto const& c : cases) {
    session.set_var("skip", c.skip);
    std::string out = list();
    EXPECT_EQ(count_rows(out), c.rows) << c.skip;
    if (c.first != nullptr) {
      EXPECT_NE(out.find(c.first), std::string::npos) << c.skip;
    }
  }
  // Each link skips to the position of its first name and shows the first and last name of its
  // page, so the short last page ends at 159.
  EXPECT_EQ(text(html_user_index_links(session, s("dom_accounts.htm"))),
            "<A href=dom_accounts.htm?skip=0>100...124</A> <A href=dom_accounts.htm?skip=25>"
            "125...149</A> <A href=dom_accounts.htm?skip=50>150...159</A>");
}

TEST_F(account_list, last_link_of_one_name_shows_it_alone) {
  // One name more than a full page: the second link covers only 125 and shows it without a range.
  for (int i = 0; i < 26; i++) ASSERT_NE(add(std::to_string(100 + i).c_str(), "extensions"), 0);
  EXPECT_EQ(text(html_user_index_links(session, s("p.htm"))),
            "<A href=p.htm?skip=0>100...124</A> <A href=p.htm?skip=25>125</A>");
  session.set_var("domain", str(other, 0));  // no names at all
  EXPECT_EQ(text(html_user_index_links(session, s("p.htm"))), "");
  EXPECT_EQ(list(), "");
}

TEST_F(account_list, extension_status_shows_registrations_links_and_dnd) {
  int a = add("201", "extensions");
  set_extension_value(a, "admin", "true");
  set_extension_value(a, "dnd", "true");
  set_extension_value(a, "first_name", "<b>Bo");
  // All three registrations count towards the "3 Regs" below, but only the third, an http address,
  // may become a link. Its quote would end the href attribute early if it were not escaped.
  char const* addresses[] = {"", "javascript:alert(1)", "http://10.0.0.9/\"x"};
  for (char const* www : addresses) {
    int r = registrations.new_row(false);
    registrations.set(r, "tuser", str(a, 0));
    registrations.set(r, "www", str(www), true);
  }
  // The star after 201 comes from the admin flag set above, and the image in the status cell from
  // dnd.
  std::string out = list();
  // Two addresses are refused or escaped; only a plain http address becomes a link.
  EXPECT_NE(out.find(">201*</td>"), std::string::npos) << out;
  EXPECT_NE(out.find("Ext (&#60;b&#62;Bo)"), std::string::npos) << out;
  EXPECT_NE(out.find(">3 Regs (<a href=\"http://10.0.0.9/&#34;x\" target=\"_blank\">3</a>) "
                     "<img src=\"img/dnd.gif\" alt=\"Do not disturb\"></td>"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("javascript"), std::string::npos);
}

TEST_F(account_list, names_with_markup_are_escaped) {
  int a = add("202", "extensions");
  // Writes the display text straight into the alias row, past the name check of account creation,
  // so the listing itself has to do the escaping.
  int alias = user_alias.find(str("name"), str("202"));
  user_alias.set(alias, "display", "<script>x</script>", true);
  (void)a;
  std::string out = list();
  EXPECT_EQ(out.find("<script>"), std::string::npos) << out;
  // Needed beside the check above, which would also pass if the row were missing altogether.
  EXPECT_NE(out.find("&#60;script&#62;x&#60;/script&#62;"), std::string::npos) << out;
}

TEST_F(account_list, service_flags_and_co_lines_show_their_state) {
  co_line_clock = fixed_clock;
  fixed_now = rtimestamp::from_seconds(10000);
  int flag = add("500", "srvflags");
  srvflags.set(row_of(flag), "display", "Night", true);
  int holder = add("210", "extensions");
  int trunk = trunks.new_row(true);
  trunks.set(trunk, "name", "Carrier", true);
  // Four lines for four states: one with a live call, one just seized, one whose seizure has run
  // out, and one that points to a call that is gone.
  int busy = add("601", "colines"), seized = add("602", "colines"), expired = add("603", "colines"),
      stale = add("604", "colines");
  for (int line : {busy, seized, expired, stale}) colines.set(row_of(line), "trunk", str(trunk, 0), true);
  int call = calls.new_row(false);
  calls.set(call, "from", "\"A\" <sip:210@localhost>;tag=1");
  calls.set(call, "to", "<sip:+4930555@carrier.example>", true);
  colines.set(row_of(busy), "call", str(call, 0), true);
  // No call row has this number, so the line must be listed as idle instead of showing parts of a
  // call.
  colines.set(row_of(stale), "call", "99999", true);
  // The limit is 60 seconds. At the fixed time of 10000, the line seized at 10000 has age 0 and
  // shows [210]; the one seized at 100 has age 9900 and is released.
  set_setting(setting::seize_timeout, str("60"), false);
  colines.set(row_of(seized), "user", str(holder, 0));
  colines.set(row_of(seized), "ts", fixed_now.to_hex(), true);
  colines.set(row_of(expired), "user", str(holder, 0));
  colines.set(row_of(expired), "ts", rtimestamp::from_seconds(100).to_hex(), true);
  std::string out = list();
  // Cuts out the text from the name to the end of its table row, so a match cannot come from a
  // neighbouring line. An unknown name gives an empty string, which makes the expectation fail.
  auto row_of_name = [&](std::string const& name) {
    size_t at = out.find(">" + name);
    return at == std::string::npos ? std::string() : out.substr(at, out.find("</tr>", at) - at);
  };
  EXPECT_NE(row_of_name("500").find("Flag (Night)</td><td class=\"dual_row_left\">Clear</td>"),
            std::string::npos)
      << out;
  EXPECT_NE(row_of_name("601").find("Line (Carrier)</td><td class=\"dual_row_left\">210 +4930555</td><td></td><td></td>"),
            std::string::npos)
      << out;
  EXPECT_NE(row_of_name("602").find(">[210]</td>"), std::string::npos) << out;
  EXPECT_NE(row_of_name("603").find("<td class=\"dual_row_left\"></td><td></td>"), std::string::npos) << out;
  EXPECT_TRUE(colines.get(row_of(expired), "user").is_empty());  // released by the listing
  EXPECT_NE(row_of_name("604").find("<td class=\"dual_row_left\"></td><td></td>"), std::string::npos) << out;
  // The clock hook is global, so it is reset before other tests use CO lines.
  co_line_clock = nullptr;
}

TEST_F(account_list, delete_links_follow_the_right) {
  (void)add("201", "extensions");
  (void)add("300", "hunts");
  (void)add("900", "callingcards");  // not in the pages map: no row
  // Only a domain administrator is bound by the setting: "false" removes the delete links there,
  // but not for the full administrator.
  struct {
    int access;
    char const* setting;
    bool deletes;
  } const cases[] = {{web_session::access_admin, "false", true},
                     {web_session::access_domain_admin, "", true},
                     {web_session::access_domain_admin, "false", false}};
  for (auto const& c : cases) {
    session.access = c.access;
    set_setting(setting::ac_dom_admin, str(c.setting), false);
    std::string out = list();
    // Stays at two in every case: the calling card is left out for its type, and losing the delete
    // right must not hide rows or their edit links.
    EXPECT_EQ(count_rows(out), 2);
    EXPECT_EQ(out.find("delalias") != std::string::npos, c.deletes) << c.access << c.setting;
    EXPECT_NE(out.find("dom_hunt.htm?id="), std::string::npos);
  }
}

}  // namespace
