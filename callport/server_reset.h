// The bus command Reset: the server half back to empty after a configuration restore, before
// the control half sets it up again. Every call port is ended towards its peer and freed (each
// reports DialogEND), and every registration, trunk, outgoing and remembered transaction,
// unreachable-destination mark, CSeq record and cached TLS session is dropped. SIP connections
// are closed, not erased: each connection's own thread sees its stream end and removes its
// entry, so no thread is left using a record that is gone. The settings, listening sockets,
// codec list and PUBLISH state stay.
//
// Called by the server drain on the SIP timer thread with srv_run_mutex held; takes
// tls_sessions_mutex (a leaf) for the session cache.
#pragma once

#include "core/str.h"

// The handler of Reset; the body is not read.
void soap_reset(str const& body);
