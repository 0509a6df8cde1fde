// CSTA operations: MakeCall rings the user's phones and routes the answered one to the
// destination; ClearCall and ClearConnection end calls (a connection only for a party); the
// operations that only a phone could carry out say so once what they name exists.
#include "soap/csta_requests.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "apps/attendant/attendant_call.h"
#include "apps/groups/caller_call.h"
#include "callctl/call_applications.h"
#include "soap/soap_requests.h"
#include "tests/callctl/callctl_fixture.h"

using namespace callctl_test;

namespace {

// Stands in for the registration lookup of the call code. The event must match exactly; device()
// sets none, so its rows are found only by a lookup for whatever an unset event reads as.
std::set<int> registered(int account, str const& event) {
  std::set<int> out;
  for (int row : registrations.select(s("tuser"), str(account, 0), no_limit, 0, false))
    if (registrations.get(row, s("event")) == event) out.insert(row);
  return out;
}

// The status goes to the handler by reference, so 200 is what a test sees when the handler does
// not write it.
struct outcome {
  int status = 200;
  std::string reason, answer;
};

class csta : public callctl_bus {
protected:
  void SetUp() override {
    callctl_bus::SetUp();
    call_apps.find_registrations = registered;
    register_caller_calls();
    attendant_register();
  }
  // call_apps is global. Putting back default entries keeps the lookup installed in SetUp from
  // reaching tests that run later.
  void TearDown() override {
    call_apps = call_application_entries();
    callctl_bus::TearDown();
  }
  // Registers a phone for an account and returns its row. The contact is the address that gets
  // dialled, and it is also worked into the callid so that two phones of one account stay
  // distinct.
  static int device(int account, char const* contact) {
    int r = registrations.new_row(false);
    registrations.set(r, s("tuser"), str(account, 0));
    registrations.set(r, s("contact"), s(contact));
    registrations.set(r, s("callid"), s(std::string("reg-") + contact));
    return r;
  }
  using handler = void (*)(str const&, int&, str&, str&);
  // Calls the handler with pbx_mutex held, as the SOAP entry test does, and copies the results
  // into std::string so that a failed comparison prints readable text.
  static outcome run(handler h, std::string const& body) {
    outcome o;
    str reason, answer;
    mutex_guard hold(pbx_mutex);
    h(s(body), o.status, reason, answer);
    o.reason = text_of(reason);
    o.answer = text_of(answer);
    return o;
  }
  // Plays a phone's reply to the INVITE of one leg. The key is the CallID that its StartDialog
  // carried; a code of 200 means the phone answered.
  static void respond(std::string const& key, int code) {
    feed("DialogResponse", {{"Call-ID", key}, {"CSeq", "1"}, {"Code", std::to_string(code)},
                            {"Method", "INVITE"}, {"State", "sendrecv"}, {"Explanation", "x"},
                            {"HasSdp", "true"}});
  }
  // A call of alice (40) towards bob (41): the primary row and one leg.
  int call_of_alice() {
    mutex_guard hold(pbx_mutex);
    // The primary row has no parent, hence the empty last argument. The leg below passes the
    // primary's "talk@x#1" there, which is what ties the two together.
    int primary = create_call_row(s("talk@x#1"), s("<sip:40@a.example>"), s("<sip:41@a.example>"),
                                  false, str());
    calls.set(primary, s("domain"), str(a, 0));
    int leg = create_call_row(s("leg@x#2"), s("<sip:40@a.example>"), s("<sip:41@a.example>"), false,
                              s("talk@x#1"));
    // Ties the leg to bob's account, which makes him a party besides alice.
    calls.set(leg, s("extension"), str(bob, 0));
    (void)bus_test::take_srv_queue();
    return primary;
  }
};

std::string const ed3 = "http://www.ecma-international.org/standards/ecma-323/csta/ed3";

// The full text of an error sent without the csta: prefix, final line break included, so it can be
// compared for equality. Other errors in these tests carry the prefix and are matched by a part of
// their text.
std::string plain_error(std::string const& code) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><CSTAErrorCode xmlns=\"" + ed3 +
         "\"><operation>" + code + "</operation></CSTAErrorCode>\r\n";
}

