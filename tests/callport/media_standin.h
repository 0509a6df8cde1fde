// A stand-in for the media operations that the dialog and the media commands of a call port
// call and that the media engine does not offer yet: each hook of call_port_media that is
// still empty records its call as one line of text ("connect_media 3 k1,k2"), so a test can
// check what the dialog side asked of the media half. Lives under tests/ only.
#pragma once

#include <string>
#include <vector>

#include "bus/events.h"
#include "callport/call_port_media_hooks.h"
#include "callport/call_port_table.h"
#include "core/str.h"

namespace media_standin {

// Puts recording functions into the empty members of the global call_port_media, so that code
// calling a media hook leaves a line in `calls` instead of touching real media. A test calls
// install() first, runs the code under test and then reads `calls`, directly or through
// with_prefix(). Two of the hooks record nothing and just answer from the variables below, and one
// both records and answers. Because this state is inline, every source file of the program that
// includes the header shares one copy of it.
inline std::vector<std::string> calls;
inline int64_t rtcp_ms = -1;       // what ms_since_rtcp answers
inline bool flowing = false;       // what media_flowing answers
inline bool conference_exists = false;

// Copies by length rather than up to a terminator, so the text does not have to end in a zero
// byte.
inline std::string s(str const& v) { return std::string(v.data(), size_t(v.length())); }
inline void note(std::string line) { calls.push_back(std::move(line)); }
// The comma is put in front of a key once something stands before it: k1 and k2 give "k1,k2". An
// empty list gives "", so connect_media with no peers on port 3 is recorded as "connect_media 3 "
// with a trailing space.
inline std::string keys(std::vector<str> const& list) {
  std::string out;
  for (str const& k : list) out += (out.empty() ? "" : ",") + s(k);
  return out;
}

// Takes the function as variadic arguments, so a comma outside parentheses in a lambda does not
// split it into several macro arguments. The test for an empty member is what lets a real function
// that was registered earlier stay in place.
#define VELMORA_FILL(member, ...) \
  if (!call_port_media.member) call_port_media.member = __VA_ARGS__

// Fills every hook that nobody filled; forgets earlier calls.
inline void install() {
  // Hooks filled by an earlier install() count as filled, so a second call changes nothing but
  // this list. rtcp_ms, flowing and conference_exists keep their values, and a test that changed
  // them has to set them back itself.
  calls.clear();
  auto& m = call_port_media;
  VELMORA_FILL(set_rtp_timeout, [](int i, int sec) { note("rtp_timeout " + std::to_string(i) + " " + std::to_string(sec)); });
  VELMORA_FILL(send_rtcp_bye, [](int i, str const& r) { note("rtcp_bye " + std::to_string(i) + " " + s(r)); });
  // Does more than record: it also sends a report under the port's key, with a fixed figure, so
  // the server side sees one arrive. The index must therefore belong to an existing entry of
  // call_ports.
  VELMORA_FILL(report_jitter, [](int i) {
    note("jitter " + std::to_string(i));
    srv_send_jitter_report(call_ports[i].key, "1/2");
  });
  VELMORA_FILL(relay_dtmf, [](int i, int c) { note("relay_dtmf " + std::to_string(i) + " " + std::to_string(c)); });
  VELMORA_FILL(send_aoc_to_peers, [](int i, str const& a) { note("aoc " + std::to_string(i) + " " + s(a)); });
  VELMORA_FILL(update_passthrough, [](int i) { note("passthrough " + std::to_string(i)); });
  // Leaves no line in `calls`. The variable is read when the hook is called, so a test can change
  // `flowing` after install(); the same holds for rtcp_ms.
  VELMORA_FILL(media_flowing, [](int) { return flowing; });
  VELMORA_FILL(ms_since_rtcp, [](int) { return rtcp_ms; });
  // Writes the flag as a word, "hold 3 on". The other flags here go through std::to_string and
  // come out as 1 or 0, as in "loop 3 1".
  VELMORA_FILL(set_on_hold, [](int i, bool h) { note("hold " + std::to_string(i) + (h ? " on" : " off")); });
  VELMORA_FILL(start_rtp, [](int i) { note("start_rtp " + std::to_string(i)); });
  VELMORA_FILL(set_play_files, [](int i, str const& p) { note("play " + std::to_string(i) + " " + s(p)); });
  VELMORA_FILL(set_play_loop, [](int i, bool b) { note("loop " + std::to_string(i) + " " + std::to_string(b)); });
  VELMORA_FILL(set_play_alert, [](int i, bool b) { note("alert " + std::to_string(i) + " " + std::to_string(b)); });
  VELMORA_FILL(set_play_speed, [](int i, int v) { note("speed " + std::to_string(i) + " " + std::to_string(v)); });
  VELMORA_FILL(set_analyse_dtmf, [](int i, bool b) { note("analyse " + std::to_string(i) + " " + std::to_string(b)); });
  VELMORA_FILL(set_fax_detection, [](int i, bool b) { note("fax " + std::to_string(i) + " " + std::to_string(b)); });
  VELMORA_FILL(set_conference, [](int i, int c) { note("conference " + std::to_string(i) + " " + std::to_string(c)); });
  // The codec list may itself contain spaces: port 3 with "0 8" and true gives "codecs 3 0 8 1",
  // where the last figure is the flag.
  VELMORA_FILL(set_codecs, [](int i, str const& c, bool l) { note("codecs " + std::to_string(i) + " " + s(c) + " " + std::to_string(l)); });
  VELMORA_FILL(set_secure, [](int i, bool b) { note("secure " + std::to_string(i) + " " + std::to_string(b)); });
  VELMORA_FILL(set_connected_port, [](int i, int p) { note("connected_port " + std::to_string(i) + " " + std::to_string(p)); });
  VELMORA_FILL(update_connected_port, [](int i) { note("update_connected " + std::to_string(i)); });
  VELMORA_FILL(connect_media, [](int i, std::vector<str> const& k) { note("connect_media " + std::to_string(i) + " " + keys(k)); });
  VELMORA_FILL(add_media_peer, [](int i, str const& k) { note("add_peer " + std::to_string(i) + " " + s(k)); });
  VELMORA_FILL(remove_media_peer, [](int i, str const& k) { note("remove_peer " + std::to_string(i) + " " + s(k)); });
  VELMORA_FILL(add_listener, [](int i, str const& k) { note("add_listener " + std::to_string(i) + " " + s(k)); });
  VELMORA_FILL(remove_listener, [](int i, str const& k) { note("remove_listener " + std::to_string(i) + " " + s(k)); });
  VELMORA_FILL(set_moh_source, [](int i, str const& f) { note("moh " + std::to_string(i) + " " + s(f)); });
  VELMORA_FILL(set_moh_volume, [](int i, int v) { note("moh_volume " + std::to_string(i) + " " + std::to_string(v)); });
  VELMORA_FILL(set_moh_delta, [](int i, int v) { note("moh_delta " + std::to_string(i) + " " + std::to_string(v)); });
  VELMORA_FILL(set_moh_destination, [](int i, int v) { note("moh_destination " + std::to_string(i) + " " + std::to_string(v)); });
  // An empty text argument still leaves its separator, so an empty id shows up as two spaces after
  // the port number.
  VELMORA_FILL(set_recording, [](int i, str const& id, str const& f, bool c, int sec) {
    note("record " + std::to_string(i) + " " + s(id) + " " + s(f) + " " + std::to_string(c) + " " + std::to_string(sec));
  });
  VELMORA_FILL(rename_recording, [](int i, str const& id, str const& f) { note("rename " + std::to_string(i) + " " + s(id) + " " + s(f)); });
  VELMORA_FILL(clear_recordings, [](int i) { note("clear_recordings " + std::to_string(i)); });
  VELMORA_FILL(delete_audio_file, [](str const& p) { note("delete " + s(p)); });
  // Records the call and also returns conference_exists, so a test picks the outcome before it
  // triggers the announcement.
  VELMORA_FILL(conference_announcement, [](int n, str const& f) {
    note("announce " + std::to_string(n) + " " + s(f));
    return conference_exists;
  });
  VELMORA_FILL(set_dialog_timeout, [](int i, int ms, str const& n, str const& a) {
    note("timeout " + std::to_string(i) + " " + std::to_string(ms) + " " + s(n) + " " + s(a));
  });
  VELMORA_FILL(cancel_dialog_timeout, [](int i, str const& n) { note("cancel_timeout " + std::to_string(i) + " " + s(n)); });
  VELMORA_FILL(clear_dialog_timeouts, [](int i) { note("clear_timeouts " + std::to_string(i)); });
  VELMORA_FILL(copy_media_state, [](int t, int f) { note("copy_media " + std::to_string(t) + " " + std::to_string(f)); });
  // Records the length of the address, not the address itself. Two destinations whose addresses
  // are equally long and whose ports are equal give the same line.
  VELMORA_FILL(set_media_destination, [](int i, ip_port const& d) {
    note("media_destination " + std::to_string(i) + " " + std::to_string(d.address.length()) + " " + std::to_string(d.port));
  });
  VELMORA_FILL(set_fixed_codec, [](int i, int c) { note("fixed_codec " + std::to_string(i) + " " + std::to_string(c)); });
  VELMORA_FILL(clear_srtp_keys, [](int i) { note("clear_keys " + std::to_string(i)); });
  VELMORA_FILL(set_fixed_destination_mode, [](int i) { note("fixed_mode " + std::to_string(i)); });
  (void)m;
}

#undef VELMORA_FILL

// The recorded calls that begin with `prefix`.
inline std::vector<std::string> with_prefix(std::string const& prefix) {
  std::vector<std::string> out;
  // Compares plain text: "hold 1" also matches "hold 12 on", so end the prefix with a space to pin
  // down a port number. A line shorter than the prefix does not match, and an empty prefix returns
  // everything in the order recorded.
  for (std::string const& c : calls)
    if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
  return out;
}

}  // namespace media_standin
