#include "web/server/bitmap.h"

namespace {

void put_le(char* p, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; i++) p[i] = char((value >> (8 * i)) & 0xff);
}

}  // namespace

void bitmap::init(int w, int h, int b) {
  width = height = bits = stride = 0;
  pixels.clear();
  palette.clear();
  if (w < 1 || w > 4096 || h < 1 || h > 4096 || b != 4) return;
  width = w;
  height = h;
  bits = b;
  stride = ((w * b + 31) / 32) * 4;
  palette = str('\0', 4 << b);
  pixels = str('\0', stride * h);
}

void bitmap::set_palette_entry(int index, uint8_t byte0, uint8_t byte1, uint8_t byte2) {
  if (index < 0 || 4 * index + 3 >= palette.length()) return;
  char* p = palette.writable_data() + 4 * index;
  p[0] = char(byte0);
  p[1] = char(byte1);
  p[2] = char(byte2);
  p[3] = char(255);
}

void bitmap::set_pixel(int x, int y, int colour) {
  if (stride == 0 || x < 0 || x >= width || y < 0 || y >= height) return;
  char* row = pixels.writable_data() + y * stride;
  uint8_t byte = uint8_t(row[x / 2]);
  uint8_t nibble = uint8_t(colour & 0x0f);
  // The left pixel of each byte is its high nibble.
  byte = (x % 2 == 0) ? uint8_t((byte & 0x0f) | (nibble << 4)) : uint8_t((byte & 0xf0) | nibble);
  row[x / 2] = char(byte);
}

int bitmap::pixel(int x, int y) const {
  if (stride == 0 || x < 0 || x >= width || y < 0 || y >= height) return -1;
  int byte = pixels.char_at(y * stride + x / 2);
  return (x % 2 == 0) ? (byte >> 4) & 0x0f : byte & 0x0f;
}

// A line starts only at a point inside the image; one that starts outside draws nothing, even
// where it would cross the image further on.
void bitmap::vertical_line(int x, int y, int colour, int count) {
  if (pixel(x, y) < 0) return;
  for (int i = 0; i < count && y + i < height; i++) set_pixel(x, y + i, colour);
}

void bitmap::horizontal_line(int x, int y, int colour, int count) {
  if (pixel(x, y) < 0) return;
  for (int i = 0; i < count && x + i < width; i++) set_pixel(x + i, y, colour);
}

str bitmap::to_bmp() const {
  if (stride == 0) return str();
  int const headers = 14 + 40;
  int offset = headers + palette.length();
  int size = offset + pixels.length();
  str out(nullptr, headers);
  char* h = out.writable_data();
  h[0] = 'B';
  h[1] = 'M';
  put_le(h + 2, uint32_t(size), 4);
  put_le(h + 6, 0, 4);
  put_le(h + 10, uint32_t(offset), 4);
  put_le(h + 14, 40, 4);
  put_le(h + 18, uint32_t(width), 4);
  put_le(h + 22, uint32_t(height), 4);  // positive: bottom-up rows, y = 0 first
  put_le(h + 26, 1, 2);
  put_le(h + 28, uint32_t(bits), 2);
  put_le(h + 30, 0, 4);  // no compression
  put_le(h + 34, 0, 4);     // image size: readers take it from the rows when uncompressed
  put_le(h + 38, 3780, 4);  // 96 dpi
  put_le(h + 42, 3780, 4);
  put_le(h + 46, uint32_t(1) << bits, 4);  // colours used and important: the whole palette
  put_le(h + 50, uint32_t(1) << bits, 4);
  out += palette;
  out += pixels;
  return out;
}
