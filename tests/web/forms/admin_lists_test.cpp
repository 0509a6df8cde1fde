// Golden rows of the administration list builders: address books (limit, search, click-to-dial
// links), trunks (status, REGISTER link, the rights), active calls (trunk names, escaping),
// button lists and domains (one row per name).
#include "web/forms/admin_lists.h"

#include <gtest/gtest.h>

#include <string>

#include "store/domain_admin.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "tests/web/forms/list_fixture.h"

namespace {

using list_test::s;
using list_test::text;
std::string n(int v) { return std::to_string(v); }

class admin_lists : public list_test::store_fixture {
public:
  static int row(table& t, std::map<std::string, std::string> const& cells) {
    int r = t.new_row(false);
    for (auto const& [c, v] : cells) t.set(r, s(c), s(v));
    (void)t.write_row(r, false);
    return r;
  }
};

TEST_F(admin_lists, address_book_limit_and_search) {
  std::string d = n(domain);
  for (int i = 30; i >= 1; i--)
    row(adrbook, {{"domain", d}, {"number", std::to_string(100 + i)}, {"name", "n" + n(i)}});
  int shown = row(adrbook, {{"domain", d}, {"number", "555"}, {"display_number", "099"},
                            {"first", "Anna <b>"}, {"name", "Smith"}, {"cmc", "7"}, {"speed", "3"}});
  row(adrbook, {{"domain", d}, {"user", "42"}, {"number", "001"}, {"name", "private"}});
  std::string list = text(html_address_book(domain, 0, str(), 0, true, s("dom_adrbook.htm"),
                                            s("dom_adrbook_edit.htm")));
  // Ten rows: the entry shown as 099 first, then 101 ... 109; the private entry not at all.
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 10) << list;
  EXPECT_EQ(list.find("private"), std::string::npos);
  EXPECT_EQ(list.substr(0, list.find("\r\n")),
            "<tr class=\"dual_row1\"><td class=\"dual_row_left\">099</td><td "
            "class=\"dual_row_left\">Anna &#60;b&#62;</td><td class=\"dual_row_left\">Smith</td><td "
            "class=\"dual_row_left\">7</td><td class=\"dual_row_left\">3</td><td align=center><a "
            "href=\"dom_adrbook_edit.htm?adrbook=" + n(shown) +
            "\"><img src=\"img/edit_trans.gif\"></a></td><td align=center><a "
            "href=\"dom_adrbook.htm?adrbookdel=" + n(shown) +
            "\" onclick=\"return confirm_delete();\"><img src=\"img/delete_trans.gif\"></a></td></tr>");
  EXPECT_NE(list.find(">109<"), std::string::npos);
  EXPECT_EQ(list.find(">110<"), std::string::npos);
  // Capitals find lower case; only matching entries stay.
  std::string found = text(html_address_book(domain, 0, s("SMI"), 0, true, str(), str()));
  EXPECT_EQ(std::count(found.begin(), found.end(), '\n'), 1) << found;
  EXPECT_EQ(found.find("<a href"), std::string::npos);
  // With an owner the numbers link to click-to-dial for that account.
  std::string personal = text(html_address_book(domain, 42, str(), 5, false, str(), str()));
  EXPECT_NE(personal.find("<a href=\""), std::string::npos) << personal;
  EXPECT_NE(personal.find("dest=001\">001</a>"), std::string::npos) << personal;
  std::string pac = text(html_address_book_pac(42, str(), 5, s("pac_adrbook.htm"), s("pac_adrbook_edit.htm")));
  EXPECT_NE(pac.find("<a href=\"pac_remote_call.htm?dest=001\">001</a>"), std::string::npos) << pac;
  EXPECT_NE(pac.find("img/pac_del_adr.png\" alt=\"delete\" class=\"small\""), std::string::npos);
}

TEST_F(admin_lists, trunk_rows_with_status_and_register_link) {
  std::string d = n(domain);
  int reg = row(trunks, {{"domain", d}, {"name", "carrier"}, {"type", "register"},
                         {"status", "200"}, {"minor", "OK <ok>"}});
  int gw = row(trunks, {{"domain", d}, {"name", "a&b"}, {"type", "gateway"}, {"status", "x"}});
  row(trunks, {{"domain", "99"}, {"name", "elsewhere"}});
  std::string list = text(html_trunk_list(domain, s("dom_trunks.htm"), s("dom_trunk_edit.htm"), true));
  std::string expected =
      "<tr class=\"dual_row1\"><td class=\"dual_row_left\">a&#38;b (" + n(gw) +
      ")</td><td class=\"dual_row_left\"></td><td align=center><a href=\"dom_trunk_edit.htm?trunk=" +
      n(gw) + "\"><img src=\"img/edit_trans.gif\"></a></td><td align=center><a "
      "href=\"dom_trunks.htm?trunkdel=" + n(gw) + "\" onclick=\"return confirm_delete();\"><img "
      "src=\"img/delete_trans.gif\"></a></td><td align=center></td></tr>\r\n"
      "<tr class=\"dual_row2\"><td class=\"dual_row_left\">carrier (" + n(reg) +
      ")</td><td class=\"dual_row_left\">200 (OK &#60;ok&#62;)</td><td align=center><a "
      "href=\"dom_trunk_edit.htm?trunk=" + n(reg) + "\"><img src=\"img/edit_trans.gif\"></a></td><td "
      "align=center><a href=\"dom_trunks.htm?trunkdel=" + n(reg) + "\" onclick=\"return "
      "confirm_delete();\"><img src=\"img/delete_trans.gif\"></a></td><td align=center><a "
      "href=\"dom_trunks.htm?trunkreg=" + n(reg) + "\">REGISTER</a></td></tr>\r\n";
  EXPECT_EQ(list, expected);
  std::string readonly = text(html_trunk_list(domain, s("p"), s("e"), false));
  EXPECT_NE(readonly.find("</td><td class=\"dual_row_left\"></td><td class=\"dual_row_left\"></td><td align=center>"),
            std::string::npos) << readonly;
  EXPECT_EQ(readonly.find("trunkdel"), std::string::npos);
  std::string links = text(html_trunk_links(s(d), s("<td><a href=\"x?t=$1\">$2</a></td>")));
  EXPECT_NE(links.find("<td><a href=\"x?t=" + n(gw) + "\">a&#38;b</a></td>"), std::string::npos) << links;
}

