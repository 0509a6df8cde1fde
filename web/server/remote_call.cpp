// The remote call pages: a click-to-dial call from an account's phone to a number, asked by a
// logged-in browser or by a program or link with the account's web password.
#include "core/encoding.h"
#include "core/log.h"
#include "core/message_head.h"
#include "core/str_format.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/schema.h"
#include "web/server/http_request.h"

namespace {

str const lws = " \t\r\n";

void start_call(int account, str const& caller, str const& destination, bool prompted) {
  if (click_to_dial_starter != nullptr)
    click_to_dial_starter(account, caller, destination, prompted);
}

str caller_number(int account, parameter_map& p) {
  str src = p["src"];
  return src.is_empty() ? user_name(account) : src;
}

}  // namespace

bool http_request::dispatch_remote_call(request_view& v) {
  parameter_map& p = v.parameters;
  if (has_session()) {
    int account = bound_session().var("id").to_int();
    if (account != 0) {
      str destination = normalize_phone_number(user_domain(account), p["dest"]);
      if (!destination.is_empty()) {
        // A call started with the session's cookie must come from a page of this site.
        if (!has_form_token(v)) {
          send_error_page("403 Forbidden", "Please start the call from the page");
          clear_session();
          return true;
        }
        start_call(account, caller_number(account, p), destination, false);
        // The personal pages answer in their own frame, the others with the bare page.
        serve_file(str(v.page == "pac_remote_call.htm" ? "pac_remote_call.htm" : "remote_call.htm"),
                   str());
        clear_session();
        return true;
      }
    }
  }
  str user_text = p["user"];
  int account = find_user_by_address(user_text, false);
  bool wrong_credentials = false;
  if (account != 0 && is_extension(account)) {
    str destination = normalize_phone_number(user_domain(account), p["dest"]);
    str header = header_value(v.head, "Authorization", ':', lws);
    str credentials;
    if (!header.is_empty()) {
      str decoded = base64_decode(header.word(1, " "));
      str name = decoded.field(0, ':');
      int colon = decoded.find_char(':');
      str rest = colon < 0 ? str() : decoded.substr_from(colon + 1);
      credentials = decoded;
      if (name.field(1, '@').is_empty() && domains.size() == 1 && name == user_text.field(0, '@'))
        credentials = user_text + ":" + rest;
    } else {
      credentials = p["auth"];
    }
    str password = extension_value(account, "web_pass");
    str expected = user_text + ":" + password;
    if (!credentials.is_empty() && !password.is_empty() && credentials == expected &&
        !destination.is_empty()) {
      start_call(account, caller_number(account, p), destination, p["connect"] != "true");
      serve_file(str("remote_call.htm"), str());
      clear_session();
      return true;
    }
    wrong_credentials = !credentials.is_empty();
  }
  // Wrong credentials cost the same pause as a failed form login, so that web passwords cannot
  // be guessed here at full speed.
  if (wrong_credentials) {
    if (log_enabled(log_web, 3)) log_message(log_web, 3, "Login attempt with wrong password");
    slowdown(5);
  }
  send_unauthorized(user_text.field(1, '@'));
  clear_session();
  return true;
}
