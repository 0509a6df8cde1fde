// The request dispatcher: parses a request once, reports the peer, decides whether the
// connection stays open, and walks the chain of stages; the first stage that answers ends it.
#include "core/ip_text.h"
#include "core/log.h"
#include "core/message_head.h"
#include "core/str_format.h"
#include "core/text.h"
#include "core/time_value.h"
#include "net/access_list.h"
#include "sip/syntax/sip_text.h"
#include "core/setting_values.h"
#include "web/server/file_serving.h"
#include "web/server/http_request.h"
#include "web/server/request_parameters.h"
#include "store/account_lookup.h"

namespace {

str const lws = " \t\r\n";

bool is_loopback(str const& address) {
  static str const v4("\x7f\x00\x00\x01", 4);
  static str const v6 = str('\0', 15) + str("\x01");
  return address == v4 || address == v6;
}

// A version this server speaks: "HTTP/" and a digit, ".", a digit (RFC 9112 2.3).
bool is_http_version(str const& v) {
  return v.length() == 8 && v.starts_with("HTTP/") && v[5] >= '0' && v[5] <= '9' && v[6] == '.' &&
         v[7] >= '0' && v[7] <= '9';
}

bool connection_says_close(str const& head) {
  str value = header_value(head, "Connection", ':', lws).field(0, ';');
  for (int i = 0;; i++) {
    str token = value.field(i, ',').trim(lws);
    if (token.is_empty()) return false;
    if (token.equals_nocase_cstr("close")) return true;
  }
}

bool peer_is_trusted(str const& text) {
  str list = get_setting(setting::pw_trusted);
  while (!list.is_empty()) {
    str line = list.pop_line();
    if (line == text) return true;
  }
  return false;
}

}  // namespace

void http_request::dispatch(str const& message) {
  status = 200;
  output = str();
  output_suppressed = 0;
  clear_session();
  request_view v;
  v.message = message;
  v.head = message_head(message);
  v.content_type = header_value_compact(v.head, "Content-Type", "c", ':', lws);
  v.media_type = v.content_type.field(0, ';').trim(lws).to_lower();
  // The request line alone: a line without a version must not take a word of the next line.
  str request_line = message.substr_from(text_start(message)).line(0);
  v.method = request_line.word(0, " ");
  str asked_version = request_line.word(2, " ");

  str peer = peer_address_bytes();
  if (!is_loopback(peer)) report_authentication_result(rtimestamp::current(), peer, false, "http");

  if (!is_http_version(asked_version) || !request_line.word(3, " ").is_empty()) {
    version = "HTTP/1.1";
    connection.close_after_reply = true;
    send_error_page("400 Bad Request", "The request line is not understood");
    return;
  }
  version = asked_version;
  str number = version.field(1, '/');
  if ((number.field(0, '.').to_int() <= 1 && number.field(1, '.').to_int() <= 0) ||
      connection_says_close(v.head))
    connection.close_after_reply = true;

  if (dispatch_soap(v)) return;

  v.raw_target = request_line.word(1, " ");
  v.target = v.raw_target.starts_with("/") ? v.raw_target.substr_from(1) : v.raw_target;
  v.path = v.target.field(0, '?');
  v.first_segment = v.path.field(0, '/');
  v.query = v.target.field_rest(1, '?');
  v.user_agent = header_value(v.head, "User-Agent", ':', lws);

  // GET and POST are the methods of browsers, PUT the upload of phones; anything else gets a
  // proper answer instead of a body without a status line (RFC 9110 15.6.2).
  if (v.method != "GET" && v.method != "POST" && v.method != "PUT") {
    send_not_implemented(v.method);
    return;
  }

  if (serve_direct_file(v)) return;
  collect_parameters(v);
  if (v.first_segment == "provisioning") {
    serve_provisioning_path(v);
    return;
  }
  v.cookie_value = get_param_value(header_value(v.head, "Cookie", ':', lws), "session", ';');
  v.session_id = v.cookie_value.word(0, " ");
  bind_session(v.session_id);
  if (!has_session() && (v.first_segment == "tftp" || (provisioning_agent_test != nullptr &&
                                                       provisioning_agent_test(v.user_agent)))) {
    serve_phone_file(v);
    return;
  }
  if (v.method == "PUT") {
    send_not_implemented(v.method);
    clear_session();
    return;
  }
  choose_default_page(v);
  if (v.page == "logout.htm" && has_session()) {
    logout(v);
    return;
  }
  if (v.first_segment == "ajax.htm" && has_session()) {
    dispatch_ajax(v);
    return;
  }
  if (!has_session() && peer_is_trusted(peer_address_text()) && login_trusted_address(v)) return;
  if (!has_session() && v.session_id.length() == 20) restore_session(v);
  if (v.page == "remote_call.htm" || v.page == "pac_remote_call.htm") {
    dispatch_remote_call(v);
    return;
  }
  if (v.page == "pac_login.htm" && v.parameters.count("login_account") == 0) {
    // The console's login form itself; a session is made only by logging in.
    clear_session();
    serve_file(v.page, get_if_none_match(v.head));
    return;
  }
  if (v.page == "pac_login.htm") {
    login_console(v);
    return;
  }
  if (!has_session() && v.parameters.count("auth") != 0 && v.parameters.count("user") != 0 &&
      login_with_link(v))
    return;
  if (!has_session()) {
    start_anonymous_session(v);
    return;
  }
  if (v.page == "login.htm")
    reset_login_page(v);
  else if (serve_session_download(v))
    return;
  if (bound_session().access == web_session::access_none) {
    dispatch_unauthenticated(v);
    return;
  }
  dispatch_page(v);
}

