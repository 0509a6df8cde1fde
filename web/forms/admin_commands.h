// The list and form-loading commands of the administration lists built in this folder (domains,
// address books, trunks, rates, dial plans, active calls, button lists). Each takes its words and
// session variables as its list builder wants them; the rows of list_commands.cpp name them.
// The form-loading commands load only rows of the session's domain: a trunk form holds the
// registration password.
//
// Web connection thread, pbx_mutex held, output enabled and a session bound.
#pragma once

#include "core/str.h"
#include "web/templates/template_request.h"

int command_domain_list(template_request& r, str const& command, str const& page);
int command_adrbook_list(template_request& r, str const& command, str const& page);
int command_padrbook_list(template_request& r, str const& command, str const& page);
int command_pac_adrbook(template_request& r, str const& command, str const& page);
int command_dadrbook_list(template_request& r, str const& command, str const& page);
int command_trunk_list(template_request& r, str const& command, str const& page);
int command_load_trunk(template_request& r, str const& command, str const& page);
int command_load_rates(template_request& r, str const& command, str const& page);
int command_load_dialplan(template_request& r, str const& command, str const& page);
int command_call_list(template_request& r, str const& command, str const& page);
int command_button_list(template_request& r, str const& command, str const& page);
int command_dial_plan_list(template_request& r, str const& command, str const& page);
int command_dial_plan_link_list(template_request& r, str const& command, str const& page);
int command_dial_plan_show(template_request& r, str const& command, str const& page);
int command_dial_plan_txt(template_request& r, str const& command, str const& page);
int command_trunk_link_list(template_request& r, str const& command, str const& page);
