#include "presence/received_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "presence/registration_admission.h"
#include "tests/callctl/callctl_fixture.h"

namespace {

using namespace callctl_test;

std::vector<std::string>& loaded() {
  static std::vector<std::string> addresses;
  return addresses;
}
void record_load(str const& address) { loaded().push_back(text_of(address)); }

struct key_press {
  int row;
  std::string from, to, body;
};
std::vector<key_press>& key_presses() {
  static std::vector<key_press> presses;
  return presses;
}
void record_key(int row, str const& from, str const& to, str const& body) {
  key_presses().push_back({row, text_of(from), text_of(to), text_of(body)});
}

class received_message : public callctl_bus {
protected:
  void SetUp() override {
    callctl_bus::SetUp();
    presence_register();
    loaded().clear();
    key_presses().clear();
    configuration_loader = record_load;
    key_message_handler = record_key;
    store_setting(setting::message_management, str());
  }
  void TearDown() override {
    configuration_loader = nullptr;
    key_message_handler = nullptr;
    store_setting(setting::message_management, str());
    callctl_bus::TearDown();
  }

  static void message(std::string const& type, std::string const& body,
                      std::string const& from = "<sip:40@a.example>",
                      std::string const& to = "<sip:41@a.example>", std::string const& id = "") {
    feed("Message", {{"From", from},
                     {"To", to},
                     {"Type", type},
                     {"Body", body},
                     {"Subject", "hello"},
                     {"Id", id}});
  }
  // A live registration of `account` under `call_id`; expired when `seconds` is negative.
  static int registration(int account, char const* call_id, int seconds) {
    int row = registrations.new_row(false);
    registrations.set(row, s("tuser"), str(account, 0));
    registrations.set(row, s("event"), str());
    registrations.set(row, s("callid"), s(call_id));
    registrations.set(row, s("date"),
                      (rtimestamp::current() + rtimestamp::from_seconds(seconds)).to_hex(), true);
    return row;
  }
};

// The control half reads the media type the way the server half does when it refuses an
// unauthenticated configuration message: before any ';', trimmed, ignoring case.
TEST_F(received_message, configuration_type_is_read_like_the_server_half) {
  struct type_case {
    char const* type;
    bool configuration;
  };
  type_case const cases[] = {
      {"x-pbx-config", true},          {"x-pbx-config;a=b", true},
      {" X-PBX-CONFIG ", true},        {"\tX-Pbx-Config ; charset=utf-8", true},
      {"x-pbx-configx", false},        {"x-pbx-config a=b", false},
      {"text/plain;x-pbx-config", false},
  };
  store_setting(setting::message_management, str("true"));
  for (type_case const& c : cases) {
    loaded().clear();
    message(c.type, "  http://127.0.0.1/config.xml trailing words");
    std::vector<std::string> expected;
    if (c.configuration) expected.push_back("http://127.0.0.1/config.xml");
    EXPECT_EQ(loaded(), expected) << c.type;
    // Every case goes somewhere: what is not configuration is an instant message, and 41 has
    // no live registration, so nothing at all reaches the server half.
    EXPECT_TRUE(bus_test::take_srv_queue().empty()) << c.type;
  }
}

TEST_F(received_message, configuration_needs_message_management) {
  for (char const* value : {"", "false", "TRUE", "yes"}) {
    store_setting(setting::message_management, s(value));
    for (char const* type : {"x-pbx-config", "x-pbx-config;a=b", " X-PBX-CONFIG "})
      message(type, "http://127.0.0.1/config.xml");
    EXPECT_TRUE(loaded().empty()) << value;
  }
  store_setting(setting::message_management, str("true"));
  message("x-pbx-config", " \r\n ");
  EXPECT_TRUE(loaded().empty());
}

TEST_F(received_message, instant_message_goes_to_the_live_registrations_of_the_receiver) {
  registration(bob, "reg-live", 300);
  registration(bob, "reg-old", -5);
  registration(alice, "reg-sender", 300);
  message("text/plain", "Hi <there> & more");
  auto body = bus_test::only_srv_body();
  EXPECT_NE(body.find("<sns:SendMessage>"), std::string::npos) << body;
  EXPECT_NE(body.find("<ID>reg-live</ID>"), std::string::npos) << body;
  EXPECT_EQ(body.find("reg-old"), std::string::npos) << body;
  EXPECT_EQ(body.find("reg-sender"), std::string::npos) << body;
  EXPECT_NE(body.find("<Method>MESSAGE</Method>"), std::string::npos) << body;
  EXPECT_NE(body.find("<Body>Hi &lt;there&gt; &amp; more</Body>"), std::string::npos) << body;
  EXPECT_NE(body.find("<OtherHeader name=\"Subject\">hello</OtherHeader>"), std::string::npos)
      << body;
  EXPECT_TRUE(loaded().empty());

  // Either party unknown: dropped.
  message("text/plain", "x", "<sip:99@a.example>");
  message("text/plain", "x", "<sip:40@a.example>", "<sip:99@a.example>");
  EXPECT_TRUE(bus_test::take_srv_queue().empty());
}

TEST_F(received_message, key_message_goes_to_the_feature_handler_of_its_registration) {
  int row = registration(alice, "reg-keys", 300);
  message("application/x-buttons; v=1", "k=dnd", "<sip:40@a.example>", "<sip:40@a.example>",
          "reg-keys");
  message("application/x-buttons", "k=dnd", "<sip:40@a.example>", "<sip:40@a.example>",
          "no-such");
  ASSERT_EQ(key_presses().size(), 1u);
  EXPECT_EQ(key_presses()[0].row, row);
  EXPECT_EQ(key_presses()[0].body, "k=dnd");
  EXPECT_TRUE(bus_test::take_srv_queue().empty());
}

}  // namespace
