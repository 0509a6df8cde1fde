// The media half of the call ports, as the dialog half reaches it.
//
// The media engine keeps each port's media state (sockets, codecs, player, recordings,
// conference, SRTP) in its own table under the port's index and sits above the call ports, so
// the dialog side calls it through these pointers, registered once at start-up before the SIP
// threads run. Each may be null: the comment says what happens then. All are called with
// srv_run_mutex held.
#pragma once

#include <cstdint>
#include <vector>

#include "core/str.h"
#include "net/ip_port.h"

struct call_port_media_hooks {
  // A port was set up under its key: open its media sockets, take the media set-up values.
  // Null: the port has no media.
  void (*setup)(int index) = nullptr;
  // A port is being released: end the ports that monitor it, cut its media links in both
  // directions, close its sockets, cancel its timers and reset the media half. Null: nothing.
  void (*release)(int index) = nullptr;
  // The sampled load of the media thread in percent, 0 to 100. Null: 0.
  int (*media_load)() = nullptr;

  // ---- Sending and links (the dialog side and the bus handlers call these) ----
  // Starts the port's media after an answer or a connection, or when its destination or peers
  // changed: RTCP, the SRTP send context, the 10 ms send batch. Null: nothing is sent.
  void (*start_rtp)(int index) = nullptr;
  // Decides again whether the port relays its one peer's packets unchanged (after a change of
  // its play list, recordings, listeners, hold state or links). Null: nothing.
  void (*update_passthrough)(int index) = nullptr;
  // The remote SDP names this audio address and port (0.0.0.0 on hold): the port takes it and
  // chooses where it sends. False when no usable destination is known. Null: false.
  bool (*set_remote_media)(int index, ip_port const& address) = nullptr;
  // The remote SDP's direction put the call on hold (recvonly, sendonly, inactive) or took it
  // off; also decides pass-through again. Null: nothing.
  void (*set_on_hold)(int index, bool on_hold) = nullptr;
  // The connected set of the port becomes the ports of these keys (ConnectCalls); streams are
  // attached and detached to match. Null: nothing.
  void (*connect_media)(int index, std::vector<str> const& keys) = nullptr;
  // The port of `key` also hears, respectively no longer hears, this port (ChangeRTPDest).
  void (*add_media_peer)(int index, str const& key) = nullptr;
  void (*remove_media_peer)(int index, str const& key) = nullptr;

  // ---- What the dialog of a port asks of its media (in-dialog requests, state codes) ----
  // Each null hook does nothing (a query answers as noted).
  // (Re)arms the port's RTP timeout: when no media arrives for `seconds` the port is ended.
  void (*set_rtp_timeout)(int index, int seconds) = nullptr;
  void (*send_rtcp_bye)(int index, str const& reason) = nullptr;
  // Posts the port's jitter statistics (JitterReport).
  void (*report_jitter)(int index) = nullptr;
  // A digit received by SIP INFO (event code 0..16): played to the connected ports.
  void (*relay_dtmf)(int index, int code) = nullptr;
  // An advice-of-charge text received by INFO, passed to every connected port.
  void (*send_aoc_to_peers)(int index, str const& aoc) = nullptr;
  // The media has started flowing (early media sent, or more than 50 packets). Null: false.
  bool (*media_flowing)(int index) = nullptr;
  // Milliseconds since RTCP last arrived on the port; -1 when none ever did. Null: -1.
  int64_t (*ms_since_rtcp)(int index) = nullptr;

  // ---- Media commands of the control half ----
  void (*set_play_files)(int index, str const& play_list) = nullptr;
  void (*set_play_loop)(int index, bool loop) = nullptr;
  void (*set_play_alert)(int index, bool alert) = nullptr;
  void (*set_play_speed)(int index, int speed) = nullptr;
  void (*set_analyse_dtmf)(int index, bool analyse) = nullptr;
  void (*set_fax_detection)(int index, bool detect) = nullptr;
  void (*set_conference)(int index, int conference) = nullptr;
  void (*set_codecs)(int index, str const& codecs, bool lock) = nullptr;
  void (*set_secure)(int index, bool secure) = nullptr;
  void (*set_connected_port)(int index, int peer) = nullptr;
  void (*update_connected_port)(int index) = nullptr;
  void (*add_listener)(int index, str const& key) = nullptr;
  void (*remove_listener)(int index, str const& key) = nullptr;
  void (*set_moh_source)(int index, str const& source) = nullptr;
  void (*set_moh_volume)(int index, int volume) = nullptr;
  void (*set_moh_delta)(int index, int delta) = nullptr;
  void (*set_moh_destination)(int index, int volume) = nullptr;
  // Starts (non-empty file) or stops the recording `id`: GSM WAV when `compress`, else PCM,
  // at most `seconds` long.
  void (*set_recording)(int index, str const& id, str const& file, bool compress,
                        int seconds) = nullptr;
  void (*rename_recording)(int index, str const& id, str const& file) = nullptr;
  void (*clear_recordings)(int index) = nullptr;
  // The audio file thread deletes the file.
  void (*delete_audio_file)(str const& path) = nullptr;
  // Appends an announcement to conference `number`; false when no such conference exists.
  bool (*conference_announcement)(int number, str const& file) = nullptr;
  void (*set_dialog_timeout)(int index, int ms, str const& name, str const& argument) = nullptr;
  void (*cancel_dialog_timeout)(int index, str const& name) = nullptr;
  void (*clear_dialog_timeouts)(int index) = nullptr;
  // Port `to` takes over the play list, flags, music on hold, recordings, conference and
  // dialog timeouts of port `from`.
  void (*copy_media_state)(int to, int from) = nullptr;
  // Media-only ports (multicast paging): fixed destination and codec, plain RTP.
  void (*set_media_destination)(int index, ip_port const& destination) = nullptr;
  void (*set_fixed_codec)(int index, int codec) = nullptr;
  void (*clear_srtp_keys)(int index) = nullptr;
  void (*set_fixed_destination_mode)(int index) = nullptr;
};
// Filled by media_register at start-up, before the SIP threads run; read-only afterwards.
extern call_port_media_hooks call_port_media;
