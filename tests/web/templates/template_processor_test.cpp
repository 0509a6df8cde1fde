// The template processor and the variable evaluator: constructs, result codes, the status stop,
// the output switch of the control commands, command selection and the include bound.
#include "web/templates/template_processor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "store/service_hooks.h"
#include "store/settings.h"
#include "support/test_support.h"
#include "web/templates/dictionary.h"

namespace {

std::string text(str const& v) { return std::string(v.data(), size_t(v.length())); }
str s(std::string const& t) { return str(t.data(), int32_t(t.size())); }

std::map<str, str> files;  // the web files the `file` command reads in these tests
str read_test_file(str const& name) {
  auto it = files.find(name);
  return it == files.end() ? str() : it->second;
}

int forbid(template_request& r, str const&, str const&) {
  r.status = 403;
  return template_done;
}
int emit(template_request& r, str const& command, str const&) {
  r.output += "<" + command + ">";
  return template_done;
}
int code_of_word(template_request&, str const& command, str const&) {
  return command_word(command, 1).to_int();
}

class templates : public ::testing::Test {
public:
  web_session session;
  template_request request;

  static void SetUpTestSuite() {
    ASSERT_EQ(chdir(test_support::scratch_dir("templates").c_str()), 0);
    load_settings();
    web_file_reader = read_test_file;
    load_dictionary_text(
        s("Section\tItem\ten\tde\n\tgreet\tHello\tHallo\npage.htm\ttitle\tTitle\tTitel\n"));
    // Stand-ins for commands of later Parts, to see what the processor does with them.
    ASSERT_TRUE(set_template_command("permission", forbid));
    ASSERT_TRUE(set_template_command("version", emit));
    ASSERT_TRUE(set_template_command("pname", code_of_word));
  }
  void SetUp() override {
    request.page_session = &session;
    session.vars.clear();
    files.clear();
  }

