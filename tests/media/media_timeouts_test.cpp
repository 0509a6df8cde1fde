// The timers of a call port: the RTP timeout with its reasons and administrator mails, the
// bound on a port that disconnected itself, the busy tone, the maximum duration and the named
// dialog timers.
#include <gtest/gtest.h>

#include "callport/call_port_commands.h"
#include "callport/call_port_dispatch.h"
#include "callport/call_port_responses.h"
#include "callport/control_standin.h"
#include "core/log.h"
#include "media/media_fixture.h"
#include "media/media_timeouts.h"
#include "sip/syntax/sip_keywords.h"

namespace {

using namespace server_half_test;
using control_standin::command;
using control_standin::field;

// Every line ends in CRLF, and the byte count of the whole text becomes the Content-Length in
// answered_call, so the body can be edited freely without touching a number elsewhere.
std::string const offer =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 0 8 101\r\na=rtpmap:101 telephone-event/8000\r\n";

// Looks for a fragment anywhere in an envelope, so a test names only the elements it cares about.
// An empty list yields false, which means a negative check also passes when nothing was posted;
// the tests pair it with a positive one.
bool has(std::vector<std::string> const& events, std::string const& text) {
  for (std::string const& e : events)
    if (e.find(text) != std::string::npos) return true;
  return false;
}

// Unlike has(), this compares the whole log entry, so a prefix or suffix added to the message
// makes it fail. The lock is held for the entire walk because the entries are shared with whatever
// thread logs.
bool logged(std::string const& text) {
  mutex_guard lock(log_mutex);
  for (log_entry const& e : log_entries)
    if (text_of(e.text) == text) return true;
  return false;
}

class media_timeouts : public media_test::media_fixture {
protected:
  void SetUp() override {
    media_fixture::SetUp();
    set_log_up(true);
    set_log_to_stderr(false);
    set_log_level(9);
    for (int c = 0; c < log_category_count; c++) set_log_category(c, true);
    set_log_entries_limit(1000);
    store_setting(setting::port_begin, "36500");
    store_setting(setting::port_end, "36999");
    // Comes after the two port settings are stored, so that ports are handed out from the new
    // range and not from what was cached before.
    reset_rtp_port_cache();
    register_call_port_commands();
    control_standin::install();
    control_standin::script = nullptr;
  }
  void TearDown() override {
    control_standin::script = nullptr;
    // A test that stored a duration would otherwise pass it on to the next one. Doing it here also
    // covers a test that an ASSERT ended early.
    store_setting(setting::max_call_duration, "");
    media_fixture::TearDown();
  }

  // An answered incoming call from sip:200@127.0.0.2 (source 127.0.0.2:5070).
  int answered_call(char const* call_id) {
    // The script is in place only until the call has been answered; it is removed again after the
    // pump, so later events of the test get no scripted reaction.
    control_standin::script = control_standin::answer_at_once;
    std::string invite = request("INVITE", call_id, "far");
    // Cuts from the empty Content-Length to the end of the message and puts the SDP headers, the
    // blank line and the body there. The request must therefore end with exactly that header: if
    // it is not found, replace() throws std::out_of_range.
    invite.replace(invite.find("Content-Length: 0\r\n\r\n"), std::string::npos,
                   "Content-Type: application/sdp\r\nContent-Length: " +
                       std::to_string(offer.size()) + "\r\n\r\n" + offer);
    (void)forward(invite);
    control_standin::pump();
    control_standin::script = nullptr;
    // The tag exists only once the INVITE has been processed. It is needed twice: the ACK must
    // carry it to belong to the dialog, and the port is looked up by Call-ID and tag together.
    str tag = request_tag("sip:100@127.0.0.1", call_id);
    (void)forward(request("ACK", call_id, "far", text_of(tag)));
    (void)take_events();
    // With the set-up's messages and events thrown away, whatever a test finds afterwards was
    // caused by the timer it fires.
    sent.clear();
    return find_call_port(call_id, tag);
  }

