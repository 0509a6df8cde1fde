// The formatter: agreement with glibc snprintf where the conversions are shared, and the
// system's own conversions (%s, %S, %x, dropped unknowns).

#include <gtest/gtest.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "core/str_format.h"

namespace {
std::string s_of(str const& s) { return std::string(s.peek(), static_cast<size_t>(s.length())); }

// Gives the text snprintf produces for the same format, as the expected value. The format must end
// in its conversion letter, because "ll" is inserted before the last character: "%+05d" becomes
// "%+05lld".
std::string c_format(char const* format, long long v, bool is_unsigned, bool wide) {
  char buffer[256];
  std::string f(format);
  if (wide) f.insert(f.size() - 1, "ll");
  // snprintf reads its argument by the type the format names, so the value is cast in each branch
  // to exactly that type. A mismatch would be undefined behaviour.
  if (wide && is_unsigned)
    snprintf(buffer, sizeof buffer, f.c_str(), static_cast<unsigned long long>(v));
  else if (wide)
    snprintf(buffer, sizeof buffer, f.c_str(), v);
  else if (is_unsigned)
    snprintf(buffer, sizeof buffer, f.c_str(), static_cast<unsigned>(v));
  else
    snprintf(buffer, sizeof buffer, f.c_str(), static_cast<int>(v));
  return buffer;
}
}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

// Runs 9 flag sets, 7 widths and 5 precisions, which makes 315 formats for %d and as many for %u,
// over edge values of 32 and 64 bits.
TEST(str_format, integers_agree_with_snprintf) {
  std::vector<std::string> flag_sets = {"", "0", "-", "+", " ", "+0", "- ", "-0", "0 "};
  std::vector<std::string> widths = {"", "1", "3", "5", "10", "12", "20"};
  std::vector<std::string> precisions = {"", ".0", ".1", ".4", ".12"};
  long long const ints[] = {0, 1, -1, 7, -42, 42, 12345, INT_MAX, INT_MIN, 1000000000, -999999999};
  unsigned const uints[] = {0u, 7u, 42u, 4294967295u, 2147483648u};
  long long const wides[] = {0, -1, LLONG_MAX, LLONG_MIN, 1LL << 40};
  int checked = 0;
  for (auto const& fl : flag_sets)
    for (auto const& w : widths)
      for (auto const& p : precisions) {
        std::string d = "%" + fl + w + p + "d";
        std::string u = "%" + fl + w + p + "u";
        for (long long v : ints) {
          // The cast makes str_format see a 32-bit argument; the table holds long long.
          ASSERT_EQ(s_of(str_format(d.c_str(), static_cast<int>(v))),
                    c_format(d.c_str(), v, false, false))
              << d << " " << v;
          checked++;
        }
        for (unsigned v : uints) {
          ASSERT_EQ(s_of(str_format(u.c_str(), v)), c_format(u.c_str(), v, true, false))
              << u << " " << v;
          // A negative int through %u is its 32-bit pattern, as in printf.
          ASSERT_EQ(s_of(str_format(u.c_str(), static_cast<int>(v))),
                    c_format(u.c_str(), v, true, false))
              << u;
        }
        for (long long v : wides) {
          // The same "%d" is given a 64-bit value without "ll": str_format goes by the type of the
          // argument, while snprintf needs the longer format that c_format builds.
          ASSERT_EQ(s_of(str_format(d.c_str(), v)), c_format(d.c_str(), v, false, true))
              << d << " " << v;
          ASSERT_EQ(s_of(str_format(u.c_str(), static_cast<unsigned long long>(v))),
                    c_format(u.c_str(), v, true, true))
              << u;
        }
      }
  // 315 formats times 11 values make 3465 checks. The bound catches a table that was emptied or
  // cut down, with which the loops would pass while testing little.
  EXPECT_GT(checked, 3000);
}

TEST(str_format, chars_and_percent_agree_with_snprintf) {
  // Formats made up of text and "%%" take no argument; the 'x' is then surplus, which printf
  // ignores.
  char const* formats[] = {"%c", "%5c", "%-5c|", "a%%b", "%5%", "100%%"};
  for (char const* f : formats) {
    char buffer[64];
    snprintf(buffer, sizeof buffer, f, 'x');
    EXPECT_EQ(s_of(str_format(f, 'x')), buffer) << f;
  }
  // 0x141 cut to its low byte is 0x41, the letter A.
  EXPECT_EQ(s_of(str_format("%c", 0x141)), "A");  // the low byte
}

