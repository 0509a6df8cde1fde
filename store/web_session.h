// The acting user of an administration operation: the logged-in web user, or a temporary one
// that the SOAP interface or the domain import builds. The store reads the access level and the
// session variables "id" (the row being edited) and "domain" (the acting domain's id) and leaves
// its outcome in the same map ("user_exists", "dom_name", ...).
//
// The web server keeps one per login; the store only borrows it for the length of one call,
// with `pbx_mutex` held.
#pragma once

#include <map>

#include "core/str.h"
#include "core/timer.h"

class web_session {
public:
  // 0 administrator, 1 domain administrator, 2 user, 3 none.
  enum access_level { access_admin = 0, access_domain_admin = 1, access_user = 2, access_none = 3 };

  int access = access_none;
  std::map<str, str> vars;
  // The parameters of the request being handled, for the page templates (web sessions only).
  std::map<str, str> args;
  // Armed on http_thread_queue while the session is in the web server's map; a copy is armed
  // for the same moment, and destroying the record cancels it.
  timeout expiry;

  // The variable's value, or the empty text when it is not set.
  str var(char const* name) const {
    auto it = vars.find(str(name));
    return it == vars.end() ? str() : it->second;
  }
  void set_var(char const* name, str const& value) { vars[str(name)] = value; }
  void erase_var(char const* name) { vars.erase(str(name)); }
};
