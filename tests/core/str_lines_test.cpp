// Lines, fields, words and trimming.

#include <gtest/gtest.h>

#include <string>

#include "core/str.h"

namespace {
std::string s_of(str const& s) { return std::string(s.peek(), static_cast<size_t>(s.length())); }
// Passes the length, so zero bytes in a case would be kept.
str from(std::string const& s) { return str(s.data(), static_cast<int32_t>(s.size())); }
}  // namespace

TEST(str_lines, line_starts_over_every_kind_of_line_end) {
  struct {
    std::string text;
    int n;
    bool fold;
    int start;
  } const cases[] = {
      {"a\r\rb", 1, true, 2},  {"a\r\rb", 2, true, 3},       {"a\r\nb", 1, true, 3},
      {"a\n\rb", 1, true, 3},  {"a\n\nb", 1, true, 2},       {"a\n\nb", 2, true, 3},
      {"abc\r\n", 1, true, 5}, {"a\r\n b\r\nc", 1, true, 7}, {"a\r\n b\r\nc", 1, false, 3},
      {"a\n b", 1, true, 2},   {"a\n\r b", 1, true, 3},      {"a\r b", 1, true, 2},
      {"abc", 0, true, 0},     {"abc", -3, true, 0},         {"a\r\n\tb\r\n\r\nc", 2, true, 9},
  };
  for (auto const& c : cases)
    EXPECT_EQ(from(c.text).line_start(c.n, c.fold), c.start) << c.text << " n=" << c.n;
}

TEST(str_lines, lines_fold_only_after_crlf) {
  str crlf = from("A: 1\r\n 2\r\nB: 3");
  EXPECT_EQ(s_of(crlf.line(0)), "A: 1\r\n 2");
  EXPECT_EQ(s_of(crlf.line(1)), "B: 3");
  EXPECT_TRUE(crlf.line(2).is_empty());
  str lf = from("A: 1\n 2\nB: 3");
  EXPECT_EQ(s_of(lf.line(0)), "A: 1");
  EXPECT_EQ(s_of(lf.line(1)), " 2");
  str empty_line = from("a\r\rb");
  EXPECT_EQ(s_of(empty_line.line(1)), "");
  // The end of a line is the position of its first line-end byte, so the line's text excludes it.
  EXPECT_EQ(empty_line.line_end(0, true), 1);
}

// pop_line cuts the first line and one line end off the front. An empty result means a blank line
// or no text left, so a loop must test the text itself before the call.
TEST(str_lines, pop_line_takes_lines_one_by_one) {
  str t = from("abc\r\n");
  EXPECT_EQ(s_of(t.pop_line()), "abc");
  EXPECT_TRUE(t.is_empty());
  // Text that is used up lets go of its block instead of keeping an empty view of it.
  EXPECT_EQ(t.block, nullptr);

  str u = from("abc\r\ndef");
  EXPECT_EQ(s_of(u.pop_line()), "abc");
  EXPECT_EQ(s_of(u), "def");
  EXPECT_EQ(s_of(u.pop_line()), "def");
  EXPECT_TRUE(u.is_empty());
  EXPECT_TRUE(u.pop_line().is_empty());

  str folded = from("S: a\r\n b\r\nT: c\n\n");
  EXPECT_EQ(s_of(folded.pop_line()), "S: a\r\n b");
  EXPECT_EQ(s_of(folded.pop_line()), "T: c");
  // One line end goes with each line, so the second LF stays behind as a blank line of its own.
  EXPECT_EQ(s_of(folded), "\n");
  EXPECT_EQ(s_of(folded.pop_line()), "");
}

