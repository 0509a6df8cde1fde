// What the digits typed at an auto attendant mean so far (a menu entry, dial by name, a
// mailbox, a complete extension number, or nothing yet), and the search of dial by name.
#include <map>

#include "apps/attendant/attendant_call.h"
#include "apps/attendant/attendant_internal.h"
#include "core/str_format.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/schema.h"

namespace {

// An empty prefix matches any text, which is why match_menu tests the name trigger and the mailbox
// prefix for emptiness first.
bool begins_with(str const& text, str const& prefix) {
  return text.length() >= prefix.length() && text.left(prefix.length()) == prefix;
}

// Does an alias name of the domain begin with `prefix`? The aliases have no index by name, so
// this walks the domain's aliases.
bool domain_alias_begins_with(int domain, str const& prefix) {
  for (int r : user_alias.select(str("domain"), str(domain, 0), 1 << 30, 0, false))
    if (begins_with(user_alias.get(r, "name"), prefix)) return true;
  return false;
}

// The distinct non-empty words of a blank-separated list (runs of blanks count as one).
std::set<str> word_set(str const& list) {
  std::set<str> words;
  for (int i = 0;; i++) {
    str w = list.word(i, str(" "));
    if (w.is_empty()) break;
    words.insert(w);
  }
  return words;
}

}  // namespace

// Each character gives exactly one digit, and what is neither a letter nor 0 or 2 to 9 becomes
// '1'. "Bob 2" turns into "26212".
str name_to_keypad_digits(str const& text) {
  static char const* const keys[] = {"abc", "def", "ghi", "jkl", "mno", "pqrs", "tuv", "wxyz"};
  str out;
  for (int32_t i = 0; i < text.length(); i++) {
    char c = text.char_at(i);
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    char digit = '1';
    if (c == '0' || (c >= '2' && c <= '9')) digit = c;
    for (int k = 0; k < 8 && digit == '1'; k++)
      for (char const* p = keys[k]; *p != 0; p++)
        if (*p == c) digit = char('2' + k);
    out += digit;
  }
  return out;
}

std::map<int, str> dial_by_name_search(int attendant_row, int domain, str const& typed) {
  std::set<str> excluded = word_set(attendants.get(attendant_row, "excluded"));
  std::map<int, str> found;
  for (int account : users.select_pair(str("domain"), str(domain, 0), str("type"),
                                       str("extensions"), 1 << 30, 0, false)) {
    str first = name_to_keypad_digits(extension_value(account, "first_name").to_lower());
    str display = name_to_keypad_digits(extension_value(account, "display_name").to_lower());
    str candidate;
    // The first name is tried before the display name, and an account is listed once even if both
    // match.
    if (begins_with(first, typed))
      candidate = first;
    else if (begins_with(display, typed))
      candidate = display;
    else
      continue;
    if (excluded.count(user_name(account)) != 0) continue;
    // The full digits of the name are kept, not just the typed part: check_name_search compares
    // them to see whether more keys could tell the accounts apart.
    found[account] = candidate;
  }
  return found;
}

str join_id_set(std::map<int, str> const& ids) {
  str out;
  // The map is ordered by account id, so the positions that on_selection_key counts are stable for
  // the same matches.
  for (auto const& [id, value] : ids) {
    if (!out.is_empty()) out += " ";
    out += str(id, 0);
  }
  return out;
}

bool attendant_call::allows_extension(str const& text) const {
  for (int i = 0;; i++) {
    str w = attendant_setting("excluded").word(i, str(" "));
    if (w.is_empty()) return true;
    // Only the exact text is barred; excluding "20" leaves "201" allowed.
    if (w == text) return false;
  }
}

