// Our parser and writer against real SIP peers on loopback: sipp's built-in uac and uas
// scenarios (which check Call-ID, tags, CSeq and branch) and baresip.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <thread>

#include "sip/syntax/sip_keywords.h"
#include "sip/syntax/sip_message.h"
#include "support/test_support.h"

namespace {

// Copies by length, not up to a zero byte, and gives the gtest macros a type they can compare with
// a literal and print.
std::string s(str const& v) { return std::string(v.data(), v.length()); }

// One UDP socket on 127.0.0.1 with bounded waits.
class udp_peer {
public:
  // A constructor cannot use ASSERT macros, so the result is kept for bound(). If socket() fails,
  // fd_ is -1 and bind() fails as well, so one check covers both.
  explicit udp_peer(int port) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~udp_peer() { close(fd_); }
  bool bound() const { return bound_; }

  // The next datagram within `ms` milliseconds; empty on time-out. Remembers its source.
  str receive(int ms = 5000) {
    pollfd p{fd_, POLLIN, 0};
    // Zero is a time-out and a negative value an error; both give an empty str and leave from_ as
    // it was.
    if (poll(&p, 1, ms) <= 0) return str();
    // Larger than any UDP payload, so no datagram is cut short.
    char buf[65536];
    // recvfrom() overwrites the length with the size it stored, so it is set afresh for every
    // call.
    socklen_t len = sizeof from_;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from_), &len);
    // A datagram without payload also gives an empty str, so callers cannot tell it from a
    // time-out.
    return n > 0 ? str(buf, int(n)) : str();
  }
  // The next datagram parsed as a SIP message (an empty one on time-out).
  sip_message receive_message(int ms = 5000) { return sip_message(receive(ms)); }

  // Without a port the text goes to the sender of the last datagram received. Until something has
  // arrived from_ is all zero, so a test that speaks first must pass the port. Passing one leaves
  // from_ unchanged.
  void send(str const& text, int port = 0) {
    sockaddr_in to = from_;
    if (port) {
      to = sockaddr_in{};
      to.sin_family = AF_INET;
      to.sin_port = htons(uint16_t(port));
      to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    sendto(fd_, text.data(), size_t(text.length()), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }

private:
  int fd_ = -1;
  bool bound_ = false;
  sockaddr_in from_{};
};

// Four raw bytes in network order, not dotted text.
str const loopback(char(127), char(0), char(0), char(1));

// Runs a shell command on its own thread; join() gives its exit status.
class background_command {
public:
  // The lambda copies the command because the parameter is gone once the constructor returns. It
  // also keeps `this`, so the object must stay where it was built while the thread runs.
  explicit background_command(std::string command)
      : thread_([this, command] { status_ = test_support::run_command(command, &output_); }) {}
  // Call it once, and before reading output(): the thread writes status_ and output_, and only the
  // join orders those writes before our reads.
  int join() {
    thread_.join();
    return status_;
  }
  std::string const& output() const { return output_; }

private:
  int status_ = -1;
  std::string output_;
  // Must stay the last member. Members are initialised in order of declaration, and the thread may
  // write status_ and output_ as soon as it starts.
  std::thread thread_;
};

// The same answer whatever the offer was; nothing here opens port 40000, since the tests look only
// at the signalling.
sdp_session answer_sdp() {
  sdp_session sdp;
  sdp.connection_address = str("{x-pre-adrs}");
  sdp.origin_address = str("{x-pre-adrs}");
  m_line audio;
  audio.media = m_line::m_audio;
  audio.port = str("40000");
  audio.profile = m_line::m_rtp_avp;
  // 0 is the static RTP/AVP payload type of PCMU; the rtpmap below must name the same number.
  audio.formats.push_back(str("0"));
  audio.attributes.push_back(str("a=rtpmap:0 PCMU/8000"));
  audio.attributes.push_back(str("a=sendrecv"));
  sdp.media_lines.push_back(audio);
  return sdp;
}

// Assigning a new object first drops whatever an earlier test in this process had set.
void use_local_port(int port) {
  sip_local_standin = sip_standin_addresses();
  sip_local_standin.udp_port = port;
}

// sipp's uac sends INVITE, ACK and BYE; we answer 100, 180 and 200 built from its requests.
TEST(sip_syntax_peers, sipp_uac_accepts_our_responses) {
  if (!test_support::have_program("sipp")) GTEST_SKIP() << "sipp is not installed";
  int ours = test_support::free_port(), theirs = test_support::free_port();
  udp_peer udp(ours);
  ASSERT_TRUE(udp.bound());
  use_local_port(ours);
  // -m 1 ends sipp after one call and -timeout_error turns its own 20 s limit into a failing exit
  // status. The outer limit of 30 s makes sure that join() returns.
  background_command sipp("timeout 30 sipp -sn uac 127.0.0.1:" + std::to_string(ours) +
                          " -i 127.0.0.1 -p " + std::to_string(theirs) +
                          " -m 1 -timeout 20 -timeout_error -nostdin >/dev/null 2>&1");
  sip_message invite = udp.receive_message();
  ASSERT_TRUE(invite.request);
  ASSERT_EQ(s(invite.method), "INVITE");
  ASSERT_EQ(invite.sdp_bodies.size(), 1u);
  udp.send(sip_message(100, c_trying, invite).to_text(loopback, transport_type::udp));
  sip_message ringing(180, c_ringing, invite);
  // The 180 and the 200 need the same tag: together they describe one dialog, and the ACK is
  // checked for this tag below.
  ringing.to.set_tag(str("as7f3e9"));
  ringing.contact.emplace_back(str("<sip:pbx@{x-pre-adr}:{x-pre-port}>"));
  udp.send(ringing.to_text(loopback, transport_type::udp));
  sip_message ok(200, str("OK"), invite);
  ok.to.set_tag(str("as7f3e9"));
  ok.contact.emplace_back(str("<sip:pbx@{x-pre-adr}:{x-pre-port}>"));
  ok.content_type = c_application_sdp;
  ok.sdp_bodies.push_back(answer_sdp());
  udp.send(ok.to_text(loopback, transport_type::udp));
  sip_message ack = udp.receive_message();
  while (ack.request && ack.method == m_invite) ack = udp.receive_message();  // retransmission
  EXPECT_EQ(s(ack.method), "ACK");
  EXPECT_EQ(s(ack.to.tag()), "as7f3e9");
  sip_message bye = udp.receive_message();
  while (bye.request && bye.method == m_ack) bye = udp.receive_message();
  ASSERT_EQ(s(bye.method), "BYE");
  EXPECT_EQ(s(bye.call_id), s(invite.call_id));
  // No set_tag here, since the To of the BYE already holds our tag.
  udp.send(sip_message(200, str("OK"), bye).to_text(loopback, transport_type::udp));
  // sipp's own checks of our responses show only in this exit status.
  EXPECT_EQ(sipp.join(), 0);
}

// sipp's uas answers our INVITE with 180 and 200, then takes our ACK and BYE.
TEST(sip_syntax_peers, sipp_uas_accepts_our_requests) {
  if (!test_support::have_program("sipp")) GTEST_SKIP() << "sipp is not installed";
  int ours = test_support::free_port(), theirs = test_support::free_port();
  udp_peer udp(ours);
  ASSERT_TRUE(udp.bound());
  use_local_port(ours);
  background_command sipp("timeout 30 sipp -sn uas -i 127.0.0.1 -p " + std::to_string(theirs) +
                          " -m 1 -timeout 20 -timeout_error -nostdin >/dev/null 2>&1");
  // We speak first in this test, so sipp must hold its port before the INVITE leaves.
  ASSERT_TRUE(test_support::wait_for_port(theirs, false));

  std::string target = "sip:service@127.0.0.1:" + std::to_string(theirs);
  name_addr from(str("\"Velmora\" <sip:pbx@127.0.0.1>"));
  from.set_tag(str("vt81b2"));
  sip_message invite(m_invite, from, name_addr(str(("<" + target + ">").c_str())),
                     str("interop-uas-1@127.0.0.1"), str());
  invite.request_uri.assign(str(target.c_str()));
  invite.cseq = 1;
  invite.via.push_back(str("SIP/2.0/UDP {x-pre-adr}:{x-pre-port};branch=z9hG4bKvel1"));
  invite.contact.emplace_back(str("<sip:pbx@{x-pre-adr}:{x-pre-port}>"));
  invite.content_type = c_application_sdp;
  invite.sdp_bodies.push_back(answer_sdp());
  // Written once, so that each repeat has the same bytes, branch and CSeq and counts as a
  // retransmission, not as a new call.
  str invite_text = invite.to_text(loopback, transport_type::udp);

  sip_message ok;
  for (int attempt = 0; attempt < 10 && ok.status != 200; attempt++) {
    // Status 0 means that the last wait brought no response, so the INVITE is sent again. After a
    // 180 the loop only waits for the 200. With one wait of 1 s and nine of 3 s it gives up after
    // about 28 s.
    if (ok.status == 0) udp.send(invite_text, theirs);
    ok = udp.receive_message(attempt == 0 ? 1000 : 3000);
  }
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(s(ok.call_id), "interop-uas-1@127.0.0.1");
  ASSERT_FALSE(ok.to.tag().is_empty());

  // The To comes from the 200 because it holds sipp's tag; with our From tag and the Call-ID it
  // identifies the dialog. The BYE below does the same.
  sip_message ack(m_ack, invite.from, ok.to, invite.call_id, m_ack);
  ack.request_uri.assign(str(target.c_str()));
  // An ACK repeats the number of its INVITE, while the BYE is a new request and takes 2.
  ack.cseq = 1;
  // The ACK for a 200 is a transaction of its own, so it gets a new branch.
  ack.via.push_back(str("SIP/2.0/UDP {x-pre-adr}:{x-pre-port};branch=z9hG4bKvel2"));
  udp.send(ack.to_text(loopback, transport_type::udp), theirs);

  sip_message bye(m_bye, invite.from, ok.to, invite.call_id, str());
  bye.request_uri.assign(str(target.c_str()));
  bye.cseq = 2;
  bye.via.push_back(str("SIP/2.0/UDP {x-pre-adr}:{x-pre-port};branch=z9hG4bKvel3"));
  udp.send(bye.to_text(loopback, transport_type::udp), theirs);
  sip_message bye_ok = udp.receive_message();
  while (bye_ok.cseq_method == m_invite) bye_ok = udp.receive_message();  // 200 retransmitted
  EXPECT_EQ(bye_ok.status, 200);
  // The status alone could belong to the INVITE; the CSeq method ties this 200 to the BYE.
  EXPECT_EQ(s(bye_ok.cseq_method), "BYE");
  EXPECT_EQ(sipp.join(), 0);
}

// Takes the peer by reference, because the destructor of a copy would close the shared descriptor.
void answer_register(udp_peer& udp, sip_message const& request) {
  sip_message ok(200, str("OK"), request);
  ok.to.set_tag(str("reg1"));
  // A 200 to REGISTER lists the bindings, so the client finds its own Contact in it.
  ok.contact = request.contact;
  // Only a missing Expires becomes 600; a value of 0 is returned as 0.
  ok.expires = request.expires.is_empty() ? str("600") : request.expires;
  udp.send(ok.to_text(loopback, transport_type::udp));
}

// baresip registers with us and calls us: it must accept our 200 to REGISTER, our 180 and
// 200 to its INVITE (it sends an ACK with our tag) and our BYE (it answers 200).
TEST(sip_syntax_peers, baresip_accepts_our_answers_and_bye) {
  if (!test_support::have_program("baresip")) GTEST_SKIP() << "baresip is not installed";
  // baresip listens for SIP on its port (UDP, TCP) and for TLS on the next one.
  int ours = test_support::free_port(), theirs = test_support::free_port_pair_in(28500, 28999);
  udp_peer udp(ours);
  ASSERT_TRUE(udp.bound());
  use_local_port(ours);
  std::string dir = test_support::scratch_dir("baresip");
  test_support::write_file(
      dir + "/config",
      "poll_method poll\nsip_listen 127.0.0.1:" + std::to_string(theirs) +
          "\naudio_player ausine,nil\naudio_source ausine,440\n"
          "audio_alert ausine,nil\nausrc_srate 48000\nauplay_srate 48000\nausrc_channels "
          "2\nauplay_channels 2\nmodule_path /usr/lib/baresip/modules\n"
          "module g711.so\nmodule ausine.so\nmodule account.so\n"
          "module menu.so\n" +
          test_support::baresip_rtp_ports);
  // The address of record names our own port, which makes this test the registrar.
  std::string aor = "sip:alice@127.0.0.1:" + std::to_string(ours);
  test_support::write_file(dir + "/accounts", "<" + aor + ";transport=udp>;regint=600\n");
  background_command baresip("timeout 25 baresip -t 4 -f " + dir +
                             " -e \"/dial sip:bob@127.0.0.1:" + std::to_string(ours) + "\" >" +
                             dir + "/log 2>&1 </dev/null");
  sip_message invite;
  bool registered = false;
  // The loop ends at the first INVITE, so `registered` tells whether a REGISTER came before it.
  // Repeated REGISTERs are answered too.
  for (int i = 0; i < 10 && !invite.request; i++) {
    sip_message m = udp.receive_message();
    if (m.method == m_register) {
      answer_register(udp, m);
      registered = true;
    } else if (m.method == m_invite) {
      invite = m;
    }
  }
  EXPECT_TRUE(registered);
  ASSERT_EQ(s(invite.method), "INVITE");
  ASSERT_EQ(invite.sdp_bodies.size(), 1u);
  sip_message ringing(180, c_ringing, invite);
  ringing.to.set_tag(str("bt42"));
  ringing.contact.emplace_back(str("<sip:pbx@{x-pre-adr}:{x-pre-port}>"));
  udp.send(ringing.to_text(loopback, transport_type::udp));
  sip_message ok(200, str("OK"), invite);
  ok.to.set_tag(str("bt42"));
  ok.contact.emplace_back(str("<sip:pbx@{x-pre-adr}:{x-pre-port}>"));
  ok.content_type = c_application_sdp;
  ok.sdp_bodies.push_back(answer_sdp());
  udp.send(ok.to_text(loopback, transport_type::udp));
  sip_message ack;
  // Skips repeated INVITEs and other requests that arrive ahead of the ACK.
  for (int i = 0; i < 10 && ack.method != m_ack; i++) ack = udp.receive_message();
  ASSERT_EQ(s(ack.method), "ACK");
  EXPECT_EQ(s(ack.to.tag()), "bt42");

  // Our BYE goes to the Contact baresip gave in its INVITE.
  sip_message bye(m_bye, ok.to, invite.from, invite.call_id, str());
  // We were called, so the parties are turned round: our From is the To of the 200, with tag bt42,
  // and our To is baresip's From.
  bye.request_uri = invite.contact.at(0).uri();
  // Each side numbers its own requests, and this is our first in the dialog.
  bye.cseq = 1;
  bye.via.push_back(str("SIP/2.0/UDP {x-pre-adr}:{x-pre-port};branch=z9hG4bKbye1"));
  // Without a port the datagram goes to the source of the ACK; the Contact only fills the request
  // URI.
  udp.send(bye.to_text(loopback, transport_type::udp));
  sip_message bye_ok;
  for (int i = 0; i < 10 && bye_ok.cseq_method != m_bye; i++) bye_ok = udp.receive_message();
  EXPECT_EQ(bye_ok.status, 200);
  EXPECT_EQ(s(bye_ok.cseq_method), "BYE");
  // baresip quits after a few seconds (-t) and first removes its registration; answering
  // that keeps it from waiting out its transaction timer.
  for (int i = 0; i < 5; i++) {
    sip_message m = udp.receive_message();
    if (m.method == m_register) {
      answer_register(udp, m);
      break;
    }
  }
  // The exit status is not checked; the messages received above decide the result.
  baresip.join();
}

}  // namespace
