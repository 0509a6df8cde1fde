// Regular expressions and rewrite rules: the exact rules that stored dial plans rely on, and
// agreement with PCRE2 where both read a pattern the same way.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/regex.h"

#include "core/log.h"

#include <gtest/gtest.h>
#include <pcre2.h>

#include <string>

namespace {

// Copies by length, not up to a terminator, so a zero byte in a result takes part in the
// comparison. The rule "/5/x\\/" needs this, as its expected text is the two bytes x and 0.
std::string s(str const& v) { return std::string(v.data(), size_t(v.length())); }
str v(std::string const& text) { return str(text.data(), int(text.size())); }

// PCRE2's first match of the pattern, "" when none (or when it is empty).
std::string pcre2_first(std::string const& pattern, std::string const& subject, bool caseless) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.c_str()), pattern.size(),
                                   caseless ? PCRE2_CASELESS : 0, &error, &offset, nullptr);
  // A pattern PCRE2 refuses must not look like "no match", or it would agree by accident with an
  // empty result of regex_find. The marker text makes such a case fail visibly.
  if (!code) return "!bad pattern";
  // Match data made from the pattern has room for its groups, so a successful match returns a
  // count above 0. No match and errors are negative and leave the result empty.
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.c_str()), subject.size(), 0, 0,
                       data, nullptr);
  std::string out;
  if (rc > 0) {
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
    // The first pair of offsets is the start and end of the whole match: "[0-9]+" on "abc123def45"
    // gives 3 and 6, so "123". The vector belongs to the match data, so the text is copied out
    // before that is freed.
    out = subject.substr(ov[0], ov[1] - ov[0]);
  }
  pcre2_match_data_free(data);
  pcre2_code_free(code);
  return out;
}

}  // namespace

// The first byte of a rule is its delimiter, and it splits the rule into pattern, replacement and
// flags. With "!^0([0-9]*)!+1\\1!" on "012", group 1 holds "12" and the replacement gives "+112".
// Without a match the result is empty, not the original text, so a caller can't tell "no match"
// from an empty replacement by the result alone.
TEST(regex, rewrite_rules_follow_the_stored_rules) {
  struct {
    char const* text;
    char const* rule;
    // A std::string and not a C string, because one expected result contains a zero byte.
    std::string expected;
  } const cases[] = {
      {"012", "!^0([0-9]*)!+1\\1!", "+112"},
      {"12", "!^0([0-9]*)!+1\\1!", ""},
      {"abc", "/b/X/", "X"},  // only the replacement, not the text around the match
      {"abc", "/z/X/", ""},
      {"ab123cd45", "[0-9]+", "123"},  // '[' is the delimiter, so the whole rule is the pattern
      {"x/abc/y", "/abc/", "/abc/"},
      {"abc", "/abc/", ""},
      {"ac", "/ab?c/X/", ""},  // the text lacks the literal beginning "ab"
      {"xyz", "/abc|xyz/X/", ""},
      {"ABC", "/[a-z]+/X/i", "X"},  // the case flag affects sets...
      {"ABC", "/abc/X/i", ""},      // ...but not literal characters
      {"ab", "/(a)(b)/\\2\\1/", "ba"},
      {"aab", "/(a)*b/[\\1][\\2]/", "[a][a]"},
      {"ab", "/((a)(b))/\\1,\\2,\\3/", "ab,a,b"},
      {"xa", "/x*(a)/\\1\\2/", "aa"},  // the test of the rest takes group 1
      {"ab", "/(x)?(a)b/\\1\\2/", "aa"},
      {"abxac", "/(a)(b)?c/[\\1][\\2]/", "[a][b]"},  // the b stays from the failed attempt
      {"ac", "/(a)(b)?c/[\\1][\\2]/", "[a][]"},
      {"abcdefghijk", "/^(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)(k)/\\9\\1/", "ia"},
      {"5", "/5/a\\\\b\\0/", "a\\b0"},
      {"5", "/5/x\\/", std::string("x\0", 2)},  // a trailing backslash gives a zero byte
      {"anything", "", ""},
      {"0049301234", "!^00!+!", "+"},
      {"0301234", "!^0([1-9][0-9]*)$!+49\\1!", "+49301234"},
      {"sip:123@x", "!^sip:([0-9]+)@!\\1!", "123"},
  };
  for (auto const& c : cases)
    EXPECT_EQ(s(regex_replace(v(c.text), v(c.rule))), c.expected) << c.rule << " on " << c.text;

  // A backslash and a letter in the replacement stands for a variable if one is bound: \\1 gives
  // "12" and \\x gives "9", so "129". Without variables the backslash is dropped and the letter
  // stays, which gives "12x".
  regex_variables vars;
  vars['x'] = v("9");
  EXPECT_EQ(s(regex_replace_vars(v("12#"), v("!^([0-9]*)#!\\1\\x!"), vars)), "129");
  EXPECT_EQ(s(regex_replace(v("12#"), v("!^([0-9]*)#!\\1\\x!"))), "12x");
}

