// Lines, fields, words and trimming. Every result is a view sharing the source's block.

#include <string.h>

#include "core/str.h"

namespace {

// Locates lines, fields, words and trimmed ranges by scanning bytes, then returns them as
// sub-ranges of the same text. Line lookups go through line_start_in, which jumps between breaks
// with find_line_break and uses these states to tell a two-byte line end from two separate ones.
// The field and word methods share nth_start, and the trim methods share trim_range. Only pop_line
// changes the handle it is called on.
enum line_state { inside, after_cr, after_lf, after_crlf, after_lfcr };

bool in_set(unsigned char c, char const* set, int32_t set_len) {
  // The length test comes first, so an empty set contains no byte and memchr is not called for it.
  return set_len > 0 && memchr(set, c, static_cast<size_t>(set_len)) != nullptr;
}

// Start of field/word n: the separating bytes are those for which `is_sep` is true.
// Returns -1 when there is no such field.
template <class Sep>
int32_t nth_start(char const* d, int32_t len, int32_t n, Sep is_sep) {
  if (len <= 0) return -1;
  // Leading separators are skipped and a run of them counts as one: in ",,a,b" field 0 starts at
  // index 2 and field 1 at index 4. A negative n acts like 0.
  int32_t i = 0;
  while (i < len && is_sep(static_cast<unsigned char>(d[i]))) i++;
  if (i == len) return -1;
  for (int32_t k = 0; k < n; k++) {
    while (i < len && !is_sep(static_cast<unsigned char>(d[i]))) i++;
    if (i == len) return -1;
    while (i < len && is_sep(static_cast<unsigned char>(d[i]))) i++;
    // Only separators followed, so "a," has a field 0 but no field 1.
    if (i == len) return -1;
  }
  return i;
}

}  // namespace

// ---- Lines -----------------------------------------------------------------------------------

int32_t str::line_start(int32_t n, bool fold) const {
  return line_start_in(peek(), length(), n, fold);
}

int32_t find_line_break(char const* d, int32_t from, int32_t len) {
  // Both searches stay within a window: text with CRs but no LF would otherwise be searched
  // to its end for an LF at every CR.
  int32_t const window = 256;
  while (from < len) {
    // Comparing the remaining length, instead of computing from + window first, keeps the sum from
    // overflowing or passing len.
    int32_t end = len - from > window ? from + window : len;
    void const* lf = memchr(d + from, '\n', static_cast<size_t>(end - from));
    // The CR search stops at the LF just found, so the earlier of the two wins: in "ab\rcd\n" the
    // LF at 5 bounds the search and the CR at 2 is returned.
    int32_t limit = lf ? static_cast<int32_t>(static_cast<char const*>(lf) - d) : end;
    void const* cr = memchr(d + from, '\r', static_cast<size_t>(limit - from));
    if (cr) return static_cast<int32_t>(static_cast<char const*>(cr) - d);
    if (lf) return limit;
    from = end;
  }
  return len;
}

int32_t line_start_in(char const* d, int32_t len, int32_t n, bool fold) {
  if (n <= 0) return 0;
  line_state state = inside;
  for (int32_t i = 0; i < len; i++) {
    if (state == inside) {
      // Inside a line only CR and LF matter: jump to the next one.
      i = find_line_break(d, i, len);
      if (i == len) break;
    }
    char c = d[i];
    bool counted = false;
    switch (state) {
      case inside:
        if (c == '\r')
          state = after_cr;
        else if (c == '\n')
          state = after_lf;
        break;
      case after_cr:
        if (c == '\r')
          counted = true;
        else if (c == '\n')
          state = after_crlf;
        else {
          counted = true;
          state = inside;
        }
        break;
      case after_lf:
        if (c == '\r')
          state = after_lfcr;
        else if (c == '\n')
          counted = true;
        else {
          counted = true;
          state = inside;
        }
        break;
      // Folding applies only after CR LF: a blank or tab here continues the line and is not
      // counted. After a lone CR or LF it begins a new line.
      case after_crlf:
        if (c == '\r') {
          counted = true;
          state = after_cr;
        } else if (c == '\n') {
          counted = true;
          state = after_lf;
        } else if ((c == ' ' || c == '\t') && fold)
          state = inside;  // folded continuation
        else {
          counted = true;
          state = inside;
        }
        break;
      case after_lfcr:
        if (c == '\r')
          state = after_cr;
        else if (c == '\n')
          state = after_lf;
        else
          state = inside;
        // LF CR is already a complete line end, so the next byte belongs to a new line, even a
        // blank with fold set.
        counted = true;
        break;
    }
    if (counted && --n == 0) return i;
  }
  return len;
}

int32_t str::line_end(int32_t n, bool fold) const {
  // Without a line n + 1 this is the text length, so the last line is handled alike with or
  // without a line end.
  int32_t s = line_start(n + 1, fold);
  char const* d = peek();
  while (s > 0 && (d[s - 1] == '\r' || d[s - 1] == '\n')) s--;
  return s;
}

