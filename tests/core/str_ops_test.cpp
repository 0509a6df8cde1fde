// Everyday operations of `str`: tables of cases, then randomized runs against std::string.

#include <gtest/gtest.h>
#include <limits.h>

#include <random>
#include <string>
#include <vector>

#include "core/str.h"

namespace {

std::string s_of(str const& s) { return std::string(s.peek(), static_cast<size_t>(s.length())); }
str from(std::string const& s) { return str(s.data(), static_cast<int32_t>(s.size())); }

}  // namespace

// Null, "" and lengths of zero or less give an empty str. The type of the second argument picks
// the meaning: ('x', 3) repeats a byte three times, ('a', 'b') is a text of two bytes.
TEST(str_ops, construction_from_c_strings_and_buffers) {
  str a(static_cast<char const*>(nullptr));
  str b("");
  EXPECT_EQ(a.block, nullptr);
  EXPECT_EQ(b.block, nullptr);
  // With a length given, a zero byte is content and not an end.
  EXPECT_EQ(s_of(str("a\0b", 3)), std::string("a\0b", 3));
  EXPECT_TRUE(str("abc", 0).is_empty());
  EXPECT_TRUE(str("abc", -4).is_empty());
  EXPECT_EQ(s_of(str('x', 3)), "xxx");
  EXPECT_EQ(s_of(str(static_cast<unsigned char>(0xE9), 2)), "\xE9\xE9");
  EXPECT_TRUE(str('x', 0).is_empty());
  EXPECT_EQ(s_of(str('a', 'b')), "ab");
  EXPECT_EQ(s_of(str('a', 'b', 'c')), "abc");
  EXPECT_EQ(s_of(str(static_cast<char>(127), 0, 0, 1)), std::string("\x7f\0\0\x01", 4));
}

// The width counts the sign: -42 at width 5 is "-0042". It pads but doesn't cut, so 123456 at
// width 3 stays whole. Padding goes up to ten digits; 7 at width 11 is past that and comes out as
// plain "7", while -7 at width 11 is a sign and ten digits.
TEST(str_ops, number_texts_with_width) {
  struct {
    int value, width;
    char const* text;
  } const cases[] = {
      {0, 0, "0"},
      {42, 5, "00042"},
      {-42, 5, "-0042"},
      {123456, 3, "123456"},
      {7, 11, "7"},
      {-5, 3, "-05"},
      {5, 3, "005"},
      {INT_MIN, 0, "-2147483648"},
      {INT_MAX, 0, "2147483647"},
      {7, 10, "0000000007"},
      {-7, 11, "-0000000007"},
      {12345, 0, "12345"},
      {0, 4, "0000"},
      {0, -3, "0"},
  };
  for (auto const& c : cases)
    EXPECT_EQ(s_of(str(c.value, c.width)), c.text) << c.value << "/" << c.width;
  EXPECT_EQ(s_of(str(4294967295u, 0)), "4294967295");
  EXPECT_EQ(s_of(str(7u, 3)), "007");
}

// to_int skips leading blanks and stops at the first byte that is no digit, so "12abc" is 12.
// is_number is stricter: blanks around the number are allowed, but a leading '+' or trailing text
// is not. Overflow wraps and still counts as a number: 4294967297 is 2^32 + 1 and reads as 1. A
// negative text gives 0 as unsigned.
TEST(str_ops, parses_numbers_as_documented) {
  struct {
    char const* text;
    int as_int;
    unsigned as_unsigned;
    bool is_number;
  } const cases[] = {
      {"", 0, 0, false},
      {"abc", 0, 0, false},
      {"-", 0, 0, false},
      {"\t-15x", -15, 0, false},
      {"4294967297", 1, 1, true},
      {"12abc", 12, 12, false},
      {" 42 ", 42, 42, true},
      {"+-7", -7, 0, false},
      {"-+7", 0, 0, false},
      {"-12", -12, 0, true},
      {"007", 7, 7, true},
      {"+5", 5, 5, false},
      {"1 2", 1, 1, false},
      {"--1", 0, 0, false},
      {"5-", 5, 5, false},
      {"1.5", 1, 1, false},
      {"-2147483648", INT_MIN, 0, true},
  };
  for (auto const& c : cases) {
    str s(c.text);
    EXPECT_EQ(s.to_int(), c.as_int) << c.text;
    EXPECT_EQ(s.to_unsigned(), c.as_unsigned) << c.text;
    EXPECT_EQ(s.is_number(), c.is_number) << c.text;
  }
}

