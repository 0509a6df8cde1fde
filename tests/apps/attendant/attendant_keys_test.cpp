// The keys of an auto-attendant caller: what the digits mean (menu entries, the name trigger,
// the mailbox prefix, the completion modes, excluded numbers), the keypad digits of names and
// dial by name, the language toggle, the service codes after "*#", the callback offer and the
// screening of an anonymous caller, and the bounds on endless keys.
#include <map>

#include "apps/voicemail/mailbox_call.h"
#include "core/file.h"
#include "core/setting_values.h"
#include "store/account_lookup.h"
#include "store/schema.h"
#include "store/service_hooks.h"
#include "store/settings.h"
#include "store/tar_archive.h"

#include "tests/apps/attendant/attendant_fixture.h"

using namespace attendant_test;

namespace {

using list = std::vector<std::string>;

class attendant_keys : public attendant_bus {
protected:
  int att = 0;     // auto attendant 72 in a
  int att_row = 0;
  int numbered = 0;  // extension 123 in a

  void SetUp() override {
    attendant_bus::SetUp();
    att = account(a, "72", "attendants");
    att_row = users.get(att, s("id")).to_int();
    numbered = extension(a, "123", "pw", "");
  }
  void TearDown() override {
    for (setting n : {setting::code_ipadr, setting::code_version, setting::code_restore})
      store_setting(n, str());
    attendant_bus::TearDown();
  }
  void configure(std::map<std::string, std::string> const& columns) {
    mutex_guard hold(pbx_mutex);
    for (auto const& [column, value] : columns) attendants.set(att_row, s(column), s(value));
    attendants.set(att_row, s("hangup"), str(), true);
  }
  // A row of the attendant without any message on the bus, for the matching functions.
  std::string bare_call(std::string const& key) {
    mutex_guard hold(pbx_mutex);
    int r = create_call_row(s(key), s("<sip:40@a.example>"), s("<sip:72@a.example>"), false, str());
    calls.set(r, s("ivr_user"), str(att, 0));
    calls.set(r, s("domain"), str(a, 0));
    calls.set(r, s("lang"), s("en"));
    return key;
  }
  static void key(std::string const& call_key, std::string const& keys) {
    for (char k : keys) feed("DialogDTMF", {{"Call-ID", call_key}, {"DTMF", std::string(1, k)}});
  }
  static void eof(std::string const& call_key) {
    feed("DialogEOF", {{"Call-ID", call_key}, {"File", ""}});
  }
  std::string state_of(std::string const& call_key) {
    mutex_guard hold(pbx_mutex);
    return cell(row_of(call_key), "ivr_state");
  }
  void clear_rows() {
    mutex_guard hold(pbx_mutex);
    for (int r : calls.select_all(1 << 30, 0, false)) hangup_call(r, 487, s("Request Terminated"));
    auto_callbacks.clear();
    registrations.clear();
    (void)sent();
    app_notes().clear();
  }
};

std::string name_of(int account) { return account == 0 ? "" : text_of(user_name(account)); }

TEST_F(attendant_keys, menu_matching) {
  struct case_ {
    char const* what;
    std::map<std::string, std::string> columns;  // attendant columns; "mb_prefix", "voicemail"
    std::string digits;                          // of the domain are set on the domain
    char key;
    std::string answer, dest, digits_after;
  };
  std::vector<case_> const cases = {
      {"empty digits", {}, "", '#', "", "", ""},
      {"name trigger", {{"name_trigger", "9"}}, "9", '9', "n", "", "9"},
      {"trigger 0 before the menu", {{"name_trigger", "0"}, {"input_0", "0"}, {"code_0", "41"}},
       "0", '0', "n", "", "0"},
      {"empty trigger never matches", {{"name_trigger", ""}}, "", '1', "", "", ""},
      {"lower entry wins", {{"input_1", "1"}, {"code_1", "41"}, {"input_2", "1"}, {"code_2", "42"}},
       "1", '1', "r", "", "41"},
      {"entry code normalised", {{"input_3", "3"}, {"code_3", "030-1234"}}, "3", '3', "r", "",
       "+49301234"},
      // The entry decides nothing, and its own input keeps the automatic completion waiting.
      {"entry without code or lang decides nothing", {{"input_1", "5"}, {"prompt_1", "sales"}},
       "5", '5', "", "", "5"},
      {"entry without code goes on to the count", {{"input_1", "41"}, {"completion", "2"}}, "41",
       '1', "", "41", "41"},
      {"entry with pound routes its code unchanged", {{"input_1", "12#"}, {"code_1", "0301234"}},
       "12", '#', "r", "", "0301234"},
      {"entry with pound waits for the pound", {{"input_1", "12#"}, {"code_1", "0301234"}}, "12",
       '2', "", "", "12"},
      {"count completes", {{"completion", "3"}}, "123", '3', "c", "123", "123"},
      {"count under a longer entry looks up but waits",
       {{"completion", "3"}, {"input_1", "1234"}, {"code_1", "41"}}, "123", '3', "", "123", "123"},
      {"count not reached", {{"completion", "3"}}, "12", '2', "", "", "12"},
      {"mailbox prefix names an account", {{"mb_prefix", "8"}}, "841", '1', "m", "41", "841"},
      {"mailbox prefix alone waits", {{"mb_prefix", "8"}}, "8", '8', "", "", "8"},
      {"mailbox prefix ignored with external voicemail",
       {{"mb_prefix", "8"}, {"voicemail", "sip:vm@x"}}, "841", '1', "", "", "841"},
      {"count includes the prefix", {{"mb_prefix", "8"}, {"completion", "3"}}, "8999", '9', "c",
       "", "8999"},
      {"pound: digits wait", {{"completion", "pound"}}, "41", '1', "", "", "41"},
      {"pound completes", {{"completion", "pound"}}, "41", '#', "c", "41", "41"},
      {"pound completes without account", {{"completion", "pound"}}, "99", '#', "c", "", "99"},
      {"automatic: an account completes at once", {}, "41", '1', "c", "41", "41"},
      {"automatic: beginning of an alias waits", {}, "4", '4', "", "", "4"},
      {"automatic: nothing can match", {}, "9", '9', "c", "", "9"},
      {"excluded keeps collecting", {{"excluded", "43  41"}}, "41", '1', "", "", "41"},
      {"excluded is never looked up", {{"excluded", "41"}, {"completion", "2"}}, "41", '1', "c",
       "", "41"},
  };
  int n = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    std::map<std::string, std::string> columns = {
        {"name_trigger", ""}, {"completion", ""}, {"excluded", ""}};
    for (int i = 0; i < 10; i++)
      for (char const* p : {"input_", "code_", "prompt_"}) columns[p + std::to_string(i)] = "";
    std::string prefix, voicemail;
    for (auto const& [k, v] : c.columns) {
      if (k == "mb_prefix")
        prefix = v;
      else if (k == "voicemail")
        voicemail = v;
      else
        columns[k] = v;
    }
    configure(columns);
    std::string id = bare_call("m" + std::to_string(n++) + "#1");
    mutex_guard hold(pbx_mutex);
    domains.set(a, s("mb_prefix"), s(prefix));
    domains.set(a, s("voicemail"), s(voicemail));
    attendant_call call(s(id));
    call.digits = s(c.digits);
    EXPECT_EQ(text_of(call.match_menu(c.key)), c.answer);
    EXPECT_EQ(name_of(call.dest), c.dest);
    EXPECT_EQ(text_of(call.digits), c.digits_after);
  }
  mutex_guard hold(pbx_mutex);
  domains.set(a, s("mb_prefix"), str());
  domains.set(a, s("voicemail"), str());
}

