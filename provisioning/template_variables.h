// The value keywords of the phone template language: what each inserts for the device, its
// account, the account's domain, the plug-and-play parameters, the settings and the time zone.
// The expander (phone_template.h) calls `append_pnp_variable` for every keyword that is not a
// control keyword.
//
// Control half, with pbx_mutex held. The SIP port keywords also take srv_run_mutex (after
// pbx_mutex, as the lock order allows) while they read the SIP sockets.
#pragma once

#include <map>
#include <vector>

#include "core/str.h"

// What a value keyword reads of one expansion.
struct pnp_variable_context {
  str const& encoding;                // "xml": encoded values are XML-escaped
  std::vector<int> const& accounts;   // the first is the account (an adrbook row in a pass)
  std::map<str, str> const& values;   // the device values ("ip", "mac", "filename", ...)
  int counter;

  int account() const { return accounts.empty() ? 0 : accounts.front(); }
};

// Appends the value of `keyword` (lower case) with its arguments (`words` without the keyword;
// `rest` the name behind the keyword, inner blanks kept). False when it is no value keyword, or
// one that needs an account while there is none: the caller then inserts nothing.
bool append_pnp_variable(str& out, pnp_variable_context const& context, str const& keyword,
                         std::vector<str> const& words, str const& rest);

// The type of the account's button `number` (the last matching row of its button list in its
// domain); false when the account has no such button.
bool pnp_button_type(int account, str const& number, str& type);
// The target of the account's button `number` (its "parameter": the number a speed dial or
// busy lamp calls), by the same lookup; "" when there is no such button. The template variable
// "button-parameter" inserts it.
str pnp_button_parameter(int account, str const& number);
// The account's button list: its private list, else its extension column "profile"; 0: none.
int pnp_button_list_of_account(int account);

// The multicast address (kind 0), port (1) or packet size (2) of the domain's multicast paging
// group; empty when the domain has none.
str paging_multicast_value(int account, int kind);

// What the variables need of start-up (system/), filled there; null: empty values.
// The value of a time-zone directive for the account's zone (account 0: the empty zone name)
// and the phone's raw address.
extern str (*pnp_time_zone_hook)(int account, str const& variable, str const& phone_address);