TEST_F(admin_lists, call_rows_with_trunk_names) {
  std::string d = n(domain);
  int trunk = row(trunks, {{"domain", d}, {"name", "<carrier>"}});
  int call = row(calls, {{"domain", d}, {"from", "\"Bob\" <sip:+4930555@carrier.example>"},
                         {"to", "<sip:100@pbx.example>"}, {"start", "0"}, {"state", "<b>talking"},
                         {"trunk", n(trunk)}, {"stat0", "x 4096"}});
  int leg = row(calls, {{"domain", d}, {"reference", n(call)}, {"to", "<sip:100@pbx.example>"}});
  row(calls, {{"domain", "99"}, {"from", "<sip:1@elsewhere>"}});
  (void)leg;
  std::string list = text(html_call_list(true, s("dom_calls.htm"), domain));
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 1) << list;
  EXPECT_EQ(list.find("<tr class=\"dual_row1\"><td class=\"dual_row_left\">1970/01/01 00:00:00</td>"), 0u)
      << list;
  EXPECT_NE(list.find(" [&#60;carrier&#62;]</td>"), std::string::npos) << list;
  EXPECT_NE(list.find("<td class=\"dual_row_left\">&#60;b&#62;talking</td>"), std::string::npos) << list;
  EXPECT_NE(list.find("<a href=\"dom_calls.htm?delete_call=" + n(call) + "\"><img src=img/delete_trans.gif></a> (0.0)</td>"),
            std::string::npos) << list;
  EXPECT_EQ(std::count(list.begin(), list.end(), '['), 1) << list;
  std::string all = text(html_call_list(false, s("reg_calls.htm"), domain));
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 2) << all;
}

TEST_F(admin_lists, button_lists_and_their_links) {
  std::map<str, str> vars;
  EXPECT_EQ(text(html_button_lists(vars, s("dom_buttons_edit.htm"))), "");
  std::string d = n(domain);
  int list = row(button_lists, {{"domain", d}, {"name", "Desk"}});
  row(button_lists, {{"domain", d}, {"name", ""}});
  row(button_lists, {{"domain", d}, {"name", "personal"}, {"user", "5"}});
  vars[s("domain")] = s(d);
  vars[s("filename")] = s("//dom_buttons.htm?x=1");
  EXPECT_EQ(text(html_button_lists(vars, s("dom_buttons_edit.htm?y"))),
            "<tr class=\"dual_row1\"><td>Desk</td><td><a href=\"dom_buttons_edit.htm?button=" + n(list) +
                "\"><img src=\"img/edit_trans.gif\"></a> <a href=\"dom_buttons.htm?bc=" + n(list) +
                "\" onclick=\"return confirm_copy();\"><img src=\"img/copy_trans.gif\"></a> <a "
                "href=\"dom_buttons.htm?bd=" + n(list) +
                "\" onclick=\"return confirm_delete();\"><img src=\"img/delete_trans.gif\"></a></td></tr>\r\n");
}

TEST_F(admin_lists, one_domain_row_per_alias) {
  web_session admin;
  admin.access = web_session::access_admin;
  int two = create_domain(admin, "b.example", "a.example");
  ASSERT_NE(two, 0);
  row(users, {{"domain", n(two)}, {"type", "extensions"}});
  std::string list = text(html_domain_list(s("reg_domains.htm"), s("dom_index.htm"), s("reg_edit_domain.htm")));
  // a.example, b.example, localhost, other.example: one row per name, in name order.
  int a = domain_alias.find("name", "a.example");
  std::string first = list.substr(0, list.find("\r\n"));
  EXPECT_EQ(first, "<tr class=\"dual_row1\"><td class=\"dual_row_left\">a.example</td><td "
                   "class=\"dual_row_left\"><a href=\"dom_index.htm?gotodomain=" + n(two) +
                   "\">b.example</a></td><td class=\"dual_row_left\">1</td><td align=center><a "
                   "href=\"reg_edit_domain.htm?domainedit=" + n(a) +
                   "\"><img src=\"img/edit_trans.gif\"></a></td><td align=center><a "
                   "href=\"reg_domains.htm?domaindel=" + n(a) +
                   "\" onclick=\"return confirm_delete();\"><img src=\"img/delete_trans.gif\"></a></td></tr>");
  EXPECT_EQ(std::count(list.begin(), list.end(), '\n'), 4) << list;
  EXPECT_NE(list.find(">b.example</td>"), std::string::npos);
}

}  // namespace
