// A scripted stand-in for the control half, for tests of the call ports over the bus: it takes
// the events the server half posts to ctrl_queue, records them in order (name and fields) and
// answers those that a test scripts (GetDialogPolicy with SetDialogPolicy, and so on) with
// command bodies for srv_queue. Call control itself lives above the bus; this is only the part
// of it a dialog test needs, and it lives here, never in the daemon.
//
// Single-threaded tests call `pump` with srv_run_mutex held: the replies are dispatched at once.
// Tests with the SIP threads running call `pump_to_queue` from their own thread: the replies are
// posted to srv_queue and handled by the SIP timer thread like the real control half's.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "core/str.h"

namespace control_standin {

struct event {
  std::string name;
  std::string body;
  // A field of the event; empty when absent.
  std::string field(char const* field_name) const {
    str value = bus_fields(str(body.c_str())).text(field_name);
    return std::string(value.data(), size_t(value.length()));
  }
};

// A command body as the control half writes it, and one of its fields (values written as
// given, so callers escape what needs it).
inline std::string command(std::string const& name, std::string const& fields) {
  return "<sns:" + name + ">" + fields + "</sns:" + name + ">";
}
inline std::string field(std::string const& name, std::string const& value) {
  return "<" + name + ">" + value + "</" + name + ">";
}

// The script of a control half that answers an incoming call at once: no dialog policy, then
// state 200 "Ok".
inline std::vector<std::string> answer_at_once(event const& e) {
  std::string key = e.field("Call-ID");
  if (e.name == "GetDialogPolicy")
    return {command("SetDialogPolicy", field("CallID", key) + field("Found", "false"))};
  if (e.name == "GetDialogState")
    return {command("SetDialogState", field("CallID", key) + field("StateCode", "200") +
                                          field("StateReason", "Ok"))};
  return {};
}

inline std::mutex events_mutex;     // guards `events`
inline std::vector<event> events;   // every event seen, oldest first
inline std::string current_name;    // set around ctrl_dispatch (stand-in thread only)
// The script: the command bodies to send for an event (none: empty).
inline std::function<std::vector<std::string>(event const&)> script;
inline std::vector<std::string> pending_replies;  // filled while dispatching

inline void record(char const* name, str const& body) {
  event e{name, std::string(body.data(), size_t(body.length()))};
  {
    std::lock_guard<std::mutex> lock(events_mutex);
    events.push_back(e);
  }
  if (script)
    for (std::string const& reply : script(e)) pending_replies.push_back(reply);
}

#define VELMORA_STANDIN_HANDLER(member, name) \
  ctrl_handlers.member = [](str const& body) { record(name, body); }

// Points every call-port event of ctrl_handlers at the recorder; forgets earlier events.
inline void install() {
  VELMORA_STANDIN_HANDLER(ctrl_on_get_dialog_policy, "GetDialogPolicy");
  VELMORA_STANDIN_HANDLER(ctrl_on_get_dialog_state, "GetDialogState");
  VELMORA_STANDIN_HANDLER(ctrl_on_dialog_response, "DialogResponse");
  VELMORA_STANDIN_HANDLER(ctrl_on_dialog_hangup, "DialogHangup");
  VELMORA_STANDIN_HANDLER(ctrl_on_dialog_eof, "DialogEOF");
  VELMORA_STANDIN_HANDLER(ctrl_on_jitter_report, "JitterReport");
  VELMORA_STANDIN_HANDLER(ctrl_on_dialog_dtmf, "DialogDTMF");
  VELMORA_STANDIN_HANDLER(ctrl_on_dialog_end, "DialogEND");
  VELMORA_STANDIN_HANDLER(ctrl_on_dialog_timeout_report, "DialogTimoutReport");
  VELMORA_STANDIN_HANDLER(ctrl_on_dialog_hold, "DialogHold");
  VELMORA_STANDIN_HANDLER(ctrl_on_dialog_rec, "DialogRec");
  VELMORA_STANDIN_HANDLER(ctrl_on_cmc, "CMC");
  VELMORA_STANDIN_HANDLER(ctrl_on_dialog_refer, "DialogRefer");
  VELMORA_STANDIN_HANDLER(ctrl_on_admin_email, "AdminEmail");
  std::lock_guard<std::mutex> lock(events_mutex);
  events.clear();
}

#undef VELMORA_STANDIN_HANDLER

// Takes what waits in ctrl_queue and hands it to the recorder; returns the scripted replies.
inline std::vector<std::string> take_and_answer() {
  std::vector<str> waiting;
  ctrl_queue_mutex.lock();
  for (bus_entry const& e : ctrl_queue) waiting.push_back(e.envelope);
  ctrl_queue.clear();
  ctrl_queue_network_waiting = 0;
  ctrl_queue_mutex.unlock();
  pending_replies.clear();
  for (str const& envelope : waiting) ctrl_dispatch(envelope);
  std::vector<std::string> replies;
  replies.swap(pending_replies);
  return replies;
}

// Single-threaded: until nothing more happens, answer and dispatch the replies at once (the
// caller holds srv_run_mutex).
inline void pump() {
  for (int round = 0; round < 100; ++round) {
    std::vector<std::string> replies = take_and_answer();
    if (replies.empty()) return;
    for (std::string const& body : replies) (void)srv_dispatch(soap_envelope(str(body.c_str())));
  }
}

// With the SIP threads running: the replies go to srv_queue (the caller holds no lock).
inline void pump_to_queue() {
  for (std::string const& body : take_and_answer()) ctrl_send_envelope(str(body.c_str()));
}

// The names of the events seen, in order.
inline std::vector<std::string> names() {
  std::lock_guard<std::mutex> lock(events_mutex);
  std::vector<std::string> out;
  for (event const& e : events) out.push_back(e.name);
  return out;
}

inline std::vector<event> copy() {
  std::lock_guard<std::mutex> lock(events_mutex);
  return events;
}

}  // namespace control_standin
