// Everyday string operations: construction, numbers, substrings, search, comparison, editing.

#include <string.h>

#include "core/str.h"

namespace {

// Builds, parses, compares and edits strings that are handles onto a byte block, each seeing the
// range from begin to end. Constructors start as a ring of one handle and take a block only when
// there are bytes to store. Substrings copy the handle and narrow its range through view, leaving
// the bytes in place. Edits call extend before they write, and read block and begin again
// afterwards because the bytes may have moved. Offsets passed in or returned count from the
// handle's own start, not the block's.
inline unsigned char lower_ascii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c;
}

inline bool is_blank_or_tab(int c) { return c == ' ' || c == '\t'; }

// Decimal digits of v (already non-negative) zero-padded to width; the digit loop of the
// number constructors. Returns the number of bytes written to out (at most 10).
int write_digits(uint32_t v, int width, char* out) {
  int n = 0;
  int position;
  uint32_t divisor;
  // Small numbers start at the thousands and skip six divisions that could only yield leading
  // zeros. A width above 4 needs the long form even for a small v.
  if (v > 9999 || width > 4) {
    position = 10;
    divisor = 1000000000u;
  } else {
    position = 4;
    divisor = 1000u;
  }
  bool emitted = false;
  for (; position >= 1; position--) {
    // Output begins at the first nonzero digit or at the position equal to width, whichever comes
    // first, and at the latest with the last digit, so 0 prints as "0". For v = 42 and width 3,
    // position 3 emits '0', then '4' and '2' follow.
    if (emitted || v >= divisor || position == 1 || position == width) {
      uint32_t digit = v / divisor;
      v -= digit * divisor;
      out[n++] = static_cast<char>('0' + digit);
      emitted = true;
    }
    divisor /= 10;
  }
  return n;
}

}  // namespace

// ---- Construction -------------------------------------------------------------------------

str::str(char const* s) : block(nullptr), next(this), prev(this), begin(0), end(0) {
  // Null and "" both leave the handle without a block, so methods must test the length before they
  // touch block.
  if (!s || !*s) return;
  size_t n = strlen(s);
  take_new_block(static_cast<int32_t>(n));
  memcpy(block->bytes(), s, n);
}

str::str(void const* p, int32_t n) : block(nullptr), next(this), prev(this), begin(0), end(0) {
  if (n <= 0) return;
  take_new_block(n);
  // With a null p the n bytes are left for the caller to fill, as random_bytes does through
  // writable_data.
  if (p) memcpy(block->bytes(), p, static_cast<size_t>(n));
}

str::str(char c, int32_t count) : block(nullptr), next(this), prev(this), begin(0), end(0) {
  if (count <= 0) return;
  take_new_block(count);
  memset(block->bytes(), static_cast<unsigned char>(c), static_cast<size_t>(count));
}

// Without this overload an unsigned char would promote to int and select the number constructor:
// byte 65 with count 2 would give "65" instead of "AA".
str::str(unsigned char c, int32_t count) : str(static_cast<char>(c), count) {}

// Two chars are stored as two bytes, while a char and an int repeat the char. Zero bytes are kept
// as content.
str::str(char c1, char c2) : block(nullptr), next(this), prev(this), begin(0), end(0) {
  take_new_block(2);
  block->bytes()[0] = c1;
  block->bytes()[1] = c2;
}

str::str(char c1, char c2, char c3) : block(nullptr), next(this), prev(this), begin(0), end(0) {
  take_new_block(3);
  char* d = block->bytes();
  d[0] = c1;
  d[1] = c2;
  d[2] = c3;
}

str::str(char c1, char c2, char c3, char c4)
    : block(nullptr), next(this), prev(this), begin(0), end(0) {
  take_new_block(4);
  char* d = block->bytes();
  d[0] = c1;
  d[1] = c2;
  d[2] = c3;
  d[3] = c4;
}

str::str(int value, int width) : block(nullptr), next(this), prev(this), begin(0), end(0) {
  char text[16];
  int n = 0;
  uint32_t v = static_cast<uint32_t>(value);
  if (value < 0) {
    text[n++] = '-';
    v = 0u - v;  // the most negative value is printed in full
    // The sign counts toward the width, so -5 with width 3 becomes "-05".
    width--;
  }
  n += write_digits(v, width, text + n);
  take_new_block(n);
  memcpy(block->bytes(), text, static_cast<size_t>(n));
}

str::str(unsigned value, int width) : block(nullptr), next(this), prev(this), begin(0), end(0) {
  char text[16];
  int n = write_digits(value, width, text);
  take_new_block(n);
  memcpy(block->bytes(), text, static_cast<size_t>(n));
}

