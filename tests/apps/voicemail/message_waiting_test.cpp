// Message waiting: the RFC 3842 bodies, who gets them and when, the phones' keys, and the
// reminder calls to cell phones.
#include <gtest/gtest.h>

#include "apps/groups/caller_call.h"
#include "apps/voicemail/message_waiting.h"
#include "core/setting_values.h"
#include "store/account_lookup.h"
#include "tests/apps/voicemail/voicemail_fixture.h"

using namespace voicemail_test;

namespace {

// Accounts whose keys were refreshed, in call order. The list is static and outlives a test, so
// SetUp must empty it.
std::vector<int>& refreshed() {
  static std::vector<int> accounts;
  return accounts;
}

// Adds the key refresh to what the fixture records already: notifications, button states and
// reminder calls. A test changes messages or settings, runs the update and compares these lists.
class message_waiting_test : public voicemail_bus {
protected:
  void SetUp() override {
    voicemail_bus::SetUp();
    refreshed().clear();
    // The base SetUp has saved call_apps by now, so its TearDown also takes this hook out again.
    call_apps.refresh_account_buttons = [](int account) { refreshed().push_back(account); };
  }
  // Runs the update under pbx_mutex, as the tests do with their other direct calls into message
  // waiting.
  static void update(int account) {
    mutex_guard hold(pbx_mutex);
    update_message_waiting(account);
  }
  // Keeps order and duplicates, so a comparison also shows who comes first and who is notified
  // twice.
  static std::vector<int> receivers() {
    std::vector<int> out;
    for (auto const& d : deliveries()) out.push_back(d.account);
    return out;
  }
};

// The body is built from the stored vm_indicator, not by counting messages: no message is added
// here, yet 3/1 appears. The number before the slash decides yes or no, so 0/2 gives "no"; an
// empty indicator leaves out the Voice-Message line. The domain's prefix goes before the
// extension, making vm41.
TEST_F(message_waiting_test, bodies_follow_rfc_3842_as_a_table) {
  struct {
    char const *indicator, *prefix, *body;
  } const cases[] = {
      {"", "", "Messages-Waiting: no\r\nMessage-Account: sip:41@a.example\r\n"},
      {"0/2 (0/0)", "",
       "Messages-Waiting: no\r\nMessage-Account: sip:41@a.example\r\n"
       "Voice-Message: 0/2 (0/0)\r\n"},
      {"3/1 (1/0)", "vm",
       "Messages-Waiting: yes\r\nMessage-Account: sip:vm41@a.example\r\n"
       "Voice-Message: 3/1 (1/0)\r\n"},
  };
  for (auto const& c : cases) {
    mutex_guard hold(pbx_mutex);
    set_extension(bob, "vm_indicator", c.indicator);
    domains.set(a, s("mb_prefix"), s(c.prefix), true);
    EXPECT_EQ(text_of(build_message_summary(bob)), c.body) << c.indicator;
  }
}

TEST_F(message_waiting_test, a_changed_count_goes_to_subscribers_access_list_and_forwarder) {
  // alice is listed twice, "99" names nobody; 42 forwards to the mailbox owner.
  set_extension(bob, "mailbox_access", "40 99 40");
  set_extension(open, "cfr", "41");
  domains.set(a, s("mb_prefix"), s(""), true);
  add_message(bob, true, "vmail");
  // Kept so that one of the two old messages can be deleted further down.
  int saved = add_message(bob, false, "vmail");
  add_message(bob, false, "vmail");
  update(bob);
  // One new and two old messages: new ones stand before the slash, old ones after it.
  EXPECT_EQ(text_of(extension_value(bob, s("vm_indicator"))), "1/2 (0/0)");
  // The owner comes first, then the access list in its own order with 40 twice and 99 skipped,
  // then the extension that forwards to 41.
  EXPECT_EQ(receivers(), (std::vector<int>{bob, alice, alice, open}));
  for (auto const& d : deliveries()) {
    // Row 0 names no single subscription, unlike the row 77 passed for a new one below.
    EXPECT_EQ(d.row, 0);
    EXPECT_EQ(d.event, "message-summary");
    EXPECT_EQ(d.type, "application/simple-message-summary");
    // Whoever receives the body, it names the owner's mailbox 41, not the receiver's own
    // extension.
    EXPECT_NE(d.body.find("Message-Account: sip:41@a.example\r\n"), std::string::npos);
  }
  deliveries().clear();
  // The summary is compared with the stored indicator, so an equal one sends no notification. The
  // refresh hook runs before or without regard to that comparison, which gives the second bob in
  // the list.
  update(bob);  // nothing changed: nothing sent, keys refreshed all the same
  EXPECT_TRUE(deliveries().empty());
  EXPECT_EQ(refreshed(), (std::vector<int>{bob, bob}));
  {
    mutex_guard hold(pbx_mutex);
    delete_message(saved);
  }
  // The count falls from 1/2 to 1/1. Comparing only yes and no would miss this change.
  update(bob);  // still "yes", but the summary changed
  ASSERT_FALSE(deliveries().empty());
  EXPECT_EQ(deliveries()[0].body,
            "Messages-Waiting: yes\r\nMessage-Account: sip:41@a.example\r\n"
            "Voice-Message: 1/1 (0/0)\r\n");
}

// Extension 42 is on the access list and also forwards to 41. The forwarder step leaves out an
// extension that is already listed, so 42 is notified once.
TEST_F(message_waiting_test, a_listed_forwarder_gets_only_its_list_entries) {
  set_extension(bob, "mailbox_access", "42");
  set_extension(open, "cfr", "41");
  add_message(bob, true, "vmail");
  update(bob);
  EXPECT_EQ(receivers(), (std::vector<int>{bob, open}));
}

TEST_F(message_waiting_test, a_new_subscription_gets_one_body_for_itself) {
  set_extension(bob, "mailbox_access", "40 42");
  {
    mutex_guard hold(pbx_mutex);
    // Only the subscription in row 77 is served; the access list plays no part, though it names
    // two extensions.
    send_mwi_summary(bob, 77);
  }
  ASSERT_EQ(deliveries().size(), 1u);
  EXPECT_EQ(deliveries()[0].account, bob);
  EXPECT_EQ(deliveries()[0].row, 77);
}

// With mwi "false" the new message neither changes the stored indicator nor notifies anyone, but
// the mailbox keys still get their state.
TEST_F(message_waiting_test, mwi_false_keeps_the_indicator_but_still_sends_the_keys) {
  set_extension(bob, "mwi", "false");
  set_extension(bob, "vm_indicator", "0/0 (0/0)");
  add_message(bob, true, "vmail");
  int keys[3];
  {
    mutex_guard hold(pbx_mutex);
    // Row 0 is bob's mwi key, row 1 alice's, row 2 bob's dnd key. Only the first matches in both
    // user and type.
    for (int i = 0; i < 3; i++) {
      keys[i] = buttons.new_row(false);
      buttons.set(keys[i], s("user"), id_text(i == 1 ? alice : bob));
      buttons.set(keys[i], s("type"), s(i == 2 ? "dnd" : "mwi"), true);
    }
  }
  int later = 0;
  {
    mutex_guard hold(pbx_mutex);
    // A further match after two rows that do not fit: the search must go on past them to reach it.
    later = buttons.new_row(false);
    buttons.set(later, s("user"), id_text(bob));
    buttons.set(later, s("type"), s("mwi"), true);
  }
  update(bob);
  EXPECT_TRUE(deliveries().empty());
  EXPECT_EQ(text_of(extension_value(bob, s("vm_indicator"))), "0/0 (0/0)");
  EXPECT_EQ(button_states(), (std::vector<int>{keys[0], later}));
  EXPECT_EQ(refreshed(), std::vector<int>{bob});
}

TEST_F(message_waiting_test, reminder_calls_go_to_every_cell_phone_with_the_ring_time) {
  // The ring time handed to each reminder call, seen as the 25 at the end of the expected entries.
  store_setting(setting::cellphone_timeout, "25");
  {
    mutex_guard hold(pbx_mutex);
    for (char const* number : {"01701111", "01702222", "01703333"}) {
      int c = cells.new_row(false);
      cells.set(c, s("number"), s(number));
      cells.set(c, s("user"), id_text(bob), true);
    }
    // Alice's cell phone must not ring for bob's mailbox.
    int other = cells.new_row(false);
    cells.set(other, s("number"), s("01709999"));
    cells.set(other, s("user"), id_text(alice), true);
  }
  {
    mutex_guard hold(pbx_mutex);
    start_mwi_cell_calls(bob);  // cell_mwi not "true"
  }
  EXPECT_TRUE(reminder_calls().empty());
  set_extension(bob, "cell_mwi", "true");
  {
    mutex_guard hold(pbx_mutex);
    start_mwi_cell_calls(bob);
  }
  std::string from = std::to_string(bob) + "|<sip:41@a.example>|";
  EXPECT_EQ(reminder_calls(), (std::vector<std::string>{from + "<sip:01701111@a.example>|25",
                                                        from + "<sip:01702222@a.example>|25",
                                                        from + "<sip:01703333@a.example>|25"}));
  // Emptied so that the 25 seconds end with this test.
  store_setting(setting::cellphone_timeout, "");
}

TEST_F(message_waiting_test, a_left_message_updates_the_indication_and_calls_the_cells) {
  set_extension(bob, "cell_mwi", "true");
  {
    mutex_guard hold(pbx_mutex);
    int c = cells.new_row(false);
    cells.set(c, s("number"), s("01701111"));
    cells.set(c, s("user"), id_text(bob), true);
  }
  start(0);
  eof();  // greeting done: recording
  ASSERT_EQ(state(), "record");
  // The call keeps its message's row number in ivr_var4. Moving the start back makes this a
  // five-second recording at hangup instead of one of nearly no length.
  started_ago(std::stoi(cell(row, "ivr_var4")), 5000);
  event("DialogHangup", {});
  // The recording is still being written: the indication goes at once, the reminder once the
  // file is whole.
  ASSERT_FALSE(deliveries().empty());
  EXPECT_NE(deliveries()[0].body.find("Voice-Message: 1/0 (0/0)"), std::string::npos);
  EXPECT_TRUE(reminder_calls().empty());
  int m = 0;
  {
    mutex_guard hold(pbx_mutex);
    m = messages.find(s("user"), id_text(bob));
    // Row 0 means not found; without this check the lines below would work on no message.
    ASSERT_NE(m, 0);
    EXPECT_TRUE(write_file(wav_header(1, 8) + str("\1\2\3\4\5\6\7\10"),
                           messages.get(m, s("filename"))));
  }
  // The File field must equal the message's stored filename, as that is how the event finds the
  // message whose reminder is due.
  feed("FileWritten", {{"File", text_of(messages.get(m, s("filename")))}});
  EXPECT_EQ(reminder_calls().size(), 1u);
}

}  // namespace

