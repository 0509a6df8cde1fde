// The journal of connected dialogs ("dialogs.journal" in the working directory): each call port
// whose dialog is answered leaves what a BYE of that dialog needs (Call-ID and tags, both
// name-addrs, route set and remote target, outbound proxy, socket), and takes it back when the
// port is released. After a crash the next start ends every dialog left there with a BYE, so
// that no phone stays in a call that no longer exists (its own BYE would get 481).
//
// One slot per port (slot_journal): a put when the dialog connects and a release when the port
// is freed, each a copy into a shared mapping, no system call.
//
// Server half only, with srv_run_mutex held.
#pragma once

#include "callport/call_port.h"
#include "core/str.h"

// Opens the journal (start-up, before the SIP threads run). False when it cannot (logged).
bool open_dialog_journal(str const& file_name = str("dialogs.journal"));
void close_dialog_journal();

// The port's dialog is answered (or its remote target changed): journal it anew.
void journal_dialog_connected(call_port& port);
// The port is released.
void journal_dialog_released(call_port& port);
// Dialogs in the journal now.
int journalled_dialogs();

// Start-up, once the SIP sockets are open: every dialog the previous process left gets a BYE
// from a call port set up for it (the port is released when the BYE is answered or times out)
// and leaves the journal. Returns the BYEs sent.
int end_journalled_dialogs();

// The journal text of a port's dialog, and the port it sets up again; for the tests.
[[nodiscard]] str dialog_journal_text(call_port const& port);
[[nodiscard]] bool restore_journalled_dialog(str const& text, call_port& port, str& call_id);
