/*
 * Runs the calls of an agent group: it greets the caller, keeps the caller in a queue with music
 * and announcements, rings agents in stages and hands the call over when one answers. The state
 * lives in the caller's call row, so each event builds a short-lived acd_call that loads the row,
 * handles the event and writes changes back on destruction. States go from "init" to "waiting",
 * then to "next" or "ringing", and to "connected". At most one caller of a group is searching for
 * agents at a time, and an answer or a call update moves the queue on. Once a call is routed
 * elsewhere, the object gives up its row.
 */
#include "apps/groups/acd_call.h"

#include <algorithm>
#include <climits>
#include <map>
#include <vector>

#include "apps/attendant/attendant_call.h"
#include "apps/groups/acd_agents.h"
#include "apps/groups/acd_report.h"
#include "apps/groups/caller_display.h"
#include "bus/commands.h"
#include "callctl/call_applications.h"
#include "callctl/call_features.h"
#include "callctl/call_hangup.h"
#include "callctl/call_routing.h"
#include "callctl/call_rows.h"
#include "callctl/call_timing.h"
#include "callctl/incoming_call.h"
#include "callctl/outgoing_legs.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/text.h"
#include "core/time_value.h"
#include "sip/syntax/name_addr.h"
#include "sip/syntax/sip_uri.h"
#include "store/account_address.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "store/settings.h"

namespace {

str cell(int row, char const* column) { return calls.get(row, column); }

void log_app_line(int level, str const& text) {
  if (log_enabled(log_app, level)) log_message(log_app, level, text);
}

// The states in which no agent's phone is ringing for the caller yet; the "wait" timer and the
// hangup result depend on this.
bool is_queue_state(str const& s) { return s == "init" || s == "waiting" || s == "next"; }

// Milliseconds since 1970 of a `start` text (seconds, a point and milliseconds).
uint64_t start_ms(str const& start) { return ms_timestamp::from_text(start).value; }

// The extension named by an address-book entry's `agent` text: the user part of a stored
// name-addr, or the text itself as an account name.
int address_book_agent(int domain, str const& text) {
  // Reads what on_answer stored in the entry. A text that does not parse to a known user is tried
  // as a plain account name; 0 means that neither way found an account.
  if (text.is_empty()) return 0;
  name_addr parsed(text);
  str user = parsed.uri().user();
  int agent = user.is_empty() ? 0 : find_user(domain, user, false);
  return agent != 0 ? agent : find_user(domain, text, false);
}

// The extensions named by the group's `agents` (and with escalation `escagents`), each with the
// word that named it; words that name no extension are logged and left out.
std::vector<std::pair<str, int>> group_agents(int acd_row, int domain, bool escalation) {
  // A word in both lists appears twice here; available_agents merges such repeats because it
  // collects into a set.
  str list = acds.get(acd_row, str("agents"));
  if (escalation) list += str(" ") + acds.get(acd_row, str("escagents"));
  std::vector<std::pair<str, int>> out;
  for (str const& word : acd_list_words(list)) {
    int account = find_user(domain, word, false);
    if (account == 0 || !is_extension(account)) {
      log_app_line(5, str_format("Account %s is not an extension", word));
      continue;
    }
    out.emplace_back(word, account);
  }
  return out;
}

std::set<int> available_agents(int acd_row, int domain, bool escalation) {
  int recovery = acd_recovery_seconds(acd_row);
  std::set<int> out;
  for (auto const& [word, account] : group_agents(acd_row, domain, escalation))
    if (agent_available(word, account, recovery)) out.insert(account);
  return out;
}

int stage_delay(int acd_row) {
  int delay = acds.get(acd_row, str("delay")).to_int();
  return delay < 1 ? 5 : delay;
}

}  // namespace

// ---- The object ---------------------------------------------------------------------------------

acd_call::acd_call(str const& id) : call_id(id) {
  // A call that cannot be found leaves call_row at 0, and the event methods and the destructor
  // then do nothing.
  call_row = id.is_empty() ? 0 : find_call_row(id);
  if (call_row == 0) {
    log_app_line(0, str_format("ACD: Cannot find call %s", id));
    return;
  }
  acd_account = cell(call_row, "ivr_user").to_int();
  domain = user_domain(acd_account);
  acd_row = acd_row_of(acd_account);
  // Each working value is loaded together with a copy, so the destructor can tell what this event
  // changed.
  state = loaded_state = cell(call_row, "ivr_state");
  loaded_files = cell(call_row, "ivr_files");
  announcement_index = loaded_var1 = cell(call_row, "ivr_var1");
  announcement_file = loaded_var2 = cell(call_row, "ivr_var2");
  agent = loaded_var3 = cell(call_row, "ivr_var3");
  address_book_entry = loaded_var4 = cell(call_row, "ivr_var4").to_int();
}

