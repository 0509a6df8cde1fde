// libFuzzer target: a far SDP read by a call port (codecs, ptime, keys, hold), our answer
// written from it, and the same SDP relayed to a connected port (SDP pass-through).
#include <cstddef>
#include <cstdint>

#include "callport/call_port_sdp.h"
#include "callport/call_port_table.h"
#include "codecs/codec_registry.h"
#include "media/media_port.h"
#include "media/sdp_media.h"
#include "sip/transport/pending_packet.h"
#include "sip/transport/transport_hooks.h"
#include "sip/transport/transport_steps.h"

namespace {

int relay_port(int, int line, ip_port const&) { return 40000 + 2 * line; }

// Both ports outlive an input, so codecs, keys or offer state left by the last one would make a
// crash depend on earlier inputs. Connections are not touched here; the caller resets them.
void fresh(int index) {
  media_port& m = media_ports[index];
  m.offer_state = 0;
  m.remote_codecs.clear();
  m.offer_codecs.clear();
  m.codecs.assign({codec_ulaw, codec_alaw, codec_g729, codec_dtmf});
  m.local_sdp.reset();
  m.local_sdp.media_lines.emplace_back();
  m.local_sdp.media_lines.back().media = m_line::m_audio;
  m.local_sdp.media_lines.back().port = "30000";
  m.local_sdp.media_lines.back().profile = m_line::m_rtp_avp;
  m.remote_sdp.reset();
  m.local_key = str("0123456789abcdef0123456789abcd");
  m.remote_key = str();
  m.ptime = str();
  m.send_codec = -1;
  call_ports[index].passthrough_sdp_mode = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size) {
  static int a = -1, b = -1;
  // Runs until a holds a port index; later inputs reuse the same two ports.
  if (a < 0) {
    route_pending_packet_hook = [](int) {};
    init_codecs("0 8 3 2 9 18");
    sdp_media_register();
    call_port_sdp_media.passthrough_port = relay_port;
    a = alloc_call_port("fuzz-a", "t");
    b = alloc_call_port("fuzz-b", "t");
    setup_call_port(a);
    setup_call_port(b);
  }
  if (size == 0) return 0;
  // The low two bits of the first byte are switches: 3 gives keys and a connected pair, 0 neither.
  // A one-byte input leaves an empty SDP.
  bool keys = data[0] & 1;
  bool connected = data[0] & 2;
  str text(data + 1, int(size - 1));
  fresh(a);
  fresh(b);
  // Unlink both sides first, since the previous input may have connected them.
  media_ports[a].connected.clear();
  media_ports[b].connected.clear();
  if (connected) {
    media_ports[a].connected.insert(b);
    media_ports[b].connected.insert(a);
  }
  sdp_session sdp(text);
  call_port& port = call_ports[a];
  (void)port.take_remote_sdp(sdp, keys);
  shared_codecs(a);
  write_sdp_media(a);
  port.choose_send_codec();
  (void)media_ports[a].local_sdp.to_text(true);
  (void)port.passthrough_sdp().to_text(false);
  (void)port.take_remote_sdp(sdp, keys);  // the same SDP again, as in a re-INVITE
  // The ports stay allocated for the next input.
  reset_transport_tables();
  dialog_cseqs.clear();
  return 0;
}
