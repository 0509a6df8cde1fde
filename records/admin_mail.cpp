#include "records/admin_mail.h"

#include "bus/bus.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "core/text.h"
#include "records/mail_spool.h"

void send_admin_email(setting event, str const& subject, str const& body) {
  if (get_setting(event) == "false") return;
  (void)send_text_email(get_setting(setting::email_list_performance), subject, body);
}

bool send_text_email(str const& list, str const& subject, str const& body) {
  str wrapped = wrap_text(body, 72);
  str from = normalize_mail_address(get_setting(setting::email_from));
  if (from.is_empty()) {
    if (log_enabled(log_email, 8))
      log_message(log_email, 8, "No from address for sending text email");
    return false;
  }
  str system_name = get_setting(setting::sys_name);
  mail_message mail;
  mail.from = from;
  mail.user = get_setting(setting::email_user);
  mail.password = get_setting(setting::email_pass);
  mail.subject = system_name.is_empty() ? subject : str_format("%s: %s", system_name, subject);
  mail.content_type = "text/plain";
  mail.body = wrapped;
  for (str const& word : split_to_list(list, ';')) {
    str name, address;
    if (!parse_mail_address(word, name, address)) continue;
    mail.to = format_mail_address(name, address);
    (void)queue_mail(mail);
  }
  return true;
}

void ctrl_on_admin_email(str const& body) {
  bus_fields f(body);
  int n = find_setting(f.text("Type"));
  str subject = f.text("Subject");
  if (n < 0 || n >= setting_count || subject.is_empty()) return;
  send_admin_email(static_cast<setting>(n), subject, f.text("Body"));
}