// Writes only the values that differ from what was loaded, so an unchanged value does not
// overwrite what nested code stored in the meantime. Nothing is written when the row was given up
// (call_row 0) or has been deleted.
acd_call::~acd_call() {
  if (call_row == 0 || !calls.has_row(call_row)) return;
  auto write = [&](char const* column, str const& value, str const& loaded) {
    if (value != loaded) calls.set(call_row, column, value, true, true);
  };
  write("ivr_state", state, loaded_state);
  write("ivr_var1", announcement_index, loaded_var1);
  write("ivr_var2", announcement_file, loaded_var2);
  write("ivr_var3", agent, loaded_var3);
  if (address_book_entry != loaded_var4)
    calls.set(call_row, str("ivr_var4"), str(address_book_entry, 0), true, true);
}

str acd_call::setting(char const* column) const { return acds.get(acd_row, column); }

// Needed before other code looks at the queue, because acd_next_waiting_call reads the state from
// the rows and not from this object. Updating loaded_state keeps the destructor from writing the
// same state again later.
void acd_call::write_state_now() {
  if (call_row == 0) return;
  calls.set(call_row, str("ivr_state"), state, true, true);
  loaded_state = state;
}

void acd_call::notify_group() const {
  if (account_state_notifier != nullptr && acd_account != 0) account_state_notifier(acd_account);
}

// The prompt step: a list played once reports its end; a looped one never does.
void acd_call::prompt(str const& list, bool loop) {
  ctrl_send_set_dialog_state(call_id, list, loop, !loop, str(), true, 200, str("Ok"), str());
}

void acd_call::arm(char const* name, int seconds) {
  ctrl_send_set_dialog_timeout_seconds(call_id, seconds, str(name));
}

// Changes the state in memory and the call's phase; the row gets the state from write_state_now or
// the destructor. Setting the current state again does nothing, so the phase is not set a second
// time.
void acd_call::set_state(str const& new_state) {
  if (new_state == state) return;
  set_call_phase(call_row, str(new_state == "connected" ? "dt" : new_state == "ringing" ? "dr"
                                                                                     : "dw"));
  state = new_state;
}

void acd_call::answer_for_ivr() {
  if (setting("contyp") == "ivr") set_call_state(call_row, str("connected"));
}

// The group's own music counts only when its entry has no domain or the group's domain; an entry
// of another domain falls back to the domain's music.
str acd_call::music_on_hold_file() const {
  int m = setting("moh").to_int();
  if (m != 0 && mohs.has_row(m)) {
    str owner = mohs.get(m, str("domain"));
    if (owner.is_empty() || owner.to_int() == domain) return mohs.get(m, str("string"));
  }
  return domain_moh_source(domain);
}

// ---- Start, queue, announcements ----------------------------------------------------------------

bool acd_call::night_service() {
  // The two lists are paired by position and the first pair that applies takes the call. With
  // flags "#r #t" and nights "41 42", the caller goes to 41 when no agent is registered and
  // otherwise to 42. Words without a partner in the other list are ignored.
  std::vector<str> flags = acd_list_words(setting("flag")), nights = acd_list_words(setting("night"));
  for (size_t i = 0; i < flags.size() && i < nights.size(); i++) {
    str word = flags[i];
    str destination = normalize_phone_number(domain, nights[i]);
    // An empty destination ends the search; later pairs are not tried.
    if (destination.is_empty()) break;
    bool night = false;
    if (word.equals_nocase_cstr("#l")) {
      // "#l" looks at the normal agents only, "#e" and "#r" include the escalation agents.
      night = all_agents_dnd(false);
    } else if (word.equals_nocase_cstr("#e")) {
      night = all_agents_dnd(true);
    } else if (word.equals_nocase_cstr("#r")) {
      night = no_agent_registered(true);
    } else if (word.equals_nocase_cstr("#t")) {
      night = true;
    } else {
      int flag = find_user(domain, word, false);
      if (flag == 0 || users.get(flag, str("type")) != "srvflags") {
        log_app_line(3, str_format("ACD: Account %s is not a Service Flag", word));
        continue;
      }
      night = call_apps.service_flag_state != nullptr && call_apps.service_flag_state(flag) == "true";
    }
    if (!night) continue;
    log_app_line(8, str("ACD: Night service"));
    int row = call_row;
    // The row is given up before routing, so that the destructor does not write the group's state
    // into a row that now belongs to the new destination.
    call_row = 0;
    route_call(acd_account, row, make_sip_uri(destination, domain), cell(row, "to"));
    return true;
  }
  return false;
}

