// What an administrator still has to set before the exchange serves a real site: the checks of
// the configuration page, each with the page that sets it. Only reads the settings and tables.
//
// Web connection thread, pbx_mutex held (get_setting takes the settings mutex itself).
#pragma once

#include <vector>

#include "core/str.h"
#include "web/templates/template_request.h"

struct configuration_check {
  char const* name;  // the dictionary word of the check ("admin_password", ...)
  char const* page;  // the page that sets it
  bool done;
};

// In the order an administrator sets things up: administrator password, system name, a domain,
// a web administrator of each domain, the mail server and sender, the time server and zone, a
// trunk.
[[nodiscard]] std::vector<configuration_check> configuration_checks();

// configuration_checks DONE TODO: table rows (check, state, link to its page) with the page's
// translations of each check's name and of DONE or TODO as the state.
int command_configuration_checks(template_request& r, str const& command, str const& page);
