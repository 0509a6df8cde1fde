// The loops of the page templates, "{loop start" TYPE [ARGUMENT] "}" BODY "{loop end}", both
// about the account of the request's session (session variable "id"):
//   missed        its 25 newest received calls, oldest first; each row sets the session
//                 variables "name" (display name, else user part), "number" (user part) and
//                 "time" (month/day hh:mm:ss in the account's zone). Nothing for a session
//                 without an account.
//   adrbook [N]   the shared and personal address-book entries and the domain's extensions
//                 whose first or last name begins with letters on the phone-keypad keys of the
//                 request parameter "match"; at most N rows (0 or none: 20) in the order of last
//                 name, first name and number; each row sets "first_name", "last_name", "name",
//                 "number" and "display".
//   extensions    the extensions of the session's domain (session variable "domain") in the
//                 order of their primary names; each row sets "number", "first_name",
//                 "last_name", "email", "mac" and "cell". Nothing without a domain.
// The values come from callers and address books: bodies print them with varv in attributes and
// varh or varx in text (var would print them raw). They are stored on one line, in valid UTF-8.
//
// Web connection thread, pbx_mutex held, like the template processor.
#pragma once

#include <map>
#include <set>

#include "core/str.h"
#include "web/templates/template_request.h"

// The loop evaluator (template_loop_evaluator): runs process_template on a copy of `body` once
// per row, with the row's session variables set. Nothing without a session; an unknown or empty
// type is logged "Unknown loop type %s".
void evaluate_loop(template_request& request, str const& spec, str const& body,
                   str const& page);

// The digits of a text's bytes on a phone keypad: A-C and a-c "2" ... W-Z and w-z "9", every
// other byte (digits, punctuation, bytes of 128 and above) "0".
str keypad_digits(str const& text);

// An address-book row of the adrbook loop: first name, last name, full name, number, display
// number, sorted by "last first number".
struct adrbook_record {
  str first, last, full, number, display;
};
using adrbook_list = std::map<str, adrbook_record>;

// Adds to `list` the rows (adrbook row ids, visited in ascending order) whose first or last name
// matches the keypad digits `match` and that have a number, at most `count` of them.
void collect_adrbook_matches(adrbook_list& list, std::set<int> const& rows, str const& match,
                             int count);

// The most received calls the missed loop shows.
int const missed_loop_rows = 25;

// Fills template_loop_evaluator (start-up).
void register_template_loops();
