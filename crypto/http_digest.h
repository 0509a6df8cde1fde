// The request-digest of HTTP digest access authentication (RFC 2617 3.2.2.1; the RFC 2069
// form when no qop is used), MD5 only, as SIP digest authentication uses it on both sides.
//
// Any thread. Each thread keeps the HA2 of the last method and URI it was given (public
// values only), since a registrar's requests keep naming the same ones.
#pragma once

#include "core/str.h"

// Returns the 32 lower-case hex digits of the response. Every argument is hashed byte for byte
// as passed (no unquoting, case change or trimming). qop is only tested for being empty: with
// a qop the digest covers HA1:nonce:nc:cnonce:qop:HA2, without one HA1:nonce:HA2 (nc and
// cnonce then play no part). HA2 never covers a body, so "auth-int" is hashed like "auth".
[[nodiscard]] str compute_digest_response(str const& nonce, str const& user, str const& realm,
                                          str const& password, str const& method, str const& uri,
                                          str const& qop, str const& nc, str const& cnonce);
