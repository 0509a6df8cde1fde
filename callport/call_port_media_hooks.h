// The media half of the call ports, as the dialog half reaches it.
//
// The media engine keeps each port's media state (sockets, codecs, player, recordings,
// conference, SRTP) in its own table under the port's index and sits above the call ports, so
// the dialog side calls it through these pointers, registered once at start-up before the SIP
// threads run. Each may be null: the comment says what happens then. All are called with
// srv_run_mutex held.
#pragma once

#include "core/str.h"

struct call_port_media_hooks {
  // A port was set up under its key: open its media sockets, take the media set-up values.
  // Null: the port has no media.
  void (*setup)(int index) = nullptr;
  // A port is being released: end the ports that monitor it, cut its media links in both
  // directions, close its sockets, cancel its timers and reset the media half. Null: nothing.
  void (*release)(int index) = nullptr;
  // The sampled load of the media thread in percent, 0 to 100. Null: 0.
  int (*media_load)() = nullptr;
};
extern call_port_media_hooks call_port_media;