// regex_find returns the matched text, so an expected "" covers both no match and an empty match.
// "a*" on "baa" gives "aa": the empty match at the first byte does not end the search. "^(a|ab)$"
// on "ab" takes the alternative "a", fails at the end anchor and does not come back for "ab", so
// the order of alternatives matters. "a{,3}" means exactly three, which is why "aa" fails.
TEST(regex, find_follows_the_stored_rules) {
  struct {
    char const* text;
    char const* pattern;
    bool nocase;
    char const* expected;
  } const cases[] = {
      {"xyz", "abc|xyz", false, "xyz"},  // no pre-check for bare patterns
      {"a^", "a^", false, "a^"},         // ^ also matches the byte '^'
      {"ba", "^a", false, ""},
      {"ab", "a$", false, ""},
      {"a$b", "a$b", false, "a$b"},
      {"baa", "a*", false, "aa"},
      {"ab", "^(a|ab)$", false, ""},  // no backtracking into alternatives
      {"ab", "^(ab|a)$", false, "ab"},
      {"b", "[a\\-c]", false, "b"},  // an escaped '-' still forms a range
      {"-", "[a\\-c]", false, ""},
      {"]", "[]a]", false, "]"},
      {"x", "[^]a]", false, "x"},
      {"b", "a*|b", false, "b"},
      {"aab", "(a*)ab", false, ""},
      {"aab", "a*ab", false, "aab"},
      {"xy", "x(a*)y", false, ""},  // an empty group fails
      {"aaaa", "a{,3}", false, "aaa"},
      {"aa", "a{,3}", false, ""},
      {"aaaa", "a{3,1}", false, ""},
      {"aaaa", "a{2,}", false, "aaaa"},
      {"aaaa", "a{1,2}", false, "aa"},
      {"a{x", "a{x", false, "a{x"},  // a '{' without '}' is a literal
      {"+1", "+1", false, "+1"},     // so is a leading '+'
      {"", "^$", false, ""},         // nothing matches the empty text
      {"", "^.*$", false, ""},
      {"ABC", "[a-z]+", true, "ABC"},
      {"ABC", "[a-z]+", false, ""},
      {"a(b", "(b", false, ""},  // an unclosed group matches nothing
      {"a[b", "[b", false, ""},
      {"d", "\\d", false, "d"},  // no class shorthands
      {"Yealink SIP-T46G 28.83", "SIP-T4[0-9]G", true, "SIP-T46G"},
      // A search ignoring case ignores it for single bytes too, not only inside sets.
      {"SNOM 720", "snom", true, "SNOM"},
      {"Snom 720", "snom", false, ""},
      {"yealink SIP-T46G", "SIP-t4.g", true, "SIP-T46G"},
      {"A.B", "a\\.b", true, "A.B"},
      {"POLYCOM", "aastra|polycom", true, "POLYCOM"},
  };
  for (auto const& c : cases)
    EXPECT_EQ(s(regex_find(v(c.text), v(c.pattern), c.nocase)), c.expected)
        << c.pattern << " on " << c.text;
}