bool attendant_call::match_menu_input(int entry, char key, bool& longer, str& action) {
  str input = attendant_setting(str_format("input_%d", entry).c_str());
  if (input.is_empty()) return false;
  str code = attendant_setting(str_format("code_%d", entry).c_str());
  if (input == digits) {
    if (!code.is_empty()) {
      // The code replaces the typed digits, and "r" tells the key handling to route that text.
      digits = normalize_phone_number(domain, code);
      action = str("r");
      return true;
    }
    if (attendant_setting(str_format("prompt_%d", entry).c_str()) == "lang") {
      str second = attendant_setting("second_lang");
      str next = call_cell(row, "lang") == second ? attendant_setting("first_lang") : second;
      calls.set(row, "lang", next, true, true);
      digits = str();
      action = str("l");
      return true;
    }
  }
  // With input "5#", the digit "5" alone only sets longer; the '#' then completes the entry.
  if (key == '#' && input == digits + "#" && !code.is_empty()) {
    digits = code;  // an entry that ends in '#' routes its code as written
    action = str("r");
    return true;
  }
  if (begins_with(input, digits)) longer = true;
  return false;
}

str attendant_call::match_menu(char key) {
  // Each key judges the entry anew, so an account found for fewer digits must not survive.
  dest = 0;
  if (digits.is_empty()) return str();
  str trigger = attendant_setting("name_trigger");
  if (!trigger.is_empty() && trigger == digits) return str("n");
  bool longer = !trigger.is_empty() && begins_with(trigger, digits);
  for (int entry = 0; entry < 10; entry++) {
    str action;
    if (match_menu_input(entry, key, longer, action)) return action;
  }
  bool allowed = allows_extension(digits);
  str prefix = domains.get(domain, "mb_prefix");
  bool has_prefix = !prefix.is_empty() && begins_with(digits, prefix);
  str after_prefix = has_prefix ? digits.substr_from(prefix.length()) : digits;
  // The mailbox is tested before the completion rules: with prefix "8" and extension 201, "8201"
  // gives "m".
  if (allowed && has_prefix) {
    if (domains.get_is_empty(domain, "voicemail")) {
      dest = find_user(domain, after_prefix, false);
      if (dest != 0) return str("m");
    } else {
      app_log(7, str("Mailbox prefix ignored because external voicemail in use"));
    }
  }
  str completion = attendant_setting("completion");
  // With completion "3", "20" is undecided and "201" complete; a typed prefix adds its own length.
  if (completion.is_number()) {
    // The destination is looked up even when more keys may follow, so that a '#' (which the
    // key handling takes as the end) finds it set.
    if (digits.length() != completion.to_int() + (has_prefix ? prefix.length() : 0)) return str();
    if (allowed) dest = find_user(domain, digits, false);
    return longer ? str() : str("c");
  }
  if (completion == "pound") {
    if (key != '#') return str();
    if (allowed) dest = find_user(domain, digits, false);
    return str("c");
  }
  if (allowed) dest = find_user(domain, digits, false);
  // Without a completion rule the first account found ends the entry, even if a longer menu input
  // begins the same way.
  if (dest != 0) return str("c");
  if (has_prefix && domain_alias_begins_with(domain, after_prefix)) return str();
  if (longer || domain_alias_begins_with(domain, digits)) return str();
  // Nothing can match any more, so the entry is complete with dest 0.
  return str("c");
}

str attendant_call::check_name_search() {
  // Too few digits for a search; the caller goes on typing or ends with '#'.
  if (name_digits.length() < attendant_setting("min_digits").to_int()) return str();
  std::map<int, str> found = dial_by_name_search(attendant_row, domain, name_digits);
  if (found.empty()) {
    dest = 0;
    return str("c");
  }
  if (found.size() == 1) {
    dest = found.begin()->first;
    return str("c");
  }
  // Different digits mean that another key may still separate the accounts. "Bob" and "Cob" are
  // both 262, so only a selection can.
  for (auto const& [id, value] : found)
    if (value != found.begin()->second) return str();
  matches = join_id_set(found);
  return str("s");
}

void attendant_call::confirm_or_route() {
  // With dest 0 there is no name to confirm, so the routing step gets the entry directly.
  if (dest != 0 && attendant_setting("verify") != "false") {
    set_state(str("say_name"));
    return;
  }
  route_to_account();
}
