// The digit-collecting states of the star-code call: hot desking, forwarding destinations,
// night-service redirection, intercom, park and retrieve by number, the PIN of protected
// codes, the wake-up time and the clean-up. The keys of an entry gather in ivr_var1: "#" and
// "*" are handled first, any other key is appended and then acted on by the state.
#include <ctime>
#include <map>

#include "apps/features/account_permissions.h"
#include "apps/features/starcode_call.h"
#include "apps/features/starcode_digits.h"
#include "apps/groups/call_pickup.h"
#include "callctl/call_applications.h"
#include "core/log.h"
#include "core/str_format.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/domain_names.h"
#include "store/extension_settings.h"
#include "store/schema.h"
#include "store/service_hooks.h"
#include "store/settings.h"

namespace {

// An entry longer than any number or name a user dials stops growing, so a stuck key cannot
// fill the row.
int const longest_entry = 64;

void app_log(int level, str const& text) {
  if (log_enabled(log_app, level)) log_message(log_app, level, text);
}

// ---- PIN tries ---------------------------------------------------------------------------------
// Unlimited tries would let a caller run through every PIN of an extension: after each wrong PIN
// of an account its PIN is not checked for a pause that doubles (1 s, 2 s, 4 s ... 5 minutes),
// and a call that got pin_tries_per_call wrong ends.

struct pin_failures {
  // Wrong tries in a row, including those made during a pause; a correct PIN outside a pause
  // erases the entry.
  int count = 0;
  int64_t locked_until = 0;  // seconds since 1970
};
// Keyed by the account whose PIN is asked, so tries from several calls, and from hot desking and
// protected codes alike, add up. The map lives in memory only and starts empty with the process.
std::map<int, pin_failures> failures_by_account;  // guarded by pbx_mutex

int64_t now_seconds() { return int64_t(time(nullptr)); }

// Whether `typed` is the PIN of `account`; a wrong one (or any while the pause lasts) counts.
bool pin_matches(int account, str const& typed, str const& pin) {
  // An account without failures gets a fresh entry here; its locked_until of 0 lies in the past,
  // so the PIN is compared at once.
  pin_failures& f = failures_by_account[account];
  // During the pause even the correct PIN is refused. The try still falls through to the counting
  // below and so starts a new, usually longer pause.
  if (f.locked_until > now_seconds()) {
    app_log(3, str_format("Starcode: PIN of %s tried during its pause", user_address(account)));
  } else if (typed == pin) {
    // The reference `f` dangles after this erase, hence the immediate return.
    failures_by_account.erase(account);
    return true;
  }
  f.count++;
  // The cap keeps the shift in range however high the count goes. The 3rd failure gives shift 2
  // and 4 s, the 9th gives 256 s, and from the 10th on 512 s is cut to 300 s.
  int shift = f.count - 1 < 9 ? f.count - 1 : 9;
  int64_t pause = int64_t(1) << shift;
  if (pause > 300) pause = 300;
  f.locked_until = now_seconds() + pause;
  app_log(3, str_format("Starcode: Wrong PIN for %s (%d in a row)", user_address(account), f.count));
  return false;
}

// The wrong tries of this call, kept in a word of the row's ivr_var3.
int count_try(str& holder, int word) {
  str id = holder.word(0, str::lws);
  // With word 0 the holder is just the count, so "1" becomes "2". With word 1 the count follows an
  // account id that must survive: "57" becomes "57 1", then "57 2".
  int tries = (word == 0 ? holder.word(0, str::lws) : holder.word(1, str::lws)).to_int() + 1;
  holder = word == 0 ? id_text(tries) : str_format("%s %d", id, tries);
  return tries;
}

str first_word(str const& text) { return text.word(0, str::lws); }
str rest_words(str const& text) { return text.word_rest(1, str::lws).trim(str::lws); }
str joined(str const& a, str const& b) { return (a + str(" ") + b).trim(str::lws); }

}  // namespace

// ---- Night-service redirection ------------------------------------------------------------------

