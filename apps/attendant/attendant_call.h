// The attendant call: the state of one auto-attendant call, and of every call that call control
// routes straight to an extension (such a row has the owner type "attendant" and no owning
// account). Ringing an extension, do-not-disturb, forwarding, the line limit, the address-book
// screening, the anonymous-caller rule, the no-answer and mailbox timers and the cell phones are
// all decided here.
//
// An attendant_call lives for one event: call control builds it on the caller's Call-ID, calls
// one handler and destroys it. The constructor loads the row's attendant columns, the destructor
// writes back only those whose text changed, and nothing when the row is gone or was handed on
// (`row` set to 0). Everything kept between events is in the calls row:
//   ivr_user   the attendant account (empty for a plain extension call)
//   ivr_state  the state (welcome, ask_extension, noise, ringing, redirecting, busy ...)
//   ivr_var1   "<dest> <digits>": the chosen account and what was dialled
//   ivr_var2   the caller's recorded name (screening)
//   ivr_var3   the number the caller is redirected to, or the cell phone called last
//   ivr_var4   keys of dial by name or of a service code
//   ivr_var5   a counter reset when the attendant starts over
//   ivr_var6   the account ids dial by name found
//
// Control half only, with pbx_mutex held. `call` arguments of the free entries are the primary
// call row, except where an entry says it takes a leg.
#pragma once

#include <map>
#include <set>

#include "callctl/call_applications.h"
#include "core/str.h"

class attendant_call {
public:
  // Loads the call whose row id is `call_id`; logs "Attendant: Cannot find call" when there is
  // none (every handler then works on row 0, which reads empty and ignores writes).
  explicit attendant_call(str const& call_id);
  // The same for the call whose row is `call`, which call control's events name.
  explicit attendant_call(int call);
  ~attendant_call();
  attendant_call(attendant_call const&) = delete;
  attendant_call& operator=(attendant_call const&) = delete;

  str call_id;
  int row = 0;            // 0: not found, or handed on (the destructor writes nothing)
  int user = 0;           // the attendant account; 0 for a plain extension call
  int domain = 0;
  int attendant_row = 0;  // the attendants row of `user`
  str state;
  int dest = 0;           // the chosen destination account
  str digits;
  str name_file;
  str redirect_number;
  str name_digits;
  int spare = 0;
  str matches;

  // ---- Shared operations.
  bool play(str const& list);
  void stop_playback();
  void set_timer(int seconds, char const* name);
  void set_press_timer(int seconds, str const& key);
  void arm_hangup_timer();
  void delete_name_recording();
  void set_first_language();
  void hang_up();
  void stop_outgoing();
  bool is_talking() const;
  void send_missed_call_email();
  str attendant_setting(char const* column) const;

  // ---- States and prompts.
  void set_state(str const& next);
  str build_prompts();
  str language_prompts(char const* prompt_column, char const* input_column);
  str screening_prompts() const;
  void on_ringing();
  void reject(char const* next, int code, str const& reason);
  void ask_name();

  // ---- Events.
  void start(int destination, bool cell_check);
  void start_with_number(str const& text, bool cell_check);
  void on_playback_end();
  void on_timeout(str const& name, str const& argument);
  bool on_answer(str const& leg_key);
  void on_hangup();
  void on_leg_playback_end(str const& leg_key);

  // ---- Routing to destinations.
  void route_to_account();
  void call_extension(str const& name);
  void route_number(str const& name);
  void route_dialled_text();
  void redirect(str const& number);
  void to_mailbox(char const* reason);
  bool is_own_extension(str const& name) const;

  // ---- Menus and dial by name. `match_menu` and `check_name_search` answer with one letter:
  // empty (not complete yet), "n" (dial by name starts), "c" (complete; `dest` the account
  // found, 0 none), "s" (several names with the same keys, listed in `matches`), "m" (the
  // mailbox of `dest`), "r" (route the text now in `digits`), "l" (the language was switched).
  // `match_menu` takes the key just pressed; `digits` already holds the digit keys so far.
  str match_menu(char key);
  // One menu entry (0..9): true when it decided `action`; sets `longer` when the digits begin a
  // longer input of the entry.
  bool match_menu_input(int entry, char key, bool& longer, str& action);
  bool allows_extension(str const& text) const;
  str check_name_search();
  // Announces the chosen name first (state say_name) or routes the call to `dest`.
  void confirm_or_route();

