/*
 * Checks how a WAV file is walked, how its header is written and how two files are joined. Small
 * string builders nest chunks inside a RIFF frame, with sizes that may lie, and walk_wav must
 * still find the sound data inside the bytes it was given. The header tests read single fields
 * back at fixed offsets, and feed one written header to the walker. The joining tests work on real
 * files and compare the result with a freshly made header plus the joined bytes.
 */
#include "core/wav_file.h"

#include <gtest/gtest.h>

#include <string>

#include "core/file.h"
#include "tests/media/media_fixture.h"

namespace {

std::string le32(uint32_t v) { return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
// The size is passed apart from the body so that a header can claim more or less than what follows
// it.
std::string chunk(char const* id, uint32_t size, std::string const& body) {
  return std::string(id, 4) + le32(size) + body;
}
std::string fmt_pcm() {
  // The explicit length 16 is needed because the body holds zero bytes. With its 8-byte header the
  // chunk takes 24 bytes, so after the 12 bytes of RIFF and WAVE the next chunk starts at 36 and
  // its body at 44.
  return chunk("fmt ", 16,
               std::string("\x01\x00\x01\x00\x40\x1f\x00\x00\x80\x3e\x00\x00\x02\x00\x10\x00", 16));
}
// A size of 1 stands for the true size, body plus the four bytes of "WAVE"; other values, 0
// included, are written as given.
std::string riff(std::string const& body, uint32_t size = 1) {
  return "RIFF" + le32(size == 1 ? uint32_t(body.size() + 4) : size) + "WAVE" + body;
}

struct walk_case {
  char const* name;
  std::string file;
  bool is_wave;
  bool has_data;
  int format;
  int64_t data_offset;
  int64_t data_size;
};

TEST(wav_file, chunk_walk) {
  std::string data8(8, 'd');
  // With an odd chunk the offset is 36 + 8 + 3 + 1 pad + 8 = 56. A data size of 0xffffffff, or of
  // 0 with bytes following, is expected to come back as the 8 bytes present.
  walk_case const cases[] = {
      {"plain pcm", riff(fmt_pcm() + chunk("data", 8, data8)), true, true, 1, 44, 8},
      // RIFF pads an odd chunk with one byte; the walk must step over it.
      {"odd chunk and pad",
       riff(fmt_pcm() + chunk("LIST", 3, "abc") + std::string(1, '\0') + chunk("data", 8, data8)),
       true, true, 1, 56, 8},
      {"data past the end", riff(fmt_pcm() + chunk("data", 0xffffffff, data8)), true, true, 1, 44,
       8},
      {"4 GB data", riff(fmt_pcm() + chunk("data", 0xfffffff0, data8)), true, true, 1, 44, 8},
      {"oversized other chunk", riff(chunk("fmt ", 0xffffffff, "xx") + chunk("data", 8, data8)),
       true, false, 0, 0, 0},
      {"no fmt", riff(chunk("data", 8, data8)), true, true, 0, 20, 8},
      {"no data", riff(fmt_pcm()), true, false, 1, 0, 0},
      {"truncated", "RIFF\0\0", false, false, 0, 0, 0},
      {"garbage", std::string(64, 'x'), false, false, 0, 0, 0},
      {"half a chunk header", riff(fmt_pcm() + "data"), true, false, 1, 0, 0},
      // The sizes of a recording cut off before its end was written.
      {"unfinished recording", riff(fmt_pcm() + chunk("data", 0, data8), 0), true, true, 1, 44, 8},
      {"empty data", riff(fmt_pcm() + chunk("data", 0, "")), true, true, 1, 44, 0},
      {"fmt after data", riff(chunk("data", 2, "dd") + fmt_pcm()), true, true, 1, 20, 2},
  };
  for (walk_case const& c : cases) {
    wav_layout layout = walk_wav(c.file.data(), int64_t(c.file.size()));
    EXPECT_EQ(layout.is_wave, c.is_wave) << c.name;
    EXPECT_EQ(layout.has_data, c.has_data) << c.name;
    EXPECT_EQ(layout.format, c.format) << c.name;
    if (!c.has_data) continue;
    EXPECT_EQ(layout.data_offset, c.data_offset) << c.name;
    EXPECT_EQ(layout.data_size, c.data_size) << c.name;
  }
}

TEST(wav_file, headers_as_written) {
  str pcm = wav_header(wav_format_pcm, 320);
  ASSERT_EQ(pcm.length(), 44);
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 + 320 = 356.
  EXPECT_EQ(read_le32(pcm.data() + 4), 356u);
  EXPECT_EQ(read_le32(pcm.data() + 40), 320u);
  str gsm = wav_header(wav_format_gsm, 650);
  ASSERT_EQ(gsm.length(), 60);
  EXPECT_EQ(read_le32(gsm.data() + 4), 702u);
  EXPECT_EQ(read_le32(gsm.data() + 48), 12800u);
  EXPECT_EQ(read_le32(gsm.data() + 56), 650u);
  wav_layout layout = walk_wav(gsm + str(char(1), 650));
  EXPECT_EQ(layout.format, 49);
  EXPECT_EQ(layout.data_offset, 60);
  EXPECT_EQ(layout.data_size, 650);
}

class wav_append : public media_test::media_fixture {};

TEST_F(wav_append, joins_into_a_new_file_renamed_over_the_target) {
  ASSERT_TRUE(write_file(wav_header(1, 4) + str("abcd"), "one.wav"));
  ASSERT_TRUE(write_file(wav_header(1, 2) + str("ef"), "two.wav"));
  // The target is also the first source, so its bytes must be read before it is replaced.
  ASSERT_TRUE(append_wav_file("one.wav", "one.wav", "two.wav"));
  str joined = read_file("one.wav");
  EXPECT_EQ(joined, wav_header(1, 6) + str("abcdef"));
  ASSERT_TRUE(write_file(wav_header(49, 0), "gsm.wav"));
  EXPECT_FALSE(append_wav_file("out.wav", "one.wav", "gsm.wav"));
  EXPECT_FALSE(file_exists("out.wav"));
}

TEST_F(wav_append, refuses_a_missing_or_foreign_file_and_leaves_the_other) {
  ASSERT_TRUE(write_file(wav_header(1, 2) + str("ab"), "one.wav"));
  ASSERT_TRUE(write_file(str("not a wave file"), "text.wav"));
  // Here the target is the second source, which must outlive both refusals unchanged.
  EXPECT_FALSE(append_wav_file("one.wav", "missing.wav", "one.wav"));
  EXPECT_FALSE(append_wav_file("one.wav", "text.wav", "one.wav"));
  EXPECT_EQ(read_file("one.wav"), wav_header(1, 2) + str("ab"));
}

}  // namespace
