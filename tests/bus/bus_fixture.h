// Helpers for the bus tests: taking what the writers and builders posted, and the message bodies
// inside those envelopes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus/bus.h"
#include "core/str.h"

namespace bus_test {

// Turns what the bus has queued into plain std::string values that a test can compare, and pairs
// message names with handler slots. A test calls a command and then only_srv_body or
// only_ctrl_body, which drains the matching global queue under its mutex and strips the envelope
// through body_of. Taking also clears, so a call sees just what was posted since the last drain,
// and leftovers must be drained before the command under test. The slot arrays hold pointers to
// members, through which fill_all_handlers writes the global tables. Text is copied by length, so
// zero bytes inside a value survive.
inline std::string text_of(str const& value) {
  return std::string(value.data(), size_t(value.length()));
}

// Removes and returns every envelope waiting in srv_queue.
inline std::vector<std::string> take_srv_queue() {
  std::vector<std::string> out;
  // One lock covers both the copying and the clear, so an envelope posted from another thread is
  // either in the result or still queued, never lost between the two.
  mutex_guard hold(srv_queue_mutex);
  for (str const& e : srv_queue) out.push_back(text_of(e));
  srv_queue.clear();
  return out;
}

// Removes and returns every envelope waiting in ctrl_queue.
inline std::vector<std::string> take_ctrl_queue() {
  std::vector<std::string> out;
  mutex_guard hold(ctrl_queue_mutex);
  for (bus_entry const& e : ctrl_queue) out.push_back(text_of(e.envelope));
  ctrl_queue.clear();
  // Goes back to zero under the same lock as the clear, so that the value cannot outlive the
  // entries that were just removed.
  ctrl_queue_network_waiting = 0;
  return out;
}

// Must match the written envelope byte for byte: body_of compares it whole, and a different
// attribute order or namespace would make it return the full envelope instead of the body.
inline std::string const envelope_head =
    "<env:Envelope xmlns:env=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:sns=\"http://www.velmora.org/pbx\"><env:Body>";
// The closing line break counts as part of the envelope, so expected bodies end at their own
// closing tag.
inline std::string const envelope_tail = "</env:Body></env:Envelope>\r\n";

// The message element of an envelope the bus wrote; the whole text when it is not one.
inline std::string body_of(std::string const& envelope) {
  if (envelope.compare(0, envelope_head.size(), envelope_head) != 0) return envelope;
  // Makes sure head and tail cannot share bytes. The sizes are unsigned, so without this the
  // length in the last return could wrap round to a huge number.
  if (envelope.size() < envelope_head.size() + envelope_tail.size()) return envelope;
  if (envelope.compare(envelope.size() - envelope_tail.size(), envelope_tail.size(),
                       envelope_tail) != 0)
    return envelope;
  // For a Reset command this is the 23 bytes of its opening and closing tag.
  return envelope.substr(envelope_head.size(),
                         envelope.size() - envelope_head.size() - envelope_tail.size());
}

// Posted by exactly one call: the single envelope's message element.
inline std::string only_srv_body() {
  auto all = take_srv_queue();
  // A wrong count is reported but the function goes on, since gtest's ASSERT macros need a
  // function returning void. The queue is already empty here, so a failing case does not spill
  // into the next.
  EXPECT_EQ(all.size(), 1u);
  return all.empty() ? std::string() : body_of(all.front());
}
// Works like only_srv_body on the other queue: nothing waiting gives an empty string, several give
// the first one, and both are reported as failures.
inline std::string only_ctrl_body() {
  auto all = take_ctrl_queue();
  EXPECT_EQ(all.size(), 1u);
  return all.empty() ? std::string() : body_of(all.front());
}

// Every message name of each half with its handler slot.
template <class table_type>
struct slot_case {
  char const* name;
  // A pointer to member names the slot without a table object; fill_all_handlers supplies the
  // object with the .* operator.
  bus_handler table_type::*slot;
};

// Names are spelled as in the message element, which can differ from the member:
// PlayConferenceAnnoucement goes with soap_play_conference_announcement.
inline slot_case<srv_handler_table> const srv_slots[] = {
    {"SetRegisterPolicy", &srv_handler_table::soap_set_register_policy},
    {"RegisterResponse", &srv_handler_table::soap_register_response},
    {"SetPassword", &srv_handler_table::soap_set_password},
    {"SendPassword", &srv_handler_table::soap_send_password},
    {"SetupTrunk", &srv_handler_table::soap_setup_trunk},
    {"DeleteTrunk", &srv_handler_table::soap_delete_trunk},
    {"ReregisterTrunk", &srv_handler_table::soap_reregister_trunk},
    {"SendMessage", &srv_handler_table::soap_send_message},
    {"SendNotify", &srv_handler_table::soap_send_notify},
    {"Reset", &srv_handler_table::soap_reset},
    {"SetDialogPolicy", &srv_handler_table::soap_set_dialog_policy},
    {"SetDialogState", &srv_handler_table::soap_set_dialog_state},
    {"StartDialog", &srv_handler_table::soap_start_dialog},
    {"SetDialogTimeout", &srv_handler_table::soap_set_dialog_timeout},
    {"ClearDialogTimeout", &srv_handler_table::soap_clear_dialog_timeout},
    {"SetDialogCredentials", &srv_handler_table::soap_set_dialog_credentials},
    {"SetDialogCID", &srv_handler_table::soap_set_dialog_cid},
    {"SetCodecs", &srv_handler_table::soap_set_codecs},
    {"SendReinvite", &srv_handler_table::soap_send_reinvite},
    {"ReferResult", &srv_handler_table::soap_refer_result},
    {"SendAOC", &srv_handler_table::soap_send_aoc},
    {"MoveIVR", &srv_handler_table::soap_move_ivr},
    {"ConnectCalls", &srv_handler_table::soap_connect_calls},
    {"ChangeRTPDest", &srv_handler_table::soap_change_rtp_dest},
    {"SetListener", &srv_handler_table::soap_set_listener},
    {"SetPlayfile", &srv_handler_table::soap_set_playfile},
    {"SetPlaybackSpeed", &srv_handler_table::soap_set_playback_speed},
    {"SetMohFile", &srv_handler_table::soap_set_moh_file},
    {"SetRecording", &srv_handler_table::soap_set_recording},
    {"ChangeRecordFilename", &srv_handler_table::soap_change_record_filename},
    {"FaxDetection", &srv_handler_table::soap_fax_detection},
    {"PlayConferenceAnnoucement", &srv_handler_table::soap_play_conference_announcement},
    {"DeleteFile", &srv_handler_table::soap_delete_file},
};

// Here too the string is the message name and not derived from the member, as with
// DialogTimoutReport and ctrl_on_dialog_timeout_report.
inline slot_case<ctrl_handler_table> const ctrl_slots[] = {
    {"RRU", &ctrl_handler_table::ctrl_on_rru},
    {"RegisterRequest", &ctrl_handler_table::ctrl_on_register_request},
    {"GetRegisterPolicy", &ctrl_handler_table::ctrl_on_get_register_policy},
    {"RegisterExpires", &ctrl_handler_table::ctrl_on_register_expires},
    {"BlackListAdr", &ctrl_handler_table::ctrl_on_black_list_adr},
    {"GetDialogPolicy", &ctrl_handler_table::ctrl_on_get_dialog_policy},
    {"GetDialogState", &ctrl_handler_table::ctrl_on_get_dialog_state},
    {"DialogResponse", &ctrl_handler_table::ctrl_on_dialog_response},
    {"DialogHangup", &ctrl_handler_table::ctrl_on_dialog_hangup},
    {"DialogEOF", &ctrl_handler_table::ctrl_on_dialog_eof},
    {"JitterReport", &ctrl_handler_table::ctrl_on_jitter_report},
    {"DialogDTMF", &ctrl_handler_table::ctrl_on_dialog_dtmf},
    {"DialogEND", &ctrl_handler_table::ctrl_on_dialog_end},
    {"DialogTimoutReport", &ctrl_handler_table::ctrl_on_dialog_timeout_report},
    {"DialogHold", &ctrl_handler_table::ctrl_on_dialog_hold},
    {"DialogRec", &ctrl_handler_table::ctrl_on_dialog_rec},
    {"CMC", &ctrl_handler_table::ctrl_on_cmc},
    {"DialogRefer", &ctrl_handler_table::ctrl_on_dialog_refer},
    {"TrunkStatus", &ctrl_handler_table::ctrl_on_trunk_status},
    {"AdminEmail", &ctrl_handler_table::ctrl_on_admin_email},
    {"FileWritten", &ctrl_handler_table::ctrl_on_file_written},
    {"TAPI", &ctrl_handler_table::ctrl_on_tapi},
    {"Message", &ctrl_handler_table::ctrl_on_message},
    {"RequestPassword", &ctrl_handler_table::ctrl_on_request_password},
    {"PublishPresence", &ctrl_handler_table::ctrl_on_publish_presence},
};

// Points every handler of both halves at one function.
inline void fill_all_handlers(bus_handler handler) {
  // Only slots listed in the arrays are written. A handler added to a table without a row above
  // keeps whatever it held before.
  for (auto const& c : srv_slots) srv_handlers.*(c.slot) = handler;
  for (auto const& c : ctrl_slots) ctrl_handlers.*(c.slot) = handler;
}

}  // namespace bus_test
