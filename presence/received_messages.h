// The control half's side of a MESSAGE received outside any dialog (the bus event Message): a
// configuration message ("x-pbx-config") hands the address of a configuration document to the
// configuration loader, a key message of a phone ("application/x-buttons") goes to the key
// feature handler, and anything else is an instant message relayed to the registered phones of
// the account it is addressed to.
//
// The media type is read with content_type_is, the same test the server half applies when it
// refuses an unauthenticated configuration message, so the two halves never disagree about
// which messages are configuration: "x-pbx-config;a=b" and " X-PBX-CONFIG " are both.
//
// Control half only: everything here runs on the control timer thread inside the bus drain, with
// pbx_mutex held.
#pragma once

#include "core/str.h"

// Fetches and applies the configuration document at `address` (never empty here). Filled at
// start-up by the system's configuration loader; null drops the message after its log line.
// Written only before the threads run.
extern void (*configuration_loader)(str const& address);

// Carries out the feature code that a phone sent as a key message: the registrations row the
// message came from, From, To and the body. Filled by the feature codes when they exist; null
// ignores key messages. Written only before the threads run.
extern void (*key_message_handler)(int registration_row, str const& from, str const& to,
                                   str const& body);

// Sends `body` as a SIP MESSAGE from the sender's address to every live registered contact of
// the receiver (one SendMessage naming each registration's REGISTER Call-ID once, one fresh
// Call-ID "<8 random characters>@pbx" shared by every copy); a non-empty subject becomes a
// Subject header. Returns the number of live contacts (two rows of one REGISTER count 2).
int send_instant_message(int sender, int receiver, str const& body, str const& content_type,
                         str const& subject);

// Longest instant message body relayed to phones; a longer one is dropped with a log line.
constexpr int max_relayed_message = 65536;

// The bus handler of the Message event (From, To, Type, Body, Subject, Id).
void ctrl_on_message(str const& body);
