// Dial plan administration: the edit table's rows and the text form as the pages get them, the
// round trip form -> text -> text save, and saves that must be refused whole (a trunk the plan
// may not use, a name two trunks share, bad patterns, a plan or rule of another domain, a text
// of 10,000 lines), leaving the stored rules as they were.
#include "web/forms/dial_plan_admin.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "core/html_text.h"
#include "store/domain_admin.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "tests/web/forms/list_fixture.h"

namespace {

using list_test::s;
using list_test::text;

using rule = std::tuple<std::string, std::string, std::string, std::string>;

// Each test starts with two domains, each holding trunks and a plan called "main", and with the
// session of a domain administrator working on the own plan. Tests put rules in place with
// add_rule(), save through save() and read the result back with rules_of(), so what a save did is
// judged by the table and not by its return value alone.
class dial_plan_admin : public list_test::store_fixture {
public:
  int plan = 0, foreign_plan = 0;
  // provider and backup are the own trunks a rule may use. inbound is own but has direction "i",
  // foreign belongs to the other domain, and foreign_global belongs to it too but is marked
  // global. The tests rely on these differences, so a change to one of them changes what a refusal
  // proves.
  int provider = 0, backup = 0, inbound = 0, foreign = 0, foreign_global = 0;
  web_session session;

  void SetUp() override {
    list_test::store_fixture::SetUp();
    provider = trunk(domain, "provider", "");
    backup = trunk(domain, "backup", "");
    inbound = trunk(domain, "inbound", "i");
    foreign = trunk(other, "theirs", "");
    foreign_global = trunk(other, "shared", "");
    // The global mark makes this trunk appear in the own domain's select list, although the text
    // form refuses it by name.
    trunks.set(foreign_global, "global", "true", true);
    plan = plan_in(domain, "main");
    foreign_plan = plan_in(other, "main");
    session.access = web_session::access_domain_admin;
    session.set_var("domain", id_text(domain));
    // The session carries a plan of its own beside the one a form posts. A save needs both to name
    // the same plan, so a test that changes one has to consider the other.
    session.set_var("dialplan", id_text(plan));
  }

  static int trunk(int d, char const* name, char const* dir) {
    int row = trunks.new_row(false);
    trunks.set(row, "domain", id_text(d));
    trunks.set(row, "dir", dir);
    trunks.set(row, "name", name, true);
    return row;
  }
  static int plan_in(int d, char const* name) {
    int row = dial_plan.new_row(false);
    dial_plan.set(row, "domain", id_text(d));
    dial_plan.set(row, "name", name, true);
    return row;
  }
  // Writes straight to the table, past the checks of save_dial_plan(), so a test can store what a
  // save would refuse, such as a rule on the inbound trunk. The "id" column holds the row of the
  // plan, not of the rule, and trunk is a trunk's row number as text or a sign such as "+".
  static int add_rule(int p, char const* pref, str const& trunk, char const* pattern,
                      char const* replacement) {
    int row = dial_plan_entry.new_row(false);
    dial_plan_entry.set(row, "id", id_text(p));
    dial_plan_entry.set(row, "preference", pref);
    dial_plan_entry.set(row, "trunk", trunk);
    dial_plan_entry.set(row, "pattern", pattern);
    dial_plan_entry.set(row, "replacement", replacement, true);
    return row;
  }

  // The rule's own row number is left out of the tuple, so two lists compare by content even when
  // a save has put the rules into new rows.
  static std::vector<rule> rules_of(int p) {
    std::vector<rule> out;
    for (int row : dial_plan_entry.select("id", id_text(p), 100000, 0, false))
      out.emplace_back(text(dial_plan_entry.get(row, "preference")),
                       text(dial_plan_entry.get(row, "trunk")),
                       text(dial_plan_entry.get(row, "pattern")),
                       text(dial_plan_entry.get(row, "replacement")));
    return out;
  }

