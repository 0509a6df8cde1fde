/*
 * Feeds SIP requests and responses to the dispatcher and compares the answers, the ports in use
 * and the events for the control half. Requests go in through forward(), which returns the
 * answers. An INVITE that passes the checks takes a call port and gets a 100; later requests of
 * the dialog find that port, and BYE frees it. Responses go in through travel_backward(), where a
 * failed INVITE frees a port that never connected. Settings, hooks and the port table are global,
 * so a value set for one step holds until it is replaced.
 */
#include "callport/call_port_dispatch.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "callport/call_port_media_hooks.h"
#include "callport/server_half_fixture.h"
#include "crypto/http_digest.h"
#include "crypto/md5.h"
#include "sip/syntax/sip_keywords.h"
#include "support/test_support.h"

namespace {

using namespace server_half_test;

class dispatch : public server_half_fixture {
protected:
  // The status of the single answer to a request; 0 when none was sent.
  int answer_status(std::string const& text) {
    auto answers = forward(text);
    return answers.empty() ? 0 : answers.back().status;
  }
};

// Status 0 in the table stands for silence: SIP does not answer an ACK, and without a Via there is
// no address to send an answer to.
TEST_F(dispatch, out_of_dialog_requests_get_their_answers) {
  struct answer_case {
    std::string text;
    int status;
    char const* reason;
  };
  std::string no_via = request("INVITE", "nv");
  // Cuts from the header's name up to the next header, which relies on request() writing Via
  // directly before From; the cut of Contact relies on Content-Length following it.
  no_via.erase(no_via.find("Via:"), no_via.find("From:") - no_via.find("Via:"));
  std::string no_contact = request("INVITE", "nc");
  no_contact.erase(no_contact.find("Contact:"),
                   no_contact.find("Content-Length:") - no_contact.find("Contact:"));
  answer_case const cases[] = {
      {request("NOTIFY", "o1"), 404, "Not Available"},
      {request("BYE", "o2", "f", "t"), 481, "Call/Transaction Does Not Exist"},
      {request("CANCEL", "o3"), 481, "Call/Transaction Does Not Exist"},
      {request("ACK", "o4", "f", "t"), 0, ""},
      // Inside a dialog that is gone (a To tag): 481; without one, a method we lack.
      {request("INFO", "o5", "f", "t"), 481, "Call/Transaction Does Not Exist"},
      {request("REFER", "o5r", "f", "t", "Refer-To: <sip:1@x>\r\n"), 481,
       "Call/Transaction Does Not Exist"},
      {request("INFO", "o5a", "f", ""), 501, "Not Supported"},
      {request("MESSAGE", "o6", "f", "", "Content-Type: x-pbx-config\r\n"), 403,
       "Authentication Required"},
      // The configuration type is recognised with parameters and in any case.
      {request("MESSAGE", "o7", "f", "", "Content-Type:  X-PBX-Config ; a=b\r\n"), 403,
       "Authentication Required"},
      {request("MESSAGE", "o7a", "f", "", "Content-Type: x-pbx-config;a=b\r\n"), 403,
       "Authentication Required"},
      {request("MESSAGE", "o7b", "f", "", "Content-Type:  X-PBX-CONFIG \r\n"), 403,
       "Authentication Required"},
      {request("MESSAGE", "o8", "f", "", "Content-Type: text/plain\r\nSubject: hi\r\n"), 200, "Ok"},
      // The registrar takes REGISTER; one with two contacts is its to refuse.
      {request("REGISTER", "o9", "f", "", "Contact: <sip:201@127.0.0.2:5070>\r\n"), 500,
       "Expecting One Contact"},
      {request("SUBSCRIBE", "o10", "f", "", "Event: ua-profile;vendor=x\r\n"), 404,
       "Unsupported User-Agent"},
      {no_contact, 400, "Bad Request"},
      {no_via, 0, ""},
  };
  for (auto const& c : cases) {
    auto answers = forward(c.text);
    if (c.status == 0) {
      EXPECT_TRUE(answers.empty()) << c.text;
      continue;
    }
    ASSERT_EQ(answers.size(), 1u) << c.text;
    EXPECT_EQ(answers[0].status, c.status) << c.text;
    EXPECT_EQ(text_of(answers[0].reason), c.reason) << c.text;
  }
  auto options = forward(request("OPTIONS", "op"));
  ASSERT_EQ(options.size(), 1u);
  EXPECT_EQ(options[0].status, 200);
  EXPECT_EQ(text_of(options[0].get_header("Allow")),
            "INVITE, ACK, CANCEL, BYE, REFER, PRACK, INFO, UPDATE");
  // The To tag is computed from the Request-URI and the Call-ID, not drawn at random, so a
  // repeated request gets the same tag without a port to remember it.
  EXPECT_EQ(options[0].to.tag(), request_tag("sip:100@127.0.0.1", "op"));
  // RFC 3261 21.5.2: a 501 names what we take, as a 405 does.
  auto info = forward(request("INFO", "o5b", "f", ""));
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].status, 501);
  EXPECT_EQ(text_of(info[0].get_header("Allow")),
            "INVITE, ACK, CANCEL, BYE, REFER, PRACK, INFO, UPDATE");
  // None of these requests may leave a port behind, or stray traffic would use up the pool.
  EXPECT_EQ(call_ports_in_use(), 0);
}