int set_night_redirection(int domain, int acting, int target, table& t, str const& flag_column,
                          str const& night_column, str const& destination) {
  // A result of 0 means only that `acting` lacks the permission; the permitted cases return 1 even
  // when there is nothing to clear.
  if (!account_permits(acting, target, str("predir"))) return 0;
  int r = users.get(target, str("id")).to_int();
  str flag = t.get(r, flag_column), night = t.get(r, night_column);
  // The two columns are word lists changed at the front. A leading "#t" in the flag column says
  // that the first word of the night column is a redirection set here, with the earlier values
  // behind it.
  bool set = first_word(flag).equals_nocase(str("#t"));
  str name = user_name(target), where = domain_name(domain);
  if (destination.is_empty()) {
    if (!set) return 1;
    app_log(6, str_format("Clearing redirection for %s in domain %s", name, where));
    t.set(r, flag_column, rest_words(flag), false, true);
    t.set(r, night_column, rest_words(night), true, true);
  } else if (!set) {
    app_log(6, str_format("Setting redirection for %s in domain %s to %s", name, where, destination));
    // Both lists grow by one word together, so that clearing can take one word off each. Flag "#f"
    // and night "200" with destination 300 become "#t #f" and "300 200"; clearing restores "#f"
    // and "200".
    t.set(r, flag_column, joined(str("#t"), flag), false, true);
    t.set(r, night_column, joined(destination, night), true, true);
  } else {
    app_log(6, str_format("Changing redirection for %s in domain %s to %s", name, where, destination));
    // The leading "#t" is already there, so only the first night word is exchanged; adding another
    // one would leave the old redirection in force after a clear.
    t.set(r, night_column, joined(destination, rest_words(night)), true, true);
  }
  return 1;
}

// Takes `acting` before `domain`, the reverse of set_night_redirection; both are ints, so the
// compiler does not notice a swap. The result counts the accounts the caller was permitted to
// change, and an unknown type gives 0.
int set_night_redirection_all(int acting, int domain, str const& type, str const& flag_column,
                              str const& night_column, str const& destination) {
  table* t = type == "attendants" ? &attendants : type == "hunts" ? &hunts : type == "acds" ? &acds : nullptr;
  if (t == nullptr) return 0;
  int n = 0;
  for (int account : users.select_pair(str("domain"), id_text(domain), str("type"), type,
                                       no_limit, 0, false))
    n += set_night_redirection(domain, acting, account, *t, flag_column, night_column,
                               destination);
  return n;
}

// ---- Wake-up time -------------------------------------------------------------------------------

bool wakeup_entry_complete(str const& text, bool after_hash) {
  int32_t n = text.length();
  if (n != 3 && n != 4) return false;
  for (int32_t i = 0; i < n; i++)
    if (text[i] < '0' || text[i] > '9') return false;
  // The second digit from the end is the tens of the minutes in both lengths, so it may be at most
  // 5.
  if (text[n - 2] > '5') return false;
  // Three digits are ambiguous while a fourth could follow: "123" may become 12:30, so it waits
  // for another key or "#", which makes it 1:23. "730" is complete at once, since no hour starts
  // with 7 in the four-digit form.
  if (n == 3) return after_hash || text[0] > '2';
  return text.left(2).to_int() <= 23;
}

str store_wakeup_time(int account, str const& text) {
  // Expects an entry that wakeup_entry_complete accepted, or the empty text, which clears the
  // stored time. "730" is stored as "7:30" and "0730" as "07:30".
  str formed;
  if (text.length() == 3)
    formed = text.left(1) + str(":") + text.right(2);
  else if (!text.is_empty())
    formed = text.left(2) + str(":") + text.right(2);
  set_extension_value(account, str("wakeup"), formed);
  return formed;
}

// ---- Hot desking --------------------------------------------------------------------------------

namespace {

// The phone at which `account` sits gets a message summary: the visitor's (`own` false) or its
// own account's (`own` true).
void send_summary_to_phone(int account, bool own) {
  // The phone is found through the account's "cfr" value, so this works only while that value is
  // set. Without a phone or the hooks nothing is sent.
  int phone = find_user(user_domain(account), extension_value(account, str("cfr")), false);
  if (phone == 0 || call_apps.message_summary == nullptr ||
      call_apps.send_notify_to_subscribers == nullptr)
    return;
  call_apps.send_notify_to_subscribers(phone, 0, str("message-summary"),
                                       str("application/simple-message-summary"),
                                       call_apps.message_summary(own ? phone : account));
}

void status_mail(int account) {
  if (extension_status_mailer != nullptr) extension_status_mailer(account);
}

void clear_hot_desking(int account) {
  // Must come before "cfr" is emptied: afterwards the phone could no longer be found, and it would
  // go on showing the visitor's messages.
  send_summary_to_phone(account, true);
  set_extension_value(account, str("cfr"), str());
  status_mail(account);
}

}  // namespace

void send_hot_desk_mwi(int account) { send_summary_to_phone(account, false); }
void restore_hot_desk_mwi(int account) { send_summary_to_phone(account, true); }

// ---- The state machine --------------------------------------------------------------------------

namespace {

// What a state does with its keys; `call` holds the row's fields.
class digit_state {
public:
  digit_state(starcode_call& c, str const& k) : call(c), key(k) {}

