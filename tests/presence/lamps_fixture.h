// A store for lamps and keys: the call-control harness with presence registered, and helpers
// that add bindings, call rows, button lists and keys as phones, call control and the web forms
// would leave them.
#pragma once

#include <string>
#include <vector>

#include "presence/registration_admission.h"
#include "presence/registration_lookup.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/trunk_rows.h"
#include "tests/callctl/callctl_fixture.h"

namespace lamps_test {

using namespace callctl_test;

class lamps_store : public callctl_bus {
protected:
  void SetUp() override {
    callctl_bus::SetUp();
    presence_register();
    (void)sent();
  }
  void TearDown() override {
    (void)sent();
    callctl_bus::TearDown();
  }

  // A live binding of `account` (event "" a registered contact).
  static int binding(int account, char const* event, char const* call_id, bool buttons = false,
                     int from = 0) {
    int row = registrations.new_row(false);
    registrations.set(row, s("domain"), str(user_domain(account), 0));
    registrations.set(row, s("fuser"), str(from != 0 ? from : account, 0));
    registrations.set(row, s("tuser"), str(account, 0));
    registrations.set(row, s("event"), s(event));
    registrations.set(row, s("callid"), s(call_id));
    registrations.set(row, s("contact"), s(std::string("sip:") + call_id + "@192.0.2.1"));
    if (buttons) registrations.set(row, s("buttons"), s("true"));
    registrations.set(row, s("date"),
                      (rtimestamp::current() + rtimestamp::from_seconds(600)).to_hex(), true);
    return row;
  }
  struct leg {
    std::string id = "c1#1", from = "<sip:40@a.example>", to = "<sip:41@a.example>",
                state = "connected", type = "", reference = "";
    int extension = 0, owner = 0;
  };
  static int call(leg const& l) {
    int row = calls.new_row(false);
    calls.set(row, s("id"), s(l.id));
    calls.set(row, s("from"), s(l.from));
    calls.set(row, s("to"), s(l.to));
    calls.set(row, s("state"), s(l.state));
    calls.set(row, s("type"), s(l.type));
    calls.set(row, s("reference"), s(l.reference));
    if (l.extension != 0) calls.set(row, s("extension"), str(l.extension, 0));
    if (l.owner != 0) calls.set(row, s("ivr_user"), str(l.owner, 0));
    return row;
  }
  static int list(int domain, int user = 0) {
    int row = button_lists.new_row(false);
    button_lists.set(row, s("name"), s("keys"));
    button_lists.set(row, s("domain"), str(domain, 0));
    if (user != 0) button_lists.set(row, s("user"), str(user, 0));
    return row;
  }
  static int key(int list_row, char const* number, char const* type, char const* parameter,
                 int watched) {
    int row = buttons.new_row(false);
    buttons.set(row, s("profile"), str(list_row, 0));
    buttons.set(row, s("number"), s(number));
    buttons.set(row, s("type"), s(type));
    buttons.set(row, s("parameter"), s(parameter));
    buttons.set(row, s("user"), str(watched, 0));
    buttons.set(row, s("line"), s(parameter));
    return row;
  }
  static void use_list(int account, int list_row) {
    set_extension(account, "profile", std::to_string(list_row).c_str());
  }
  // A CO line of the gateway trunk, as the trunk form makes it; returns its account.
  int co_line(char const* name) {
    {
      mutex_guard hold(pbx_mutex);
      set_trunk_co_lines(gateway, s(name), str());
    }
    int line_account = find_user(a, s(name));
    EXPECT_NE(line_account, 0);
    return line_account;
  }
  // The bodies of the MESSAGEs of type application/x-buttons posted since the last call.
  static std::vector<std::string> records() {
    std::vector<std::string> out;
    for (message const& m : sent())
      if (m.name == "SendMessage" && m.get("Type") == "application/x-buttons")
        out.push_back(m.get("Body"));
    return out;
  }
};

}  // namespace lamps_test
