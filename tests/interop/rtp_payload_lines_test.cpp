// Reading RTP payloads out of tshark's UDP payload fields: the header's sources, extension and
// padding are skipped, other payload types and datagrams that are no RTP are dropped, and the
// fields before the payload stay.
#include <gtest/gtest.h>

#include "support/audio_measure.h"

namespace {

struct payload_case {
  char const* name;
  char const* text;
  int payload_type;
  char const* lines;
};

payload_case const cases[] = {
    {"plain PCMU", "80000001000000a001020304ffd5\n", 0, "ffd5\n"},
    {"upper-case digits and CR LF", "80000001000000A001020304FFD5\r\n", 0, "ffd5\n"},
    {"marker bit set", "80800001000000a001020304ff\n", 0, "ff\n"},
    {"another payload type is dropped", "80080001000000a001020304d5d5\n", 0, ""},
    {"any type when negative", "80080001000000a001020304d5d5\n", -1, "d5d5\n"},
    {"two contributing sources", "82000001000000a0010203040a0b0c0d0e0f1011ff\n", 0, "ff\n"},
    {"an extension of one word", "90000001000000a001020304beef0001cafebabeff\n", 0, "ff\n"},
    {"two bytes of padding", "a0000001000000a001020304ff0002\n", 0, "ff\n"},
    {"padding longer than the packet", "a0000001000000a001020304ff40\n", 0, ""},
    {"extension past the end", "90000001000000a001020304beef00ff\n", 0, ""},
    {"version 1 is no RTP", "40000001000000a001020304ff\n", 0, ""},
    {"shorter than a header", "8000000100\n", 0, ""},
    {"odd digits", "80000001000000a001020304fff\n", 0, ""},
    {"not hex", "80000001000000a001020304zz\n", 0, ""},
    {"fields before the payload stay", "1.5\t32512\t80000001000000a001020304ff\n", 0,
     "1.5\t32512\tff\n"},
    {"empty lines and a last line without its end", "\n80000001000000a001020304ff", 0, "ff\n"},
    {"one line a packet", "80000001000000a001020304ff\n80000002000000a001020304fe\n", 0,
     "ff\nfe\n"},
};

TEST(rtp_payload_lines, reads_each_case) {
  for (payload_case const& c : cases)
    EXPECT_EQ(test_support::rtp_payload_lines(c.text, c.payload_type), c.lines) << c.name;
}

}  // namespace