TEST_F(csta, make_call_rings_the_phones_then_dials_the_destination) {
  // Two phones for alice show that both ring and that the loser is cancelled; bob's phone is
  // dialled only after one of them answers.
  device(alice, "sip:40@10.0.0.1:5060");
  device(alice, "sip:40@10.0.0.2:5060");
  device(bob, "sip:41@10.0.0.5:5060");
  outcome o = run(csta_make_call, "<callingDevice>sip:40@a.example</callingDevice>"
                                  "<calledDirectoryNumber>sip:41@a.example</calledDirectoryNumber>");
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(o.reason, "Ok");
  auto out = sent();
  std::vector<std::string> legs;
  for (auto const& m : out)
    if (m.name == "StartDialog") {
      legs.push_back(m.get("CallID"));
      // The legs go to alice's own phones, yet From names her and To names bob, as if she had
      // dialled him herself.
      EXPECT_NE(m.get("From").find("sip:40@a.example"), std::string::npos);
      EXPECT_NE(m.get("To").find("sip:41@a.example"), std::string::npos);
    }
  ASSERT_EQ(legs.size(), 2u);
  int call = calls.find(s("reference"), s(cell(row_of(legs[0]), "reference")));
  // Both legs refer to the call by this id, and MakeCall must answer the same one for later
  // requests to work.
  std::string id = cell(row_of(legs[0]), "reference");
  EXPECT_EQ(o.answer, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><MakeCallResponse xmlns=\"" + ed3 +
                          "\"><callingDevice><callID>" + id + "</callID><deviceID>sip:40@a.example"
                          "</deviceID></callingDevice></MakeCallResponse>\r\n");
  EXPECT_NE(call, 0);
  // The second phone answers, so the first leg is the one to be cancelled.
  respond(legs[1], 200);
  out = sent();
  bool cancelled = false;
  for (auto const& m : out)
    if (m.name == "SetDialogState" && m.get("CallID") == legs[0])
      cancelled = m.get("StateCode") == "1487";
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(row_of(id), 0);  // the answered leg became the call
  // The answered phone's leg is routed on like a call alice dialled: bob's phone rings.
  std::string onward;
  for (auto const& m : out)
    if (m.name == "StartDialog") onward = m.get("URI");
  EXPECT_EQ(onward, "sip:41@10.0.0.5:5060");
  // Bob's leg refers to the answered phone's leg, not to the id from MakeCall, whose row is gone
  // by now.
  int bob_leg = calls.find(s("reference"), s(legs[1]));
  EXPECT_NE(bob_leg, 0);
  EXPECT_EQ(cell(bob_leg, "extension"), std::to_string(bob));
  // The id MakeCall answered still names the call: ClearCall ends the phone's and bob's legs.
  o = run(csta_clear_call, "<callToBeCleared>" + id + "</callToBeCleared>");
  EXPECT_EQ(o.reason, "Ok");
  EXPECT_FALSE(calls.has_row(bob_leg));
  // The id had no row of its own when ClearCall was sent, so both legs could only be reached
  // through what the answered leg kept of it.
  EXPECT_EQ(row_of(legs[1]), 0);
}

TEST_F(csta, make_call_without_a_phone_ends_at_once) {
  // Bob has no registered phone here. The request still succeeds and answers an id, but no row may
  // stay behind under it.
  outcome o = run(csta_make_call, "<callingDevice>sip:41@a.example</callingDevice>"
                                  "<calledDirectoryNumber>sip:40@a.example</calledDirectoryNumber>");
  EXPECT_EQ(o.status, 200);
  // Eight is the length of the opening callID tag, so b points at the first character of the id.
  size_t b = o.answer.find("<callID>") + 8;
  std::string id = o.answer.substr(b, o.answer.find('<', b) - b);
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(row_of(id), 0);
}

