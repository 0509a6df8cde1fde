// The template commands that put the administration and personal lists into a page and fill
// the session variables of the edit forms (domain_list ... trunk_link_list). Their places in
// the command order are the template processor's; this folder fills them at start-up from the
// table in list_commands.cpp, one row per command.
//
// Each runs on a web connection thread with pbx_mutex held, only while output is enabled and
// the request has a session; none checks the access level itself (the builders do where their
// lists need it). A command whose list is not built yet outputs nothing.
#pragma once

#include "core/str.h"
#include "web/templates/template_request.h"

// The number of rows in the table and the name of row i (tests: every row is a name of the
// processor's order).
int list_command_count();
char const* list_command_name(int i);
// True when row i has its builder (a command that outputs nothing otherwise).
bool list_command_built(int i);

// Fills the commands of the table into the processor's order. Start-up only.
void register_list_commands();

// The history length of the call history lists: setting 100 when it is a number, else 30.
int call_history_length();
