// Dial-pattern matching without the exponential retrying that a recursive matcher needs for
// patterns like *1*1*1*1*2: patterns with '%' walk the text once with the set of live pattern
// positions; the others use the glob walk that returns only to the last '*'.
#include "core/wildcard.h"

#include <cstring>
#include <vector>

bool is_dial_char(unsigned char c) {
  return (c >= '0' && c <= '9') || c == '#' || c == '*' || c == '+' || c == '-';
}

namespace {

using byte = unsigned char;

enum element_kind : byte {
  literal,
  any_char,
  dial_char,
  any_run,
  dial_run,
  char_set,
  never,
  end_only
};

struct element {
  element_kind kind;
  byte ch;        // literal
  int set_begin;  // char_set: members in pattern[set_begin, set_end)
  int set_end;
};

// One set member list against c, walked left to right. Members are single characters or ranges
// x-y; a range that does not ascend (9-0, and 5-5 with equal ends) or a '-' with nothing after
// it makes the whole set fail when the walk reaches it.
bool set_matches(byte const* set, int n, byte c) {
  int i = 0;
  while (i < n) {
    if (i + 1 < n && set[i + 1] == '-') {
      if (i + 2 >= n || set[i] >= set[i + 2]) return false;
      if (c >= set[i] && c <= set[i + 2]) return true;
      i += 3;
      continue;
    }
    if (set[i] == c) return true;
    i++;
  }
  return false;
}

int compile(byte const* p, int n, element* out) {
  int k = 0;
  int i = 0;
  while (i < n) {
    element& e = out[k++];
    e = element{literal, p[i], 0, 0};
    switch (p[i]) {
      case '$':
        e.kind = dial_char;
        i++;
        break;
      case '%':
        e.kind = dial_run;
        i++;
        break;
      case '*':
        e.kind = any_run;
        i++;
        break;
      case '?':
        e.kind = any_char;
        i++;
        break;
      case '\\':
        if (i + 1 < n) {
          e.ch = p[i + 1];
          i += 2;
        } else {
          e.kind = end_only;  // a trailing backslash matches only the end of the text
          i++;
        }
        break;
      case '[': {
        void const* close = memchr(p + i + 1, ']', size_t(n - i - 1));
        if (!close || static_cast<byte const*>(close) == p + i + 1) {
          e.kind = never;
          return k;
        }
        e.kind = char_set;
        e.set_begin = i + 1;
        e.set_end = int(static_cast<byte const*>(close) - p);
        i = e.set_end + 1;
        break;
      }
      default: i++; break;
    }
  }
  return k;
}

// Adds the states reachable without consuming: past runs (which may be empty) and past a
// trailing backslash.
void close_states(element const* el, int k, byte* live) {
  for (int i = 0; i < k; i++)
    if (live[i] && (el[i].kind == any_run || el[i].kind == dial_run || el[i].kind == end_only))
      live[i + 1] = 1;
}

bool run(byte const* text, int text_length, byte const* pattern, element const* el, int k,
         byte* cur, byte* next) {
  memset(cur, 0, size_t(k) + 1);
  cur[0] = 1;
  close_states(el, k, cur);
  for (int t = 0; t < text_length; t++) {
    byte c = text[t];
    memset(next, 0, size_t(k) + 1);
    bool any = false;
    for (int i = 0; i < k; i++) {
      if (!cur[i]) continue;
      element const& e = el[i];
      bool stay = false, advance = false;
      switch (e.kind) {
        case literal: advance = c == e.ch; break;
        case any_char: advance = true; break;
        case dial_char: advance = is_dial_char(c); break;
        case any_run: stay = true; break;
        case dial_run: stay = is_dial_char(c); break;
        case char_set:
          advance = set_matches(pattern + e.set_begin, e.set_end - e.set_begin, c);
          break;
        case never:
        case end_only: break;
      }
      if (stay) next[i] = 1;
      if (advance) next[i + 1] = 1;
      any = any || stay || advance;
    }
    if (!any) return false;
    close_states(el, k, next);
    byte* swap = cur;
    cur = next;
    next = swap;
  }
  return cur[k] != 0;
}

// Without '%' every element but '*' consumes exactly one character, so the classic glob walk
// that only ever returns to the last '*' decides the match, mostly in one pass.
bool run_without_dial_runs(byte const* text, int n, byte const* pattern, element const* el, int k) {
  int t = 0, p = 0, star = -1, star_t = 0;
  while (t < n) {
    if (p < k && el[p].kind == any_run) {
      star = p++;
      star_t = t;
      continue;
    }
    if (p < k) {
      element const& e = el[p];
      byte c = text[t];
      bool ok = false;
      switch (e.kind) {
        case literal: ok = c == e.ch; break;
        case any_char: ok = true; break;
        case dial_char: ok = is_dial_char(c); break;
        case char_set: ok = set_matches(pattern + e.set_begin, e.set_end - e.set_begin, c); break;
        default: break;
      }
      if (ok) {
        p++;
        t++;
        continue;
      }
    }
    if (star < 0) return false;
    p = star + 1;
    t = ++star_t;
  }
  while (p < k && (el[p].kind == any_run || el[p].kind == end_only)) p++;
  return p == k;
}

bool has_dial_runs(element const* el, int k) {
  for (int i = 0; i < k; i++)
    if (el[i].kind == dial_run) return true;
  return false;
}

}  // namespace

bool wildcard_match(char const* text, int text_length, char const* pattern, int pattern_length) {
  if (text_length < 0 || pattern_length < 0) return false;
  byte const* t = reinterpret_cast<byte const*>(text);
  byte const* p = reinterpret_cast<byte const*>(pattern);
  constexpr int small = 64;
  if (pattern_length <= small) {
    element el[small];
    byte cur[small + 1], next[small + 1];
    int k = compile(p, pattern_length, el);
    if (!has_dial_runs(el, k)) return run_without_dial_runs(t, text_length, p, el, k);
    return run(t, text_length, p, el, k, cur, next);
  }
  std::vector<element> el(static_cast<size_t>(pattern_length));
  std::vector<byte> cur(size_t(pattern_length) + 1), next(size_t(pattern_length) + 1);
  int k = compile(p, pattern_length, el.data());
  if (!has_dial_runs(el.data(), k)) return run_without_dial_runs(t, text_length, p, el.data(), k);
  return run(t, text_length, p, el.data(), k, cur.data(), next.data());
}

bool wildcard_match(str const& text, str const& pattern) {
  return wildcard_match(reinterpret_cast<char const*>(text.data()), text.length(),
                        reinterpret_cast<char const*>(pattern.data()), pattern.length());
}