  // Three results are possible: the Reason text, an empty string for a BYE without that header,
  // and "(no BYE)" when none was sent. Only the first BYE counts, so a test that expects a later
  // one must clear `sent` in between.
  static std::string reason_of_bye() {
    for (sip_message const& m : sent)
      if (m.request && m.method == m_bye) return text_of(m.get_header("Reason"));
    return "(no BYE)";
  }
};

TEST_F(media_timeouts, no_media_after_media_ends_the_call_and_mails_the_administrator) {
  int i = answered_call("nm1");
  ASSERT_GE(i, 0);
  // Read while the call still exists; the port is already free when the mail and log texts are
  // compared with it.
  str key = call_ports[i].key;
  set_rtp_timeout(i, 120);
  media_ports[i].tx_packets = 50;
  media_ports[i].rx_packets = 3;
  rtimestamp now = rtimestamp::current();
  media_ports[i].last_media_time = now;
  // The expiry time is passed in, so no test has to wait. Here 100 s of silence is below the limit
  // of 120 s; the second expiry, at 121 s, is past it.
  rtp_hangup_at(i, now + rtimestamp::from_seconds(100));
  EXPECT_FALSE(call_ports[i].is_free()) << "media 100 s ago, timeout 120 s: the call goes on";
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(take_events().empty());

  rtp_hangup_at(i, now + rtimestamp::from_seconds(121));
  EXPECT_EQ(reason_of_bye(), "Preemption;cause=3;text=\"No Media\"");
  // Taking the events empties the queue, so they are kept in a local and all fragments are checked
  // against that one list.
  std::vector<std::string> events = take_events();
  EXPECT_TRUE(has(events, "<Type>email_rtp_timeout</Type><Subject>RTP Timeout on " +
                              text_of(key) + "</Subject>"));
  // The counters set above come back as received/sent, hence 3/50. The `&#13;` is the carriage
  // return of the mail text as XML escapes it, while the line feed after it stays a plain
  // character.
  EXPECT_TRUE(has(events, "The call between sip:200@127.0.0.2 and sip:100@127.0.0.1 has been "
                          "disconnected because of media timeout (120 seconds), 3/50 packets "
                          "have been received/sent&#13;\nRx: udp:127.0.0.2:5070 ("));
  EXPECT_TRUE(has(events, "<sns:DialogHangup>"));
  EXPECT_TRUE(logged("RTP Timeout on " + text_of(key)));
  EXPECT_TRUE(call_ports[i].is_free());
}

TEST_F(media_timeouts, a_call_that_never_had_media_ends_as_unconnected_with_its_source) {
  int i = answered_call("um1");
  ASSERT_GE(i, 0);
  str key = call_ports[i].key;
  rtp_hangup(i);  // no media ever: the first expiry ends it
  EXPECT_EQ(reason_of_bye(), "Preemption;cause=3;text=\"Media Timeout\"");
  std::vector<std::string> events = take_events();
  EXPECT_TRUE(has(events, "<Type>email_call_timeout</Type><Subject>Unconnected call " +
                              text_of(key) + "</Subject>"));
  EXPECT_TRUE(has(events, "no media session was establised (source=127.0.0.2:5070)&#13;\n&#13;\n"
                          "Rx: udp:127.0.0.2:5070 ("));
  EXPECT_TRUE(has(events, "<sns:DialogHangup>"));
  EXPECT_TRUE(call_ports[i].is_free());
}

TEST_F(media_timeouts, a_busy_tone_ends_the_call_without_mail_whatever_timeout_follows) {
  int i = answered_call("bt1");
  ASSERT_GE(i, 0);
  busy_tone_hangup(i);
  set_rtp_timeout(i, 3600);  // a hold or a disconnect at the same moment changes nothing
  // Media heard this very moment and a limit of an hour would keep an ordinary call up, so the BYE
  // below can only be due to the tone.
  media_ports[i].last_media_time = rtimestamp::current();
  media_ports[i].tx_packets = 10;
  rtp_hangup(i);
  EXPECT_EQ(reason_of_bye(), "Preemption;cause=3;text=\"Busy Tone\"");
  std::vector<std::string> events = take_events();
  EXPECT_FALSE(has(events, "AdminEmail"));
  EXPECT_TRUE(has(events, "<sns:DialogHangup>"));
  EXPECT_TRUE(logged("Tone: Hangup tone detected on call from 200 to 100"));
}

TEST_F(media_timeouts, a_port_that_disconnected_itself_is_freed_silently) {
  int i = answered_call("dc1");
  ASSERT_GE(i, 0);
  disconnect(call_ports[i]);
  // The empty string means a BYE did go out, but without a Reason; with no BYE the result would be
  // "(no BYE)". `sent` is then cleared so that a second BYE would show.
  ASSERT_EQ(reason_of_bye(), "");
  sent.clear();
  (void)take_events();
  media_ports[i].tx_packets = 10;
  rtimestamp now = rtimestamp::current();
  media_ports[i].last_media_time = now;
  // The test sets no timeout itself. For the port to be freed here, the one in force after the
  // disconnect must be no longer than 9 s.
  rtp_hangup_at(i, now + rtimestamp::from_seconds(9));
  EXPECT_TRUE(sent.empty()) << "no second BYE";
  std::vector<std::string> events = take_events();
  EXPECT_FALSE(has(events, "AdminEmail"));
  EXPECT_TRUE(has(events, "<sns:DialogHangup>"));
  EXPECT_TRUE(call_ports[i].is_free());
}

TEST_F(media_timeouts, a_peer_that_ignores_our_bye_cannot_keep_the_port_with_its_media) {
  int i = answered_call("ig1");
  ASSERT_GE(i, 0);
  // Taken before the disconnect, so the simulated times never run ahead of the port's own count:
  // at `start` + s slightly less than s seconds have passed since the disconnect.
  rtimestamp start = rtimestamp::current();
  disconnect(call_ports[i]);
  (void)take_events();
  // The peer keeps streaming: every expiry finds media of a second ago.
  for (int s = 8; s < disconnected_port_limit_s; s += 8) {
    rtimestamp now = start + rtimestamp::from_seconds(s);
    media_ports[i].last_media_time = now - rtimestamp::from_seconds(1);
    rtp_hangup_at(i, now);
    ASSERT_FALSE(call_ports[i].is_free()) << s << " s after the disconnect";
  }
  rtimestamp late = start + rtimestamp::from_seconds(disconnected_port_limit_s + 1);
  // Media is again only a second old, exactly as in the rounds that left the port alone. What
  // differs is the time since the disconnect, which is now past the limit.
  media_ports[i].last_media_time = late - rtimestamp::from_seconds(1);
  rtp_hangup_at(i, late);
  EXPECT_TRUE(call_ports[i].is_free());
  std::vector<std::string> events = take_events();
  EXPECT_FALSE(has(events, "AdminEmail"));
  EXPECT_TRUE(has(events, "<sns:DialogHangup>"));
}

TEST_F(media_timeouts, maximum_duration_ends_the_call_with_its_reason_and_no_mail) {
  // Stored before the call is made, so the call is set up under this limit. The expiry is then
  // called directly instead of after 60 s.
  store_setting(setting::max_call_duration, "60");
  int i = answered_call("md1");
  ASSERT_GE(i, 0);
  str key = call_ports[i].key;
  abs_hangup(i);
  EXPECT_EQ(reason_of_bye(), "Preemption;cause=3;text=\"Maximum Call Duration\"");
  std::vector<std::string> events = take_events();
  EXPECT_FALSE(has(events, "AdminEmail"));
  EXPECT_TRUE(has(events, "<sns:DialogHangup>"));
  EXPECT_TRUE(logged("Maximum call duration on " + text_of(key)));
  EXPECT_TRUE(call_ports[i].is_free());
}

TEST_F(media_timeouts, dialog_timers_report_once_with_their_latest_argument) {
  int i = leg("dt1");
  ASSERT_GE(i, 0);
  (void)take_events();
  // A timeout of 0 is due at once, yet nothing fires until the queue is run below. That leaves
  // room to replace and cancel first, with a fixed outcome.
  set_dialog_timeout(i, 0, "ring", "x");
  set_dialog_timeout(i, 0, "ring", "y");  // replaces the first
  set_dialog_timeout(i, 0, "gone", "z");
  cancel_dialog_timeout(i, "gone");
  for (int n = 0; n < 100 && sip_thread_queue.run_first(); n++) {
  }
  std::vector<std::string> events = take_events();
  // Three timers were set: the second "ring" took the place of the first and "gone" was cancelled,
  // which leaves one report.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(has(events, "<sns:DialogTimoutReport>"));
  EXPECT_TRUE(has(events, "<Arg1>ring</Arg1><Arg2>y</Arg2>"));
  // Calls the handler directly, with the port index as text, the way a leftover queue entry would.
  // No timer of that name is pending any more, so it must stay quiet.
  on_dialog_timeout(str(i, 0), "ring", "y");  // fired already: no second report
  EXPECT_TRUE(take_events().empty());
}

TEST_F(media_timeouts, a_take_over_copies_the_dialog_timers_to_the_new_port) {
  int from = leg("to1");
  int to = leg("to2");
  ASSERT_GE(from, 0);
  ASSERT_GE(to, 0);
  set_dialog_timeout(from, 0, "reminder", "r");
  // The destination comes first. The source is cleared right after the copy, so the single report
  // below can only come from the new port's timer.
  copy_dialog_timeouts(to, from);
  clear_dialog_timeouts(from);
  (void)take_events();
  for (int n = 0; n < 100 && sip_thread_queue.run_first(); n++) {
  }
  std::vector<std::string> events = take_events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(has(events, "<Call-ID>" + text_of(call_ports[to].key) + "</Call-ID>"));
  EXPECT_TRUE(has(events, "<Arg1>reminder</Arg1><Arg2>r</Arg2>"));
}

TEST_F(media_timeouts, advice_of_charge_reaches_every_connected_port) {
  int a = answered_call("aoc1");
  int b = answered_call("aoc2");
  int c = answered_call("aoc3");
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  ASSERT_GE(c, 0);
  // The link is made from the first port only: it gets two peers, while neither of them is given a
  // peer of its own. The last check relies on that.
  connect_media(a, {call_ports[b].key, call_ports[c].key});
  sent.clear();
  send_aoc_to_peers(a, "AOC-D 5");
  int infos = 0;
  for (sip_message const& m : sent)
    if (m.request && m.method == m_info) {
      infos++;
      EXPECT_EQ(text_of(m.get_header("AOC")), "AOC-D 5");
    }
  // One INFO for each of the two peers.
  EXPECT_EQ(infos, 2);
  sent.clear();
  send_aoc_to_peers(b, "AOC-D 6");  // b hears nobody
  EXPECT_TRUE(sent.empty());
}

}  // namespace