// The replacement becomes the whole result, so a pattern needs no trailing ".*" to get rid of the
// rest of the text. In the first case the greedy ".+@" runs up to the "@", group 1 takes "bar."
// and group 2 keeps "example.com".
TEST(regex, naptr_substitutions_of_rfc3403) {
  struct {
    char const* text;
    char const* rule;
    char const* expected;
  } const cases[] = {
      {"urn:cid:199606121851.1@bar.example.com", "!^urn:cid:.+@([^\\.]+\\.)(.*)$!\\2!i",
       "example.com"},
      {"http://www.example.com/foo/bar", "!^http://([^:/?#]*).*$!\\1!i", "www.example.com"},
      {"+4689761234", "!^.*$!sip:information@foo.se!i", "sip:information@foo.se"},
      {"+4689761234", "!^.*$!mailto:information@foo.se!i", "mailto:information@foo.se"},
      {"+15551234567", "!^\\+1(.*)$!sip:\\1@gw.example.com!", "sip:5551234567@gw.example.com"},
  };
  for (auto const& c : cases)
    EXPECT_EQ(s(regex_replace(v(c.text), v(c.rule))), c.expected) << c.rule;
}

// Expected values come from PCRE2 at run time, so a new case needs a pattern that both engines
// read alike. Alternatives that share a beginning must have the longer one first, as in
// "(sips|sip)", because regex_find does not retry a shorter choice where PCRE2 would backtrack.
TEST(regex, agrees_with_pcre2_on_shared_syntax) {
  struct {
    char const* pattern;
    char const* subject;
    bool nocase;
  } const cases[] = {
      {"[0-9]+", "abc123def45", false},
      {"a.c", "xxabcxx", false},
      {"(ab)+", "xababab", false},
      {"x[a-c]*y", "zxabcyz", false},
      {"0(1|2)3", "90239", false},
      {"[^0-9]+", "123abc456", false},
      {"\\+49[0-9]*", "tel:+4930123", false},
      {"[a-z]+@[a-z]+", "mail: al@example.org", false},
      {"b{2,3}", "abbbbc", false},
      {"b{2}", "abbbc", false},
      {"c?d", "abcd", false},
      {"ca?d", "cd", false},
      {"^sip:", "sip:al@x", false},
      {"x$", "abx", false},
      {"(a|b)+c", "zababc", false},
      {"[A-Z][a-z]+", "hello World", false},
      {"[a-z]+", "HeLLo", true},
      {"llo", "HeLLo", true},
      {"snom|aastra", "Aastra 6731i", true},
      {"^[0-9]{3}$", "123", false},
      {"^[0-9]{3}$", "1234", false},
      {"9+", "123", false},
      {"(sips|sip):([^@]+)@", "<sips:bob@host>", false},
  };
  for (auto const& c : cases)
    EXPECT_EQ(s(regex_find(v(c.subject), v(c.pattern), c.nocase)),
              pcre2_first(c.pattern, c.subject, c.nocase))
        << c.pattern << " on " << c.subject;
}

TEST(regex, building_blocks) {
  struct {
    char const* quantifier;
    // 2147483647 is the largest int and serves as "no upper limit". A missing minimum takes the
    // maximum, so "{,3}" is 3 to 3, and a maximum of 0 takes the minimum, so "{2,0}" is 2 to 2.
    // "{3,1}" is passed on unchanged, and no repeat count can satisfy it.
    int minimum, maximum;
  } const bounds[] = {
      {"", 1, 1},      {"*", 0, 2147483647},    {"+", 1, 2147483647}, {"?", 0, 1},
      {"{3}", 3, 3},   {"{2,}", 2, 2147483647}, {"{2,5}", 2, 5},      {"{,3}", 3, 3},
      {"{2,0}", 2, 2}, {"{3,1}", 3, 1},         {"{x}", 0, 0},
  };
  for (auto const& b : bounds) {
    // Both start at -1, which no row expects, so a bound that the function leaves unset fails the
    // comparison.
    int minimum = -1, maximum = -1;
    regex_repeat_bounds(v(b.quantifier), minimum, maximum);
    EXPECT_EQ(minimum, b.minimum) << b.quantifier;
    EXPECT_EQ(maximum, b.maximum) << b.quantifier;
  }
  // The set is passed without its brackets. A '-' at either end has no range to form and stands
  // for itself.
  EXPECT_TRUE(regex_class_matches(v("a-c"), 'b', false));
  EXPECT_FALSE(regex_class_matches(v("a-c"), 'B', false));
  EXPECT_TRUE(regex_class_matches(v("a-c"), 'B', true));
  EXPECT_TRUE(regex_class_matches(v("-a"), '-', false));
  EXPECT_TRUE(regex_class_matches(v("a-"), '-', false));
  EXPECT_TRUE(regex_class_matches(v("\\]"), ']', false));
  EXPECT_EQ(regex_fold_case('Q'), 'q');
  // '[' directly follows 'Z' in ASCII. Folding by setting bit 0x20 without a range check would
  // turn it into '{'.
  EXPECT_EQ(regex_fold_case('['), '[');
}