  void run();

private:
  starcode_call& call;
  str key;
  // A live reference to the row field: what is changed here is saved when the starcode_call is
  // destroyed.
  str& entry() { return call.ivr_var1; }
  str const& state() { return call.ivr_state; }

  void clear() { entry() = str(); }
  void first_key_answer() {
    // The key has already been appended, so the entry equals it only when it is the first one.
    // Answering then stops the prompt that is playing.
    if (entry() == key) call.answer();
  }
  int named_account() { return find_user(call.domain, entry(), false); }
  bool could_become_a_name() {
    return user_alias.has_prefix_match(str("domain"), id_text(call.domain), str("name"), entry());
  }
  void unknown_name() {
    // Collecting goes on while some name in the domain still begins with the entry. If 401 is the
    // only name, "4" and "40" wait while "49" enters "not_exist" at once.
    if (!could_become_a_name()) call.set_state(str("not_exist"));
  }

  void hot_desk_entry();
  void hot_desk_pin();
  void hot_desk();
  void intercom();
  void park();
  void retrieve();
  void protected_code_pin();
  void wakeup_digit();
  void forwarding(bool on);
  void redirection(bool on);
  void clean_up();
  void digit();
  void hash();
  void star();
};

void digit_state::run() {
  if (key == "#") return hash();
  if (key == "*") return star();
  // The clean-up keeps the account it was entered for in ivr_var1: a typed digit must not turn
  // it into another account.
  if (state() == "cleanup") return;
  // At the length limit the key is dropped, but the state still runs on the unchanged entry.
  if (entry().length() < longest_entry) entry() += key;
  digit();
}

// States without a branch here, such as "cfae1", just gather keys until "#" or "*" acts on them.
void digit_state::digit() {
  str const& s = state();
  if (s == "cfr1") return hot_desk_entry();
  if (s == "cfr2" || s == "cfr6") return hot_desk_pin();
  if (s == "ie") return intercom();
  if (s == "pe") return park();
  if (s == "re") return retrieve();
  if (s == "pin") return protected_code_pin();
  if (s == "wrongpin") {
    call.answer();
    entry() = key;
    // Set directly rather than through set_state, which would start the PIN prompt over the digits
    // now being typed. The key that interrupted the message is the first digit of the new try.
    call.ivr_state = str("pin");
    return;
  }
  if (s == "wkw") return wakeup_digit();
  if (s == "cfae" || s == "cfbe" || s == "cfne" || s == "cfaa") {
    // The first digit of the destination is already in the entry; the direct change to the
    // collecting state queues no prompt.
    call.ivr_state = s + str("1");
    call.answer();
  }
}

void digit_state::hash() {
  // A copy, because state() refers to ivr_state, which set_state changes.
  str const s = state();
  if (s == "cfr1" || s == "cfr2" || s == "cfr6" || s == "ie" || s == "pe" || s == "re") {
    clear();
    call.set_state(s);
  } else if (s == "pin" || s == "wrongpin") {
    // "#" abandons the entry: the digits are not compared with the PIN and no failed try is
    // counted.
    clear();
    call.set_state(str(s == "pin" ? "wrongpin" : "pin"));
  } else if (s == "wkw") {
    if (wakeup_entry_complete(entry(), true)) {
      entry() = store_wakeup_time(call.account, entry());
      call.set_state(str("wkc"));
    } else {
      clear();
      call.set_state(str("wkw"));
    }
  } else if (s == "cfae1" || s == "cfbe1" || s == "cfne1") {
    forwarding(true);
  } else if (s == "cfaa1") {
    redirection(true);
  } else if (s == "cleanup") {
    clean_up();
  }
}

void digit_state::star() {
  str const s = state();
  if (s == "cfr1" || s == "cfr2" || s == "cfr6" || s == "ie" || s == "pe" || s == "re" ||
      s == "pin" || s == "wrongpin") {
    clear();
    call.set_state(s == "wrongpin" ? str("pin") : s);
    return;
  }
  if (s == "wkw") {
    clear();
    (void)store_wakeup_time(call.account, str());
    call.set_state(str("wko"));
  } else if (s == "cfae" || s == "cfbe" || s == "cfne" || s == "cfae1" || s == "cfbe1" ||
             s == "cfne1") {
    // The first "*" after digits only discards them; with nothing typed it switches forwarding
    // off. In "cfbe1" with "55" entered, it takes two presses to clear the destination.
    if (entry().is_empty())
      forwarding(false);
    else
      clear();
  } else if (s == "cfaa" || s == "cfaa1") {
    if (entry().is_empty())
      redirection(false);
    else
      clear();
  } else {
    // In "cleanup" this drops the chosen account, so a following "#" finds none and is refused.
    clear();
  }
}

void digit_state::hot_desk_entry() {
  first_key_answer();
  int a = named_account();
  // No match just waits for more keys; this entry, unlike intercom and park, never enters
  // "not_exist".
  if (a == 0 || !is_extension(a)) return;
  // Entering the extension the call itself comes from ends that extension's hot desking and asks
  // for no PIN.
  if (a == calls.get(call.row, str("extension")).to_int()) {
    app_log(5, str_format("Extension %s cleared hot seating", entry()));
    clear_hot_desking(a);
    call.set_state(str("cfr4"));
    return;
  }
  // ivr_var1 is emptied because the PIN is gathered in it next. The expected PIN and the
  // extension's id move to ivr_var2 and ivr_var3; an extension without a PIN goes to "cfr5"
  // instead of being asked for one.
  clear();
  call.ivr_var2 = extension_value(a, str("mb_pin"));
  call.ivr_var3 = id_text(a);
  call.set_state(str(call.ivr_var2.is_empty() ? "cfr5" : "cfr2"));
}

void digit_state::hot_desk_pin() {
  first_key_answer();
  // The PIN is judged as soon as enough digits are there, without "#": a PIN of four digits is
  // checked on the fourth key.
  if (entry().length() < call.ivr_var2.length()) return;
  // Only the first word is the id; count_try puts the number of wrong tries behind it.
  int a = first_word(call.ivr_var3).to_int();
  if (pin_matches(a, entry(), call.ivr_var2)) return hot_desk();
  clear();
  if (count_try(call.ivr_var3, 1) >= pin_tries_per_call) {
    app_log(3, str_format("Starcode: %d wrong PINs for %s, hanging up", pin_tries_per_call,
                          user_address(a)));
    call.hang_up();
    return;
  }
  call.set_state(str("cfr6"));
}

void digit_state::hot_desk() {
  int a = first_word(call.ivr_var3).to_int();
  str phone = user_name(call.account);
  str name = user_name(a);
  // Repeating the procedure at the phone where the extension already sits undoes it.
  if (extension_value(a, str("cfr")) == phone) {
    app_log(5, str_format("Extension %s cleared hot desking", name));
    clear_hot_desking(a);
    call.set_state(str("cfr4"));
    return;
  }
  // Looked up before `a` is written to this phone, so that it finds the previous visitor. Unless
  // the setting allows several, that one is cleared first, and the phone's own summary it sends is
  // then followed by the new visitor's.
  int sitting = find_redirected_user(call.domain, phone);
  if (sitting != 0 && sitting != a && get_setting(setting::multiple_hot_destking) != "true") {
    app_log(5, str_format("Hot desking for extension %s is being replaced", name));
    clear_hot_desking(sitting);
  } else {
    app_log(5, str_format("Extension %s sets hot desking to %s", name, phone));
  }
  // Must precede send_hot_desk_mwi, which finds the phone through this value.
  set_extension_value(a, str("cfr"), phone);
  send_hot_desk_mwi(a);
  status_mail(a);
  call.set_state(str("cfr3"));
}

void digit_state::intercom() {
  first_key_answer();
  int a = named_account();
  if (a == 0) return unknown_name();
  // The shortest match acts: with extensions 40 and 401, the keys 4 and 0 already call 40.
  if (!is_extension(a)) return;
  if (!account_permits(call.account, a, str("picom"))) return call.set_state(str("not_allowed"));
  int handed = call.row;
  change_call_owner(handed, 0, str("attendant"));
  // The auto attendant owns the row now and writes its own columns.
  call.row = 0;
  if (call_apps.attendant_call_extension != nullptr)
    call_apps.attendant_call_extension(handed, entry());
  else if (call_apps.attendant_start != nullptr)
    call_apps.attendant_start(handed, a, false);
}

void digit_state::park() {
  first_key_answer();
  int a = named_account();
  if (a == 0) return unknown_name();
  if (!is_extension(a)) return;
  int orbit = park_call(call.account, call.row, entry());
  if (orbit == 0) return call.set_state(str("park_failed"));
  // The typed digits are replaced by the name of the orbit actually used, which is what the "park"
  // state expects in ivr_var1.
  entry() = user_name(orbit);
  call.set_state(str("park"));
}

void digit_state::retrieve() {
  first_key_answer();
  int a = named_account();
  if (a == 0) return unknown_name();
  if (!is_extension(a)) return;
  int parked = call_apps.find_parked_call != nullptr
                   ? call_apps.find_parked_call(a, call.row, entry())
                   : 0;
  if (parked == 0 || call_apps.join_calls == nullptr) return call.set_state(str("retrieve_failed"));
  int joined_row = call.row;
  // Given up before the join, so that the destructor does not write star-code columns to a row
  // that now belongs to the joined call.
  call.row = 0;
  call_apps.join_calls(joined_row, parked);
}

void digit_state::protected_code_pin() {
  first_key_answer();
  str pin = extension_value(call.account, str("mb_pin"));
  bool complete = entry().length() >= pin.length();
  if (!complete) return;
  if (pin_matches(call.account, entry(), pin)) {
    // Copied first, because `start` dispatches again and may change ivr_var2 while it still uses
    // the text. Passing true tells it that the PIN has been checked.
    str dialled = call.ivr_var2;
    clear();
    call.ivr_var3 = str();
    call.start(dialled, true);
    return;
  }
  clear();
  if (count_try(call.ivr_var3, 0) >= pin_tries_per_call) {
    app_log(3, str_format("Starcode: %d wrong PINs for %s, hanging up", pin_tries_per_call,
                          user_address(call.account)));
    call.hang_up();
    return;
  }
  call.set_state(str("wrongpin"));
}

void digit_state::wakeup_digit() {
  if (entry().length() == 1) call.answer();
  if (wakeup_entry_complete(entry(), false)) {
    entry() = store_wakeup_time(call.account, entry());
    // Reached without "#" for entries that are already unambiguous; four digits that form no time,
    // such as "2575", start the entry over below.
    call.set_state(str("wkc"));
  } else if (entry().length() >= 4) {
    clear();
    call.set_state(str("wkw"));
  }
}

char const* forwarding_column(str const& s) {
  return s.starts_with("cfa") ? "cfa" : s.starts_with("cfb") ? "cfb" : "cfn";
}

void digit_state::forwarding(bool on) {
  char const* column = forwarding_column(state());
  set_extension_value(call.account, str(column), on ? entry() : str());
  status_mail(call.account);
  // The next state is the column plus a suffix: from "cfbe1" the result is "cfbe2" when set and
  // "cfbd" when cleared.
  call.set_state(str_format("%S%S", column, on ? "e2" : "d"));
}

void digit_state::redirection(bool on) {
  str destination = on ? entry() : str();
  int n = 0;
  // Switching off covers the attendants, hunt groups and agent groups of the whole domain even
  // when ivr_var2 names one application; the name limits only switching on.
  if (!on || call.ivr_var2.is_empty()) {
    for (char const* type : {"attendants", "hunts", "acds"})
      n += set_night_redirection_all(call.account, call.domain, str(type), str("flag"),
                                     str("night"), destination);
  } else {
    int a = find_user(call.domain, call.ivr_var2, false);
    str type = a != 0 ? users.get(a, str("type")) : str();
    table* t = type == "attendants" ? &attendants : type == "hunts" ? &hunts
                                                 : type == "acds"   ? &acds
                                                                    : nullptr;
    if (t != nullptr)
      n = set_night_redirection(call.domain, call.account, a, *t, str("flag"), str("night"),
                                destination);
  }
  // n counts permitted accounts, so 0 means that none was permitted, or that the name belongs to
  // no application of these types.
  call.set_state(str(n < 1 ? "not_allowed" : on ? "cfae2" : "cfad"));
}

// The account was chosen when the code was dialled; it is checked again here, since the row
// outlived that moment: an account of the caller's domain that the caller may clean up.
void digit_state::clean_up() {
  int x = entry().to_int();
  // Callers may clean up their own extension without the "cleanup" permission; another one needs
  // it and must be in the same domain.
  bool allowed = x != 0 && is_extension(x) && user_domain(x) == call.domain &&
                 (x == call.account || account_permits(call.account, x, str("cleanup")));
  if (!allowed) {
    app_log(3, str_format("Starcode: Clean-up of account %s refused", entry()));
    call.set_state(str("not_allowed"));
    return;
  }
  set_extension_value(x, str("vm_indicator"), str("0/0 (0/0)"));
  if (call_apps.send_mwi_notify != nullptr) call_apps.send_mwi_notify(x);
  if (call_apps.send_notify_to_subscribers != nullptr)
    call_apps.send_notify_to_subscribers(x, 0, str("check-sync"), str(), str());
  reset_extension(x, true);
  call.hang_up();
}

}  // namespace

void starcode_call::collect_digits(str const& key) {
  if (row == 0) return;
  digit_state(*this, key).run();
}

// Forgets the counts and running pauses of all accounts, so the next PIN of each is compared at
// once.
void reset_pin_failures() { failures_by_account.clear(); }
