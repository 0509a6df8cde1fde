// The built-in web files and their substitutions.
#include "web/server/page_text.h"

#include "apps/extcall/phone_dial_plans.h"
#include "core/file.h"
#include "core/log.h"
#include "core/str_format.h"
#include "store/account_lookup.h"
#include "web/server/http_request.h"
#include "web/server/special_files.h"

str web_file_directory = "html/";

namespace {

char const* const page_style =
    "<style>body{font-family:sans-serif;margin:3em}form{max-width:22em}"
    "label{display:block;margin-top:.8em}input,select{width:100%}"
    ".error{color:#b00}</style>\n";

char const* const login_page =
    "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>Login</title>\n"
    "@STYLE@</head><body>\n<h1>Login</h1>\n<p class=\"error\" id=\"error\">{{error}}</p>\n"
    "<form id=\"login\" method=\"post\" action=\"login.htm\">\n"
    "<label>Account <input id=\"login_account\" name=\"login_account\" "
    "value=\"{{login_account}}\" autofocus></label>\n"
    "<label>Password <input id=\"login_password\" name=\"login_password\" "
    "type=\"password\"></label>\n"
    "<label>Login as <select id=\"login_type\" name=\"login_type\">"
    "<option value=\"auto\">Automatic</option><option value=\"system\">Administrator</option>"
    "<option value=\"domain\">Domain administrator</option><option value=\"user\">User</option>"
    "</select></label>\n"
    "<label><input id=\"login_cookie\" name=\"login_cookie\" type=\"checkbox\" value=\"true\" "
    "style=\"width:auto\"> Stay logged in</label>\n"
    "<input type=\"hidden\" name=\"form_token\" value=\"{{form_token}}\">\n"
    "<p><input id=\"login_button\" type=\"submit\" name=\"login\" value=\"Login\"></p>\n"
    "</form>\n</body></html>\n";

// One index page per access level; the logout link carries the session's form token, since
// logging out changes the session.
str index_page(char const* title) {
  return str_format(
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>%S</title>\n%S</head>"
      "<body>\n<h1 id=\"title\">%S</h1>\n<p>Logged in as <span id=\"account\">{{account}}</span>"
      "</p>\n<p><a id=\"logout\" href=\"logout.htm?form_token={{form_token}}\">Log out</a></p>\n"
      "</body></html>\n",
      title, page_style, title);
}

str replace_all(str const& text, char const* key, str const& value) {
  str k(key), out;
  int32_t from = 0;
  for (;;) {
    int32_t at = text.substr_from(from).find(k);
    if (at < 0) break;
    out += text.substr(from, at);
    out += value;
    from += at + k.length();
  }
  out += text.substr_from(from);
  return out;
}

}  // namespace

str html_escape(str const& text) {
  str out;
  for (int32_t i = 0; i < text.length(); i++) {
    switch (text[i]) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += char(text[i]);
    }
  }
  return out;
}

str builtin_web_file(str const& name) {
  if (name == "login.htm") return replace_all(login_page, "@STYLE@", page_style);
  if (name == "reg_index.htm") return index_page("Administrator");
  if (name == "dom_index.htm") return index_page("Domain administrator");
  if (name == "usr_index.htm") return index_page("User");
  if (name == "dialplans.xml") return builtin_phone_dial_plans();
  if (name == "robots.txt") return "User-agent: *\r\nDisallow: /\r\n";
  return str();
}

str read_web_file(str const& name) {
  if (is_safe_path(name)) {
    str content = read_file(web_file_directory + name, true);
    if (!content.is_empty()) return content;
  }
  str content = builtin_web_file(name);
  if (content.is_empty() && log_enabled(log_web, 5))
    log_message(log_web, 5, str_format("Web Server: File %s not found", name));
  return content;
}

void builtin_template(http_request& request, str const& text, str const& page) {
  (void)page;
  if (request.output_suppressed != 0) return;
  str account, login_account, error;
  if (request.has_session()) {
    web_session& s = request.bound_session();
    int id = s.var("name").to_int();
    account = id != 0 ? user_address(id) : str();
    if (s.access == web_session::access_admin) account = "administrator";
    login_account = s.var("login_account");
    if (s.var("error_password") == "true") error = "Wrong account or password.";
  }
  str out = replace_all(text, "{{form_token}}", request.form_token());
  out = replace_all(out, "{{account}}", html_escape(account));
  out = replace_all(out, "{{login_account}}", html_escape(login_account));
  out = replace_all(out, "{{error}}", error);
  request.output += out;
}
