// The agent group's call: a caller queued in an agent group (an account of type "acds") until
// one of the group's logged-in agents takes it.
//
// The caller is a primary call row of type "acd" whose `ivr_user` names the group. The group
// keeps no memory between events: for every event call control reaches an entry of call_apps,
// which builds an acd_call from the call's Call-ID (loading the state from the row), runs one
// handler and destroys the object; the destructor writes back only the columns that changed.
// Handlers nest (ending a call's timing serves the next caller, who gets an acd_call of its
// own), so every state that another call's decision depends on is written to the row at once.
//
// Row columns: `ivr_state` the state ("init" welcome, "waiting" queued, "next" first in line
// without a ringing agent, "ringing", "connected"), `ivr_var1` the number of the announcement
// played last, `ivr_var2` its file, `ivr_var3` the account id of the agent who took the call,
// `ivr_var4` the caller's address-book entry, `start` the moment the caller entered the group
// (seconds and milliseconds). The outcome codes of `cdrstat`: "rw" waited too long, "rr" rang
// too long, "hw"/"hr" hung up waiting/ringing, "user" left by a key, "soap" sent elsewhere by an
// application server.
//
// Control half only, with pbx_mutex held.
#pragma once

#include <set>

#include "core/str.h"

class acd_call {
public:
  // Loads the call whose `id` is `call_id`; a missing row leaves call_row 0 (logged), and every
  // handler then does nothing.
  explicit acd_call(str const& call_id);
  ~acd_call();
  acd_call(acd_call const&) = delete;
  acd_call& operator=(acd_call const&) = delete;

  void start();
  void on_playback_end();
  void on_timeout(str const& name);
  void on_dtmf(str const& key);
  void on_hangup();
  // True when the group accepts the answer of the call `answering_id` (an agent leg, or a call
  // that picked the caller up).
  bool on_answer(str const& answering_id);
  void on_call_failure(int code, str const& leg_id);
  void on_call_update();

  // Sends the caller to `destination` (made a SIP URI in the group's domain) with the outcome
  // code; nothing for an empty destination. The row then belongs to the destination.
  void redirect(str const& destination, char const* outcome);
  void set_state(str const& new_state);
  void enter_queue();
  void answer_for_ivr();
  str music_on_hold_file() const;

  // One stage of the agent search: counts the available agents, rings the chosen ones, arms the
  // next stage.
  void next_stage();
  std::set<int> count_available_agents(bool escalation) const;
  int ring_agent(std::set<int> const& chosen);
  void arm_stage_timers();
  bool all_agents_dnd(bool escalation) const;
  bool no_agent_registered(bool escalation) const;

  str call_id;
  int call_row = 0;
  int acd_account = 0;
  int domain = 0;
  str state;
  str announcement_index;
  str announcement_file;
  str agent;
  int address_book_entry = 0;

private:
  str setting(char const* column) const;
  void write_state_now();
  void notify_group() const;
  void prompt(str const& list, bool loop);
  void arm(char const* name, int seconds);
  bool announcements_paused() const;
  bool night_service();
  void client_matter_code();

  int acd_row = 0;
  str loaded_state, loaded_files, loaded_var1, loaded_var2, loaded_var3;
  int loaded_var4 = 0;
};

// The calls row of the group's caller to be served next (0: none, or another call of the group
// is in "next" or "ringing"). Callers are served in the order they entered the group (full
// start time, then row id); with `policy` "same" a caller whose last agent is available comes
// first. `excluded` is never chosen and does not block.
int acd_next_waiting_call(int group, int excluded);
// Moves the group's next caller into the agent search.
void acd_serve_queue(int group, int excluded);

// Tests of one agent: DND, registrations of its stand-in, recovery time, another call.
bool agent_available(str const& word, int agent, int recovery_seconds);
// The agents of `available` that the group's `algorithm` ("idle", "list", random) chooses, at
// most the first field of `speed_limit` (1 when below 1).
std::set<int> select_agents(int acd_row, int domain, std::set<int> const& available);
// Moves the agent to the end of the group's `usage` list.
void record_agent_usage(int acd_row, int agent);

// The web dropped the caller's call `row` (whose `id` is `call_id`): the caller counts as hung
// up. Call control then ends the call with its legs.
void acd_drop_caller(int row, str const& call_id);

// Fills the call entries of call_apps (start-up).
void acd_call_register();
