/*
 * Checks the queue order and capacity of jitter_stream and the clamping of mix_audio. The queue
 * tests fill a fresh stream, then read its head or drain it; the mixing test builds raw 16-bit
 * sample strings and reads the result back from the target, which is mixed in place.
 */
#include "media/jitter_stream.h"

#include <gtest/gtest.h>

#include <cstring>

#include "media/playout.h"

namespace {

// Empties the stream as it reads, so check queued() or the head before calling this.
std::vector<uint32_t> order_of(jitter_stream& s) {
  std::vector<uint32_t> out;
  while (!s.is_empty()) {
    out.push_back(s.head().timestamp);
    s.pop();
  }
  return out;
}

TEST(jitter_stream, units_leave_in_timestamp_order) {
  // 4294967216 is 2^32 - 80, that is 80 before 0 across the wrap; a plain unsigned compare would
  // put 0 first.
  struct order_case {
    std::vector<uint32_t> in;
    std::vector<uint32_t> out;
  } const cases[] = {
      {{160, 320, 240}, {160, 240, 320}},
      {{4294967216u, 0}, {4294967216u, 0}},  // across the 32-bit wrap
      {{0, 4294967216u}, {4294967216u, 0}},  // late unit from before the wrap
      {{400, 80, 240, 160}, {80, 160, 240, 400}},
  };
  for (auto const& c : cases) {
    jitter_stream s;
    s.source = 1;
    for (uint32_t ts : c.in) EXPECT_TRUE(s.insert(1, ts, str("x")));
    EXPECT_EQ(order_of(s), c.out);
  }
}

TEST(jitter_stream, equal_timestamp_goes_before_the_queued_unit) {
  jitter_stream s;
  s.insert(1, 160, str("old"));
  s.insert(1, 160, str("new"));
  EXPECT_EQ(s.head().payload, str("new"));
}

TEST(jitter_stream, holds_at_most_fifteen_units) {
  jitter_stream s;
  for (int i = 0; i < 15; i++) EXPECT_TRUE(s.insert(1, uint32_t(80 * i), str("u")));
  EXPECT_FALSE(s.insert(1, 80 * 15, str("u")));
  EXPECT_FALSE(s.append(1, str("u")));
  s.pop();
  EXPECT_TRUE(s.insert(1, 80 * 15, str("u")));
  EXPECT_EQ(s.queued(), 15);
}

TEST(jitter_stream, append_follows_the_previous_unit_and_trim_keeps_the_newest) {
  jitter_stream s;
  s.insert(1, 1000, str("a"));
  s.append(1, str("b"));
  s.append(1, str("c"));
  EXPECT_EQ(s.queued(), 3);
  // Appends step by 80 from 1000, giving 1080 and 1160; trimming to two drops 1000.
  s.trim(2);
  EXPECT_EQ(order_of(s), (std::vector<uint32_t>{1080, 1160}));
}

str samples(std::initializer_list<int16_t> values) {
  str out;
  for (int16_t v : values) out.append_bytes(&v, 2);
  return out;
}

int16_t sample_at(str const& s, int i) {
  int16_t v;
  // Copying avoids a misaligned int16_t read.
  std::memcpy(&v, s.data() + 2 * i, 2);
  return v;
}

TEST(playout, mix_saturates_and_never_gives_minus_32768) {
  str target = samples({20000, -20000, 100, -32768});
  // 20000 + 20000 = 40000 clamps to 32767; -32768 - 1 clamps to -32767.
  mix_audio(target, samples({20000, -20000, -50, -1}));
  EXPECT_EQ(sample_at(target, 0), 32767);
  EXPECT_EQ(sample_at(target, 1), -32767);
  EXPECT_EQ(sample_at(target, 2), 50);
  EXPECT_EQ(sample_at(target, 3), -32767);
}

}  // namespace
