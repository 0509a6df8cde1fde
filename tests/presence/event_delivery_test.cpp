// Event delivery: SIP bindings get SendNotify, web bindings a POST (only to hosts their domain
// lists), soap contacts nothing; the message-summary and check-sync fallback to registered
// contacts; instant messages to every phone of the receiver under one Call-ID.
#include "presence/event_delivery.h"

#include <string>
#include <vector>

#include "callctl/call_applications.h"
#include "net/http_client.h"
#include "store/account_lookup.h"
#include "presence/received_messages.h"
#include "presence/registration_admission.h"
#include "presence/registration_lookup.h"
#include "tests/callctl/callctl_fixture.h"

using namespace callctl_test;

namespace {

// Sends events and instant messages to rows of the registrations table and checks what leaves and
// by which way. SIP traffic is read from the bus with sent(), web requests from the queue of the
// HTTP client with take_posts(). Both hold everything since they were last read, so tests empty
// the bus after adding bindings and before the step they check. The event column separates the two
// kinds of binding: empty for a registered contact, a name for a subscription to that event.
class event_delivery : public callctl_bus {
protected:
  void SetUp() override {
    callctl_bus::SetUp();
    presence_register();
    take_posts();
  }
  void TearDown() override {
    take_posts();
    callctl_bus::TearDown();
  }
  static int binding(int account, char const* event, char const* contact, char const* call_id) {
    int row = registrations.new_row(false);
    registrations.set(row, s("domain"), str(user_domain(account), 0));
    registrations.set(row, s("tuser"), str(account, 0));
    registrations.set(row, s("event"), s(event));
    registrations.set(row, s("callid"), s(call_id));
    registrations.set(row, s("contact"), s(contact));
    // The date lies a minute ahead, which keeps the binding live while the test runs.
    registrations.set(row, s("date"), (rtimestamp::current() + rtimestamp::from_seconds(60)).to_hex(),
                      true);
    return row;
  }
  static std::vector<http_client_request> take_posts() {
    mutex_guard hold(http_client_mutex);
    std::vector<http_client_request> out;
    // The swap hands over the queued requests and leaves the queue empty in one step under its
    // mutex, so the next call returns only newer ones.
    out.swap(http_client_requests);
    return out;
  }
  // A row names the one binding to notify; row 0 leaves it to the function to find the bindings of
  // the account.
  static void notify(int account, int row, char const* event, char const* type,
                     char const* body) {
    mutex_guard hold(pbx_mutex);
    send_notify_to_subscribers(account, row, s(event), s(type), s(body));
  }
};

TEST_F(event_delivery, contact_scheme_chooses_the_way_out) {
  domains.set(a, s("event_post_hosts"), s("127.0.0.1:8080 events.example"), true);
  struct {
    char const* contact;
    char const* type;
    std::string notify_id;  // SendNotify CallID, "" none
    std::string post;       // host_port path headers of the POST, "" none
  } const cases[] = {
      {"sip:40@192.0.2.1:5060", "application/dialog-info+xml", "k1", ""},
      {"http://127.0.0.1:8080/ev", "application/simple-message-summary", "",
       "127.0.0.1:8080 /ev Content-Type: application/simple-message-summary\r\n"},
      {"https://events.example/x?y", "", "", "events.example:443 /x?y "},
      {"http://127.0.0.1:9999/ev", "text/plain", "", ""},
      {"http://10.0.0.1/", "text/plain", "", ""},
      {"soap://127.0.0.1:8080/", "text/plain", "", ""},
      {"HTTP://127.0.0.1:8080/ev", "text/plain", "k1", ""},
  };
  for (auto const& c : cases) {
    int row = binding(alice, "message-summary", c.contact, "k1");
    (void)sent();
    notify(alice, row, "message-summary", c.type, "Messages-Waiting: yes\r\n");
    auto messages = sent();
    auto posts = take_posts();
    EXPECT_EQ(messages.size(), c.notify_id.empty() ? 0u : 1u) << c.contact;
    // EXPECT lets the test go on after a wrong count, so the size is tested again before element 0
    // is read.
    if (!c.notify_id.empty() && messages.size() == 1) {
      EXPECT_EQ(messages[0].name, "SendNotify");
      EXPECT_EQ(messages[0].get("CallID"), c.notify_id);
      EXPECT_EQ(messages[0].get("Event"), "message-summary");
      EXPECT_EQ(messages[0].get("Type"), c.type);
    }
    EXPECT_EQ(posts.size(), c.post.empty() ? 0u : 1u) << c.contact;
    if (!c.post.empty() && posts.size() == 1) {
      EXPECT_EQ(text_of(posts[0].method), "POST");
      // The three parts are joined by blanks. With an empty type there is no Content-Type header,
      // so that case ends in a blank: "events.example:443 /x?y ".
      EXPECT_EQ(text_of(posts[0].host_port) + " " + text_of(posts[0].path) + " " +
                    text_of(posts[0].extra_headers),
                c.post);
      EXPECT_EQ(text_of(posts[0].body), "Messages-Waiting: yes\r\n");
    }
    registrations.remove_row(row);
  }
}

TEST_F(event_delivery, call_applications_reach_it_through_their_entry) {
  // presence_register, called in SetUp, fills this entry. Only the pointer is compared; nothing is
  // sent.
  EXPECT_EQ(call_apps.send_notify_to_subscribers, &send_notify_to_subscribers);
}

TEST_F(event_delivery, summary_and_check_sync_fall_back_to_registered_contacts) {
  binding(alice, "", "sip:40@192.0.2.1", "reg-a");
  binding(alice, "", "sip:40@192.0.2.2", "reg-b");
  (void)sent();
  // Reading the messages also removes them, so each expectation sees just the notify before it.
  auto ids = [] {
    std::vector<std::string> out;
    for (message const& m : sent()) out.push_back(m.get("CallID") + "/" + m.get("Event"));
    return out;
  };
  notify(alice, 0, "message-summary", "application/simple-message-summary", "x");
  EXPECT_EQ(ids(), (std::vector<std::string>{"reg-a/message-summary", "reg-b/message-summary"}));
  notify(alice, 0, "check-sync", "", "");
  EXPECT_EQ(ids(), (std::vector<std::string>{"reg-a/check-sync", "reg-b/check-sync"}));
  // Dialog events have no such fallback: without a subscription nobody is notified.
  notify(alice, 0, "dialog", "application/dialog-info+xml", "x");
  EXPECT_TRUE(ids().empty());
  binding(alice, "message-summary", "sip:40@192.0.2.1", "sub-a");
  // As soon as one subscription to the event exists it alone is served, and the two registered
  // contacts get nothing more.
  notify(alice, 0, "message-summary", "application/simple-message-summary", "x");
  EXPECT_EQ(ids(), (std::vector<std::string>{"sub-a/message-summary"}));
}

// The web's check-sync link names a row by number: only a binding of the session's account
// gets the event, so a user cannot make other accounts' phones reload their configuration.
TEST_F(event_delivery, check_sync_link_reaches_only_the_accounts_own_binding) {
  int own = binding(alice, "", "sip:40@192.0.2.1", "reg-a");
  // The binding helper of this class fills tuser but not fuser, so the account is added here for
  // both rows.
  registrations.set(own, s("fuser"), str(alice, 0));
  int other = binding(bob, "", "sip:41@192.0.2.1", "reg-b");
  registrations.set(other, s("fuser"), str(bob, 0));
  (void)sent();
  mutex_guard hold(pbx_mutex);
  EXPECT_FALSE(send_check_sync(alice, other));
  EXPECT_FALSE(send_check_sync(alice, 0));
  // A row number far past the last binding has to be refused like a foreign row or row 0.
  EXPECT_FALSE(send_check_sync(alice, other + 100));
  EXPECT_FALSE(send_check_sync(0, own));
  // The refusals must not only return false but also post nothing.
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(send_check_sync(alice, own));
  std::vector<message> out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].get("CallID") + "/" + out[0].get("Event") + "/" + out[0].get("Type"),
            "reg-a/check-sync/");
}

