// Broken SDP against the running exchange, with sipp on both sides: INVITEs whose offer cannot
// be answered get 488 (400 for a body that is no SDP) with a Warning and never take a call
// port; a running call refuses such re-INVITEs and goes on; a callee whose 200 carries an
// unusable answer is acknowledged and hung up, and the caller is refused as by any callee that
// cannot take the call. Every call port is free afterwards.
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/interop/softphone_runner.h"

namespace {

using softphone_test::exchange;
using softphone_test::sipp_command;

std::string const sdp_head = "v=0\no=- 1 1 IN IP4 [local_ip]\ns=-\n";
std::string const audio_line = "t=0 0\nm=audio [media_port] RTP/AVP 0\na=rtpmap:0 PCMU/8000\n";
std::string const good_sdp = sdp_head + "c=IN IP4 [local_ip]\n" + audio_line;

struct broken {
  char const* name;
  std::string sdp;
  int status;
};

std::vector<broken> const broken_offers = {
    {"no_connection", sdp_head + audio_line, 488},
    {"bad_address", sdp_head + "c=IN IP4 999.1.1.1\n" + audio_line, 488},
    {"empty_host", sdp_head + "c=IN IP4\n" + audio_line, 488},
    {"garbage_host", sdp_head + "c=IN IP4 #!%\n" + audio_line, 488},
    {"port_not_a_number", sdp_head + "c=IN IP4 [local_ip]\nt=0 0\nm=audio 4x RTP/AVP 0\n", 488},
    {"port_too_high", sdp_head + "c=IN IP4 [local_ip]\nt=0 0\nm=audio 65536 RTP/AVP 0\n", 488},
    {"no_stream_in_use", sdp_head + "c=IN IP4 [local_ip]\nt=0 0\nm=audio 0 RTP/AVP 0\n", 488},
    {"not_sdp", "no session description here\n", 400},
};

// The headers of a request of extension 100's dialog with [service].
std::string request_head(std::string const& line, std::string const& branch, int cseq,
                         std::string const& method, bool in_dialog) {
  return line + "\nVia: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK-[call_number]-" +
         branch + "\nFrom: <sip:100@localhost>;tag=[pid]a[call_number]\n" +
         (in_dialog ? "[last_To:]\n" : "To: <sip:[service]@localhost>\n") +
         "Call-ID: [call_id]\nCSeq: " + std::to_string(cseq) + " " + method + "\n" +
         (in_dialog ? "[routes]\n" : "") + "Contact: <sip:100@[local_ip]:[local_port]>\n";
}

// The ACK of a refusal of the INVITE sent with `branch` (RFC 3261 17.1.1.3: the same branch).
// In a dialog it takes the dialog's route set.
std::string refusal_ack(std::string const& uri, std::string const& branch, int cseq,
                        bool in_dialog = false) {
  std::string head = request_head("ACK " + uri + " SIP/2.0", branch, cseq, "ACK", true);
  if (!in_dialog) head.erase(head.find("[routes]\n"), 9);
  return head + "Max-Forwards: 70\nContent-Length: 0\n";
}

std::string with_sdp(std::string const& head, std::string const& sdp) {
  return head + "Max-Forwards: 70\nContent-Type: application/sdp\nContent-Length: [len]\n\n" + sdp;
}

std::string send(std::string const& message, bool retrans) {
  return std::string("  <send") + (retrans ? " retrans=\"500\"" : "") + "><![CDATA[\n" + message +
         "\n]]></send>\n";
}

// A refusal with a Warning that names the fault (RFC 3261 20.43), checked by sipp itself.
std::string refused(int status) {
  return "  <recv response=\"100\" optional=\"true\"/>\n  <recv response=\"" +
         std::to_string(status) +
         "\"><action><ereg regexp=\"^ *399 [^ ]+ &quot;[A-Za-z ]+&quot;\" search_in=\"hdr\" "
         "header=\"Warning:\" check_it=\"true\" assign_to=\"warning\"/></action></recv>\n";
}

std::string scenario(std::string const& name, std::string const& body) {
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"" + name + "\">\n" +
         body + (body.find("assign_to=\"warning\"") != std::string::npos
                     ? "  <Reference variables=\"warning\"/>\n"
                     : "") +
         "</scenario>\n";
}

// Extension 100 offers `sdp` to [service] once and expects `status` with a Warning.
std::string refused_invite(broken const& offer) {
  return scenario(offer.name,
                  send(with_sdp(request_head("INVITE sip:[service]@localhost SIP/2.0", "1", 1,
                                             "INVITE", false),
                                offer.sdp),
                       true) +
                      refused(offer.status) +
                      send(refusal_ack("sip:[service]@localhost", "1", 1), false));
}

// Extension 100 calls [service] with a good offer: challenged, then with credentials, up to
// the final answer `status` (a 200 records the route set).
std::string challenged_call(int status) {
  std::string const invite = "INVITE sip:[service]@localhost SIP/2.0";
  return send(with_sdp(request_head(invite, "1", 1, "INVITE", false), good_sdp), true) +
         "  <recv response=\"100\" optional=\"true\"/>\n"
         "  <recv response=\"401\" auth=\"true\"/>\n" +
         send(refusal_ack("sip:[service]@localhost", "1", 1), false) +
         send(with_sdp(request_head(invite, "2", 2, "INVITE", false) + "[authentication]\n",
                       good_sdp),
              true) +
         "  <recv response=\"100\" optional=\"true\"/>\n"
         "  <recv response=\"180\" optional=\"true\"/>\n"
         "  <recv response=\"183\" optional=\"true\"/>\n  <recv response=\"" +
         std::to_string(status) + (status == 200 ? "\" rrs=\"true\"/>\n" : "\"/>\n");
}

// An in-dialog request without body.
std::string in_dialog(std::string const& method, std::string const& branch, int cseq) {
  return send(request_head(method + " [next_url] SIP/2.0", branch, cseq, method, true) +
                  "Max-Forwards: 70\nContent-Length: 0\n",
              method != "ACK");
}

// The call answered, every broken offer follows as a re-INVITE, each refused, then a good
// re-INVITE that is answered, and the caller hangs up.
std::string refused_reinvites() {
  std::string body = challenged_call(200) + in_dialog("ACK", "2a", 2);
  int cseq = 3;
  for (broken const& offer : broken_offers) {
    std::string branch = "r" + std::to_string(cseq);
    body += send(with_sdp(request_head("INVITE [next_url] SIP/2.0", branch, cseq, "INVITE", true),
                          offer.sdp),
                 true);
    body += refused(offer.status);
    body += send(refusal_ack("[next_url]", branch, cseq, true), false);
    cseq++;
  }
  std::string branch = "r" + std::to_string(cseq);
  body += send(with_sdp(request_head("INVITE [next_url] SIP/2.0", branch, cseq, "INVITE", true),
                        good_sdp),
               true);
  body += "  <recv response=\"100\" optional=\"true\"/>\n  <recv response=\"200\"/>\n";
  body += in_dialog("ACK", branch + "a", cseq);
  body += in_dialog("BYE", "bye", cseq + 1) + "  <recv response=\"200\"/>\n";
  return scenario("re-INVITEs", body);
}

// The call refused with `status` after the challenge.
std::string refused_call(int status) {
  return scenario("refused call", challenged_call(status) +
                                      send(refusal_ack("sip:[service]@localhost", "2", 2), false));
}

// The device answers with an SDP that names no connection address, then expects the ACK and
// the exchange's BYE.
std::string unusable_answer() {
  std::string const answer =
      "SIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:];tag=[pid]b[call_number]\n"
      "[last_Call-ID:]\n[last_CSeq:]\nContact: <sip:101@[local_ip]:[local_port]>\n"
      "Content-Type: application/sdp\nContent-Length: [len]\n\n" +
      sdp_head + audio_line;
  return scenario("unusable answer",
                  "  <recv request=\"INVITE\" crlf=\"true\"/>\n" + send(answer, true) +
                      "  <label id=\"answered\"/>\n"
                      "  <recv request=\"INVITE\" optional=\"true\" next=\"answered\"/>\n"
                      "  <recv request=\"ACK\"/>\n  <recv request=\"BYE\"/>\n" +
                      send("SIP/2.0 200 OK\n[last_Via:]\n[last_From:]\n[last_To:]\n"
                           "[last_Call-ID:]\n[last_CSeq:]\nContent-Length: 0\n",
                           false));
}

class bad_sdp_sipp : public ::testing::Test {
protected:
  void SetUp() override {
    std::string missing = softphone_test::missing_for_run({"sipp"});
    if (!missing.empty()) GTEST_SKIP() << missing;
    // Every call here starts with a challenge: that is not what this test is about.
    ASSERT_TRUE(pbx.start("bad_sdp", "<blacklist_attempts>1000000000</blacklist_attempts>",
                          softphone_test::no_mailbox_101))
        << pbx.log().substr(0, 3000);
  }
  // Runs `xml` (written into the exchange's folder as `name`.xml) from port `port`.
  int sipp(std::string const& name, std::string const& xml, int port, std::string const& extra) {
    std::string path = pbx.dir + "/" + name + ".xml";
    test_support::write_file(path, xml);
    std::string command = sipp_command(pbx, "", port, extra, name, 10);
    size_t at = command.find(" -sf ");
    size_t end = command.find(' ', at + 5);
    command.replace(at, end - at, " -sf " + path);
    return test_support::run_command(command);
  }
  // Registers a sipp device as 101, runs `device` (given its port) while extension 100 runs
  // `caller_xml` against 101; both must pass, and every call port be free afterwards.
  void call_device(std::function<int(int)> const& device, std::string const& caller_xml) {
    int const port = test_support::free_port_in(31500, 31999);
    ASSERT_EQ(test_support::run_command(
                  sipp_command(pbx, "softphone_register.xml", port,
                               "-m 1 -s 101 -au 101 -ap secret101", "register", 10)),
              0)
        << errors("register");
    int device_status = -1;
    std::thread answering([&] { device_status = device(port); });
    EXPECT_TRUE(test_support::wait_for_port(port, false));
    int const caller = test_support::free_port_in(31500, 31999);
    EXPECT_EQ(sipp("caller", caller_xml, caller, "-m 1 -s 101 -au 100 -ap secret100"), 0)
        << errors("caller") << "\n"
        << pbx.log().substr(pbx.log().size() > 6000 ? pbx.log().size() - 6000 : 0);
    answering.join();
    EXPECT_EQ(device_status, 0) << errors("callee");
    EXPECT_TRUE(pbx.call_ports_released());
  }
  std::string errors(std::string const& name) const {
    return test_support::read_file(pbx.dir + "/" + name + ".err").substr(0, 3000);
  }
  exchange pbx;
};

TEST_F(bad_sdp_sipp, broken_offers_are_refused_without_a_call_port) {
  int const caller = test_support::free_port_in(31500, 31999);
  for (broken const& offer : broken_offers) {
    std::string call_id = std::string(offer.name) + "@bad-sdp";
    EXPECT_EQ(sipp(offer.name, refused_invite(offer), caller,
                   "-m 1 -s 101 -cid_str " + call_id),
              0)
        << offer.name << "\n"
        << errors(offer.name);
    // A refused offer never took a port: no port of its Call-ID was ever released.
    EXPECT_EQ(pbx.log().find("Released call port " + call_id), std::string::npos) << offer.name;
  }
  std::string log = pbx.log();
  EXPECT_NE(log.find("Refusing the SDP of INVITE"), std::string::npos);
}

TEST_F(bad_sdp_sipp, a_running_call_refuses_broken_reoffers_and_goes_on) {
  call_device([&](int device) {
    return test_support::run_command(
        sipp_command(pbx, "fork_uas_answer.xml", device, "-m 1", "callee", 20));
  }, refused_reinvites());
}

TEST_F(bad_sdp_sipp, an_unusable_answer_is_hung_up_and_the_caller_is_refused) {
  // The leg reports 488; the extension's call then fails as for a phone that declined, and
  // with neither forwarding nor mailbox that is 480 (never a 200 with media going nowhere).
  call_device([&](int device) { return sipp("callee", unusable_answer(), device, "-m 1"); },
              refused_call(480));
}

}  // namespace
