/*
 * Turns the number an account dials into a trunk destination, a local account or a refusal.
 * evaluate_dial_plan picks the plan, loads its rules in preference order and, for those above the
 * start preference, builds the engine's rule text, fills in the escapes and rewrites "user@host".
 * A non-empty result goes to decide, which settles the outcome or sends the loop on to the next
 * rule. The preference kept in the outcome lets a caller resume behind a trunk or local-system
 * rule that led nowhere. The cache of rule texts outlives an evaluation, so the lock must be held.
 */
#include "apps/extcall/dial_plan.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/str_format.h"
#include "core/text.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "store/table.h"

namespace {

str without_last(str const& text) { return text.left(text.length() - 1); }

// The short forms shared by patterns and replacements: "+D*", "+D", "D*", "D".
enum class short_form { none, plus_prefix, plus_number, prefix, number };

// The star is tested before the plain digits, and the empty text counts as digits. So "+49*" is
// plus_prefix, "110" is number, a lone "*" is prefix with no digits, a lone "+" is plus_number and
// "" is number.
short_form classify(str const& text) {
  bool plus = text.starts_with("+");
  str body = plus ? text.substr_from(1) : text;
  bool star = body.length() > 0 && body[body.length() - 1] == '*';
  if (star && is_all_digits(without_last(body)))
    return plus ? short_form::plus_prefix : short_form::prefix;
  if (is_all_digits(body)) return plus ? short_form::plus_number : short_form::number;
  return short_form::none;
}

// One alternative of the list form; false when a byte outside the list form ends it.
bool translate_alternative(str const& alternative, str& out) {
  int32_t n = alternative.length();
  // The loop header does not advance i: each branch moves it past what it consumed, one digit, a
  // whole run of "x" or a whole bracket class.
  for (int32_t i = 0; i < n;) {
    unsigned char c = alternative[i];
    if (c >= '0' && c <= '9') {
      out += static_cast<char>(c);
      i++;
    } else if (c == 'x') {
      int32_t run = 0;
      while (i < n && alternative[i] == 'x') run++, i++;
      out += run == 1 ? str("[0-9]") : str_format("[0-9]{%d}", run);
    } else if (c == '[') {
      int32_t close = alternative.find_char(']', i);
      if (close < 0) return true;  // an unclosed class drops the rest of the alternative
      // The class is copied with its brackets and its content is not checked, so "[2-4]" reaches
      // the engine as written.
      out += alternative.view(i, close + 1);
      i = close + 1;
    } else {
      return false;
    }
  }
  return true;
}

// Builds one anchored expression from the alternatives: "9xxx|1[2-4]0" becomes
// "^(9[0-9]{3}|1[2-4]0)@.*". Group 1 then holds the whole dialled number, which a replacement can
// use as \1.
str list_form(str const& pattern) {
  str joined;
  // One pass over the alternatives: plans may list thousands of them.
  for (str const& alternative : split_to_list(pattern, '|')) {
    if (alternative.is_empty()) continue;
    str translated;
    // One foreign byte in any alternative makes the whole pattern count as a hand-written
    // expression, so the alternatives translated so far are thrown away.
    if (!translate_alternative(alternative, translated)) return pattern;
    // An alternative such as "[3" translates to nothing. Joining it would add an empty branch,
    // which matches an empty user part.
    if (translated.is_empty()) continue;
    if (!joined.is_empty()) joined += '|';
    joined += translated;
  }
  if (joined.is_empty()) return pattern;
  return str("^(") + joined + ")@.*";
}

struct rule {
  int row;
  int preference;
  str selector;
  str pattern;
  str replacement;
};

std::vector<rule> plan_rules(int plan) {
  int const preference = dial_plan_entry.column_index(str("preference"));
  int const selector = dial_plan_entry.column_index(str("trunk"));
  int const pattern = dial_plan_entry.column_index(str("pattern"));
  int const replacement = dial_plan_entry.column_index(str("replacement"));
  std::vector<rule> rules;
  for (int row : dial_plan_entry.select(str("id"), id_text(plan), no_limit, 0, false)) {
    rules.push_back({row, dial_plan_entry.get(row, preference).to_int(),
                     dial_plan_entry.get(row, selector), dial_plan_entry.get(row, pattern),
                     dial_plan_entry.get(row, replacement)});
  }
  // The sort is stable, so rules of equal preference stay in the order select returned them.
  std::stable_sort(rules.begin(), rules.end(),
                   [](rule const& a, rule const& b) { return a.preference < b.preference; });
  return rules;
}

// A plan id whose row no longer exists counts as unset: a stale id at the account falls through to
// the domain's default, and a stale default gives 0, no plan.
int plan_of(int account) {
  int plan = users.get(account, str("dial_plan")).to_int();
  if (plan != 0 && dial_plan.has_row(plan)) return plan;
  plan = domains.get(user_domain(account), str("default_dialplan")).to_int();
  if (plan != 0 && dial_plan.has_row(plan)) return plan;
  return 0;
}

// The engine rule "!expression!template!i" of a rule, or empty when its texts hold "!", the
// rule text's delimiter. Translation is a pure function of the texts: the result is kept per
// rule row with the texts it came from, so a changed row is translated again (bounded: the
// cache starts over past a few thousand rows).
str rule_text_of(rule const& r) {
  struct translated {
    str pattern, replacement, text;
    bool rewritten = false;
  };
  static std::map<int, translated> cache;  // by rule row; guarded by pbx_mutex
  // The selector decides whether the replacement is turned into a URI template, so it belongs to
  // the cache key: switching a rule from a trunk to "+" changes its text although pattern and
  // replacement stay the same.
  bool rewritten = r.selector.to_int() != 0 || r.selector == "*";
  translated& t = cache[r.row];
  // A new entry has empty texts and would look like a hit for a rule whose columns are empty; the
  // test for a non-empty text prevents that. It also means that refused rules are examined again
  // each time.
  if (t.rewritten == rewritten && t.pattern == r.pattern && t.replacement == r.replacement &&
      !t.text.is_empty())
    return t.text;
  if (cache.size() > 4096) {
    cache.clear();
    // Clearing the map destroys the entry t refers to, so the work starts again with a fresh
    // lookup. The map then holds one entry, so this recursion goes one level deep.
    return rule_text_of(r);
  }
  t = translated{r.pattern, r.replacement, str(), rewritten};
  if (!r.pattern.contains_char('!') && !r.replacement.contains_char('!')) {
    str templ = rewritten ? dial_replacement_to_uri(r.replacement) : r.replacement;
    // A trunk rule with pattern "9*" and an empty replacement gives
    // "!^9([0-9]*)@.*!sip:\1@\r;user=phone!i".
    t.text = str_format("!%s!%s!i", str_arg(dial_pattern_to_regex(r.pattern)), str_arg(templ));
  }
  return t.text;
}

void log_app_line(int level, str const& text) {
  if (log_enabled(log_app, level)) log_message(log_app, level, text);
}

// What one matching rule decides; false to go on with the next rule.
bool decide(rule const& r, str const& plan_name, str const& matched, str const& result,
            int account, dial_plan_result& out) {
  int domain = user_domain(account);
  if (r.selector == "-") {
    log_app_line(5, str_format("Dialplan %s: %s is not allowed", str_arg(plan_name),
                               str_arg(matched)));
    out.trunk = 0;
    return true;
  }
  if (r.selector == "+") {
    log_app_line(5, str_format("Dialplan \"%s\": %s goes to extension", str_arg(plan_name),
                               str_arg(result)));
    if (find_user(domain, result, false) != 0) {
      out.trunk = 0;
      out.destination = result;
      return true;
    }
    log_app_line(5, str_format("Dialplan \"%s\": %s is not a known user in domain %s",
                               str_arg(plan_name), str_arg(result), str_arg(domain_name(domain))));
    return false;
  }
  if (r.selector == "*") {
    // Only the user part of the rewritten URI counts here; its host is the placeholder "localhost"
    // from the escapes. The destination gets the domain of the account found, which may differ
    // from the caller's.
    str number = domain_number_to_global(domain, sip_uri(result).user());
    int found = find_user(domain, number, true);
    if (found != 0) {
      out.trunk = 0;
      out.destination = str_format("<sip:%s@%s;user=phone>", str_arg(number),
                                   str_arg(domain_name(user_domain(found))));
      out.next_preference = r.preference;
      out.local = true;
      return true;
    }
    log_app_line(8, str_format("Dialplan %s: %s not found in the local system", str_arg(plan_name),
                               str_arg(matched)));
    return false;
  }
  out.destination = str("<") + result + ">";
  out.next_preference = r.preference;
  log_app_line(5, str_format("Dialplan %s: Match %s to %s on trunk %s", str_arg(plan_name),
                             str_arg(matched), str_arg(out.destination),
                             str_arg(trunks.get(out.trunk, str("name")))));
  return true;
}

}  // namespace

