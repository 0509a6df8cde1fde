// Web sessions: storing, refreshing and expiring logins, the session named by a cookie, the
// page language, the permission tests and the raised input limit of administrators.
#include "core/log.h"
#include "core/message_head.h"
#include "core/str_format.h"
#include "core/text.h"
#include "core/timer.h"
#include "sip/syntax/sip_text.h"
#include "store/account_lookup.h"
#include "store/account_admin.h"
#include "store/schema.h"
#include "core/setting_values.h"
#include "store/table.h"
#include "web/server/http_request.h"

// Keeps the logins of the web server in one map keyed by session id and ties a request to its
// entry. A login goes in through store_session, which starts the expiry timer and binds the
// request. Later requests bind by the id from their cookie, and the permission and form token
// tests look only at that bound session. When the timer runs out, remove_web_session erases the
// entry on the HTTP thread queue.
web_session_map web_sessions;

namespace {

// A setting that is not a number, or is below 1, gives 3600 seconds, so a bad value cannot make
// sessions expire at once.
int session_lifetime() {
  str value = get_setting(setting::session_timeout);
  int seconds = value.is_number() ? value.to_int() : 0;
  return seconds < 1 ? 3600 : seconds;
}

str const lws = " \t\r\n";

// Compares without stopping at the first difference, so that the time taken does not tell an
// attacker how much of a guessed token was right.
bool equal_secret(str const& a, str const& b) {
  // Empty texts never match: without a session form_token() is empty, and an empty field sent
  // along must not pass for it.
  if (a.length() != b.length() || a.is_empty()) return false;
  unsigned diff = 0;
  for (int32_t i = 0; i < a.length(); i++) diff |= unsigned(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

void remove_web_session(str const& id) {
  if (log_enabled(log_web, 8)) log_message(log_web, 8, str_format("Remove http session %s", id));
  web_sessions.erase(id);
}

int http_session_count() { return static_cast<int>(web_sessions.size()); }

// The first listed language is the default: from "en de", "de" gives "de" while "fr" or an empty
// wish gives "en". The comparison is exact, letter case included.
str pick_language(str const& languages, str const& wanted) {
  for (int i = 0;; i++) {
    str word = languages.word(i, " ");
    if (word.is_empty()) break;
    if (word == wanted) return word;
  }
  return languages.word(0, " ");
}

bool http_request::has_session() const { return session != web_sessions.end(); }

// Iterator, key and pointer are set together and must stay in step. An unknown id leaves the
// request without a session, exactly as clear_session does.
void http_request::bind_session(str const& id) {
  session = web_sessions.find(id);
  session_key = has_session() ? id : str();
  page_session = has_session() ? &session->second : nullptr;
}

void http_request::clear_session() {
  session = web_sessions.end();
  session_key = str();
  page_session = nullptr;
}

void http_request::store_session(web_session& record, str const& id) {
  record.set_var("langsel", pick_language(get_setting(setting::languages_web), record.var("lang")));
  record.expiry.start_in(http_thread_queue, rtimestamp::from_seconds(session_lifetime()),
                         callback(remove_web_session, id));
  // The variables and the timer are set on the record first because the map receives a copy of it;
  // binding comes last since it finds the entry by its id.
  web_session& entry = web_sessions[id];
  entry = record;
  bind_session(id);
}

void http_request::refresh_session_timeout(str const& id) {
  if (!has_session()) return;
  bound_session().expiry.start_in(http_thread_queue, rtimestamp::from_seconds(session_lifetime()),
                                  callback(remove_web_session, id));
}

str session_id_of_message(str const& message) {
  str cookie = header_value(message_head(message), "Cookie", ':', lws);
  return get_param_value(cookie, "session", ';').word(0, " ");
}

// Meant for input that has already passed the current limit: true says it is still too long.
// Sessions other than an administrator's get true at once, with the limit unchanged. For an
// administrator the limit becomes max_tcp_length and the length is tested again.
bool http_request::check_input_limit(str const& input) {
  auto it = web_sessions.find(session_id_of_message(input));
  if (it == web_sessions.end() || it->second.access != web_session::access_admin) return true;
  connection.input_limit = get_setting_int(setting::max_tcp_length);
  return input.length() > connection.input_limit;
}

bool http_request::is_admin() const {
  return has_session() && bound_session().access == web_session::access_admin;
}

// A range test on the access values, so it depends on access_admin being numbered no higher than
// access_domain_admin.
bool http_request::is_admin_or_domain_admin() const {
  return has_session() && bound_session().access <= web_session::access_domain_admin &&
         bound_session().access >= web_session::access_admin;
}

// The settings open these two to domain administrators; a visitor without a login, or a user,
// may never edit them.
bool http_request::may_edit_dial_plans() const {
  if (get_setting(setting::dp_dom_admin) == "false") return is_admin();
  return is_admin_or_domain_admin();
}

bool http_request::may_edit_trunks() const {
  if (get_setting(setting::trunk_dom_admin) == "false") return is_admin();
  return is_admin_or_domain_admin();
}

str http_request::form_token() const {
  return has_session() ? bound_session().var("form_token") : str();
}

bool http_request::has_form_token(request_view const& v) const {
  str token = form_token();
  auto it = v.parameters.find("form_token");
  if (it != v.parameters.end() && equal_secret(it->second, token)) return true;
  return equal_secret(header_value(v.head, "X-Form-Token", ':', lws), token);
}

str resolve_login_name(str const& name, str const& domain_name) {
  if (name.is_empty() || name.contains_char('@')) return name;
  // Only names of six or more characters are tried as phone numbers. The first domain in which the
  // normalized number starts with "+" and belongs to an account decides; otherwise the name gets
  // the given domain, so "100" becomes "100@" plus that domain.
  if (name.length() > 5) {
    for (int domain : domains.select_all(2147483647, 0, false)) {
      str number = normalize_phone_number(domain, name);
      if (!number.starts_with("+")) continue;
      int account = find_user(domain, number, false);
      if (account != 0) return user_address(account);
    }
  }
  return str_format("%s@%s", name, domain_name);
}
