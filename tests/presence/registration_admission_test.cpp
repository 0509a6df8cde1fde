// Admission of registrations and subscriptions: contact limits, clamped expiries, permissions,
// the first NOTIFY of a new subscription and the key records a new contact asks for.
#include "presence/registration_admission.h"

#include "presence/presence_hooks.h"
#include "tests/presence/lamps_fixture.h"

using namespace lamps_test;

namespace {

std::vector<int>& summaries() {
  static std::vector<int> rows;
  return rows;
}

struct request_fields {
  std::string from = "40", to = "40", contact = "<sip:40@192.0.2.1:5060>", event, expires = "300",
              call_id = "r1", supported, proxy_require;
};

class admission : public lamps_store {
protected:
  void SetUp() override {
    lamps_store::SetUp();
    summaries().clear();
    send_mwi_notify = [](int, int row) { summaries().push_back(row); };
    store_setting(setting::min_expires, s("60"));
    store_setting(setting::max_expires, s("3600"));
    store_setting(setting::max_regs, s("5"));
  }
  void TearDown() override {
    send_mwi_notify = nullptr;
    for (setting n : {setting::min_expires, setting::max_expires, setting::max_regs})
      store_setting(n, str());
    lamps_store::TearDown();
  }
  // Feeds one RegisterRequest; returns the RegisterResponse "code expires" and keeps every
  // other message posted in `others`.
  // A party given as a user name is that user of a.example; one starting with '<' or '"' is
  // the whole header text.
  std::string request(request_fields const& f) {
    auto party = [](std::string const& p) {
      return !p.empty() && (p[0] == '<' || p[0] == '"') ? p : "<sip:" + p + "@a.example>";
    };
    feed("RegisterRequest", {{"Call-ID", f.call_id},
                             {"CSeq", "1"},
                             {"From", party(f.from)},
                             {"To", party(f.to)},
                             {"Expires", f.expires},
                             {"Contact", f.contact},
                             {"Event", f.event},
                             {"Supported", f.supported},
                             {"ProxyRequire", f.proxy_require}});
    std::string answer;
    others.clear();
    for (message const& m : sent()) {
      if (m.name == "RegisterResponse")
        answer = m.get("Code") + " " + m.get("Expires");
      else
        others.push_back(m);
    }
    return answer;
  }
  std::vector<message> others;
};

TEST_F(admission, sixth_contact_is_refused_and_refreshes_are_free) {
  store_setting(setting::max_regs, s("5"));
  for (int i = 0; i < 5; i++) {
    request_fields f;
    f.call_id = "c" + std::to_string(i);
    f.contact = "<sip:40@192.0.2.1:" + std::to_string(5060 + i) + ">";
    EXPECT_EQ(request(f), "200 300");
  }
  request_fields sixth;
  sixth.call_id = "c9";
  sixth.contact = "<sip:40@192.0.2.9>";
  sixth.expires = "7200";
  EXPECT_EQ(request(sixth), "403 7200");
  request_fields refresh;
  refresh.call_id = "c2";
  refresh.contact = "<sip:40@192.0.2.1:5062>";
  EXPECT_EQ(request(refresh), "200 300");
  EXPECT_EQ(registrations.size(), 5);
  set_extension(alice, "max_regs", "6");
  EXPECT_EQ(request(sixth), "200 3600");
}

TEST_F(admission, expiry_texts_as_a_table) {
  store_setting(setting::min_expires, s("120"));
  struct {
    char const* expires;
    char const* answer;
    int64_t seconds;  // of the stored date from now, -1: no row
  } const cases[] = {
      {"60", "200 120", 135}, {"", "200 3600", 3615},  {"-5", "200 120", 135},
      {"x", "400 0", -1},     {"0", "200 0", -1},      {" 99999 ", "200 3600", 3615},
  };
  int n = 0;
  for (auto const& c : cases) {
    request_fields f;
    f.call_id = "e" + std::to_string(n++);
    f.expires = c.expires;
    rtimestamp before = rtimestamp::current();
    EXPECT_EQ(request(f), c.answer) << "'" << c.expires << "'";
    int row = registrations.find(s("callid"), s(f.call_id));
    EXPECT_EQ(row != 0, c.seconds >= 0) << c.expires;
    if (row == 0 || c.seconds < 0) continue;
    rtimestamp date = rtimestamp::from_hex(registrations.get(row, s("date")));
    int64_t ahead = (date - before).to_seconds();
    EXPECT_GE(ahead, c.seconds - 1) << c.expires;
    EXPECT_LE(ahead, c.seconds) << c.expires;
    registrations.remove_row(row);
  }
}

TEST_F(admission, permissions_as_a_table) {
  set_extension(bob, "mailbox_access", "42");
  users.set(bob, s("dialog_subscribe"), s("40"), true);
  set_extension(open, "register_permit", "40");
  struct {
    char const* from;
    char const* to;
    char const* event;
    char const* supported;
    char const* code;
  } const cases[] = {
      {"40", "41", "nonsense", "", "489"},
      {"40", "41", "", "", "403"},  // a contact of 41 with 40's password
      {"40", "42", "", "", "200"},  // 42 lets 40 register for it
      {"42", "41", "dialog", "", "403"},
      {"40", "41", "dialog", "", "200"},
      {"42", "41", "presence", "", "403"},
      {"40", "41", "presence", "", "200"},
      {"40", "41", "message-summary", "", "403"},
      {"42", "41", "message-summary", "", "200"},
      {"41", "41", "message-summary", "", "200"},
      {"40", "40", "dialog", "eventlist", "404"},  // no buddy list
      {"40", "41", "x-tapi", "", "200"},
      {"40", "4711", "", "", "404"},
  };
  int n = 0;
  for (auto const& c : cases) {
    request_fields f;
    f.from = c.from;
    f.to = c.to;
    f.event = c.event;
    f.supported = c.supported;
    f.call_id = "p" + std::to_string(n++);
    std::string answer = request(f);
    EXPECT_EQ(answer.substr(0, 3), c.code) << c.from << " " << c.to << " " << c.event;
  }
}

// From and To name one party when their URIs do, whatever else their texts hold (the From's
// tag above all), and two parties when the URIs differ past a common beginning.
TEST_F(admission, from_and_to_texts_as_a_table) {
  struct {
    char const* from;
    char const* to;
    char const* code;
  } const cases[] = {
      {"<sip:40@a.example>;tag=1", "<sip:40@a.example>", "200"},
      {"<sip:40@a.example>", "<sip:40@a.example>;tag=2", "200"},
      {"\"Al\" <sip:40@a.example>;tag=1", "<sip:40@a.example>", "200"},
      {"<sip:40@A.Example>;tag=1", "<sip:40@a.example>", "200"},
      {"<sip:40@a.example;transport=udp>", "<sip:40@a.example>", "200"},
      {"<sip:40@a.example>;tag=1", "<sip:41@a.example>", "403"},
      {"<sip:40@a.example>;tag=1", "<sip:40@a.example.org>", "403"},  // another domain
      {"<sip:40@a.example>;tag=1", "<sip:4@a.example>", "404"},
      {"<sip:4@a.example>;tag=1", "<sip:40@a.example>", "404"},
  };
  int n = 0;
  for (auto const& c : cases) {
    request_fields f;
    f.from = c.from;
    f.to = c.to;
    f.call_id = "t" + std::to_string(n);
    f.contact = "<sip:40@192.0.2.1:" + std::to_string(7000 + n++) + ">";
    EXPECT_EQ(request(f).substr(0, 3), c.code) << c.from << " " << c.to;
  }
}

// The credentials a new binding is challenged for: the From extension's, when From and To are
// accounts of one domain, whether or not their texts name one party.
TEST_F(admission, register_policy_as_a_table) {
  struct {
    char const* from;
    char const* to;
    char const* answer;  // Found Realm Username Password Trusted
  } const cases[] = {
      {"<sip:40@a.example>;tag=1", "<sip:40@a.example>", "true a.example 40 secret "},
      {"\"Al\" <sip:40@a.example>;tag=1", "<sip:40@a.example>;tag=2",
       "true a.example 40 secret "},
      {"<sip:41@a.example>;tag=1", "<sip:40@a.example>", "true a.example 41 pw41 127.0.0.1"},
      {"<sip:40@A.Example>;tag=1", "<sip:40@a.example>", "true a.example 40 secret "},
      {"<sip:41@a.example>;tag=1", "<sip:40@A.EXAMPLE>", "true a.example 41 pw41 127.0.0.1"},
      {"<sip:40@b.example>;tag=1", "<sip:40@a.example>", "true    "},
      {"<sip:4@a.example>;tag=1", "<sip:40@a.example>", "true    "},
      {"<sip:40@a.example>;tag=1", "<sip:4711@a.example>", "false    "},
  };
  for (auto const& c : cases) {
    feed("GetRegisterPolicy",
         {{"Call-ID", "p1"}, {"From", c.from}, {"To", c.to}, {"Transport", "udp:192.0.2.1:5060"}});
    std::string answer;
    for (message const& m : sent())
      if (m.name == "SetRegisterPolicy")
        answer = m.get("Found") + " " + m.get("Realm") + " " + m.get("Username") + " " +
                 m.get("Password") + " " + m.get("Trusted");
    EXPECT_EQ(answer, c.answer) << c.from << " " << c.to;
  }
}

TEST_F(admission, park_code_and_account_name_watch_that_account) {
  request_fields f;
  f.to = "*8541";
  f.event = "dialog";
  EXPECT_EQ(request(f), "200 300");
  int row = registrations.find(s("callid"), s("r1"));
  EXPECT_EQ(text_of(registrations.get(row, s("tuser"))), std::to_string(bob));
}

TEST_F(admission, new_subscriptions_get_one_first_notify_and_refreshes_none) {
  for (char const* event : {"message-summary", "dialog", "presence"}) {
    request_fields f;
    f.to = std::string(event) == "message-summary" ? "40" : "41";
    f.event = event;
    f.call_id = std::string("s-") + event;
    EXPECT_EQ(request(f), "200 300");
    std::vector<std::string> notified;
    for (message const& m : others)
      if (m.name == "SendNotify") notified.push_back(m.get("CallID") + " " + m.get("Event"));
    if (std::string(event) == "message-summary")
      EXPECT_EQ(summaries().size(), 1u);
    else
      EXPECT_EQ(notified, (std::vector<std::string>{f.call_id + " " + event}));
    EXPECT_EQ(request(f), "200 300");
    EXPECT_TRUE(others.empty()) << event;
  }
  EXPECT_EQ(summaries().size(), 1u);
}

TEST_F(admission, buttons_in_supported_sends_the_records_once) {
  int l = list(a);
  key(l, "1", "speed", "41", 0);
  key(l, "2", "dnd", "", 0);
  use_list(alice, l);
  struct {
    char const* supported;
    char const* proxy_require;
    size_t messages;
  } const cases[] = {
      {"path, Buttons", "", 1}, {"buttons;x=1", "", 0}, {"", "buttons", 1}, {"replaces", "", 0},
  };
  int n = 0;
  for (auto const& c : cases) {
    request_fields f;
    f.call_id = "b" + std::to_string(n);
    f.contact = "<sip:40@192.0.2.1:" + std::to_string(6000 + n++) + ">";
    f.supported = c.supported;
    f.proxy_require = c.proxy_require;
    EXPECT_EQ(request(f), "200 300");
    size_t messages = 0;
    for (message const& m : others)
      if (m.name == "SendMessage") {
        messages++;
        EXPECT_EQ(m.get("Body"), "k=1\r\nn=41\r\na=invite\r\nl=41\r\n\r\nk=2\r\nn=*78\r\na=message\r\n\r\n");
      }
    EXPECT_EQ(messages, c.messages) << c.supported;
    EXPECT_EQ(request(f), "200 300");  // a refresh sends nothing
    EXPECT_TRUE(others.empty());
  }
}

TEST_F(admission, header_list_contains_cuts_parameters) {
  EXPECT_TRUE(header_list_contains(s("path, EventList;q=1"), s("eventlist")));
  EXPECT_TRUE(header_list_contains(s(",,eventlist,"), s("eventlist")));
  EXPECT_FALSE(header_list_contains(s("eventlists"), s("eventlist")));
  EXPECT_FALSE(header_list_contains(str(), s("eventlist")));
}

}  // namespace
