// Star-code calls on the call-control harness: alice (extension 40) dials a code; her call row is
// owned by her with type "starcode", as call control leaves it, and the entries of call_apps run
// it. The prompts that reach the server half come back as parsed messages.
#pragma once

#include <string>
#include <vector>

#include "apps/features/features_register.h"
#include "apps/features/starcode_call.h"
#include "apps/groups/call_pickup.h"
#include "callctl/call_applications.h"
#include "callctl/call_rows.h"
#include "core/log.h"
#include "store/account_lookup.h"
#include "tests/callctl/callctl_fixture.h"

namespace starcode_test {

using namespace callctl_test;

class starcode : public callctl_bus {
protected:
  int row = 0;
  std::string const key = "sc1#1";

  void SetUp() override {
    callctl_bus::SetUp();
    features_register();
    groups_register();
    set_log_up(true);
    set_log_level(9);
    for (int c = 0; c < log_category_count; c++) set_log_category(c, true);
    set_log_entries_limit(2000);
  }
  void TearDown() override {
    call_apps = call_application_entries();
    callctl_bus::TearDown();
  }

  // Alice's star-code call, not started yet.
  int starcode_row(int caller = 0, std::string const& k = "sc1#1") {
    if (caller == 0) caller = alice;
    mutex_guard hold(pbx_mutex);
    int r = create_call_row(s(k), s("<sip:40@a.example>"), s("<sip:*@a.example>"), false, str());
    calls.set(r, s("extension"), str(caller, 0));
    calls.set(r, s("domain"), str(user_domain(caller), 0));
    change_call_owner(r, caller, s("starcode"));
    (void)sent();
    return r;
  }
  // Starts alice's call with the dialled text; returns the row.
  int dial(std::string const& text) {
    row = starcode_row();
    mutex_guard hold(pbx_mutex);
    call_apps.starcode_start(row, s(text));
    return row;
  }
  // The dispatcher alone on a fresh call of alice.
  std::string dispatch(std::string const& text, bool pin = false) {
    if (row == 0 || !calls.has_row(row)) row = starcode_row();
    mutex_guard hold(pbx_mutex);
    starcode_call call(s(key));
    return text_of(call.dispatch(s(text), pin));
  }
  static void end_of_prompt(std::string const& k = "sc1#1") {
    feed("DialogEOF", {{"Call-ID", k}, {"File", ""}});
  }
  static void key_press(char const* digit, std::string const& k = "sc1#1") {
    feed("DialogDTMF", {{"Call-ID", k}, {"DTMF", digit}});
  }
  static std::string ext(int account, char const* column) {
    return text_of(extensions.get(users.get(account, s("id")).to_int(), s(column)));
  }
  // The prompt files of the SetDialogStates sent, without their directory ("" for none).
  static std::vector<std::string> prompts(std::vector<message> const& messages) {
    std::vector<std::string> out;
    for (message const& m : messages) {
      if (m.name != "SetDialogState") continue;
      std::string f = m.get("PlayFile");
      out.push_back(f.substr(f.rfind('/') + 1));
    }
    return out;
  }
  static bool logged(std::string const& text) {
    mutex_guard hold(log_mutex);
    for (log_entry const& e : log_entries)
      if (text_of(e.text).find(text) != std::string::npos) return true;
    return false;
  }
};

}  // namespace starcode_test