// %s takes a str and %S a C string, with null read as empty. %x gives four upper-case digits
// whatever the width: 255 is "00FF", and 74565, which is 0x12345, loses its top digit and gives
// "2345". An unknown conversion such as %q is dropped without using up an argument, so the 7 still
// reaches %d.
TEST(str_format, documented_cases) {
  str empty;
  struct {
    std::string got;
    char const* want;
  } const cases[] = {
      {s_of(str_format("%d", -42)), "-42"},
      {s_of(str_format("%05d", -42)), "-0042"},
      {s_of(str_format("%05d", 42)), "00042"},
      {s_of(str_format("%5d", 42)), "   42"},
      {s_of(str_format("%2d", 12345)), "12345"},
      {s_of(str_format("%u", 0xFFFFFFFFu)), "4294967295"},
      {s_of(str_format("%x", 255)), "00FF"},
      {s_of(str_format("%x", 74565)), "2345"},
      {s_of(str_format("%x", 0)), "0000"},
      {s_of(str_format("%08x", 0x1234)), "1234"},
      {s_of(str_format("[%S]", static_cast<char const*>(nullptr))), "[]"},
      {s_of(str_format("[%s]", empty)), "[]"},
      {s_of(str_format("100%%")), "100%"},
      {s_of(str_format("%q%d", 7)), "7"},
      {s_of(str_format("%s=%S", str("a"), "b")), "a=b"},
      {s_of(str_format("%s", str_arg(str("ptr")))), "ptr"},
      {s_of(str_format("%d/%S", int_arg(3), cstr_arg("c"))), "3/c"},
      {s_of(str_format("%-4s|%4s|%.2s", str("ab"), str("cd"), str("efgh"))), "ab  |  cd|ef"},
      {s_of(str_format("%.3S", "abcdef")), "abc"},
  };
  for (auto const& c : cases) EXPECT_EQ(c.got, c.want);
  EXPECT_TRUE(str_format(nullptr).is_empty());
}

// Width 0 means as many digits as the value needs. A larger width pads with zeros, and a smaller
// one keeps the low digits, so 0x1234 at width 2 is "34". The request for 20 digits ends at ten.
TEST(str_format, hex_text_widths) {
  EXPECT_EQ(s_of(hex_text(0x1A, 0)), "1A");
  EXPECT_EQ(s_of(hex_text(0x1A, 6)), "00001A");
  EXPECT_EQ(s_of(hex_text(0x1234, 2)), "34");
  EXPECT_EQ(s_of(hex_text(0, 0)), "0");
  EXPECT_EQ(s_of(hex_text(0xFFFFFFFFu, 8)), "FFFFFFFF");
  EXPECT_EQ(s_of(hex_text(0x1A, 20)), "000000001A");
}

TEST(str_format, unfinished_conversions_never_read_past_the_end) {
  // Each format is its own heap copy so AddressSanitizer sees a read past the terminator.
  char const* formats[] = {"abc%", "abc%5", "%05", "%-", "%.", "%.3", "%ll", "%*", "%*.*"};
  for (char const* f : formats) {
    // Sized to the text and its terminator, so the first byte past the terminator is already
    // outside the allocation.
    std::vector<char> copy(f, f + strlen(f) + 1);
    // An unfinished conversion yields nothing, so what remains is the text before the '%'. The two
    // ints are there for the '*' forms to take.
    EXPECT_EQ(s_of(str_format(copy.data(), 1, 2)),
              std::string(f).substr(0, std::string(f).find('%')));
  }
}

// The text between conversions is still written, so the separators remain: "||" in the first case,
// and "1" with two blanks where the arguments run out.
TEST(str_format, mismatched_or_missing_arguments_append_nothing) {
  EXPECT_EQ(s_of(str_format("%d|%s|%S", str("x"), 5, 6)), "||");
  EXPECT_EQ(s_of(str_format("%d %d %s", 1)), "1  ");
  EXPECT_EQ(s_of(str_format("%n%d", 9)), "9");  // %n is not a conversion here
}

// The result is 10003 bytes long, and both long arguments must arrive whole. The second case
// reaches a great length through padding alone, from a tiny argument.
TEST(str_format, long_results_spill_past_the_stack_buffer) {
  std::string big(5000, 'b');
  str arg(big.data(), static_cast<int32_t>(big.size()));
  str r = str_format("<%s>%s%d", arg, arg, 7);
  EXPECT_EQ(s_of(r), "<" + big + ">" + big + "7");
  EXPECT_EQ(s_of(str_format("%900d", 1)), std::string(899, ' ') + "1");
}

#pragma GCC diagnostic pop
