/*
 * Start-up runs the registrations of call history, active calls and template loops.
 */
#include "web/forms/web_lists.h"

#include "web/forms/active_calls.h"
#include "web/forms/call_history.h"
#include "web/templates/template_loops.h"

void register_web_lists() {
  register_call_history();
  register_active_calls();
  register_template_loops();
}
