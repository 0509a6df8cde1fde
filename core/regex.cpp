// The regular-expression engine: interpreted directly from the pattern text, left to right,
// without a compiled form and without backtracking (see regex.h for the rules).
#include "core/regex.h"

#include <cstring>
#include <string>

#include "core/log.h"
#include "core/text.h"
#include "core/str_format.h"

namespace {

using byte = unsigned char;

constexpr int unbounded = 2147483647;

// One evaluation. Positions of the marked subject are -1 (the start mark), 0 .. n - 1 (the
// bytes of the text) and n (the end mark); n + 1 means nothing is left.
struct matcher {
  byte const* text;
  int n;
  bool nocase;  // sets compare folded
  regex_groups* groups;
  str const* source;  // the text, for group slots that share its buffer
  long work = 0;
  int depth = 0;
  bool aborted = false;
  bool fold_literals = false;  // single bytes compare folded too (regex_find only)

  bool same(byte c, byte pattern) const {
    return c == pattern ||
           (fold_literals && regex_fold_case(c) == regex_fold_case(pattern));
  }

  // Charges `units` of work; false once the budget is spent.
  bool charge(long units) {
    work += units;
    if (work > regex_work_limit) aborted = true;
    return !aborted;
  }
};

// Field `index` of [p, end) split at ',' (runs count as one, leading commas skipped).
void comma_field(byte const* p, byte const* end, int index, byte const*& from, byte const*& to) {
  from = to = end;
  while (p < end && *p == ',') p++;
  for (int i = 0; i < index; i++) {
    while (p < end && *p != ',') p++;
    while (p < end && *p == ',') p++;
  }
  if (p >= end) return;
  from = p;
  while (p < end && *p != ',' && *p != '\r' && *p != '\n') p++;
  to = p;
}

void repeat_bounds(byte const* q, byte const* q_end, int& minimum, int& maximum) {
  minimum = maximum = 1;
  if (q == q_end) return;
  switch (*q) {
    case '*':
      minimum = 0;
      maximum = unbounded;
      return;
    case '+': maximum = unbounded; return;
    case '?': minimum = 0; return;
    default: break;
  }
  // "{...}": the inside without the braces.
  byte const* in = q + 1;
  byte const* in_end = q_end - 1;
  byte const *f, *t;
  comma_field(in, in_end, 0, f, t);
  minimum = decimal_in(f, t);
  if (!memchr(in, ',', size_t(in_end - in))) {
    maximum = minimum;
  } else if (in_end[-1] == ',') {
    maximum = unbounded;
  } else {
    comma_field(in, in_end, 1, f, t);
    maximum = decimal_in(f, t);
    if (maximum < 1) maximum = minimum;
  }
}

// The end of the class that starts at p ('['), or null when it has no ']'. A ']' right after
// the '[' or "[^" belongs to the set.
byte const* class_end(byte const* p, byte const* end) {
  byte const* search = p + ((p + 1 < end && p[1] == '^') ? 3 : 2);
  if (search >= end) return nullptr;
  void const* close = memchr(search, ']', size_t(end - search));
  return close ? static_cast<byte const*>(close) + 1 : nullptr;
}

// The end of the atom at p, or null when it is malformed. Charges the bytes scanned.
byte const* next_atom(matcher& m, byte const* p, byte const* end) {
  if (*p == '[') return class_end(p, end);
  if (*p == '\\') return p + 1 < end ? p + 2 : p + 1;
  if (*p != '(') return p + 1;
  int depth = 0;
  byte const* q = p;
  while (q < end) {
    if (*q == '[') {
      q = class_end(q, end);
      if (!q) return nullptr;
      continue;
    }
    if (*q == '(')
      depth++;
    else if (*q == ')' && --depth == 0)
      break;
    q++;
  }
  m.charge((q - p) / 16);
  return q < end ? q + 1 : nullptr;
}

// The end of the quantifier at p (p itself when there is none).
byte const* quantifier_end(byte const* p, byte const* end) {
  if (p >= end) return p;
  if (*p == '*' || *p == '+' || *p == '?') return p + 1;
  if (*p == '{') {
    void const* close = memchr(p, '}', size_t(end - p));
    if (close) return static_cast<byte const*>(close) + 1;
  }
  return p;
}

bool class_matches(byte const* set, byte const* set_end, byte c, bool nocase) {
  // The set is unescaped first: "\x" stands for x, and an escaped '-' still forms a range.
  byte plain[256];
  int n = 0;
  byte* unescaped = plain;
  std::basic_string<byte> large;
  if (set_end - set > int(sizeof plain)) {
    large.resize(size_t(set_end - set));
    unescaped = large.data();
  }
  for (byte const* p = set; p < set_end; p++) {
    if (*p == '\\' && p + 1 < set_end) p++;
    unescaped[n++] = *p;
  }
  if (nocase) {
    c = regex_fold_case(c);
    for (int i = 0; i < n; i++) unescaped[i] = regex_fold_case(unescaped[i]);
  }
  for (int i = 0; i < n; i++) {
    if (i + 2 < n && unescaped[i + 1] == '-') {
      if (c >= unescaped[i] && c <= unescaped[i + 2]) return true;
      i += 2;
    } else if (unescaped[i] == c) {
      return true;
    }
  }
  return false;
}

int match(matcher& m, byte const* p, byte const* end, int pos);

// The text of the positions [from, to) of the marked subject, marks dropped.
str plain_text(matcher const& m, int from, int to) {
  if (from < 0) from = 0;
  if (to > m.n) to = m.n;
  return to > from ? m.source->substr(from, to - from) : str::null;
}

// Tries the atom [p, atom_end) once at pos: the positions it consumed, 0 when it fails.
int match_atom(matcher& m, byte const* p, byte const* atom_end, int pos) {
  if (!m.charge(1)) return 0;
  bool ordinary = pos >= 0 && pos < m.n;
  byte c = ordinary ? m.text[pos] : 0;
  switch (*p) {
    case '.': return ordinary ? 1 : 0;
    case '^': return (pos == -1 || (ordinary && c == '^')) ? 1 : 0;
    case '$': return (pos == m.n || (ordinary && c == '$')) ? 1 : 0;
    case '\\': return (ordinary && m.same(c, atom_end - p == 2 ? p[1] : '\\')) ? 1 : 0;
    case '[': {
      if (!ordinary) return 0;
      bool negated = p[1] == '^';
      bool in = class_matches(p + (negated ? 2 : 1), atom_end - 1, c, m.nocase);
      return in != negated ? 1 : 0;
    }
    case '(': {
      // Numbers go by successful tries: an enclosing group gets a lower number than the
      // groups inside it, and a failed try gives its number back.
      int number = m.groups->next++;
      int used = match(m, p + 1, atom_end - 1, pos);
      if (used > 0) {
        if (number >= 1 && number <= 9) m.groups->slots[number] = plain_text(m, pos, pos + used);
        return used;
      }
      m.groups->next = number;
      return 0;
    }
    default: return (ordinary && m.same(c, *p)) ? 1 : 0;
  }
}

// A pattern without top-level alternatives, at pos: the positions consumed, 0 for no match.
int match_sequence(matcher& m, byte const* p, byte const* end, int pos) {
  int const start = pos;
  int const nothing_left = m.n + 1;
  while (p < end) {
    byte const* atom_end = next_atom(m, p, end);
    if (!atom_end || m.aborted) return 0;
    byte const* rest = quantifier_end(atom_end, end);
    int minimum, maximum;
    repeat_bounds(atom_end, rest, minimum, maximum);
    int count = 0;
    while (pos < nothing_left && count < maximum) {
      // Repeat only until the rest of this sequence can match; never give back.
      if (count >= minimum && match(m, rest, end, pos) > 0) break;
      int used = match_atom(m, p, atom_end, pos);
      if (used == 0) break;
      pos += used;
      count++;
    }
    if (count < minimum || m.aborted) return 0;
    p = rest;
  }
  return pos - start;
}

// A pattern at pos, with its alternatives: the first alternative that consumes something wins.
int match(matcher& m, byte const* p, byte const* end, int pos) {
  if (++m.depth > regex_depth_limit) m.aborted = true;
  int result = 0;
  while (!m.aborted) {
    byte const* bar = nullptr;
    // Walk the atoms for a top-level '|' (one inside a group, a class or after a backslash
    // does not count); most patterns have no '|' at all.
    byte const* q = p < end ? static_cast<byte const*>(memchr(p, '|', size_t(end - p))) : nullptr;
    if (q)
      q = p;
    else
      q = end;
    for (; q < end;) {
      if (!m.charge(1)) break;
      if (*q == '|') {
        bar = q;
        break;
      }
      byte const* atom_end = next_atom(m, q, end);
      if (!atom_end) {
        m.depth--;
        return 0;
      }
      q = quantifier_end(atom_end, end);
    }
    if (!bar) {
      result = match_sequence(m, p, end, pos);
      break;
    }
    result = match_sequence(m, p, bar, pos);
    if (result > 0) break;
    p = bar + 1;
  }
  m.depth--;
  return m.aborted ? 0 : result;
}

void log_too_complex(str const& pattern, str const& text) {
  if (log_enabled(log_general, 3)) {
    str shown_pattern = pattern.left(200), shown_text = text.left(200);
    log_message(log_general, 3,
                str_format("Regex: pattern %s too complex for %s, treated as no match",
                           str_arg(shown_pattern), str_arg(shown_text)));
  }
}

// The byte that every match must start with, when the pattern has no top-level '|' and begins
// with a plain character or '^' that must occur at least once: start positions without it fail
// at their first atom before anything else happens, so they can be skipped. -1 when unknown.
int first_byte(byte const* p, byte const* end) {
  if (p == end || memchr(p, '|', size_t(end - p))) return -1;
  byte c = *p;
  if (c == '.' || c == '[' || c == '(' || c == '$') return -1;
  byte const* atom_end = p + 1;
  if (c == '\\') {
    if (p + 1 == end) return -1;
    c = p[1];
    atom_end = p + 2;
  }
  byte const* q_end = quantifier_end(atom_end, end);
  int minimum, maximum;
  repeat_bounds(atom_end, q_end, minimum, maximum);
  return minimum >= 1 ? c : -1;
}

// Tries every start position from the start mark on; the text of the first non-empty match.
str search(matcher& m, str const& pattern, str const& text) {
  byte const* p = reinterpret_cast<byte const*>(pattern.data());
  byte const* end = p + pattern.length();
  int first = first_byte(p, end);
  // A letter that matches either case has no one byte to look for.
  if (m.fold_literals && first >= 0 && (first | 0x20) >= 'a' && (first | 0x20) <= 'z') first = -1;
  for (int start = -1; start <= m.n && !m.aborted; start++) {
    if (first >= 0 && start >= 0) {
      // '^' matches the start mark (tried above) or a '^' byte; a plain byte itself.
      if (start >= m.n) break;
      void const* hit = memchr(m.text + start, first, size_t(m.n - start));
      if (!hit) break;
      start = int(static_cast<byte const*>(hit) - m.text);
    }
    m.groups->next = 1;
    int used = match(m, p, end, start);
    str found = plain_text(m, start, start + used);
    if (!found.is_empty()) return found;
  }
  if (m.aborted) log_too_complex(pattern, text);
  return str::null;
}

bool word_char(byte c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '/';
}

// The literal beginning of a pattern that a text must contain, or 0 bytes when the pattern has
// none to check (it starts with another character or consists only of such characters).
int literal_prefix(str const& pattern) {
  byte const* p = reinterpret_cast<byte const*>(pattern.data());
  int n = pattern.length();
  int i = 0;
  while (i < n && word_char(p[i])) i++;
  return (i > 0 && i < n) ? i : 0;
}

// Word `index` of the rule split at its delimiter (runs count as one, leading ones skipped).
str rule_word(str const& rule, byte delimiter, int index) {
  byte const* base = reinterpret_cast<byte const*>(rule.data());
  byte const* end = base + rule.length();
  byte const* p = base;
  for (int i = 0;; i++) {
    while (p < end && *p == delimiter) p++;
    if (p >= end) return str::null;
    byte const* word = p;
    while (p < end && *p != delimiter) p++;
    if (i == index) return rule.substr(int(word - base), int(p - word));
  }
}

str expand(str const& replacement, regex_groups const& groups, regex_variables const& variables) {
  byte const* p = reinterpret_cast<byte const*>(replacement.data());
  byte const* end = p + replacement.length();
  str out;
  for (; p < end; p++) {
    if (*p != '\\') {
      out.append_char(char(*p));
      continue;
    }
    if (p + 1 == end) {
      out.append_char('\0');  // a trailing backslash stands for a zero byte
      break;
    }
    byte c = *++p;
    if (c >= '1' && c <= '9') {
      out += groups.slots[c - '0'];
      continue;
    }
    auto it = variables.find(c);
    if (it != variables.end())
      out += it->second;
    else
      out.append_char(char(c));
  }
  return out;
}

}  // namespace

