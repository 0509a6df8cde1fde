// IVR nodes: an account of type ivrnodes plays its announcement (one file at a time, repeated)
// while the caller's keys are collected; its match rules (rewrite rules, core/regex.h) turn the
// keys, or at the start the caller's or the called number, into a result. The node routes the
// call to the result itself, runs a list of local actions ("action:set?name=dnd&value=true:goto?
// dest=200"), or posts the result as IVRInput to an application server over HTTP, whose
// IVROutput answer names where the call goes.
//
// The two pseudo-keys "E" (the announcement ended) and "T" (the input timer "ivrto" ran out)
// are collected like keys, so rules can match them. "-" as a result means no destination.
//
// An ivrnode_call lives for one event: call control builds it on the Call-ID, calls one handler
// and destroys it; the destructor writes back the changed columns. Kept in the calls row:
//   ivr_user   the node's account
//   ivr_state  "announcement" once the node has started
//   ivr_files  the announcement files still to play
//   ivr_var1   every key collected so far (at most max_input_keys)
//   ivr_var2   "wait" while a request is with the application server
//
// Control half only, with pbx_mutex held; the HTTP completion runs on the control timer thread.
#pragma once

#include "core/str.h"

class ivrnode_call {
public:
  // Logs "IVR Node: Cannot find call" when there is no row; the handlers then do nothing
  // harmful (row 0 reads empty and ignores writes).
  explicit ivrnode_call(str const& call_id);
  ~ivrnode_call();
  ivrnode_call(ivrnode_call const&) = delete;
  ivrnode_call& operator=(ivrnode_call const&) = delete;

  void start();
  void on_dtmf(str const& key);
  void on_playback_end();
  void on_timeout(str const& name, str const& argument);
  // Routes the result (with `use_uri`, as the node's `soap_uri` says), runs the action list or
  // posts it to the application server. An empty result ends the call.
  void deliver_input(str const& result, bool use_uri);
  // The request's answer (2xx): routes the call to `destination`, ends it when that is empty.
  void on_server_answer(str const& destination);
  void end_call();

  // Keys kept at most; one more ends the call (a rule that never matches would otherwise let
  // the row grow by every repeat of the announcement).
  static constexpr int max_input_keys = 64;
  // How long a request may stay with the application server, and how long a node without
  // announcement and without input timer keeps a call, before the call ends.
  static constexpr int server_wait_ms = 30000;
  static constexpr int idle_limit_ms = 120000;

  str call_id;
  int row = 0;  // 0: not found, or handed on or ended (the destructor writes nothing)
  int user = 0;
  int node_row = 0;
  str state;
  str input;
  str files;
  str waiting;

private:
  str loaded_state, loaded_input, loaded_files, loaded_waiting;
  str node_setting(char const* column) const;
  bool initial_match(str const& user_part, str const& rules);
  bool play_next_file();
  void arm_input_timer();
  int input_timeout_seconds() const;
  void route_to(str const& destination);
  void run_actions(str const& result, str const& list);
  void post_to_server(str const& url, str const& result);
};

// The completion of an IvrInput request: `key` is the Call-ID of the call that sent it. Only
// that call is routed; an answer that is not a 2xx, is no envelope, names no or another call,
// ends that call with 487.
void ivrnode_http_response(str const& key, str const& host_port, str const& path, int status,
                           str const& body, str const& content_type);

// The entries call control calls.
void ivrnode_start(int call);
void ivrnode_on_dtmf(int call, str const& key);
void ivrnode_on_playback_end(int call);
void ivrnode_on_timeout(int call, str const& name, str const& argument);
