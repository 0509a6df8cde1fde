#include "media/inband.h"

#include "callport/call_port_media_hooks.h"
#include "callport/call_port_table.h"
#include "codecs/codec_registry.h"
#include "core/setting_values.h"
#include "media/media_port.h"
#include "media/rtp_receive.h"

namespace {

bool valid(int index) { return index >= 0 && index < media_port_count; }

}  // namespace

void reset_inband_detectors(int index) {
  if (!valid(index)) return;
  media_port& port = media_ports[index];
  port.dtmf_state.reset();
  port.tone_state.reset();
  port.tone_state.set_parameters(get_setting_int(setting::tone_thres),
                                 get_setting_int(setting::tone_repeat));
}

str inband_detect(int index, str const& audio) {
  if (!valid(index)) return str();
  dtmf_detector& detector = media_ports[index].dtmf_state;
  detector.detect(audio);
  return detector.take_digits();
}

char inband_digit(int index) {
  if (!valid(index)) return '?';
  return media_ports[index].dtmf_state.current_digit();
}

bool inband_tone_detect(int index, str const& audio) {
  if (!valid(index)) return false;
  tone_detector& detector = media_ports[index].tone_state;
  detector.detect(audio);
  return detector.hangup_detected();
}

bool inband_heard(int index) {
  if (!valid(index)) return false;
  media_port& port = media_ports[index];
  if (port.analyse_dtmf || port.fax_detection) return true;
  bool info = port.remote_codecs.get_payload_type(codec_dtmf) < 0;
  for (int peer : port.connected) {
    if (!valid(peer) || call_ports[peer].is_free()) continue;
    if (media_ports[peer].dtmf_to_events) return true;
    if (info && call_ports[peer].peer_allows_telephone_event) return true;
  }
  if (port.dtmf_state.fill != 0 || port.dtmf_state.classes[2] != '?') port.dtmf_state.reset();
  return false;
}

void relay_dtmf(int index, int code) {
  if (!valid(index) || code < 0 || code > 16) return;
  media_port const& port = media_ports[index];
  if (port.remote_codecs.get_payload_type(codec_dtmf) >= 0) return;
  for (int peer : port.connected) {
    if (!valid(peer) || call_ports[peer].is_free()) continue;
    if (call_ports[peer].peer_allows_telephone_event) call_ports[peer].send_info_dtmf(code);
  }
}

void inband_register() {
  media_inband_detect = inband_detect;
  media_inband_digit = inband_digit;
  media_tone_detect = inband_tone_detect;
  call_port_media.relay_dtmf = relay_dtmf;
}