TEST_F(attendant_keys, language_entry_toggles) {
  configure({{"input_4", "4"}, {"prompt_4", "lang"}, {"first_lang", "en"}, {"second_lang", "de"}});
  std::string id = bare_call("l1#1");
  mutex_guard hold(pbx_mutex);
  int row = row_of(id);
  for (char const* expected : {"de", "en", "de"}) {
    attendant_call call(s(id));
    call.digits = s("4");
    EXPECT_EQ(text_of(call.match_menu('4')), "l");
    EXPECT_EQ(text_of(call.digits), "");
    EXPECT_EQ(cell(row, "lang"), expected);
  }
  // A language that is neither of the two switches to the second.
  calls.set(row, s("lang"), s("fr"));
  attendant_call call(s(id));
  call.digits = s("4");
  EXPECT_EQ(text_of(call.match_menu('4')), "l");
  EXPECT_EQ(cell(row, "lang"), "de");
}

TEST(attendant_keypad, names_become_keypad_digits) {
  struct case_ {
    char const* name;
    char const* digits;
  } const cases[] = {
      {"Ann Lee", "2661533"},
      {"anna", "2662"},
      {"PQRS tuv wxyz", "7777188819999"},
      {"0 1-9", "01119"},
      {"Zo\xc3\xab", "9611"},  // the two bytes of a non-ASCII letter are two 1s
      {"", ""},
  };
  for (auto const& c : cases) EXPECT_EQ(text_of(name_to_keypad_digits(s(c.name))), c.digits) << c.name;
}

