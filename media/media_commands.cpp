// The small media commands of the control half and the queries of the dialog side, filled
// into callport/call_port_media_hooks.h at start-up. Each runs with srv_run_mutex held.
#include "media/media_commands.h"

#include "callport/call_port_media_hooks.h"
#include "callport/call_port_table.h"
#include "codecs/codec_registry.h"
#include "media/audio_files.h"
#include "media/media_thread.h"
#include "media/media_port.h"
#include "media/passthrough.h"
#include "media/sdp_media.h"

namespace {

bool valid(int index) { return index >= 0 && index < media_port_count; }

void set_analyse_dtmf(int index, bool on) {
  if (valid(index)) media_ports[index].analyse_dtmf = on;
}

void set_fax_detection(int index, bool on) {
  if (valid(index)) media_ports[index].fax_detection = on;
}

// Media flows once the port has heard its remote (or played early media), or after 50 packets
// of its own.
bool media_flowing(int index) {
  if (!valid(index)) return false;
  media_port const& port = media_ports[index];
  return port.rx_packets > 0 || port.tx_packets > 50;
}

int64_t ms_since_rtcp(int index) {
  if (!valid(index) || media_ports[index].last_rtcp_time.is_zero()) return -1;
  return rtimestamp::ms_since(rtimestamp::current(), media_ports[index].last_rtcp_time);
}

void clear_srtp_keys(int index) {
  if (!valid(index)) return;
  media_ports[index].local_key.clear();
  media_ports[index].remote_key.clear();
}

// ---- Media-only ports (multicast paging): a fixed destination and codec, plain RTP ----------

void set_media_destination(int index, ip_port const& destination) {
  if (!valid(index)) return;
  media_ports[index].remote_media = destination;
  (void)set_rtp_destination(index);
}

// The codec of a static payload type (-1: none, and nothing is sent).
void set_fixed_codec(int index, int codec) {
  if (!valid(index)) return;
  media_port& port = media_ports[index];
  port.send_codec = codec;
  port.remote_codecs.clear();
  int payload_type = local_codec_maping.get_payload_type(codec);
  if (codec >= 0 && payload_type >= 0) port.remote_codecs.add(payload_type, codec);
  port.codecs.clear();
  if (codec >= 0) port.codecs.push_back(codec);
}

// The port only sends, through the multicast sockets: its own sockets are closed, so nothing
// that arrives on them can be taken for its remote's media.
void set_fixed_destination_mode(int index) {
  if (!valid(index)) return;
  media_port& port = media_ports[index];
  port.multicast_mode = true;
  port.send_ipv4 = port.send_ipv6 = false;
  port.rtp4.close();
  port.rtcp4.close();
  port.rtp6.close();
  port.rtcp6.close();
  port.rtp_port = 0;
  media_port_sockets_changed(index);
}

}  // namespace

void media_commands_register() {
  call_port_media.set_media_destination = set_media_destination;
  call_port_media.set_fixed_codec = set_fixed_codec;
  call_port_media.set_fixed_destination_mode = set_fixed_destination_mode;
  call_port_media.set_codecs = set_codecs;
  call_port_media.set_secure = set_secure;
  call_port_media.set_connected_port = set_connected_port;
  call_port_media.update_connected_port = update_connected_port;
  call_port_media.set_analyse_dtmf = set_analyse_dtmf;
  call_port_media.set_fax_detection = set_fax_detection;
  call_port_media.media_flowing = media_flowing;
  call_port_media.ms_since_rtcp = ms_since_rtcp;
  call_port_media.clear_srtp_keys = clear_srtp_keys;
  call_port_media.delete_audio_file = queue_audio_delete;
}
