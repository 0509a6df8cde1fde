// The media engine as an RTP relay under load, for bench/rtp_relay_load.sh: N calls of two
// connected legs, each leg's far side on loopback, driven by the media thread's own loop (the
// one the daemon runs) on the calling thread. Stream i enters leg A_i from SRC and leaves leg
// B_i towards SINK; every call carries two such streams (one per direction).
//
// usage: bench_rtp_relay CALLS SRC_PORT SINK_PORT PORTS_FILE [transcode]
// Writes the ports the sender must use (one per stream) to PORTS_FILE, then relays until
// killed. "transcode" answers every leg in PCMA, so each packet is decoded and encoded.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "callport/call_port_table.h"
#include "codecs/codec_registry.h"
#include "core/lock.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "core/time_value.h"
#include "media/media_port.h"
#include "media/media_thread.h"
#include "media/passthrough.h"
#include "media/rtp_send.h"
#include "net/network_config.h"
#include "sip/transport/server_lock.h"

namespace {

str loopback() { return str(char(127), char(0), char(0), char(1)); }

// A leg whose far side sends PCMU; with `transcode` it is answered in PCMA, so that every
// packet is decoded and encoded again on its way through.
int make_leg(std::string const& call_id, int far_port, bool transcode) {
  int i = alloc_call_port(str(call_id.c_str()), "t");
  if (i < 0) return -1;
  setup_call_port(i);
  media_port& p = media_ports[i];
  p.remote_codecs.add(0, codec_ulaw);
  if (transcode) p.remote_codecs.add(8, codec_alaw);
  p.remote_codecs.add(101, codec_dtmf);
  p.send_codec = transcode ? codec_alaw : codec_ulaw;
  p.local_key.clear();
  (void)p.rtp4.set_receive_buffer(1 << 20);
  (void)set_remote_media(i, ip_port(loopback(), far_port));
  return i;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s CALLS SRC_PORT SINK_PORT PORTS_FILE [transcode]\n", argv[0]);
    return 2;
  }
  int calls = std::atoi(argv[1]);
  int sink = std::atoi(argv[3]);
  bool transcode = argc > 5 && std::string(argv[5]) == "transcode";
  if (calls < 1 || calls > 2048) return 2;
  rtimestamp_init_clock();
  init_codecs("0 8 3 2 9 18");
  media_register();
  system_ipv4 = true;
  system_ipv6 = false;
  store_setting(setting::port_begin, "40000");
  store_setting(setting::port_end, "59999");
  store_setting(setting::port_bind4, "127.0.0.1");
  store_setting(setting::allow_pass_through, transcode ? "false" : "true");
  store_setting(setting::packet_size, "20");
  FILE* out = std::fopen(argv[4], "w");
  if (!out) return 1;
  single_threaded = 0;
  srv_run_mutex.lock();
  // A call is two connected legs, and both directions carry a stream: the sender reaches
  // both legs' ports, and each leg sends what the other heard to the sink (the far sides' SDP
  // address; symmetric RTP is off so that the sender's one source port is not followed).
  store_setting(setting::symmetrical_rtp, "false");
  for (int c = 0; c < calls; c++) {
    int a = make_leg("load-a-" + std::to_string(c), sink, transcode);
    int b = make_leg("load-b-" + std::to_string(c), sink, transcode);
    if (a < 0 || b < 0) return 1;
    connect_media(a, {call_ports[b].key});
    connect_media(b, {call_ports[a].key});
    update_passthrough(a);
    update_passthrough(b);
    start_rtp(a);
    start_rtp(b);
    std::fprintf(out, "%d\n%d\n", media_ports[a].rtp4.local_port(),
                 media_ports[b].rtp4.local_port());
  }
  std::fclose(out);
  std::fprintf(stderr, "relaying %d streams (%s)\n", 2 * calls,
               transcode ? "PCMU to PCMA" : "pass-through");
  srv_run_mutex.unlock();
  run_rtp_thread();
}
