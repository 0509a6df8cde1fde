// Admission of new incoming INVITEs by setting `max_udp_invite` (at most that many a second;
// 0: no limit), shared fairly among the sources that send them.
//
// Registered phones and trunks (a registration from that address and port, or a trunk's
// address) are held to max_udp_invite of their own admissions a second: what unknown senders
// take cannot starve them. Sources nobody knows are held to max_udp_invite of all admissions,
// and while k of them send, each to limit / k a second (rounded up). An INVITE whose caller never proves
// itself (it was challenged and never answered with valid credentials, or it named no account:
// 404, 484, 604) counts against its source only: it gives its place in the budget back to the
// others, stays on its own source's account for invite_strike_seconds, and is reported to the
// access list as a failed authentication (unknown sources only: a trunk passes on its callers'
// wrong numbers), so that a source that keeps calling numbers that do not exist is blacklisted
// like one that guesses passwords.
//
// Server half only, with srv_run_mutex held.
#pragma once

#include <cstdint>

#include "core/str.h"
#include "core/time_value.h"
#include "net/ip_port.h"

class call_port;

constexpr int invite_strike_seconds = 1;

// True when the new INVITE from `source` is to be refused (logged). Admitted: the port that
// takes the call is to be marked with invite_budget_admitted.
[[nodiscard]] bool invite_budget_exceeded(ip_port const& source);
// Marks the port as admitted by the budget now (its caller's source and the time).
void invite_budget_admitted(call_port& port, ip_port const& source);
// The port is released: an unproven caller counts against its source (see above).
void invite_budget_port_released(call_port const& port);
// Whether requests from `source` come from a registration or a trunk.
[[nodiscard]] bool invite_source_is_known(ip_port const& source);
// Sources with an account in the budget (statistics, tests).
[[nodiscard]] int invite_budget_sources();
// Forgets everything (tests, a reset of the server half).
void reset_invite_budget();