TEST_F(csta, errors_and_unsupported_operations) {
  // One call serves all the cases, so the check at the end shows that none of them ended it.
  int call = call_of_alice();
  std::string id = cell(call, "id");
  // The cases fix the order of checks: holding an existing call gives serviceNotSupported, while
  // an unknown id gives invalidCallID first. Errors without the prefix repeat their code as the
  // reason; the prefixed ones say "Internal Server Error". Only a part of the answer is compared.
  struct {
    handler h;
    std::string body;
    int status;
    std::string reason, answer_part;
  } const cases[] = {
      {csta_make_call, "<callingDevice>40@a.example</callingDevice>", 500, "invalidDeviceID",
       "<operation>invalidDeviceID</operation>"},
      {csta_make_call, "<callingDevice>sip:40@typo.example</callingDevice>", 500, "invalidDeviceID",
       "invalidDeviceID"},
      {csta_clear_call, "<callToBeCleared><callID>" + id + "</callID><deviceID>sip:42@a.example"
       "</deviceID></callToBeCleared>", 500,
       "Internal Server Error", "<csta:operation>invalidConnectionIdentifier</csta:operation>"},
      {csta_hold_call, "<callToBeHeld><callID>" + id + "</callID><deviceID>sip:40@a.example"
       "</deviceID></callToBeHeld>", 500, "serviceNotSupported", "serviceNotSupported"},
      {csta_hold_call, "<callToBeHeld><callID>nope</callID><deviceID>sip:40@a.example</deviceID>"
       "</callToBeHeld>", 500, "invalidCallID", "invalidCallID"},
      {csta_transfer_call, "<heldCall><callID>nope</callID></heldCall><activeCall><callID>" + id +
       "</callID><deviceID>sip:40@a.example</deviceID></activeCall>", 500, "invalidCallID",
       "invalidCallID"},
      {csta_transfer_call, "<heldCall><callID>" + id + "</callID></heldCall><activeCall><callID>" +
       id + "</callID><deviceID>sip:99@a.example</deviceID></activeCall>", 500, "invalidDeviceID",
       "invalidDeviceID"},
      {csta_single_step_transfer_call, "<activeCall><callID>x</callID></activeCall>", 500,
       "Internal Server Error", "invalidConnectionIdentifier"},
      {csta_directed_pickup, "<requestingDevice>sip:40@a.example</requestingDevice>", 500,
       "Internal Server Error", "invalidCalledDeviceID"},
      // Two tenants: a bare user name names no domain.
      {csta_directed_pickup, "<requestingDevice>40</requestingDevice>", 500,
       "Internal Server Error", "invalidCalledDeviceID"},
  };
  // The body is printed on failure because the table entries have no names.
  for (auto const& c : cases) {
    outcome o = run(c.h, c.body);
    EXPECT_EQ(o.status, c.status) << c.body;
    EXPECT_EQ(o.reason, c.reason) << c.body;
    EXPECT_NE(o.answer.find(c.answer_part), std::string::npos) << c.body << "\n" << o.answer;
  }
  // Compared as a whole, unlike the table entries, which pins the exact form of a plain error.
  EXPECT_EQ(run(csta_answer_call, "<callToBeAnswered><callID>" + id + "</callID><deviceID>"
                                  "sip:40@a.example</deviceID></callToBeAnswered>").answer,
            plain_error("serviceNotSupported"));
  EXPECT_TRUE(calls.has_row(call));
}

