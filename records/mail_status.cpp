// The e-mail counters on the web status pages (template command "emailstat").
#include "records/mail_status.h"

#include "core/str_format.h"
#include "records/smtp_client.h"
#include "web/templates/dictionary.h"
#include "web/templates/template_processor.h"

int command_emailstat(template_request& request, str const& command, str const& page) {
  request.output += str_format(
      "%s %d %s %d", translate_for_session(request, page, command_word(command, 1)),
      int(email_sent_count), translate_for_session(request, page, command_word(command, 2)),
      int(email_failed_count));
  // The dictionary text carries its own separator.
  if (email_last_failed != 0)
    request.output += translate_for_session(request, page, command_word(command, 3));
  return template_done;
}

void mail_status_register() { (void)set_template_command("emailstat", command_emailstat); }
