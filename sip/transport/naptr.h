// The route steps that start from a domain: "naptr" (a sip URI whose host is a name without a
// port), "naptrs" (the same for a sips URI) and "enum" (a telephone number turned into an
// ENUM domain). They look up the domain's NAPTR records (RFC 3403) and turn the records that
// offer SIP into SRV, A, AAAA and URI steps (RFC 3263 4.1); without NAPTR records they fall
// back to the domain's SRV names and its own addresses. An ENUM record (RFC 6116) may rewrite
// the Request-URI of the message.
//
// Runs inside the routing loop of sip/transport/dns_route.h, under srv_run_mutex.
#pragma once

#include "core/str.h"
#include "sip/transport/dns_route.h"

enum class naptr_mode { plain, secure, enum_lookup };

struct naptr_flags {
  bool s = false;  // the replacement is an SRV name
  bool a = false;  // the replacement is a host for address records
  bool u = false;  // the regexp gives a URI: the lookup ends there
  bool p = false;  // protocol-specific (not used by SIP)
};

// The letters S, A, U and P in either case; others are ignored.
naptr_flags parse_naptr_flags(str const& flags);
// True when a word of the service field (split at ':' and '+') is "sip" or "sips", any case.
bool naptr_service_is_sip(str const& service);

// The route steps of a NAPTR answer (one record per line: order, preference, flags, service,
// regexp, replacement), records taken in RFC 3403 order. In an ENUM lookup the first terminal
// U record rewrites context.request_uri, clears context.steps and ends the list. Called by the
// handler below; open for the fuzz target.
std::vector<str> naptr_answer_steps(route_context& context, naptr_mode mode, str const& answer);

// The handler of the three steps; true while the NAPTR query is outstanding. In secure mode
// only records that lead to TLS are used (RFC 3263 4.1: a SIPS URI must not fall back to an
// insecure transport).
bool route_step_naptr(route_context& context, str const step, naptr_mode mode);
