// Key messages from phones: feature codes carried out for the registration's account, agent
// and camp-on services through their hooks, and empty codes that match nothing.
#include "presence/key_messages.h"

#include "presence/presence_hooks.h"
#include "presence/received_messages.h"
#include "tests/presence/lamps_fixture.h"

using namespace lamps_test;

namespace {

// Feeds key messages in as a phone would send them and checks what they change. press() puts the
// code into the user part of To, and the Id phone-40 leads to the binding that SetUp makes for
// alice, whose account the code then acts on. Results are read from her extension columns, from CO
// line rows, from the records sent back, or from this list, which the agent hooks append to. The
// list lives as long as the program, so SetUp clears it, and TearDown removes the hooks.
std::vector<std::string>& agent_calls() {
  static std::vector<std::string> calls_made;
  return calls_made;
}

class key_messages : public lamps_store {
protected:
  int phone = 0;
  void SetUp() override {
    lamps_store::SetUp();
    phone = binding(alice, "", "phone-40", true);
    agent_calls().clear();
    agent_login_all = [](int account) { agent_calls().push_back("in " + std::to_string(account)); };
    agent_logout_all = [](int account) {
      agent_calls().push_back("out " + std::to_string(account));
    };
  }
  void TearDown() override {
    agent_login_all = nullptr;
    agent_logout_all = nullptr;
    lamps_store::TearDown();
  }
  void press(std::string const& code) {
    feed("Message", {{"From", "<sip:40@a.example>"},
                     {"To", "<sip:" + code + "@a.example>"},
                     {"Type", "application/x-buttons"},
                     {"Body", ""},
                     {"Id", "phone-40"}});
  }
  std::string ext(char const* column) { return text_of(extension_value(alice, s(column))); }
};

TEST_F(key_messages, feature_codes_as_a_table) {
  int l = list(a);
  key(l, "1", "redirect", "40", 0);
  use_list(alice, l);
  // The target follows the code directly: "*71" and "40" forward to 40. The record sent back
  // lights the key and already carries the opposite code, *72, for the next press; after that
  // press it offers *7140 again.
  press("*7140");
  EXPECT_EQ(ext("cfa"), "40");
  auto sent_records = records();
  ASSERT_FALSE(sent_records.empty());
  EXPECT_EQ(sent_records.back(), "k=1\r\nc=on\r\nn=*72\r\na=message\r\n\r\n");
  press("*72");
  EXPECT_EQ(ext("cfa"), "");
  EXPECT_EQ(records().back(), "k=1\r\nn=*7140\r\na=message\r\n\r\n");
  press("*78");
  EXPECT_EQ(ext("dnd"), "true");
  press("*79");
  EXPECT_EQ(ext("dnd"), "false");
  press("*64");
  press("*65");
  // Text after *64 turns the login into a logout, which is why the third noted call is "out".
  press("*64x");
  EXPECT_EQ(agent_calls(), (std::vector<std::string>{"in " + std::to_string(alice),
                                                     "out " + std::to_string(alice),
                                                     "out " + std::to_string(alice)}));
  press("*999");  // no rule: nothing
  EXPECT_EQ(ext("dnd"), "false");
}

TEST_F(key_messages, equal_codes_toggle_do_not_disturb) {
  // One code now stands for both on and off, so the present state has to decide: the first press
  // finds the setting unset and turns it on, the second turns it off.
  domains.set(a, s("code_dndd"), s("*78"), true);
  press("*78");
  EXPECT_EQ(ext("dnd"), "true");
  press("*78");
  EXPECT_EQ(ext("dnd"), "false");
}

TEST_F(key_messages, lines_are_seized_and_released_and_empty_codes_match_nothing) {
  int line_account = co_line("l1");
  // co_line returns the account of the line; the id column of that account holds its row in
  // colines.
  int line = users.get(line_account, s("id")).to_int();
  colines.set(line, s("user"), str(bob, 0));
  // The line is held by bob at this point, and the seize code gives it to alice all the same. The
  // ts column gets the time of the seizure, 16 characters long.
  press("*602l1");
  EXPECT_EQ(text_of(colines.get(line, s("user"))), std::to_string(alice));
  EXPECT_EQ(colines.get(line, s("ts")).length(), 16);
  press("*603l1");
  EXPECT_TRUE(colines.get(line, s("user")).is_empty());
  press("*602nothere");  // logged, nothing changes
  // An empty code is a prefix of every number, so a bare "l1" could be read as seize or release
  // followed by the line name. The line must stay free.
  domains.set(a, s("code_seize"), str(), true);
  domains.set(a, s("code_unseize"), str(), true);
  press("l1");
  EXPECT_TRUE(colines.get(line, s("user")).is_empty());
  press("*78");  // other codes still work
  EXPECT_EQ(ext("dnd"), "true");
}

TEST_F(key_messages, without_agent_groups_the_agent_keys_change_nothing) {
  // Unset hooks have to be skipped, not called.
  agent_login_all = nullptr;
  agent_logout_all = nullptr;
  press("*64");
  EXPECT_TRUE(agent_calls().empty());
}

TEST_F(key_messages, messages_from_unknown_registrations_are_dropped) {
  feed("Message", {{"From", "<sip:40@a.example>"},
                   {"To", "<sip:*78@a.example>"},
                   {"Type", "application/x-buttons"},
                   {"Id", "nobody"}});
  // From names alice, but the unknown Id decides. The column is still empty, not "false", so
  // nothing was written at all.
  EXPECT_EQ(ext("dnd"), "");
}

}  // namespace