// A run of separators counts as one and leading ones are skipped, so field 0 of ",,a,,b" is "a". A
// line end cuts a field short but does not separate fields: in "a b\r\nc d", split at blanks,
// field 1 is "b" and field 2 is "d", so "c" is passed over. field_rest runs on past line ends to
// the end of the text.
TEST(str_lines, fields_split_at_one_separator) {
  struct {
    std::string text;
    int n;
    char sep;
    char const* field;
    char const* rest;
  } const cases[] = {
      {",,a,,b", 1, ',', "b", "b"},
      {",,a,,b", 0, ',', "a", "a,,b"},
      {",,a,,b", 2, ',', "", ""},
      {"Content-Length: 5\r\n", 0, ':', "Content-Length", "Content-Length: 5\r\n"},
      {"Content-Length: 5\r\n", 1, ':', " 5", " 5\r\n"},
      {"a b\r\nc d", 1, ' ', "b", "b\r\nc d"},
      {"a b\r\nc d", 2, ' ', "d", "d"},
      {"", 0, ',', "", ""},
      {",,,", 0, ',', "", ""},
      {"a,\r\n", 1, ',', "", "\r\n"},
  };
  for (auto const& c : cases) {
    str t = from(c.text);
    EXPECT_EQ(s_of(t.field(c.n, c.sep)), c.field) << c.text << " " << c.n;
    EXPECT_EQ(s_of(t.field_rest(c.n, c.sep)), c.rest) << c.text << " " << c.n;
  }
  // An empty field that starts at a line end still shares the block.
  str t = from("a,\r\n");
  EXPECT_EQ(t.field(1, ',').block, t.block);
}

TEST(str_lines, words_split_at_a_set) {
  str t = from("\tx  y\n");
  EXPECT_EQ(s_of(t.word(0, str::lws)), "x");
  EXPECT_EQ(s_of(t.word(1, str::lws)), "y");
  EXPECT_TRUE(t.word(2, str::lws).is_empty());
  // word stops at the next byte of the set, while word_rest keeps what follows, here the LF.
  EXPECT_EQ(s_of(t.word_rest(1, str::lws)), "y\n");
  str crlf = from("a\r\nb");
  EXPECT_EQ(s_of(crlf.word(0, str::space)), "a\r\nb");  // CR and LF end words only in the set
  EXPECT_EQ(s_of(from("a;b,c").word(2, str(";,"))), "c");
}

TEST(str_lines, trimming_sets_and_bytes) {
  // Text trimmed to nothing has no block at all, the same state as a default str.
  EXPECT_EQ(from("   ").trim(str::lws).block, nullptr);
  EXPECT_EQ(s_of(from("  a b \t").trim(str::lws)), "a b");
  EXPECT_EQ(s_of(from("xxaxx").trim_char('x')), "a");
  EXPECT_EQ(from("xxx").trim_char('x').block, nullptr);
  EXPECT_EQ(s_of(from("xxaxx").trim_left_char('x')), "axx");
  // An empty set contains no byte, so nothing is trimmed.
  EXPECT_EQ(s_of(from(" a ").trim(str())), " a ");
  EXPECT_EQ(s_of(from(" a ").trim_left(str::lws)), "a ");
  EXPECT_EQ(s_of(from(" a ").trim_right(str::lws)), " a");
  EXPECT_TRUE(str().trim(str::lws).is_empty());
}

// The earlier of CR and LF wins, whichever it is, and without either the result is the end of the
// range. Positions 255 and 256 lie on both sides of a 256-byte boundary, and 999 is the last byte.
TEST(str_lines, line_breaks_are_found_across_long_stretches_of_text) {
  struct {
    int cr, lf, want;  // positions in a 1,000-byte text (-1: absent)
  } const cases[] = {
      {300, 600, 300}, {600, 300, 300}, {-1, 300, 300}, {300, -1, 300},
      {255, 256, 255}, {256, 255, 255}, {-1, -1, 1000}, {999, -1, 999},
  };
  for (auto const& c : cases) {
    std::string text(1000, 'a');
    if (c.cr >= 0) text[size_t(c.cr)] = '\r';
    if (c.lf >= 0) text[size_t(c.lf)] = '\n';
    EXPECT_EQ(find_line_break(text.data(), 0, 1000), c.want) << c.cr << " " << c.lf;
    // An empty range gives its end and must not read the byte there.
    EXPECT_EQ(find_line_break(text.data(), 1000, 1000), 1000);
  }
  // Lines ended by CR alone are counted as lines too.
  EXPECT_EQ(from(std::string(5000, 'x') + "\ry\rz").line_start(2, false), 5003);
}
