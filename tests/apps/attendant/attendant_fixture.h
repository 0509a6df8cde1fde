// Calls to extensions through call control's bus-level harness with the real attendant: the
// GetDialogState of a caller goes in, and what reaches the server half comes back as a short
// list of outcomes ("ring <uri>", "caller <code> <first file>", "timer <name> <ms>",
// "mailbox <reason>", "missed <account>"), so that a table of cases can name what it expects.
#pragma once

#include <string>
#include <vector>

#include "apps/attendant/attendant_call.h"
#include "callctl/call_applications.h"
#include "callctl/call_hangup.h"
#include "callctl/call_rows.h"
#include "presence/call_owner.h"
#include "store/extension_settings.h"
#include "tests/callctl/callctl_fixture.h"

namespace attendant_test {

using namespace callctl_test;

inline std::vector<std::string>& app_notes() {
  static std::vector<std::string> v;
  return v;
}

class attendant_bus : public callctl_bus {
protected:
  int carl = 0;  // extension 43 in a, forwarding target

  void SetUp() override {
    callctl_bus::SetUp();
    call_router = nullptr;
    call_apps = call_application_entries();
    attendant_register();
    extcall_register();
    call_apps.set_call_owner = set_call_owner;
    call_apps.send_missed_call_email = [](int account, int) {
      app_notes().push_back("missed " + std::to_string(account));
    };
    app_notes().clear();
    store_setting(setting::max_loop, s("10"));
    domains.set(a, s("cfn_timeout"), str());
    carl = extension(a, "43", "pw43", "");
  }
  void TearDown() override {
    call_apps = call_application_entries();
    store_setting(setting::max_loop, str());
    store_setting(setting::camp_enabled, str());
    callctl_bus::TearDown();
  }

  // A voicemail that notes the calls it gets, with their Diversion reason.
  static void with_voicemail() {
    call_apps.mailbox_start = [](int row) {
      std::string d = text_of(calls.get(row, s("diversion")));
      size_t at = d.find("reason=");
      std::string reason = at == std::string::npos ? d : d.substr(at + 7, d.find(';', at) - at - 7);
      app_notes().push_back("mailbox " + reason);
      // The voicemail answers and owns the call now; end it so no row is left.
      hangup_call(row, 487, s("Request Terminated"));
    };
  }

  static int device(int account, std::string const& contact) {
    mutex_guard hold(pbx_mutex);
    int r = registrations.new_row(false);
    registrations.set(r, s("tuser"), str(account, 0));
    registrations.set(r, s("contact"), s(contact));
    registrations.set(r, s("callid"), s("reg-" + contact));
    return r;
  }
  static void set(int account, char const* column, char const* value) {
    mutex_guard hold(pbx_mutex);
    set_extension_value(account, s(column), s(value));
  }

  // The outcomes of what call control and the attendant sent since the last look.
  std::vector<std::string> outcomes(std::string const& caller_key) {
    std::vector<std::string> v;
    for (auto const& m : sent()) {
      if (m.name == "StartDialog") {
        v.push_back("ring " + m.get("URI"));
      } else if (m.name == "SetDialogState" && m.get("CallID") == caller_key) {
        std::string files = m.get("PlayFile");
        std::string first = files.substr(0, files.find(' '));
        first = first.substr(first.find('/') == std::string::npos ? 0 : first.find('/') + 1);
        if (!first.empty() || std::stoi(m.get("StateCode")) >= 300)
          v.push_back("caller " + m.get("StateCode") + (first.empty() ? "" : " " + first));
      } else if (m.name == "SetDialogTimeout" && m.has("Expires")) {
        v.push_back("timer " + m.get("Arg1") + " " + m.get("Expires"));
      }
    }
    for (auto const& n : app_notes()) v.push_back(n);
    app_notes().clear();
    return v;
  }

  // Alice (40) calls `number`; the outcomes.
  std::vector<std::string> call(std::string const& number, std::string const& key = "c1#100",
                                std::string const& from = "<sip:40@a.example>;tag=f1",
                                std::string const& trunk = "") {
    invite i;
    i.key = key;
    i.uri = "sip:" + number + "@a.example";
    i.to = "<sip:" + number + "@a.example>";
    i.from = from;
    i.trunk = trunk;
    state(i);
    return outcomes(key);
  }

  static void respond(std::string const& key, int code, std::string const& reason,
                      std::string const& contact = "") {
    std::vector<std::pair<char const*, std::string>> f = {
        {"Call-ID", key}, {"CSeq", "1"}, {"Code", std::to_string(code)}, {"Method", "INVITE"},
        {"Explanation", reason}};
    if (!contact.empty()) f.push_back({"Redirect", contact});
    feed("DialogResponse", f);
  }
  static void timeout(std::string const& key, std::string const& name,
                      std::string const& argument = "") {
    feed("DialogTimoutReport", {{"Call-ID", key}, {"Arg1", name}, {"Arg2", argument}});
  }
  static void hangup(std::string const& key) {
    feed("DialogHangup", {{"Call-ID", key}, {"Method", "BYE"}});
  }
  // The keys of the caller's legs, in row order.
  static std::vector<std::string> legs_of(std::string const& key) {
    std::vector<std::string> out;
    mutex_guard hold(pbx_mutex);
    for (int r : calls.select(s("reference"), s(key), 1 << 30, 0, false))
      out.push_back(text_of(calls.get(r, s("id"))));
    return out;
  }
  // Ends whatever is left of a call so the next case starts from nothing.
  void finish(std::string const& key) {
    if (row_of(key) != 0) hangup(key);
    (void)sent();
    app_notes().clear();
    mutex_guard hold(pbx_mutex);
    registrations.clear();
  }
};

}  // namespace attendant_test
