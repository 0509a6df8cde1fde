// The palette raster and its BMP file: sizes and header fields, the nibble order of pixels,
// lines clipped at the edges, and hostile indexes, colours and sizes that must never write
// outside the image.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "web/server/bitmap.h"

namespace {

uint32_t le(str const& s, int at, int bytes) {
  uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; i--) v = (v << 8) | uint32_t(s.char_at(at + i));
  return v;
}

int set_pixels(bitmap const& b) {
  int n = 0;
  for (int y = 0; y < b.height; y++)
    for (int x = 0; x < b.width; x++) n += b.pixel(x, y) != 0;
  return n;
}

TEST(bitmap, sizes_and_header_of_the_bmp_file) {
  struct row {
    int width, height, stride, file_size;
  } const rows[] = {{241, 101, 124, 12642}, {1, 1, 4, 122}, {8, 2, 4, 126}, {9, 1, 8, 126},
                    {4096, 1, 2048, 2166}};
  for (row const& r : rows) {
    bitmap b;
    b.init(r.width, r.height, 4);
    EXPECT_EQ(b.stride, r.stride) << r.width;
    EXPECT_EQ(b.pixels.length(), r.stride * r.height) << r.width;
    EXPECT_EQ(b.palette.length(), 64);
    str f = b.to_bmp();
    ASSERT_EQ(f.length(), r.file_size) << r.width;
    EXPECT_EQ(f.left(2), "BM");
    struct field {
      int offset, bytes;
      uint32_t value;
    } const fields[] = {{2, 4, uint32_t(r.file_size)}, {6, 4, 0}, {10, 4, 118}, {14, 4, 40},
                        {18, 4, uint32_t(r.width)}, {22, 4, uint32_t(r.height)}, {26, 2, 1},
                        {28, 2, 4}, {30, 4, 0}, {34, 4, 0}, {38, 4, 3780}, {42, 4, 3780},
                        {46, 4, 16}, {50, 4, 16}};
    for (field const& x : fields) EXPECT_EQ(le(f, x.offset, x.bytes), x.value) << x.offset;
  }
}

TEST(bitmap, left_pixel_is_the_high_nibble_and_row_zero_comes_first) {
  bitmap b;
  b.init(241, 101, 4);
  b.set_palette_entry(2, 0, 0, 255);
  b.set_pixel(0, 0, 2);
  b.set_pixel(1, 0, 3);
  b.set_pixel(240, 100, 15);
  str f = b.to_bmp();
  EXPECT_EQ(f.char_at(118), 0x23);  // the bottom-left corner, first after the palette
  EXPECT_EQ(f.char_at(54 + 8), 0);  // palette entry 2: blue, green, red, 255
  EXPECT_EQ(f.char_at(54 + 10), 255);
  EXPECT_EQ(f.char_at(54 + 11), 255);
  EXPECT_EQ(f.char_at(118 + 100 * 124 + 120), 0xf0);  // x = 240 is a high nibble
  b.set_pixel(0, 0, 5);  // keeps the other half of the byte
  EXPECT_EQ(b.pixels.char_at(0), 0x53);
}

TEST(bitmap, lines_stop_at_the_edges) {
  struct row {
    bool vertical;
    int x, y, count, set;
  } const rows[] = {
      {false, 230, 0, 50, 11}, {true, 0, 0, 200, 101}, {false, 0, 5, 241, 241},
      {true, 7, 100, 3, 1},    {false, 0, 0, 0, 0},    {false, 0, 0, -4, 0},
      {true, -1, 0, 10, 0},    {true, 241, 0, 10, 0},  {false, 0, 101, 10, 0},
      {false, 0, -1, 10, 0},   {true, 3, -5, 10, 0},   {false, -5, 3, 10, 0},
  };
  for (row const& r : rows) {
    bitmap b;
    b.init(241, 101, 4);
    if (r.vertical)
      b.vertical_line(r.x, r.y, 1, r.count);
    else
      b.horizontal_line(r.x, r.y, 1, r.count);
    EXPECT_EQ(set_pixels(b), r.set) << r.vertical << " " << r.x << " " << r.y << " " << r.count;
  }
}

// Indexes and colours from outside are masked or refused; sizes outside 1..4096 and depths
// other than 4 give an image that draws and writes nothing.
TEST(bitmap, hostile_values_never_write_outside_the_image) {
  bitmap b;
  b.init(16, 4, 4);
  for (int index : {-1, 16, 17, 1 << 20}) b.set_palette_entry(index, 1, 2, 3);
  EXPECT_EQ(b.palette, str('\0', 64));
  b.set_pixel(2, 1, 0x1f7);  // only the low four bits
  EXPECT_EQ(b.pixel(2, 1), 7);
  b.horizontal_line(0, 3, -1, 1000000);
  EXPECT_EQ(b.pixel(15, 3), 15);
  struct size {
    int width, height, bits;
  } const sizes[] = {{0, 10, 4}, {10, 0, 4}, {100000, 10, 4}, {10, 100000, 4}, {-3, 5, 4},
                     {10, 10, 1}, {10, 10, 8}, {10, 10, 24}, {10, 10, 0}};
  for (size const& s : sizes) {
    bitmap e;
    e.init(s.width, s.height, s.bits);
    e.set_pixel(0, 0, 3);
    e.horizontal_line(0, 0, 3, 5);
    e.vertical_line(0, 0, 3, 5);
    e.set_palette_entry(0, 1, 2, 3);
    EXPECT_TRUE(e.to_bmp().is_empty()) << s.width << "x" << s.height << "x" << s.bits;
    EXPECT_TRUE(e.pixels.is_empty());
  }
  EXPECT_TRUE(bitmap().to_bmp().is_empty());
}

}  // namespace
