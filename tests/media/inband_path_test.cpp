// In-band keys on the receive path: audio that carries key tones made by spandsp's dtmf_tx,
// encoded by outside coders (spandsp's G.711 and G.722, libgsm) and sent in packets of 10, 20
// and 30 ms, reaches the control half once per key press; a port that learnt the remote's
// telephone-event type stops looking into the audio; keys are relayed as SIP INFO to a peer
// that asks for it, and the detector's pauses are not.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "media/inband.h"
#include "sip/registrar/trunk.h"
#include "rtp_fixture.h"

#ifdef HAVE_REF_spandsp
#include <gsm.h>
#include <spandsp.h>
#endif

namespace {

using media_test::event;
using media_test::rtp;
using media_test::rtp_fixture;
using media_test::rtp_out;
using server_half_test::sent;
using server_half_test::take_events;

constexpr uint32_t far_ssrc = 0x51525354;

// The DTMF texts of the DialogDTMF events posted so far, in order.
std::string reported_keys() {
  std::string keys;
  for (std::string const& e : take_events()) {
    if (e.find("DialogDTMF") == std::string::npos) continue;
    size_t at = e.find("<DTMF>");
    if (at != std::string::npos && at + 6 < e.size()) keys += e[at + 6];
  }
  return keys;
}

class inband_path_test : public rtp_fixture {
protected:
  void SetUp() override {
    rtp_fixture::SetUp();
    media_port& p = media_ports[a];
    // The phone's SDP names no telephone-event: its keys come in the audio.
    p.remote_codecs.clear();
    p.remote_codecs.add(0, codec_ulaw);
    p.remote_codecs.add(8, codec_alaw);
    p.remote_codecs.add(3, codec_gsm);
    p.remote_codecs.add(9, codec_g722);
    p.inband_dtmf = true;
    p.analyse_dtmf = true;
    (void)take_events();
  }

  uint16_t seq = 100;
  uint32_t ts = 8000;
  int64_t clock_ms = 0;

