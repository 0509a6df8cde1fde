// The agent-group queue on the pages: the list of the group's current calls, the group's report
// variables, and the form action that chooses which group's queue a user's page shows.
//
// Web connection thread, pbx_mutex held.
#pragma once

#include "core/str.h"
#include "web/forms/form_actions.h"
#include "web/templates/template_request.h"

// queue_list W1 W2 W3: the rows of the group's calls, labelled with the page's translations of
// W1 (connected), W2 (ringing) and W3 (waiting). The group is the session's "queue" on an
// extension's page, the page's account itself on an agent group's page; nothing otherwise.
int command_queue_list(template_request& r, str const& command, str const& page);
// queue_agents: the report variables of the page's agent group into the session variables.
int command_queue_agents(template_request& r, str const& command, str const& page);
// watch_group: on an administrator's page of an agent group (session "id", a group of the
// session domain) the session's "queue" becomes that group, so that the page's script may ask
// for the group's live figures (the "acd_agents" answer). Anything else leaves "queue" as it was.
int command_watch_group(template_request& r, str const& command, str const& page);

// sq=NAME: an extension watches the queue of the group NAME when its `showacd` names it; the
// session's "queue" becomes that group. Anything else leaves "queue" as it was.
void action_watch_queue(form_context& context);
