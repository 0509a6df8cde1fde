// A small palette raster image and its BMP file form: the usage graphs of the status pages and
// of the performance mail. Only 4 bits per pixel is drawn and written.
//
// Coordinates: x from 0 (left), y from 0 = the first row stored in the BMP file, which viewers
// show as the bottom row. Pixels outside the image are ignored by every drawing call.
//
// A plain value: copy it to draw on a copy. Not shared between threads; its users hold
// pbx_mutex.
#pragma once

#include <cstdint>

#include "core/str.h"

class bitmap {
public:
  int width = 0;
  int height = 0;
  int bits = 0;    // bits per pixel
  int stride = 0;  // bytes per row, a multiple of 4; 0 until init
  str pixels;      // stride * height bytes, row y = 0 first
  str palette;     // four bytes per entry: the three given bytes and 255

  // Sets the size, a zeroed palette of (4 << bits) bytes and zeroed pixels. A size outside
  // 1..4096 or bits other than 4 leaves an empty image (stride 0) that draws nothing.
  void init(int width, int height, int bits);
  // Writes the three bytes in the order given (BMP order: blue, green, red) and 255.
  void set_palette_entry(int index, uint8_t byte0, uint8_t byte1, uint8_t byte2);
  void set_pixel(int x, int y, int colour);
  // The palette index of a pixel; -1 outside the image.
  int pixel(int x, int y) const;
  // Rows y to y + count - 1 of column x, stopping after the top row. Nothing when (x, y) lies
  // outside the image.
  void vertical_line(int x, int y, int colour, int count);
  // Columns x to x + count - 1 of row y, stopping at the right edge; the same start rule.
  void horizontal_line(int x, int y, int colour, int count);
  // The bytes of a BMP file: 14-byte file header, 40-byte information header, palette, rows.
  // Empty for an image that was never initialised.
  str to_bmp() const;
};
