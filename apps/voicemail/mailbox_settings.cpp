// The owner's settings by phone: the recorded name, greeting 1 and the choice of greeting, and
// the mailbox PIN. Entering the states and their prompts are the engine's (mailbox_menu.cpp,
// mailbox_prompts.cpp); here is what each key does.
#include <set>

#include "apps/voicemail/mailbox_call.h"
#include "core/file.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/extension_settings.h"
#include "store/schema.h"
#include "store/table.h"

namespace {

// The longest PIN the owner can set; a longer mb_pinsize is read as this.
constexpr int longest_pin = 32;

bool is_digit(char k) { return k >= '0' && k <= '9'; }

// Reads mb_pinsize after trimming: "6" gives 6, "50" gives 32, and an empty, non-numeric or zero
// value gives 4. The result lies between 1 and 32, so PIN entry completes after a bounded number
// of digits.
int pin_size(int domain) {
  str v = domains.get(domain, str("mb_pinsize")).trim(str::lws);
  int n = v.is_number() && !v.is_empty() ? v.to_int() : 0;
  if (n <= 0) return 4;
  return n > longest_pin ? longest_pin : n;
}

// The blank-separated tag set without `tag`.
str without_tag(str const& set, str const& tag) {
  // Drops each occurrence and rejoins the rest with single blanks: "1 3 1" without "1" gives "3".
  str out;
  for (int n = 0;; n++) {
    str t = set.word(n, str::lws);
    if (t.is_empty()) break;
    if (t == tag) continue;
    if (!out.is_empty()) out += ' ';
    out += t;
  }
  return out;
}

bool has_tag(str const& set, str const& tag) {
  for (int n = 0;; n++) {
    str t = set.word(n, str::lws);
    if (t.is_empty()) return false;
    if (t == tag) return true;
  }
}

}  // namespace

// Dispatches on the current state. The order of the tests matters for the two play states: * or #
// there returns to the choices after recording, so it must be caught before on_name_choice() and
// on_greeting_choice(), where * leaves for the menu. Other keys pressed during playback act as
// choices at once.
void mailbox_call::on_settings_key(char k) {
  bool stop_or_end = k == '#' || k == '*';
  if (state == "name_greet") {
    if (k == '1') enter_state(str("name_prerec"));
    if (k == '2') {
      set_extension_value(account, str("name_use"), str("false"));
      enter_state(menu_state());
    }
  } else if (state == "name_rec") {
    if (stop_or_end) enter_state(str("name_postrec"));
  } else if (state == "greet_rec") {
    if (stop_or_end) enter_state(str("greet_postrec"));
  } else if (state == "name_play" && stop_or_end) {
    enter_state(str("name_postrec"));
  } else if (state == "greet_play" && stop_or_end) {
    enter_state(str("greet_postrec"));
  } else if (state == "name_postrec" || state == "name_play") {
    on_name_choice(k);
  } else if (state == "greet_postrec" || state == "greet_play") {
    on_greeting_choice(k);
  } else if (state == "greet_list") {
    on_greeting_list_key(k);
  } else if (state == "pin_greet" || state == "pin_enter" || state == "pin_verify") {
    on_pin_change_key(k);
  }
}

// Keys 2 and 4 only switch name_use; neither touches the recording itself.
void mailbox_call::on_name_choice(char k) {
  switch (k) {
    case '1': enter_state(str("name_play")); break;
    case '2':
      set_extension_value(account, str("name_use"), str("true"));
      enter_state(menu_state());
      break;
    case '3': enter_state(str("name_prerec")); break;
    case '4':
      set_extension_value(account, str("name_use"), str("false"));
      enter_state(menu_state());
      break;
    case '*': enter_state(menu_state()); break;
    default: break;
  }
}

// These keys act on greeting 1 alone. Key 2 stores the file's path in personal, not its tag,
// because build_prompts() puts that value into the prompt list as it is.
void mailbox_call::on_greeting_choice(char k) {
  str greeting = personal_greeting_path(account, str("1"));
  switch (k) {
    case '1': enter_state(str("greet_play")); break;
    case '2':
      set_extension_value(account, str("personal"), greeting);
      enter_state(menu_state());
      break;
    case '3': enter_state(str("greet_prerec")); break;
    case '4':
      (void)remove_file(greeting, true);
      set_extension_value(account, str("personal_greetings"),
                          without_tag(extension_value(account, str("personal_greetings")),
                                      str("1")));
      // Callers would otherwise be greeted with a file that is gone.
      if (extension_value(account, str("personal")) == greeting)
        set_extension_value(account, str("personal"), str());
      enter_state(menu_state());
      break;
    case '*': enter_state(menu_state()); break;
    default: break;
  }
}

// Keys 0 and 9 both clear personal, since a stored greeting takes precedence over the name
// wording; name_use then decides between the two. A digit from 1 to 5 counts only if its tag is
// listed, otherwise the state stays as it is.
void mailbox_call::on_greeting_list_key(char k) {
  if (k == '0' || k == '9') {
    set_extension_value(account, str("personal"), str());
    set_extension_value(account, str("name_use"), str(k == '0' ? "true" : "false"));
    enter_state(str("menu"));
  } else if (k >= '1' && k <= '5') {
    str tag(&k, 1);
    if (!has_tag(extension_value(account, str("personal_greetings")), tag)) return;
    set_extension_value(account, str("personal"), personal_greeting_path(account, tag));
    enter_state(str("menu"));
  } else if (k == '*') {
    enter_state(str("menu"));
  }
}

// Digits gather across pin_greet and pin_enter. With a size of 4, the first digit moves to
// pin_enter, the next two are only appended, and the fourth moves to pin_verify. There 1 stores
// the PIN and * leaves it unchanged; other keys are ignored.
void mailbox_call::on_pin_change_key(char k) {
  if (state == "pin_verify") {
    if (k == '1') set_extension_value(account, str("mb_pin"), digits);
    if (k == '1' || k == '*') enter_state(str("menu"));
    return;
  }
  if (k == '*') {
    enter_state(str(state == "pin_greet" ? "menu" : "pin_greet"));
    return;
  }
  if (!is_digit(k)) return;
  // Must come before the append, or digits left from earlier input would count towards the PIN.
  if (state == "pin_greet") digits.clear();
  digits += k;
  // Tested after every digit, the first one included: a one-digit PIN completes at once.
  if (digits.length() >= pin_size(domain))
    enter_state(str("pin_verify"));
  else if (state == "pin_greet") {
    stop_playback();
    enter_state(str("pin_enter"));
  }
}
