#include "web/forms/web_lists.h"

#include "web/forms/active_calls.h"
#include "web/forms/call_history.h"
#include "web/forms/call_logs.h"
#include "web/forms/form_actions.h"
#include "web/templates/template_loops.h"

void register_web_lists() {
  register_call_history();
  register_active_calls();
  register_template_loops();
  (void)set_form_action("msgdel", [](form_context& c) {
    delete_own_message(c.session.var("id").to_int(), c.row);
  });
}
