// The exchange's own small regular expressions and the rewrite rules built on them, used by dial
// plans, trunk and incoming number rewriting, IVR node matching, phone provisioning and the
// substitution expressions of DNS NAPTR records.
//
// Stored dial plans and trunk settings are written against these exact rules, so they are not
// those of POSIX or PCRE:
// - Atoms: a byte (exact, also under the case flag), '.', '^' (the start of the text or a '^'
//   byte), '$' (the end or a '$' byte), "\c" (exactly c; no class shorthands), [set], [^set] and
//   (group). Quantifiers: * + ? {n} {n,} {n,m}.
// - No backtracking: a quantifier repeats its atom only until the rest of its own sequence
//   matches and never gives back what it took; on the last atom of a sequence it takes all it
//   can. So (a*)ab does not match aab, while a*ab does.
// - A match, a group or an alternative that consumed no byte of the text counts as failing;
//   alternatives are tried in order and the first non-empty one wins.
// - The case-insensitive flag of a rewrite rule affects sets only; that of `regex_find` folds
//   single bytes and "\c" atoms as well.
// - A malformed pattern (an unclosed '[' or '(') simply matches nothing.
//
// Every evaluation has a work budget and a nesting limit: a pathological pattern or subject
// ends as "no match" with a log line instead of stalling the calling thread or its stack.
//
// All functions are thread-safe: they use only their arguments and the stack.
#pragma once

#include <map>

#include "core/str.h"

// The groups of one evaluation: slot 0 holds the whole match of a rewrite rule, slots 1 to 9 the
// captured groups (groups numbered 10 and above match but are not stored). Slots are not cleared
// between start positions, so a slot can keep what a failed attempt stored.
struct regex_groups {
  str slots[10];
  int next = 0;  // the number the next group receives
};

// Escape letters of a rewrite rule's replacement and their texts (a dial plan passes the trunk's
// and the account's values).
using regex_variables = std::map<unsigned char, str>;

// Evaluates a rewrite rule (delimiter, pattern, delimiter, replacement, delimiter, flags, as in
// !^0([0-9]*)!+49\1!i) on a text: the expanded replacement of the first match, or the empty str
// when nothing matches. In the replacement, \1 to \9 insert groups and \x inserts the variable
// of x (or x itself). Without a replacement word the whole rule is the pattern and the result is
// the whole match. Only the replacement is returned, not the text around the match.
[[nodiscard]] str regex_replace_vars(str const& text, str const& rule,
                                     regex_variables const& variables);
[[nodiscard]] str regex_replace(str const& text, str const& rule);
// The first non-empty match of a bare pattern in the text; the empty str when there is none.
// `case_insensitive` ignores ASCII case everywhere in the pattern ("snom" finds "SNOM 720").
[[nodiscard]] str regex_find(str const& text, str const& pattern, bool case_insensitive);
// The ENUM domain of a number: its digits reversed, each followed by '.', then the suffix
// ("+49 30 12", "e164.arpa" gives 2.1.0.3.9.4.e164.arpa). Empty when the number has letters.
[[nodiscard]] str enum_domain(str const& number, str const& suffix);

// Building blocks, exposed for tests and for callers that need the same rules.
unsigned char regex_fold_case(unsigned char c);
// Whether byte c is in the set text (the inside of [...] without a leading '^').
bool regex_class_matches(str const& set, unsigned char c, bool case_insensitive);
// Minimum and maximum repetitions of a quantifier text ("", "*", "+", "?", "{n}", "{n,}",
// "{n,m}"); unbounded is 2147483647.
void regex_repeat_bounds(str const& quantifier, int& minimum, int& maximum);

// Limits of one evaluation (all start positions of one rule or search).
constexpr long regex_work_limit = 1000000;
constexpr int regex_depth_limit = 200;