  std::string run(std::string const& t, std::string const& page = "page.htm") {
    request.output = str();
    request.status = 200;
    request.output_suppressed = 0;
    process_template(request, s(t), s(page));
    return text(request.output);
  }
};

TEST_F(templates, constructs_and_plain_braces) {
  struct {
    std::string in, out;
  } const cases[] = {
      {"no braces at all", "no braces at all"},
      {"{ ssi version} {SSI version} {{ssi version}", "{ ssi version} {SSI version} {<version>"},
      {"a{ssi version}b", "a<version>b"},
      {"{ssiXversion}", "<version>"},
      {"{ssiversion}", ""},  // the character after "{ssi" is skipped: "ersion" is unknown
      {"{ssi}x", "x"},                   // empty command: nothing, logged
      {"{lng title}|{lng greet}", "Title|Hello"},
      {"{lng  title  }", "Title"},
      {"{loop end}", "{loop end}"},
      {"function f() { return {a: 1}; }", "function f() { return {a: 1}; }"},
      // Unclosed constructs: the rest is copied once, as text.
      {"x{ssi version", "x{ssi version"},
      {"x{lng title", "x{lng title"},
      {"x{loop start missed", "x{loop start missed"},
      {"x{loop start missed} body", "x{loop start missed} body"},
      {"x{loop start missed}b{loop end", "x{loop start missed}b{loop end"},
      // With no loop evaluator a loop is an unknown type: nothing for it, the text after stays.
      {"a{loop start missed}row{loop end of it}b", "ab"},
  };
  for (auto const& c : cases) EXPECT_EQ(run(c.in), c.out) << c.in;
}

TEST_F(templates, result_codes_cut_the_attribute) {
  struct {
    std::string in, out;
  } const cases[] = {
      {"<input type=\"checkbox\" checked=\"{ssi pname 2}\">", "<input type=\"checkbox\" checked>"},
      {"<input type=\"checkbox\" checked=\"{ssi pname 1}\">", "<input type=\"checkbox\">"},
      {"<option value=\"a\" selected=\"{ssi pname 2}\">", "<option value=\"a\" selected>"},
      {"x{ssi pname 1}", ""},          // no blank after index 0: the output empties
      {" x{ssi pname 1}y", "y"},       // the blank at index 0 is never examined
      {"a=b{ssi pname 2}\"c", "ac"},   // the quote after the construct goes with it
      {"a b{ssi pname 0}\"c", "a b\"c"},
  };
  for (auto const& c : cases) EXPECT_EQ(run(c.in), c.out) << c.in;
}

TEST_F(templates, status_other_than_200_stops_every_depth) {
  files[str("inner.htm")] = str("in1{ssi permission}in2");
  files[str("outer.htm")] = str("out1{ssi file inner.htm}out2");
  EXPECT_EQ(run("before{ssi permission}after{ssi version}"), "before");
  EXPECT_EQ(request.status, 403);
  EXPECT_EQ(run("page1{ssi file outer.htm}page2"), "page1out1in1");
  EXPECT_EQ(request.status, 403);
}

TEST_F(templates, control_commands_switch_output) {
  session.access = web_session::access_domain_admin;
  session.vars[str("mode")] = str("edit");
  session.vars[str("langsel")] = str("de");
  struct {
    std::string in, out;
  } const cases[] = {
      {"a{ssi start_enabled root}b{ssi version}{lng greet}{ssi end_enabled root}c", "ac"},
      {"a{ssi start_enabled trunks}b{ssi end_enabled trunks}c", "abc"},
      // Nested pairs inside a suppressed section do not reopen it.
      {"{ssi start_enabled windows}x{ssi start_enabled linux}y{ssi end_enabled linux}z"
       "{ssi end_enabled windows}after",
       "after"},
      // A closing command without its opening one suppresses the rest of the page.
      {"a{ssi end_enabled windows}b{ssi version}c", "a"},
      {"{ssi if mode edit}E{ssi fi mode edit}{ssi if mode view}V{ssi fi mode view}", "E"},
      {"{ssi ifn mode edit}N{ssi fin mode edit}{ssi ifn missing x}M{ssi fin missing x}", "M"},
      {"{ssi if missing}empty{ssi fi missing}", "empty"},
      {"{ssi lang_on de}DE{ssi lang_off de}{ssi lang_on en}EN{ssi lang_off en}", "DE"},
      {"{ssi l de}{lng greet}{ssi lang_off de}", "Hallo"},
  };
  for (auto const& c : cases) EXPECT_EQ(run(c.in), c.out) << c.in;
  EXPECT_TRUE(session.vars.count(str("missing")) == 0);
}

TEST_F(templates, ten_thousand_nested_sections_close_again) {
  std::string open, close;
  for (int i = 0; i < 10000; i++) {
    open += "{ssi if mode x}";
    close += "{ssi fi mode x}";
  }
  EXPECT_EQ(run("a" + open + "hidden" + close + "b"), "ab");
  EXPECT_EQ(request.output_suppressed, 0);
}

TEST_F(templates, commands_without_a_session) {
  request.page_session = nullptr;
  // if and fi go on down the order without a session; the gate stops them.
  EXPECT_EQ(run("a{ssi if x y}b{ssi version}c{ssi lang_on en}d{ssi lang_off en}"), "abcd");
  EXPECT_EQ(request.output_suppressed, 0);
  EXPECT_EQ(run("{ssi lang_on de}x{ssi lang_off de}y"), "y");
}

TEST_F(templates, selection_by_prefix_and_exact_names) {
  struct {
    char const* word;
    char const* name;
  } const cases[] = {
      {"star", "start_enabled"}, {"l", "lang_on"},  {"prod", "product"},   {"f", "fi"},
      {"file", "file"},          {"li", "li"},      {"link", "link"},      {"var", "var"},
      {"varh", "varh"},  {"check", "check"},    {"ss", "ssel"},
      {"if", "if"},              {"ifn", "ifn"},    {"s", "start_enabled"}, {"dnd", "dnd"},
      {"copyright2", "copyright2"},
  };
  for (auto const& c : cases) {
    int index = select_template_command(s(c.word));
    ASSERT_GE(index, 0) << c.word;
    EXPECT_STREQ(template_command_name(index), c.name) << c.word;
  }
  // Exact names: a shorter word selects a later prefix name, a longer one nothing of theirs.
  for (char const* word : {"", "links", "varz", "checkx", "unknown", "START"})
    EXPECT_TRUE(select_template_command(s(word)) < 0 ||
                std::string(template_command_name(select_template_command(s(word)))) != word)
        << word;
  EXPECT_LT(select_template_command(s("varz")), 0);
  EXPECT_LT(select_template_command(s("va")), 0);  // only exact names begin with it
  EXPECT_LT(select_template_command(s("")), 0);
  EXPECT_EQ(run("a{ssi nosuchcommand x}b{ssi checkx}c"), "abc");
}

TEST_F(templates, head_commands) {
  session.vars[str("langsel")] = str("de");
  session.vars[str("v")] = str("<b>&\"x\"</b>");
  store_setting(setting::app_product, "Velmora <b>PBX</b>");
  store_setting(setting::app_help, "https://help.example/");
  files[str("part.htm")] = str("[{lng title}]");
  files[str("part.htm")] = str("[{lng greet}|{ssi li greet and more}]");
  EXPECT_EQ(run("{ssi li title}|{ssi li  greet}"), "Titel|Hallo");
  EXPECT_EQ(run("{ssi file part.htm}{ssi file none.htm}"), "[Hallo|Hallo]");
  EXPECT_EQ(run("{ssi product}"), "Velmora <b>PBX</b>");
  EXPECT_EQ(run("{ssi oem h}|{ssi oem}|{ssi oem x}"), "https://help.example/||");
  EXPECT_EQ(run("{ssi var v}|{ssi varv v}|{ssi varh v}"),
            "<b>&\"x\"</b>|&#60;b&#62;&#38;&#34;x&#34;&#60;/b&#62;|&#60;b&#62;&#38;\"x\"&#60;/b&#62;");
}

// Every administrator may replace a file, so a file that includes itself must end.
TEST_F(templates, self_including_files_stop_at_the_include_bound) {
  files[str("self.htm")] = str("x{ssi file self.htm}");
  files[str("a.htm")] = str("a{ssi file b.htm}");
  files[str("b.htm")] = str("b{ssi file a.htm}");
  EXPECT_EQ(run("{ssi file self.htm}"), std::string(template_include_limit, 'x'));
  EXPECT_EQ(request.include_depth, 0);
  EXPECT_EQ(run("{ssi file a.htm}").size(), size_t(template_include_limit));
  // Two includes per level would make 2^10 copies: the page's total bound stops it.
  files[str("twice.htm")] = str("y{ssi file twice.htm}{ssi file twice.htm}");
  EXPECT_EQ(run("{ssi file twice.htm}").size(), size_t(template_include_total));
}

TEST_F(templates, conditions) {
  struct {
    int access;
    char const* name;
    bool expected;
  } const cases[] = {
      {0, "root", true},        {1, "root", false},        {1, "trunks", true},
      {2, "f", true},           {2, "file", true},         {2, "filelog", true},
      {2, "FILE", false},       {2, "filelogs", false},    {2, "linux", true},
      {2, "windows", false},    {2, "", false},            {2, "unknown", false},
      {2, "passedit", true},    {1, "usr_change_watch", true}, {2, "trunks", false},
      {1, "accounts", true},    {2, "accounts", false},    {2, "dialplans", false},
      {0, "dialplans", true},
  };
  for (auto const& c : cases) {
    session.access = c.access;
    EXPECT_EQ(check_condition(request, s(c.name), str()), c.expected) << c.name << c.access;
  }
  store_setting(setting::trunk_dom_admin, "false");
  session.access = 1;
  EXPECT_FALSE(check_condition(request, s("trunks"), str()));
  store_setting(setting::trunk_dom_admin, "");
}

}  // namespace
