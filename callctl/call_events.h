// Reports of the server half about a running leg: hold and resume (re-INVITE with a new media
// direction), keys (RFC 4733, INFO or in-band, already reduced to one key per report), named
// dialog timers that ran out, and the end of a leg's play list. Hold is handled here (call state,
// hold time, music on hold); keys first serve the confirmation key and the in-call recording
// codes; the charging timer and the park reminder are served here; everything else goes to the
// call application that owns the call (call_apps).
//
// Control half only, with pbx_mutex held; called by the control-side bus handlers.
#pragma once

#include "core/str.h"

// DialogHold: `state` is the media direction the far end asked for; "sendonly", "recvonly" and
// "inactive" hold, anything else resumes.
void handle_dialog_hold(str const& key, str const& state);
// DialogDTMF: one key character.
void handle_dialog_dtmf(str const& key, str const& dtmf);
// DialogTimoutReport: the timer's name and its argument.
void handle_dialog_timeout(str const& key, str const& name, str const& argument);
// DialogEOF: the play list of the leg came to its end.
void handle_dialog_eof(str const& key);
