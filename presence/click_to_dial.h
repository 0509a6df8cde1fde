// Click-to-dial links: links to the web pages "remote_call.htm" (any user, named in the link) and
// "pac_remote_call.htm" (the logged-in user's own pages) that first call the user's phone and
// then connect it to the number. Address books and e-mails carry them.
//
// Control half only, with pbx_mutex held.
#pragma once

#include "core/str.h"

// The base URL of the web interface: setting `c2d_root` when set (also "-", which asks for
// relative links); otherwise the scheme of `pref_http_scheme` ("" or "https": https when an
// HTTPS socket listens, else http; other texts as written) and the address under which the
// internet reaches us, with the web port unless it is the scheme's default.
str pbx_web_url();
// "pac_remote_call.htm?dest=N" for a personal link, else "<base>/remote_call.htm?user=U&dest=N"
// ("remote_call.htm?..." when the base is "-"), with U the account's alias@domain; both
// URL-encoded (a blank "+", "+" "%2b").
str click_to_dial_link(int account, str const& number, bool personal);

// Whether an HTTPS socket of the web server listens. Filled at start-up. Null: none does.
extern bool (*web_https_listening)();
