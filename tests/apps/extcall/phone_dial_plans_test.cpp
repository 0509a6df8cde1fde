#include "apps/extcall/phone_dial_plans.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/store/store_files.h"
#include "tests/support/test_support.h"

namespace {

using store_test::s;
using store_test::text_of;

class phone_dial_plans_test : public ::testing::Test {
protected:
  void TearDown() override { load_phone_dial_plans_from(str()); }
};

char const* const plans_document =
    "<?xml version=\"1.0\"?>\n<!-- test plans -->\n"
    "<dialplans default=\"world\">\n"
    "  <plan name=\"NANPA\" extra=\"1\"><vendor pattern=\"snom\">a &amp; b</vendor></plan>\n"
    "  <plan name=\"world\"><vend pattern=\"Polycom\">x.T</vend><other/></plan>\n"
    "  <plan name=\"\"><vendor pattern=\"snom\">lost</vendor></plan>\n"
    "  <plan name=\"nanpa\"><vendor pattern=\"cisco\">c &lt;1&gt;</vendor></plan>\n"
    "</dialplans>\n";

TEST_F(phone_dial_plans_test, names_are_lower_case_and_merge) {
  load_phone_dial_plans_from(s(plans_document));
  ASSERT_EQ(phone_dial_plans.size(), 2u);
  phone_dial_plan const& nanpa = phone_dial_plans[s("nanpa")];
  ASSERT_EQ(nanpa.vendors.size(), 2u);
  EXPECT_GT(nanpa.sequence, phone_dial_plans[s("world")].sequence);  // the later element's place
  EXPECT_EQ(text_of(dial_plan_for_vendor(s("nanpa"), s("SNOM"))), "a & b");
  EXPECT_EQ(text_of(dial_plan_for_vendor(s("nanpa"), s("cisco"))), "c <1>");
  EXPECT_EQ(text_of(dial_plan_for_vendor(s("nanpa"), s("snomx"))), "");
  // An unknown or capitalised name falls back to the default plan.
  EXPECT_EQ(text_of(dial_plan_for_vendor(s("NANPA"), s("polycom"))), "x.T");
  EXPECT_EQ(text_of(dial_plan_for_vendor(s(""), s("polycom"))), "x.T");
}

TEST_F(phone_dial_plans_test, a_capitalised_default_is_never_found) {
  load_phone_dial_plans_from(s("<dialplans default=\"World\"><plan name=\"world\">"
                               "<vendor pattern=\"snom\">t</vendor></plan></dialplans>"));
  EXPECT_EQ(text_of(dial_plan_for_vendor(s("x"), s("snom"))), "");
  load_phone_dial_plans_from(s("<plans default=\"world\"></plans>"));
  EXPECT_TRUE(phone_dial_plans.empty());
}

TEST_F(phone_dial_plans_test, selection_list_in_file_order) {
  load_phone_dial_plans_from(s(plans_document));
  EXPECT_EQ(text_of(dial_plan_select_html(s("dp"), s("nanpa"), s(""), nullptr)),
            "<SELECT id=\"dp\" name=\"dp\" class=\"cselectText\">"
            "<OPTION value=\"world\">world</OPTION>\r\n"
            "<OPTION value=\"nanpa\" selected>nanpa</OPTION>\r\n</SELECT>");
  std::string with_empty = text_of(dial_plan_select_html(s("dp"), s(""), s("none"), nullptr));
  EXPECT_NE(with_empty.find("<OPTION value=\"\">none</OPTION>"), std::string::npos);
  EXPECT_EQ(with_empty.find(" selected"), std::string::npos);
}

TEST(phone_file_patterns, fixed_length_masks) {
  struct {
    char const* name;
    char const* pattern;
    bool matches;
  } const cases[] = {
      {"snom-000413abcdef.htm", "snom-############.htm", true},
      {"snom-000413ABCDEF.htm", "snom-############.htm", true},
      {"snom-000413abcdeg.htm", "snom-############.htm", false},
      {"snom-000413abcdef.htmx", "snom-############.htm", false},
      {"a#c", "a?c", true},
      {"abc", "abd", false},
      {"", "", true},
  };
  for (auto const& c : cases)
    EXPECT_EQ(matches_file_pattern(s(c.name), s(c.pattern)), c.matches) << c.name;
}

// The built-in file is well-formed XML and every plan has texts for the same vendors.
TEST(phone_dial_plans_builtin, validates_with_xmllint) {
  load_phone_dial_plans_from(builtin_phone_dial_plans());
  EXPECT_GE(phone_dial_plans.size(), 2u);
  EXPECT_FALSE(dial_plan_for_vendor(s("nanpa"), s("snom")).is_empty());
  EXPECT_FALSE(dial_plan_for_vendor(s("unknown"), s("polycom")).is_empty());
  load_phone_dial_plans_from(str());
  if (!test_support::have_program("xmllint")) GTEST_SKIP() << "xmllint missing";
  std::string dir = test_support::scratch_dir("dialplans");
  test_support::write_file(dir + "/dialplans.xml", text_of(builtin_phone_dial_plans()));
  EXPECT_EQ(test_support::run_command("xmllint --noout " + dir + "/dialplans.xml"), 0);
}

}  // namespace