void acd_call::client_matter_code() {
  // A code already stored in the caller's address book entry wins over the rule. A generated code
  // is saved in the entry, so a later call that gets the same entry uses it again.
  str code;
  str days = setting("add_adr");
  if (days.is_number()) {
    int entry = add_caller_to_address_book(call_row, 0, domain, days.to_int());
    if (entry != 0) {
      address_book_entry = entry;
      code = adrbook.get(entry, str("cmc"));
    }
  }
  str rule = setting("add_cmc");
  if (code.is_empty() && !rule.is_empty()) {
    str generated = generate_call_cmc(call_row, domain, rule);
    if (!generated.is_empty() && address_book_entry != 0)
      adrbook.set(address_book_entry, str("cmc"), generated, true, true);
    return;
  }
  if (!code.is_empty()) set_call_cmc(call_row, code);
}

// Night service comes before the start stamp, the timers and the welcome, since it may take the
// row away. The start stamp is the basis for the order in the queue and for the escalation time.
void acd_call::start() {
  if (call_row == 0) return;
  hangup_calls_by_reference(call_id);
  ctrl_send_clear_dialog_timeout(call_id);
  str contyp = setting("contyp");
  // The setting decides when the caller's call becomes connected: empty or "always" here, "ivr"
  // with the welcome or on entering the queue, "pickup" when an agent answers.
  if (contyp.is_empty() || contyp == "always") set_call_state(call_row, str("connected"));
  announcement_index = str();
  announcement_file = str();
  if (night_service()) return;
  client_matter_code();
  calls.set(call_row, str("start"), ms_timestamp::current().to_text(), true, true);
  str wait = setting("wait_time");
  if (!wait.is_empty()) arm("wait", wait.to_int() < 1 ? 1 : wait.to_int());
  str welcome = setting("wavfile0");
  if (welcome.is_empty()) {
    prompt(str(), false);
    set_state(str("init"));
    // Without a welcome there is no playback to wait for, so the end is handled directly. The
    // state must be "init" by now, or on_playback_end would not enter the queue.
    on_playback_end();
    return;
  }
  answer_for_ivr();
  ctrl_send_set_moh_file(call_id, music_on_hold_file(), 8192, -128);
  prompt(welcome, false);
  set_state(str("init"));
}

// Starts the music and the timer for the first announcement. The words of gap_time are the pause
// between announcements and the pause before the first: "40 10" waits 10 seconds, "40" waits half
// of it, 20, and an empty setting gives 30 and thus 15.
void acd_call::enter_queue() {
  log_app_line(7, str_format("ACD: Entering queue %s", user_name(acd_account)));
  str gap = setting("gap_time");
  int between = gap.word(0, str(" ")).to_int();
  if (between < 1) between = 30;
  int first = gap.word(1, str(" ")).to_int();
  if (first <= 0) first = between / 2;
  // Reached with a pause of 1, where the half rounds down to 0.
  if (first <= 0) first = 15;
  answer_for_ivr();
  ctrl_send_set_moh_file(call_id, music_on_hold_file(), 65536, 4);
  arm("mute", first);
  set_state(str("waiting"));
  write_state_now();
}