str str::line(int32_t n) const {
  int32_t s = line_start(n, true);
  if (s >= length()) return str();
  // The view begins at the line itself, so the walk back in line_end cannot pass its first byte.
  // Line ends inside a folded line stay in the result.
  str rest = view(s, length());
  return view(s, s + rest.line_end(0, true));
}

str str::pop_line() {
  if (is_empty()) return str();
  int32_t next_start = line_start(1, true);
  if (next_start >= length()) {
    // The second handle must exist before reset, because it keeps the bytes reachable once this
    // one lets go.
    str whole(*this);
    reset();
    char const* d = whole.peek();
    int32_t e = whole.length();
    while (e > 0 && (d[e - 1] == '\r' || d[e - 1] == '\n')) e--;
    if (e == 0) return str();
    return whole.view(0, e);
  }
  // The first line must be taken before the handle moves on. next_start is at least 1 here, so
  // each call shortens the text and a loop over pop_line ends.
  str first = line(0);
  *this = view(next_start, length());
  return first;
}

// ---- Fields and words ---------------------------------------------------------------------

str str::field(int32_t n, char separator) const {
  char const* d = peek();
  int32_t len = length();
  // Counting looks at the separator alone, while CR and LF only end the returned field. With a
  // blank as separator, "a\r\nb c" has field 0 "a" and field 1 "c".
  int32_t s = nth_start(d, len, n, [separator](unsigned char c) {
    return c == static_cast<unsigned char>(separator);
  });
  if (s < 0) return str();
  int32_t e = s;
  while (e < len && d[e] != separator && d[e] != '\r' && d[e] != '\n') e++;
  return view(s, e);
}

str str::field_rest(int32_t n, char separator) const {
  int32_t s = nth_start(peek(), length(), n, [separator](unsigned char c) {
    return c == static_cast<unsigned char>(separator);
  });
  if (s < 0) return str();
  return view(s, length());
}

str str::word(int32_t n, str const& set) const {
  char const* d = peek();
  int32_t len = length();
  char const* sd = set.peek();
  int32_t sl = set.length();
  // With an empty set no byte separates, so word 0 is the whole text and word 1 does not exist.
  auto is_sep = [sd, sl](unsigned char c) { return in_set(c, sd, sl); };
  int32_t s = nth_start(d, len, n, is_sep);
  if (s < 0) return str();
  int32_t e = s;
  while (e < len && !is_sep(static_cast<unsigned char>(d[e]))) e++;
  return view(s, e);
}

str str::word_rest(int32_t n, str const& set) const {
  char const* sd = set.peek();
  int32_t sl = set.length();
  int32_t s =
      nth_start(peek(), length(), n, [sd, sl](unsigned char c) { return in_set(c, sd, sl); });
  if (s < 0) return str();
  return view(s, length());
}

// ---- Trimming ------------------------------------------------------------------------------

namespace {

// Trims [s, e) of the view by the predicate at the requested ends.
template <class Pred>
void trim_range(char const* d, int32_t& s, int32_t& e, bool left, bool right, Pred drop) {
  // The right end is bounded by the already moved s, so a text made up only of dropped bytes ends
  // with s == e.
  if (left)
    while (s < e && drop(static_cast<unsigned char>(d[s]))) s++;
  if (right)
    while (e > s && drop(static_cast<unsigned char>(d[e - 1]))) e--;
}

}  // namespace

str str::trim(str const& set) const {
  if (is_empty() || set.is_empty()) return *this;
  int32_t s = 0, e = length();
  char const* sd = set.peek();
  int32_t sl = set.length();
  trim_range(peek(), s, e, true, true, [sd, sl](unsigned char c) { return in_set(c, sd, sl); });
  // A fresh str() is returned here, since an empty view would still hold the source's block.
  return s == e ? str() : view(s, e);
}

str str::trim_left(str const& set) const {
  if (is_empty() || set.is_empty()) return *this;
  int32_t s = 0, e = length();
  char const* sd = set.peek();
  int32_t sl = set.length();
  trim_range(peek(), s, e, true, false, [sd, sl](unsigned char c) { return in_set(c, sd, sl); });
  return s == e ? str() : view(s, e);
}

str str::trim_right(str const& set) const {
  if (is_empty() || set.is_empty()) return *this;
  int32_t s = 0, e = length();
  char const* sd = set.peek();
  int32_t sl = set.length();
  trim_range(peek(), s, e, false, true, [sd, sl](unsigned char c) { return in_set(c, sd, sl); });
  return s == e ? str() : view(s, e);
}

str str::trim_char(char c) const {
  if (is_empty()) return *this;
  int32_t s = 0, e = length();
  unsigned char u = static_cast<unsigned char>(c);
  trim_range(peek(), s, e, true, true, [u](unsigned char x) { return x == u; });
  return s == e ? str() : view(s, e);
}

str str::trim_left_char(char c) const {
  if (is_empty()) return *this;
  int32_t s = 0, e = length();
  unsigned char u = static_cast<unsigned char>(c);
  trim_range(peek(), s, e, true, false, [u](unsigned char x) { return x == u; });
  return s == e ? str() : view(s, e);
}
