#include "core/encoding.h"

namespace {

char const base64_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// -1 for bytes outside the alphabet, -2 for '=', else the 6-bit value.
struct base64_table {
  signed char value[256];
  base64_table() {
    for (int i = 0; i < 256; i++) value[i] = -1;
    for (int i = 0; i < 64; i++) value[(unsigned char)base64_alphabet[i]] = (signed char)i;
    value[(unsigned char)'='] = -2;
  }
};
base64_table const base64_values;

// A new str of exactly `n` bytes whose contents the caller writes.
str make_buffer(int n, unsigned char** out) {
  str result(static_cast<void const*>(nullptr), n);
  *out = reinterpret_cast<unsigned char*>(result.writable_data());
  return result;
}

bool is_hex_digit(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Number of CR LFs that base64_encode writes for `groups` groups.
int64_t line_breaks_before(int64_t groups, int per_line) {
  if (groups <= 0 || per_line < 0) return 0;
  if (per_line == 0) return 1;
  return (groups - 1) / per_line;
}

// Appends a UTF-8 character reference "&#n;" for code point n.
void append_char_ref(str& out, uint32_t code) {
  char buffer[16];
  int n = 0;
  char digits[12];
  int d = 0;
  do {
    digits[d++] = char('0' + code % 10);
    code /= 10;
  } while (code != 0);
  buffer[n++] = '&';
  buffer[n++] = '#';
  while (d > 0) buffer[n++] = digits[--d];
  buffer[n++] = ';';
  out.append_bytes(buffer, n);
}

// Byte `i` of [p, end), or 0 past the end: sequences cut short by the end read zero bytes.
unsigned char byte_or_zero(unsigned char const* p, unsigned char const* end, int64_t i) {
  return p + i < end ? p[i] : 0;
}

// Length of a UTF-8 sequence from its lead byte: 2..6, or 1 for bytes that start no sequence.
int sequence_length(unsigned char c) {
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  if ((c & 0xFC) == 0xF8) return 5;
  if ((c & 0xFE) == 0xFC) return 6;
  return 1;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

str base64_encode(str const& bytes, int groups_per_line) {
  int64_t length = bytes.length();
  if (length <= 0) return str();
  int64_t groups = (length + 2) / 3;
  int64_t size = groups * 4 + 2 * line_breaks_before(groups, groups_per_line);
  if (size > 0x7fffffff) return str();
  unsigned char* out;
  str result = make_buffer(int(size), &out);
  auto const* p = reinterpret_cast<unsigned char const*>(bytes.data());
  auto const* end = p + length;
  int on_line = 0;
  bool first = true;
  while (p < end) {
    if ((groups_per_line == 0 && first) || (groups_per_line > 0 && on_line == groups_per_line)) {
      *out++ = '\r';
      *out++ = '\n';
      on_line = 0;
    }
    first = false;
    uint32_t b0 = p[0];
    uint32_t b1 = p + 1 < end ? p[1] : 0;
    uint32_t b2 = p + 2 < end ? p[2] : 0;
    uint32_t triple = (b0 << 16) | (b1 << 8) | b2;
    out[0] = base64_alphabet[(triple >> 18) & 63];
    out[1] = base64_alphabet[(triple >> 12) & 63];
    out[2] = p + 1 < end ? base64_alphabet[(triple >> 6) & 63] : '=';
    out[3] = p + 2 < end ? base64_alphabet[triple & 63] : '=';
    out += 4;
    p += end - p >= 3 ? 3 : end - p;
    on_line++;
  }
  return result;
}

str base64_decode(str const& text) {
  auto const* begin = reinterpret_cast<unsigned char const*>(text.data());
  auto const* end = begin + text.length();
  int64_t sextets = 0;
  for (auto const* p = begin; p < end; p++) {
    int v = base64_values.value[*p];
    if (v == -2) break;
    if (v >= 0) sextets++;
  }
  int64_t size = sextets * 6 / 8;
  if (size <= 0) return str();
  unsigned char* out;
  str result = make_buffer(int(size), &out);
  uint32_t bits = 0;
  int count = 0;
  for (auto const* p = begin; p < end; p++) {
    int v = base64_values.value[*p];
    if (v == -2) break;
    if (v < 0) continue;
    bits = (bits << 6) | uint32_t(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      *out++ = (unsigned char)(bits >> count);
    }
  }
  return result;
}

str hex_encode(str const& bytes, bool upper_case) {
  int length = bytes.length();
  if (length <= 0 || length > 0x3fffffff) return str::null;
  char const* digits = upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
  unsigned char* out;
  str result = make_buffer(length * 2, &out);
  auto const* p = reinterpret_cast<unsigned char const*>(bytes.data());
  for (int i = 0; i < length; i++) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  return result;
}

str hex_decode(str const& text) {
  auto const* p = reinterpret_cast<unsigned char const*>(text.data());
  auto const* end = p + text.length();
  // The decoded part stops at the first zero byte or at a lone last digit.
  int64_t pairs = 0;
  for (auto const* q = p; end - q >= 2; q += 2) {
    if (q[0] == 0 || q[1] == 0) break;
    if (!is_hex_digit(q[0]) || !is_hex_digit(q[1])) return str::null;
    pairs++;
  }
  if (pairs == 0) return str::null;
  unsigned char* out;
  str result = make_buffer(int(pairs), &out);
  for (int64_t i = 0; i < pairs; i++) {
    out[i] = (unsigned char)(hex_digit_value(p[2 * i]) << 4 | hex_digit_value(p[2 * i + 1]));
  }
  return result;
}

int32_t hex_to_int(str const& text) {
  auto const* p = reinterpret_cast<unsigned char const*>(text.data());
  auto const* end = p + text.length();
  uint32_t value = 0;
  for (; p < end; p++) {
    if (!is_hex_digit(*p)) return 0;
    value = value * 16 + uint32_t(hex_digit_value(*p));
  }
  return int32_t(value);
}

int hex_digit_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

str uint64_to_hex(uint64_t value, int width) {
  char digits[24];
  int n = 0;
  bool started = false;
  // Callers keep values below 2^32; higher bits are ignored rather than misprinted.
  uint32_t v = uint32_t(value);
  for (int shift = 28; shift >= 0; shift -= 4) {
    int digit = int((v >> shift) & 15);
    if (digit != 0 || started || shift == 0) {
      digits[n++] = "0123456789ABCDEF"[digit];
      started = true;
    }
  }
  if (width <= 0) return str(digits, n);
  char padded[40];
  int total = 16 + n;
  for (int i = 0; i < 16; i++) padded[i] = '0';
  for (int i = 0; i < n; i++) padded[16 + i] = digits[i];
  if (width >= total) return str(padded, total);
  return str(padded + total - width, width);
}

str uint_to_bytes_be(uint32_t value, int count) {
  if (count <= 0) return str();
  unsigned char* out;
  str result = make_buffer(count, &out);
  for (int k = 0; k < count; k++) {
    out[count - 1 - k] = 8 * k >= 32 ? 0 : (unsigned char)(value >> (8 * k));
  }
  return result;
}

str u64_to_bytes_be(uint64_t value, int digits) {
  int count = digits / 2;
  if (count <= 0) return str();
  unsigned char* out;
  str result = make_buffer(count, &out);
  for (int k = 0; k < count; k++) {
    out[count - 1 - k] = 8 * k >= 64 ? 0 : (unsigned char)(value >> (8 * k));
  }
  return result;
}

str utf8_to_char_refs(str const& text) {
  auto const* p = reinterpret_cast<unsigned char const*>(text.data());
  auto const* end = p + text.length();
  str out;
  auto const* run = p;
  while (p < end) {
    int n = sequence_length(*p);
    if (n == 1) {
      p++;
      continue;
    }
    out.append_bytes(run, int(p - run));
    uint32_t code = uint32_t(*p) & (0x7Fu >> n);
    if (n == 2 && !is_continuation(byte_or_zero(p, end, 1))) {
      p = end - p >= 2 ? p + 2 : end;  // both bytes are dropped
      run = p;
      continue;
    }
    for (int i = 1; i < n; i++) code = (code << 6) | (byte_or_zero(p, end, i) & 0x3F);
    append_char_ref(out, code);
    p = end - p >= n ? p + n : end;
    run = p;
  }
  if (run == reinterpret_cast<unsigned char const*>(text.data())) return text;
  out.append_bytes(run, int(end - run));
  return out;
}

str utf8_to_ucs2(str const& text) {
  auto const* p = reinterpret_cast<unsigned char const*>(text.data());
  auto const* end = p + text.length();
  if (text.length() <= 0 || text.length() > 0x3fffffff) return str();
  // Every input byte yields at most two output bytes.
  unsigned char* out;
  str buffer = make_buffer(text.length() * 2, &out);
  int written = 0;
  while (p < end) {
    int n = sequence_length(*p);
    uint32_t code = *p;
    bool keep = true;
    if (n == 2 || n == 3) {
      code &= 0x7Fu >> n;
      for (int i = 1; i < n; i++) {
        unsigned char c = byte_or_zero(p, end, i);
        if (!is_continuation(c)) keep = false;
        code = (code << 6) | (c & 0x3F);
      }
    } else if (n > 3) {
      keep = false;
    }
    if (keep) {
      out[written++] = (unsigned char)(code & 0xFF);
      out[written++] = (unsigned char)((code >> 8) & 0xFF);
    }
    p = end - p >= n ? p + n : end;
  }
  if (written == 0) return str();
  return buffer.left(written);
}

str ucs2_to_utf8(str const& text) {
  auto const* p = reinterpret_cast<unsigned char const*>(text.data());
  auto const* end = p + text.length();
  if (text.length() <= 0 || text.length() > 0x3fffffff) return str();
  // Each pair (2 bytes, or a final single byte) gives at most 3 bytes.
  unsigned char* out;
  str buffer = make_buffer((text.length() + 1) / 2 * 3, &out);
  int written = 0;
  while (p < end) {
    uint32_t code = uint32_t(p[0]) << 8 | (p + 1 < end ? p[1] : 0);
    p += end - p >= 2 ? 2 : 1;
    if (code < 0x80) {
      out[written++] = (unsigned char)code;
    } else if (code < 0x800) {
      out[written++] = (unsigned char)(0xC0 | (code >> 6));
      out[written++] = (unsigned char)(0x80 | (code & 0x3F));
    } else {
      out[written++] = (unsigned char)(0xE0 | (code >> 12));
      out[written++] = (unsigned char)(0x80 | ((code >> 6) & 0x3F));
      out[written++] = (unsigned char)(0x80 | (code & 0x3F));
    }
  }
  return buffer.left(written);
}
