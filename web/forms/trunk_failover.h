// The failover rule of every trunk of every domain on one administrator's page: when a call
// over the trunk fails, whether the next rule of the dial plan is tried ("always"), only for a
// server failure or time-out ("only_5xx"), or not ("never").
//
// Web connection thread, pbx_mutex held.
#pragma once

#include "core/str.h"
#include "web/server/web_services.h"
#include "web/templates/template_request.h"

// failover_list ALWAYS ONLY_5XX NEVER: table rows (domain, trunk, registrar, a select named
// "failover:<trunk row>") of every trunk, by domain and trunk name; the option texts are the
// page's translations of the three words. A stored value that is none of the three shows as
// "never", which is what it means.
int command_failover_list(template_request& r, str const& command, str const& page);

// "always", "only_5xx" or "never".
[[nodiscard]] bool is_failover_rule(str const& value);

// The posted "failover:<row>" fields of the system settings form: each names an existing trunk
// and one of the three rules, or it is refused (logged). False when one was refused.
bool save_trunk_failover_fields(parameter_map const& fields);