// RFC 3261 8.2.2.1 and 8.2.2.3, before anything else is done with the request.
TEST_F(dispatch, unknown_scheme_and_required_extension_are_refused) {
  struct {
    std::string text;
    int status;
    char const* unsupported;
  } const cases[] = {
      {request("OPTIONS", "u1", "f", "", "", 1, "nobodyKnowsThisScheme:opaque"), 416, ""},
      {request("OPTIONS", "u2", "f", "", "", 1, "soap.beep://192.0.2.103:3002"), 416, ""},
      {request("INVITE", "u3", "f", "", "", 1, "http://example.com/"), 416, ""},
      {request("OPTIONS", "u4", "f", "", "Require: nothingSupportsThis, other\r\n"), 420,
       "nothingSupportsThis, other"},
      {request("INVITE", "u5", "f", "", "Require: 100rel\r\nRequire: timer\r\n"), 420, "timer"},
      {request("REGISTER", "u6", "f", "", "Require: path\r\n"), 420, "path"},
      // Known tags and schemes pass; an ACK is never answered.
      {request("OPTIONS", "u7", "f", "", "Require: replaces\r\n", 1, "SIPS:100@127.0.0.1"), 200,
       ""},
      {request("OPTIONS", "u8", "f", "", "", 1, "tel:+4930123"), 200, ""},
      {request("ACK", "u9", "f", "t", "Require: nothingSupportsThis\r\n", 1, "x:y"), 0, ""},
  };
  // Unsupported has to list just the tags that are not supported: u5 requires 100rel and timer and
  // gets back timer alone, while both tags of u4 come back.
  for (auto const& c : cases) {
    auto answers = forward(c.text);
    if (c.status == 0) {
      EXPECT_TRUE(answers.empty()) << c.text;
      continue;
    }
    ASSERT_EQ(answers.size(), 1u) << c.text;
    EXPECT_EQ(answers[0].status, c.status) << c.text;
    EXPECT_EQ(text_of(answers[0].get_header("Unsupported")), c.unsupported) << c.text;
  }
  EXPECT_EQ(call_ports_in_use(), 0);
}

TEST_F(dispatch, message_is_reported_to_the_control_half) {
  (void)take_events();
  (void)forward(request("MESSAGE", "msg1", "f", "", "Content-Type: text/plain\r\nSubject: hi\r\n"));
  auto events = take_events();
  // The queue was emptied before the request, so a count of 1 means that the MESSAGE caused
  // exactly one event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find("<sns:Message>"), std::string::npos);
  EXPECT_NE(events[0].find("<Subject>hi</Subject>"), std::string::npos) << events[0];
}

// Gets the MD5 from the openssl program as an independent check. The text goes through a file,
// which keeps its blanks and semicolons away from the shell; -r prints the digest first, so the
// first 32 characters are its hex digits. A failed run gives an empty string, which equals no
// digest.
std::string openssl_md5(std::string const& text) {
  std::string out;
  std::string file = test_support::scratch_dir("md5") + "/in.txt";
  test_support::write_file(file, text);
  if (test_support::run_command("openssl dgst -md5 -r " + file, &out) != 0) return "";
  return out.substr(0, 32);
}

