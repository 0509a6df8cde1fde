// The published queue of an agent group (ACDWelcome to an application server, instant messages)
// and the routing answers (ACDRoute) of the server.
#include "apps/groups/acd_publish.h"

#include "apps/groups/acd_agents.h"
#include "apps/groups/acd_call.h"
#include "bus/bus.h"
#include "callctl/call_applications.h"
#include "callctl/call_rows.h"
#include "net/http_client.h"
#include "tests/callctl/callctl_fixture.h"

using namespace callctl_test;

namespace {

struct message_sent {
  int sender, receiver;
  std::string body;
};
std::vector<message_sent>& messages() {
  static std::vector<message_sent> v;
  return v;
}

class acd_publish : public callctl_bus {
protected:
  int group = 0, other = 0, acd_row = 0;

  void SetUp() override {
    callctl_bus::SetUp();
    call_apps = call_application_entries();
    acd_register();
    call_router = nullptr;
    call_apps.send_instant_message = [](int sender, int receiver, str const& body, str const&,
                                        str const&) {
      messages().push_back({sender, receiver, text_of(body)});
      return 1;
    };
    messages().clear();
    mutex_guard hold(pbx_mutex);
    http_client_requests.clear();
    group = account(a, "70", "acds");
    other = account(a, "71", "acds");
    acd_row = users.get(group, s("id")).to_int();
  }
  void TearDown() override {
    {
      mutex_guard hold(pbx_mutex);
      http_client_requests.clear();
    }
    messages().clear();
    call_apps = call_application_entries();
    callctl_bus::TearDown();
  }
  void group_set(char const* column, char const* value) {
    acds.set(acd_row, s(column), s(value), true);
  }
  int queued(char const* key, int owner, char const* state, char const* from = "99") {
    int r = create_call_row(s(key), s(std::string("\"Ann & Co\" <sip:") + from + "@gw.example>;tag=x"),
                            s("<sip:70@a.example>"), false, str());
    calls.set(r, s("type"), s("acd"));
    calls.set(r, s("ivr_user"), str(owner, 0));
    calls.set(r, s("ivr_state"), s(state));
    calls.set(r, s("domain"), str(a, 0));
    calls.set(r, s("start"), s("1797724800.000"));
    return r;
  }
  static std::vector<std::string> posted() {
    std::vector<std::string> out;
    for (auto const& r : http_client_requests)
      out.push_back(text_of(r.host_port) + text_of(r.path) + " " + text_of(r.key));
    return out;
  }
  static std::string last_body() {
    return http_client_requests.empty() ? "" : text_of(http_client_requests.back().body);
  }
};

TEST_F(acd_publish, nothing_goes_out_without_a_server_or_recipients) {
  mutex_guard hold(pbx_mutex);
  group_set("last_state", "old");
  queued("c1#1", group, "waiting");
  acd_publish_queue_status(group);
  EXPECT_TRUE(posted().empty());
  EXPECT_EQ(text_of(acds.get(acd_row, s("last_state"))), "old");
}

TEST_F(acd_publish, the_server_hears_only_changes) {
  mutex_guard hold(pbx_mutex);
  group_set("soap_welcome", "http://127.0.0.1:8099/acd");
  int first = queued("c1#1", group, "waiting", "99");
  acd_publish_queue_status(group);
  ASSERT_EQ(posted(), std::vector<std::string>{"127.0.0.1:8099/acd " + std::to_string(group)});
  std::string body = last_body();
  EXPECT_NE(body.find("<Queue>sip:70@a.example</Queue><CallID>c1#1</CallID>"), std::string::npos);
  EXPECT_NE(body.find("&quot;Ann &amp; Co&quot;"), std::string::npos);
  EXPECT_EQ(text_of(acds.get(acd_row, s("last_state"))), "99");
  // Older, not changed: nothing.
  acd_publish_queue_status(group);
  EXPECT_EQ(posted().size(), 1u);
  // A second caller with the same number: the number twice.
  queued("c2#1", group, "waiting", "99");
  acd_publish_queue_status(group);
  EXPECT_EQ(posted().size(), 2u);
  EXPECT_EQ(text_of(acds.get(acd_row, s("last_state"))), "99 99");
  // Connected calls leave the short text but stay in the request.
  calls.set(first, s("ivr_state"), s("connected"));
  calls.set(first, s("ivr_var3"), str(alice, 0));
  acd_publish_queue_status(group);
  ASSERT_EQ(posted().size(), 3u);
  EXPECT_NE(last_body().find("<State>connected</State><Agent>40</Agent>"), std::string::npos);
  EXPECT_EQ(text_of(acds.get(acd_row, s("last_state"))), "99");
}

TEST_F(acd_publish, recipients_get_the_queue_as_a_message) {
  mutex_guard hold(pbx_mutex);
  group_set("im", " 40\t41 nobody ");
  queued("c1#1", group, "waiting", "99");
  acd_publish_queue_status(group);
  ASSERT_EQ(messages().size(), 2u);
  EXPECT_EQ(messages()[0].receiver, alice);
  EXPECT_EQ(messages()[1].receiver, bob);
  EXPECT_EQ(messages()[0].sender, group);
  EXPECT_NE(messages()[0].body.find("70 \"Ann & Co\" <sip:99@gw.example>;tag=x"), std::string::npos)
      << messages()[0].body;
}

TEST_F(acd_publish, a_route_answer_moves_only_a_queued_caller_of_the_group) {
  struct row {
    char const* name;
    int owner_index;  // 0 the group, 1 the other group
    char const* type;
    char const* state;
    bool moved;
  } const cases[] = {
      {"waiting caller", 0, "acd", "waiting", true},
      {"ringing caller", 0, "acd", "ringing", true},
      {"connected caller", 0, "acd", "connected", false},
      {"another group's caller", 1, "acd", "waiting", false},
      {"an attendant call", 0, "attendant", "ringing", false},
  };
  for (auto const& c : cases) {
    mutex_guard hold(pbx_mutex);
    int r = queued("r1#1", c.owner_index == 0 ? group : other, c.state);
    calls.set(r, s("type"), s(c.type));
    std::string answer =
        "<?xml version=\"1.0\"?><soap:envelope xmlns:soap=\"x\"><soap:BODY>"
        "<ns:ACDRoute><Call-ID>r1#1</Call-ID><Destination>41</Destination></ns:ACDRoute>"
        "</soap:BODY></soap:envelope>";
    acd_route_http_response(str(group, 0), str(), str(), 200, s(answer), str());
    bool moved = !calls.has_row(r) || text_of(calls.get(r, s("cdrstat"))) == "soap" ||
                 text_of(calls.get(r, s("type"))) != c.type;
    EXPECT_EQ(moved, c.moved) << c.name;
    for (int x : calls.select_all(no_limit, 0, false)) calls.remove_row(x);
    (void)sent();
  }
}

TEST_F(acd_publish, bad_answers_change_nothing) {
  mutex_guard hold(pbx_mutex);
  int r = queued("r1#1", group, "waiting");
  std::string huge(300 * 1024, 'x');
  struct row {
    char const* name;
    int status;
    std::string body;
  } const cases[] = {
      {"error status", 500,
       "<Envelope><Body><ACDRoute><CallID>r1#1</CallID><Destination>41</Destination>"
       "</ACDRoute></Body></Envelope>"},
      {"empty body", 200, ""},
      {"no envelope", 200, "<Body><ACDRoute><CallID>r1#1</CallID></ACDRoute></Body>"},
      {"lower-case route", 200,
       "<Envelope><Body><acdroute><CallID>r1#1</CallID><Destination>41</Destination>"
       "</acdroute></Body></Envelope>"},
      {"unknown call", 200,
       "<Envelope><Body><ACDRoute><CallID>nope</CallID><Destination>41</Destination>"
       "</ACDRoute></Body></Envelope>"},
      {"empty destination", 200,
       "<Envelope><Body><ACDRoute><CallID>r1#1</CallID><Destination></Destination>"
       "</ACDRoute></Body></Envelope>"},
      {"unterminated", 200, "<Envelope><Body><ACDRoute><CallID>r1#1"},
      {"huge", 200, "<Envelope><Body>" + huge + "</Body></Envelope>"},
      {"garbage", 200, std::string("\x01\xff<<>>&&;", 10)},
  };
  for (auto const& c : cases) {
    acd_route_http_response(str(group, 0), str(), str(), c.status, s(c.body), str());
    EXPECT_TRUE(calls.has_row(r)) << c.name;
    EXPECT_EQ(text_of(calls.get(r, s("ivr_state"))), "waiting") << c.name;
    EXPECT_EQ(text_of(calls.get(r, s("cdrstat"))), "") << c.name;
  }
  // The bus form of the answer is held to the same rules.
  calls.set(r, s("ivr_state"), s("connected"));
  ctrl_dispatch(srv_envelope(s("<sns:ACDRoute><CallID>r1#1</CallID><Destination>41</Destination>"
                               "</sns:ACDRoute>")));
  EXPECT_EQ(text_of(calls.get(r, s("cdrstat"))), "");
}

}  // namespace
