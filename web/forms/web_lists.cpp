#include "web/forms/web_lists.h"

#include "web/forms/active_calls.h"
#include "web/forms/call_history.h"
#include "web/forms/call_logs.h"
#include "web/templates/template_loops.h"
#include "web/templates/template_processor.h"

void register_web_lists() {
  register_call_history();
  register_active_calls();
  register_template_loops();
  (void)set_template_command("mailbox", command_mailbox);
  (void)set_template_command("pac_mailbox", command_pac_mailbox);
  (void)set_template_command("missed", command_missed);
  (void)set_template_command("pac_missed", command_pac_missed);
  (void)set_template_command("allcalls", command_allcalls);
  (void)set_template_command("pac_allcalls", command_pac_allcalls);
  (void)set_template_command("call_history", command_call_history);
  (void)set_template_command("queue_history", command_queue_history);
}