TEST_F(csta, clear_connection_needs_a_party_and_clear_call_ends_every_leg) {
  int call = call_of_alice();
  std::string id = cell(call, "id");
  // User 42 takes no part in the call. The answer is invalidCallID even though the id itself
  // exists, and the call must survive.
  outcome o = run(csta_clear_connection, "<connectionToBeCleared><callID>" + id + "</callID>"
                                         "<deviceID>sip:42@a.example</deviceID>"
                                         "</connectionToBeCleared>");
  EXPECT_EQ(o.answer, plain_error("invalidCallID"));
  EXPECT_TRUE(calls.has_row(call));
  // The port after the domain must not keep the device from matching bob.
  o = run(csta_clear_connection, "<connectionToBeCleared><callID>" + id + "</callID><deviceID>"
                                 "sip:41@a.example:5060</deviceID></connectionToBeCleared>");
  EXPECT_EQ(o.status, 200);
  EXPECT_EQ(o.answer, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ClearConnectionResponse xmlns=\"" +
                          ed3 + "\"></ClearConnectionResponse>\r\n");
  // Removing one party of a two-party call ends all of it: the primary row goes along with the
  // leg.
  EXPECT_EQ(calls.size(), 0);
  // The call before is gone, so a new one is built under the same names.
  call = call_of_alice();
  // As a connection, the device must take part in the call.
  o = run(csta_clear_call, "<callToBeCleared><callID>" + cell(call, "id") + "</callID><deviceID>"
                           "sip:42@a.example</deviceID></callToBeCleared>");
  EXPECT_NE(o.answer.find("invalidConnectionIdentifier"), std::string::npos) << o.answer;
  o = run(csta_clear_call, "<callToBeCleared><callID>" + cell(call, "id") + "</callID><deviceID>"
                           "sip:41@a.example</deviceID></callToBeCleared>");
  EXPECT_EQ(o.reason, "Ok");
  EXPECT_EQ(calls.size(), 0);
  call = call_of_alice();
  // With the bare id and no device there is no party to check, so the call ends at once.
  o = run(csta_clear_call, "<callToBeCleared>" + cell(call, "id") + "</callToBeCleared>");
  EXPECT_EQ(o.reason, "Ok");
  EXPECT_NE(o.answer.find("<csta:ClearCallResponse></csta:ClearCallResponse>"), std::string::npos);
  EXPECT_EQ(calls.size(), 0);
}

TEST_F(csta, directed_pickup_dials_the_requesters_own_pickup_code) {
  // The domains get different codes so that taking the wrong one shows: a would dial "*8741", b
  // dials "#941".
  domains.set(a, s("code_pickup"), s("*87"), true);
  domains.set(b, s("code_pickup"), s("#9"), true);
  // Carol is user 40 in domain b, as alice is in a, so only the domain in the request tells them
  // apart.
  device(carol, "sip:40@10.0.0.9:5060");
  outcome o = run(csta_directed_pickup, "<requestingDevice>40@b.example</requestingDevice>"
                                        "<ringingUser>41</ringingUser>");
  EXPECT_EQ(o.status, 200);
  EXPECT_NE(o.answer.find("<csta:DirectedPickupCallResponse>"), std::string::npos);
  // The dialled text is the code "#9" followed by the ringing user "41"; ivr_var1 then has to name
  // carol's account as the one dialling.
  int row = calls.find(s("ivr_var5"), s("#941"));
  EXPECT_NE(row, 0);
  EXPECT_EQ(cell(row, "ivr_var1"), std::to_string(carol));
}

TEST_F(csta, answers_escape_what_they_repeat) {
  device(alice, "sip:40@10.0.0.1:5060");
  // The request is decoded on the way in, so the device holds the bare characters. They must be
  // escaped again, or the answer would no longer be well-formed XML.
  outcome o = run(csta_make_call, "<callingDevice>sip:40@a.example:5060;x=&lt;&amp;&quot;&apos;"
                                  "&gt;</callingDevice>");
  // The device comes back with its port and parameter, not cut down to user and domain.
  EXPECT_NE(o.answer.find("<deviceID>sip:40@a.example:5060;x=&lt;&amp;&quot;&apos;&gt;</deviceID>"),
            std::string::npos)
      << o.answer;
}

// Goes through the SOAP dispatcher instead of calling the handler, to cover the choice of
// operation by its element name.
TEST_F(csta, soap_entry_answers_make_call_plainly) {
  device(alice, "sip:40@10.0.0.1:5060");
  int status = 200;
  str reason, answer;
  {
    // The inner block releases the mutex before the results are checked.
    mutex_guard hold(pbx_mutex);
    handle_soap_request(s("<Envelope><Body><csta:MakeCall><callingDevice>sip:40@a.example"
                          "</callingDevice><calledDirectoryNumber>sip:41@a.example"
                          "</calledDirectoryNumber></csta:MakeCall></Body></Envelope>"),
                        status, reason, answer);
  }
  EXPECT_EQ(status, 200);
  EXPECT_EQ(text_of(reason), "Ok");
  // rfind from position 0 is a starts-with test: MakeCallResponse must follow the XML declaration
  // directly, with no SOAP envelope around it.
  EXPECT_EQ(text_of(answer).rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?><MakeCallResponse", 0), 0u);
}

}  // namespace