  // Sends payloads of `ms` each, as a phone would, from its address.
  void send(int pt, std::vector<str> const& payloads, int ms) {
    for (str const& payload : payloads) {
      receive_rtp(a, rtp(pt, seq++, ts, far_ssrc, payload), at_a, at_ms(clock_ms));
      ts += uint32_t(8 * ms);
      clock_ms += ms;
    }
  }
};

#ifdef HAVE_REF_spandsp

using samples = std::vector<int16_t>;

// spandsp's key generator: `keys` with its default timing (50 ms on, 55 ms off) or the given
// one, at `level` dBm0 per tone, followed by 200 ms of silence.
samples spandsp_keys(char const* keys, int level = -10, int on_ms = 0, int off_ms = 0) {
  dtmf_tx_state_t* tx = dtmf_tx_init(nullptr);
  dtmf_tx_set_level(tx, level, 0);
  if (on_ms > 0) dtmf_tx_set_timing(tx, on_ms, off_ms);
  (void)dtmf_tx_put(tx, keys, -1);
  samples audio;
  int16_t buffer[160];
  int got;
  while ((got = dtmf_tx(tx, buffer, 160)) > 0) audio.insert(audio.end(), buffer, buffer + got);
  dtmf_tx_free(tx);
  audio.resize(audio.size() + 1600);
  return audio;
}

struct coder_case {
  char const* name;
  int pt;
  int packet_ms;
};

// The audio as payloads of `ms` each in the case's codec, made by spandsp and libgsm.
std::vector<str> encode(coder_case const& c, samples audio) {
  int const n = 8 * c.packet_ms;
  audio.resize((audio.size() + size_t(n) - 1) / size_t(n) * size_t(n));
  std::vector<str> out;
  gsm coder = c.pt == 3 ? gsm_create() : nullptr;
  // G.722 codes 16 kHz audio (RFC 3551 4.5.2 keeps its RTP clock at 8 kHz): each sample is
  // held for two.
  g722_encode_state_t* g722 = c.pt == 9 ? g722_encode_init(nullptr, 64000, 0) : nullptr;
  for (size_t at = 0; at < audio.size(); at += size_t(n)) {
    int16_t const* s = audio.data() + at;
    std::string bytes;
    if (c.pt == 0 || c.pt == 8) {
      for (int i = 0; i < n; i++)
        bytes += char(c.pt == 0 ? linear_to_ulaw(s[i]) : linear_to_alaw(s[i]));
    } else if (c.pt == 3) {
      for (int f = 0; f < n; f += 160) {
        gsm_frame frame;
        gsm_encode(coder, const_cast<gsm_signal*>(s + f), frame);
        bytes.append(reinterpret_cast<char const*>(frame), sizeof frame);
      }
    } else {
      int16_t wide[960];
      for (int i = 0; i < 2 * n; i++) wide[i] = s[i / 2];
      uint8_t coded[480];
      int len = g722_encode(g722, coded, wide, 2 * n);
      bytes.append(reinterpret_cast<char const*>(coded), size_t(len));
    }
    out.push_back(str(bytes.data(), int32_t(bytes.size())));
  }
  if (coder) gsm_destroy(coder);
  if (g722) g722_encode_free(g722);
  return out;
}

TEST_F(inband_path_test, every_key_reaches_the_control_half_once) {
  coder_case const cases[] = {{"pcmu 20 ms", 0, 20}, {"pcmu 10 ms", 0, 10},
                              {"pcmu 30 ms", 0, 30}, {"pcma 20 ms", 8, 20},
                              {"gsm 20 ms", 3, 20},  {"gsm 40 ms", 3, 40},
                              {"g722 20 ms", 9, 20}};
  char const keys[] = "1234567890*#";
  for (coder_case const& c : cases) {
    reset_inband_detectors(a);
    media_ports[a].rx_transcoder.reset();
    send(c.pt, encode(c, spandsp_keys(keys)), c.packet_ms);
    EXPECT_EQ(reported_keys(), keys) << c.name;
    // Quieter keys, and keys held long: still one report per press.
    send(c.pt, encode(c, spandsp_keys("59", -18)), c.packet_ms);
    send(c.pt, encode(c, spandsp_keys("73", -10, 600, 300)), c.packet_ms);
    EXPECT_EQ(reported_keys(), "5973") << c.name;
  }
}

TEST_F(inband_path_test, keys_below_the_minimum_power_are_not_reported) {
  coder_case const pcmu{"pcmu", 0, 20};
  send(0, encode(pcmu, spandsp_keys("123", -30)), 20);
  EXPECT_EQ(reported_keys(), "");
}

TEST_F(inband_path_test, no_reports_without_analyse_dtmf_and_none_once_events_are_known) {
  coder_case const pcmu{"pcmu", 0, 20};
  media_ports[a].analyse_dtmf = false;
  send(0, encode(pcmu, spandsp_keys("12")), 20);
  EXPECT_EQ(reported_keys(), "");
  media_ports[a].analyse_dtmf = true;
  // A phone that sends RFC 4733 events: the event is reported, the tone in its audio is not
  // reported a second time.
  media_ports[a].remote_codecs.add(101, codec_dtmf);
  send(101, {event(4, false, 160), event(4, false, 320), event(4, true, 480)}, 0);
  ts += 480;
  send(0, encode(pcmu, spandsp_keys("4")), 20);
  EXPECT_EQ(reported_keys(), "4");
}

// With nobody to take the keys (no AnalyseDTMF, no fax detection, no peer that takes INFO or
// events) the detector does not run; once the control half asks, keys are found again.
TEST_F(inband_path_test, detector_runs_only_for_a_taker) {
  coder_case const pcmu{"pcmu", 0, 20};
  media_ports[a].analyse_dtmf = false;
  send(0, encode(pcmu, spandsp_keys("12")), 20);
  EXPECT_EQ(media_ports[a].dtmf_state.fill, 0);
  EXPECT_EQ(inband_digit(a), '?');
  media_ports[a].analyse_dtmf = true;
  send(0, encode(pcmu, spandsp_keys("3")), 20);
  EXPECT_EQ(reported_keys(), "3");
}

TEST_F(inband_path_test, fax_tone_is_reported_with_fax_detection_alone) {
  media_ports[a].inband_dtmf = false;
  media_ports[a].analyse_dtmf = false;
  media_ports[a].fax_detection = true;
  samples cng(8000);  // 500 ms of 1100 Hz at about -12 dBFS, then the keys
  for (size_t i = 0; i < cng.size(); i++) cng[i] = int16_t(8000 * std::sin(2 * M_PI * 1100 * double(i) / 8000));
  samples keys = spandsp_keys("8");
  cng.insert(cng.end(), keys.begin(), keys.end());
  send(0, encode({"pcmu", 0, 20}, cng), 20);
  EXPECT_EQ(reported_keys(), "F");
}

// Keys heard in the audio go as INFO to a connected peer that announced telephone-event in
// Allow-Events; the pauses and unclear stretches between keys are no keys.
TEST_F(inband_path_test, keys_are_relayed_as_info_and_pauses_are_not) {
  connect();
  call_ports[b].peer_allows_telephone_event = true;
  // B's dialog is established: the far end's answer gave it a route.
  call_ports[b].local = name_addr(str("<sip:100@pbx.example>;tag=t"));
  call_ports[b].remote = name_addr(str("<sip:101@pbx.example>"));
  call_ports[b].set_outbound_proxy("sip:101@127.0.0.2:5070", str(), str());
  call_ports[b].learn_route_set(sip_message(str(
      "SIP/2.0 200 Ok\r\nVia: SIP/2.0/UDP 127.0.0.1;branch=z9hG4bK-x\r\n"
      "From: <sip:100@pbx.example>;tag=t\r\nTo: <sip:101@pbx.example>;tag=far\r\n"
      "Call-ID: rtp-b\r\nCSeq: 1 INVITE\r\nContact: <sip:101@127.0.0.2:5070>\r\n"
      "Content-Length: 0\r\n\r\n")));
  call_ports[b].remote.set_tag("far");
  call_ports[b].state_code = 200;
  sent.clear();
  send(0, encode({"pcmu", 0, 20}, spandsp_keys("5#")), 20);
  std::vector<std::string> signals;
  for (sip_message const& m : sent) {
    if (m.method != m_info) continue;
    ASSERT_FALSE(m.other_bodies.empty());
    std::string body(m.other_bodies.front().data(), size_t(m.other_bodies.front().length()));
    signals.push_back(body.substr(0, body.find('\r')));
  }
  EXPECT_EQ(signals, (std::vector<std::string>{"Signal=5", "Signal=#"}));
  // A peer that did not ask gets nothing.
  call_ports[b].peer_allows_telephone_event = false;
  sent.clear();
  send(0, encode({"pcmu", 0, 20}, spandsp_keys("6")), 20);
  for (sip_message const& m : sent) EXPECT_NE(m.method, m_info);
}

// An analog trunk leg hearing a busy tone (425 Hz, 480 ms on and off, made by sox without
// dither, so the gaps are digital silence as a gateway sends them) asks for its hangup; a leg
// of no such trunk does not look for the tone.
TEST_F(inband_path_test, busy_tone_on_an_analog_trunk_asks_for_the_hangup) {
  static int hangups = 0;
  hangups = 0;
  media_busy_tone_hangup = [](int) { hangups++; };
  // The detector's silence threshold and repetitions at their defaults, as a port set up in a
  // running exchange has them (unset, the threshold 0 takes no block for silence).
  store_setting(setting::tone_thres, "50");
  store_setting(setting::tone_repeat, "5");
  media_port_setup(a);
  FILE* pipe = popen("sox -D -n -r 8000 -c 1 -e u-law -b 8 -t raw - synth 0.48 sine 425 vol -6dB "
                     "pad 0 0.48 repeat 9 2>/dev/null", "r");
  ASSERT_NE(pipe, nullptr);
  std::string ulaw;
  char buffer[4096];
  for (size_t got; (got = fread(buffer, 1, sizeof buffer, pipe)) > 0;) ulaw.append(buffer, got);
  pclose(pipe);
  ASSERT_GE(ulaw.size(), 76800u) << "sox made no audio";
  std::vector<str> packets;
  for (size_t at = 0; at + 160 <= ulaw.size(); at += 160)
    packets.push_back(str(ulaw.data() + at, 160));
  media_ports[a].inband_dtmf = false;
  send(0, packets, 20);
  EXPECT_EQ(hangups, 0);
  trunk analog;
  analog.analog_trunk = true;
  srvtrunks[str("9")] = analog;
  call_ports[a].set_trunk("9");
  EXPECT_TRUE(media_ports[a].force_decode);
  send(0, packets, 20);
  EXPECT_GT(hangups, 0);
  call_ports[a].set_trunk(str());
  EXPECT_FALSE(media_ports[a].force_decode);
  media_busy_tone_hangup = nullptr;
}

// Towards a peer whose trunk wants RFC 4733 (its DTMF setting), keys heard in the audio leave as
// telephone events.
TEST_F(inband_path_test, keys_in_the_audio_become_events_towards_a_dtmf_trunk) {
  trunk provider;
  provider.dtmf = true;
  srvtrunks[str("8")] = provider;
  call_ports[b].set_trunk("8");
  ASSERT_TRUE(media_ports[b].dtmf_to_events);
  connect();
  update_passthrough(b);
  (void)drain(phone_b, 0);
  send(0, encode({"pcmu", 0, 20}, spandsp_keys("5", -10, 200, 200)), 20);
  int key_packets = 0, ends = 0, others = 0;
  for (str const& d : drain(phone_b)) {
    rtp_out const o = parse(d);
    if (o.pt() != 101) continue;
    ASSERT_EQ(o.payload.length(), 4);
    if (o.payload[0] == 5)
      key_packets++;
    else
      others++;
    if (o.payload[1] & 0x80) ends++;
  }
  EXPECT_GE(key_packets, 5);
  EXPECT_GE(ends, 1);
  EXPECT_EQ(others, 0);
}

#endif

TEST_F(inband_path_test, detectors_start_afresh_for_each_dialog) {
  media_port& p = media_ports[a];
  p.dtmf_state.classes[0] = p.dtmf_state.classes[1] = p.dtmf_state.classes[2] = '5';
  p.dtmf_state.fill = 77;
  p.tone_state.hangup_tone = true;
  store_setting(setting::tone_thres, "70");
  store_setting(setting::tone_repeat, "3");
  media_port_setup(a);
  EXPECT_EQ(inband_digit(a), '?');
  EXPECT_EQ(p.dtmf_state.fill, 0);
  EXPECT_FALSE(p.tone_state.hangup_detected());
  EXPECT_EQ(p.tone_state.silence_threshold, 70);
  EXPECT_EQ(p.tone_state.repeat_limit, 3);
  store_setting(setting::tone_thres, "50");
  store_setting(setting::tone_repeat, "5");
}

}  // namespace
