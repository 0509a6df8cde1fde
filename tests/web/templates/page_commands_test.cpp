// The page commands as golden HTML: session variables and request parameters, the selection
// tests, load, dialplan_select, the four menu commands, buttons, links, version and date.
#include "web/templates/page_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "store/account_admin.h"
#include "store/domain_admin.h"
#include "store/extension_settings.h"
#include "store/schema.h"
#include "store/settings.h"
#include "support/test_support.h"
#include "web/templates/dictionary.h"
#include "web/templates/template_processor.h"

namespace {

std::string text(str const& v) { return std::string(v.data(), size_t(v.length())); }
str s(std::string const& t) { return str(t.data(), int32_t(t.size())); }

class page_commands : public ::testing::Test {
public:
  web_session session;
  template_request request;
  int domain = 0;

  void SetUp() override {
    ASSERT_EQ(chdir(test_support::scratch_dir(
                        ::testing::UnitTest::GetInstance()->current_test_info()->name())
                        .c_str()),
              0);
    load_settings();
    load_database();
    load_dictionary_text(
        s("Section\tItem\ten\tde\n"
          "menu\tstatus\tStatus\tZustand\n\tdomains\tDomains\tDomänen\n\tsettings\tSettings & more\tEinstellungen\n"
          "button\tsave\tSave\tSichern\n"
          "page.htm\tnone\tNo plan <none>\tKein Plan\n"));
    web_session admin;
    admin.access = web_session::access_admin;
    domain = create_domain(admin, "example.com", "");
    ASSERT_NE(domain, 0);
    request.page_session = &session;
    session.access = web_session::access_admin;
    session.vars.clear();
    session.set_var("domain", str(domain, 0));
  }

  std::string run(std::string const& t, std::string const& page = "page.htm") {
    request.output = str();
    request.status = 200;
    request.output_suppressed = 0;
    process_template(request, s(t), s(page));
    return text(request.output);
  }