unsigned char regex_fold_case(unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; }

bool regex_class_matches(str const& set, unsigned char c, bool case_insensitive) {
  byte const* p = reinterpret_cast<byte const*>(set.data());
  return class_matches(p, p + set.length(), c, case_insensitive);
}

void regex_repeat_bounds(str const& quantifier, int& minimum, int& maximum) {
  byte const* p = reinterpret_cast<byte const*>(quantifier.data());
  repeat_bounds(p, p + quantifier.length(), minimum, maximum);
}

str regex_replace_vars(str const& text, str const& rule, regex_variables const& variables) {
  if (rule.is_empty()) return str::null;
  byte delimiter = byte(rule.char_at(0));
  str pattern = rule_word(rule, delimiter, 0);
  str replacement = rule_word(rule, delimiter, 1);
  str flags;
  if (replacement.is_empty())
    pattern = rule;  // no replacement: the whole rule is the pattern
  else
    flags = rule_word(rule, delimiter, 2);
  bool nocase = flags.length() > 0 && memchr(flags.data(), 'i', size_t(flags.length()));

  // Texts that lack the pattern's literal beginning are rejected before any matching.
  int prefix = literal_prefix(pattern);
  if (prefix > 0 && text.find(pattern.left(prefix)) < 0) return str::null;

  regex_groups groups;
  matcher m{reinterpret_cast<byte const*>(text.data()), text.length(), nocase, &groups, &text};
  str found = search(m, pattern, text);
  if (found.is_empty()) return str::null;
  groups.slots[0] = found;
  return replacement.is_empty() ? found : expand(replacement, groups, variables);
}

str regex_replace(str const& text, str const& rule) {
  static regex_variables const none;
  return regex_replace_vars(text, rule, none);
}

str regex_find(str const& text, str const& pattern, bool case_insensitive) {
  regex_groups groups;
  matcher m{reinterpret_cast<byte const*>(text.data()), text.length(), case_insensitive, &groups,
            &text};
  // Its callers (User-Agent and phone-vendor expressions) name makers in any case: ignoring
  // case only inside sets would let "snom" miss "Snom 720".
  m.fold_literals = case_insensitive;
  return search(m, pattern, text);
}

str enum_domain(str const& number, str const& suffix) {
  byte const* p = reinterpret_cast<byte const*>(number.data());
  int n = number.length();
  str digits;
  for (int i = 0; i < n; i++) {
    byte c = p[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return str::null;
    if (c >= '0' && c <= '9') digits.append_char(char(c));
  }
  str out;
  byte const* d = reinterpret_cast<byte const*>(digits.data());
  for (int i = digits.length() - 1; i >= 0; i--) {
    out.append_char(char(d[i]));
    out.append_char('.');
  }
  out += suffix;
  return out;
}
