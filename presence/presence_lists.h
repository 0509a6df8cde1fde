// Presence and dialog lists: one SUBSCRIBE (with the "eventlist" option) watches many colleagues.
// The list is the subscriber's own setting: its extension columns `presence` and `buddies` hold
// blank-separated wildcard patterns; every other extension of its domain whose primary name
// matches one and that lets the subscriber watch it (`dialog_subscribe`) is a member, in
// byte-wise order of the name.
//
// The first NOTIFY of a presence list is an RLMI list (RFC 4662) with one PIDF part per member
// that published a document; the first NOTIFY of a dialog list holds one dialog-info document per
// member. Every member gets a `regidx` row naming the subscription, so that a later change of the
// member (its fan-out, or notify_presence) reaches the list as a single document of that member.
//
// Every value placed into the XML is escaped, and the multipart boundary is a text that occurs
// in no part (a published body is the phone's own text and may hold anything).
//
// Control half only, with pbx_mutex held.
#pragma once

#include <map>
#include <vector>

#include "core/str.h"

// The members of the owner's list in `column` ("presence" or "buddies"): name -> account.
void collect_list_members(int domain, int owner, std::map<str, int>& members, str const& column);
void index_list_member(int member, int subscription, str const& event);
void presence_list_body(int owner, int subscription);
void dialog_list_body(int owner, int subscription);
// The account's published document (`ptype`, `pbody`) to the given subscription, or with 0 to
// all its presence subscribers, lists included.
void notify_presence(int account, int subscription);

// A multipart boundary, "break" unless one of the parts holds "--break": then "break" followed
// by random characters until no part holds it.
str multipart_boundary(std::vector<str> const& parts);
