// The phone template expander's language, over a table of templates.
#include "provisioning/phone_template.h"

#include <gtest/gtest.h>

#include "core/file.h"
#include "core/setting_values.h"
#include "provisioning/pnp_config.h"
#include "store/schema.h"
#include "tests/support/test_support.h"

namespace {

// Database and description are loaded once for the suite, which works because no test here loads
// another description. The parameters cover a number, a value that holds keywords itself and a
// value that includes itself.
struct template_fixture : ::testing::Test {
  static void SetUpTestSuite() {
    // The rows left on disk are removed before the load, since loading keeps the value of a
    // parameter that already has a row; a changed "three" would upset the if_gt cases.
    load_database();
    while (pnp_parms.first_row() != 0) pnp_parms.remove_row(pnp_parms.first_row());
    load_pnp_config(
        "<plug-and-play><file name=\"t.cfg\"><pattern>t.cfg</pattern><vendor>v</vendor>"
        "<parameter name=\"three\"><value>3</value><display>Three</display></parameter>"
        "<parameter name=\"inner\"><value>[{lc}{attribute k}]</value><display>I</display></parameter>"
        "<parameter name=\"self\"><value>x{parameter self}</value><display>S</display></parameter>"
        "</file><file name=\"t.xml\" encoding=\"xml\"><pattern>t.xml</pattern></file></plug-and-play>");
  }
  // The encoding follows the file name, so passing "t.xml" is what turns XML escaping on.
  str expand(str const& text, std::vector<int> accounts = {}, str const& file = "t.cfg") {
    std::map<str, str> values{{"k", "val"}, {"mac", "0004F2AABBCC"}};
    return expand_pnp_template(text, file, file == "t.xml" ? "xml" : "", accounts, values, 1);
  }
};

// if_gt is strict: 3 passes against 2 but not against 3, and a missing parameter does not exceed
// 0. An opening brace inside a keyword starts a new one, so "{x{mac}" keeps "{x" as text. A
// parameter's value is expanded in turn, with {lc} counting from 0 there, hence "[0val]". After a
// loop {lc} keeps the number of the last pass.
TEST_F(template_fixture, expands_the_language) {
  struct {
    char const* text;
    char const* expected;
  } const cases[] = {
      {"plain text", "plain text"},
      {"a{unknown word}b", "ab"},
      {"\\{mac}", "\\{mac}"},
      {"{x{mac}", "{x0004F2AABBCC"},
      {"{ MAC }", "0004F2AABBCC"},
      {"{attribute k}/{attribute none}", "val/"},
      {"{if_gt three 2}kept{fi_gt}.", "kept."},
      {"{if_gt three 3}dropped{fi_gt}.", "."},
      {"{if_gt missing 0}dropped{fi_gt}.", "."},
      {"{if_parm k val}kept{fi_parm}{if_parm k other}dropped{fi_parm}", "kept"},
      {"{if_parm absent}kept{fi_parm}", "kept"},
      {"{if_parm k x}{if_gt three 9}a{fi_gt}b", "b"},  // one closing keyword ends both
      {"{if_parm k x}never closed {mac}", ""},
      {"{if_button 1 line}dropped{fi_button}", ""},  // the account has no such button
      {"{loop-start}<{lc}>{loop-end}={lc}", "<1><2><3>=3"},
      {"{loop-start 5}<{lc}>{loop-end}", "<5><6><7>"},
      {"{loop-start}<{lc}>{LOOP-END}x", "<1><2><3>x"},
      {"{loop-start}<{lc}>{ loop-end }!", "<1><2><3>!"},
      {"{parameter inner}", "[0val]"},
      {"{parameter missing}.", "."},
      {"{password-start}{password-end}", ""},
  };
  // Three accounts give each loop three passes, so a start of 5 counts 5, 6, 7.
  for (auto const& c : cases)
    EXPECT_EQ(expand(c.text, {101, 102, 103}), str(c.expected)) << c.text;
}

// The file name must have an entry in the description; without one even plain text yields nothing.
TEST_F(template_fixture, unknown_file_gives_nothing) {
  EXPECT_EQ(expand("text", {}, "none.cfg"), str());
  // Without an account, account keywords and button tests do nothing.
  EXPECT_EQ(expand("{if_button 1 line}kept{fi_button}{account}"), str("kept"));
}

// The value is "x" followed by the parameter itself, so each level adds one x until the depth
// limit makes the innermost include empty.
TEST_F(template_fixture, self_including_parameter_stops_at_depth_8) {
  EXPECT_EQ(expand("{parameter self}"), str(char('x'), pnp_include_depth));
}

TEST_F(template_fixture, xml_encoding_passes_xmllint) {
  EXPECT_EQ(encode_pnp_value("&<>\"'", "xml"), str("&amp;&lt;&gt;&quot;&apos;"));
  EXPECT_EQ(encode_pnp_value("&<>", "text"), str("&<>"));
  // {global} looks a setting up by name, so the name has to be known before the template is
  // expanded.
  set_setting_name(setting::app_product, "app_product");
  store_setting(setting::app_product, "A&B <\"Phone's\">");
  str doc = expand("<?xml version=\"1.0\"?>\n<settings><name attr=\"{global app_product}\">"
                   "{global app_product}</name></settings>\n",
                   {}, "t.xml");
  EXPECT_NE(doc.find("A&amp;B &lt;&quot;Phone&apos;s&quot;&gt;"), -1) << doc.c_str();
  // Skipping comes after the direct checks, so those still run on a machine without xmllint.
  if (!test_support::have_program("xmllint")) GTEST_SKIP() << "xmllint missing";
  ASSERT_TRUE(write_file(doc, "expanded.xml"));
  EXPECT_EQ(test_support::run_command("xmllint --noout expanded.xml 2>&1"), 0);
}

TEST_F(template_fixture, generated_copy_is_named_by_the_file_part) {
  // Switched on for this test and set to false at its end, because the setting outlives it.
  store_setting(setting::tftp_log, "true");
  std::map<str, str> values{{"filename", "t.cfg?a=/../../../escape"}};
  EXPECT_EQ(write_generated_file({}, "t.cfg", values), str());  // no template file: empty
  EXPECT_EQ(write_generated_file({}, "none.cfg", values), str());
  store_setting(setting::tftp_log, "false");
}

}  // namespace
