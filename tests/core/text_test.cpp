// Text utilities: splitting, joining, random texts, number increments, folding and wrapping.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/log.h"
#include "core/text.h"

namespace {
std::string s_of(str const& s) { return std::string(s.peek(), static_cast<size_t>(s.length())); }
str from(std::string const& s) { return str(s.data(), static_cast<int32_t>(s.size())); }
}  // namespace

TEST(text, split_and_join) {
  // Empty pieces are dropped wherever they stand: at the start, between two separators and at the
  // end.
  auto list = split_to_list(from(",a,,b,"), ',');
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(s_of(list[0]), "a");
  EXPECT_EQ(s_of(list[1]), "b");
  auto set = split_to_set(from("b a b"), ' ');
  ASSERT_EQ(set.size(), 2u);
  // The set keeps one of the two "b" and is ordered, so "a" comes first although it was second in
  // the text.
  EXPECT_EQ(s_of(*set.begin()), "a");
  EXPECT_TRUE(split_to_list(from(",,,"), ',').empty());
  EXPECT_TRUE(split_to_list(str(), ',').empty());
  // An empty item in the middle still gets its separator, which gives two blanks, but an empty
  // first item leaves none in front of "a".
  EXPECT_EQ(s_of(join_list({str("a"), str(), str("b")})), "a  b");
  EXPECT_EQ(s_of(join_list({str(), str("a")})), "a");
  EXPECT_EQ(s_of(join_set(set)), "a b");
  EXPECT_TRUE(join_list({}).is_empty());
}

TEST(text, random_values_are_well_formed_and_vary) {
  str t = random_text(8);
  ASSERT_EQ(t.length(), 8);
  for (int i = 0; i < 8; i++) {
    int c = t.char_at(i);
    EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) << c;
  }
  EXPECT_TRUE(random_text(0).is_empty());
  EXPECT_TRUE(random_bytes(-1).is_empty());
  EXPECT_EQ(random_bytes(33).length(), 33);
  std::set<std::string> seen;
  for (int i = 0; i < 100; i++) seen.insert(s_of(random_text(16)));
  EXPECT_EQ(seen.size(), 100u);
  // Every character shows up over many draws (no stuck or biased generator).
  std::set<char> chars;
  str many = random_text(4000);
  for (int i = 0; i < many.length(); i++) chars.insert(static_cast<char>(many.char_at(i)));
  // 10 digits and 26 letters make 36. Over 4000 draws each is expected about 111 times, so a
  // missing one is no accident.
  EXPECT_EQ(chars.size(), 36u);
  int high = 0;
  for (int i = 0; i < 1000; i++) {
    int v = random_number();
    ASSERT_GE(v, 0);
    // 0x40000000 is half of the range of a non-negative 32-bit int, so about 500 of 1000 draws
    // should lie above it. The limits of 300 and 700 are wide enough that chance does not fail the
    // test.
    if (v > 0x40000000) high++;
  }
  EXPECT_GT(high, 300);
  EXPECT_LT(high, 700);
}