TEST_F(event_delivery, instant_message_reaches_every_phone_under_one_call_id) {
  binding(bob, "", "sip:41@192.0.2.1", "reg-1");
  binding(bob, "", "sip:41@192.0.2.2", "reg-2");
  binding(bob, "", "sip:41@192.0.2.3", "reg-2");
  binding(bob, "dialog", "sip:41@192.0.2.3", "sub-1");
  (void)sent();
  int count = 0;
  {
    mutex_guard hold(pbx_mutex);
    count = send_instant_message(alice, bob, s("hi"), s("text/plain"), str());
  }
  // Three registered contacts count as three, although two share the Call-ID reg-2, which is
  // listed once in the body below. The dialog subscription is not a phone to deliver to and is
  // left out.
  EXPECT_EQ(count, 3);
  auto body = bus_test::only_srv_body();
  EXPECT_NE(body.find("<ID>reg-1</ID><ID>reg-2</ID><CallID>"), std::string::npos) << body;
  EXPECT_EQ(body.find("sub-1"), std::string::npos) << body;
  EXPECT_EQ(body.find("Subject"), std::string::npos) << body;
  // The 8 skips the tag "<CallID>". The identifier has 8 characters before "@pbx", and
  // "@pbx</CallID>" is 13 long.
  size_t id = body.find("<CallID>") + 8;
  EXPECT_EQ(body.substr(id + 8, 13), "@pbx</CallID>") << body;
  mutex_guard hold(pbx_mutex);
  // Hunt has no binding, so the count is 0.
  EXPECT_EQ(send_instant_message(alice, hunt, s("hi"), s("text/plain"), str()), 0);
}

TEST_F(event_delivery, long_message_is_not_relayed) {
  // Bob has a live binding, so the silence below comes from the size of the body, 1 << 20 or
  // 1048576 characters, and not from a missing phone.
  binding(bob, "", "sip:41@192.0.2.1", "reg-1");
  (void)sent();
  feed("Message", {{"From", "<sip:40@a.example>"},
                   {"To", "<sip:41@a.example>"},
                   {"Type", "text/plain"},
                   {"Body", std::string(1 << 20, 'x')}});
  EXPECT_TRUE(sent().empty());
}

}  // namespace