TEST_F(attendant_keys, dial_by_name_search_and_selection) {
  int anna2 = extension(a, "44", "pw", "");
  {
    mutex_guard hold(pbx_mutex);
    set_extension(alice, "first_name", "Anna");
    set_extension(anna2, "first_name", "anna");
    set_extension(bob, "first_name", "Bob");
    set_extension(carl, "display_name", "Annabel Carl");
    set_extension(numbered, "first_name", "Anne");
  }
  configure({{"min_digits", "3"}, {"excluded", "123"}});
  std::string id = bare_call("d1#1");
  mutex_guard hold(pbx_mutex);
  struct case_ {
    char const* typed;
    std::string answer, dest, matches;
  };
  std::string both = std::to_string(alice) + " " + std::to_string(anna2);
  std::vector<case_> const cases = {
      {"26", "", "", ""},              // under min_digits: no search
      {"266", "", "", ""},             // Anna, anna and Annabel differ: more digits needed
      {"2662", "", "", ""},            // Annabel still begins the same
      {"26622", "c", "43", ""},        // only Annabel (by display name)
      {"263", "c", "", ""},            // nobody
      {"263", "c", "", ""},            // asking twice gives the same
      {"262", "c", "41", ""},          // Bob
      {"26631", "c", "", ""},          // Anne is excluded by her number
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.typed);
    attendant_call call(s(id));
    call.name_digits = s(c.typed);
    EXPECT_EQ(text_of(call.check_name_search()), c.answer);
    if (c.answer == "c") {
      EXPECT_EQ(name_of(call.dest), c.dest);
    }
  }
  // Without Annabel, the two Annas share their digits: a selection of both, ascending.
  set_extension(carl, "display_name", "");
  attendant_call call(s(id));
  call.name_digits = s("2662");
  EXPECT_EQ(text_of(call.check_name_search()), "s");
  EXPECT_EQ(text_of(call.matches), both);
  EXPECT_EQ(text_of(join_id_set(dial_by_name_search(att_row, a, s("266")))), both);
}

TEST_F(attendant_keys, keyed_extension_and_name_ring) {
  configure({{"name_trigger", "9"}, {"min_digits", "3"}, {"verify", "false"}});
  {
    mutex_guard hold(pbx_mutex);
    set_extension(bob, "first_name", "Anna");
  }
  device(bob, "sip:41@10.0.0.1");
  EXPECT_EQ(call("72", "k1#1"), (list{"caller 200 aa_welcome_auto.wav"}));
  eof("k1#1");  // the welcome ends: the menu
  EXPECT_EQ(state_of("k1#1"), "ask_extension");
  (void)sent();
  key("k1#1", "4");
  EXPECT_EQ(state_of("k1#1"), "wait_digits");
  list after_four = outcomes("k1#1");
  EXPECT_NE(std::find(after_four.begin(), after_four.end(), "timer press 3000"), after_four.end());
  key("k1#1", "1");
  list rung = outcomes("k1#1");
  EXPECT_NE(std::find(rung.begin(), rung.end(), "ring sip:41@10.0.0.1"), rung.end());
  clear_rows();

  device(bob, "sip:41@10.0.0.1");
  (void)call("72", "k2#1");
  eof("k2#1");
  key("k2#1", "9");
  EXPECT_EQ(state_of("k2#1"), "search_name");
  key("k2#1", "26");
  EXPECT_EQ(state_of("k2#1"), "search_name");
  (void)sent();
  key("k2#1", "6");
  list named = outcomes("k2#1");
  EXPECT_NE(std::find(named.begin(), named.end(), "ring sip:41@10.0.0.1"), named.end());
  clear_rows();
}

