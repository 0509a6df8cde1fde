// Presence and dialog lists: members by pattern and permission, RLMI and PIDF parts tied by
// Content-ID, escaped URIs and names, a boundary that no published body holds, and the index
// rows that carry later changes of a member to the list.
#include "presence/presence_lists.h"

#include "presence/account_state.h"
#include "tests/presence/lamps_fixture.h"

using namespace lamps_test;

namespace {

class presence_lists : public lamps_store {
protected:
  message list_notify(int owner, int row, bool presence) {
    {
      mutex_guard hold(pbx_mutex);
      if (presence)
        presence_list_body(owner, row);
      else
        dialog_list_body(owner, row);
    }
    return only_sent();
  }
};

TEST_F(presence_lists, members_by_pattern_permission_and_type) {
  int hunt_like = account(a, "43", "hunts");
  (void)hunt_like;
  int far = extension(b, "44", "", "");
  (void)far;
  set_extension(alice, "presence", "4? 40");
  users.set(open, s("dialog_subscribe"), s("41"), true);  // 42 does not let 40 watch it
  std::map<str, int> members;
  {
    mutex_guard hold(pbx_mutex);
    collect_list_members(a, alice, members, s("presence"));
  }
  ASSERT_EQ(members.size(), 1u);
  EXPECT_EQ(members.begin()->second, bob);
}

TEST_F(presence_lists, presence_list_parts_are_tied_by_content_id_and_escaped) {
  int row = binding(alice, "presence", "list-1");
  set_extension(alice, "presence", "4*");
  set_extension(bob, "first_name", "A<b>&\"c");
  set_extension(bob, "pbody", "<presence>--break\r\nhostile</presence>");
  set_extension(bob, "ptype", "application/pidf+xml");
  message m = list_notify(alice, row, true);
  std::string body = m.get("Body"), type = m.get("Type");
  EXPECT_EQ(type.find("boundary=\"break\""), std::string::npos) << type;
  size_t b = type.find("boundary=\"") + 10;
  std::string boundary = type.substr(b, type.find('"', b) - b);
  EXPECT_EQ(body.find("--" + boundary, 1), body.find("\r\n--" + boundary) + 2);
  EXPECT_NE(body.find("<name>A&lt;b&gt;&amp;&quot;c</name>"), std::string::npos) << body;
  EXPECT_NE(body.find("Content-ID: <sip:41@a.example>"), std::string::npos) << body;
  EXPECT_NE(body.find("<presence>--break\r\nhostile</presence>"), std::string::npos);
  EXPECT_EQ(regidx.count(s("reg"), str(row, 0)), 2);  // 41 and 42
  // Rebuilding with a narrower list drops the index rows of the members that left.
  set_extension(alice, "presence", "41");
  (void)list_notify(alice, row, true);
  EXPECT_EQ(regidx.count(s("reg"), str(row, 0)), 1);
}

TEST_F(presence_lists, dialog_list_uses_consecutive_versions_and_member_changes_continue_them) {
  int row = binding(alice, "dialog", "list-2");
  set_extension(alice, "buddies", "41 42");
  message m = list_notify(alice, row, false);
  std::string body = m.get("Body");
  EXPECT_NE(body.find("version=\"1\""), std::string::npos);
  EXPECT_NE(body.find("version=\"2\""), std::string::npos);
  EXPECT_NE(body.find("--break--\r\n"), std::string::npos);
  // A valid dialog element (id, state) that says no call yet, with the member's identity.
  EXPECT_NE(body.find("entity=\"sip:41@a.example\"><dialog id=\"41\"><state>terminated</state>"
                      "<local><identity display-name="),
            std::string::npos)
      << body;
  call({.id = "d1#1", .state = "connected", .extension = bob});
  {
    mutex_guard hold(pbx_mutex);
    notify_account_state(bob, 0);
  }
  message single = only_sent();
  EXPECT_EQ(single.get("CallID"), "list-2");
  EXPECT_NE(single.get("Body").find("version=\"3\" state=\"full\" entity=\"sip:41@a.example\""),
            std::string::npos)
      << single.get("Body");
}

TEST_F(presence_lists, empty_lists) {
  int row = binding(alice, "dialog", "list-3");
  EXPECT_EQ(list_notify(alice, row, false).get("Body"), "");
  int p = binding(alice, "presence", "list-4");
  std::string body = list_notify(alice, p, true).get("Body");
  EXPECT_NE(body.find("fullState=\"true\"></list>\r\n--break--\r\n"), std::string::npos) << body;
}

TEST_F(presence_lists, published_presence_reaches_single_and_list_watchers) {
  binding(bob, "presence", "single");
  int list_row = binding(alice, "presence", "list-5");
  set_extension(alice, "presence", "41");
  (void)list_notify(alice, list_row, true);
  feed("PublishPresence", {{"Domain", "a.example"},
                           {"User", "41"},
                           {"Index", "p1"},
                           {"Type", "application/pidf+xml"},
                           {"Body", "<presence/>"}});
  std::vector<std::string> got;
  for (message const& m : sent())
    if (m.name == "SendNotify") got.push_back(m.get("CallID") + " " + m.get("Body"));
  EXPECT_EQ(got, (std::vector<std::string>{"single <presence/>", "list-5 <presence/>"}));
  feed("PublishPresence", {{"Domain", "a.example"},
                           {"User", "41"},
                           {"Index", "p1"},
                           {"Type", "application/pidf+xml"},
                           {"Body", "<presence/>"}});
  EXPECT_TRUE(sent().empty());  // unchanged
}

}  // namespace
