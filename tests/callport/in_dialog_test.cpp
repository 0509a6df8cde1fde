// The dialog of a call port driven end to end through the bus: requests of the far side,
// responses to the port's own requests, state codes and the dialog and media commands, with a
// scripted stand-in for the control half and a recording stand-in for the media operations
// the media engine does not offer yet.
#include <algorithm>

#include <gtest/gtest.h>

#include "bus/bus.h"
#include "callport/call_port_commands.h"
#include "callport/call_port_in_dialog.h"
#include "callport/call_port_responses.h"
#include "callport/call_port_sdp.h"
#include "callport/control_standin.h"
#include "callport/dialog_journal.h"
#include "callport/media_standin.h"
#include "core/log.h"
#include "crypto/http_digest.h"
#include "media/media_fixture.h"
#include "sip/syntax/sip_keywords.h"
#include "sip/transport/retransmission.h"
#include "sip/transport/transport_hooks.h"
#include "support/test_support.h"

namespace {

using namespace server_half_test;


// The usable offer most tests send: the address stands at session level and there is one audio
// stream on port 40000 without a direction. It ends in a line break, so a test can append to it
// directly: "a=sendonly" then belongs to the audio stream, while a further "m=" line opens a
// second stream.
std::string const offer =
    "v=0\r\no=- 1 1 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 127.0.0.2\r\nt=0 0\r\n"
    "m=audio 40000 RTP/AVP 0 8 101\r\na=rtpmap:101 telephone-event/8000\r\n";

// Gives a bodyless message a body. The text must end its headers with exactly "Content-Length: 0"
// and a blank line; everything from there on is replaced. Without that line, find() returns npos
// and replace() throws std::out_of_range, so a malformed helper text stops the test at once.
std::string with_body(std::string text, std::string const& type, std::string const& body) {
  size_t at = text.find("Content-Length: 0\r\n\r\n");
  // The length is counted in bytes from the body itself, so a test that appends lines to an offer
  // need not keep a number in step.
  text.replace(at, std::string::npos,
               "Content-Type: " + type + "\r\nContent-Length: " + std::to_string(body.size()) +
                   "\r\n\r\n" + body);
  return text;
}

using control_standin::command;
using control_standin::field;

class in_dialog : public media_test::media_fixture {
protected:
  void SetUp() override {
    media_fixture::SetUp();
    // Apart from the media tests' own range, as the programs may run side by side.
    store_setting(setting::port_begin, "32000");
    store_setting(setting::port_end, "32999");
    // Follows both settings, so that ports are drawn from the new range as a whole and not from
    // one remembered earlier.
    reset_rtp_port_cache();
    register_call_port_commands();
    control_standin::install();
    // With no script the events of a port are still recorded but get no reply, so a call stays
    // waiting for its policy until a test sends the command itself.
    control_standin::script = nullptr;
    // The link commands are checked as what the dialog side asks; tests/media checks what the
    // media engine then does with them.
    call_port_media.connect_media = nullptr;
    call_port_media.add_media_peer = nullptr;
    call_port_media.remove_media_peer = nullptr;
    call_port_media.set_fax_detection = nullptr;
    call_port_media.relay_dtmf = nullptr;
    call_port_media.set_play_loop = nullptr;
    call_port_media.set_play_alert = nullptr;
    call_port_media.set_play_files = nullptr;
    call_port_media.delete_audio_file = nullptr;
    call_port_media.set_rtp_timeout = nullptr;
    call_port_media.set_dialog_timeout = nullptr;
    call_port_media.cancel_dialog_timeout = nullptr;
    call_port_media.clear_dialog_timeouts = nullptr;
    call_port_media.send_rtcp_bye = nullptr;
    call_port_media.report_jitter = nullptr;
    call_port_media.set_play_speed = nullptr;
    call_port_media.add_listener = nullptr;
    call_port_media.remove_listener = nullptr;
    call_port_media.set_moh_source = nullptr;
    call_port_media.set_moh_volume = nullptr;
    call_port_media.set_moh_delta = nullptr;
    call_port_media.set_moh_destination = nullptr;
    call_port_media.set_recording = nullptr;
    call_port_media.rename_recording = nullptr;
    call_port_media.clear_recordings = nullptr;
    call_port_media.copy_media_state = nullptr;
    media_standin::install();
  }
  // Some tests leave the script set when an ASSERT returns early. It is dropped before the base
  // fixture takes things down, so that no event raised from then on is answered by a script of the
  // finished test.
  void TearDown() override {
    control_standin::script = nullptr;
    media_fixture::TearDown();
  }

  // Dispatches a request, lets the stand-in answer, returns everything that was sent.
  std::vector<sip_message> step(std::string const& text) {
    // Emptied before the dispatch, so the result holds this request's effects alone. The result is
    // a copy: a caller may keep it and compare it after further steps, as the tests with `first`
    // and `again` do.
    sent.clear();
    sip_message m = received(text);
    travel_forward(m, str(text.c_str()));
    // Runs after the request has been handled. Commands that the script returns for the events
    // raised meanwhile take effect here, and what they send joins the same result: an INVITE can
    // so yield both its 100 and the 401 that follows from the policy.
    control_standin::pump();
    return sent;
  }

  // Takes one or more command elements as text and wraps them in one envelope, the way in for the
  // control half. What the dispatcher returns is ignored; a test looks at `sent`, at the recorded
  // events and at the port instead.
  void run(std::string const& body) {
    sent.clear();
    (void)srv_dispatch(soap_envelope(str(body.c_str())));
    control_standin::pump();
  }

  static std::vector<int> statuses(std::vector<sip_message> const& messages) {
    std::vector<int> out;
    // A request counts as 0, so one sent by surprise makes the comparison fail instead of passing
    // unseen: a 200 followed by a BYE gives {200, 0}.
    for (sip_message const& m : messages) out.push_back(m.request ? 0 : m.status);
    return out;
  }

  // An answered incoming call on key "<call_id>#<tag>"; returns the port index.
  int answered_call(char const* call_id) {
    // The script serves the INVITE alone. It is taken away before the ACK, so events raised later
    // in the test meet no automatic reply and can be checked one by one.
    control_standin::script = control_standin::answer_at_once;
    (void)step(with_body(request("INVITE", call_id, "far"), "application/sdp", offer));
    control_standin::script = nullptr;
    // The tag is the port's own half of the dialog, worked out from the request address and the
    // Call-ID. The ACK has to carry it in To, and together with the Call-ID it finds the port;
    // without a port the search gives -1, which is why callers check the index first.
    str tag = request_tag("sip:100@127.0.0.1", call_id);
    (void)step(request("ACK", call_id, "far", text_of(tag)));
    return find_call_port(call_id, tag);
  }

  // An outgoing leg started by StartDialog towards 127.0.0.2:5070.
  int outgoing_leg(std::string const& key, std::string const& extra = "") {
    // The key names the dialog before any message exists: the part before '#' becomes the Call-ID
    // and the part after it our From tag, so "o2#t2" sends tag "t2". The angle brackets are
    // written as entities because the values stand inside XML. `extra` adds further fields to the
    // same command.
    run(command("StartDialog", field("CallID", key) + field("URI", "sip:200@127.0.0.2:5070") +
                                   field("From", "&lt;sip:100@127.0.0.1&gt;") +
                                   field("To", "&lt;sip:200@127.0.0.2&gt;") + extra));
    return find_call_port_by_key(key.c_str());
  }

