// libFuzzer target: datagrams at the RTP and RTCP sockets of a call leg that is connected to a
// second one. The first byte chooses the socket (RTP or RTCP), plain RTP or SRTP with an
// 80- or 32-bit tag, whether the peer passes through or transcodes, the peer's codec, whether a
// send batch and an RTCP report run afterwards and whether the leg listens for keys and tones
// in the audio; the rest is the datagram, header and all. The legs keep their state from input
// to input, so lock-on, SSRC changes, sequence extension, the jitter streams, the detectors and
// the event relay all see long runs; every 500 inputs they start afresh.
#include <cstddef>
#include <cstdint>

#include "bus/bus.h"
#include "callport/call_port_table.h"
#include "codecs/codec_registry.h"
#include "core/setting_values.h"
#include "media/media_port.h"
#include "media/media_settings.h"
#include "media/passthrough.h"
#include "media/rtcp.h"
#include "media/rtp_receive.h"
#include "media/rtp_send.h"
#include "net/network_config.h"

namespace {

int leg_a = -1, leg_b = -1;
ip_port far_end(str(char(127), char(0), char(0), char(1)), 9);  // discard port

void fresh_legs() {
  while (!call_port_index2.empty()) free_call_port(call_port_index2.begin()->second);
  leg_a = alloc_call_port("fuzz-a", "t");
  leg_b = alloc_call_port("fuzz-b", "t");
  setup_call_port(leg_a);
  setup_call_port(leg_b);
  for (int i : {leg_a, leg_b}) {
    media_port& p = media_ports[i];
    p.remote_codecs.add(0, codec_ulaw);
    p.remote_codecs.add(3, codec_gsm);
    p.remote_codecs.add(8, codec_alaw);
    p.remote_codecs.add(9, codec_g722);
    p.remote_codecs.add(2, codec_g726);
    p.remote_codecs.add(101, codec_dtmf);
    p.send_codec = codec_ulaw;
    (void)set_remote_media(i, far_end);
  }
  connect_media(leg_a, {call_ports[leg_b].key});
  connect_media(leg_b, {call_ports[leg_a].key});
  start_rtp(leg_b);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static bool ready = [] {
    init_codecs("0 8 3 2 9 18");
    media_register();
    system_ipv4 = true;
    system_ipv6 = false;
    store_setting(setting::port_begin, "41000");
    store_setting(setting::port_end, "41999");
    store_setting(setting::port_bind4, "127.0.0.1");
    store_setting(setting::symmetrical_rtp, "true");
    return true;
  }();
  (void)ready;
  static unsigned runs = 0;
  if (runs++ % 500 == 0) fresh_legs();
  if (size < 1) return 0;
  uint8_t control = data[0];
  str datagram(data + 1, int(size - 1));
  media_port& a = media_ports[leg_a];
  media_port& b = media_ports[leg_b];
  if (control & 2) {
    if (a.remote_key.is_empty()) a.remote_key = str("0123456789abcdef0123456789abcd");
    a.crypto_suite = control & 4 ? "AES_CM_128_HMAC_SHA1_80" : "AES_CM_128_HMAC_SHA1_32";
  } else {
    a.remote_key.clear();
  }
  static int const codecs[4] = {1, 2, 3, 4};
  b.send_codec = codecs[(control >> 3) & 3] == 1 ? codec_ulaw
                 : codecs[(control >> 3) & 3] == 2 ? codec_alaw
                 : codecs[(control >> 3) & 3] == 3 ? codec_gsm
                                                  : codec_g722;
  // The leg looks into the audio: in-band keys and fax tone, the hangup tone of an analog
  // trunk, and keys turned into events towards a peer whose trunk wants them.
  bool listening = (control & 0x80) != 0;
  a.inband_dtmf = a.fax_detection = a.force_decode = a.analyse_dtmf = listening;
  b.dtmf_to_events = listening;
  if (listening) a.rx_event_pt = -1;
  if (control & 0x20)
    update_passthrough(leg_b);
  else
    b.passthrough = 0;
  note_batch_port(leg_b);
  rtimestamp arrival = rtimestamp::from_ms(1000000 + int64_t(runs) * 7);
  if (control & 1)
    receive_rtcp(leg_a, datagram, far_end, arrival);
  else
    receive_rtp(leg_a, datagram, far_end, arrival);
  // With the batch: the report the leg would send next, and its jitter report, from whatever
  // state it reached.
  if (control & 0x40) {
    next_rtp_batch();
    send_rtcp_sr(leg_a);
    report_jitter(leg_a);
  }
  ctrl_queue_mutex.lock();
  ctrl_queue.clear();
  ctrl_queue_network_waiting = 0;
  ctrl_queue_mutex.unlock();
  return 0;
}