TEST_F(attendant_keys, endless_keys_are_bounded) {
  configure({{"name_trigger", "9"}, {"completion", "pound"}});
  (void)call("72", "e1#1");
  eof("e1#1");
  key("e1#1", std::string(attendant_call::max_dialled_keys + 5, '5'));
  {
    mutex_guard hold(pbx_mutex);
    EXPECT_LE(cell(row_of("e1#1"), "ivr_var1").size(), size_t(attendant_call::max_dialled_keys + 8));
  }
  EXPECT_EQ(state_of("e1#1"), "wait_digits");  // dropped once, then collecting again
  key("e1#1", "*");
  EXPECT_EQ(state_of("e1#1"), "ask_extension");
  key("e1#1", "9");
  EXPECT_EQ(state_of("e1#1"), "search_name");
  key("e1#1", std::string(attendant_call::max_dialled_keys + 5, '7'));
  {
    mutex_guard hold(pbx_mutex);
    EXPECT_LE(cell(row_of("e1#1"), "ivr_var4").size(), size_t(attendant_call::max_dialled_keys));
  }
  key("e1#1", "*");
  EXPECT_EQ(state_of("e1#1"), "ask_extension");
  key("e1#1", "*#");
  EXPECT_EQ(state_of("e1#1"), "special");
  // Too long a code returns to the menu, where the keys left over are a number.
  key("e1#1", std::string(attendant_call::max_service_code_keys + 3, '1'));
  EXPECT_EQ(state_of("e1#1"), "wait_digits");
  mutex_guard hold(pbx_mutex);
  EXPECT_LE(cell(row_of("e1#1"), "ivr_var4").size(), size_t(attendant_call::max_service_code_keys));
}

TEST_F(attendant_keys, service_codes) {
  store_setting(setting::code_version, s("*#123#"));
  store_setting(setting::code_ipadr, s("*#456#"));
  configure({});
  std::string gw = std::to_string(gateway);
  struct case_ {
    char const* what;
    std::string from, keys, state, trunk = "";  // the trunk only for an outside caller
  } const cases[] = {
      {"version for an extension", "<sip:40@a.example>;tag=1", "*#123#", "say_ver"},
      {"address for an extension", "<sip:40@a.example>;tag=1", "*#456#", "say_ip"},
      {"an extra key before the pound", "<sip:40@a.example>;tag=1", "*#1234#", "ask_extension"},
      // The keys after "#*#" are an extension number: 123 is announced.
      {"pound star pound never enters", "<sip:40@a.example>;tag=1", "#*#123#", "say_name"},
      {"no code for an outside caller", "<sip:0301234@gw.example>;tag=1", "*#123#",
       "ask_extension", gw},
      {"restore only for an administrator", "<sip:40@a.example>;tag=1", "*#999#", "ask_extension"},
  };
  store_setting(setting::code_restore, s("*#999#"));
  int n = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    std::string id = "s" + std::to_string(n++) + "#1";
    (void)call("72", id, c.from, c.trunk);
    eof(id);
    key(id, c.keys);
    EXPECT_EQ(state_of(id), c.state);
    clear_rows();
  }
}

TEST_F(attendant_keys, callback_offer_keys) {
  configure({});
  // Bob is on a call: the offer after the busy outcome.
  struct case_ {
    char const* what;
    std::string from;
    char k;
    std::string state;
    std::string fuser, number, active, trunk = "";  // the trunk only for an outside caller
  } const cases[] = {
      {"an extension camps", "<sip:40@a.example>;tag=1", '1', "callback_active",
       std::to_string(alice), "40", "false"},
      {"an outside caller camps by number", "<sip:0301234@gw.example>;tag=1", '1',
       "callback_active", "", "+49301234", "false", std::to_string(gateway)},
      {"two without a mailbox does nothing", "<sip:40@a.example>;tag=1", '2', "ask_cb", "", "", ""},
      {"star returns to the menu", "<sip:40@a.example>;tag=1", '*', "ask_extension", "", "", ""},
  };
  int n = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    std::string id = "b" + std::to_string(n++) + "#1";
    (void)call("72", id, c.from, c.trunk);
    {
      mutex_guard hold(pbx_mutex);
      int other = create_call_row(s("busy#1"), str(), str(), false, str());
      calls.set(other, s("extension"), str(bob, 0));
      attendant_call a_(s(id));
      a_.dest = bob;
      a_.set_state(s("ask_cb"));
    }
    key(id, std::string(1, c.k));
    EXPECT_EQ(state_of(id), c.state);
    {
    mutex_guard hold(pbx_mutex);
    if (c.fuser.empty() && c.number.empty()) {
      EXPECT_EQ(auto_callbacks.size(), 0);
    } else {
      ASSERT_EQ(auto_callbacks.size(), 1);
      int r = auto_callbacks.first_row();
      EXPECT_EQ(text_of(auto_callbacks.get(r, s("fuser"))), c.fuser);
      EXPECT_EQ(text_of(auto_callbacks.get(r, s("tuser"))), std::to_string(bob));
      EXPECT_EQ(text_of(auto_callbacks.get(r, s("number"))), c.number);
      EXPECT_EQ(text_of(auto_callbacks.get(r, s("active"))), c.active);
      EXPECT_NE(text_of(auto_callbacks.get(r, s("ts"))).find('.'), std::string::npos);
    }
    }
    clear_rows();
  }
}

}  // namespace

