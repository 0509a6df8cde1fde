// The TLS client of the HTTP client's https requests (net/http_client.h calls it through
// http_client_tls, since the net library cannot include crypto).
#pragma once

// Fills http_client_tls with client-role TLS states that check the server's certificate chain
// against the trusted roots and its name against the URL's host; a server the roots do not
// know is refused. Called at start-up before the HTTP client thread starts.
void http_client_tls_register();