  // A response to the port's INVITE as the far side sends it, with `sdp` as its body when set.
  void respond(int index, int status, std::string const& reason, std::string const& extra = "",
               bool to_invite = true, std::string const& sdp = "") {
    // The port must have sent a request, since Call-ID and CSeq are copied from it. An INVITE
    // still held as the last one sent is preferred; once the port has dropped it, the last request
    // of any kind is taken, for example the BYE.
    call_port& port = call_ports[index];
    sip_message const& invite = port.last_invite_sent.is_empty() ? port.last_request_sent.get()
                                                                 : port.last_invite_sent.get();
    // The To tag is the same for every response, so all of them belong to one dialog. `to_invite`
    // decides the method in CSeq: false uses that of the request picked above, so that after an
    // ended leg a 200 can answer the BYE and not the INVITE.
    std::string text = "SIP/2.0 " + std::to_string(status) + " " + reason +
                       "\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bK-x\r\nFrom: " +
                       text_of(port.local.to_text()) + "\r\nTo: " +
                       text_of(port.remote.uri().to_text()) + ";tag=uas\r\nCall-ID: " +
                       text_of(invite.call_id) + "\r\nCSeq: " + std::to_string(invite.cseq) + " " +
                       (to_invite ? "INVITE" : text_of(invite.method)) +
                       "\r\nContact: <sip:200@127.0.0.2:5070>\r\n" + extra +
                       "Content-Length: 0\r\n\r\n";
    // Must come after the whole text is put together, as with_body() looks for the
    // "Content-Length: 0" that ends it.
    if (!sdp.empty()) text = with_body(text, "application/sdp", sdp);
    sent.clear();
    sip_message m{str(text.c_str())};
    // Responses take the backward path, where step() sends requests down the forward one. The
    // control half is pumped afterwards here too, so that reports of the response have arrived
    // when the test looks.
    travel_backward(m);
    control_standin::pump();
  }
};

TEST_F(in_dialog, incoming_call_asks_policy_and_state_then_rings_answers_and_ends) {
  // Answers each question with the command the control half would send. The key is read from the
  // event, as the port's tag is not known before the INVITE has arrived. Found with a user name
  // and password makes the port challenge the caller; the state is not asked for until the
  // challenge has been met.
  control_standin::script = [](control_standin::event const& e) -> std::vector<std::string> {
    std::string key = e.field("Call-ID");
    if (e.name == "GetDialogPolicy")
      return {command("SetDialogPolicy", field("CallID", key) + field("Found", "true") +
                                             field("Realm", "r") + field("Username", "200") +
                                             field("Password", "pw") + field("Trunk", "false"))};
    if (e.name == "GetDialogState")
      return {command("SetDialogState", field("CallID", key) + field("StateCode", "180") +
                                            field("StateReason", "Ringing"))};
    return {};
  };
  auto first = step(with_body(request("INVITE", "call1", "far"), "application/sdp", offer));
  EXPECT_EQ(statuses(first), (std::vector<int>{100, 401}));
  str tag = request_tag("sip:100@127.0.0.1", "call1");
  int index = find_call_port("call1", tag);
  ASSERT_GE(index, 0);
  // One challenge has been sent, so the first entry is the nonce the caller got in the 401.
  str nonce = call_ports[index].challenge_nonces.begin()->first;
  // The hash has to cover the same method, address and nonce as the header built below, or the
  // port would find the caller's proof wrong. The header carries no qop, so no counter or client
  // nonce enters the hash.
  str digest = compute_digest_response(nonce, "200", "r", "pw", "INVITE", "sip:100@127.0.0.1",
                                       str(), str(), str());
  std::string authorization = "Authorization: Digest username=\"200\",realm=\"r\",nonce=\"" +
                              text_of(nonce) + "\",uri=\"sip:100@127.0.0.1\",response=\"" +
                              text_of(digest) + "\"\r\n";
  // A caller that gave up now would leave the port to its guard (here the stand-in keeps an
  // RTP timeout, so the media half's would end it instead).
  EXPECT_FALSE(call_ports[index].end_timer.is_armed());
  // The repeated INVITE has a higher CSeq and still no To tag, but the same Call-ID and caller. It
  // lands on the same port: `index` stays valid to the end, and the event list at the end shows
  // the policy asked for once.
  auto again = step(with_body(request("INVITE", "call1", "far", "", authorization, 2),
                              "application/sdp", offer));
  ASSERT_EQ(statuses(again), (std::vector<int>{100, 180}));
  run(command("SetDialogState", field("CallID", text_of(call_ports[index].key)) +
                                    field("StateCode", "200") + field("StateReason", "Ok")));
  ASSERT_EQ(statuses(sent), (std::vector<int>{200}));
  // The 200 carries our answer to the offer of the INVITE, and the connect time is set with it,
  // before any ACK has come.
  ASSERT_FALSE(sent[0].sdp_bodies.empty());
  EXPECT_FALSE(call_ports[index].connect_time.is_zero());
  (void)step(request("ACK", "call1", "far", text_of(tag), "", 2));
  auto bye = step(request("BYE", "call1", "far", text_of(tag), "", 3));
  ASSERT_EQ(statuses(bye), (std::vector<int>{200}));
  EXPECT_FALSE(bye[0].get_header("RTP-RxStat").is_empty());
  EXPECT_TRUE(call_ports[index].is_free());
  // The order matters as well as the names: the jitter report and the hangup come before
  // DialogEND, which is the last word on a dialog.
  EXPECT_EQ(control_standin::names(),
            (std::vector<std::string>{"GetDialogPolicy", "GetDialogState", "JitterReport",
                                      "DialogHangup", "DialogEND"}) );
}

// An answered dialog is journalled until its port is released. A crash left its phone in the
// call (its own BYE later got 481): the next start sends a BYE from the journalled dialog, with
// a CSeq above any the dialog used, and the port it takes for that is freed by the answer.
TEST_F(in_dialog, a_dialog_left_in_the_journal_by_a_crash_is_ended_with_bye) {
  std::string const file = test_support::scratch_dir("dialog_journal") + "/dialogs.journal";
  // Lets go of any journal already open, so that the entries counted below come from the scratch
  // file alone.
  close_dialog_journal();
  ASSERT_TRUE(open_dialog_journal(str(file.c_str())));
  int const index = answered_call("jcall");
  ASSERT_GE(index, 0);
  EXPECT_EQ(journalled_dialogs(), 1);
  // Copied while the port still holds it; the port is released a few lines on, and the tag is
  // needed afterwards to recognise the BYE and to find the new port.
  str const our_tag = call_ports[index].local.tag();
  // The process dies with the call: nothing is released, and the next one starts afresh.
  close_dialog_journal();
  // Freed only after the journal is closed. The release is then not written to the file, which
  // looks as a crash would leave it: reopened, it still counts one dialog.
  free_call_port(index);
  ASSERT_TRUE(open_dialog_journal(str(file.c_str())));
  EXPECT_EQ(journalled_dialogs(), 1);
  sent.clear();
  EXPECT_EQ(end_journalled_dialogs(), 1);
  ASSERT_EQ(sent.size(), 1u);
  // A reference into `sent`, which later calls may empty. The answer below is therefore put
  // together completely before it is handed in.
  sip_message const& bye = sent[0];
  EXPECT_EQ(text_of(bye.method), "BYE");
  EXPECT_EQ(text_of(bye.call_id), "jcall");
  // This side was called, yet it sends the BYE, so the roles are swapped against the INVITE: our
  // tag stands in From and the caller's "far" in To.
  EXPECT_EQ(bye.from.tag(), our_tag);
  EXPECT_EQ(text_of(bye.to.tag()), "far");
  EXPECT_EQ(text_of(bye.request_uri.to_text()), "sip:200@127.0.0.2:5070");
  // 0x20000000 is 2 to the power of 29: far beyond what a dialog counts up to in practice, and
  // still below the limit of 2 to the power of 31 that SIP sets for CSeq.
  EXPECT_GE(bye.cseq, 0x20000000u);
  // The entry goes when the BYE is sent, not when it is answered, so another start would not end
  // the same dialog a second time.
  EXPECT_EQ(journalled_dialogs(), 0);
  // The BYE runs on a port under the old Call-ID and tag, so its answer can be matched like that
  // of any other dialog.
  int const again = find_call_port("jcall", our_tag);
  ASSERT_GE(again, 0);
  std::string const ok = "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bK-x\r\nFrom: " +
                         text_of(bye.from.to_text()) + "\r\nTo: " + text_of(bye.to.to_text()) +
                         "\r\nCall-ID: jcall\r\nCSeq: " + std::to_string(bye.cseq) +
                         " BYE\r\nContent-Length: 0\r\n\r\n";
  sip_message answer{str(ok.c_str())};
  travel_backward(answer);
  control_standin::pump();
  EXPECT_TRUE(call_ports[again].is_free());
  close_dialog_journal();
}

// A caller that never acknowledges our 200 would hold the port until its media timed out:
// once the 200's repetitions run out the call ends with a BYE and the port is free. An
// acknowledged call is left alone when an old answer's repetitions end.
TEST_F(in_dialog, an_answer_never_acknowledged_ends_the_call_with_bye) {
  // The fixture does not set this hook, so the test connects it to the call port's handler itself.
  // The hook is global and is emptied again at the end for the tests that follow.
  unacknowledged_answer_hook = end_unacknowledged_answer;
  for (bool acknowledged : {false, true}) {
    SCOPED_TRACE(acknowledged ? "acknowledged" : "never acknowledged");
    std::string call_id = acknowledged ? "ack1" : "noack1";
    control_standin::script = control_standin::answer_at_once;
    auto first = step(with_body(request("INVITE", call_id, "far"), "application/sdp", offer));
    control_standin::script = nullptr;
    ASSERT_EQ(statuses(first).back(), 200);
    str tag = request_tag("sip:100@127.0.0.1", str(call_id.c_str()));
    int index = find_call_port(str(call_id.c_str()), tag);
    ASSERT_GE(index, 0);
    if (acknowledged) (void)step(request("ACK", call_id, "far", text_of(tag)));
    // Looks through the packets the transport still holds for the 200 of this very call. The
    // Call-ID is compared because the other pass has left packets of its own; 0 stands for none
    // found.
    int32_t answer = 0;
    for (auto const& [number, packet] : pending_packets)
      if (!packet.message.request && packet.message.status == 200 &&
          packet.message.call_id == str(call_id.c_str()))
        answer = number;
    ASSERT_NE(answer, 0);
    sent.clear();
    auto hangups = [] {
      auto names = control_standin::names();
      return std::count(names.begin(), names.end(), std::string("DialogHangup"));
    };
    // The record of events goes on through both passes, and the first one ends with a hangup. Only
    // the difference tells whether this pass added one.
    auto hangups_before = hangups();
    // Reports the packet as given up, as happens when its repetitions run out, without waiting for
    // the timers.
    final_transport_error(answer, str());
    control_standin::pump();
    // The ACK has settled the call, so the late failure of the old packet must change nothing: no
    // BYE, no hangup report, and the port stays in use.
    if (acknowledged) {
      EXPECT_TRUE(sent.empty());
      EXPECT_FALSE(call_ports[index].is_free());
      EXPECT_EQ(hangups(), hangups_before);
      continue;
    }
    // The port is free as soon as the BYE is out. A far side that did not acknowledge the 200 may
    // not answer the BYE either, so the release does not wait for it.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_TRUE(sent[0].request);
    EXPECT_EQ(text_of(sent[0].method), "BYE");
    EXPECT_EQ(text_of(sent[0].to.tag()), "far");
    EXPECT_TRUE(call_ports[index].is_free());
    EXPECT_EQ(hangups(), hangups_before + 1);
  }
  unacknowledged_answer_hook = nullptr;
}

TEST_F(in_dialog, cancel_before_the_policy_waits_then_ends_the_call_with_200_and_487) {
  (void)step(request("INVITE", "c2", "far"));
  // While the policy is open the CANCEL is only held back, and the step yields a 100 and no final
  // answer.
  auto cancel = step(request("CANCEL", "c2", "far"));
  EXPECT_EQ(statuses(cancel), (std::vector<int>{100}));
  str tag = request_tag("sip:100@127.0.0.1", "c2");
  std::string key = "c2#" + text_of(tag);
  // Set only now: had it been there from the start, nothing would differ for the policy, which
  // this script leaves to the command below. It supplies the state the INVITE asks for once the
  // policy is known.
  control_standin::script = [](control_standin::event const& e) -> std::vector<std::string> {
    if (e.name == "GetDialogState")
      return {command("SetDialogState", field("CallID", e.field("Call-ID")) +
                                            field("StateCode", "180") +
                                            field("StateReason", "Ringing"))};
    return {};
  };
  // Found is false, so there is no challenge and the waiting requests are handled in the order
  // they came.
  run(command("SetDialogPolicy", field("CallID", key) + field("Found", "false")));
  // The INVITE is handled first, then the CANCEL is answered and the INVITE ends; the ringing
  // state finds the INVITE over and sends nothing after its 487.
  EXPECT_EQ(statuses(sent), (std::vector<int>{200, 487}));
  EXPECT_EQ(control_standin::names(),
            (std::vector<std::string>{"GetDialogPolicy", "GetDialogState", "DialogHangup"}));
  (void)step(request("ACK", "c2", "far", text_of(tag)));
  // The port outlives the 487 until the caller's ACK arrives; DialogEND is reported then and not
  // with the hangup.
  EXPECT_EQ(find_call_port("c2", tag), -1);
  EXPECT_EQ(control_standin::names().back(), "DialogEND");
}

TEST_F(in_dialog, a_burst_while_waiting_keeps_the_invite_and_the_newest_requests) {
  (void)step(request("INVITE", "b1", "far"));
  str tag = request_tag("sip:100@127.0.0.1", "b1");
  int index = find_call_port("b1", tag);
  // The transport purges answered packets as it goes; here nothing runs its timers.
  for (int n = 0; n < 10000; ++n) {
    // Clears every hundredth round, so the answers to ten thousand requests do not pile up in the
    // transport and only the port's own queues are measured.
    if (n % 100 == 0) clear_pending_packets();
    (void)step(request("INFO", "b1", "far", text_of(tag), "", 2 + n));
  }
  // The queue is full but has not grown past its limit. Its first entry is still the INVITE,
  // without which the call could not go on, and its last is the newest INFO: 2 + 9999 gives CSeq
  // 10001. What was dropped lay between the two.
  ASSERT_EQ(call_ports[index].policy_queue.size(), size_t(max_waiting_requests));
  EXPECT_EQ(call_ports[index].policy_queue.front().method, m_invite);
  EXPECT_EQ(call_ports[index].policy_queue.back().cseq, 10001u);
  EXPECT_EQ(control_standin::names(), (std::vector<std::string>{"GetDialogPolicy"}));
  // Waiting for the state is bounded the same way.
  std::string key = "b1#" + text_of(tag);
  // The policy moves the waiting requests on to the next question. No script answers that one, so
  // they wait again, now for the state.
  run(command("SetDialogPolicy", field("CallID", key)));
  // The numbers start at 20000, above the 10001 reached before, so these count as new requests of
  // the dialog.
  for (int n = 0; n < 100; ++n) (void)step(request("INFO", "b1", "far", text_of(tag), "", 20000 + n));
  ASSERT_EQ(call_ports[index].state_queue.size(), size_t(max_waiting_requests));
  EXPECT_EQ(call_ports[index].state_queue.front().method, m_invite);
  // Once the call has its state, a burst is answered one by one and nothing accumulates.
  int answered = answered_call("b2");
  ASSERT_GE(answered, 0);
  str tag2 = request_tag("sip:100@127.0.0.1", "b2");
  size_t oks = 0;
  for (int n = 0; n < 10000; ++n) {
    if (n % 100 == 0) clear_pending_packets();
    // A 200 adds one and anything else nothing; 10000 in the end means that each INFO was answered
    // within its own step.
    for (sip_message const& m : step(request("INFO", "b2", "far", text_of(tag2), "", 5 + n)))
      oks += m.status == 200;
  }
  EXPECT_EQ(oks, 10000u);
  // No request is kept as still to be answered, so a long call holds on to nothing from its past
  // INFOs.
  EXPECT_TRUE(call_ports[answered].last_request.is_empty());
}

TEST_F(in_dialog, bye_before_the_answer_ends_the_invite_with_487) {
  (void)step(request("INVITE", "e1", "far"));
  str tag = request_tag("sip:100@127.0.0.1", "e1");
  auto bye = step(request("BYE", "e1", "far", text_of(tag), "", 2));
  // The INVITE is closed before the BYE is confirmed. Unlike after a CANCEL, the port is released
  // at once, without waiting for the ACK to the 487.
  EXPECT_EQ(statuses(bye), (std::vector<int>{487, 200}));
  EXPECT_EQ(find_call_port("e1", tag), -1);
  auto names = control_standin::names();
  EXPECT_EQ(names, (std::vector<std::string>{"GetDialogPolicy", "DialogHangup", "DialogEND"}));
}

TEST_F(in_dialog, info_relays_dtmf_reports_codes_and_switches_recording) {
  int index = answered_call("i1");
  ASSERT_GE(index, 0);
  // Turned on so that the digits are reported to the control half as well as relayed; the count of
  // DialogDTMF at the end rests on it.
  call_ports[index].analyse_dtmf = true;
  str tag = call_ports[index].local.tag();
  media_standin::calls.clear();
  // The content type is written in capitals here and in small letters further down; both are
  // understood. "B" is event 13, since A to D follow on from 12.
  auto info = step(with_body(request("INFO", "i1", "far", text_of(tag), "", 5),
                             "Application/DTMF-Relay", "Signal=B\r\nDuration=160\r\n"));
  EXPECT_EQ(statuses(info), (std::vector<int>{200}));
  EXPECT_EQ(media_standin::with_prefix("relay_dtmf"),
            (std::vector<std::string>{"relay_dtmf " + std::to_string(index) + " 13"}));
  // Numbers outside 0..16 are no DTMF event and are ignored.
  media_standin::calls.clear();
  (void)step(with_body(request("INFO", "i1", "far", text_of(tag), "", 6), "application/dtmf-relay",
                       "Signal=99\r\nSignal= 16 \r\nSignal=-1\r\n"));
  // Of the three lines only " 16 " is relayed: 99 lies above the range, -1 below it, and the
  // blanks around a number do not matter.
  EXPECT_EQ(media_standin::with_prefix("relay_dtmf").size(), 1u);
  // An INFO without a body can still carry orders in its headers. The Record state is repeated in
  // the answer, which tells the phone that it took effect, and both headers are reported to the
  // control half.
  auto record = step(request("INFO", "i1", "far", text_of(tag), "Record: on\r\nX-ClientCode: 42\r\n", 7));
  ASSERT_EQ(statuses(record), (std::vector<int>{200}));
  EXPECT_EQ(text_of(record[0].get_header("Record")), "on");
  auto names = control_standin::names();
  EXPECT_NE(std::find(names.begin(), names.end(), "DialogRec"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "CMC"), names.end());
  // One report for the 13 and one for the 16; the numbers out of range leave no trace here either.
  EXPECT_EQ(std::count(names.begin(), names.end(), "DialogDTMF"), 2);
}

TEST_F(in_dialog, info_dtmf_values_map_to_event_codes) {
  struct code_case {
    char const* value;
    int code;
  };
  // Blanks and a plus sign are accepted, letters count in either case, and text that is no known
  // key gives 16. A number outside 0 to 16 gives -1, and so does one too long for an int, which
  // must not wrap round into a valid code.
  code_case const cases[] = {{"0", 0},   {" 9 ", 9}, {"+16", 16}, {"17", -1}, {"-1", -1},
                             {"*", 10},  {"#", 11},  {"A", 12},   {"d", 15},  {"x", 16},
                             {"", 16},   {"1000000000000", -1}};
  for (auto const& c : cases) EXPECT_EQ(info_dtmf_code(c.value), c.code) << c.value;
}

TEST_F(in_dialog, refer_subscription_reports_trying_then_the_outcome) {
  int index = answered_call("r1");
  ASSERT_GE(index, 0);
  str tag = call_ports[index].local.tag();
  auto refer = step(request("REFER", "r1", "far", text_of(tag),
                            "Refer-To: <sip:300@127.0.0.1>\r\nReferred-By: <sip:200@127.0.0.2>\r\n", 5));
  // The 202 has to come first, then the first NOTIFY of the subscription it opened. The
  // subscription stays active until an outcome is reported or its time is up.
  ASSERT_EQ(refer.size(), 2u);
  EXPECT_EQ(refer[0].status, 202);
  EXPECT_EQ(refer[1].method, m_notify);
  EXPECT_EQ(text_of(refer[1].get_header("Subscription-State")), "active;expires=60");
  EXPECT_EQ(text_of(refer[1].other_bodies.front()), "SIP/2.0 100 Trying\r\n");
  EXPECT_EQ(control_standin::names().back(), "DialogRefer");
  sent.clear();
  // A final outcome sends the last NOTIFY, with the status line as its body, and closes the
  // subscription, so the second call below has nothing left to tell.
  refer_outcome(call_ports[index], 200, "Ok");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(text_of(sent[0].get_header("Subscription-State")), "terminated;reason=noresource");
  EXPECT_EQ(text_of(sent[0].other_bodies.front()), "SIP/2.0 200 Ok\r\n");
  sent.clear();
  refer_outcome(call_ports[index], 200, "Ok");  // the subscription is over
  EXPECT_TRUE(sent.empty());
  // Without an outcome in time the subscription ends with 503; the port may be gone by then.
  (void)step(request("REFER", "r1", "far", text_of(tag), "Refer-To: <sip:301@127.0.0.1>\r\n", 8));
  EXPECT_TRUE(call_ports[index].refer_timer.is_armed());
  sent.clear();
  // Calls what the timer would call. It takes the key and not the index, so that a timer outliving
  // its port finds nothing, as "gone#x" shows, and cannot hit another call on the same index.
  refer_subscription_expired(call_ports[index].key);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(text_of(sent[0].other_bodies.front()), "SIP/2.0 503 Service Unavailable\r\n");
  EXPECT_FALSE(call_ports[index].refer_timer.is_armed());
  refer_subscription_expired("gone#x");
  // Refer-Sub false: no subscription; no Refer-To: 400.
  auto quiet = step(request("REFER", "r1", "far", text_of(tag),
                            "Refer-To: <sip:300@127.0.0.1>\r\nRefer-Sub: FALSE\r\n", 6));
  EXPECT_EQ(statuses(quiet), (std::vector<int>{202}));
  EXPECT_EQ(statuses(step(request("REFER", "r1", "far", text_of(tag), "", 7))),
            (std::vector<int>{400}));
}

// Call control's ReferResult ends the subscription with the transfer's real status; a status
// that is no final answer, or a port without a subscription, sends nothing.
TEST_F(in_dialog, refer_result_from_call_control_ends_the_subscription) {
  int index = answered_call("r2");
  ASSERT_GE(index, 0);
  str tag = call_ports[index].local.tag();
  std::string key = text_of(call_ports[index].key);
  (void)step(request("REFER", "r2", "far", text_of(tag), "Refer-To: <sip:300@127.0.0.1>\r\n", 5));
  // Sends the command as call control would; `sent` then shows whether a NOTIFY went out.
  auto result = [&](char const* code, char const* reason) {
    run(command("ReferResult", field("CallID", key) + field("StateCode", code) +
                                   field("StateReason", reason)));
  };
  // 100 and 180 are provisional, 700 lies beyond the SIP statuses, and the last two are no
  // numbers. None of them may use up the subscription: the 486 after the loop still gets its
  // NOTIFY.
  for (char const* code : {"100", "180", "700", "", "x"}) {
    result(code, "Odd");
    EXPECT_TRUE(sent.empty()) << code;
  }
  result("486", "Busy Here");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, m_notify);
  EXPECT_EQ(text_of(sent[0].get_header("Event")), "refer");
  EXPECT_EQ(text_of(sent[0].get_header("Subscription-State")), "terminated;reason=noresource");
  EXPECT_EQ(text_of(sent[0].other_bodies.front()), "SIP/2.0 486 Busy Here\r\n");
  EXPECT_FALSE(call_ports[index].refer_timer.is_armed());
  // The subscription ended with the 486, so a second result has no one to go to. The same holds
  // for a key that no port has.
  result("200", "OK");
  EXPECT_TRUE(sent.empty());
  run(command("ReferResult", field("CallID", "nobody#x") + field("StateCode", "200")));
  EXPECT_TRUE(sent.empty());
}

