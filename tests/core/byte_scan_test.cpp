// The byte scan of the text readers.
#include "core/byte_scan.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The scan finds what a byte loop finds: for every wanted byte at every place of ranges up to
// 40 bytes long (sixteen, eight and single bytes a step), beside fillers that are one off it,
// zero, or from 0x80 up (where a borrow of the zero test could flag a byte that is not wanted).
TEST(sip_text, byte_scan_finds_the_first_wanted_byte) {
  struct scan_case {
    char filler;
    char wanted[4];
  };
  scan_case const cases[] = {
      {'a', {'\r', '\n', '\n', '\n'}}, {'\x0c', {'\r', '\n', '\n', '\n'}},
      {'\x0b', {'\n', '\n', '\n', '\n'}}, {'\0', {',', '"', '\\', '\\'}},
      {'\x80', {'"', '\\', '=', ';'}},  {'\xff', {'\x7f', '\x01', '\x01', '\x01'}},
      {'\x81', {'\x80', '\x80', '\x80', '\x80'}}, {'+', {',', '-', '-', '-'}},
  };
  for (scan_case const& c : cases) {
    for (int length = 0; length <= 40; length++) {
      for (int at = -1; at < length; at++) {
        for (int which = 0; which < 4; which++) {
          std::string text(size_t(length), c.filler);
          if (at >= 0) text[size_t(at)] = c.wanted[which];
          // A second wanted byte later must not be taken for the first.
          if (at >= 0 && at + 3 < length) text[size_t(at + 3)] = c.wanted[3 - which];
          char const* p = text.data();
          char const* end = p + text.size();
          for (int from = 0; from <= length; from++) {
            char const* expected = p + from;
            while (expected < end && *expected != c.wanted[0] && *expected != c.wanted[1] &&
                   *expected != c.wanted[2] && *expected != c.wanted[3])
              expected++;
            EXPECT_EQ(find_byte_of(p + from, end, c.wanted[0], c.wanted[1], c.wanted[2],
                                   c.wanted[3]),
                      expected)
                << int(c.filler) << " " << length << " " << at << " " << from;
          }
        }
      }
    }
  }
}

}  // namespace