// The end of the welcome moves the caller into the queue. The end of an announcement brings the
// music back and arms the next pause, which closes the circle of "mute", "prompt" and playback.
void acd_call::on_playback_end() {
  if (call_row == 0) return;
  if (state == "init") {
    set_state(str("waiting"));
    // The row must say "waiting" before the queue is asked below, or this caller would not be
    // among the candidates.
    write_state_now();
    enter_queue();
    // The search starts at once only if this caller is the one to be served; otherwise the caller
    // waits until acd_serve_queue picks the row.
    if (call_row != 0 && acd_next_waiting_call(acd_account, 0) == call_row) next_stage();
    return;
  }
  bool music = state == "waiting" || state == "next" ||
               (state == "ringing" && setting("ringback") == "false");
  if (!music) return;
  int between = setting("gap_time").word(0, str(" ")).to_int();
  if (between < 1) between = 30;
  ctrl_send_set_moh_file(call_id, music_on_hold_file(), 65536, 4);
  arm("mute", between);
}

// Only the exact text "false" turns the ringback off, so an empty setting means that the caller
// hears ringing and no announcements.
bool acd_call::announcements_paused() const {
  return state == "ringing" && setting("ringback") != "false";
}

// A timer can still fire after the state has moved on, so the branches that depend on the state
// test it again instead of relying on the timer having been cleared.
void acd_call::on_timeout(str const& name) {
  if (call_row == 0) return;
  if (name == "mute") {
    if (announcements_paused()) return;
    int n = announcement_index.to_int();
    // Goes round from 9 to 1 and skips empty settings. Ten steps reach all nine numbers including
    // the current one: with only wavfile3 set and the index at 3, it tries 4 to 9, 1, 2 and finds
    // 3 again. When none is set, no timer is armed and the music simply continues.
    for (int i = 0; i < 10; i++) {
      n = n < 9 ? n + 1 : 1;
      str file = setting(str_format("wavfile%d", n).c_str());
      if (file.is_empty()) continue;
      announcement_index = str(n, 0);
      // Index and file go into the row with the destructor, because the "prompt" timer two seconds
      // later is handled by a new object.
      announcement_file = file;
      ctrl_send_set_moh_file(call_id, music_on_hold_file(), 8192, -4);
      arm("prompt", 2);
      return;
    }
  } else if (name == "prompt") {
    if (announcements_paused()) return;
    if (!announcement_file.is_empty()) prompt(announcement_file, false);
  } else if (name == "user") {
    redirect(normalize_phone_number(domain, setting("redirect")), "rr");
  } else if (name == "next_stage") {
    if (state == "ringing" || state == "next") next_stage();
  } else if (name == "wait") {
    // Once agents are ringing or the call is connected, the longest waiting time no longer
    // applies.
    if (!is_queue_state(state)) return;
    str destination = normalize_phone_number(domain, setting("wait_dest"));
    // Without a usable destination the caller stays in the queue, and this timer is not armed
    // again.
    if (destination.is_empty()) return;
    log_app_line(7, str_format("ACD: Caller waited too long, redirecting to %s", destination));
    redirect(destination, "rw");
  }
}

// The digit selects the column: "5" reads key5. Other keys are ignored, and a digit without a
// destination does nothing because redirect refuses an empty one.
void acd_call::on_dtmf(str const& key) {
  if (call_row == 0 || key.length() != 1 || key[0] < '0' || key[0] > '9') return;
  str column = str("key") + key;
  redirect(normalize_phone_number(domain, setting(column.c_str())), "user");
}

// Records whether the caller gave up in the queue ("hw") or while agents were ringing ("hr"). A
// connected call keeps the cdrstat it has.
void acd_call::on_hangup() {
  if (call_row == 0) return;
  if (is_queue_state(state))
    calls.set(call_row, str("cdrstat"), str("hw"), true, true);
  else if (state == "ringing")
    calls.set(call_row, str("cdrstat"), str("hr"), true, true);
  set_call_phase(call_row, str());
}

// The order is essential: the state is written while call_row is still set, the row is given up
// next, and routing comes last. Callers must not expect to use the row afterwards.
void acd_call::redirect(str const& destination, char const* outcome) {
  if (call_row == 0 || destination.is_empty()) return;
  sip_uri uri = make_sip_uri(destination, domain);
  int row = call_row;
  // Whatever the nested handlers do, this object no longer writes into the row.
  write_state_now();
  calls.set(row, str("cdrstat"), str(outcome), true, true);
  set_call_phase(row, str());
  call_row = 0;
  route_call(acd_account, row, uri, str());
}