// One transfer at a time: a REFER while the last one's outcome is due gets 491 and reaches no
// one; the dialog's later REFERs have NOTIFYs told apart by the REFER's CSeq (RFC 3515 2.4.6).
TEST_F(in_dialog, refer_while_a_transfer_is_pending_is_refused) {
  int index = answered_call("r3");
  ASSERT_GE(index, 0);
  str tag = call_ports[index].local.tag();
  std::string key = text_of(call_ports[index].key);
  auto refer = [&](int cseq) {
    return step(request("REFER", "r3", "far", text_of(tag), "Refer-To: <sip:300@127.0.0.1>\r\n",
                        cseq));
  };
  auto first = refer(5);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(text_of(first[1].get_header("Event")), "refer");
  // Counted before the burst. The refused REFERs must not add a report, or call control would
  // start a second transfer beside the first.
  size_t reports = control_standin::names().size();
  // CSeq 6 to 15: ten attempts, each refused on its own, so a refusal does not clear the way for
  // the next one.
  for (int cseq = 6; cseq < 16; cseq++) EXPECT_EQ(statuses(refer(cseq)), std::vector<int>{491});
  EXPECT_EQ(control_standin::names().size(), reports);
  run(command("ReferResult", field("CallID", key) + field("StateCode", "200") +
                                 field("StateReason", "OK")));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(text_of(sent[0].get_header("Event")), "refer");
  // The first transfer is over, so this one is accepted. As it is not the dialog's first REFER,
  // its Event names it by CSeq, here id=17, and the closing NOTIFY below must repeat the same id
  // for the phone to match the two.
  auto later = refer(17);
  ASSERT_EQ(later.size(), 2u);
  EXPECT_EQ(later[0].status, 202);
  EXPECT_EQ(text_of(later[1].get_header("Event")), "refer;id=17");
  run(command("ReferResult", field("CallID", key) + field("StateCode", "603") +
                                 field("StateReason", "Declined")));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(text_of(sent[0].get_header("Event")), "refer;id=17");
  EXPECT_EQ(text_of(sent[0].other_bodies.front()), "SIP/2.0 603 Declined\r\n");
}

