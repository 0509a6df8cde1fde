// The translation dictionary: the file format, the six fallback steps, the empty marker, later
// lines winning, letter case, and lookups that neither grow nor collide.
#include "web/templates/dictionary.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "core/setting_values.h"
#include "store/settings.h"
#include "support/test_support.h"

namespace {

std::string text(str const& v) { return std::string(v.data(), size_t(v.length())); }
str s(std::string const& t) { return str(t.data(), int32_t(t.size())); }

class dictionary_file : public ::testing::Test {
public:
  static void SetUpTestSuite() {
    ASSERT_EQ(chdir(test_support::scratch_dir("dictionary").c_str()), 0);
    load_settings();
  }
  std::string find(char const* section, char const* item, char const* language) {
    return text(dictionary_lookup(s(section), s(item), s(language)));
  }
};

char const* const sample =
    "Section\tItem\ten\tde\n"
    "\tshared\tShared\tGeteilt\n"
    "\tonly_en\tEnglish only\t\n"
    "menu\tusers\tUsers\tBenutzer\n"
    "page.htm\ttitle\tTitle\tTitel\n"
    "\tblank_de\tSomething\t{}\n"
    "\tdup\tfirst\tzuerst\n"
    "\tdup\tsecond\n"
    "other.htm\t\tignored\tignoriert\n"
    "\tin_other\t\"quoted\ttab \"\"x\"\"\"\tanders\n";

TEST_F(dictionary_file, falls_back_in_six_steps) {
  load_dictionary_text(s(sample));
  struct {
    char const *section, *item, *language, *expected;
  } const cases[] = {
      {"page.htm", "title", "de", "Titel"},            // 1: the triple
      {"page.htm", "shared", "de", "Geteilt"},         // 2: the section-less entry
      {"x.htm", "menu#users", "de", "Benutzer"},       // 3: section written inside the item
      {"page.htm", "only_en", "de", "English only"},   // 4 and 5: English
      {"x.htm", "menu#users", "fr", "Users"},          // 6: the inner section in English
      {"x.htm", "nothing", "de", ""},                  // 7: nothing
      {"PAGE.HTM", "TITLE", "DE", "Titel"},            // letter case does not matter
      {"page.htm", "blank_de", "de", ""},              // "{}": empty, no English fallback
      {"page.htm", "blank_de", "en", "Something"},
      {"page.htm", "dup", "en", "second"},             // the later line wins
      {"page.htm", "dup", "de", "zuerst"},             // an empty text stores nothing
      {"other.htm", "in_other", "en", "quoted\ttab \"x\""},
  };
  for (auto const& c : cases)
    EXPECT_EQ(find(c.section, c.item, c.language), c.expected)
        << c.section << " " << c.item << " " << c.language;
  EXPECT_EQ(text(get_setting(setting::languages_web)), "en de");
}

TEST_F(dictionary_file, section_less_entries_serve_every_section) {
  load_dictionary_text(s("T1\tT2\ten\tde\n\tcommon\tCommon\tGemeinsam\npage.htm\tx\tX\t\n"));
  EXPECT_EQ(find("any.htm", "common", "de"), "Gemeinsam");
  EXPECT_EQ(find("page.htm", "common", "de"), "Gemeinsam");
  EXPECT_EQ(find("page.htm", "x", "de"), "X");
}

TEST_F(dictionary_file, an_empty_header_field_shifts_the_texts) {
  load_dictionary_text(s("T1\tT2\ten\t\tde\n\titem\tone\ttwo\tthree\n"));
  EXPECT_EQ(text(get_setting(setting::languages_web)), "en de");
  EXPECT_EQ(find("", "item", "en"), "one");
  EXPECT_EQ(find("", "item", "de"), "two");
}

// Keys used to be packed into 10-bit numbers per word: past 1,024 items two triples shared an
// entry, and every lookup of an unknown word grew the maps for good.
TEST_F(dictionary_file, thousands_of_items_stay_apart) {
  std::string file = "T1\tT2\ten\n";
  for (int i = 0; i < 3000; i++) file += "\titem" + std::to_string(i) + "\ttext" + std::to_string(i) + "\n";
  load_dictionary_text(s(file));
  size_t size = dictionary_size();
  EXPECT_EQ(size, 3000u);
  for (int i = 0; i < 3000; i += 7)
    EXPECT_EQ(find("any", ("item" + std::to_string(i)).c_str(), "en"), "text" + std::to_string(i));
  for (int i = 0; i < 2000; i++) (void)find("sec", ("unknown" + std::to_string(i)).c_str(), "xx");
  EXPECT_EQ(dictionary_size(), size);
}

TEST_F(dictionary_file, session_language) {
  load_dictionary_text(s(sample));
  template_request r;
  EXPECT_EQ(text(translate_for_session(r, s("page.htm"), s("title"))), "Title");
  web_session session;
  r.page_session = &session;
  EXPECT_EQ(text(translate_for_session(r, s("page.htm"), s("title"))), "Title");
  EXPECT_EQ(session.vars.count(str("langsel")), 1u);  // read by subscript
  session.vars[str("langsel")] = str("de");
  EXPECT_EQ(text(translate_for_session(r, s("page.htm"), s("title"))), "Titel");
  EXPECT_EQ(text(dictionary_translate(s("page.htm"), s("title"), str())), "Title");
}

}  // namespace
