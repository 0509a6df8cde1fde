// Dial plans: where a number that an account dials goes. A plan (`dial_plan` row: `name`,
// `domain`) holds rules (`dial_plan_entry` rows: `id` = the plan, `preference`, `trunk`,
// `pattern`, `replacement`), tried from the lowest preference up. The `trunk` column selects what
// a match leads to: a trunk row id (the rewritten text is the Request-URI there), "-" (the
// number is barred), "+" (the account of that alias in the caller's domain) or "*" (the account
// whose alias is the number in global form, anywhere in the system). An account's own plan
// (`users` `dial_plan`) comes before its domain's default (`domains` `default_dialplan`).
//
// Patterns and replacements have short forms ("+49*", "9*", "110", "9xxx|1[2-4]0"), translated
// into rules of the exchange's own regular-expression engine (core/regex.h); anything else is
// used as written. "!" delimits the fields of such a rule, so a pattern or replacement holding
// "!" cannot be expressed: the rule is refused with a log line instead of being cut there.
//
// Plans are read afresh on every evaluation. Control half only, with pbx_mutex held.
#pragma once

#include <climits>

#include "core/regex.h"
#include "core/str.h"
#include "sip/syntax/sip_uri.h"

// True when every byte is a digit 0-9 (also for the empty text).
bool is_all_digits(str const& text);

// The regular expression of a `pattern` column.
str dial_pattern_to_regex(str const& pattern);

// The rewrite template of a `replacement` column of a trunk or local-system rule.
str dial_replacement_to_uri(str const& replacement);

// The escapes of a trunk rule: \r the trunk's registrar (or outbound proxy), \a the account's
// calling number on that trunk, \x \y \z the account's `param1` to `param3`.
void fill_dial_plan_escapes(regex_variables& escapes, int trunk, int account);

// The outcome of an evaluation. `destination` is empty when no rule decided or a barring rule
// matched; otherwise "<uri>" for a trunk rule, the account's alias for an extension rule and
// "<sip:number@domain;user=phone>" for a local-system rule. `trunk` is the deciding trunk rule's
// trunk (else 0), `next_preference` the preference of a deciding trunk or local-system rule (else
// the start preference), `local` true only for a local-system rule.
struct dial_plan_result {
  int trunk = 0;
  str destination;
  int next_preference = INT_MIN;
  bool local = false;
};

// Evaluates the account's plan for the destination (its user part, "@", its lower-case host),
// trying only rules whose preference is strictly above `start_preference` (INT_MIN: all).
dial_plan_result evaluate_dial_plan(int account, sip_uri const& destination,
                                    int start_preference = INT_MIN);
