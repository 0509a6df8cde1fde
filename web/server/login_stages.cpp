// The login stages of the dispatcher: the default page, logout, the trusted-address login, the
// restore from a long cookie, the console and one-shot link logins, anonymous sessions, and
// the login form of a session that is not logged in.
#include "core/log.h"
#include "core/message_head.h"
#include "core/str_format.h"
#include "core/text.h"
#include "core/timer.h"
#include "crypto/md5.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/domain_names.h"
#include "store/extension_settings.h"
#include "store/schema.h"
#include "core/setting_values.h"
#include "web/server/file_serving.h"
#include "web/server/http_request.h"
#include "web/server/special_files.h"

namespace {

constexpr int failed_login_pause = 5;
str const lws = " \t\r\n";

void web_log(int level, str const& text) {
  if (log_enabled(log_web, level)) log_message(log_web, level, text);
}

// 20 characters of 0-9 and a-z from the kernel's generator: about 103 bits, not guessable.
str new_session_id() { return random_text(20); }

void set_language(web_session& s, str const& language) {
  s.set_var("lang", language);
  s.set_var("langsel", pick_language(get_setting(setting::languages_web), language));
}

// The token that a page of this site hands back with every form (CSRF): random, per session.
void give_form_token(web_session& s) {
  if (s.var("form_token").is_empty()) s.set_var("form_token", random_text(20));
}

void arm_expiry(web_session& s, str const& id, int seconds) {
  s.expiry.start_in(http_thread_queue, rtimestamp::from_seconds(seconds),
                    callback(remove_web_session, id));
}

// The short cookie: the bare id, kept from scripts and from other sites' requests.
str short_cookie(str const& id) { return id + "; path=/; HttpOnly; SameSite=Lax"; }

str host_name(str const& head) { return header_value(head, "Host", ':', lws).field(0, ':'); }

char const* index_page_of(int access) {
  switch (access) {
    case web_session::access_admin: return "reg_index.htm";
    case web_session::access_domain_admin: return "dom_index.htm";
    case web_session::access_user: return "usr_index.htm";
  }
  return "";
}

str users_id_column(int account) { return users.get(account, "id"); }

}  // namespace

void http_request::choose_default_page(request_view& v) {
  v.page = v.path;
  if (!v.page.is_empty()) return;
  v.page = has_session() ? str(index_page_of(bound_session().access)) : str("login.htm");
}

bool http_request::logout(request_view& v) {
  // Logging out changes the session: only a page of this site may ask for it.
  if (!has_form_token(v)) {
    send_error_page("403 Forbidden", "Please log out from the page");
    clear_session();
    return true;
  }
  serve_file("login.htm", str());
  web_session& s = bound_session();
  str allow = s.var("allow"), token = s.var("form_token");
  s.access = web_session::access_none;
  s.vars.clear();
  s.args.clear();
  set_language(s, default_web_language());
  s.set_var("allow", allow);
  s.set_var("form_token", token);
  arm_expiry(s, session_key, 60);
  clear_session();
  return true;
}

bool http_request::login_trusted_address(request_view& v) {
  web_session record;
  record.access = web_session::access_admin;
  set_language(record, default_web_language());
  record.set_var("admin", "true");
  if (domains.size() == 1) record.set_var("domain", str(domains.first_row(), 0));
  give_form_token(record);
  str id = new_session_id();
  syslog_write(str_format("Administrator logged in from %s (session=%s)", peer_address_text(), id));
  store_session(record, id);
  send_redirect(v.path.is_empty() ? str("reg_index.htm") : v.page, short_cookie(id));
  clear_session();
  return true;
}

