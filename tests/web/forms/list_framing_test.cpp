// List framing: rows and their classes, the icon placeholders, row templates, the filter, and
// level_db_text checked against the decibel table and its interpolation rebuilt in python3.
#include "web/forms/list_framing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>

#include "store/settings.h"
#include "support/test_support.h"

namespace {

// Checks the helpers that build list output: joining keyed cells into table rows, replacing the
// icon placeholders, filling a row template, filtering by text and writing a level as decibels.
// Most tests are tables of input and exact output. The decibel test instead has python3 compute
// the table and the interpolation and compares both with the C++ side. The settings are loaded
// once for the whole suite, so a test that changes one has to put it back.
std::string text(str const& v) { return std::string(v.data(), size_t(v.length())); }
str s(std::string const& t) { return str(t.data(), int32_t(t.size())); }

class list_framing : public ::testing::Test {
public:
  // The change of directory comes first, so that the settings are loaded, and decibels.py is later
  // written, in the scratch directory and not where the tests were started.
  static void SetUpTestSuite() {
    ASSERT_EQ(chdir(test_support::scratch_dir("list_framing").c_str()), 0);
    load_settings();
  }
};

TEST_F(list_framing, rows_alternate_in_key_order) {
  // Inserted out of order on purpose: the output follows the keys a, b, c. Without alternation all
  // rows get the class dual_row2.
  row_map rows{{"b", "<td>2</td>"}, {"a", "<td>1</td>"}, {"c", "<td>3</td>"}};
  struct {
    bool alternate;
    char const* out;
  } const cases[] = {
      {true,
       "<tr class=\"dual_row1\"><td>1</td></tr>\r\n<tr class=\"dual_row2\"><td>2</td></tr>\r\n"
       "<tr class=\"dual_row1\"><td>3</td></tr>\r\n"},
      {false,
       "<tr class=\"dual_row2\"><td>1</td></tr>\r\n<tr class=\"dual_row2\"><td>2</td></tr>\r\n"
       "<tr class=\"dual_row2\"><td>3</td></tr>\r\n"},
  };
  for (auto const& c : cases) EXPECT_EQ(text(html_table_rows(rows, c.alternate)), c.out);
  EXPECT_EQ(text(html_table_rows(row_map(), true)), "");
}

TEST_F(list_framing, icon_placeholders) {
  // Here "$$" is no escape: in "$$e" the first dollar stays and "$e" is replaced, giving "$x$ey".
  // An unknown "$x" and a dollar at the end stay as they are, unlike in the row templates below.
  struct {
    char const* edit;
    char const* cells;
    char const* out;
  } const cases[] = {
      {"img/edit_trans.gif", "<img src=\"$e\"><img src=\"$e\"><img src=\"$d\"><img src=\"$c\">",
       "<img src=\"img/edit_trans.gif\"><img src=\"img/edit_trans.gif\">"
       "<img src=\"img/delete_trans.gif\"><img src=\"img/copy_trans.gif\">"},
      {"x$ey", "$e|$$e|$x|$", "x$ey|$x$ey|$x|$"},  // inserted text is not expanded again
      {"to$d", "$e", "toimg/delete_trans.gif"},     // a later pass sees what an earlier inserted
  };
  for (auto const& c : cases) {
    ASSERT_TRUE(set_setting(setting::html_edit_transparent, c.edit, false));
    EXPECT_EQ(text(html_table_rows({{"k", s(c.cells)}}, false)),
              std::string("<tr class=\"dual_row2\">") + c.out + "</tr>\r\n")
        << c.cells;
  }
  // Puts the icon path back, since the setting outlives this test.
  ASSERT_TRUE(set_setting(setting::html_edit_transparent, "img/edit_trans.gif", false));
}

TEST_F(list_framing, row_templates) {
  // "$$" gives one dollar, while an unknown placeholder and a lone dollar at the end vanish. In
  // "$$1" the scan has passed both dollars when it reaches the 1, so the result is the text "$1"
  // and not the first value.
  struct {
    char const* in;
    char const* out;
  } const cases[] = {
      {"<a href=\"?id=$1\">$2</a> $$ $x end$", "<a href=\"?id=7\">Main</a> $  end"},
      {"$1$1$2", "77Main"},
      {"no placeholders", "no placeholders"},
      {"$", ""},
      {"", ""},
      {"$$1", "$1"},
  };
  for (auto const& c : cases) EXPECT_EQ(text(fill_row_template(c.in, "7", "Main")), c.out) << c.in;
  // Inserted values are not scanned.
  EXPECT_EQ(text(fill_row_template("$1", "$2", "x")), "$2");
}

TEST_F(list_framing, filters_lower_the_field_only) {
  // Callers must pass the filter in lower case: "Smi" is compared with "john smith" and does not
  // match. An empty filter matches any field, even an empty one.
  struct {
    char const* filter;
    char const* field;
    bool match;
  } const cases[] = {
      {"", "anything", true}, {"", "", true},      {"smi", "John SMITH", true},
      {"Smi", "John Smith", false}, {"xyz", "John", false}, {"a", "", false},
  };
  for (auto const& c : cases) EXPECT_EQ(matches_filter(c.filter, c.field), c.match) << c.filter;
}

TEST_F(list_framing, decibel_levels_follow_python) {
  // The table from its definition and the interpolation, computed independently by python3.
  char const* script =
      "import math\n"
      "t=[round(20000*math.log10(32768))]+[round(20000*math.log10(256/k)) for k in range(1,257)]\n"
      "print(' '.join(map(str,t)))\n"
      "def tz(a,b):\n"
      "  q=abs(a)//abs(b)\n"
      "  return q if (a<0)==(b<0) else -q\n"
      "for L in range(-20,4101):\n"
      "  if L<=-16: v=t[0]//100\n"
      "  elif L>=4096: v=0\n"
      "  else:\n"
      "    b=tz(L,16); f=L-16*b\n"
      "    v=tz(t[b]*(16-f)+t[b+1]*f,1600)\n"
      "  a=abs(v)\n"
      "  print(L, (' (-%d.%d)' if v>0 else ' (%d.%d)') % (a//10, a%10))\n";
  FILE* f = std::fopen("decibels.py", "w");
  std::fputs(script, f);
  // Closing flushes the script to disk before python3 reads it.
  std::fclose(f);
  FILE* p = ::popen("python3 decibels.py", "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  // Reached after the output was read to its end; a failing script shows up here as a non-zero
  // status.
  ASSERT_EQ(::pclose(p), 0);
  std::istringstream lines(out);
  std::string line;
  std::getline(lines, line);
  std::istringstream table(line);
  // The entries are thousandths of a decibel: entry 128 is 20000 * log10(2), rounded to 6021.
  // Entry 0 stands apart, as the formula has no value for 0.
  for (int k = 0; k < 257; k++) {
    int32_t v = 0;
    table >> v;
    ASSERT_EQ(decibel_table[k], v) << "entry " << k;
  }
  int checked = 0;
  while (std::getline(lines, line)) {
    size_t blank = line.find(' ');
    int level = std::stoi(line.substr(0, blank));
    // The line is split at its first blank. print adds that one, so the blank in front of the
    // parenthesis stays in the expected text. For 2048 the table index is 128 with no remainder,
    // and 6021 * 16 / 1600 cuts to 60, written as " (-6.0)".
    EXPECT_EQ(text(level_db_text(str(level, 0))), line.substr(blank + 1)) << level;
    checked++;
    // At multiples of 16 the interpolation is the table entry itself: within a tenth of the
    // exact 20 log10 of the level.
    if (level > 0 && level < 4096 && level % 16 == 0) {
      double exact = 20 * std::log10(4096.0 / level);
      double shown = std::fabs(std::stod(line.substr(line.find('(') + 1)));
      EXPECT_NEAR(shown, exact, 0.1) << level;
    }
  }
  // Levels -20 to 4100 make 4121 lines, so output that was cut short cannot pass.
  EXPECT_EQ(checked, 4121);
  // Level 1 lies between entries 0 and 1: (90309 * 15 + 48165) / 1600 cuts to 876, shown as -87.6.
  // Text that is no number reads as 0, and empty text stays empty.
  struct {
    char const* in;
    char const* out;
  } const named[] = {{"", ""},           {"4096", " (0.0)"},   {"5000", " (0.0)"},
                     {"2048", " (-6.0)"}, {"16", " (-48.1)"},  {"1", " (-87.6)"},
                     {"0", " (-90.3)"},  {"abc", " (-90.3)"}, {"-100", " (-90.3)"}};
  for (auto const& c : named) EXPECT_EQ(text(level_db_text(c.in)), c.out) << c.in;
}

}  // namespace
