// The template commands that show and test session variables and request parameters: var,
// varh, varv, varx, arg, check, checkn (sel and ssel test as check does), allow, set and edit. Their
// places in the command order are the processor's (template_processor.cpp); each is called only
// while output is enabled and the request has a session.
#pragma once

#include "core/str.h"
#include "web/templates/template_request.h"

// The variable as stored / through text_to_html / escape_html / xml_escape (entered empty when
// missing).
int command_var(template_request& request, str const& command, str const& page);
int command_varh(template_request& request, str const& command, str const& page);
int command_varv(template_request& request, str const& command, str const& page);
int command_varx(template_request& request, str const& command, str const& page);
// The request parameter through escape_html (entered empty when missing).
int command_arg(template_request& request, str const& command, str const& page);
// NAME VALUE: 2 when the variable exists and equals VALUE, else 1; checkn the opposite.
int command_check(template_request& request, str const& command, str const& page);
int command_checkn(template_request& request, str const& command, str const& page);
// NAME VALUE: the variable becomes VALUE (one word).
int command_set(template_request& request, str const& command, str const& page);
// The rest of the command (inner blanks kept) becomes the variable "allow": the file name
// endings that a session not logged in may fetch (the login page's style sheet and images).
int command_allow(template_request& request, str const& command, str const& page);
// NAME: the variable as stored when it exists; nothing is entered.
int command_edit(template_request& request, str const& command, str const& page);