// A negative offset uses up part of the count: (-1, 3) leaves 2 bytes from the start, "he". A
// negative count means up to the end, so (-2, 1), whose count becomes -1, returns the whole text.
TEST(str_ops, substrings_clip_as_documented) {
  str h("hello");
  struct {
    int offset, count;
    char const* text;
  } const cases[] = {{1, 3, "ell"},    {3, 10, "lo"}, {5, 1, ""},     {-1, 3, "he"},
                     {-2, 1, "hello"}, {0, 0, ""},    {2, -1, "llo"}, {9, 2, ""}};
  for (auto const& c : cases)
    EXPECT_EQ(s_of(h.substr(c.offset, c.count)), c.text) << c.offset << "," << c.count;
  EXPECT_EQ(h.substr(5, 1).block, nullptr);
  EXPECT_EQ(s_of(h.right(2)), "lo");
  EXPECT_EQ(s_of(h.right(9)), "hello");
  EXPECT_TRUE(h.right(0).is_empty());
  EXPECT_EQ(s_of(h.left(-1)), "hello");
  EXPECT_EQ(s_of(h.substr_from(-3)), "hello");
  // Positions outside the text read as 0, so a caller that may hold zero bytes must check the
  // length to tell the two apart.
  EXPECT_EQ(h.char_at(-1), 0);
  EXPECT_EQ(h.char_at(5), 0);
  // Bytes come back as 0 to 255; a signed char would give -1 here.
  EXPECT_EQ(str("\xFF").char_at(0), 255);
}

TEST(str_ops, find_and_sets) {
  EXPECT_EQ(str("hello").find(str("lo")), 3);
  // An empty needle is found at 0 in a text that has bytes, but not in an empty one.
  EXPECT_EQ(str("hello").find(str()), 0);
  EXPECT_EQ(str().find(str()), -1);
  EXPECT_EQ(str("hello").find(str("xyz")), -1);
  EXPECT_EQ(str("hello").find(str("hello!")), -1);
  EXPECT_TRUE(str("a\0b", 3).contains_char('\0'));
  EXPECT_FALSE(str("abc").contains_char('d'));
  EXPECT_TRUE(char_in_set('\t', str::lws));
  EXPECT_FALSE(char_in_set('x', str::lws));
  EXPECT_FALSE(char_in_set('x', str()));
}

// The list is in ascending order and is compared pair by pair in both directions, each element
// with itself too, so the order must also be strict. The byte 0xE9 comes last because bytes
// compare as unsigned; as signed chars it would sort before "a".
TEST(str_ops, ordering_is_bytewise_with_prefix_first) {
  std::vector<str> ordered = {str(), str("a"), str("ab"), str("b"), str("z"), str("\xE9")};
  for (size_t i = 0; i < ordered.size(); i++)
    for (size_t j = 0; j < ordered.size(); j++)
      EXPECT_EQ(ordered[i] < ordered[j], i < j) << i << " " << j;
}

