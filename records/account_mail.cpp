#include "records/account_mail.h"

#include <cstdio>
#include <set>

#include "callctl/call_applications.h"
#include "core/encoding.h"
#include "core/html_text.h"
#include "core/time_value.h"
#include "records/cdr_format.h"
#include "records/mail_mime.h"
#include "records/mail_spool.h"
#include "sip/syntax/name_addr.h"
#include "core/str_format.h"
#include "store/account_address.h"
#include "store/account_lookup.h"
#include "store/schema.h"
#include "store/service_hooks.h"

str (*web_url_source)() = nullptr;
int (*mailbox_timeout_source)(int account) = nullptr;
int (*cfn_timeout_source)(int account) = nullptr;
void (*mailbox_counts_source)(int account, int& fresh, int& saved) = nullptr;

namespace {

// "yyyy mm dd hh:mm:ss" of a moment in the account's zone: the local time text without its
// weekday digit.
str account_time_text(int64_t seconds, int account) {
  str zone = account_timezone_source != nullptr ? account_timezone_source(account) : str();
  str text = call_apps.zone_local_time != nullptr ? call_apps.zone_local_time(seconds, zone)
                                                  : str();
  if (text.is_empty()) return text;
  return text.left(text.length() - 1).trim(str(" \t\r\n"));
}

// Talk seconds as minutes, ":" and two-digit seconds (125 gives "2:05"); empty stays empty.
str minutes_text(str const& seconds) {
  if (seconds.is_empty()) return str();
  int64_t t = seconds.to_int();
  if (t < 0) t = 0;
  char text[32];
  snprintf(text, sizeof text, "%lld:%02lld", (long long)(t / 60), (long long)(t % 60));
  return str(text);
}

// The expanded account template of that name.
str account_page(int account, str const& name, mail_variables& variables) {
  return expand_mail_template(load_mail_template(user_domain(account), name), variables, name);
}

// Mails an expanded account template: its title is the subject.
void mail_account_page(int account, str const& name, mail_variables& variables) {
  str page = account_page(account, name, variables);
  (void)mail_to_account(account, html_mail_subject(page), str(html_mail_type), str("base64"),
                        html_mail_body(page));
}

// The page and its inline images as one multipart/related body around `boundary`.
str related_body(str const& page, str const& images, str const& boundary) {
  str body("This is a multi-part message in MIME format.\r\n");
  mime_boundary_line(body, boundary);
  mime_header_line(body, str("Content-Transfer-Encoding"), str("base64"));
  mime_text_part(body, str(html_mail_type), html_mail_body(page), true);
  for (int n = 0;; n++) {
    str id = images.word(n, str(" "));
    if (id.is_empty()) break;
    mime_boundary_line(body, boundary);
    mime_header_line(body, str("Content-Transfer-Encoding"), str("base64"));
    mime_header_line(body, str("Content-Id"), str("<") + id + ">");
    str picture = web_file_reader != nullptr ? web_file_reader(id) : str();
    mime_text_part(body, str("image/png"), base64_encode(picture, 18), true);
  }
  mime_end_boundary(body, boundary);
  return body;
}

}  // namespace

mail_variables call_trace_variables(int row, int account) {
  int domain = user_domain(account);
  str f = cdr.get(row, "f"), t = cdr.get(row, "t");
  int callee = cdr.get_int(row, "tu");
  str start, talk;
  cdr_start_and_talk_time(row, start, talk);
  mail_variables v;
  v[str("from")] = mail_text(party_display_text(f, domain));
  v[str("to")] = mail_text(party_display_text(t, domain));
  v[str("with")] = callee == account ? v[str("from")] : v[str("to")];
  v[str("duration")] = minutes_text(talk);
  if (!start.is_empty()) v[str("start")] = account_time_text(start.to_int(), account);
  v[str("user")] = str(account, 0);
  v[str("lang")] = user_web_language(account);
  v[str("code_trace")] = mail_text(domains.get(domain, "code_trace"));
  return v;
}

mail_variables missed_call_variables(int account, int call) {
  int domain = user_domain(account);
  str from = calls.get(call, "from"), to = calls.get(call, "to"),
      start = calls.get(call, "start");
  mail_variables v;
  v[str("from")] = mail_text(party_display_text(from, domain));
  v[str("to")] = mail_text(party_display_text(to, domain));
  v[str("user")] = str(account, 0);
  // The number goes to the click-to-dial tags, which escape what they show.
  v[str("dest")] = name_addr(from).uri().user();
  if (!start.is_empty())
    v[str("start")] =
        account_time_text(int64_t(ms_timestamp::from_text(start).value / 1000), account);
  v[str("lang")] = user_web_language(account);
  return v;
}

