// Dial patterns: the documented cases, agreement with fnmatch on the shared syntax, and
// patterns that would make a recursive matcher retry exponentially.
#include "core/wildcard.h"

#include <fnmatch.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {
str v(std::string const& text) { return str(text.data(), int(text.size())); }
}  // namespace

TEST(wildcard, matches_the_documented_cases) {
  // The table fixes these rules: '$' takes exactly one dial character, '%' a run of them that may
  // be empty, and '*' a run of anything. The pattern must cover the whole text, so "12" refuses
  // "123". Inside brackets '^' and the backslash are ordinary members, an unclosed bracket matches
  // nothing, and a backslash ending the pattern adds nothing to match.
  struct {
    char const* pattern;
    char const* text;
    bool expected;
  } const cases[] = {
      {"$$$", "123", true},     {"$$$", "#1*", true},      {"$$$", "+-0", true},
      {"$$$", "12", false},     {"$$$", "12a", false},     {"%", "", true},
      {"%", "123", true},       {"%", "12#45", true},      {"%", "12a", false},
      {"9%", "9", true},        {"9%", "912", true},       {"9%", "91a", false},
      {"*", "", true},          {"*", "any text", true},   {"1*", "1", true},
      {"1*", "1abc", true},     {"1*", "21", false},       {"?", "", false},
      {"??", "ab", true},       {"[1-3]4", "24", true},    {"[1-3]4", "44", false},
      {"[135]", "3", true},     {"[a-]", "a", false},      {"[15-5]", "1", true},    {"[5-51]", "1", false},
      {"[a-a]", "a", false},      {"[a-]", "-", false},
      {"[]", "]", false},       {"[]", "", false},         {"[^1]", "^", true},
      {"[^1]", "1", true},      {"[^1]", "2", false},      {"\\*1", "*1", true},
      {"\\*1", "21", false},    {"\\%", "%", true},        {"\\%", "1", false},
      {"12", "123", false},     {"12", "12", true},        {"", "", true},
      {"", "1", false},         {"[5-5]", "5", false},      {"[5-5]", "4", false},
      {"[9-0]", "5", false},    {"[1-39-0]", "2", true},   {"[0-9]", "", false},
      {"[\\]", "\\", true},     {"[12", "1", false},       {"1\\", "1", true},
      {"1\\", "12", false},     {"%#", "1234#", true},     {"%5", "1234", false},
      {"%*", "12ab", true},     {"*%", "ab12", true},      {"$*$", "1x2", true},
      {"a*b*c", "aXbYc", true}, {"Alice", "alice", false},
  };
  // The matcher takes the text first and the pattern second, the reverse of the table's columns.
  for (auto const& c : cases)
    EXPECT_EQ(wildcard_match(v(c.text), v(c.pattern)), c.expected) << c.pattern << " on " << c.text;
}

TEST(wildcard, agrees_with_fnmatch_on_star_question_and_literals) {
  // A fixed seed repeats the same rounds on each run, so a failure can be reproduced. Both lengths
  // may come out as 0, which covers empty patterns and empty texts.
  std::mt19937 random(20261215);
  char const pattern_chars[] = {'*', '?', '1', '2', 'a'};
  char const text_chars[] = {'1', '2', 'a'};
  for (int round = 0; round < 20000; round++) {
    std::string pattern, text;
    int pattern_length = int(random() % 9), text_length = int(random() % 11);
    for (int i = 0; i < pattern_length; i++) pattern += pattern_chars[random() % 5];
    for (int i = 0; i < text_length; i++) text += text_chars[random() % 3];
    // fnmatch returns 0 for a match.
    bool expected = fnmatch(pattern.c_str(), text.c_str(), 0) == 0;
    ASSERT_EQ(wildcard_match(v(text), v(pattern)), expected) << pattern << " on " << text;
  }
}

// On texts of dial characters only, '%' is the same as '*'.
TEST(wildcard, dial_runs_agree_with_fnmatch_stars_on_numbers) {
  std::mt19937 random(4711);
  char const pattern_chars[] = {'%', '*', '?', '$', '1', '2', '#'};
  char const text_chars[] = {'1', '2', '#'};
  for (int round = 0; round < 20000; round++) {
    std::string pattern, reference, text;
    int pattern_length = int(random() % 9), text_length = int(random() % 11);
    for (int i = 0; i < pattern_length; i++) {
      char c = pattern_chars[random() % 7];
      pattern += c;
      // The pattern "1%$" becomes the reference "1*?". This holds only while text_chars has
      // nothing but dial characters: with an 'a' in the text, '*' would take it and '%' would not.
      reference += c == '%' ? '*' : c == '$' ? '?' : c;
    }
    for (int i = 0; i < text_length; i++) text += text_chars[random() % 3];
    bool expected = fnmatch(reference.c_str(), text.c_str(), 0) == 0;
    ASSERT_EQ(wildcard_match(v(text), v(pattern)), expected) << pattern << " on " << text;
  }
}

TEST(wildcard, many_stars_against_a_long_number_end_at_once) {
  // The final '2' is missing from the number, so a matcher that retried each star at each place
  // would try over seven million ways to put five ones among 64 before giving up.
  std::string number(64, '1');
  EXPECT_FALSE(wildcard_match(v(number), v("*1*1*1*1*1*2")));
  EXPECT_FALSE(wildcard_match(v(number), v("%1%1%1%1%1%1%1%1%2")));
  EXPECT_TRUE(wildcard_match(v(number + "2"), v("*1*1*1*1*1*2")));
  std::string long_pattern;
  for (int i = 0; i < 500; i++) long_pattern += "*1";
  EXPECT_FALSE(wildcard_match(v(std::string(2000, '1')), v(long_pattern + "2")));
  // Without the '2' the pattern needs 500 ones, and the stars take up the other 1500.
  EXPECT_TRUE(wildcard_match(v(std::string(2000, '1')), v(long_pattern)));
}