bool http_request::dispatch_soap(request_view& v) {
  if (v.media_type != "text/xml" && v.media_type != "application/xml") return false;
  if (!address_in_list(peer_address_bytes(), get_setting(setting::soap_trusted_ip).trim(lws))) {
    if (log_enabled(log_soap, 2))
      log_message(log_soap, 2, "SOAP: Request from untrusted IP address");
    return false;
  }
  str body = message_body(v.message);
  int code = 200;
  str reason, answer;
  if (!body.is_empty()) {
    if (soap_request_handler != nullptr) {
      soap_request_handler(body, code, reason, answer);
    } else {
      code = 500;
      reason = "Not Implemented";
    }
  }
  send_reply(code, reason, "application/xml", answer);
  return true;
}

void http_request::collect_parameters(request_view& v) {
  parse_url_parameters(v.query, v.parameters);
  if (v.method == "POST" && v.media_type == "application/x-www-form-urlencoded") {
    parameter_map body;
    parse_url_parameters(message_body(v.message), body);
    for (auto const& [name, value] : body) v.parameters[name] = value;
  }
}

bool http_request::dispatch_page(request_view& v) {
  web_session& s = bound_session();
  if (is_admin_or_domain_admin())
    for (char const* name : {"id", "delalias", "trunk", "dialplan", "skip", "button"})
      copy_parameter(v.parameters, s.vars, name);
  copy_parameter(v.parameters, s.vars, "adrbook");
  refresh_session_timeout(session_key);
  s.set_var("filename", v.raw_target);
  s.set_var("host", header_value(v.head, "Host", ':', lws));
  s.set_var("scheme", connection.is_secure() ? "https://" : "http://");
  // The account the pages name as the logged-in one. "name" and "id" are also the fields of
  // the trunk, dial plan and account forms, so the login keeps it in a variable of its own.
  int account = s.var("logged_in").to_int();
  if (account == 0) account = s.var("name").to_int();
  if (account == 0) account = s.var("id").to_int();
  s.set_var("account", s.access == web_session::access_admin ? get_setting(setting::pw_user)
                       : account != 0                         ? user_address(account)
                                                              : str());
  s.args = v.parameters;
  // A form post changes the configuration: it must come from a page of this site, which
  // carries the session's form token; another site cannot read it (CSRF).
  form_token_ok = has_form_token(v);
  if (v.method == "POST" && !form_token_ok) {
    send_error_page("403 Forbidden", "The form has expired; please load the page again");
    clear_session();
    return true;
  }
  if (v.method == "POST") {
    if (!v.media_type.is_empty() && v.media_type.equals_cstr("multipart/form-data")) {
      str boundary =
          get_param_value(v.content_type.field_rest(1, ';').trim(lws), "boundary", ';').trim(lws);
      if (multipart_handler != nullptr)
        multipart_handler(*this, v.page, message_body(v.message), boundary);
      else
        serve_file(v.page, str());
    } else if (form_handler != nullptr) {
      form_handler(*this, v.page, v.parameters);
    } else {
      serve_file(v.page, str());
    }
  } else if (v.parameters.empty()) {
    serve_file(v.page, get_if_none_match(v.head));
  } else if (form_handler != nullptr) {
    form_handler(*this, v.page, v.parameters);
  } else {
    serve_file(v.page, str());
  }
  clear_session();
  return true;
}
