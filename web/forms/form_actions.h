// The form action dispatcher. Every change a browser makes arrives as named fields (a form
// POST, the parts of an upload, or the parameters of a GET link such as "?trunkdel=7");
// `handle_form` runs at most one action, chosen by the first action field of a fixed chain
// whose test passes, and then serves the requested page, so the page shows the changed state
// through the session variables the action left.
//
// The chain holds 58 actions in a fixed order (form_actions.cpp). Each has a test (its field
// present as a button or as a value, and for some a right: administrator, dial plans, trunks);
// a failed test lets the chain go on to the next action. Once a test passes the action is
// chosen and ends the chain, whether or not the checks that follow let it run:
//   - the request must carry the session's form token (a POST always does, the web server
//     refuses one without; a GET link must carry "form_token"): a link from another site changes
//     nothing;
//   - the account right (account creation): administrators, and domain administrators unless
//     setting 137 `ac_dom_admin` is "false"; never users;
//   - the session account (session "id") must exist in the session domain, for the actions
//     that work on it;
//   - a row named by the field's value must be a positive row id, and for the actions that
//     name a row of a domain, a row of the session domain.
// The frame makes these checks once for every action, so each action starts from fields it may
// trust as far as the rights go. An action itself makes the checks that only it can.
//
// The actions are filled in by the subsystems that own them through `set_form_action`; one
// that is not filled in is chosen like the others and does nothing (logged at level 4).
//
// Web connection thread, pbx_mutex held for the whole call, action and page included.
#pragma once

#include "core/str.h"
#include "store/web_session.h"
#include "web/server/web_services.h"

// What an action gets: the request, its session, the page asked for, the posted fields (which
// an action may change, for the page that follows), the domain context (session "domain" as it
// was when the request arrived, compared as text with rows' `domain`) and the row the field's
// value names when the action names one (checked; else 0). An action that answers the browser
// itself sets `answered`, and no page follows.
struct form_context {
  http_request& request;
  web_session& session;
  str page;
  parameter_map& fields;
  str domain;
  int row = 0;
  bool answered = false;
};
using form_action = void (*)(form_context& context);

// How a chosen action fared, for tests and the log.
enum form_outcome { form_nothing = 0, form_ran = 1, form_refused = 2 };
struct form_result {
  int index = -1;  // chain position 0..56 of the chosen action; -1: none
  form_outcome outcome = form_nothing;
};

int const form_action_count = 58;

// Serves the page after running the chosen action; the web server's `form_handler`.
void handle_form(http_request& request, str const& page, parameter_map& fields);
// Chooses and runs the action without serving anything.
form_result run_form_action(http_request& request, str const& page, parameter_map& fields,
                            bool& answered);

// Fills the action of a field; false for a name that is not in the chain. Start-up only.
bool set_form_action(char const* field, form_action action);
// The field name at a chain position (tests), null outside 0..56.
char const* form_action_field(int index);

// The session account (session "id") when it is an account of the session domain; else 0.
int form_session_account(form_context const& c);

// The account right: administrators, and domain administrators unless setting 137 is "false".
bool may_create_accounts(web_session const& session);

// Fills the actions built in this folder: save, adddomain, addreg, gotodomain, delete_call.
void register_form_actions();

// Registers handle_form and handle_multipart as the web server's form handlers, the template
// commands of this folder (delete_user_alias, dbsel, templc, the lists and the option lists),
// and the actions built here (with the account actions). Start-up only.
void register_form_handlers();
