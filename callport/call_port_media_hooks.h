// The media half of the call ports, as the dialog half reaches it.
//
// The media engine keeps each port's media state (sockets, codecs, player, recordings,
// conference, SRTP) in its own table under the port's index and sits above the call ports, so
// the dialog side calls it through these pointers, registered once at start-up before the SIP
// threads run. Each may be null: the comment says what happens then. All are called with
// srv_run_mutex held.
#pragma once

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
};
extern call_port_media_hooks call_port_media;
