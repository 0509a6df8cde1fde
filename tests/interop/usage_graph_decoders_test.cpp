// The usage graphs opened by real image decoders: Python's PIL, ImageMagick's identify and
// file(1).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "store/settings.h"
#include "support/test_support.h"
#include "system/usage_statistics.h"

namespace {

// Passes the length explicitly because image bytes contain zeros, at which a conversion from a
// plain C string would stop.
std::string text(str s) { return std::string(s.data(), size_t(s.length())); }

// Debian's interpreter carries python3-pil; a python3 earlier on the PATH may not.
std::string python_with_pil() {
  // The first interpreter that can import PIL wins; an empty result makes the caller skip.
  for (char const* candidate : {"/usr/bin/python3", "python3"}) {
    std::string command = std::string(candidate) + " -c 'import PIL' 2>/dev/null";
    if (test_support::run_command(command) == 0) return candidate;
  }
  return std::string();
}

class usage_graph_decoders : public ::testing::Test {
protected:
  void SetUp() override {
    load_settings();
    dir = test_support::scratch_dir("graphs");
    // The calls graph below is requested with this same key, so it draws the series filled here.
    trunk_usage& calls = usage_by_trunk[str()];
    // The differing periods give each series its own shape, and the peak stays 10 above the
    // average: slot 39 gets 39 and 49, slot 40 gets 0 and 10.
    for (int i = 0; i < usage_slots; i++) {
      calls.series1[i] = i % 17;
      calls.series2[i] = i % 5;
      media_load_average[i] = i % 40;
      media_load_peak[i] = i % 40 + 10;
    }
    // The pixel test looks for the time marker at x = 101, one past this slot, so keep the two
    // numbers in step.
    media_load_slot = 100;
    // The images are built only now, after the series and the slot are set, because they are
    // stored as finished bytes.
    files = {{"performance.bmp", text(performance_graph_bmp())},
             {"calls.bmp", text(calls_graph_bmp(str()))},
             {"registrations.bmp", text(registrations_graph_bmp())}};
    for (auto const& f : files) test_support::write_file(dir + "/" + f.first, f.second);
  }
  std::string dir;
  std::vector<std::pair<std::string, std::string>> files;
};

TEST_F(usage_graph_decoders, pil_reads_size_mode_and_pixels) {
  std::string python = python_with_pil();
  if (python.empty()) GTEST_SKIP() << "python3 with PIL is not installed";
  for (auto const& f : files) {
    std::string out;
    // Image.open reads little more than the header; load() forces the pixel data to be decoded, so
    // truncated rows would fail here. The conversion to RGB turns a palette index into a colour.
    std::string command = python + " -c \"from PIL import Image; im = Image.open('" + dir + "/" +
                          f.first +
                          "'); im.load(); print(im.format, im.size[0], im.size[1], im.mode,"
                          " im.convert('RGB').getpixel((0, 0)))\"";
    ASSERT_EQ(test_support::run_command(command, &out), 0) << f.first;
    // The top left corner is the black frame in every graph.
    EXPECT_EQ(out, "BMP 241 101 P (0, 0, 0)\n") << f.first;
  }
  // The time marker at x = 101 is green in the image as shown (top row is y = 100).
  std::string out;
  // Row 50 is the middle of rows 0 to 100, so it is the same row whether counted from the top or
  // the bottom.
  std::string command = python + " -c \"from PIL import Image; im = Image.open('" + dir +
                        "/calls.bmp').convert('RGB'); print(im.getpixel((101, 50)))\"";
  ASSERT_EQ(test_support::run_command(command, &out), 0);
  EXPECT_EQ(out, "(0, 255, 0)\n");
}

TEST_F(usage_graph_decoders, imagemagick_identifies_each_graph) {
  if (!test_support::have_program("identify")) GTEST_SKIP() << "ImageMagick is not installed";
  for (auto const& f : files) {
    std::string out;
    // The format has no newline, so the expected text has none either.
    std::string command = "identify -format '%m %w %h %z' " + dir + "/" + f.first;
    ASSERT_EQ(test_support::run_command(command, &out), 0) << f.first;
    EXPECT_EQ(out, "BMP3 241 101 4") << f.first;
  }
}

TEST_F(usage_graph_decoders, file_names_each_graph_a_bmp) {
  if (!test_support::have_program("file")) GTEST_SKIP() << "file is not installed";
  for (auto const& f : files) {
    std::string out;
    ASSERT_EQ(test_support::run_command("file -b " + dir + "/" + f.first, &out), 0) << f.first;
    EXPECT_EQ(out.rfind("PC bitmap, Windows 3.x format, 241 x 101 x 4,", 0), 0u) << out;
    // A row of 241 pixels at 4 bits takes 121 bytes, padded to 124, and 101 rows make 12524. The
    // headers of 14 and 40 bytes plus 16 palette entries of 4 bytes give the offset 118, and
    // together that is 12642.
    EXPECT_NE(out.find("cbSize 12642, bits offset 118"), std::string::npos) << out;
  }
}

}  // namespace