TEST_F(in_dialog, reinvite_reports_hold_and_resume_with_their_timeouts) {
  // 3 seconds is below what a port accepts: the timeout that reaches the media half is 10. The
  // setting is shared by the whole program and is therefore cleared at the end.
  store_setting(setting::timeout_hold, "3");
  int index = answered_call("h1");
  ASSERT_GE(index, 0);
  str tag = call_ports[index].local.tag();
  media_standin::calls.clear();
  // Appended after the audio line, so the direction applies to that stream and not to the session.
  std::string held = offer + "a=sendonly\r\n";
  auto hold = step(with_body(request("INVITE", "h1", "far", text_of(tag), "", 5), "application/sdp", held));
  ASSERT_FALSE(hold.empty());
  // The last message is looked at, since a 100 may come before the final answer.
  EXPECT_EQ(hold.back().status, 200);
  EXPECT_TRUE(call_ports[index].on_hold);
  EXPECT_EQ(control_standin::copy().back().field("State"), "sendonly");
  std::string i = std::to_string(index);
  EXPECT_EQ(media_standin::with_prefix("rtp_timeout"), (std::vector<std::string>{"rtp_timeout " + i + " 10"}));
  media_standin::calls.clear();
  (void)step(request("ACK", "h1", "far", text_of(tag), "", 5));
  (void)step(with_body(request("INVITE", "h1", "far", text_of(tag), "", 6), "application/sdp",
                       offer + "a=sendrecv\r\n"));
  EXPECT_FALSE(call_ports[index].on_hold);
  EXPECT_EQ(control_standin::copy().back().field("State"), "sendrecv");
  EXPECT_EQ(media_standin::with_prefix("rtp_timeout"), (std::vector<std::string>{"rtp_timeout " + i + " 10"}));
  store_setting(setting::timeout_hold, "");
}

TEST_F(in_dialog, reinvite_crossing_our_own_open_invite_gets_491) {
  int index = answered_call("g1");
  ASSERT_GE(index, 0);
  call_port& port = call_ports[index];
  // Stages the crossing without sending anything: an INVITE placed in last_invite_sent counts as
  // ours and unanswered. An INVITE from the far side in that moment has to be refused with 491,
  // after which either side may try again.
  sip_message ours = port.new_request(m_invite);
  ours.cseq = 1;
  port.last_invite_sent.set(ours);
  auto glare = step(with_body(request("INVITE", "g1", "far", text_of(port.local.tag()), "", 5),
                              "application/sdp", offer));
  EXPECT_EQ(statuses(glare), (std::vector<int>{491}));
}

