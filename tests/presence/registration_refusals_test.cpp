// Bad registrations: contacts that are no URI, web contacts from phones that never proved a
// password, and a flood of contacts or subscriptions of one account.
#include <string>

#include "presence/registration_admission.h"
#include "presence/registration_lookup.h"
#include "tests/callctl/callctl_fixture.h"

using namespace callctl_test;

namespace {

class registration_refusals : public callctl_bus {
protected:
  void SetUp() override {
    callctl_bus::SetUp();
    presence_register();
    (void)sent();
  }
  // One RegisterRequest from `from` (an extension of a.example); returns the Code answered.
  // `to` (default: `user` itself) is the account registered for or watched.
  static std::string request(char const* user, std::string const& contact, char const* event,
                             std::string const& call_id, char const* to = nullptr) {
    feed("RegisterRequest", {{"Call-ID", call_id},
                             {"From", std::string("<sip:") + user + "@a.example>"},
                             {"To", std::string("<sip:") + (to ? to : user) + "@a.example>"},
                             {"Expires", "300"},
                             {"CSeq", "1"},
                             {"Contact", contact},
                             {"Event", event}});
    // A new subscription's first NOTIFY follows the answer.
    for (message const& m : sent())
      if (m.name == "RegisterResponse") return m.get("Code");
    return std::string();
  }
};

TEST_F(registration_refusals, contacts_as_a_table) {
  store_setting(setting::max_regs, s("5"));
  set_extension(open, "auth_adr", "");
  set_extension(bob, "auth_adr", "127.0.0.1");
  struct {
    char const* user;
    char const* contact;
    char const* code;
  } const cases[] = {
      {"40", "<sip:40@192.0.2.1:5060>", "200"},
      {"40", "<http://127.0.0.1:8080/ev>", "200"},  // password proven
      {"42", "<http://127.0.0.1:8080/ev>", "403"},  // no password
      {"41", "<https://127.0.0.1/ev>", "403"},      // trusted by address, never challenged
      {"42", "<sip:42@192.0.2.9>", "200"},
      {"40", "garbage", "400"},
      {"40", "<>", "400"},
  };
  int n = 0;
  for (auto const& c : cases)
    EXPECT_EQ(request(c.user, c.contact, "", "cid-" + std::to_string(n++)), c.code) << c.contact;
}

TEST_F(registration_refusals, floods_of_one_account_are_bounded) {
  store_setting(setting::max_regs, s("5"));
  int admitted = 0;
  for (int i = 0; i < 200; i++)
    if (request("40", "<sip:40@192.0.2.1:" + std::to_string(6000 + i) + ">", "",
                "flood-" + std::to_string(i)) == "200")
      admitted++;
  EXPECT_EQ(admitted, 5);
  int subscribed = 0;
  for (int i = 0; i < max_subscriptions + 20; i++)
    if (request("40", "<sip:40@192.0.2.2:" + std::to_string(6000 + i) + ">", "dialog",
                "sub-" + std::to_string(i)) == "200")
      subscribed++;
  EXPECT_EQ(subscribed, max_subscriptions);
  EXPECT_LE(registrations.size(), 5 + max_subscriptions);
  store_setting(setting::max_regs, str());
}

TEST_F(registration_refusals, watchers_of_one_account_are_bounded) {
  // Three accounts, each below its own cap, watch extension 40: the watched account's cap stops
  // the total, and the refused ones leave no row.
  int const cap = max_watching_subscriptions;
  max_watching_subscriptions = 50;
  int admitted = 0;
  int const before = int(registrations.size());
  for (char const* watcher : {"40", "41", "42"})
    for (int i = 0; i < 25; i++)
      if (request(watcher, std::string("<sip:") + watcher + "@192.0.2.3:" +
                               std::to_string(7000 + i) + ">",
                  "dialog", std::string("watch-") + watcher + "-" + std::to_string(i),
                  "40") == "200")
        admitted++;
  EXPECT_EQ(admitted, max_watching_subscriptions);
  EXPECT_EQ(int(registrations.size()) - before, max_watching_subscriptions);
  // Another account is still watched as before.
  EXPECT_EQ(request("42", "<sip:42@192.0.2.3:9000>", "dialog", "other", "41"), "200");
  max_watching_subscriptions = cap;
}

}  // namespace