TEST_F(dispatch, tag_and_branch_rules_match_openssl) {
  if (!test_support::have_program("openssl")) GTEST_SKIP() << "openssl is not installed";
  std::string uri = "sip:100@127.0.0.1;user=phone", call_id = "a84b4c76e66710@pc33";
  // The tag is the first 10 hex digits of the MD5 over the Request-URI, a blank and the Call-ID.
  EXPECT_EQ(text_of(request_tag(uri.c_str(), call_id.c_str())),
            openssl_md5(uri + " " + call_id).substr(0, 10));
  sip_message invite{str(request("INVITE", "k1").c_str())};
  // The hashed text is the Call-ID k1, the Via branch z9hG4bK-k11INVITE and the CSeq number with
  // the method, separated by blanks.
  EXPECT_EQ(text_of(sip_transaction_key(invite)), openssl_md5("k1 z9hG4bK-k11INVITE 1INVITE"));
  // An ACK of a failure and a CANCEL share the INVITE's key when formed without a Via.
  sip_message cancel{str(request("CANCEL", "k1").c_str())};
  cancel.via.clear();
  // invite_transaction makes the key end in INVITE although the request is a CANCEL. With both Via
  // lists cleared, the two hash the same text, "k1 1INVITE".
  cancel.invite_transaction = true;
  invite.via.clear();
  EXPECT_EQ(sip_transaction_key(cancel), sip_transaction_key(invite));
  EXPECT_EQ(text_of(sip_transaction_key(cancel)), openssl_md5("k1 1INVITE"));
}

TEST_F(dispatch, new_invite_gets_a_port_with_the_dialog_of_the_request) {
  auto answers = forward(request("INVITE", "in1", "far"));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 100);
  str tag = request_tag("sip:100@127.0.0.1", "in1");
  int index = find_call_port("in1", tag);
  ASSERT_GE(index, 0);
  call_port& port = call_ports[index];
  EXPECT_TRUE(port.incoming);
  EXPECT_EQ(port.remote.tag(), "far");
  EXPECT_EQ(port.local.tag(), tag);
  EXPECT_EQ(port.local_socket, "udp:127.0.0.1:5060");
  EXPECT_NE(text_of(port.trace).find("Rx: udp:127.0.0.2:5070 ("), std::string::npos);
  // A second INVITE without To tag (after a challenge, say) joins the port.
  answers = forward(request("INVITE", "in1", "far", "", "", 2, "sip:other@127.0.0.1"));
  EXPECT_EQ(call_ports_in_use(), 1);
  // BYE frees it; a later BYE of the same dialog finds nothing.
  EXPECT_EQ(answer_status(request("BYE", "in1", "far", text_of(tag), "", 3)), 200);
  EXPECT_EQ(call_ports_in_use(), 0);
  EXPECT_EQ(answer_status(request("BYE", "in1", "far", text_of(tag), "", 4)), 481);
}

// An INVITE whose Call-ID and From tag are those of one of our own legs has come back to us. That
// gets 482 and no new port; with loop_detection "false" it becomes a second leg, found under the
// computed tag and bound to the trunk "lo".
TEST_F(dispatch, loopback_invite_is_refused_or_joined_as_lo) {
  int own = alloc_call_port("loop1", "ourtag");
  setup_call_port(own);
  call_ports[own].local.assign("<sip:a@b>;tag=ourtag");
  EXPECT_EQ(answer_status(request("INVITE", "loop1", "ourtag")), 482);
  EXPECT_EQ(call_ports_in_use(), 1);
  store_setting(setting::loop_detection, "false");
  (void)forward(request("INVITE", "loop1", "ourtag"));
  ASSERT_EQ(call_ports_in_use(), 2);
  int second = find_call_port("loop1", request_tag("sip:100@127.0.0.1", "loop1"));
  ASSERT_GE(second, 0);
  EXPECT_EQ(call_ports[second].trunk, "lo");
}