// The first answer wins; a later one gets false. For the winner the state is written before the
// queue is served, so this call no longer counts as busy and the next caller can start.
bool acd_call::on_answer(str const& answering_id) {
  if (call_row == 0) return false;
  if (state == "connected") {
    log_app_line(3, str("ACD: Call already connected"));
    return false;
  }
  int answering = find_call_row(answering_id);
  ctrl_send_clear_dialog_timeout(call_id);
  set_state(str("connected"));
  write_state_now();
  str contyp = setting("contyp");
  if (contyp == "pickup" || contyp == "ivr") set_call_state(call_row, str("connected"));
  // The extension column of the answering leg names the agent. It stays empty for an unknown leg,
  // and then neither the usage list nor the address book entry changes.
  agent = answering != 0 ? cell(answering, "extension") : str();
  if (agent.is_number() && agent.to_int() != 0) {
    record_agent_usage(acd_row, agent.to_int());
    // Remembers the agent for this caller; under the policy "same", acd_next_waiting_call compares
    // this entry with the available agents.
    if (address_book_entry != 0 && adrbook.has_row(address_book_entry))
      adrbook.set(address_book_entry, str("agent"), user_name_addr(agent.to_int(), str()), true,
                  true);
  }
  calls.set(call_row, str("ivr_var3"), agent, true, true);
  // The value is already in the row, so the destructor must not see a difference.
  loaded_var3 = agent;
  acd_serve_queue(acd_account, call_row);
  return true;
}

void acd_call::on_call_update() {
  if (acd_account != 0) acd_serve_queue(acd_account, call_row);
}

// ---- Agent search -------------------------------------------------------------------------------

std::set<int> acd_call::count_available_agents(bool escalation) const {
  return available_agents(acd_row, domain, escalation);
}

// A list without agents yields true, as no agent is found who is not on do-not-disturb;
// no_agent_registered works the same way.
bool acd_call::all_agents_dnd(bool escalation) const {
  for (auto const& named : group_agents(acd_row, domain, escalation))
    if (!is_dnd(named.second, 0)) return false;
  return true;
}

bool acd_call::no_agent_registered(bool escalation) const {
  for (auto const& named : group_agents(acd_row, domain, escalation))
    if (!live_registrations(named.second, str()).empty()) return false;
  return true;
}

// Called when ringing begins and not at later stages, so the "user" limit covers the whole ringing
// time. A limit that is no number arms nothing.
void acd_call::arm_stage_timers() {
  str limit = setting("timeout");
  if (limit.is_number()) arm("user", limit.to_int());
  if (setting("ringback") != "false") {
    // The announcement timers are sent with an empty time, since the caller hears the ringback
    // from now on.
    ctrl_send_set_dialog_timeout(call_id, str(), str("mute"), str());
    ctrl_send_set_dialog_timeout(call_id, str(), str("prompt"), str());
  }
}

// Rings the registered phones of each chosen agent and also the cell phones where allowed. The
// result counts agents with registered contacts; cell phone legs do not add to it.
int acd_call::ring_agent(std::set<int> const& chosen) {
  bool secure = calls.get_equals(call_row, "secure", "true");
  str melody = setting("melody");
  str display = caller_display_text(call_row, cell(call_row, "from"), setting("display"),
                                    setting("from_header"));
  str to = cell(call_row, "to");
  int n = 0;
  for (int account : chosen) {
    if (!extension_has_free_line(account, false)) continue;
    int stand_in =
        call_apps.redirection_target != nullptr ? call_apps.redirection_target(account) : account;
    // The contacts are those of the redirection target, but the leg is placed under the chosen
    // agent's account.
    std::set<int> contacts = live_registrations(stand_in, str());
    if (!contacts.empty()) {
      n++;
      (void)place_call(contacts, call_row, call_id, display, to, 0, account, secure, melody, str(),
                       false);
    }
    if (extension_value(account, str("cell_acd")) != "true" || !cell_phone_allowed_now(account) ||
        call_apps.place_outbound_call == nullptr)
      continue;
    bool any_cell = false;
    str confirmation = extension_value(account, str("cell_conn"));
    // Every cell phone row of the agent gets its own leg, and a number that cannot be dialled does
    // not stop the others.
    for (int c : cells.select(str("user"), id_text(account), no_limit, 0, false)) {
      int leg = 0;
      if (call_apps.place_outbound_call(leg, call_row, acd_account, cells.get(c, str("number")),
                                        confirmation, INT_MIN) != 0 ||
          leg == 0)
        continue;
      // Marks the leg as the agent's: agent_available then sees the agent as busy, and on_answer
      // reads from it who took the call.
      calls.set(leg, str("extension"), id_text(account), true, true);
      any_cell = true;
    }
    if (any_cell && account_state_notifier != nullptr) account_state_notifier(account);
  }
  return n;
}

