// Start-up wiring of the external-call folder into call control.
#pragma once

// Fills call control's entries for CO lines, dialable numbers and external calls, and tells call
// control's CO-line watchers when a seizure expires. Called once at start-up, before the worker threads run.
void extcall_register();