  // ---- Keys (DialogDTMF, and the "press" timer that completes collected digits).
  void on_dtmf(str const& key);
  // Keys kept for dial by name and for a typed number, and for a service code: enough for any
  // name or number, and a bound against a caller who never stops.
  static constexpr int max_dialled_keys = 64;
  static constexpr int max_service_code_keys = 32;

  // ---- Forwarding, cell phones and night service.
  void handle_unavailable();
  void handle_busy();
  void handle_blocked();
  void on_call_failure(int code, str const& leg_key, str const& redirect_text);
  void on_called_party_dtmf(str const& leg_key, str const& key);
  void arm_operator_timer();
  bool call_cell_phone(str const& number);
  bool handle_call_from_cell();
  bool should_fork_to_cell(std::set<int>& cell_rows, str& cell_time) const;
  bool night_service();
  void stop_fax_detection();
  void setup_fax_detection();

private:
  str loaded[8];  // ivr_state, ivr_files, ivr_var1 .. ivr_var6 as loaded
  int loaded_dest = 0, loaded_spare = 0;
  str loaded_digits;
  // Reads the call's cells from its row (0: none, logged).
  void load(int call);
  void reset_choice(str const& text);
  void ring_extension(str const& previous_oext);
  void offer_callback_or_mailbox(char const* reason, int code, char const* text);
  void ring_legs(std::set<int> const& contacts, str const& from, str const& previous_oext,
                 bool known, int cell_delay, bool fork, std::set<int> const& cell_rows);
  str forwarding_target(char const* column) const;
  void hand_to_application(str const& type);
  void route_to(int caller, str const& number, str const& dialled);
  void back_to_menu();
  void act_on_menu_answer(str const& answer);
  void on_menu_key(char k);
  void on_number_key(char k);
  void on_service_code_key(char k);
  void on_name_key(char k, bool after_no_match);
  void on_selection_key(char k);
  void on_callback_offer_key(char k);
  void request_callback();
  void ring_screened();
  void on_cell_menu_key(char k);
};

// A leg's next queued prompt (its `ivr_files`, first word), played with an end report. False
// when the queue is empty.
bool play_next_queued_file(int leg);

// Account settings the attendant and its neighbours share.
bool mailbox_enabled(int account);
bool is_dnd(int account, int caller);
bool domain_canonical_numbers(int domain);
bool call_from_admin_extension(int call);
// The type of the address-book entry of the caller number for the account (its own entry, then
// the domain's); empty when none, or when the number is no number of three digits or more.
str address_book_type(int account, str const& number);
int find_mailbox_by_prefix(int domain, str const& number);
int get_cfn_timeout(int account);
int get_mailbox_timeout(int account);
bool cell_phone_allowed_now(int account);
// The live plain registrations that ring for the account: those of its `cfr` account when that
// names one in the same domain, else its own.
std::set<int> ringing_registrations(int account);
// The service-flag test of a welcome file: the value column when it is set and its condition
// column is empty or names a service flag of the domain that is "true".
bool service_flag_true(int domain, int attendants_row, char const* value_column,
                       char const* condition_column, str& value);

// Dial by name. The keypad digits of a text ("Ann Lee" -> 2661533: letters by the phone
// keypad, '0' and '2'..'9' as they are, every other byte '1').
str name_to_keypad_digits(str const& text);
// The extensions of the domain whose lowered first name, else display name, has keypad digits
// beginning with `typed`, except those the attendant excludes: account id -> the digits of the
// name that matched.
std::map<int, str> dial_by_name_search(int attendant_row, int domain, str const& typed);
// The account ids, ascending, separated by single blanks.
str join_id_set(std::map<int, str> const& ids);

// The account of the domain whose cell-phone number equals `number` exactly: the first cells
// row of that number, in row order, whose user belongs to the domain; 0 when none.
int find_user_by_cell_number(int domain, str const& number);

// The entries call control calls (each builds one attendant_call on the call's id).
void attendant_start(int call, int destination, bool cell_check);
void attendant_call_extension(int call, str const& name);
void attendant_on_ringing(int call, dialog_response const& r);
bool attendant_on_answer(int call, dialog_response const& r);
void attendant_on_call_failure(int call, int code, dialog_response const& r, str const& contact);
void attendant_on_hangup(int call);
void attendant_on_timeout(int call, str const& name, str const& argument);
void attendant_on_playback_end(int call);
void attendant_on_called_party_dtmf(int call, str const& leg_key, str const& key);
void attendant_on_leg_playback_end(int call, str const& leg_key);
void attendant_on_dtmf(int call, str const& key);

// Fills call control's attendant entries (start-up).
void attendant_register();