// One round of the search: find the available agents, choose some, ring them and arm the timer for
// the next round. Later rounds add agents to those already ringing, because agents with a call are
// no longer available, while the state, the limit and the ringback stay as they are.
void acd_call::next_stage() {
  if (call_row == 0) return;
  int esctime = setting("esctime").to_int();
  int64_t waited = acd_now() - int64_t(start_ms(cell(call_row, "start")) / 1000);
  // Strictly more than esctime: with 30, a caller of 30 seconds still gets the normal agents and
  // one of 31 also the escalation agents. An empty setting counts as 0.
  bool escalation = waited > esctime;
  int delay = stage_delay(acd_row);
  std::set<int> available = count_available_agents(escalation);
  str name = user_name(acd_account);
  if (available.empty()) {
    log_app_line(7, str_format("ACD: Next stage in %s has no agents available", name));
    // "next" reserves the search for this caller, as acd_next_waiting_call returns nobody while a
    // call of the group is in this state.
    if (state != "ringing" && state != "next") {
      set_state(str("next"));
      write_state_now();
      notify_group();
    }
  } else {
    std::set<int> chosen = select_agents(acd_row, domain, available);
    log_app_line(7, str_format("ACD: Next stage in %s has %d agents available, %d selected", name,
                               int(available.size()), int(chosen.size())));
    int n = ring_agent(chosen);
    // Only the first successful round enters "ringing". If no phone could be rung, a waiting
    // caller goes to "next" below and is tried again.
    if (n >= 1 && (state == "waiting" || state == "next")) {
      arm_stage_timers();
      set_state(str("ringing"));
      if (setting("ringback") != "false") {
        ctrl_send_set_moh_file(call_id, str(), 0, -512);
        prompt(str("$t/ringback.wav"), true);
      }
      write_state_now();
      notify_group();
    } else if (state != "ringing" && state != "next") {
      set_state(str("next"));
      write_state_now();
      notify_group();
    }
  }
  // Armed with or without agents, because this timer is what repeats the search; on_timeout
  // ignores it once the state is neither "ringing" nor "next".
  arm("next_stage", delay);
}

// Tries another way for a leg that went out over a trunk, if the trunk allows this for the code.
// Legs without a trunk are not repeated; the next stage deals with them.
void acd_call::on_call_failure(int code, str const& leg_id) {
  int leg = find_call_row(leg_id);
  if (call_row == 0 || leg == 0) return;
  int trunk = cell(leg, "trunk").to_int();
  if (trunk == 0 || call_apps.trunk_allows_failover == nullptr ||
      call_apps.place_outbound_call == nullptr || !call_apps.trunk_allows_failover(trunk, code))
    return;
  int extension = cell(leg, "extension").to_int();
  bool is_agent = extension != 0 && is_extension(extension);
  str confirmation = is_agent ? extension_value(extension, str("cell_conn")) : str();
  str party = cell(leg, "party");
  int next = 0;
  // Passes the failed leg's dp_prio where ring_agent passes INT_MIN, so the search for a route
  // goes on from there instead of starting over.
  if (call_apps.place_outbound_call(next, call_row, acd_account, party, confirmation,
                                    cell(leg, "dp_prio").to_int()) != 0 ||
      next == 0)
    return;
  // The new leg takes over the agent and the party, so an answer is still credited to the agent
  // and another failure can dial the same number again.
  if (is_agent) calls.set(next, str("extension"), id_text(extension), true, true);
  calls.set(next, str("party"), party, true, true);
  if (is_agent && account_state_notifier != nullptr) account_state_notifier(extension);
}

// ---- The queue ----------------------------------------------------------------------------------

