// The part of a web request that page templates read and write: the reply text being built,
// the reply status, the output switch and the request's web session.
//
// The web server's request (web/server/http_request.h) is a template_request: it derives from
// this struct, so the template processor and the commands of the lower folders reach it without
// knowing the web server, and the web server's own commands (registered at start-up) turn it
// back into its request. Used on the web connection thread with pbx_mutex held.
#pragma once

#include "core/str.h"
#include "store/web_session.h"

struct template_request {
  // The reply text being built; template commands append to its end.
  str output;
  // 200 while a page is built normally; any other value ends template processing at once.
  int status = 200;
  // Template text and command output are produced only while this is 0; the control commands
  // raise and lower it, and a value below 0 suppresses output just as one above 0 does.
  int output_suppressed = 0;
  // The request's web session, or null. Kept by the web server whenever it binds or drops one.
  web_session* page_session = nullptr;
  // Files being included by the `file` command right now, and files included since the page's
  // outermost template began (both bound templates that include themselves).
  int include_depth = 0;
  int include_count = 0;
};