TEST_F(in_dialog, state_codes_ring_once_never_go_back_and_mark_completed_elsewhere) {
  (void)step(with_body(request("INVITE", "s1", "far"), "application/sdp", offer));
  str tag = request_tag("sip:100@127.0.0.1", "s1");
  std::string key = "s1#" + text_of(tag);
  run(command("SetDialogPolicy", field("CallID", key)));
  // Each call returns only what that one state caused, as run() empties `sent` first.
  auto state = [&](char const* code, char const* reason) {
    run(command("SetDialogState", field("CallID", key) + field("StateCode", code) +
                                      field("StateReason", reason)));
    return statuses(sent);
  };
  EXPECT_EQ(state("180", "Ringing"), (std::vector<int>{180}));
  // The same state again is silent, so the caller gets one 180 however often it is reported.
  EXPECT_EQ(state("180", "Ringing"), (std::vector<int>{}));
  EXPECT_EQ(state("200", "Ok"), (std::vector<int>{200}));
  // The INVITE has its final answer, and a provisional one may not follow it. The port also keeps
  // 200 as its state.
  EXPECT_EQ(state("183", "Session Progress"), (std::vector<int>{}));
  EXPECT_EQ(call_ports[find_call_port_by_key(key.c_str())].state_code, 200);
  // An outgoing leg told 1486 while ringing is cancelled, marked completed elsewhere.
  int leg = outgoing_leg("out1#t1");
  ASSERT_GE(leg, 0);
  // SIP lets a CANCEL go out only after a provisional response, so the leg has to ring first.
  respond(leg, 180, "Ringing");
  run(command("SetDialogState", field("CallID", "out1#t1") + field("StateCode", "1486") +
                                    field("StateReason", "Busy Here")));
  // The code is split into its two parts: 1486 sets the mark and leaves 486 as the state. The mark
  // then shows up as the Reason of the CANCEL, by which a phone can tell a call taken elsewhere
  // from one that was missed.
  EXPECT_TRUE(call_ports[leg].completed_elsewhere);
  EXPECT_EQ(call_ports[leg].state_code, 486);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, m_cancel);
  EXPECT_EQ(text_of(sent[0].get_header("Reason")), "SIP;cause=200;text=\"Call completed elsewhere\"");
}

TEST_F(in_dialog, outgoing_leg_reports_responses_follows_redirects_and_ends_crossed_answers) {
  int leg = outgoing_leg("o2#t2", field("AcceptRedirect", "TRUE"));
  ASSERT_GE(leg, 0);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, m_invite);
  EXPECT_EQ(sent[0].from.tag(), "t2");
  // The far side has not answered yet, so there is no To tag; it comes with its first response.
  EXPECT_TRUE(sent[0].to.tag().is_empty());
  // 302 with one Contact: a new INVITE, no report.
  control_standin::install();
  // The Contact that respond() writes into each response serves as the new target. The 302 is
  // acknowledged like any final answer, then the leg goes on under the same key, unseen by the
  // control half.
  respond(leg, 302, "Moved", "");
  std::vector<str> methods;
  for (sip_message const& m : sent) methods.push_back(m.method);
  EXPECT_EQ(methods, (std::vector<str>{m_ack, m_invite}));
  EXPECT_TRUE(control_standin::names().empty());
  // 486: acknowledged, reported, the port released.
  respond(leg, 486, "Busy Here");
  EXPECT_EQ(find_call_port_by_key("o2#t2"), -1);
  EXPECT_EQ(control_standin::names(), (std::vector<std::string>{"DialogResponse", "DialogEND"}));
  EXPECT_EQ(control_standin::copy()[0].field("Code"), "486");
  // A 200 that crosses our CANCEL: ACK and BYE, not reported as an answer.
  int third = outgoing_leg("o3#t3");
  respond(third, 180, "Ringing");
  // Ends the ringing leg from our side; the 200 below then arrives as if the far side had picked
  // up in the same moment.
  run(command("SetDialogState", field("CallID", "o3#t3") + field("StateCode", "487") +
                                    field("StateReason", "Request Terminated")));
  control_standin::install();
  respond(third, 200, "Ok");
  methods.clear();
  for (sip_message const& m : sent) methods.push_back(m.method);
  // A 200 sets up a dialog even when it comes too late, so it has to be acknowledged and then
  // ended. The control half gave the leg up already and hears nothing of it.
  EXPECT_EQ(methods, (std::vector<str>{m_ack, m_bye}));
  EXPECT_TRUE(control_standin::names().empty());
}

TEST_F(in_dialog, answer_without_srtp_key_on_a_secure_leg_is_reported_once_as_415) {
  int leg = outgoing_leg("sec1#t", field("Secure", "true"));
  ASSERT_GE(leg, 0);
  control_standin::install();
  // This 200 has no body at all, so there is no key for the secure media that the leg demands.
  respond(leg, 200, "Ok");
  std::vector<str> methods;
  for (sip_message const& m : sent) methods.push_back(m.method);
  EXPECT_EQ(methods, (std::vector<str>{m_ack, m_bye}));
  // A single report, as a failure with 415 and not as an answer. DialogEND is not there yet: the
  // BYE is still waiting for its own answer.
  EXPECT_EQ(control_standin::names(), (std::vector<std::string>{"DialogResponse"}));
  EXPECT_EQ(control_standin::copy()[0].field("Code"), "415");
  EXPECT_EQ(control_standin::copy()[0].field("HasSdp"), "false");
}

TEST_F(in_dialog, an_ending_the_far_side_never_completes_releases_the_port) {
  // Without this hook nothing on the media side would ever end the port, so the port has to watch
  // itself with its own timer. The first test shows the opposite case, where the hook is there and
  // end_timer stays off.
  call_port_media.set_rtp_timeout = nullptr;  // a media half without RTP timeout
  int leg = outgoing_leg("end1#t");
  ASSERT_GE(leg, 0);
  run(command("SetDialogState", field("CallID", "end1#t") + field("StateCode", "487")));
  EXPECT_TRUE(call_ports[leg].end_timer.is_armed());
  control_standin::install();
  // Does the timer's work without the wait. It goes by key, so the second call, with the port
  // already gone, finds nothing and adds no event.
  end_abandoned_port(str("end1#t"));
  control_standin::pump();
  EXPECT_EQ(find_call_port_by_key("end1#t"), -1);
  EXPECT_EQ(control_standin::names(), (std::vector<std::string>{"DialogHangup", "DialogEND"}));
  end_abandoned_port(str("end1#t"));  // gone: nothing
  EXPECT_EQ(control_standin::names().size(), 2u);
}

TEST_F(in_dialog, a_caller_gone_after_the_challenge_is_released_by_the_guard) {
  call_port_media.set_rtp_timeout = nullptr;  // a media half without RTP timeout
  control_standin::script = [](control_standin::event const& e) -> std::vector<std::string> {
    if (e.name != "GetDialogPolicy") return {};
    return {command("SetDialogPolicy", field("CallID", e.field("Call-ID")) + field("Found", "true") +
                                           field("Realm", "r") + field("Username", "u") +
                                           field("Password", "p"))};
  };
  // No second INVITE follows the 401. A port that has only challenged its caller is waiting for
  // someone who may not return, and so it is guarded in the same way as an ending one.
  EXPECT_EQ(statuses(step(request("INVITE", "gone1", "far"))), (std::vector<int>{100, 401}));
  str tag = request_tag("sip:100@127.0.0.1", "gone1");
  int index = find_call_port("gone1", tag);
  ASSERT_GE(index, 0);
  EXPECT_TRUE(call_ports[index].end_timer.is_armed());
  end_abandoned_port(call_ports[index].key);
  control_standin::pump();
  EXPECT_EQ(find_call_port("gone1", tag), -1);
  EXPECT_EQ(control_standin::names(),
            (std::vector<std::string>{"GetDialogPolicy", "DialogHangup", "DialogEND"}));
}

TEST_F(in_dialog, reliable_provisional_is_pracked_with_rseq_cseq_and_method) {
  int leg = outgoing_leg("p1#t1");
  ASSERT_GE(leg, 0);
  respond(leg, 180, "Ringing", "Require: 100rel\r\nRSeq: 5\r\n");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, m_prack);
  // RAck joins the RSeq of the response, the CSeq of the INVITE and its method, so for RSeq 5 and
  // an INVITE numbered 1 it reads "5 1 INVITE".
  EXPECT_EQ(text_of(sent[0].get_header("RAck")), "5 " + std::to_string(call_ports[leg].last_invite_sent.get().cseq) + " INVITE");
}

// With every port taken, a leg the control half starts failed only silently: the application
// (an attendant calling an extension) waited out its ring timer with the caller's port held, so
// under a flood the ports never came free. It now fails at once, as if answered 503.
TEST_F(in_dialog, a_leg_without_a_free_port_fails_at_once_with_503) {
  std::vector<int> taken;
  // Fills the table to its last place, whatever was in use before. The indexes are remembered, as
  // the table is shared and has to be handed back at the end.
  for (int n = 0; call_ports_in_use() < call_port_count; ++n)
    taken.push_back(alloc_call_port(("full" + std::to_string(n)).c_str(), "t"));
  control_standin::install();
  run(command("StartDialog", field("CallID", "late#t") + field("URI", "sip:1@127.0.0.9")));
  EXPECT_TRUE(sent.empty());
  // Both events carry the key from the command, since there is no port to take it from. The
  // application sees an ordinary failed leg: first the response with its code, then the end.
  EXPECT_EQ(control_standin::names(), (std::vector<std::string>{"DialogResponse", "DialogEND"}));
  auto const events = control_standin::copy();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].field("Call-ID"), "late#t");
  EXPECT_EQ(events[0].field("Code"), "503");
  EXPECT_EQ(events[0].field("Method"), "INVITE");
  EXPECT_EQ(events[1].field("Call-ID"), "late#t");
  for (int index : taken) free_call_port(index);
}