int acd_next_waiting_call(int group, int excluded) {
  // Returns the waiting caller to be served, or 0 when nobody waits or another caller of the group
  // is already in "next" or "ringing". The excluded row is left out of both tests, which lets
  // on_answer skip its own call.
  str owner = id_text(group);
  for (char const* busy : {"next", "ringing"})
    for (int row : calls.select_pair(str("ivr_user"), owner, str("ivr_state"), str(busy), no_limit,
                                     0, false))
      if (row != excluded && calls.get_equals(row, "type", "acd")) return 0;
  int acd_row = acd_row_of(group);
  int domain = user_domain(group);
  bool same = acds.get(acd_row, str("policy")) == "same";
  std::set<int> available;
  // Candidates ordered by the full start time, then row id.
  std::map<std::pair<uint64_t, int>, int> candidates, preferred;
  bool available_known = false;
  for (int row : calls.select_pair(str("ivr_user"), owner, str("ivr_state"), str("waiting"),
                                   no_limit, 0, false)) {
    if (row == excluded || !calls.get_equals(row, "type", "acd")) continue;
    // The row id keeps two callers with the same start time apart; with the time alone, one would
    // replace the other.
    auto key = std::make_pair(start_ms(cell(row, "start")), row);
    candidates[key] = row;
    if (!same) continue;
    int entry = cell(row, "ivr_var4").to_int();
    if (entry == 0 || !adrbook.has_row(entry)) continue;
    int last_agent = address_book_agent(domain, adrbook.get(entry, str("agent")));
    if (last_agent == 0) continue;
    // Worked out once and only if some caller has a remembered agent, since it checks every agent
    // of the group.
    if (!available_known) {
      available = available_agents(acd_row, domain, false);
      available_known = true;
    }
    if (available.count(last_agent) != 0) preferred[key] = row;
  }
  // A caller whose last agent is free goes before older callers: if A came at 100.200 and B at
  // 100.900 and only B's agent is available, B is served. Within each group the oldest comes
  // first.
  if (!preferred.empty()) return preferred.begin()->second;
  if (!candidates.empty()) return candidates.begin()->second;
  return 0;
}

// Loads the chosen caller in an object of its own, whose destructor stores what the stage changed.
void acd_serve_queue(int group, int excluded) {
  int row = acd_next_waiting_call(group, excluded);
  if (row == 0) return;
  acd_call next(call_row_id(row));
  next.next_stage();
}

// ---- Agents -------------------------------------------------------------------------------------

bool agent_available(str const& word, int agent, int recovery_seconds) {
  // Applies the tests of agent_status in the same order, but logs the reason for a refusal under
  // the word from the list.
  if (is_dnd(agent, 0)) {
    log_app_line(8, str_format("ACD: Extension %s is on DND", word));
    return false;
  }
  int stand_in = call_apps.redirection_target != nullptr ? call_apps.redirection_target(agent) : agent;
  if (live_registrations(stand_in, str()).empty()) {
    log_app_line(8, str_format("ACD: Extension %s has no registrations", word));
    return false;
  }
  str avail = extension_value(agent, str("avail"));
  if (!avail.is_empty() &&
      rtimestamp::seconds_since(rtimestamp::current(), rtimestamp::from_hex(avail)) <
          recovery_seconds) {
    log_app_line(8, str_format("ACD: Extension %s is in recovery time", word));
    return false;
  }
  if (calls.find(str("extension"), id_text(agent)) != 0) {
    log_app_line(8, str_format("ACD: Extension %s has another call", word));
    return false;
  }
  return true;
}

// Puts the available agents in the order of the group's algorithm and takes the first ones up to
// the limit, at least one. The limit is the part of speed_limit before the slash. Any algorithm
// other than "idle" and "list" draws at random.
std::set<int> select_agents(int acd_row, int domain, std::set<int> const& available) {
  int limit = acds.get(acd_row, str("speed_limit")).field(0, '/').to_int();
  if (limit < 1) limit = 1;
  str algorithm = acds.get(acd_row, str("algorithm"));
  std::vector<int> order;
  // The usage list has the agent who answered last at its end, so reading it from the front
  // prefers the longest idle.
  if (algorithm == "idle") {
    for (str const& word : acd_list_words(acds.get(acd_row, str("usage")))) {
      int id = word.to_int();
      if (id >= 1 && available.count(id) != 0 &&
          std::find(order.begin(), order.end(), id) == order.end())
        order.push_back(id);
    }
    // Agents who have not answered yet go to the front. With usage "7 5" and 3, 5, 7 and 9
    // available, the order 7, 5 becomes 3, 7, 5 and then 9, 3, 7, 5.
    for (int id : available)
      if (std::find(order.begin(), order.end(), id) == order.end()) order.insert(order.begin(), id);
  } else if (algorithm == "list") {
    str list = acds.get(acd_row, str("agents"));
    str escalation = acds.get(acd_row, str("escagents"));
    if (!escalation.is_empty()) list += str(" ") + escalation;
    for (str const& word : acd_list_words(list)) {
      int account = find_user(domain, word, false);
      if (account == 0) {
        log_app_line(3, str_format("ACD: User %s not found", word));
        continue;
      }
      if (available.count(account) != 0 &&
          std::find(order.begin(), order.end(), account) == order.end())
        order.push_back(account);
    }
  } else {
    // Every available agent draws a distinct number; the smallest numbers ring.
    std::map<int, int> draws;
    for (int id : available) {
      int r = random_number();
      while (draws.count(r) != 0) r = random_number();
      draws[r] = id;
    }
    for (auto const& d : draws) order.push_back(d.second);
  }
  // The order decides only who is chosen; the set itself is sorted by account id.
  std::set<int> chosen;
  for (int id : order) {
    if (int(chosen.size()) >= limit) break;
    chosen.insert(id);
  }
  return chosen;
}

