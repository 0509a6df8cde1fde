// The service-flag call: who may switch, which prompt plays for which sound and state, that a
// flag following its schedule is never "switched" by a call, and the end of the call after the
// prompt.
#include "apps/features/srvflag_call.h"

#include <string>

#include "apps/features/features_register.h"
#include "callctl/call_applications.h"
#include "callctl/call_rows.h"
#include "tests/callctl/callctl_fixture.h"

using namespace callctl_test;

namespace {

class srvflag_calls : public callctl_bus {
protected:
  int flag = 0, row = 0;
  void SetUp() override {
    callctl_bus::SetUp();
    features_register();
    flag = account(a, "50", "srvflags");
    row = users.get(flag, s("id")).to_int();
  }
  void set(char const* column, char const* value) { srvflags.set(row, s(column), s(value), true); }
  std::string get(char const* column) { return text_of(srvflags.get(row, s(column))); }
  // A call from `caller` (0: a trunk) routed to the flag; returns the row.
  int call_from(int caller, std::string const& key = "sf1#1") {
    mutex_guard hold(pbx_mutex);
    int r = create_call_row(s(key), s("<sip:40@a.example>"), s("<sip:50@a.example>"), false, str());
    if (caller != 0) calls.set(r, s("extension"), str(caller, 0));
    change_call_owner(r, flag, s("srvflag"));
    (void)sent();
    call_apps.srvflag_start(r);
    return r;
  }
  // The prompt the call answered with (PlayFile of its SetDialogState).
  static std::string prompt() {
    std::string file;
    for (message const& m : sent())
      if (m.name == "SetDialogState" && m.get("StateCode") == "200") file = m.get("PlayFile");
    return file.substr(file.rfind('/') + 1);
  }
};

TEST_F(srvflag_calls, permission_sound_and_state_as_a_table) {
  struct {
    char const *allow, *sound, *before;
    int caller;  // 1 alice (40), 2 bob (41), 0 trunk
    char const *after, *file;
  } const cases[] = {
      {"", "", "", 0, "true", "bi_gong1.wav"},
      {"", "night", "true", 1, "false", "bi_night_off.wav"},
      {"", "night", "false", 1, "true", "bi_night_on.wav"},
      {"40  4[01]", "service", "false", 2, "true", "bi_active.wav"},
      {"40", "service", "true", 2, "true", "bi_active.wav"},
      {"40", "service", "false", 2, "false", "bi_inactive.wav"},
      {"40", "", "false", 0, "false", "bi_gong2.wav"},
  };
  int n = 0;
  for (auto const& c : cases) {
    set("allow_ext", c.allow);
    set("sound", c.sound);
    set("state", c.before);
    int caller = c.caller == 1 ? alice : c.caller == 2 ? bob : 0;
    int r = call_from(caller, "sf" + std::to_string(n++) + "#1");
    EXPECT_EQ(get("state"), c.after) << c.allow << "/" << c.sound << "/" << c.before;
    EXPECT_EQ(prompt(), c.file) << c.allow << "/" << c.sound << "/" << c.before;
    EXPECT_EQ(cell(r, "state"), "connected");
    EXPECT_EQ(cell(r, "ivr_state"), std::string(c.after) == "true" ? "on" : "off");
  }
}

// A clock-mode flag answers by its schedule (empty weekday lists: true all day); a call must not
// report a switch that consumers would never see.
TEST_F(srvflag_calls, clock_mode_flag_plays_its_scheduled_state_and_is_not_toggled) {
  set("mode", "clock");
  set("state", "true");
  set("sound", "night");
  call_from(alice);
  EXPECT_EQ(get("state"), "true");
  EXPECT_EQ(prompt(), "bi_night_on.wav");
}

TEST_F(srvflag_calls, call_ends_after_the_prompt_and_keys_change_nothing) {
  int r = call_from(alice);
  std::string key = cell(r, "id");
  std::string state = get("state");
  (void)sent();
  {
    mutex_guard hold(pbx_mutex);
    call_apps.srvflag_on_dtmf(r, s("5"));
  }
  EXPECT_EQ(get("state"), state);
  EXPECT_TRUE(sent().empty());
  {
    mutex_guard hold(pbx_mutex);
    call_apps.srvflag_on_playback_end(r);
  }
  EXPECT_EQ(row_of(key), 0);
  bool ended = false;
  for (message const& m : sent())
    if (m.name == "SetDialogState" && m.get("StateCode") == "487") ended = true;
  EXPECT_TRUE(ended);
}

}  // namespace