bool send_missed_call_email(int account, int call) {
  if (extension_value(account, str("email_address")).is_empty() ||
      extension_value(account, str("email_missed")) == "false")
    return false;
  mail_variables v = missed_call_variables(account, call);
  str page = account_page(account, str("email_missed.htm"), v);
  str images = v[str("images")].trim(str(" \t\r\n"));
  if (images.is_empty()) {
    (void)mail_to_account(account, html_mail_subject(page), str(html_mail_type), str("base64"),
                          html_mail_body(page));
    return true;
  }
  str boundary = new_mime_boundary();
  (void)mail_to_account(account, html_mail_subject(page),
                        str("multipart/related;boundary=\"") + boundary + "\"", str(),
                        related_body(page, images, boundary));
  return true;
}

void send_call_trace_email(int row, int account) {
  mail_variables v = call_trace_variables(row, account);
  mail_account_page(account, str("email_trace.htm"), v);
}

int latest_cdr_of_account(int account) {
  str id(account, 0);
  std::set<int> as_caller = cdr.select(str("fu"), id, 1, 0, true);
  std::set<int> as_callee = cdr.select(str("tu"), id, 1, 0, true);
  int caller = as_caller.empty() ? 0 : *as_caller.begin();
  int callee = as_callee.empty() ? 0 : *as_callee.begin();
  if (caller == 0 || callee == 0) return caller + callee;
  int64_t caller_ms = int64_t(ms_timestamp::from_text(cdr.get(caller, "ts")).value);
  int64_t callee_ms = int64_t(ms_timestamp::from_text(cdr.get(callee, "ts")).value);
  return caller_ms > callee_ms ? caller : callee;
}

bool send_trace_of_last_call(int account) {
  int row = latest_cdr_of_account(account);
  if (row == 0) return false;
  send_call_trace_email(row, account);
  return true;
}

mail_variables welcome_variables(int account) {
  mail_variables v;
  v[str("extension")] = mail_text(user_name(account));
  v[str("name")] = mail_text(account_display_name(account));
  v[str("domain")] = mail_text(domain_name(user_domain(account)));
  v[str("lang")] = user_web_language(account);
  v[str("password")] = mail_text(extension_value(account, str("web_pass")));
  if (web_url_source != nullptr) v[str("link")] = mail_text(web_url_source());
  str help;
  branding_text(help, setting::app_help);
  v[str("help")] = help;
  return v;
}

bool send_welcome_email(int account) {
  if (extension_value(account, str("email_address")).is_empty()) return false;
  mail_variables v = welcome_variables(account);
  mail_account_page(account, str("email_welcome.htm"), v);
  return true;
}

str registration_rows(std::set<int> const& rows, rtimestamp now) {
  str out;
  for (int row : rows) {
    if (!registrations.get_is_empty(row, "event")) continue;
    str date = registrations.get(row, "date");
    rtimestamp expiry = rtimestamp::from_hex(date);
    int64_t left = rtimestamp::seconds_since(expiry, now);
    if (!date.is_empty() && left <= 0) continue;
    // A binding without an expiry has no time left to show.
    str seconds = date.is_empty() ? str() : str_format("%d", int(left));
    out += str_format("<TR><TD>%s</TD><TD>%s</TD><TD>%s</TD></TR>\r\n",
                      text_to_html(registrations.get(row, "contact")),
                      text_to_html(registrations.get(row, "user_agent")), seconds);
  }
  return out;
}

mail_variables extension_status_variables(int account, rtimestamp now) {
  mail_variables v;
  v[str("name")] = mail_text(user_name(account));
  for (char const* column : {"dnd", "cfr", "cfa", "cfd", "cfb", "cfn", "call_redial", "call_return"})
    v[str(column)] = mail_text(extension_value(account, str(column)));
  if (mailbox_timeout_source != nullptr)
    v[str("mb_timeout")] = str(mailbox_timeout_source(account), 0);
  if (cfn_timeout_source != nullptr) v[str("cfn_timeout")] = str(cfn_timeout_source(account), 0);
  std::set<int> rows = live_registrations(account, str());
  v[str("registrations")] = str(int(rows.size()), 0);
  if (mailbox_counts_source != nullptr) {
    int fresh = 0, saved = 0;
    mailbox_counts_source(account, fresh, saved);
    v[str("messages")] = str_format("%d/%d", fresh, saved);
  }
  v[str("user")] = str(account, 0);
  v[str("lang")] = user_web_language(account);
  v[str("regtable")] = registration_rows(rows, now);
  return v;
}

bool send_extension_status_email(int account) {
  if (extension_value(account, str("email_address")).is_empty() ||
      extension_value(account, str("email_status")) == "false")
    return false;
  mail_variables v = extension_status_variables(account, rtimestamp::current());
  mail_account_page(account, str("email_extstatus.htm"), v);
  return true;
}