TEST_F(in_dialog, dialog_starts_that_cannot_proceed_report_their_end) {
  struct start_case {
    std::string fields;
  };
  // In turn: a scheme other than "ip", an address that cannot be read, port 0, and a SIP target
  // that is no address. Each has to fail before a port stays taken.
  start_case const cases[] = {
      {field("MediaDestination", "tcp:1.2.3.4:4000:0")},
      {field("MediaDestination", "ip:not-an-address:4000:0")},
      {field("MediaDestination", "ip:1.2.3.4:0:0")},
      {field("URI", "garbage")},
  };
  int n = 0;
  for (auto const& c : cases) {
    std::string key = "bad" + std::to_string(n++) + "#t";
    control_standin::install();
    run(command("StartDialog", field("CallID", key) + c.fields));
    EXPECT_EQ(find_call_port_by_key(key.c_str()), -1) << c.fields;
    // DialogEND alone: the application learns that the dialog is over, but there was no INVITE
    // whose response could be reported.
    EXPECT_EQ(control_standin::names(), (std::vector<std::string>{"DialogEND"})) << c.fields;
  }
  // A media-only port: fixed destination and codec, timeout at least 10 s, no SIP.
  store_setting(setting::timeout_conference, "5");
  media_standin::calls.clear();
  // The media half fills the destination hook itself: note what reaches it here.
  auto const media_destination = call_port_media.set_media_destination;
  call_port_media.set_media_destination = [](int i, ip_port const& d) {
    media_standin::note("media_destination " + std::to_string(i) + " " +
                        std::to_string(d.address.length()) + " " + std::to_string(d.port));
  };
  // The brackets separate the address from the colons that divide the fields. 16 in the note below
  // is the length of an IPv6 address in bytes, 4000 the port; the configured timeout of 5 seconds
  // is raised to 10.
  run(command("StartDialog", field("CallID", "page#t") +
                                 field("MediaDestination", "ip:[2001:db8::1]:4000:8")));
  call_port_media.set_media_destination = media_destination;
  int page = find_call_port_by_key("page#t");
  ASSERT_GE(page, 0);
  EXPECT_TRUE(sent.empty());
  std::string i = std::to_string(page);
  EXPECT_EQ(media_standin::with_prefix("media_destination"),
            (std::vector<std::string>{"media_destination " + i + " 16 4000"}));
  EXPECT_EQ(media_standin::with_prefix("rtp_timeout"), (std::vector<std::string>{"rtp_timeout " + i + " 10"}));
  // Its SetDialogState releases it (no SIP target).
  run(command("SetDialogState", field("CallID", "page#t") + field("StateCode", "200")));
  EXPECT_EQ(find_call_port_by_key("page#t"), -1);
  store_setting(setting::timeout_conference, "");
}

TEST_F(in_dialog, duplicate_start_and_unknown_keys_change_nothing) {
  int leg = outgoing_leg("d1#t");
  ASSERT_GE(leg, 0);
  sent.clear();
  int used = call_ports_in_use();
  (void)outgoing_leg("d1#t");
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(call_ports_in_use(), used);
  EXPECT_EQ(find_call_port_by_key("d1#t"), leg);
  control_standin::install();
  media_standin::calls.clear();
  std::string nobody = field("CallID", "nobody#x");
  // The extra fields give each command something to act on: a 486 would end a call, and a SIP
  // address as RecordFile would place a recorder leg. With an unknown key not even that may
  // happen.
  for (char const* name : {"SetDialogState", "SetDialogPolicy", "SetDialogCredentials",
                           "SetDialogTimeout", "ClearDialogTimeout", "SetCodecs", "SendReinvite",
                           "ReferResult",
                           "SetDialogCID", "SendAOC", "ConnectCalls", "ChangeRTPDest",
                           "SetListener", "SetPlayfile", "SetPlaybackSpeed", "SetMohFile",
                           "SetRecording", "ChangeRecordFilename", "FaxDetection"})
    run(command(name, nobody + field("StateCode", "486") + field("RecordFile", "sip:r@1.2.3.4")));
  // Names its ports by From and To instead of CallID. One known end is not enough: with From
  // unknown, the existing leg is left alone.
  run(command("MoveIVR", field("From", "nobody#x") + field("To", "d1#t")));
  EXPECT_TRUE(sent.empty());
  EXPECT_TRUE(control_standin::names().empty());
  EXPECT_TRUE(media_standin::calls.empty());
  EXPECT_EQ(call_ports_in_use(), used);
}

TEST_F(in_dialog, connect_calls_meshes_three_ports_and_skips_unknown_keys) {
  int a = outgoing_leg("m1#t"), b = outgoing_leg("m2#t"), c = outgoing_leg("m3#t");
  ASSERT_GE(c, 0);
  media_standin::calls.clear();
  run(command("ConnectCalls", field("CallID", "m1#t") + field("CallID", "nobody#x") +
                                  field("CallID", "m2#t") + field("CallID", "m3#t")));
  auto s = [](int i) { return std::to_string(i); };
  // Each known port is told about all the other keys in the order of the command, itself left out.
  // The unknown key gets no call of its own, but it stays in the lists the others receive.
  EXPECT_EQ(media_standin::with_prefix("connect_media"),
            (std::vector<std::string>{"connect_media " + s(a) + " nobody#x,m2#t,m3#t",
                                      "connect_media " + s(b) + " m1#t,nobody#x,m3#t",
                                      "connect_media " + s(c) + " m1#t,nobody#x,m2#t"}));
  media_standin::calls.clear();
  // A field may be repeated; each Add becomes a call of its own, in order. SetListener below
  // handles Add and Sub in the same command.
  run(command("ChangeRTPDest", field("CallID", "m1#t") + field("Add", "m2#t") + field("Add", "m3#t")));
  EXPECT_EQ(media_standin::with_prefix("add_peer"),
            (std::vector<std::string>{"add_peer " + s(a) + " m2#t", "add_peer " + s(a) + " m3#t"}));
  run(command("SetListener", field("CallID", "m1#t") + field("Add", "m3#t") + field("Sub", "m2#t")));
  EXPECT_EQ(media_standin::with_prefix("add_listener"), (std::vector<std::string>{"add_listener " + s(a) + " m3#t"}));
  EXPECT_EQ(media_standin::with_prefix("remove_listener"), (std::vector<std::string>{"remove_listener " + s(a) + " m2#t"}));
}

TEST_F(in_dialog, music_on_hold_fields_apply_only_when_present) {
  int a = outgoing_leg("moh#t");
  ASSERT_GE(a, 0);
  std::string i = std::to_string(a);
  struct moh_case {
    std::string fields;
    std::vector<std::string> calls;
  };
  // An absent field leaves its value alone, and a present but empty one counts. The exception is
  // an empty MOHFile without a volume, which also sets the volume to 0; a named file alone does
  // not touch it, and an explicit volume is passed on.
  moh_case const cases[] = {
      {field("MOHFile", ""), {"moh " + i + " ", "moh_volume " + i + " 0"}},
      {field("MOHFile", "audio_moh/x.wav"), {"moh " + i + " audio_moh/x.wav"}},
      {field("MOHDelta", "-5"), {"moh_delta " + i + " -5"}},
      {field("MOHDelta", "7") + field("MOHDestination", "65536"),
       {"moh_delta " + i + " 7", "moh_destination " + i + " 65536"}},
      {field("MOHFile", "") + field("MOHVolume", "100"), {"moh " + i + " ", "moh_volume " + i + " 100"}},
  };
  for (auto const& c : cases) {
    media_standin::calls.clear();
    run(command("SetMohFile", field("CallID", "moh#t") + c.fields));
    // Compares the whole record and not one prefix, so a hook called without its field would show
    // up.
    EXPECT_EQ(media_standin::calls, c.calls) << c.fields;
  }
}