// The digits are reversed, each followed by a dot, and put before the suffix: "+49 30 12" is read
// as 493012. Blanks and '+' are skipped, even in the middle, while a text with letters gives an
// empty result. An empty number leaves just the suffix.
TEST(regex, enum_domain) {
  EXPECT_EQ(s(enum_domain(v("+49 30 12"), v("e164.arpa"))), "2.1.0.3.9.4.e164.arpa");
  EXPECT_EQ(s(enum_domain(v("1-800-FLOWERS"), v("e164.arpa"))), "");
  EXPECT_EQ(s(enum_domain(v("12+3"), v("x"))), "3.2.1.x");
  EXPECT_EQ(s(enum_domain(v(""), v("x"))), "x");
}

// A pattern or subject that would take exponential time or deep recursion ends as no match.
TEST(regex, pathological_patterns_give_no_match) {
  // The checks below read the log for the message about a pattern given up on, so logging must be
  // up and detailed enough before the first search.
  set_log_up(true);
  set_log_level(5);
  auto last_log = [] {
    // The lock is held while the last entry is copied into a std::string, so the result stays
    // valid after other threads log more. An empty log gives "" because back() needs at least one
    // entry.
    mutex_guard hold(log_mutex);
    return log_entries.empty() ? std::string() : s(log_entries.back().text);
  };
  // Thirty nested stars over 64 letters a, with no b to end on: the ways to share the letters out
  // among the levels grow exponentially, and plain backtracking would try them one after another.
  std::string nested_quantifiers;
  for (int i = 0; i < 30; i++) nested_quantifiers += "(";
  nested_quantifiers += "a*";
  for (int i = 0; i < 30; i++) nested_quantifiers += ")*";
  nested_quantifiers += "b";
  std::string many_stars;
  for (int i = 0; i < 30; i++) many_stars += "a*";
  many_stars += "b";
  // A thousand nested groups around one letter. The subject "a" would fit, so the empty result
  // shows that the depth limit decided, not the text.
  std::string nested_groups = std::string(1000, '(') + "a" + std::string(1000, ')');
  // Five thousand alternatives that fail at their first byte, then one that fits. This is long but
  // linear work, and the limits must let it through.
  std::string alternatives;
  for (int i = 0; i < 5000; i++) alternatives += "x|";
  alternatives += "a";

  std::string as(64, 'a');
  EXPECT_EQ(s(regex_find(v(as), v(nested_quantifiers), false)), "");
  EXPECT_EQ(s(regex_find(v(as), v(many_stars), false)), "");
  // rfind with position 0 tests whether the message starts with this text.
  EXPECT_EQ(last_log().rfind("Regex: pattern a*a*a*", 0), 0u) << last_log();
  EXPECT_EQ(s(regex_find(v("a"), v(nested_groups), false)), "");
  EXPECT_EQ(last_log().rfind("Regex: pattern ((((", 0), 0u) << last_log();
  // The same pattern inside a rule: regex_replace must be bounded too, and it reports the
  // abandoned search as no match.
  EXPECT_EQ(s(regex_replace(v(as), v("!" + many_stars + "!x!"))), "");
  // About a million letters a and no b. Even "a*b" is quadratic here, since a search from each
  // start would run through the rest of the text again.
  std::string long_subject(1 << 20, 'a');
  EXPECT_EQ(s(regex_find(v(long_subject), v("a*b"), false)), "");
  EXPECT_EQ(s(regex_find(v(long_subject), v(".*.*.*c"), false)), "");
  // Long but harmless work still matches.
  EXPECT_EQ(s(regex_find(v(std::string(100000, 'x') + "a"), v("a"), false)), "a");
  EXPECT_EQ(s(regex_find(v("a"), v(alternatives), false)), "a");
}
