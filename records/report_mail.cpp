#include "records/report_mail.h"

#include "callctl/call_applications.h"
#include "core/encoding.h"
#include "core/html_text.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "core/text.h"
#include "core/time_value.h"
#include "records/cdr_history.h"
#include "records/mail_mime.h"
#include "records/mail_spool.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/schema.h"
#include "store/service_hooks.h"

void (*acd_report_source)(int, std::map<str, str>&, bool, bool) = nullptr;
int64_t (*report_mail_clock)() = now_seconds;

namespace {

str const line_space(" \t\r\n");

// "yyyy mm dd ..." of a moment in a zone (the empty zone: the system's); UTC without the
// time-zone service.
str zone_time_text(int64_t seconds, str const& zone) {
  if (call_apps.zone_local_time != nullptr) return call_apps.zone_local_time(seconds, zone);
  calendar_time t = utc_calendar(seconds);
  return str_format("%d %02d %02d", int(t.year), t.month, t.day);
}

str domain_time_text(int64_t seconds, int domain) {
  if (call_apps.domain_local_time != nullptr) return call_apps.domain_local_time(seconds, domain);
  return zone_time_text(seconds, str());
}

// The first three fields of a local time text joined by "/".
str day_of(str const& local_time) {
  str const blank(" ");
  return str_format("%s/%s/%s", local_time.word(0, blank), local_time.word(1, blank),
                    local_time.word(2, blank));
}

// "Prefix: title", or the bare title without a prefix.
str prefixed(str const& prefix, str const& title) {
  return prefix.is_empty() ? title : str_format("%s: %s", prefix, title);
}

// The expanded template of that name for the domain and its title.
str report_page(int domain, char const* name, mail_variables& variables, str& title) {
  str page = expand_mail_template(load_mail_template(domain, str(name)), variables, str(name));
  title = html_mail_subject(page);
  return page;
}

// Calls `send` with each address of the ";"-separated list that parses, normalised.
template <class Send>
void for_each_recipient(str const& addresses, Send send) {
  for (str const& word : split_to_list(addresses, ';')) {
    str name, address;
    if (!parse_mail_address(word.trim(line_space), name, address)) continue;
    send(format_mail_address(name, address));
  }
}

// Spools the page to every address from the domain's sender; `what` names the report in the
// log line.
void mail_report(int domain, str const& addresses, char const* what, str const& subject,
                 str const& page) {
  str body = html_mail_body(page);
  for_each_recipient(addresses, [&](str const& to) {
    if (log_enabled(log_email, 6))
      log_message(log_email, 6, str_format("Sending %S email to %s", what, to));
    (void)mail_to_address(domain, to, subject, str(html_mail_type), str("base64"), body);
  });
}

// One inline picture of the performance mail.
void add_graph(str& body, str const& boundary, char const* id, str const& bmp) {
  mime_boundary_line(body, boundary);
  mime_header_line(body, str("Content-Transfer-Encoding"), str("base64"));
  mime_header_line(body, str("Content-Id"), str_format("<%S>", id));
  mime_text_part(body, str("image/bmp"), base64_encode(bmp, 18), true);
}

}  // namespace

str report_day(int64_t now, int domain, int account) {
  int64_t moment = now - 43200;
  if (account != 0 && is_extension(account)) {
    str zone = account_timezone_source != nullptr ? account_timezone_source(account) : str();
    return day_of(zone_time_text(moment, zone));
  }
  if (domain == 0) return day_of(zone_time_text(moment, str()));
  return day_of(domain_time_text(moment, domain));
}

int cdr_report_row_limit() {
  str text = get_setting(setting::cdr_email_size).trim(line_space);
  if (text.is_empty()) return 1000;
  int limit = text.to_int();
  // The web lists take at most 5,000 rows per selection too.
  return limit < 0 ? 0 : limit > 5000 ? 5000 : limit;
}

mail_variables cdr_report_variables(int domain, int account) {
  mail_variables v;
  str count, total;
  str rows = cdr_history_rows(true, domain, account, true, cdr_report_row_limit(), count, total,
                              false);
  bool extension = account != 0 && is_extension(account);
  v[str("date")] = report_day(report_mail_clock(), domain, account);
  v[str("lang")] = extension ? user_web_language(account) : domain_web_language(domain);
  v[str("history")] = rows;
  v[str("total_calls")] = count;
  v[str("total_duration")] = total;
  v[str("acd")] = str("false");
  return v;
}

void send_cdr_email(int domain, int account, str const& addresses) {
  if (account != 0 && is_acd(account)) {
    send_queue_email(account, addresses);
    return;
  }
  mail_variables v = cdr_report_variables(domain, account);
  str title;
  str page = report_page(domain, "email_cdr.htm", v, title);
  str prefix = account != 0 ? user_address(account) : domains.get(domain, "display");
  mail_report(domain, addresses, "CDR", prefixed(prefix, title), page);
}

void send_queue_email(int account, str const& addresses) {
  if (addresses.is_empty()) return;
  mail_variables v;
  if (acd_report_source != nullptr) acd_report_source(account, v, true, true);
  int domain = user_domain(account);
  str name = acds.get(users.get_int(account, "id"), str("display"));
  if (name.is_empty()) name = user_name(account);
  v[str("lang")] = domain_web_language(domain);
  // An administrator's text: the template inserts it as it stands.
  v[str("name")] = mail_text(name);
  str title;
  str page = report_page(domain, "email_queue.htm", v, title);
  mail_report(domain, addresses, "queue", prefixed(domains.get(domain, "display"), title),
              page);
}

bool send_performance_email(str const& addresses, str const& performance, str const& calls,
                            str const& registrations) {
  str from = normalize_mail_address(get_setting(setting::email_from));
  if (from.is_empty()) {
    if (log_enabled(log_email, 8))
      log_message(log_email, 8, str("No from address for sending performance email"));
    return false;
  }
  mail_variables v;
  v[str("date")] = report_day(report_mail_clock(), 0, 0);
  v[str("lang")] = default_web_language();
  str title;
  str page = report_page(0, "email_performance.htm", v, title);
  str subject = prefixed(get_setting(setting::sys_name), title);
  str user = get_setting(setting::email_user), password = get_setting(setting::email_pass);
  // One body for every recipient.
  str boundary = new_mime_boundary();
  str body("This is a multi-part message in MIME format.\r\n");
  mime_boundary_line(body, boundary);
  mime_header_line(body, str("Content-Transfer-Encoding"), str("base64"));
  mime_text_part(body, str(html_mail_type), html_mail_body(page), true);
  add_graph(body, boundary, "performance.bmp", performance);
  add_graph(body, boundary, "calls.bmp", calls);
  add_graph(body, boundary, "registrations.bmp", registrations);
  mime_end_boundary(body, boundary);
  str type = str_format("multipart/related;boundary=\"%s\"", boundary);
  for_each_recipient(addresses, [&](str const& to) {
    if (log_enabled(log_email, 6))
      log_message(log_email, 6, str_format("Sending performance email to %s", to));
    (void)queue_mail(0, from, to, user, password, subject, type, str(), body);
  });
  return true;
}