namespace {

// The reminder call itself: it rings the cell phone (here extension 40's registered device),
// names the mailbox to the answering user, and key 1 opens bob's mailbox as its owner.
class reminder_call_test : public voicemail_bus {};

TEST_F(reminder_call_test, key_1_opens_the_mailbox_of_its_owner) {
  register_caller_calls();
  call_apps.find_registrations = [](int account, str const&) {
    return registrations.select(s("tuser"), id_text(account), no_limit, 0, false);
  };
  set_extension(bob, "cell_mwi", "true");
  {
    mutex_guard hold(pbx_mutex);
    int c = cells.new_row(false);
    // The cell number is extension 40, so the reminder rings the device registered for alice
    // below.
    cells.set(c, s("number"), s("40"));
    cells.set(c, s("user"), id_text(bob), true);
    int r = registrations.new_row(false);
    registrations.set(r, s("tuser"), id_text(alice));
    registrations.set(r, s("contact"), s("sip:40@127.0.0.1:5070"));
    registrations.set(r, s("callid"), s("reg-40"), true);
    start_mwi_cell_calls(bob);
  }
  std::string leg;
  // The reminder has a Call-ID of its own, not the fixture's key. The events below are therefore
  // fed with this one, and the row is looked up by it instead of using the fixture's row.
  for (auto const& m : sent())
    if (m.name == "StartDialog") leg = m.get("CallID");
  ASSERT_FALSE(leg.empty());
  // The cell phone answers; only then is the announcement played.
  feed("DialogResponse", {{"Call-ID", leg},
                          {"CSeq", "1"},
                          {"Code", "200"},
                          {"Method", "INVITE"},
                          {"State", "sendrecv"},
                          {"Explanation", "OK"},
                          {"HasSdp", "true"}});
  auto m = sent();
  EXPECT_NE(played(m).find("mb_your_mailbox.wav space50"), std::string::npos) << played(m);
  feed("DialogDTMF", {{"Call-ID", leg}, {"DTMF", "1"}});
  m = sent();
  int call = row_of(leg);
  ASSERT_NE(call, 0);
  EXPECT_EQ(cell(call, "type"), "mailbox");
  // The mailbox is bob's although alice's device answered. The fixture's PIN is still set here, so
  // ask_pin follows.
  EXPECT_EQ(cell(call, "ivr_user"), std::to_string(bob));
  EXPECT_EQ(cell(call, "ivr_state"), "ask_pin");  // the owner's PIN, as at the own phone
  // The user followed the mailbox's call to the cell phone.
  EXPECT_NE(cell(call, "diversion").find("reason=follow-me"), std::string::npos)
      << cell(call, "diversion");
}

}  // namespace