// Draws of every size, short ones from the thread's pool across its refills and long ones from
// the kernel: no draw repeats another, none comes out zeroed, and byte values spread.
TEST(text, random_bytes_never_repeat_across_sizes) {
  std::set<std::string> seen;
  std::set<unsigned char> values;
  int draws = 0;
  for (int32_t n : {16, 32, 100, 255, 256, 300, 1, 7}) {
    for (int i = 0; i < 60; i++) {
      str b = random_bytes(n);
      ASSERT_EQ(b.length(), n);
      bool all_zero = true;
      for (int j = 0; j < n; j++) {
        all_zero = all_zero && b.char_at(j) == 0;
        values.insert(static_cast<unsigned char>(b.char_at(j)));
      }
      // Draws of 1 and 7 bytes are left out because a single byte can rightly repeat or be zero.
      // The six larger sizes give 6 * 60 = 360 draws to compare.
      if (n >= 16) {
        EXPECT_FALSE(all_zero) << n;
        seen.insert(s_of(b));
        draws++;
      }
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(draws));
  EXPECT_GT(values.size(), 250u);
}

TEST(text, increments_number_texts) {
  struct {
    char const* in;
    char const* out;
  } const cases[] = {
      {"199", "200"}, {"99", "100"}, {"", "1"},   {"x19", "x20"}, {"x9", "x9"},
      {"abc", "abc"}, {"0", "1"},    {"9", "10"}, {"a9", "a9"},   {"2353687637", "2353687638"}};
  // Carrying stays within the digits at the end: "x19" becomes "x20", but "x9" would need one more
  // digit after a letter and comes back unchanged. Only a text made wholly of digits grows, as
  // "99" to "100"; an empty one counts as zero.
  for (auto const& c : cases) EXPECT_EQ(s_of(increment_number_text(str(c.in))), c.out) << c.in;
  str original("199");
  str copy(original);
  // copy and original start out on the same value, so an increment written in place would show up
  // in original.
  str r = increment_number_text(copy);
  EXPECT_EQ(s_of(original), "199");
}

TEST(text, folds_long_lines) {
  std::string letters(70, 'x');
  EXPECT_EQ(s_of(fold_long_lines(from(letters), 60)),
            std::string(60, 'x') + "\r\n  " + std::string(10, 'x'));
  std::string words = std::string(50, 'a') + " " + std::string(20, 'b');
  EXPECT_EQ(s_of(fold_long_lines(from(words), 60)),
            std::string(50, 'a') + "\r\n  " + std::string(20, 'b'));
  EXPECT_EQ(s_of(fold_long_lines(from(std::string(60, 'y')), 60)), std::string(60, 'y'));
  // The two blanks of the indent count towards the width: at 3, the first line takes "abc" and
  // each later one has room for a single letter.
  EXPECT_EQ(s_of(fold_long_lines(from("abcdef"), 1)), "abc\r\n  d\r\n  e\r\n  f");  // taken as 3
}

TEST(text, wraps_mail_text) {
  // "- aaa bbb" is 9 wide and " ccc" would make it 13, so the line breaks there. The next line is
  // indented by two to stand under the text after the list mark.
  EXPECT_EQ(s_of(wrap_text(from("- aaa bbb ccc"), 10)), "- aaa bbb\r\n  ccc\r\n");
  std::string word(20, 'w');
  EXPECT_EQ(s_of(wrap_text(from(word), 10)), word + "\r\n");
  EXPECT_EQ(s_of(wrap_text(from("  ab cd ef gh"), 8)), "  ab cd\r\n  ef gh\r\n");
  EXPECT_EQ(s_of(wrap_text(from("a\n\n   \nb"), 10)), "a\r\n\r\n\r\nb\r\n");
  // CR LF and a blank continue the line: the blank line joins the empty one before it.
  EXPECT_EQ(s_of(wrap_text(from("a\r\n\r\n   \r\nb"), 10)), "a\r\n\r\nb\r\n");
  EXPECT_EQ(s_of(wrap_text(from("o one two"), 6)), "o one\r\n  two\r\n");
}

TEST(text, start_and_trailing_slash) {
  EXPECT_EQ(text_start(from("\r\n\r\nINVITE")), 4);
  // The length of 4 keeps the leading zero byte, which is skipped like the tab and the blank.
  EXPECT_EQ(text_start(from(std::string("\0\t x", 4))), 3);
  EXPECT_EQ(text_start(from(" \r\n")), 3);
  EXPECT_EQ(s_of(strip_trailing_slash(str("a/b/"))), "a/b");
  EXPECT_EQ(s_of(strip_trailing_slash(str("a\\"))), "a");
  // Only one slash is taken off, so a doubled one leaves the other behind.
  EXPECT_EQ(s_of(strip_trailing_slash(str("a//"))), "a/");
  EXPECT_EQ(s_of(strip_trailing_slash(str("ab"))), "ab");
  EXPECT_TRUE(strip_trailing_slash(str("/")).is_empty());
}

TEST(text, wrap_logs_a_word_that_cannot_be_broken) {
  set_log_up(true);
  set_log_level(9);
  set_log_category(log_general, true);
  std::string word(20, 'w');
  EXPECT_EQ(s_of(wrap_text(from(word + " end"), 10)), word + "\r\nend\r\n");
  bool found = false;
  // Other code may have logged too, so the entries are searched for the message, under the mutex
  // that guards them.
  log_mutex.lock();
  for (auto const& e : log_entries)
    if (s_of(e.text) == "Warning: Line break for " + word + " end was not possible" && e.level == 9)
      found = true;
  log_mutex.unlock();
  set_log_up(false);
  EXPECT_TRUE(found);
}