  // Posts the own plan unless the case names another one. The fields are taken by value, so adding
  // the plan does not change the caller's map.
  bool save(parameter_map fields) {
    if (fields.count("dialplan") == 0) fields["dialplan"] = id_text(plan);
    return save_dial_plan(session, fields, false);
  }

  // The text as the page's script string gives it to the browser: unescaped again.
  static std::string unescape_js(str const& escaped) {
    std::string in = text(escaped), out;
    for (size_t i = 0; i < in.size(); i++) {
      if (in[i] != '\\' || i + 1 >= in.size()) {
        out += in[i];
        continue;
      }
      // Steps onto the character after the backslash. For \x3c that is the x: the < is written, i
      // moves over "3c", and the loop goes on behind it. Other escaped characters, such as \',
      // stand for themselves, and a lone backslash at the end was already copied above.
      char c = in[++i];
      if (c == 'n') out += '\n';
      else if (c == 'x' && in.compare(i, 3, "x3c") == 0) out += '<', i += 2;
      else out += c;
    }
    return out;
  }
};

TEST_F(dial_plan_admin, edit_table_rows_as_the_page_gets_them) {
  add_rule(plan, "10", id_text(provider), "0*", "sip:\\1@\\r");
  // The four labels belong to the values "-", "+", "*" and the empty one, in that order. The last
  // is offered in the blank row only.
  dial_plan_labels labels{s("No"), s("Ext"), s("Any"), s("?")};
  std::string p = std::to_string(provider), b = std::to_string(backup);
  std::string g = std::to_string(foreign_global);
  // The list holds the two own outbound trunks and the global one of the other domain. The inbound
  // trunk and the other domain's plain trunk must be missing.
  std::string options = "<option value=\"" + p + "\" selected>provider</option>\r\n"
                        "<option value=\"" + b + "\">backup</option>\r\n"
                        "<option value=\"" + g + "\">shared</option>\r\n"
                        "<option value=\"-\">No</option>\r\n<option value=\"+\">Ext</option>\r\n"
                        "<option value=\"*\">Any</option>\r\n";
  std::string new_options = options;
  // The blank row selects its empty option instead of a trunk, so the mark, nine characters with
  // its leading space, is cut from the copy.
  new_options.replace(new_options.find(" selected"), 9, "");
  int entry = dial_plan_entry.first_row();
  // Row 0 is the blank one for a new rule: its hidden dpz0 is 0 and its preference starts at 100.
  // Stored rules follow from 1, with their table row in dpz, which is how a save tells a change
  // from an addition.
  std::string expected =
      "<tr class=\"normalText\"><td class=\"dual_row_left\"><input type=hidden name=dpz0 "
      "value=0><input name=\"dpa0\" value=\"100\" class=\"inputtiny\"></td><td "
      "class=\"dual_row_left\"><select name=\"dpb0\">" + new_options +
      "<option value=\"\" selected>?</option>\r\n</select>\r\n</td><td class=\"dual_row_left\"><input "
      "name=\"dpc0\" value=\"\" class=\"inputnormal\"></td><td class=\"dual_row_left\"><input "
      "name=\"dpd0\" value=\"\" class=\"inputnormal\"></td></tr>\r\n"
      "<tr class=\"normalText\"><td class=\"dual_row_left\"><input type=hidden name=dpz1 value=" +
      std::to_string(entry) + "><input name=\"dpa1\" value=\"10\" class=\"inputtiny\"></td><td "
      "class=\"dual_row_left\"><select name=\"dpb1\">" + options +
      "</select>\r\n</td><td class=\"dual_row_left\"><input name=\"dpc1\" value=\"0*\" "
      "class=\"inputnormal\"></td><td class=\"dual_row_left\"><input name=\"dpd1\" "
      "value=\"sip:\\1@\\r\" class=\"inputnormal\"></td></tr>\r\n";
  EXPECT_EQ(text(html_dial_plan_entries(domain, id_text(plan), labels)), expected);
}

TEST_F(dial_plan_admin, a_quote_in_a_pattern_survives_the_form) {
  // The value attribute ends at an unescaped quote; the next save would cut the pattern there.
  EXPECT_EQ(text(html_input(s("dpc1"), s("a\"b<"), s("c"))),
            "<input name=\"dpc1\" value=\"a&#34;b&#60;\" class=\"c\">");
}

TEST_F(dial_plan_admin, text_form_lines) {
  add_rule(plan, "10", s("+"), "x", "");
  EXPECT_EQ(text(dial_plan_csv_text(domain, id_text(plan))), "10;+;x;\\n");
  // Added second but expected first: preferences sort as numbers, since as text "10" would come
  // before "5". The replacement holds a semicolon and quotes, so the field is quoted and its inner
  // quotes are doubled.
  add_rule(plan, "5", id_text(provider), "9*", "a;b \"q\"");
  // These two values test the script string around the text: the apostrophe would end it, and
  // </script> would end the script element, so they come out as \' and \x3c.
  add_rule(plan, "10", id_text(backup), "it's", "</script>");
  EXPECT_EQ(text(dial_plan_csv_text(domain, id_text(plan))),
            "5;provider;9*;\"a;b \"\"q\"\"\"\\n10;+;x;\\n10;backup;it\\'s;\\x3c/script>\\n");
}

// Form rows -> text -> text save: the same rules, row for row, with the domain's own trunks.
TEST_F(dial_plan_admin, round_trip_form_text_save) {
  // The rows are posted with preferences 20, 10 and 30, out of order on purpose, and one
  // replacement holds a semicolon and quotes that must survive the text form.
  parameter_map form{{"dpz0", "0"},       {"dpa0", "20"},        {"dpb0", id_text(provider)},
                     {"dpc0", "0*"},      {"dpd0", "sip:\\1@\\r"}, {"dpz1", "0"},
                     {"dpa1", "10"},      {"dpb1", id_text(backup)}, {"dpc1", "00[1-9]*"},
                     {"dpd1", "a;\"b\""}, {"dpz2", "0"},         {"dpa2", "30"},
                     {"dpb2", "-"},       {"dpc2", "190*"},      {"dpd2", ""}};
  ASSERT_TRUE(save(form)) << text(session.var("dp_error"));
  std::vector<rule> saved = rules_of(plan);
  ASSERT_EQ(saved.size(), 3u);
  std::string csv = unescape_js(dial_plan_csv_text(domain, id_text(plan)));
  // The text names trunks while the table stores their numbers, so this save has to turn
  // "provider" and "backup" back into the same rows. It also has to replace the plan's rules: if
  // it added to them, six would be found instead of three.
  ASSERT_TRUE(save({{"csv", s(csv)}})) << text(session.var("dp_error")) << csv;
  std::vector<rule> again = rules_of(plan);
  // The text is ordered by preference and the form rows were not, so both lists are sorted before
  // they are compared.
  std::sort(saved.begin(), saved.end());
  std::sort(again.begin(), again.end());
  EXPECT_EQ(saved, again) << csv;
  // And once more through the form: editing an existing row keeps its entry id.
  int first = dial_plan_entry.select("id", id_text(plan), 10, 0, false).begin().operator*();
  ASSERT_TRUE(save({{"dpz0", id_text(first)}, {"dpa0", "7"}, {"dpb0", "+"}, {"dpc0", "1"}}));
  EXPECT_EQ(text(dial_plan_entry.get(first, "preference")), "7");
  // Clearing the pattern deletes the rule.
  ASSERT_TRUE(save({{"dpz0", id_text(first)}, {"dpa0", "7"}, {"dpb0", "+"}, {"dpc0", ""}}));
  EXPECT_FALSE(dial_plan_entry.has_row(first));
}

TEST_F(dial_plan_admin, refuses_bad_saves_whole) {
  add_rule(plan, "10", id_text(provider), "0*", "");
  int twin = trunk(domain, "provider", "");  // a second trunk of the same name
  // A real rule, but of the other domain's plan. One case posts its row number while saving the
  // own plan.
  int foreign_rule = add_rule(foreign_plan, "1", s("+"), "1", "");
  std::string big;
  // Each line is valid by itself, such as "7;+;7;", so the number of lines is the one reason left
  // to refuse the text.
  for (int i = 0; i < 10000; i++) big += std::to_string(i) + ";+;" + std::to_string(i) + ";\n";
  struct row {
    char const* name;
    parameter_map fields;
    char const* error;
  };
  // Each case should hold a single fault, so that the error code shows which check caught it. In
  // "missing pattern" the first line is good and the second is not, which would expose a save that
  // stores lines before it has read them all.
  std::vector<row> cases = {
      {"unknown trunk name", {{"csv", "10;nobody;0*;\n"}}, "unknown_trunk"},
      {"another domain's global trunk", {{"csv", "10;shared;0*;\n"}}, "unknown_trunk"},
      {"inbound-only trunk", {{"csv", "10;inbound;0*;\n"}}, "unknown_trunk"},
      {"a name two trunks share", {{"csv", "10;provider;0*;\n"}}, "ambiguous_trunk"},
      {"unbalanced brackets", {{"csv", "10;+;(0[1-9]*;\n"}}, "bad_pattern"},
      {"open class", {{"csv", "10;+;0[1-9;\n"}}, "bad_pattern"},
      {"bad preference", {{"csv", "ten;+;1;\n"}}, "bad_preference"},
      {"missing pattern", {{"csv", "1;+;1;\n2;+\n"}}, "missing_field"},
      {"10,000 lines", {{"csv", s(big)}}, "too_long"},
      {"trunk of another domain in a row",
       {{"dpz0", "0"}, {"dpa0", "1"}, {"dpb0", id_text(foreign)}, {"dpc0", "1"}}, "unknown_trunk"},
      {"no such trunk in a row", {{"dpz0", "0"}, {"dpa0", "1"}, {"dpb0", "999"}, {"dpc0", "1"}},
       "unknown_trunk"},
      {"rule of another plan",
       {{"dpz0", id_text(foreign_rule)}, {"dpa0", "1"}, {"dpb0", "+"}, {"dpc0", "1"}},
       "inconsistent"},
      {"rule without a row", {{"dpz0", "9999"}, {"dpa0", "1"}, {"dpb0", "+"}, {"dpc0", "1"}},
       "inconsistent"},
      {"plan of another domain", {{"dialplan", id_text(foreign_plan)}, {"csv", "1;+;1;\n"}},
       "other_domain"},
      {"no such plan", {{"dialplan", "4711"}, {"csv", "1;+;1;\n"}}, "other_domain"},
      {"bad plan name", {{"name", "a<b>"}, {"csv", "1;+;1;\n"}}, "bad_name"},
      // Found by the fuzzer: a quoted replacement holding a CR came back changed from the text
      // form, which drops carriage returns.
      {"carriage return in a quoted field", {{"csv", "1;+;1;\"a\rb\"\n"}}, "control_character"},
      {"NUL in a row", {{"dpz0", "0"}, {"dpa0", "1"}, {"dpb0", "+"}, {"dpc0", s(std::string("1\0", 2))}},
       "control_character"},
  };
  // Taken once before the loop: as no case may change anything, the same list is right for all of
  // them.
  std::vector<rule> before = rules_of(plan);
  for (auto const& c : cases) {
    EXPECT_FALSE(save(c.fields)) << c.name;
    EXPECT_EQ(text(session.var("dp_error")), c.error) << c.name;
    EXPECT_EQ(rules_of(plan), before) << c.name;
    // The name is posted together with the rules, so a refused save must leave it alone as well.
    EXPECT_EQ(text(dial_plan.get(plan, "name")), "main") << c.name;
  }
  // Two cases aim at the other domain, one by a rule's row and one by the plan. Its single rule
  // must still be there, with none added.
  EXPECT_EQ(rules_of(foreign_plan).size(), 1u);
  (void)twin;
}

// The form names one plan and the session another: the rules would go to the session's plan,
// which the check of the posted one does not cover.
TEST_F(dial_plan_admin, refuses_a_session_plan_other_than_the_posted_one) {
  session.set_var("dialplan", id_text(foreign_plan));
  // save() posts the own plan here, so the posted one passes its domain check and the refusal has
  // to come from the session's plan being a different one.
  EXPECT_FALSE(save({{"dpz0", "0"}, {"dpa0", "1"}, {"dpb0", "+"}, {"dpc0", "1"}}));
  EXPECT_TRUE(rules_of(foreign_plan).empty());
}

TEST_F(dial_plan_admin, keeps_a_stored_trunk_no_longer_offered) {
  // A save would not accept this trunk for a new rule, so the rule is stored directly, as if the
  // trunk had become inbound later.
  int row = add_rule(plan, "10", id_text(inbound), "0*", "");
  ASSERT_TRUE(save({{"dpz0", id_text(row)}, {"dpa0", "11"}, {"dpb0", id_text(inbound)},
                    {"dpc0", "0*"}}));
  EXPECT_EQ(text(dial_plan_entry.get(row, "preference")), "11");
  // The exception covers just the trunk the rule already has. Changing the same rule to a trunk of
  // another domain is still refused.
  EXPECT_FALSE(save({{"dpz0", id_text(row)}, {"dpa0", "11"}, {"dpb0", id_text(foreign)},
                     {"dpc0", "0*"}}));
}

TEST_F(dial_plan_admin, lists_and_links) {
  // The name needs escaping and sorts before "main" although it was created later.
  plan_in(domain, "b&b");
  std::string listed = text(html_dial_plan_list(id_text(domain), s("dom_dialplans.htm"),
                                                s("dom_dialplan_edit.htm")));
  std::string id = std::to_string(plan);
  EXPECT_NE(listed.find("<td class=\"dual_row_left\">main</td><td align=center><a "
                        "href=\"dom_dialplan_edit.htm?dialplan=" + id +
                        "\"><img src=\"img/edit_trans.gif\"></a></td><td align=center><a "
                        "href=\"dom_dialplans.htm?dialplandel=" + id +
                        "\" onclick=\"return confirm_delete();\"><img "
                        "src=\"img/delete_trans.gif\"></a></td>"),
            std::string::npos)
      << listed;
  // This fails too when the escaped name is missing, because find() then gives npos, which is not
  // less than any position.
  EXPECT_LT(listed.find("b&#38;b"), listed.find(">main<"));
  EXPECT_EQ(listed.find("other"), std::string::npos);
  // In the pattern, $1 becomes the plan's row number and $2 its name.
  std::string links = text(html_dial_plan_links(id_text(domain), s("<td>$1:$2</td>")));
  EXPECT_NE(links.find("<td>" + id + ":main</td>"), std::string::npos) << links;
}

TEST_F(dial_plan_admin, pattern_faults) {
  // An empty answer means no fault. In "[]x]*" the first ] directly follows the opening bracket
  // and so is a member of the class, which ends at the second one. An escaped bracket as in "\("
  // needs no partner.
  for (char const* good : {"0*", "9xxx|1[2-4]0", "([0-9]+)@.*", "[]x]*", "\\(", "a{2}"})
    EXPECT_EQ(text(dial_pattern_fault(s(good))), "") << good;
  // Beside unclosed and stray brackets, these hold pairs that cross, as in "{(})", a character
  // that patterns may not contain, and a backslash at the end with nothing to escape.
  for (char const* bad : {"(", "0[1-9", ")", "(]", "{(})", "a!b", "x\\"})
    EXPECT_NE(text(dial_pattern_fault(s(bad))), "") << bad;
}

}  // namespace