TEST_F(dispatch, call_rate_admits_exactly_the_limit_per_second) {
  store_setting(setting::max_udp_invite, "2");
  EXPECT_EQ(answer_status(request("INVITE", "r1")), 100);
  EXPECT_EQ(answer_status(request("INVITE", "r2")), 100);
  EXPECT_EQ(answer_status(request("INVITE", "r3")), 480);
  EXPECT_EQ(call_ports_in_use(), 2);
  ::usleep(1100 * 1000);
  EXPECT_EQ(answer_status(request("INVITE", "r4")), 100);
  store_setting(setting::max_udp_invite, "0");
  for (int i = 0; i < 5; i++)
    EXPECT_EQ(answer_status(request("INVITE", "u" + std::to_string(i))), 100);
}

int media_load_81() { return 81; }

// The load is fixed at 81: the limit 81 still admits and 80 refuses, so the load has to exceed the
// limit. A limit of 0 turns the check off.
TEST_F(dispatch, cpu_limit_refuses_above_the_threshold_and_mails_once) {
  call_port_media.media_load = media_load_81;
  struct limit_case {
    char const* setting;
    int status;
  };
  for (limit_case c : {limit_case{"", 100}, {"0", 100}, {"100", 100}, {"81", 100}, {"80", 480}}) {
    store_setting(setting::performance_limit, c.setting);
    EXPECT_EQ(answer_status(request("INVITE", std::string("cpu") + c.setting)), c.status)
        << c.setting;
  }
  // The limit of 80 from the last row is still stored, so this is a second refusal; the count
  // below shows that it sent no second mail.
  EXPECT_EQ(answer_status(request("INVITE", "cpu-again")), 480);
  int mails = 0;
  for (auto const& e : take_events()) mails += e.find("<sns:AdminEmail>") != std::string::npos;
  EXPECT_EQ(mails, 1);
  // The hook is global; left in place, it would report a load of 81 to tests that run later.
  call_port_media.media_load = nullptr;
}

// Distinct Call-IDs make each INVITE take a slot of its own. The refused one must not be found by
// its Call-ID either, since an index entry without a port would mislead later lookups.
TEST_F(dispatch, the_513th_concurrent_invite_is_refused) {
  for (int i = 0; i < call_port_count; i++)
    ASSERT_EQ(answer_status(request("INVITE", "many" + std::to_string(i))), 100) << i;
  EXPECT_EQ(answer_status(request("INVITE", "one-too-many")), 480);
  EXPECT_EQ(find_call_port_by_callid("one-too-many"), -1);
}

TEST_F(dispatch, failed_invite_response_frees_an_unconnected_port_only) {
  int index = alloc_call_port("out1", "mine");
  setup_call_port(index);
  std::string response =
      "SIP/2.0 486 Busy Here\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bK-x\r\n"
      "From: <sip:a@b>;tag=mine\r\nTo: <sip:c@d>;tag=x\r\nCall-ID: out1\r\nCSeq: 1 INVITE\r\n"
      "Content-Length: 0\r\n\r\n";
  // A connect time marks the call as established, so a late 486 must not tear it down. With the
  // time cleared below, the same answer ends the attempt and frees the port.
  call_ports[index].connect_time = rtimestamp::current();
  sip_message m{str(response.c_str())};
  travel_backward(m);
  EXPECT_FALSE(call_ports[index].is_free());
  call_ports[index].connect_time = rtimestamp();
  sip_message again{str(response.c_str())};
  travel_backward(again);
  EXPECT_TRUE(call_ports[index].is_free());
  sip_message stray{str(response.c_str())};
  travel_backward(stray);  // no port: dropped
}

