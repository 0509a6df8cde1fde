// The template commands of the page frame (menus), the single items (buttons, links, version,
// date, access guard) and the session commands that copy settings and rows into the session
// or test them: header1, header1_v4, header2, header2_v4, button, userphoto, link, xml-link,
// web_width, permission, version, date, copyright, copyright2, rvar, pname, template,
// dialplan_select, load and rsel. Their places in the command order are the processor's
// (template_processor.cpp); each runs only while output is enabled and the request has a
// session. Web connection thread, pbx_mutex held.
#pragma once

#include <cstdint>

#include "core/str.h"
#include "web/templates/template_request.h"

int command_header1(template_request& request, str const& command, str const& page);
int command_header1_v4(template_request& request, str const& command, str const& page);
int command_header2(template_request& request, str const& command, str const& page);
int command_header2_v4(template_request& request, str const& command, str const& page);
int command_button(template_request& request, str const& command, str const& page);
int command_userphoto(template_request& request, str const& command, str const& page);
int command_link(template_request& request, str const& command, str const& page);
int command_xml_link(template_request& request, str const& command, str const& page);
int command_web_width(template_request& request, str const& command, str const& page);
// LEVEL "domain" or "user" widens the access; a request that may not see the page gets 403.
int command_permission(template_request& request, str const& command, str const& page);
int command_version(template_request& request, str const& command, str const& page);
int command_date(template_request& request, str const& command, str const& page);
int command_copyright(template_request& request, str const& command, str const& page);
int command_copyright2(template_request& request, str const& command, str const& page);
int command_rvar(template_request& request, str const& command, str const& page);
int command_pname(template_request& request, str const& command, str const& page);
int command_template(template_request& request, str const& command, str const& page);
int command_dialplan_select(template_request& request, str const& command, str const& page);
int command_load(template_request& request, str const& command, str const& page);
int command_rsel(template_request& request, str const& command, str const& page);

// The product's version text that `version` writes.
extern char const page_version_text[];
// The wall-clock time of `date` in the system's time zone: "2026 12 19 21:05:09 7" (year,
// month, day, time, weekday from 1 = Sunday). Filled at start-up by the system services; null:
// the C library's local time in the same form.
extern str (*page_local_time_source)(uint32_t seconds);
// That text of `seconds` through the source, or the C library's when none is set.
str page_local_time(uint32_t seconds);