bool is_all_digits(str const& text) {
  for (int32_t i = 0; i < text.length(); i++)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

str dial_pattern_to_regex(str const& pattern) {
  // This must come before classify, which would treat "*" as a prefix without digits and give
  // "^([0-9]*)@.*", an expression that misses numbers dialled with "+".
  if (pattern == "*") return str("^(\\+?[0-9]*)@.*");
  switch (classify(pattern)) {
    case short_form::plus_prefix:
      // The backslash makes the plus a literal character. In the prefix forms group 1 holds only
      // the digits behind the prefix, so "+49*" with the replacement "0*" turns +4930123 into
      // 030123.
      return str_format("^\\%s([0-9]*)@.*", str_arg(without_last(pattern)));
    case short_form::plus_number:
      return str_format("^(\\%s)@.*", str_arg(pattern));
    case short_form::prefix:
      return str_format("^%s([0-9]*)@.*", str_arg(without_last(pattern)));
    case short_form::number:
      return str_format("^(%s)@.*", str_arg(pattern));
    case short_form::none:
      break;
  }
  return list_form(pattern);
}

str dial_replacement_to_uri(str const& replacement) {
  if (replacement.is_empty()) return str("sip:\\1@\\r;user=phone");
  switch (classify(replacement)) {
    case short_form::plus_prefix:
      return str_format("sip:\\%s\\1@\\r;user=phone", str_arg(without_last(replacement)));
    case short_form::plus_number:
      return str_format("sip:\\%s@\\r;user=phone", str_arg(replacement));
    case short_form::prefix:
      return str_format("sip:%s\\1@\\r;user=phone", str_arg(without_last(replacement)));
    case short_form::number:
      return str_format("sip:%s@\\r;user=phone", str_arg(replacement));
    case short_form::none:
      break;
  }
  return replacement;
}

void fill_dial_plan_escapes(regex_variables& escapes, int trunk, int account) {
  str registrar = trunks.get(trunk, str("reg_registrar"));
  if (registrar.is_empty()) registrar = trunks.get(trunk, str("outbound_proxy"));
  escapes['r'] = registrar;
  escapes['a'] = caller_identity_for_trunk(account, trunk, str());
  escapes['x'] = users.get(account, str("param1"));
  escapes['y'] = users.get(account, str("param2"));
  escapes['z'] = users.get(account, str("param3"));
}

dial_plan_result evaluate_dial_plan(int account, sip_uri const& destination,
                                    int start_preference) {
  dial_plan_result out;
  out.next_preference = start_preference;
  int plan = plan_of(account);
  if (plan == 0) {
    log_app_line(5, str_format("No dial plan for user %s available", str_arg(user_name(account))));
    return out;
  }
  str plan_name = dial_plan.get(plan, str("name"));
  str matched = destination.user() + "@" + destination.host();
  // The escapes of one evaluation, per trunk: rules of one plan mostly share their trunks.
  std::map<int, regex_variables> escapes_by_trunk;
  for (rule const& r : plan_rules(plan)) {
    // The comparison is strict, so resuming after a rule also passes over others with its
    // preference: with rules at 10, 10 and 20, a resume from 10 starts at 20.
    if (r.preference <= start_preference) continue;
    str rule_text = rule_text_of(r);
    if (rule_text.is_empty()) {
      log_app_line(3, str_format("Dialplan %s: rule %d cannot hold \"!\"; it is skipped",
                                 str_arg(plan_name), r.row));
      continue;
    }
    // The level is tested here as well because the argument text would otherwise be formatted for
    // each rule even with this level switched off.
    if (log_enabled(log_app, 9))
      log_app_line(9, str_format("Dialplan: Evaluating %s against %s", str_arg(rule_text),
                                 str_arg(matched)));
    out.trunk = r.selector.to_int();
    bool local = r.selector == "*";
    // A selector that is neither a trunk number nor one of the three signs leads nowhere, so its
    // rule is passed over.
    if (out.trunk == 0 && r.selector != "-" && r.selector != "+" && !local) continue;
    // Key -1 holds the local-system escapes, which name no trunk.
    auto [it, fresh] = escapes_by_trunk.try_emplace(local ? -1 : out.trunk);
    if (fresh) {
      fill_dial_plan_escapes(it->second, out.trunk, account);
      if (local) {
        it->second['r'] = str("localhost");
        it->second.erase('a');
      }
    }
    str result = regex_replace_vars(matched, rule_text, it->second);
    if (result.is_empty()) continue;
    if (decide(r, plan_name, matched, result, account, out)) return out;
  }
  // The loop writes each candidate's trunk into out before matching; without this reset a failed
  // evaluation would report the last trunk tried.
  out.trunk = 0;
  return out;
}
