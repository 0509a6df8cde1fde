// The CSV dialect: separator detection, and reading and writing the rows that Python's
// csv.writer writes (where the two dialects agree).
#include "core/csv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

// Both helpers copy by length and not up to a terminator, so a NUL byte inside a field would
// survive the conversion.
std::string text(str const& v) { return std::string(v.data(), size_t(v.length())); }
str s(std::string const& t) { return str(t.data(), int32_t(t.size())); }

TEST(csv, detects_the_separator) {
  // The first separator met on the first line wins, so a tab beats the comma and semicolon after
  // it. A line without one, or an empty text, gives the semicolon. After a leading quoted field
  // only the byte right behind the closing quote counts, which is why a space there gives the
  // semicolon although a comma follows.
  struct {
    std::string text;
    char separator;
  } const cases[] = {
      {"name,ext\n1;2", ','},
      {"a\tb,c;d", '\t'},
      {"one\ntwo;three", ';'},
      {"", ';'},
      {"\"a\"\"b\",c", ';'},   // a doubled quote stops the scan at its second quote
      {"\"name\",ext", ','},
      {"\"name\"\text", '\t'},
      {"\"name\" x,y", ';'},
      {"\"na\nme\",x", ';'},
      {"\"a\\\",b\",c", ','},  // a quote after a backslash does not end the field
  };
  for (auto const& c : cases)
    EXPECT_EQ(csv_detect_separator(s(c.text)), c.separator) << c.text;
}

TEST(csv, takes_fields_as_specified) {
  str line = s("\"x\"\"y\";z");
  EXPECT_EQ(text(csv_take_field(line, ';')), "x\"y");
  EXPECT_EQ(text(line), "z");
  // Bytes between the closing quote and the separator are dropped: cd vanishes and only e is left.
  line = s("\"ab\"cd;e");
  EXPECT_EQ(text(csv_take_field(line, ';')), "ab");
  EXPECT_EQ(text(line), "e");
  // Taking the field eats its separator too, so the second take works on an empty line and gives
  // an empty field.
  line = s("last;");
  EXPECT_EQ(text(csv_take_field(line, ';')), "last");
  EXPECT_EQ(text(csv_take_field(line, ';')), "");
  EXPECT_TRUE(line.is_empty());
  // A line break inside quotes belongs to the field; the line ends at the break after c.
  str all = s("\"a\nb\";c\nnext");
  EXPECT_EQ(text(csv_take_line(all)), "\"a\nb\";c");
  EXPECT_EQ(text(all), "next");
}

// Fields are compared by position, so these rows must match what csv_rows.py writes, in the same
// order.
std::vector<std::vector<std::string>> const rows = {
    {"name", "display", "type"},
    {"201", "Alice Smith", "extensions"},
    {"202", "Bob \"the builder\"", "hunts"},
    {"", "", ""},
    {"a;b", "c,d", "e\tf"},
    {" padded ", "x", "multi\nline"},
    {"\"", "\"\"", "end"},
};

TEST(csv, reads_and_writes_what_python_writes) {
  if (!test_support::have_program("python3")) GTEST_SKIP() << "python3 missing";
  std::string dir = test_support::scratch_dir("csv_python");
  struct {
    char const* name;
    char separator;
  } const separators[] = {{"semicolon", ';'}, {"comma", ','}, {"tab", '\t'}};
  for (auto const& sep : separators) {
    std::string path = dir + "/" + sep.name + ".csv";
    ASSERT_EQ(test_support::run_command("python3 " +
                                            test_support::source_path("core/data/csv_rows.py") +
                                            " " + sep.name + " " + path),
              0);
    std::string theirs = test_support::read_file(path);
    str rest = s(theirs);
    EXPECT_EQ(csv_detect_separator(rest), sep.separator) << sep.name;
    std::string ours;
    for (auto const& row : rows) {
      str line = csv_take_line(rest);
      for (size_t i = 0; i < row.size(); i++) {
        EXPECT_EQ(text(csv_take_field(line, sep.separator)), row[i]) << sep.name << " " << i;
        if (i > 0) ours += sep.separator;
        ours += text(csv_quote_field(s(row[i]), sep.separator));
      }
      ours += "\r\n";
    }
    EXPECT_TRUE(rest.is_empty()) << sep.name;
    // Equal bytes mean that the quoting agrees too, not just the field values.
    EXPECT_EQ(ours, theirs) << sep.name;
  }
}

}  // namespace
