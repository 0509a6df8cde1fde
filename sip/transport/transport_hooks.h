// Services the SIP transport calls in other parts of the server half.
//
// The call ports, the registrar and trunks sit above the transport; the transport reaches them
// only through these plain function pointers, each registered once at start-up before the SIP
// threads run and only read afterwards (no lock). Every hook may be null: the comment says what
// the transport does then.
// Every hook is called with srv_run_mutex held.
#pragma once

#include <vector>

#include "core/lock.h"
#include "core/str.h"
#include "net/ip_port.h"
#include "net/tcp_socket.h"
#include "sip/syntax/sip_message.h"
#include "sip/syntax/transport_type.h"

// ---- Call-port dispatch --------------------------------------------------------------------

// A received request, with the text it was parsed from. Null: the request is dropped.
extern void (*travel_forward_hook)(sip_message& message, str const& text);
// A received response, or a local failure response (`local_response` set) for a request the
// transport gave up on. Null: dropped.
extern void (*travel_backward_hook)(sip_message& message);
// The call port keyed by Call-ID and tag; -1 when none. Null: -1.
extern int (*find_call_port_hook)(str const& call_id, str const& tag);
// True when a binding of the registrar has this Call-ID. A backlog of the UDP queue refuses new
// requests but takes a REGISTER of a known Call-ID (a refresh, or the answer to a challenge
// already sent): refusing it would waste the work done for the binding, and the phone would
// start over. Null: none is known.
extern bool (*registration_known_hook)(str const& call_id);
// A 2xx we sent to an INVITE whose ACK never came before its repetitions ran out (RFC 3261
// 13.3.1.4): the dialog can never be confirmed. Null: nothing more happens.
extern void (*unacknowledged_answer_hook)(sip_message const& answer);

// True when requests from the source come from nobody the exchange knows (no registration, no
// trunk); such requests count toward automatic blacklisting. Null: nothing is counted here (the
// registrar still reports failed authentications).
extern bool (*unknown_source_hook)(ip_port const& source);

// Around each pass of the SIP thread over what one wait found (the datagrams read, the due
// timers): the bus holds back the wake-ups its posts owe until the pass ends, so that the
// requests of one read wake the other half once instead of once each. The begin is called with
// srv_run_mutex held, the end once the thread has released it (before it waits again), so that
// a thread it wakes does not find the lock taken. Null: nothing is held.
extern void (*sip_pass_begin_hook)();
extern void (*sip_pass_end_hook)();
// Before each wait of the socket thread, after sip_pass_end_hook, with srv_run_mutex released:
// the longest that wait may last in ms (-1: no limit), for events that the bus lets wait for
// the next drain of the other half instead of waking it for them alone. `limit_reached` is true
// when the wait before ended by that limit, and once more as the thread ends: the bus then
// hands on what waited. Null: the waits are not limited.
extern int (*sip_wait_limit_hook)(bool limit_reached);

// True while a dialog of a call port uses the stream connection with this key (its requests
// came over it). Such a connection never gives way to a new one when the table is full. Null:
// no connection carries a dialog.
extern bool (*connection_in_dialog_hook)(str const& key);

// ---- Registrar and trunks ------------------------------------------------------------------

// Adds an Authorization (or Proxy-Authorization) header answering the challenge to `request`;
// false when it cannot. Null: `answer_challenge_digest` below.
extern bool (*answer_challenge_hook)(sip_message const& challenge, sip_message& request,
                                     std::vector<str> const& www_authenticate,
                                     std::vector<str> const& proxy_authenticate, str const& user,
                                     str const& password, int port_index);
// Address discovery of a trunk (the DISCOVER pseudo-request). Null: nothing happens.
extern void (*add_to_trusted_hook)(str const& trunk, transport_type transport,
                                   ip_port const& address);
extern void (*finish_trusted_address_hook)(str const& trunk);
// A STUN datagram received on a SIP UDP socket, offered to the trunks (each compares the
// transaction id with its last request). Null: the datagram is dropped.
extern void (*trunk_stun_hook)(str const& datagram, ip_port const& source);

// The stand-in for the registrar's challenge answer: an MD5 digest (RFC 2617, qop "auth" when
// offered) from the first WWW-Authenticate value, else the first Proxy-Authenticate value, for
// the request's method and Request-URI. False when neither holds a usable digest challenge.
[[nodiscard]] bool answer_challenge_digest(sip_message const& challenge, sip_message& request,
                                           std::vector<str> const& www_authenticate,
                                           std::vector<str> const& proxy_authenticate,
                                           str const& user, str const& password, int port_index);
// The hook, or the stand-in when none is registered.
[[nodiscard]] bool answer_challenge(sip_message const& challenge, sip_message& request,
                                    std::vector<str> const& www_authenticate,
                                    std::vector<str> const& proxy_authenticate, str const& user,
                                    str const& password, int port_index);

// ---- Routing ---------------------------------------------------------------------------------

// Tests only: replaces the routing of pending packets. Null in the daemon: route_pending_packet
// (sip/transport/dns_route.h), the DNS routing loop with the direct steps of
// sip/transport/transport_steps.h.
extern void (*route_pending_packet_hook)(int number);
// Routes pending packet `number` from its first route step on. Caller holds srv_run_mutex.
void route_packet(int number);