// ---- Numbers ------------------------------------------------------------------------------

int str::to_int() const { return int_of_bytes(peek(), length()); }

// Parses a numeric prefix and ignores whatever follows the digits; no digits give 0. One '+' may
// precede one '-', so "+-5" is -5. The sum is kept unsigned so that overflow wraps modulo 2^32:
// "4294967297" gives 1.
int int_of_bytes(char const* p, int32_t len) {
  char const* e = p + (len > 0 ? len : 0);
  while (p < e && is_blank_or_tab(*p)) p++;
  if (p < e && *p == '+') p++;
  bool negative = false;
  if (p < e && *p == '-') {
    negative = true;
    p++;
  }
  uint32_t v = 0;
  while (p < e && *p >= '0' && *p <= '9') v = v * 10 + static_cast<uint32_t>(*p++ - '0');
  if (negative) v = 0u - v;
  return static_cast<int>(v);
}

// A '-' is not accepted here and stops the scan before any digit, so "-5" gives 0.
unsigned str::to_unsigned() const {
  char const* p = peek();
  char const* e = p + length();
  while (p < e && is_blank_or_tab(*p)) p++;
  if (p < e && *p == '+') p++;
  uint32_t v = 0;
  while (p < e && *p >= '0' && *p <= '9') v = v * 10 + static_cast<uint32_t>(*p++ - '0');
  return v;
}

// Accepts blanks or tabs around an optional '-' and at least one digit; " -12\t" passes. A '+' is
// refused although to_int skips one, and the value range is not checked.
bool str::is_number() const {
  char const* p = peek();
  char const* e = p + length();
  while (p < e && is_blank_or_tab(*p)) p++;
  char const* first = p;
  bool digits = false;
  for (; p < e; p++) {
    if (*p >= '0' && *p <= '9') {
      digits = true;
    } else if (*p == '-' && p == first) {
      // a sign only as the very first byte
    } else if (is_blank_or_tab(*p)) {
      break;
    } else {
      return false;
    }
  }
  if (!digits) return false;
  while (p < e && is_blank_or_tab(*p)) p++;
  // Only blanks may follow the number, so "12 3" stops at the '3' and fails.
  return p == e;
}

// ---- Byte access and substrings ------------------------------------------------------------

int str::char_at(int32_t index) const {
  // An index out of range reads as 0, the same as a stored zero byte. Scans such as the one in
  // wrap_line rely on this to stop at the end of the text.
  if (index < 0 || index >= length()) return 0;
  // The cast keeps bytes above 127 positive, so results lie in 0 to 255.
  return static_cast<unsigned char>(block->bytes()[begin + index]);
}

// Offsets are relative to this handle, so views of views add up: with begin 10, view(2, 5) covers
// 12 to 15 of the block. Nothing is checked here; callers must ensure 0 <= from <= to <= length().
str str::view(int32_t from, int32_t to) const {
  str r(*this);
  r.begin = begin + from;
  r.end = begin + to;
  return r;
}

str str::substr_from(int32_t offset) const {
  if (offset < 0) offset = 0;
  if (offset >= length()) return str();
  return view(offset, length());
}

str str::substr(int32_t offset, int32_t count) const {
  if (offset < 0) {
    // The part before the text uses up count, so substr(-2, 5) of "hello" is "hel".
    count += offset;
    offset = 0;
  }
  int32_t remaining = length() - offset;
  if (remaining <= 0 || count == 0) return str();
  // A negative count means up to the end: substr(2, -1) of "hello" is "llo".
  if (count < 0 || count > remaining) count = remaining;
  return view(offset, offset + count);
}

str str::right(int32_t n) const {
  // For n <= 0 the offset reaches or passes the length, and substr_from returns an empty text.
  if (n < length()) return substr_from(length() - n);
  return *this;
}

// ---- Searching -----------------------------------------------------------------------------

int32_t str::find(str const& needle) const {
  // This test precedes the one for the needle, so an empty text gives -1 even for an empty needle,
  // which otherwise matches at 0.
  if (is_empty()) return -1;
  if (needle.is_empty()) return 0;
  char const* hay = block->bytes() + begin;
  void const* hit = memmem(hay, static_cast<size_t>(length()), needle.block->bytes() + needle.begin,
                           static_cast<size_t>(needle.length()));
  return hit ? static_cast<int32_t>(static_cast<char const*>(hit) - hay) : -1;
}