// equals_cstr is true when the str is a beginning of the literal, so "ab" equals "abc" but not the
// other way round, and an empty str equals just an empty literal. Use equals_bytes_cstr or ==
// where the lengths must agree.
TEST(str_ops, equality_tests_against_c_strings) {
  struct {
    char const* value;
    char const* literal;
    bool equals_cstr, equals_bytes_cstr, equals_nocase_cstr;
  } const cases[] = {
      {"ab", "abc", true, false, false},  {"abc", "ab", false, false, false},
      {"", "", true, true, true},         {"", "x", false, false, false},
      {"ABC", "abc", false, false, true}, {"abc", "abc", true, true, true},
  };
  for (auto const& c : cases) {
    str s(c.value);
    EXPECT_EQ(s.equals_cstr(c.literal), c.equals_cstr) << c.value << "/" << c.literal;
    EXPECT_EQ(s.equals_bytes_cstr(c.literal), c.equals_bytes_cstr) << c.value << "/" << c.literal;
    EXPECT_EQ(s.equals_nocase_cstr(c.literal), c.equals_nocase_cstr) << c.value << "/" << c.literal;
  }
  // A null pointer counts as an empty literal.
  EXPECT_TRUE(str().equals_cstr(nullptr));
  EXPECT_FALSE(str("a").equals_cstr(nullptr));
  EXPECT_TRUE(str("Content-Length").equals_nocase(str("content-length")));
  EXPECT_FALSE(str("a").equals_nocase(str("ab")));
  EXPECT_TRUE(str().equals_nocase(str()));
  EXPECT_TRUE(str("abc") == "abc");
  EXPECT_FALSE(str("ab") == "abc");
}

TEST(str_ops, nocase_compares_every_byte_past_a_zero) {
  EXPECT_FALSE(str("a\0x", 3).equals_nocase(str("a\0y", 3)));
  EXPECT_TRUE(str("A\0x", 3).equals_nocase(str("a\0X", 3)));
  EXPECT_FALSE(str("\xE9").equals_nocase(str("\xC9")));  // only ASCII letters fold
}

TEST(str_ops, set_char_grows_with_zero_bytes) {
  str s("ab");
  // Writing at 5 in a text of length 2 makes it 6 long and fills positions 2 to 4 with zero bytes.
  // A negative position is ignored.
  s.set_char(5, 'z');
  EXPECT_EQ(s_of(s), std::string("ab\0\0\0z", 6));
  s.set_char(-1, 'q');
  EXPECT_EQ(s.length(), 6);
  str shared(s);
  // Both values share a block after the copy, so the write must first give this one a block of its
  // own; otherwise s would change too.
  shared.set_char(0, 'X');
  EXPECT_EQ(s.char_at(0), 'a');
  EXPECT_EQ(shared.char_at(0), 'X');
}

// The source of these appends lies in the block being extended. The old bytes must be read from
// where they still are if the block moves, and the length must be taken before it grows.
TEST(str_ops, appending_to_itself_doubles_the_old_bytes) {
  str s("abc");
  s += s;
  EXPECT_EQ(s_of(s), "abcabc");
  str t("xyz");
  str u(t);
  t += t;  // shared block
  EXPECT_EQ(s_of(t), "xyzxyz");
  EXPECT_EQ(s_of(u), "xyz");
  str v("0123456789");
  // Appends part of the text to itself: three bytes from position 2 are "234".
  v.append_bytes(v.peek() + 2, 3);
  EXPECT_EQ(s_of(v), "0123456789234");
  std::string big(44, 'k');
  str w(big.data(), 44);  // full class-0 block: the append moves it
  w.append_bytes(w.peek(), 44);
  EXPECT_EQ(s_of(w), big + big);
}

TEST(str_ops, concatenation_allocates_exact_block) {
  str r = str("ab") + str("cd");
  EXPECT_EQ(s_of(r), "abcd");
  str e = str() + str();
  EXPECT_TRUE(e.is_empty());
  // Unlike a default str, the sum of two empty ones owns a block. The assertion stops the test
  // before the next line would follow a null pointer.
  ASSERT_NE(e.block, nullptr);
  EXPECT_EQ(e.block->capacity, 44);
}

TEST(str_ops, case_changes_share_when_nothing_changes) {
  str s("abc-123");
  str u = s.to_upper();
  EXPECT_EQ(s_of(u), "ABC-123");
  EXPECT_EQ(s_of(s), "abc-123");
  str digits("123-+");
  // Nothing to change means the same block is handed back, with no copy made.
  EXPECT_EQ(digits.to_lower().block, digits.block);
  // Bytes above 127 are left as they are, since folding covers the ASCII letters.
  EXPECT_EQ(s_of(str("MiXeD\xC9").to_lower()), "mixed\xC9");
  EXPECT_EQ(str().to_upper().block, nullptr);
}