namespace {

// A caller screened by name: asked (ask1), recorded (ask2) until '#', then the extension rings
// (ask3) and, once answered, hears the recorded name (ask4) and takes the call with key 1.
TEST_F(attendant_keys, screening_records_the_name_then_rings) {
  set(bob, "anonymous", "all");
  device(bob, "sip:41@10.0.0.1");
  EXPECT_EQ(call("41", "q1#1"), (list{"caller 200 aa_say_name.wav"}));
  eof("q1#1");
  EXPECT_EQ(state_of("q1#1"), "ask2");
  std::string recording;
  for (auto const& m : sent())
    if (m.name == "SetRecording" && !m.get("RecordFile").empty()) recording = m.get("RecordFile");
  EXPECT_NE(recording.find("recordings/anonymous"), std::string::npos);
  key("q1#1", "5");  // other keys do nothing while the name is recorded
  EXPECT_EQ(state_of("q1#1"), "ask2");
  key("q1#1", "#");
  EXPECT_EQ(state_of("q1#1"), "ask3");
  std::vector<std::string> legs = legs_of("q1#1");
  ASSERT_EQ(legs.size(), 1u);
  list rung = outcomes("q1#1");
  EXPECT_NE(std::find(rung.begin(), rung.end(), "ring sip:41@10.0.0.1"), rung.end());
  respond(legs[0], 200, "OK");
  EXPECT_EQ(state_of("q1#1"), "ask4");
  // The called party hears the name first.
  bool name_played = false;
  for (auto const& m : sent())
    if (m.name == "SetDialogState" && m.get("CallID") == legs[0] &&
        m.get("PlayFile").find("aa_incoming_anonymous") != std::string::npos)
      name_played = true;
  EXPECT_TRUE(name_played);
  feed("DialogDTMF", {{"Call-ID", legs[0]}, {"DTMF", "1"}});
  EXPECT_EQ(state_of("q1#1"), "connected");
  clear_rows();
  set(bob, "anonymous", "");
}

}  // namespace