TEST_F(dispatch, only_a_passed_password_check_clears_the_failure_record) {
  // 100 is far above the failures made here, so the source is recorded but not shut out before the
  // test is over.
  store_setting(setting::blacklist_attempts, "100");
  lan_sources = true;
  int index = alloc_call_port("auth1", "t");
  setup_call_port(index);
  call_port& port = call_ports[index];
  port.local.assign("<sip:100@127.0.0.1>;tag=t");
  port.realm = "r";
  port.username = "u";
  port.password = "pw";
  // Puts one failure on record before the exchange begins; the counts below show which steps keep
  // it and which one removes it.
  report_authentication_result(rtimestamp::current(), lan_address(2), false, "sip");
  ASSERT_EQ(authentication_failures_size(), 1);
  auto answers = forward(request("INVITE", "auth1", "f", "t"));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].status, 401);
  // The INVITE without credentials was challenged with 401. The digest has to cover the nonce
  // issued then, so it is read from the port's own record; with one challenge so far, begin() is
  // that nonce.
  str nonce = port.challenge_nonces.begin()->first;
  auto with = [&](char const* password) {
    str response = compute_digest_response(nonce, "u", "r", password, "INVITE", "sip:100@127.0.0.1",
                                           str(), str(), str());
    return "Authorization: Digest username=\"u\",realm=\"r\",nonce=\"" + text_of(nonce) +
           "\",uri=\"sip:100@127.0.0.1\",response=\"" + text_of(response) + "\"\r\n";
  };
  EXPECT_EQ(forward(request("INVITE", "auth1", "f", "t", with("bad"), 2))[0].status, 401);
  EXPECT_EQ(authentication_failures_size(), 1);
  // An ACK passes without a check and must not wipe the record either.
  (void)forward(request("ACK", "auth1", "f", "t", "", 2));
  EXPECT_EQ(authentication_failures_size(), 1);
  EXPECT_EQ(forward(request("INVITE", "auth1", "f", "t", with("pw"), 3))[0].status, 100);
  EXPECT_EQ(authentication_failures_size(), 0);
  store_setting(setting::blacklist_attempts, str());
}

}  // namespace

namespace {

using namespace server_half_test;

class dispatch_bad_input : public server_half_fixture {};

// Oversized or malformed input must still end in an ordinary answer: identifiers of 2048
// characters are accepted for a call, and broken credentials do not stop a MESSAGE that is
// answered without a check.
TEST_F(dispatch_bad_input, long_identifiers_and_broken_credentials_get_answers) {
  std::string long_id(2048, 'c'), long_tag(2048, 't');
  struct bad_case {
    std::string text;
    int status;
  };
  std::string unbalanced = "Authorization: Digest nonce=\"abc,response=\"x\r\n";
  bad_case const cases[] = {
      {request("INVITE", long_id, long_tag), 100},
      {request("BYE", long_id + "x", long_tag, long_tag), 481},
      {request("OPTIONS", "o", long_tag, long_tag), 200},
      {request("MESSAGE", "m", "f", "", unbalanced + "Content-Type: text/plain\r\n"), 200},
      // Whichever Content-Type the parser keeps, the configuration type is never let through.
      {request("MESSAGE", "m2", "f", "", "Content-Type: ;;;\r\nContent-Type: x-pbx-config\r\n"),
       403},
  };
  for (auto const& c : cases) {
    auto answers = forward(c.text);
    // An assertion that ends the test is needed here, because back() on an empty list is
    // undefined.
    ASSERT_FALSE(answers.empty()) << c.text.substr(0, 80);
    EXPECT_EQ(answers.back().status, c.status) << c.text.substr(0, 80);
  }
  // The long-keyed port is found again by its tag.
  str tag = request_tag("sip:100@127.0.0.1", long_id.c_str());
  EXPECT_GE(find_call_port(long_id.c_str(), tag), 0);
}

TEST_F(dispatch_bad_input, responses_without_via_or_port_are_dropped) {
  std::string base =
      "SIP/2.0 200 OK\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bK-x\r\nFrom: <sip:a@b>;tag=nobody"
      "\r\nTo: <sip:c@d>;tag=x\r\nCall-ID: none\r\nCSeq: 1 BYE\r\nContent-Length: 0\r\n\r\n";
  std::string no_via = base;
  no_via.erase(no_via.find("Via:"), no_via.find("From:") - no_via.find("Via:"));
  std::string register_response = base;
  register_response.replace(register_response.find("1 BYE"), 5, "1 REGISTER");
  // The Call-ID "none" belongs to no port in all three variants. One also lacks the Via and one
  // names REGISTER in CSeq; dropping them means that nothing is sent in return.
  for (std::string const& text : {base, no_via, register_response}) {
    sip_message m{str(text.c_str())};
    sent.clear();
    travel_backward(m);
    EXPECT_TRUE(sent.empty());
  }
}

}  // namespace