// The shorter operand counts as filled up with zero bytes, so FF FF acts as FF FF 00 00, and the
// last two bytes of the AND are 0.
TEST(str_ops, bitwise_operations_pad_to_the_longer) {
  str a('\xF0', '\x0F', '\xFF', '\x00');
  str b('\xFF', '\xFF');
  str r = str::bitwise_and(a, b);
  EXPECT_EQ(s_of(r), std::string("\xF0\x0F\0\0", 4));
  str x = str::bitwise_xor(a, a);
  EXPECT_EQ(s_of(x), std::string(4, '\0'));
  EXPECT_TRUE(str::bitwise_xor(str(), str()).is_empty());
}

// Random sequences of edits and views checked step by step against std::string.
TEST(str_ops, randomized_against_std_string) {
  // The fixed seed makes a failing run repeatable. pick uses a plain remainder because the
  // standard fixes the output of mt19937 but not that of its distributions.
  std::mt19937 rng(12345);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (int round = 0; round < 200; round++) {
    str s;
    std::string o;
    // Copies and substrings taken along the way, each with the text it must still hold. They may
    // share a block with s while s is edited further, so a write that fails to detach first shows
    // up in the check at the end of the round.
    std::vector<std::pair<str, std::string>> kept;
    for (int step = 0; step < 60; step++) {
      int len = static_cast<int>(o.size());
      switch (pick(8)) {
        case 0: {
          std::string add(static_cast<size_t>(pick(70)), static_cast<char>('a' + pick(26)));
          s += from(add);
          o += add;
          break;
        }
        case 1:
          s.append_char(static_cast<char>(pick(256)));
          o += static_cast<char>(0);
          o.back() = s.peek()[s.length() - 1];
          break;
        case 2: {
          // Offset and count run from -1 to one past the length, so the clipping at both ends is
          // exercised.
          int off = pick(len + 3) - 1, count = pick(len + 3) - 1;
          str sub = s.substr(off, count);
          // The same clipping worked out for the model: a negative offset shortens the count, and
          // a count below zero then means the rest of the text.
          int b = off < 0 ? 0 : off;
          int c = off < 0 ? count + off : count;
          std::string expect;
          if (b < len && c != 0)
            expect = o.substr(static_cast<size_t>(b),
                              c < 0 ? std::string::npos : static_cast<size_t>(c));
          ASSERT_EQ(s_of(sub), expect);
          kept.emplace_back(sub, expect);
          break;
        }
        case 3: kept.emplace_back(s, o); break;
        case 4:
          if (len) {
            int i = pick(len);
            s.set_char(i, 'Z');
            o[static_cast<size_t>(i)] = 'Z';
          }
          break;
        case 5:
          // Dropping a kept value gives up its share of a block, so later edits of s also meet
          // blocks that are no longer shared.
          if (!kept.empty()) kept.erase(kept.begin() + pick(static_cast<int>(kept.size())));
          break;
        case 6:
          if (len > 100) {
            // s becomes a tail of its former text, so later steps also work on values made from
            // the middle of another.
            s = s.substr_from(len / 2);
            o = o.substr(static_cast<size_t>(len / 2));
          }
          break;
        case 7: {
          str copy(s);
          // After this s and copy share one block, and the append then reads from the block it
          // would extend.
          s = copy;
          s += copy;
          o += o;
          // Doubling could otherwise reach enormous lengths within 60 steps.
          if (o.size() > 3000) {
            s = s.left(100);
            o.resize(100);
          }
          break;
        }
      }
      // Compared after each step, so a failure points to the edit that caused it.
      ASSERT_EQ(s_of(s), o);
      ASSERT_EQ(
          s.find(from("ab")),
          o.empty() ? -1 : static_cast<int>(o.find("ab") == std::string::npos ? -1 : o.find("ab")));
    }
    for (auto const& k : kept) ASSERT_EQ(s_of(k.first), k.second);
    for (size_t i = 0; i + 1 < kept.size(); i++)
      ASSERT_EQ(kept[i].first < kept[i + 1].first, kept[i].second < kept[i + 1].second);
  }
}