TEST_F(in_dialog, recording_to_a_sip_uri_places_a_recorder_leg) {
  int index = answered_call("rec1");
  ASSERT_GE(index, 0);
  std::string key = text_of(call_ports[index].key);
  int before = call_ports_in_use();
  media_standin::calls.clear();
  run(command("SetRecording", field("CallID", key) + field("RecordFile", "sip:recorder@127.0.0.3") +
                                  field("ID", "r")));
  // The recorder is a call leg of its own and so takes a second port next to the recorded call.
  EXPECT_EQ(call_ports_in_use(), before + 1);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, m_invite);
  EXPECT_EQ(text_of(sent[0].request_uri.to_text()), "sip:recorder@127.0.0.3");
  // The recorder sees the recorded call's far party as caller.
  EXPECT_EQ(text_of(sent[0].from.uri().to_text()), "sip:200@127.0.0.2");
  auto listener = media_standin::with_prefix("add_listener");
  ASSERT_EQ(listener.size(), 1u);
  // Only the beginning is compared, since the key of the new leg is made up by the port and not
  // known here. rfind() from position 0 matches at the start of the text or not at all.
  EXPECT_EQ(listener[0].rfind("add_listener " + std::to_string(index) + " ", 0), 0u);
  EXPECT_TRUE(media_standin::with_prefix("record ").empty());
  // A scheme in capitals is a file name: one below the recordings is recorded, one elsewhere is
  // refused, and neither places a recorder leg.
  media_standin::calls.clear();
  // Not taken for an address because of the capitals, and as a file name it lies outside
  // "recordings/", so nothing happens. With "recordings/" in front, the same spelling is a valid
  // name and is recorded.
  run(command("SetRecording", field("CallID", key) + field("RecordFile", "SIP:rec/x.wav") + field("ID", "r")));
  EXPECT_TRUE(media_standin::with_prefix("record ").empty());
  EXPECT_TRUE(media_standin::with_prefix("add_listener").empty());
  run(command("SetRecording",
              field("CallID", key) + field("RecordFile", "recordings/SIP:x.wav") + field("ID", "r")));
  EXPECT_EQ(media_standin::with_prefix("record "),
            (std::vector<std::string>{"record " + std::to_string(index) +
                                      " r recordings/SIP:x.wav 0 600"}));
  EXPECT_TRUE(media_standin::with_prefix("add_listener").empty());
}

TEST_F(in_dialog, file_commands_refuse_parent_paths_and_foreign_absolute_paths) {
  int a = outgoing_leg("f1#t");
  ASSERT_GE(a, 0);
  // Only the fixed part before the first placeholder can serve as the folder:
  // "/var/lib/velmora/recordings/". The slash belongs to it, which keeps out the neighbour
  // "recordingsX".
  store_setting(setting::record_location, "/var/lib/velmora/recordings/$d/$t.wav");
  struct path_case {
    char const* path;
    bool allowed;
  };
  // Two rules meet here. The path must lie below the recordings and name something there, so
  // "recordings/" alone fails. And no part may be exactly "..", even where the path would start in
  // the right folder; dots inside a name, as in "a..b", do no harm.
  path_case const cases[] = {{"recordings/a.wav", true},
                             {"../etc/passwd", false},
                             {"a/../../b.wav", false},
                             {"a/..", false},
                             {"/etc/passwd", false},
                             {"/var/lib/velmora/recordings/2026/x.wav", true},
                             {"/var/lib/velmora/recordingsX/x.wav", false},
                             {"/var/lib/velmora/recordings/../x.wav", false},
                             {"recordings/a..b/c.wav", true},
                             // Only the recordings' folder: not the settings or a table row.
                             {"a..b/c.wav", false},
                             {"pbx.xml", false},
                             {"domains/1.xml", false},
                             {"recordingsX/a.wav", false},
                             {"recordings/", false},
                             {"", false}};
  for (auto const& c : cases) {
    // The same verdict is checked three times: from the function itself, and through the deleting
    // and the renaming command, which have to ask it before they reach the media half.
    EXPECT_EQ(audio_path_allowed(c.path), c.allowed) << c.path;
    media_standin::calls.clear();
    run(command("DeleteFile", field("Name", c.path)));
    EXPECT_EQ(media_standin::with_prefix("delete").size(), c.allowed ? 1u : 0u) << c.path;
    media_standin::calls.clear();
    run(command("ChangeRecordFilename", field("CallID", "f1#t") + field("ID", "i") +
                                            field("RecordFile", c.path)));
    EXPECT_EQ(media_standin::with_prefix("rename").size(), c.allowed ? 1u : 0u) << c.path;
  }
  // Without an absolute recordings location no absolute path passes.
  store_setting(setting::record_location, "recordings/$d.wav");
  // The location is relative now, so there is no absolute folder to compare with, and a path
  // accepted a moment ago in this form is refused.
  EXPECT_FALSE(audio_path_allowed("/var/lib/velmora/recordings/x.wav"));
  store_setting(setting::record_location, "");
}

TEST_F(in_dialog, dialog_timeouts_and_small_commands_reach_the_port) {
  int a = outgoing_leg("t1#t");
  ASSERT_GE(a, 0);
  std::string i = std::to_string(a);
  media_standin::calls.clear();
  run(command("SetDialogTimeout", field("CallID", "t1#t") + field("Arg1", "press") +
                                      field("Arg2", "x") + field("Expires", "3000")));
  // Without Expires the same command cancels the timeout named by Arg1; ClearDialogTimeout drops
  // all of the port's timeouts at once.
  run(command("SetDialogTimeout", field("CallID", "t1#t") + field("Arg1", "press")));
  run(command("ClearDialogTimeout", field("CallID", "t1#t")));
  run(command("SetPlaybackSpeed", field("CallID", "t1#t")));
  run(command("FaxDetection", field("CallID", "t1#t") + field("Fax", "TRUE")));
  // The loop mode is passed on before the files, so playing starts with the right mode. Both files
  // travel in one call, as one text.
  run(command("SetPlayfile", field("CallID", "t1#t") + field("PlayFile", "a.wav b.wav") +
                                 field("PlayLoop", "True")));
  EXPECT_EQ(media_standin::calls,
            (std::vector<std::string>{"timeout " + i + " 3000 press x", "cancel_timeout " + i + " press",
                                      "clear_timeouts " + i, "speed " + i + " 1", "fax " + i + " 0",
                                      "loop " + i + " 1", "play " + i + " a.wav b.wav"}));
  run(command("SetDialogCredentials", field("CallID", "t1#t") + field("Username", "u") +
                                          field("Password", "p")));
  EXPECT_EQ(call_ports[a].username, "u");
  EXPECT_EQ(call_ports[a].password, "p");
}

}  // namespace