int32_t str::find_char(char c, int32_t from) const {
  if (from < 0) from = 0;
  if (from >= length()) return -1;
  char const* d = block->bytes() + begin;
  void const* hit =
      memchr(d + from, static_cast<unsigned char>(c), static_cast<size_t>(length() - from));
  // The position is measured from the start of the text, not from `from`, so a scan can resume at
  // the result plus one.
  return hit ? static_cast<int32_t>(static_cast<char const*>(hit) - d) : -1;
}

bool str::contains_char(char c) const { return find_char(c) >= 0; }

bool char_in_set(char c, str const& set) {
  return set.length() > 0 && memchr(set.peek(), static_cast<unsigned char>(c),
                                    static_cast<size_t>(set.length())) != nullptr;
}

// ---- Comparisons ---------------------------------------------------------------------------

bool str::operator<(str const& other) const {
  // Orders by unsigned byte value, and a text that is a prefix of another sorts first: "ab" <
  // "abc". Neither text is less only when all bytes match, which is how split_to_set drops
  // duplicates.
  int32_t a = length(), b = other.length();
  int32_t n = a < b ? a : b;
  if (n > 0) {
    int c =
        memcmp(block->bytes() + begin, other.block->bytes() + other.begin, static_cast<size_t>(n));
    if (c != 0) return c < 0;
  }
  return a < b;
}

bool str::equals(str const& other) const {
  int32_t n = length();
  if (n != other.length()) return false;
  // Two empty texts are equal without a look at block, which may be null.
  if (n == 0) return true;
  return memcmp(block->bytes() + begin, other.block->bytes() + other.begin,
                static_cast<size_t>(n)) == 0;
}

bool str::equals_bytes(void const* p, int32_t n) const {
  if (n != length()) return false;
  return n == 0 || memcmp(block->bytes() + begin, p, static_cast<size_t>(n)) == 0;
}

bool str::equals_bytes_cstr(char const* s) const {
  if (!s) return is_empty();
  // The lengths must agree, so a text with an embedded zero byte cannot match a C string.
  return equals_bytes(s, static_cast<int32_t>(strlen(s)));
}

bool str::equals_cstr(char const* s) const {
  if (!s) return is_empty();
  if (is_empty()) return *s == 0;
  return strncmp(block->bytes() + begin, s, static_cast<size_t>(length())) == 0;
}

