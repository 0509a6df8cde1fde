// The e-mail counters on the web status pages: {emailstat SENT FAILED LASTFAILED} writes the
// translated word SENT, the mails sent, FAILED and the failed attempts, and LASTFAILED when the
// last attempt failed. Web connection threads, pbx_mutex held.
#pragma once

#include "core/str.h"
#include "web/templates/template_request.h"

int command_emailstat(template_request& request, str const& command, str const& page);
// Registers the command with the template processor (start-up).
void mail_status_register();