void http_request::restore_session(request_view& v) {
  str type = v.cookie_value.word(2, " ");
  if (type.is_empty()) return;
  web_log(5, str_format("Restoring existing session %s", v.session_id));
  str login = v.cookie_value.word(1, " "), check = v.cookie_value.word(3, " ");
  str password;
  bool have_password = false;
  int account = 0, domain = 0;
  if (type.equals_cstr("administrator")) {
    // The administrator's password is kept only as its digest, so the administrator's long
    // cookie is made from the digest (see dispatch_unauthenticated); the name must be his.
    if (login == get_setting(setting::pw_user)) {
      password = get_setting(setting::pw_pass);
      have_password = true;
    }
  } else {
    account = find_user_by_address(resolve_login_name(login, host_name(v.head)), false);
    domain = user_domain(account);
    // Only an extension logs in with a password of its own; the domain's provisioning
    // password serves provisioning and gives no web login.
    if (account != 0 && is_extension(account)) {
      password = extension_value(account, "web_pass");
      have_password = !password.is_empty();
    }
  }
  if (!have_password || md5_hex(login + ":" + password + ":" + v.session_id) != check) {
    web_log(5, "Session could not be restored");
    return;
  }
  web_session record;
  if (type.equals_cstr("administrator")) {
    record.access = web_session::access_admin;
    set_language(record, default_web_language());
    record.set_var("admin", "true");
    // With one domain there is nothing to choose: its pages work at once.
    if (domains.size() == 1) record.set_var("domain", str(domains.first_row(), 0));
    v.page = "reg_index.htm";
  } else if (type.equals_cstr("domain") && extension_value(account, "admin") == "true") {
    record.access = web_session::access_domain_admin;
    set_language(record, domain_web_language(domain));
    record.set_var("name", str(account, 0));
    record.set_var("logged_in", str(account, 0));
    record.set_var("domain", str(domain, 0));
    v.page = "dom_index.htm";
  } else if (type.equals_cstr("user")) {
    record.access = web_session::access_user;
    set_language(record, user_web_language(account));
    record.set_var("id", str(account, 0));
    record.set_var("ext", users_id_column(account));
    record.set_var("name", str(account, 0));
    record.set_var("logged_in", str(account, 0));
    record.set_var("domain", str(domain, 0));
    v.page = "usr_index.htm";
  }
  give_form_token(record);
  store_session(record, v.session_id);
}

bool http_request::login_console(request_view& v) {
  str login = v.parameters["login_account"];
  str name = login.field(0, '@');
  str domain_text = login.field(1, '@');
  if (domain_text.is_empty()) domain_text = header_value(v.head, "Host", ':', lws);
  int domain = find_domain(domain_text);
  int account = domain == 0 ? 0 : find_user(domain, name, false);
  str password = extension_value(account, "web_pass");
  // An empty stored password admits nobody.
  if (account == 0 || password.is_empty() || v.parameters["login_password"] != password) {
    web_log(3, "Login attempt with wrong password");
    slowdown(failed_login_pause);
    send_error_page("404 Not found", "Username or password are not correct");
    clear_session();
    return true;
  }
  web_session record;
  record.access = web_session::access_user;
  set_language(record, user_web_language(account));
  record.set_var("id", str(account, 0));
  record.set_var("domain", str(domain, 0));
  record.set_var("login_name", login);
  give_form_token(record);
  str id = new_session_id();
  arm_expiry(record, id, 60);
  web_sessions[id] = record;
  send_redirect("pac_user.htm", short_cookie(id));
  clear_session();
  return true;
}

bool http_request::login_with_link(request_view& v) {
  int account = v.parameters["user"].to_int();
  if (account == 0 || !users.has_row(account)) return false;
  str password = extension_value(account, "web_pass");
  str expected = md5_hex(user_name(account) + ":" + password);
  // Without a password of its own an account has no link: its hash would be public.
  if (password.is_empty() || !is_extension(account) ||
      v.parameters["auth"].trim_char('?') != expected) {
    web_log(5, "Access to web denied because hash does not match");
    return false;
  }
  web_session record;
  record.access = web_session::access_user;
  set_language(record, user_web_language(account));
  record.set_var("id", str(account, 0));
  str id = new_session_id();
  store_session(record, id);
  web_session& s = bound_session();
  s.expiry.cancel();
  s.set_var("filename", v.raw_target);
  s.set_var("host", header_value(v.head, "Host", ':', lws));
  s.set_var("scheme", connection.is_secure() ? "https://" : "http://");
  s.set_var("auth", expected);
  s.set_var("user", str(account, 0));
  s.set_var("ext", users_id_column(account));
  s.args = v.parameters;
  str column = v.parameters["name"];
  if (!column.is_empty()) {
    if (link_may_write_column(column))
      set_extension_value(account, column, v.parameters["value"]);
    else
      web_log(3, str_format("Web: a link may not change the column %s", column));
  }
  serve_file(v.page, str());
  web_sessions.erase(id);
  clear_session();
  return true;
}

bool http_request::start_anonymous_session(request_view& v) {
  (void)v;
  web_session record;
  set_language(record, default_web_language());
  give_form_token(record);
  str id = new_session_id();
  arm_expiry(record, id, 60);
  web_sessions[id] = record;
  clear_session();
  send_redirect("login.htm", short_cookie(id));
  return true;
}

void http_request::reset_login_page(request_view& v) {
  (void)v;
  web_session& s = bound_session();
  str langsel = s.var("langsel"), wrong = s.var("wrong_password"), token = s.var("form_token");
  s.access = web_session::access_none;
  s.vars.clear();
  s.set_var("langsel", langsel);
  s.set_var("wrong_password", wrong);
  s.set_var("form_token", token);
}