namespace {

// A user calls the attendant from the own cell phone: the outbound menu offers, in this order,
// an outside call, the callback (only with a calling-card account in the domain), the own
// mailbox and the attendant itself.
class attendant_cell_menu : public attendant_keys {
protected:
  void SetUp() override {
    attendant_keys::SetUp();
    voicemail_register();
    mutex_guard hold(pbx_mutex);
    int r = cells.new_row(false);
    cells.set(r, s("user"), str(bob, 0));
    cells.set(r, s("number"), s("+49301234"), true);
    set_extension_value(bob, s("mb_pin"), s("4711"));
  }
  void TearDown() override {
    mutex_guard hold(pbx_mutex);
    cells.clear();
    attendant_keys::TearDown();
  }
};

std::vector<int64_t>& scheduled_callbacks() {
  static std::vector<int64_t> v;
  return v;
}

TEST_F(attendant_cell_menu, keys_follow_the_offers) {
  configure({});
  auto const saved_scheduler = timed_call_scheduler;
  timed_call_scheduler = [](int64_t, int account, str const& purpose, str const& number,
                            str const& card) {
    scheduled_callbacks().push_back(account);
    EXPECT_EQ(text_of(purpose), "callback");
    EXPECT_EQ(text_of(number), "+49301234");
    EXPECT_NE(text_of(card), "");
  };
  std::string gw = std::to_string(gateway);
  struct case_ {
    char const* what;
    bool card;
    char k;
    std::string type, state;  // of the call after the key ("": not looked at)
    size_t callbacks;
  } const cases[] = {
      {"one is the outside call", false, '1', "extcall", "", 0},
      {"without cards two is the own mailbox, as its owner", false, '2', "mailbox", "ask_pin", 0},
      {"without cards three is the attendant", false, '3', "", "welcome", 0},
      {"with a card two is the callback", true, '2', "", "", 1},
      {"with a card three is the own mailbox", true, '3', "mailbox", "ask_pin", 0},
      {"a key beyond the offers does nothing", false, '4', "", "cell_calling", 0},
  };
  int n = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    int card = 0;
    if (c.card) card = account(a, "77", "callingcards");
    scheduled_callbacks().clear();
    std::string id = "cell" + std::to_string(n++) + "#1";
    (void)call("72", id, "<sip:0301234@gw.example>;tag=1", gw);
    ASSERT_EQ(state_of(id), "cell_calling");
    key(id, std::string(1, c.k));
    {
      mutex_guard hold(pbx_mutex);
      int r = row_of(id);
      if (!c.type.empty() || !c.state.empty()) {
        ASSERT_NE(r, 0);
        if (!c.type.empty()) {
          EXPECT_EQ(cell(r, "type"), c.type);
        }
        if (!c.state.empty()) {
          EXPECT_EQ(cell(r, "ivr_state"), c.state);
        }
      }
    }
    EXPECT_EQ(scheduled_callbacks().size(), c.callbacks);
    clear_rows();
    if (card != 0) {
      mutex_guard hold(pbx_mutex);
      delete_user(card);
    }
  }
  timed_call_scheduler = saved_scheduler;
}

}  // namespace

namespace {

int& reboots() {
  static int n = 0;
  return n;
}

// The restore code from an administrator's extension restores the default configuration, the
// caller hears the confirmation, the call ends and then the machine restarts.
TEST_F(attendant_keys, restore_code_restores_then_reboots) {
  configure({});
  store_setting(setting::code_restore, s("*#999#"));
  set(alice, "admin", "true");
  // The operator's own default: a Config document that changes nothing.
  ASSERT_TRUE(write_file(s("<?xml version=\"1.0\"?><Config></Config>"), s("own-default.xml")));
  default_archive_name = s("own-default.xml");
  reboots() = 0;
  call_apps.reboot_machine = [] { reboots()++; };
  (void)call("72", "r#1");
  eof("r#1");
  key("r#1", "*#999#");
  EXPECT_EQ(state_of("r#1"), "restore");
  // Not before the caller has heard the confirmation.
  EXPECT_EQ(reboots(), 0);
  eof("r#1");
  EXPECT_EQ(reboots(), 1);
  {
    mutex_guard hold(pbx_mutex);
    EXPECT_EQ(row_of("r#1"), 0);
  }
  default_archive_name = s("default.tar");
}

}  // namespace

namespace {

// A default that is an archive restarts the logic, which ends every call: the caller hears no
// confirmation, and the machine restarts at once.
TEST_F(attendant_keys, restore_of_an_archive_reboots_at_once) {
  configure({});
  store_setting(setting::code_restore, s("*#999#"));
  set(alice, "admin", "true");
  tar_archive archive;
  ASSERT_TRUE(tar_add_directory(archive, s("domains")));
  ASSERT_TRUE(write_file(tar_finish(archive), s("own-default.tar")));
  default_archive_name = s("own-default.tar");
  reboots() = 0;
  call_apps.reboot_machine = [] { reboots()++; };
  // The logic's restart as the system does it: every call ends.
  auto const saved_restart = system_restart_hook;
  system_restart_hook = [] { calls.clear(); };
  (void)call("72", "ra#1");
  eof("ra#1");
  key("ra#1", "*#999#");
  EXPECT_EQ(reboots(), 1);
  {
    mutex_guard hold(pbx_mutex);
    EXPECT_EQ(row_of("ra#1"), 0);
  }
  system_restart_hook = saved_restart;
  default_archive_name = s("default.tar");
}

}  // namespace
