// The template commands of the edit forms' choices: list_timezones, list_profiles,
// list_dialplans, list_avail_prompts, list_domains, list_users, list_confrooms,
// list_conferences, pnp_parms, moh_list, list_languages, list_moh, list_flags and list_access
// (list_melodies belongs to the provisioning folder). Each writes the HTML of a choice with
// the value the edited object holds now marked " selected", or another list for the form.
//
// Web connection thread, pbx_mutex held, only while output is enabled and the request has a
// session. Names that administrators enter (domains, music-on-hold sources, service flags,
// plug-and-play parameters) are escaped.
#pragma once

#include "core/str.h"
#include "store/web_session.h"
#include "web/templates/template_request.h"

// ---- Builders of higher folders, filled at start-up. Null: the command writes nothing.

// The <SELECT> of the time zones for a reference field, with the empty option labelled.
extern str (*time_zone_select_source)(web_session const& session, str const& field,
                                      str const& empty_label, str const& language);
// The <SELECT> of the domain's conference rooms named `name`, the empty option labelled.
extern str (*conference_select_source)(int domain, str const& name, str const& label);
// The scheduled conferences of the session, the one of the variable's value marked.
extern str (*scheduled_conferences_source)(web_session& session, str const& selected);

// The value a reference names: a global setting's text, else the cell of a table reference.
str reference_value(web_session const& session, str const& reference);

// Fills the commands into the processor's order. Start-up only.
void register_option_list_commands();