bool str::equals_bytes_nocase(void const* p, int32_t n) const {
  // The length check also bounds the loop, which reads n bytes from both sides.
  if (n != length()) return false;
  // Every byte is compared (a zero byte does not end the comparison), ASCII case folded.
  auto const* a = reinterpret_cast<unsigned char const*>(peek());
  auto const* b = static_cast<unsigned char const*>(p);
  for (int32_t i = 0; i < n; i++)
    if (a[i] != b[i] && lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}

bool str::equals_nocase(str const& other) const {
  if (length() != other.length()) return false;
  return equals_bytes_nocase(other.peek(), other.length());
}

bool str::equals_nocase_cstr(char const* s) const {
  if (!s) return is_empty();
  return equals_bytes_nocase(s, static_cast<int32_t>(strlen(s)));
}

bool str::starts_with(char const* prefix) const {
  size_t n = strlen(prefix);
  // The length is tested first so that memcmp does not read past the text. An empty prefix
  // matches, and a null one is not allowed because strlen reads it.
  return n <= static_cast<size_t>(length()) && memcmp(peek(), prefix, n) == 0;
}

bool str::starts_with_nocase(char const* prefix) const {
  size_t n = strlen(prefix);
  if (n > static_cast<size_t>(length())) return false;
  auto const* a = reinterpret_cast<unsigned char const*>(peek());
  auto const* b = reinterpret_cast<unsigned char const*>(prefix);
  for (size_t i = 0; i < n; i++)
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}

size_t str_hash::operator()(str const& s) const {
  // FNV-1a over the bytes.
  uint64_t h = 1469598103934665603ull;
  // Only the bytes in the handle's range are hashed, so equal texts in different blocks get the
  // same value, as a hash table needs.
  auto const* p = reinterpret_cast<unsigned char const*>(s.peek());
  for (int32_t i = 0; i < s.length(); i++) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return static_cast<size_t>(h);
}

// ---- Editing -------------------------------------------------------------------------------

str& str::operator+=(str const& other) {
  int32_t n = other.length();
  if (n == 0) return *this;
  // Both lengths are read before extend, which moves end. Appending "ab" to itself copies 2 bytes
  // to offset 2 and gives "abab"; a length read afterwards would already be 4.
  int32_t old = length();
  extend(n);
  // Read the source after extend: when it is this very handle its bytes may have moved.
  memcpy(block->bytes() + begin + old, other.block->bytes() + other.begin, static_cast<size_t>(n));
  return *this;
}

str& str::operator+=(char const* s) {
  append_bytes(s, static_cast<int32_t>(strlen(s)));
  return *this;
}

// A raw pointer, unlike a str argument, does not hold on to its block. When p points into this
// handle's block, a second handle therefore has to keep the old bytes valid until they are copied.
// The test covers the block's whole capacity, so bytes outside this handle's range count too.
void str::append_bytes(void const* p, int32_t n) {
  if (n <= 0) return;
  auto const* src = static_cast<char const*>(p);
  if (block && src >= block->bytes() && src < block->bytes() + block->capacity) {
    // The bytes come from this handle's own block: keep it alive while extend copies.
    str keep(*this);
    int32_t old = length();
    extend(n);
    memcpy(block->bytes() + begin + old, src, static_cast<size_t>(n));
    return;
  }
  int32_t old = length();
  extend(n);
  memcpy(block->bytes() + begin + old, src, static_cast<size_t>(n));
}

void str::append_char_slow(char c) {
  int32_t old = length();
  extend(1);
  block->bytes()[begin + old] = c;
}

str operator+(str const& a, str const& b) {
  str r;
  // Room for both parts is requested at once, so the second copy needs no further growth.
  r.extend(a.length() + b.length());
  char* d = r.block->bytes();
  if (a.length()) memcpy(d, a.peek(), static_cast<size_t>(a.length()));
  if (b.length()) memcpy(d + a.length(), b.peek(), static_cast<size_t>(b.length()));
  return r;
}

void str::set_char(int32_t index, char c) {
  if (index < 0) return;
  int32_t len = length();
  if (index < len) {
    // Adds no bytes, but must precede the write because other handles may share the block.
    // increment_number_text relies on this: it edits a copy and may still return the original
    // text.
    extend(0);
  } else {
    extend(index - len + 1);
    // The gap is filled with zero bytes: setting index 4 of "ab" to 'x' extends by 3, clears
    // offsets 2 to 4 and then stores 'x' at 4.
    memset(block->bytes() + begin + len, 0, static_cast<size_t>(index - len + 1));
  }
  block->bytes()[begin + index] = c;
}

namespace {

// Only ASCII letters change. A first pass looks for a letter to convert, so a text already in the
// wanted case costs no copy.
str change_case(str const& s, bool upper) {
  if (s.is_empty()) return str();
  auto const* d = reinterpret_cast<unsigned char const*>(s.block->bytes() + s.begin);
  int32_t n = s.length();
  unsigned char from = upper ? 'a' : 'A';
  int32_t i = 0;
  while (i < n && !(d[i] >= from && d[i] <= from + 25)) i++;
  str r(s);
  if (i == n) return r;  // nothing to change: share the block
  // r still shares the block of s, so extend comes before the first write and the write pointer is
  // taken after it. The loop then resumes at i, as earlier bytes need no change.
  r.extend(0);
  auto* w = reinterpret_cast<unsigned char*>(r.block->bytes() + r.begin);
  for (; i < n; i++)
    if (w[i] >= from && w[i] <= from + 25)
      w[i] = static_cast<unsigned char>(upper ? w[i] - 32 : w[i] + 32);
  return r;
}

str combine(str const& a, str const& b, bool is_xor) {
  int32_t la = a.length(), lb = b.length();
  int32_t longer = la > lb ? la : lb, shorter = la < lb ? la : lb;
  // The result has the longer length and starts as zero bytes. Its block is new, so it can be
  // written without extend.
  str r(static_cast<char>(0), longer);
  if (longer == 0) return r;
  auto* w = reinterpret_cast<unsigned char*>(r.block->bytes() + r.begin);
  auto const* x = reinterpret_cast<unsigned char const*>(a.peek());
  auto const* y = reinterpret_cast<unsigned char const*>(b.peek());
  // Positions past the shorter operand are not computed and stay zero for both operations: 3 bytes
  // combined with 2 give a third byte of 0.
  for (int32_t i = 0; i < shorter; i++) w[i] = is_xor ? (x[i] ^ y[i]) : (x[i] & y[i]);
  return r;
}

}  // namespace

str str::to_upper() const { return change_case(*this, true); }
str str::to_lower() const { return change_case(*this, false); }
str str::bitwise_xor(str const& a, str const& b) { return combine(a, b, true); }
str str::bitwise_and(str const& a, str const& b) { return combine(a, b, false); }