// Comparisons, search, case changes and number parsing on random texts, against std::string
// and the C library.
TEST(str_ops, randomized_comparisons_search_case_and_numbers) {
  std::mt19937 rng(777);
  // A small alphabet makes equal and contained texts frequent. It has letters in both cases,
  // digits, blanks, signs and one byte above 127; the random index leaves out the array's
  // terminator.
  char const alphabet[] = "aAbB09 -+\t\xE9z";
  auto random_text = [&](int max) {
    std::string s(rng() % static_cast<unsigned>(max + 1), ' ');
    for (auto& c : s) c = alphabet[rng() % (sizeof alphabet - 1)];
    return s;
  };
  for (int i = 0; i < 5000; i++) {
    std::string a = random_text(6), b = random_text(6);
    str sa = from(a), sb = from(b);
    ASSERT_EQ(sa < sb, a < b) << a << "|" << b;
    ASSERT_EQ(sa == sb, a == b);
    std::string la = a, lb = b;
    // Folded by hand and not with tolower, so the expected text does not depend on the locale and
    // 0xE9 stays unchanged.
    for (auto& c : la) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    for (auto& c : lb) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    ASSERT_EQ(sa.equals_nocase(sb), la == lb) << a << "|" << b;
    ASSERT_EQ(s_of(sa.to_lower()), la);
    std::string ua = a;
    for (auto& c : ua) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    ASSERT_EQ(s_of(sa.to_upper()), ua);
    size_t hit = a.find(b);
    // std::string finds an empty text in an empty one at 0, whereas str gives -1, so that case is
    // set apart.
    int32_t expect = a.empty() ? -1 : (hit == std::string::npos ? -1 : static_cast<int32_t>(hit));
    ASSERT_EQ(sa.find(sb), expect) << a << "|" << b;
    // Expects the prefix rule of equals_cstr. The alphabet has no zero byte, so c_str() hands over
    // b in full.
    ASSERT_EQ(sa.equals_cstr(b.c_str()),
              a.empty() ? b.empty() : b.compare(0, a.size(), a) == 0 && b.size() >= a.size())
        << a << "|" << b;
  }
  for (int i = 0; i < 5000; i++) {
    // Values run from -1000000000 to 1000000000 and so fit an int.
    long long v = static_cast<long long>(rng() % 2000000001u) - 1000000000;
    std::string text = std::string(rng() % 3, ' ') + std::to_string(v) + (rng() % 2 ? "x" : "");
    ASSERT_EQ(from(text).to_int(), static_cast<int>(v)) << text;
    // Leading blanks leave a number a number, but the trailing "x" does not, although to_int still
    // reads the digits before it.
    ASSERT_EQ(from(text).is_number(), text.back() != 'x') << text;
    ASSERT_EQ(s_of(str(static_cast<int>(v), 0)), std::to_string(v));
    // The generator yields 32 bits, so this covers the whole unsigned range, including values an
    // int can't hold.
    unsigned u = static_cast<unsigned>(rng());
    ASSERT_EQ(from(std::to_string(u)).to_unsigned(), u);
    ASSERT_EQ(s_of(str(u, 0)), std::to_string(u));
  }
}

TEST(str_ops, values_beyond_two_gigabytes_end_the_process) {
  // The threadsafe style starts the test program afresh for the child process instead of going on
  // from a fork, which matters if other threads are running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in a child process, which must end with this message on its error output; the
  // test process itself carries on.
  EXPECT_DEATH(
      {
        str s("x");
        s.extend(INT32_MAX - 1);
      },
      "String: value too large");
}
