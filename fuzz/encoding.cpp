// Feeds arbitrary bytes to every decoder and converter; round trips must hold where they are
// defined. Each converter also gets a view that ends one byte before its storage does and an
// exact copy of that view: a converter that reads past the end of its view tells them apart.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "core/encoding.h"

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  if (size > 65536) return 0;
  str input(data, int(size));
  str decoded = base64_decode(input);
  str encoded = base64_encode(decoded, 18);
  if (base64_decode(encoded) != decoded) abort();
  str hex = hex_encode(input, (size & 1) != 0);
  if (size > 0 && hex_decode(hex) != input) abort();
  (void)hex_decode(input);
  (void)hex_to_int(input);
  (void)utf8_to_char_refs(input);
  (void)utf8_to_ucs2(input);
  (void)ucs2_to_utf8(input);
  // A view that ends inside the block: the bytes after it must not change the result.
  if (size > 1) {
    str view = input.left(int(size) - 1);
    str copy(data, int(size) - 1);
    if (utf8_to_char_refs(view) != utf8_to_char_refs(copy)) abort();
    if (utf8_to_ucs2(view) != utf8_to_ucs2(copy)) abort();
    if (ucs2_to_utf8(view) != ucs2_to_utf8(copy)) abort();
    if (base64_decode(view) != base64_decode(copy)) abort();
    if (hex_decode(view) != hex_decode(copy)) abort();
  }
  return 0;
}