// Moves the agent to the end of the usage list: "7 5 9" becomes "7 9 5" after agent 5 answers.
// Removing the old word first keeps one word per agent.
void record_agent_usage(int acd_row, int agent) {
  if (acd_row == 0) return;
  str id = id_text(agent);
  str usage;
  for (str const& word : acd_list_words(acds.get(acd_row, str("usage")))) {
    if (word == id) continue;
    usage += word;
    usage += ' ';
  }
  usage += id;
  acds.set(acd_row, str("usage"), usage, true, true);
}

// ---- Entries ------------------------------------------------------------------------------------

namespace {

// The caller's row of the agent group for a reporting row (the caller itself or one of its
// legs); 0 when the call is no agent-group call.
int acd_primary(int row) {
  int primary = primary_call_row(row);
  return primary != 0 && calls.get_equals(primary, "type", "acd") ? primary : 0;
}

// Takes the row as the caller's own, unlike the entries below: it cannot use acd_primary, which
// requires the type "acd" to be set on the primary row, without turning other rows away.
void start_entry(int row) { acd_call(call_row_id(row)).start(); }
// The temporary object lives to the end of the statement, so its changes are in the row when the
// entry returns.
void playback_end_entry(int row) {
  if (int p = acd_primary(row)) acd_call(call_row_id(p)).on_playback_end();
}
void timeout_entry(int row, str const& name, str const&) {
  if (int p = acd_primary(row)) acd_call(call_row_id(p)).on_timeout(name);
}
void dtmf_entry(int row, str const& key) {
  // Keys of the caller only: an agent's phone never sends the caller elsewhere.
  if (int p = acd_primary(row); p == row) acd_call(call_row_id(p)).on_dtmf(key);
}
void hangup_entry(int row) {
  if (int p = acd_primary(row)) acd_call(call_row_id(p)).on_hangup();
}
void ringing_entry(int, dialog_response const&) {}
// The row leads to the caller's call, while the response names the leg that answered. A call
// outside the agent groups gets false.
bool answer_entry(int row, dialog_response const& r) {
  int p = acd_primary(row);
  return p != 0 && acd_call(call_row_id(p)).on_answer(r.call_id);
}
void failure_entry(int row, int code, dialog_response const& r) {
  if (int p = acd_primary(row)) acd_call(call_row_id(p)).on_call_failure(code, r.call_id);
}
void update_entry(int row) {
  if (int p = acd_primary(row)) acd_call(call_row_id(p)).on_call_update();
}

}  // namespace

// Acts only when the row is the caller's own; dropping an agent's leg does not count as the caller
// hanging up.
void acd_drop_caller(int row, str const& call_id) {
  if (acd_primary(row) == row) acd_call(call_id).on_hangup();
}

void acd_call_register() {
  call_apps.acd_start = start_entry;
  call_apps.acd_on_playback_end = playback_end_entry;
  call_apps.acd_on_timeout = timeout_entry;
  call_apps.acd_on_dtmf = dtmf_entry;
  call_apps.acd_on_hangup = hangup_entry;
  call_apps.acd_on_ringing = ringing_entry;
  call_apps.acd_on_answer = answer_entry;
  call_apps.acd_on_call_failure = failure_entry;
  call_apps.acd_on_call_update = update_entry;
}
