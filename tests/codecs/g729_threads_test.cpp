// Two threads coding G.729 at once, each with its own states, give what each gives alone (run
// under ThreadSanitizer in the CI's thread set: the coder has no shared mutable state).
#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

#include "codecs/g729.h"

namespace {

std::vector<uint8_t> code_and_decode(int seed, std::vector<int16_t>* audio) {
  std::vector<int16_t> x(200 * 80);
  for (size_t i = 0; i < x.size(); i++)
    x[i] = static_cast<int16_t>(5000 * std::sin(0.05 * seed * static_cast<double>(i)) +
                                ((i * 7919 + seed) % 700) - 350);
  g729_state enc, dec;
  enc.reset();
  dec.reset();
  std::vector<uint8_t> frames(200 * 10);
  audio->resize(x.size());
  for (int k = 0; k < 200; k++) {
    g729_encode_frame(enc, &x[k * 80], &frames[k * 10]);
    g729_decode_frame(dec, &frames[k * 10], &(*audio)[k * 80]);
  }
  return frames;
}

TEST(g729_threads, two_threads_code_at_once) {
  std::vector<int16_t> alone_a, alone_b, audio_a, audio_b;
  auto ref_a = code_and_decode(1, &alone_a), ref_b = code_and_decode(2, &alone_b);
  std::vector<uint8_t> got_a, got_b;
  std::thread a([&] { got_a = code_and_decode(1, &audio_a); });
  std::thread b([&] { got_b = code_and_decode(2, &audio_b); });
  a.join();
  b.join();
  EXPECT_EQ(got_a, ref_a);
  EXPECT_EQ(got_b, ref_b);
  EXPECT_EQ(audio_a, alone_a);
  EXPECT_EQ(audio_b, alone_b);
}

}  // namespace
