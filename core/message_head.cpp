#include "core/message_head.h"

#include <string.h>

#include "core/text.h"

namespace {

// The body-length header of SIP and HTTP and its SIP compact form. Core cannot use the SIP
// keyword set, so it keeps its own copies of the two names.
str const content_length_name("Content-Length");
str const content_length_compact("l");

struct range {
  int32_t from, to;
};

bool in_set(char c, str const& set) {
  return set.length() > 0 &&
         memchr(set.peek(), static_cast<unsigned char>(c), static_cast<size_t>(set.length()));
}

bool range_equals_nocase(char const* d, range r, str const& name) {
  int32_t n = r.to - r.from;
  if (n != name.length() || n == 0) return false;
  char const* a = d + r.from;
  char const* b = name.peek();
  for (int32_t i = 0; i < n; i++) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

// Splits one line (without its line end) into its name and, when a separator ends the name, the
// position just after that separator (-1 without one). The name is field 0 of the line: leading
// separators skipped, ended by the separator, CR or LF, then trimmed with the trim set.
range line_name(char const* d, range line, char separator, str const& trim_set,
                int32_t& value_start) {
  int32_t i = line.from;
  while (i < line.to && d[i] == separator) i++;
  int32_t s = i;
  while (i < line.to && d[i] != separator && d[i] != '\r' && d[i] != '\n') i++;
  int32_t e = i;
  value_start = (i < line.to && d[i] == separator) ? i + 1 : -1;
  while (s < e && in_set(d[s], trim_set)) s++;
  while (e > s && in_set(d[e - 1], trim_set)) e--;
  return {s, e};
}

// Calls visit(line range, value start) for each folded line of d[0, len) until it returns true.
template <class Visit>
bool for_each_line(char const* d, int32_t len, Visit visit) {
  int32_t p = 0;
  while (p < len) {
    int32_t next = p + line_start_in(d + p, len - p, 1, true);
    int32_t e = next;
    while (e > p && (d[e - 1] == '\r' || d[e - 1] == '\n')) e--;
    if (visit(range{p, e})) return true;
    p = next;
  }
  return false;
}

// Finds the first matching line; fills line and value start. False when none matches.
bool find_line(str const& text, str const& name, str const& compact, char separator,
               str const& trim_set, range& found, int32_t& value_start) {
  char const* d = text.peek();
  return for_each_line(d, text.length(), [&](range line) {
    int32_t vs;
    range n = line_name(d, line, separator, trim_set, vs);
    if (range_equals_nocase(d, n, name) || range_equals_nocase(d, n, compact)) {
      found = line;
      value_start = vs;
      return true;
    }
    return false;
  });
}

// A body length: optional linear white space, 1*DIGIT, optional linear white space, no more
// than `max_body`. -1 for anything else (negative, signed, empty, non-numeric, too large).
int64_t parse_length(char const* d, range r, int64_t max_body) {
  int32_t s = r.from, e = r.to;
  while (s < e && in_set(d[s], str::lws)) s++;
  while (e > s && in_set(d[e - 1], str::lws)) e--;
  if (s == e) return -1;
  int64_t v = 0;
  for (int32_t i = s; i < e; i++) {
    if (d[i] < '0' || d[i] > '9') return -1;
    v = v * 10 + (d[i] - '0');
    if (v > max_body) return -1;
  }
  return v;
}

// The announced body length of a head: 0 without a length line, -1 when a length line is
// malformed or two of them disagree.
int64_t body_length(str const& head, int64_t max_body) {
  char const* d = head.peek();
  int64_t length = -2;  // none seen yet
  bool bad = false;
  for_each_line(d, head.length(), [&](range line) {
    // Only a name that starts with 'c' or 'l' can be a length line: most lines are passed over
    // at their first byte instead of being cut into name and value.
    int32_t i = line.from;
    while (i < line.to && d[i] == ':') i++;
    while (i < line.to && in_set(d[i], str::lws)) i++;
    if (i == line.to || ((d[i] | 0x20) != 'c' && (d[i] | 0x20) != 'l')) return false;
    int32_t vs;
    range n = line_name(d, line, ':', str::lws, vs);
    if (!range_equals_nocase(d, n, content_length_name) &&
        !range_equals_nocase(d, n, content_length_compact))
      return false;
    int64_t v = vs < 0 ? -1 : parse_length(d, range{vs, line.to}, max_body);
    if (v < 0 || (length != -2 && v != length)) {
      bad = true;
      return true;
    }
    length = v;
    return false;
  });
  if (bad) return -1;
  return length == -2 ? 0 : length;
}

// The usual head read in one pass, one look for the line end per line: every line ends with
// CR LF, none is folded, and the length line (when there is one) is plain. Sets the offset past
// the empty line and the body length; false for anything else (a bare CR or LF, a folded line,
// a line starting with the separator, two length lines, a length that is not a plain number,
// no empty line yet), which the general walk then reads and judges.
bool plain_head(char const* d, int32_t n, int64_t max_body, int32_t& head, int64_t& body) {
  int64_t length = -1;
  int32_t p = 0;
  for (;;) {
    char const* lf = static_cast<char const*>(memchr(d + p, '\n', static_cast<size_t>(n - p)));
    if (lf == nullptr) return false;
    int32_t const e = static_cast<int32_t>(lf - d);
    if (e == p || d[e - 1] != '\r') return false;
    int32_t const line_end = e - 1;
    if (line_end > p && memchr(d + p, '\r', static_cast<size_t>(line_end - p)) != nullptr)
      return false;
    if (line_end == p) {
      if (p == 0) return false;
      head = e + 1;
      body = length < 0 ? 0 : length;
      return true;
    }
    char const first = d[p];
    if (first == ' ' || first == '\t' || first == ':') return false;
    if ((first | 0x20) == 'c' || (first | 0x20) == 'l') {
      char const* colon =
          static_cast<char const*>(memchr(d + p, ':', static_cast<size_t>(line_end - p)));
      int32_t name_end = colon != nullptr ? static_cast<int32_t>(colon - d) : line_end;
      while (name_end > p && (d[name_end - 1] == ' ' || d[name_end - 1] == '\t')) name_end--;
      range const name{p, name_end};
      if (range_equals_nocase(d, name, content_length_name) ||
          range_equals_nocase(d, name, content_length_compact)) {
        if (colon == nullptr || length >= 0) return false;
        int32_t s = static_cast<int32_t>(colon - d) + 1;
        int32_t t = line_end;
        while (s < t && (d[s] == ' ' || d[s] == '\t')) s++;
        while (t > s && (d[t - 1] == ' ' || d[t - 1] == '\t')) t--;
        if (s == t) return false;
        int64_t v = 0;
        for (int32_t i = s; i < t; i++) {
          if (d[i] < '0' || d[i] > '9') return false;
          v = v * 10 + (d[i] - '0');
          if (v > max_body) return false;
        }
        length = v;
      }
    }
    // The next line must not continue this one: folding is left to the general walk.
    if (e + 1 < n && (d[e + 1] == ' ' || d[e + 1] == '\t')) return false;
    p = e + 1;
  }
}

}  // namespace

int32_t head_end(str const& text) {
  char const* d = text.peek();
  int32_t n = text.length();
  for (int32_t i = find_line_break(d, text_start(text), n); i + 1 < n;
       i = find_line_break(d, i + 1, n)) {
    char c = d[i];
    if (c == '\r' && i + 3 < n && d[i + 1] == '\n' && d[i + 2] == '\r' && d[i + 3] == '\n')
      return i + 4;
    if (d[i + 1] == c) return i + 2;  // CR CR or LF LF
  }
  return 0;
}

str message_head(str const& text) {
  int32_t h = head_end(text);
  if (h == 0) return str();
  return text.view(text_start(text), h);
}

str message_body(str const& text) {
  int32_t h = head_end(text);
  if (h == 0 || h >= text.length()) return str();
  return text.view(h, text.length());
}

message_cut cut_first_message(str const& buffer, str& message, int32_t& consumed,
                              int32_t max_body) {
  consumed = 0;
  message.reset();
  int32_t s = text_start(buffer);
  str rest = buffer.view(s, buffer.length());
  int32_t h = 0;
  int64_t body = 0;
  // A head of more than max_message_head bytes is judged by the general walk below.
  int32_t const plain_limit = rest.length() < max_message_head ? rest.length() : max_message_head;
  if (!plain_head(rest.peek(), plain_limit, max_body, h, body)) {
    h = head_end(rest);
    if (h == 0)
      return rest.length() > max_message_head ? message_cut::malformed : message_cut::incomplete;
    body = body_length(rest.view(0, h), max_body);
    if (body < 0) return message_cut::malformed;
  }
  int64_t total = h + body;
  if (rest.length() < total) return message_cut::incomplete;
  message = rest.view(0, static_cast<int32_t>(total));
  consumed = s + static_cast<int32_t>(total);
  return message_cut::complete;
}

str first_complete_message(str const& buffer) {
  str message;
  int32_t consumed;
  if (cut_first_message(buffer, message, consumed) != message_cut::complete) return str();
  return message;
}

str find_header_line(str const& text, str const& name, str const& compact_name, char separator,
                     str const& trim_set) {
  range line;
  int32_t value_start;
  if (!find_line(text, name, compact_name, separator, trim_set, line, value_start)) return str();
  return text.view(line.from, line.to);
}

str header_value_compact(str const& text, str const& name, str const& compact_name, char separator,
                         str const& trim_set) {
  range line;
  int32_t value_start;
  if (!find_line(text, name, compact_name, separator, trim_set, line, value_start)) return str();
  if (value_start < 0) return text.view(line.to, line.to);  // no separator: an empty value
  str value = text.view(value_start, line.to).trim(trim_set);
  if (value.is_empty()) return text.view(line.to, line.to);
  return value;
}

str header_value(str const& text, str const& name, char separator, str const& trim_set) {
  return header_value_compact(text, name, str(), separator, trim_set);
}
