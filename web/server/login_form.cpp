// The login form: what a session that is not logged in may fetch, and the form's check of an
// administrator, domain administrator or user.
#include "core/ip_text.h"
#include "core/log.h"
#include "core/message_head.h"
#include "core/str_format.h"
#include "core/text.h"
#include "core/timer.h"
#include "crypto/md5.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/schema.h"
#include "core/setting_values.h"
#include "web/server/file_serving.h"
#include "web/server/http_request.h"

namespace {

str const lws = " \t\r\n";

void set_language(web_session& s, str const& language) {
  s.set_var("lang", language);
  s.set_var("langsel", pick_language(get_setting(setting::languages_web), language));
}

bool allowed_file(web_session const& s, str const& page) {
  str allow = s.var("allow");
  for (int i = 0;; i++) {
    str word = allow.word(i, " ");
    if (word.is_empty()) return false;
    str tail = "." + word;
    if (page.length() > tail.length() && page.right(tail.length()) == tail) return true;
  }
}

str digits_of(str const& text) {
  str out;
  for (int32_t i = 0; i < text.length(); i++)
    if (text[i] >= '0' && text[i] <= '9') out += char(text[i]);
  return out;
}

struct login_form {
  str password, account, type, language, extension;
};

// The account typed as an extension number of a North American number: the alias "+1" and
// the digits names the account whose domain completes the login name.
void apply_login_extension(login_form& f) {
  if (f.extension.is_empty()) return;
  int alias = user_alias.find("name", "+1" + digits_of(f.account));
  int account = alias == 0 ? 0 : user_alias.get(alias, "user").to_int();
  if (account != 0) f.account = f.extension + "@" + domain_name(user_domain(account));
}

// Moves a session that has just logged in to a new id, so that an id planted before the login
// (session fixation) is worth nothing afterwards; the form token is renewed with it.
str renew_session_id(http_request& r, str const& old_id) {
  str id = random_text(20);
  web_session record = r.bound_session();
  record.set_var("form_token", random_text(20));
  web_sessions.erase(old_id);
  r.clear_session();
  r.store_session(record, id);
  return id;
}

}  // namespace

bool http_request::dispatch_unauthenticated(request_view& v) {
  web_session& s = bound_session();
  if (allowed_file(s, v.page)) {
    serve_file(v.page, get_if_none_match(v.head));
    clear_session();
    return true;
  }
  login_form f{v.parameters["login_password"], v.parameters["login_account"],
               v.parameters["login_type"], v.parameters["lang"], v.parameters["login_extension"]};
  apply_login_extension(f);
  // The language links of the login page: the page comes back in the chosen language.
  if (v.parameters["login"].is_empty() && !f.language.is_empty() && has_form_token(v))
    set_language(s, f.language);
  if (!v.parameters["login"].is_empty()) {
    s.set_var("login_password", f.password);
    s.set_var("login_account", f.account);
    s.set_var("error_password", str());
  }
  s.set_var("reg_prefix", "reg_");
  s.set_var("dom_prefix", "dom_");
  s.set_var("usr_prefix", "usr_");
  str id = session_key;
  str peer_text = peer_address_text();
  str stored_digest = get_setting(setting::pw_pass);
  bool admin_password = (stored_digest.is_empty() && f.password.is_empty()) ||
                        (!stored_digest.is_empty() && stored_digest == md5_hex(f.password));
  // The long cookie's check value: the administrator's is made from the stored digest, since
  // the password itself is never kept (restore_session checks it the same way).
  str cookie_secret = f.password;
  if ((f.type.equals_cstr("auto") || f.type.equals_cstr("system")) && admin_password &&
      get_setting(setting::pw_user) == f.account) {
    syslog_write(str_format("Administrator logged in from %s (session=%s)", peer_text, id));
    s.access = web_session::access_admin;
    // With one domain there is nothing to choose: its pages work at once.
    if (domains.size() == 1) s.set_var("domain", str(domains.first_row(), 0));
    set_language(s, f.language.is_empty() ? default_web_language() : f.language);
    v.page = "reg_index.htm";
    cookie_secret = stored_digest;
  } else {
    int account = find_user_by_address(
        resolve_login_name(f.account, header_value(v.head, "Host", ':', lws).field(0, ':')), false);
    int domain = user_domain(account);
    // Only an extension has a web password; the domain's provisioning password is for phones
    // and never opens the web interface.
    str expected = is_extension(account) ? extension_value(account, "web_pass") : str();
    bool match =
        account != 0 && is_extension(account) && !expected.is_empty() && f.password == expected;
    if (match) {
      str flag = extension_value(account, "admin");
      s.set_var("name", str(account, 0));
      s.set_var("logged_in", str(account, 0));
      s.set_var("domain", str(domain, 0));
      s.set_var("admin", flag);
      if ((f.type.equals_cstr("auto") || f.type.equals_cstr("domain")) && flag == "true") {
        s.access = web_session::access_domain_admin;
        set_language(s, f.language.is_empty() ? domain_web_language(domain) : f.language);
        v.page = "dom_index.htm";
      } else if (f.type.equals_cstr("auto") || f.type.equals_cstr("user")) {
        s.set_var("id", str(account, 0));
        s.set_var("ext", users.get(account, "id"));
        s.access = web_session::access_user;
        set_language(s, f.language.is_empty() ? user_web_language(account) : f.language);
        v.page = "usr_index.htm";
      }
    }
    if (!match && (account != 0 || !f.account.is_empty())) {
      s.set_var("wrong_password", "true");
      if (log_enabled(log_web, 3)) log_message(log_web, 3, "Login attempt with wrong password");
      slowdown(5);
    }
  }
  bind_session(id);
  if (!has_session()) {
    if (log_enabled(log_web, 5)) log_message(log_web, 5, "Session expired during waiting");
    // The browser still gets an answer: the login page, without a session.
    serve_file("login.htm", str());
    return true;
  }
  web_session& after = bound_session();
  if (after.access == web_session::access_none) {
    v.page = "login.htm";
    if (!f.account.is_empty()) after.set_var("error_password", "true");
    serve_file("login.htm", str());
    clear_session();
    return true;
  }
  int access = after.access;
  id = renew_session_id(*this, id);
  str cookie = id + "; path=/; HttpOnly; SameSite=Lax";
  if (v.parameters["login_cookie"] == "true") {
    char const* word = access == web_session::access_admin          ? "administrator"
                       : access == web_session::access_domain_admin ? "domain"
                                                                    : "user";
    str check = md5_hex(f.account + ":" + cookie_secret + ":" + id);
    cookie = str_format("\"%s %s %S %s\"; expires=\"%s\"; path=\"/\"; HttpOnly", id, f.account,
                        word, check, http_date_text(get_setting_int(setting::cookie_duration)));
    // Browsers refuse a cookie whose Domain is an IP address (RFC 6265 5.1.3: only host names
    // domain-match), so the attribute goes out for host names only.
    str host = header_value(v.head, "Host", ':', lws).field(0, ':');
    str address;
    if (!host.is_empty() && !parse_ip_text(host, address))
      cookie += str_format("; domain=\".%s\"", host);
  }
  send_redirect(v.page, cookie);
  clear_session();
  return true;
}