namespace {

// Keeps the order, so that a test can insist on the ACK going out before the BYE.
std::vector<str> methods_of(std::vector<sip_message> const& messages) {
  std::vector<str> methods;
  for (sip_message const& m : messages) methods.push_back(m.method);
  return methods;
}

// Offers with one fault each, and the answer each INVITE gets.
struct bad_offer {
  char const* name;
  std::string sdp;
  // 488 for a session description that can be read but not used, 400 for a body that is none at
  // all.
  int status;
  // The bare text of the Warning header; the code and the host around it are added by the test.
  char const* warning;
};

std::vector<bad_offer> bad_offers() {
  // Ends before the place of the connection line, and `audio` begins after it. A case can leave
  // that line out or put a bad one in between, and the rest stays correct, so the refusal can only
  // come from the one fault. Port 0 marks a stream as refused in SDP, so a description with
  // nothing else offers no media.
  std::string const head = "v=0\r\no=- 1 1 IN IP4 127.0.0.2\r\ns=-\r\n";
  std::string const audio = "t=0 0\r\nm=audio 40000 RTP/AVP 0\r\n";
  return {
      {"no connection line", head + audio, 488, "No connection address for a media stream"},
      {"bad address", head + "c=IN IP4 999.1.1.1\r\n" + audio, 488, "Invalid connection address"},
      {"empty host", head + "c=IN IP4 \r\n" + audio, 488, "Invalid connection address"},
      {"port not a number", head + "c=IN IP4 127.0.0.2\r\nt=0 0\r\nm=audio x RTP/AVP 0\r\n", 488,
       "Invalid media port"},
      {"port too high", head + "c=IN IP4 127.0.0.2\r\nt=0 0\r\nm=audio 70000 RTP/AVP 0\r\n", 488,
       "Invalid media port"},
      {"only a refused stream", head + "c=IN IP4 127.0.0.2\r\nt=0 0\r\nm=audio 0 RTP/AVP 0\r\n",
       488, "No media stream in use"},
      {"not sdp", "this is no session description\r\n", 400,
       "Body is not a session description"},
  };
}

TEST_F(in_dialog, an_unusable_offer_in_an_invite_is_refused_before_it_takes_a_port) {
  // Would answer any call that reached the control half with a 200, so an offer let through by
  // mistake shows up as a wrong status. install() in the loop empties the events but keeps this
  // script, which the good offers at the end need.
  control_standin::script = control_standin::answer_at_once;
  int n = 0;
  for (bad_offer const& bad : bad_offers()) {
    std::string call_id = "bad" + std::to_string(n++);
    control_standin::install();
    auto answers = step(with_body(request("INVITE", call_id, "far"), "application/sdp", bad.sdp));
    // The refusal is the only message: not even a 100 goes out before it.
    EXPECT_EQ(statuses(answers), (std::vector<int>{bad.status})) << bad.name;
    // Without an answer there is no answers[0] to look at; the check above has already recorded
    // the failure.
    if (answers.empty()) continue;
    EXPECT_EQ(text_of(answers[0].get_header("Warning")),
              std::string("399 127.0.0.1 \"") + bad.warning + "\"")
        << bad.name;
    EXPECT_FALSE(answers[0].to.tag().is_empty()) << bad.name;  // RFC 3261 8.2.6.2
    // Searched by Call-ID alone, so that a port under any tag would be found.
    EXPECT_EQ(find_call_port_by_callid(str(call_id.c_str())), -1) << bad.name;
    EXPECT_TRUE(control_standin::names().empty()) << bad.name;  // the control half never hears
  }
  EXPECT_EQ(call_ports_in_use(), 0);
  // Legal offers beside them still make calls: the address only at the session level, a
  // refused video stream beside the audio, a hold address.
  for (std::string const& good :
       {offer, offer + "m=video 0 RTP/AVP 31\r\n",
        std::string("v=0\r\no=- 1 1 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n"
                    "m=audio 40000 RTP/AVP 0\r\n")}) {
    // The counter goes on from the bad offers, so each call has a Call-ID of its own and none is
    // taken for a repetition.
    std::string call_id = "good" + std::to_string(n++);
    auto answers = step(with_body(request("INVITE", call_id, "far"), "application/sdp", good));
    ASSERT_FALSE(answers.empty());
    EXPECT_EQ(answers.back().status, 200) << good;
  }
  control_standin::script = nullptr;
}

TEST_F(in_dialog, an_unusable_reoffer_gets_488_and_leaves_the_call_as_it_was) {
  int index = answered_call("re1");
  ASSERT_GE(index, 0);
  call_port& port = call_ports[index];
  str tag = port.local.tag();
  // Its members point into the port's live state, so reading them again after a request shows what
  // the port holds then. What has to be compared is therefore copied out as text and as a number
  // before the loop.
  call_port_sdp_state before;
  ASSERT_TRUE(call_port_sdp_media.state(index, before));
  ip_port const destination = port.remote_media;
  std::string const far = text_of(before.remote_sdp->to_text(true));
  std::string const ours = text_of(before.local_sdp->to_text(true));
  int32_t const state = *before.offer_state;
  // Goes up with each request, since a number used before would mark a repetition. Seven offers by
  // two methods use 5 to 18, and the usable offer after the loop gets 19.
  int cseq = 5;
  for (bad_offer const& bad : bad_offers()) {
    // A new offer can come in either request, and both have to check it before they change
    // anything.
    for (char const* method : {"INVITE", "UPDATE"}) {
      control_standin::install();
      media_standin::calls.clear();
      auto answers = step(with_body(request(method, "re1", "far", text_of(tag), "", cseq++),
                                    "application/sdp", bad.sdp));
      EXPECT_EQ(statuses(answers), (std::vector<int>{bad.status})) << bad.name << " " << method;
      EXPECT_EQ(port.remote_media, destination) << bad.name;
      EXPECT_EQ(text_of(before.remote_sdp->to_text(true)), far) << bad.name;
      EXPECT_EQ(text_of(before.local_sdp->to_text(true)), ours) << bad.name;
      EXPECT_EQ(*before.offer_state, state) << bad.name;
      EXPECT_FALSE(port.on_hold);
      // The refused INVITE is finished and not kept as open, so it cannot stand in the way of the
      // next one.
      EXPECT_TRUE(port.last_invite.is_empty()) << bad.name;
      EXPECT_TRUE(control_standin::names().empty()) << bad.name;
      EXPECT_TRUE(media_standin::calls.empty()) << bad.name;
    }
  }
  // The call goes on: a usable re-offer is answered as ever.
  auto answers = step(with_body(request("INVITE", "re1", "far", text_of(tag), "", cseq),
                                "application/sdp", offer + "a=sendonly\r\n"));
  ASSERT_FALSE(answers.empty());
  EXPECT_EQ(answers.back().status, 200);
  EXPECT_TRUE(port.on_hold);
}

TEST_F(in_dialog, an_unusable_answer_ends_the_leg_with_ack_and_bye_and_reports_488) {
  int leg = outgoing_leg("ans1#t");
  ASSERT_GE(leg, 0);
  std::string const no_address =
      "v=0\r\no=- 1 1 IN IP4 127.0.0.2\r\ns=-\r\nt=0 0\r\nm=audio 40000 RTP/AVP 0\r\n";
  // An early answer that cannot be used is not read; the leg goes on ringing.
  respond(leg, 183, "Session Progress", "", true, no_address);
  EXPECT_TRUE(call_ports[leg].remote_media.address.is_empty());
  EXPECT_FALSE(call_ports[leg].is_free());
  control_standin::install();
  respond(leg, 200, "Ok", "", true, no_address);
  // The 200 has set up the dialog, so the leg cannot simply be dropped: it is acknowledged, then
  // ended. The control half gets the 488 in place of the answer, and no DialogEND before the BYE
  // is answered.
  EXPECT_EQ(methods_of(sent), (std::vector<str>{m_ack, m_bye}));
  EXPECT_EQ(control_standin::names(), (std::vector<std::string>{"DialogResponse"}));
  EXPECT_EQ(control_standin::copy()[0].field("Code"), "488");
  EXPECT_EQ(control_standin::copy()[0].field("Explanation"), "Not Acceptable Here");
  EXPECT_TRUE(call_ports[leg].remote_media.address.is_empty());
  // The BYE's answer releases the port.
  respond(leg, 200, "Ok", "", false);
  EXPECT_EQ(find_call_port_by_key("ans1#t"), -1);
}

TEST_F(in_dialog, an_unusable_answer_to_our_reinvite_keeps_the_call_and_its_media) {
  int index = answered_call("ri1");
  ASSERT_GE(index, 0);
  call_port& port = call_ports[index];
  call_port_sdp_state media;
  ASSERT_TRUE(call_port_sdp_media.state(index, media));
  ip_port const destination = port.remote_media;
  *media.offer_state = 2;
  // State 2, set by hand above, lets the port send an offer; 3 means that the offer is out and
  // waits for its answer.
  port.send_update();  // a new offer of ours, as after a transfer
  ASSERT_FALSE(port.last_invite_sent.is_empty());
  ASSERT_EQ(*media.offer_state, 3);
  control_standin::install();
  respond(index, 200, "Ok", "", true,
          "v=0\r\no=- 1 2 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 999.1.1.1\r\nt=0 0\r\n"
          "m=audio 40002 RTP/AVP 0\r\n");
  // An ACK and no BYE, unlike for a new leg: here there is a working call to fall back on, and its
  // media go on to the old address.
  EXPECT_EQ(methods_of(sent), (std::vector<str>{m_ack}));
  EXPECT_EQ(port.remote_media, destination);
  EXPECT_EQ(*media.offer_state, 2);  // answered: the next offer may go out
  EXPECT_FALSE(port.is_free());
}

TEST_F(in_dialog, an_unusable_answer_in_the_ack_ends_the_call_with_bye) {
  control_standin::script = control_standin::answer_at_once;
  // answered_call() cannot be used, as it sends an offer of its own. Here the INVITE has none, so
  // the far side's answer is due in the ACK.
  auto answers = step(request("INVITE", "late1", "far"));  // no offer: ours goes in the 200
  control_standin::script = nullptr;
  ASSERT_FALSE(answers.empty());
  ASSERT_EQ(answers.back().status, 200);
  ASSERT_FALSE(answers.back().sdp_bodies.empty());
  str tag = request_tag("sip:100@127.0.0.1", "late1");
  int index = find_call_port("late1", tag);
  ASSERT_GE(index, 0);
  control_standin::install();
  // The ACK cannot be refused with a response, and without a usable answer the call has no address
  // for its media. The one way out is to end it with a BYE.
  auto after = step(with_body(request("ACK", "late1", "far", text_of(tag)), "application/sdp",
                              "v=0\r\no=- 1 1 IN IP4 127.0.0.2\r\ns=-\r\nc=IN IP4 999.1.1.1\r\n"
                              "t=0 0\r\nm=audio 40000 RTP/AVP 0\r\n"));
  EXPECT_EQ(methods_of(after), (std::vector<str>{m_bye}));
  // Only the first event is fixed here: the hangup is reported before anything else.
  EXPECT_EQ(control_standin::names().front(), "DialogHangup");
  EXPECT_TRUE(call_ports[index].remote_media.address.is_empty());
}

TEST_F(in_dialog, a_broken_sdp_in_the_ack_of_an_answered_offer_is_left_unread) {
  // Not done by answered_call() either, since that would send a plain ACK, and this test needs its
  // own with a body.
  control_standin::script = control_standin::answer_at_once;
  (void)step(with_body(request("INVITE", "copy1", "far"), "application/sdp", offer));
  control_standin::script = nullptr;
  str tag = request_tag("sip:100@127.0.0.1", "copy1");
  int index = find_call_port("copy1", tag);
  ASSERT_GE(index, 0);
  ip_port const destination = call_ports[index].remote_media;
  control_standin::install();
  // The offer was answered in the 200, so no answer is due and the body has no meaning for the
  // call. It lacks a connection address, which would end the call if it were read as in the test
  // above.
  auto after = step(with_body(request("ACK", "copy1", "far", text_of(tag)), "application/sdp",
                              "v=0\r\no=- 1 1 IN IP4 127.0.0.2\r\ns=-\r\nt=0 0\r\n"
                              "m=audio 40000 RTP/AVP 0\r\n"));
  EXPECT_TRUE(after.empty());
  EXPECT_TRUE(control_standin::names().empty());
  EXPECT_EQ(call_ports[index].remote_media, destination);
  EXPECT_FALSE(call_ports[index].is_free());
}

}  // namespace
