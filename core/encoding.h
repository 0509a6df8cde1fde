// Byte-level conversions: base64, hexadecimal, big-endian integers, numeric character
// references, UTF-8 and UCS-2. Each takes a `str` and returns a new one owned by the caller;
// input bytes may be anything, and no function reads outside its input. Thread-safe: no state.
#pragma once

#include <cstdint>

#include "core/str.h"

// Standard base64 with '=' padding. A CR LF goes before every group of four output characters
// once `groups_per_line` groups stand on the current line (18 gives 72-character lines for
// mail and SDP; 2147483647 gives one line; 0 puts one CR LF before the first group only).
str base64_encode(str const& bytes, int groups_per_line);
// Decodes base64, skipping every byte outside the alphabet (blanks, line breaks); the first '='
// ends the input and leftover bits are dropped.
str base64_decode(str const& text);

// Two digits per byte, high nibble first; empty input gives str::null.
str hex_encode(str const& bytes, bool upper_case = false);
// Pairs of hex digits of either case; the end or a zero byte ends it (a lone last digit is
// dropped). Any other character gives str::null.
str hex_decode(str const& text);
// Hex digits accumulated in 32 bits (wrapping); a foreign character or an empty text gives 0.
int32_t hex_to_int(str const& text);
// '0'-'9', 'a'-'f', 'A'-'F' give 0..15; every other byte gives 0.
int hex_digit_value(unsigned char c);
// Upper-case hex of a value below 2^32 without leading zeros; a width above 0 zero-pads and
// keeps the last `width` digits (up to 16).
str uint64_to_hex(uint64_t value, int width);

// The low `count` bytes of the value, most significant first (leading zero bytes past 4).
str uint_to_bytes_be(uint32_t value, int count);
// The low 4*digits bits of the value as digits/2 bytes, most significant first.
str u64_to_bytes_be(uint64_t value, int digits);

// UTF-8 text with each multi-byte character written as "&#<decimal>;"; ASCII and bytes that
// cannot start a sequence pass unchanged; a sequence cut short by the end reads zero bytes.
str utf8_to_char_refs(str const& text);
// UTF-8 to UCS-2, two bytes per character, low byte first. Broken two- and three-byte
// sequences are dropped; four- to six-byte sequences are skipped whole.
str utf8_to_ucs2(str const& text);
// UCS-2, two bytes per character, high byte first, to UTF-8; an odd last byte is read as the
// high byte of a pair with a zero low byte.
str ucs2_to_utf8(str const& text);