  int account(char const* name) {
    web_session creator;
    creator.access = web_session::access_admin;
    creator.set_var("domain", str(domain, 0));
    int a = create_user(creator, {str(name)}, "extensions");
    int row = extensions.new_row(true);
    users.set(a, "id", str(row, 0), true);
    return a;
  }
};

TEST_F(page_commands, session_variables_and_parameters) {
  session.set_var("v", "<b a=\"1\">&'x'\n  y");
  session.args[str("p")] = "<script>alert(\"1\")</script>";
  struct {
    char const* in;
    char const* out;
  } const cases[] = {
      {"{ssi var v}", "<b a=\"1\">&'x'\n  y"},
      {"{ssi varh v}", "&#60;b a=\"1\"&#62;&#38;'x'<br>\n&nbsp;&nbsp;y"},
      {"{ssi varv v}", "&#60;b a=&#34;1&#34;&#62;&#38;&#39;x&#39;\n  y"},
      {"{ssi varx v}", "&lt;b a=&quot;1&quot;&gt;&amp;&apos;x&apos;\n  y"},
      {"{ssi arg p}", "&#60;script&#62;alert(&#34;1&#34;)&#60;/script&#62;"},
      {"{ssi var missing}", ""},
      {"{ssi arg missing}", ""},
  };
  for (auto const& c : cases) EXPECT_EQ(run(c.in), c.out) << c.in;
  EXPECT_EQ(session.vars.count(str("missing")), 1u);
}

TEST_F(page_commands, selection_tests_keep_or_drop_the_attribute) {
  session.set_var("lang", "de");
  struct {
    char const* in;
    char const* out;
  } const cases[] = {
      {"<input type=checkbox checked=\"{ssi check lang de}\">", "<input type=checkbox checked>"},
      {"<input type=checkbox checked=\"{ssi check lang en}\">", "<input type=checkbox>"},
      {"<option value=de selected=\"{ssi sel lang de}\">", "<option value=de selected>"},
      {"<option value=en selected=\"{ssi sel lang en}\">", "<option value=en>"},
      {"<input checked=\"{ssi check nothing }\">", "<input>"},
      {"<input checked=\"{ssi checkn nothing x}\">", "<input checked>"},
  };
  for (auto const& c : cases) EXPECT_EQ(run(c.in), c.out) << c.in;
}

TEST_F(page_commands, load_copies_settings_and_rows) {
  ASSERT_TRUE(set_setting(setting::web_width, "777", false));
  run("{ssi load admin}");
  EXPECT_EQ(text(session.var("web_width")), "777");
  EXPECT_EQ(text(session.var("pw_pass")), text(get_setting(setting::pw_pass)));

  int row = trunks.new_row(true);
  trunks.set(row, "name", "Provider <1>", true);
  trunks.set(row, "domain", str(domain, 0), true);
  session.set_var("trunk", str(row, 0));
  EXPECT_EQ(run("{ssi load trunks trunk name label=domain nosuch}"), "");
  EXPECT_EQ(text(session.var("name")), "Provider <1>");
  EXPECT_EQ(text(session.var("label")), std::to_string(domain));
  EXPECT_EQ(text(session.var("nosuch")), "");
  EXPECT_EQ(run("{ssi varv name}"), "Provider &#60;1&#62;");

  // No row id, or no table: nothing changes.
  session.set_var("name", "kept");
  session.set_var("trunk", "0");
  run("{ssi load trunks trunk name}");
  run("{ssi load no_such_table trunk name}");
  run("{ssi load email_templates trunk name}");
  EXPECT_EQ(text(session.var("name")), "kept");
}

TEST_F(page_commands, dialplan_select_lists_domain_and_global_plans_once) {
  EXPECT_EQ(run("{ssi dialplan_select chosen plan none}"),
            "<select name=\"plan\" size=\"1\" class=\"cselectText\">\r\n"
            "<option value=\"\">No plan &#60;none&#62;</option>\r\n</select>\r\n");
  int own = dial_plan.new_row(true), both = dial_plan.new_row(true), global = dial_plan.new_row(true),
      foreign = dial_plan.new_row(true);
  dial_plan.set(own, "domain", str(domain, 0), true);
  dial_plan.set(own, "name", "Own & co", true);
  dial_plan.set(both, "domain", str(domain, 0), true);
  dial_plan.set(both, "global", "true", true);
  dial_plan.set(both, "name", "Both", true);
  dial_plan.set(global, "global", "true", true);
  dial_plan.set(global, "name", "Global", true);
  dial_plan.set(foreign, "domain", "99", true);
  dial_plan.set(foreign, "name", "Foreign", true);
  session.set_var("chosen", str(both, 0));
  std::string expected =
      "<select name=\"plan\" size=\"1\" class=\"cselectText\">\r\n"
      "<option value=\"\">No plan &#60;none&#62;</option>\r\n"
      "<option value=\"" + std::to_string(own) + "\">Own &#38; co</option>\r\n"
      "<option value=\"" + std::to_string(both) + "\" selected>Both</option>\r\n"
      "<option value=\"" + std::to_string(global) + "\">Global</option>\r\n</select>\r\n";
  EXPECT_EQ(run("{ssi dialplan_select chosen plan none}"), expected);
}

std::string main_cell(char const* edge, bool selected, char const* link, char const* label) {
  return std::string("<TD><IMG src=\"") + edge + "\"></TD><TD background=\"" +
         (selected ? "img/main_slice2.gif" : "img/main_slice1.gif") + "\"><A href=\"" + link +
         "\"><SPAN class=\"" + (selected ? "menuText2" : "menuText1") + "\"><nobr>" + label +
         "</nobr></SPAN></A></TD>";
}

TEST_F(page_commands, main_menu_tabs) {
  std::string const menu = "{ssi header1 tab status reg_status.htm domains/root reg_domains.htm "
                           "settings/windows reg_settings.htm}";
  struct {
    char const* tab;
    int access;
    std::string out;
  } const cases[] = {
      {"", 0,
       main_cell("img/main_sel0.gif", false, "reg_status.htm", "Status") +
           main_cell("img/main_sel0.gif", false, "reg_domains.htm", "Domains")},
      {"status", 0,
       main_cell("img/main_sel1.gif", true, "reg_status.htm", "Status") +
           main_cell("img/main_sel2.gif", false, "reg_domains.htm", "Domains")},
      // The last drawn tab selected: the closing edge follows.
      {"domains", 0,
       main_cell("img/main_sel0.gif", false, "reg_status.htm", "Status") +
           main_cell("img/main_sel1.gif", true, "reg_domains.htm", "Domains") +
           "<TD><IMG src=\"img/main_sel2.gif\"></TD>"},
      // The condition "root" hides the tab from a domain administrator.
      {"status", 1,
       main_cell("img/main_sel1.gif", true, "reg_status.htm", "Status") +
           "<TD><IMG src=\"img/main_sel2.gif\"></TD>"},
  };
  for (auto const& c : cases) {
    session.access = c.access;
    if (*c.tab)
      session.set_var("tab", c.tab);
    else
      session.erase_var("tab");
    EXPECT_EQ(run(menu), c.out) << c.tab << " " << c.access;
  }
  EXPECT_EQ(run("{ssi header1 tab}"), "");
  // An item without its link ends the menu.
  session.set_var("tab", "x");
  EXPECT_EQ(run("{ssi header1 tab status}"), "");
}

TEST_F(page_commands, main_menu_tabs_of_the_newer_layout) {
  session.set_var("tab", "domains");
  std::string gap(30, ' ');
  EXPECT_EQ(run("{ssi header1_v4 tab status reg_status.htm domains reg_domains.htm}"),
            "<td class=\"tab_menu_start\"><img border=\"0\" src=\"img/reg_status.gif\" "
            "valign=\"bottom\" /></td>" + gap +
                "<td class=\"tab_menu_middle\"><a class=\"top_nav\" "
                "href=\"reg_status.htm\"><nobr>Status</nobr></a></td>" + gap +
                "<td class=\"tab_menu_end\"><img src=\"img/tab_end.gif\" /></td>"
                "<td class=\"sel_tab_menu_start\"><img border=\"0\" src=\"img/sel_reg_domains.gif\" "
                "valign=\"bottom\" /></td>" + gap +
                "<td class=\"sel_tab_menu_middle\"><a class=\"top_nav\" "
                "href=\"reg_domains.htm\"><nobr>Domains</nobr></a></td>" + gap +
                "<td class=\"sel_tab_menu_end\"><img src=\"img/sel_tab_end.gif\" /></td>");
}

TEST_F(page_commands, sub_menus_with_agent_groups) {
  int agent = account("201");
  set_extension_value(agent, "showacd", "sales support sales");
  int queue = account("sales");
  session.set_var("id", str(agent, 0));
  session.set_var("queue", str(queue, 0));
  std::string sub =
      "{ssi header2 sub settings usr_settings.htm $acds usr_acd.htm #Fixed fixed.htm}";
  auto cell = [](char const* edge, bool selected, std::string const& link, char const* label) {
    return std::string("<TD><IMG src=\"") + edge + "\"></TD><TD background=\"" +
           (selected ? "img/sub_slice2.gif" : "img/sub_slice1.gif") + "\"><A href=\"" + link +
           "\"><SPAN class=\"" + (selected ? "submenuText2" : "submenuText1") + "\"><nobr>" +
           label + "</nobr></SPAN></A></TD>";
  };
  // No page variable: the "#" entry of the watched queue is selected.
  EXPECT_EQ(run(sub), cell("img/sub_sel0.gif", false, "usr_settings.htm", "Settings & more") +
                          cell("img/sub_sel0.gif", false, "fixed.htm", "Fixed") +
                          cell("img/sub_sel1.gif", true, "usr_acd.htm?sq=sales", "sales") +
                          cell("img/sub_sel2.gif", false, "usr_acd.htm?sq=support", "support"));
  session.set_var("sub", "settings");
  EXPECT_EQ(run(sub), cell("img/sub_sel1.gif", true, "usr_settings.htm", "Settings & more") +
                          cell("img/sub_sel2.gif", false, "fixed.htm", "Fixed") +
                          cell("img/sub_sel0.gif", false, "usr_acd.htm?sq=sales", "sales") +
                          cell("img/sub_sel0.gif", false, "usr_acd.htm?sq=support", "support"));
  EXPECT_EQ(run("{ssi header2_v4 sub settings usr_settings.htm $acds usr_acd.htm}"),
            "<a class=\"subnav\" href=\"usr_settings.htm\"><img src=\"img/pointer.png\" "
            "height=\"8\" width=\"7\" />Settings & more</a>"
            "<a class=\"subnav\" href=\"usr_acd.htm?sq=sales\"><img src=\"img/pointer.png\" "
            "height=\"8\" width=\"7\" />sales</a>"
            "<a class=\"subnav\" href=\"usr_acd.htm?sq=support\"><img src=\"img/pointer.png\" "
            "height=\"8\" width=\"7\" />support</a>");
  // The last drawn entry selected closes with the edge.
  EXPECT_EQ(run("{ssi header2 sub settings usr_settings.htm}"),
            cell("img/sub_sel1.gif", true, "usr_settings.htm", "Settings & more") +
                "<TD><IMG src=\"img/sub_sel2.gif\"></TD>");
}

TEST_F(page_commands, buttons_links_and_single_values) {
  session.set_var("langsel", "de");
  session.set_var("scheme", "http://");
  session.set_var("host", "pbx.example.com");
  session.set_var("filename", "/reg_index.htm");
  session.set_var("user", "admin");
  session.set_var("auth", "a1b2");
  ASSERT_TRUE(set_setting(setting::web_width, "900", false));
  struct {
    char const* in;
    char const* out;
  } const cases[] = {
      {"{ssi button save save}", "<INPUT type=\"submit\" value=\"Sichern\" name=\"save\">"},
      {"{ssi button save save 4 check_form}",
       "<INPUT type=\"submit\" value=\"Sichern\" name=\"save\" tabindex=\"4\" "
       "onclick=\"return check_form();\">"},
      {"{ssi link}", "http://pbx.example.com/reg_index.htm"},
      {"{ssi link usr_index.htm &x=1}",
       "http://pbx.example.com/usr_index.htm?user=admin&auth=a1b2&x=1"},
      {"{ssi xml-link usr_index.htm}",
       "http://pbx.example.com/usr_index.htm?user=admin&amp;auth=a1b2"},
      {"{ssi web_width 100}", "800"},
      {"{ssi web_width abc}", "900"},
      {"{ssi version}", "4.0.0.3204 (Linux)"},
      {"{ssi copyright}", "\xC2\xA9"},
  };
  for (auto const& c : cases) EXPECT_EQ(run(c.in), c.out) << c.in;
  EXPECT_TRUE(std::regex_match(run("{ssi date}"),
                               std::regex("20[0-9]{2} [01][0-9] [0-3][0-9] [0-2][0-9]:[0-5][0-9]:"
                                          "[0-5][0-9] [1-7]")))
      << run("{ssi date}");
}

TEST_F(page_commands, userphoto_is_escaped_and_fills_the_host_once) {
  int a = account("300");
  session.set_var("id", str(a, 0));
  session.set_var("host", "pbx.local");
  set_extension_value(a, "picture", "http://{x-pre-http}/p.jpg?{x-pre-http}");
  EXPECT_EQ(run("{ssi userphoto}"), "<img src=\"http://pbx.local/p.jpg?{x-pre-http}\">");
  set_extension_value(a, "picture", "x\" onerror=\"alert(1)");
  EXPECT_EQ(run("{ssi userphoto}"), "<img src=\"x&#34; onerror=&#34;alert(1)\">");
  session.set_var("id", "0");
  EXPECT_EQ(run("{ssi userphoto}"), "");
}

TEST_F(page_commands, permission_stops_the_page) {
  struct {
    char const* level;
    int access;
    int status;
  } const cases[] = {
      {"user", 0, 200}, {"user", 1, 200}, {"user", 2, 200}, {"user", 3, 403},
      {"domain", 1, 200}, {"domain", 2, 403}, {"", 0, 200}, {"", 1, 403},
      {"other", 2, 403},
  };
  for (auto const& c : cases) {
    session.access = c.access;
    std::string out = run(std::string("a{ssi permission ") + c.level + "}b");
    EXPECT_EQ(request.status, c.status) << c.level << " " << c.access;
    EXPECT_EQ(out, c.status == 200 ? "ab" : "a") << c.level << " " << c.access;
  }
}

TEST_F(page_commands, settings_reads_and_tests) {
  ASSERT_TRUE(set_setting(setting::web_width, "<9>", false));
  EXPECT_EQ(run("{ssi rvar web_width}"), "&#60;9&#62;");
  EXPECT_EQ(run("{ssi rvar WEB_WIDTH}"), "&#60;9&#62;");
  EXPECT_EQ(run("{ssi rvar no_such_setting}"), "");
  EXPECT_EQ(run("<i x=\"{ssi rsel web_width <9>}\">"), "<i x>");
  EXPECT_EQ(run("<i x=\"{ssi rsel web_width 9}\">"), "<i>");
  EXPECT_EQ(run("<i x=\"{ssi rsel nosuch }\">"), "<i>");
}

}  // namespace
