/*
 * Feeds one registration to the handler and then compares the stored cells with the body they were
 * taken from. The fixture brings up the bus and the presence module and allows five registrations;
 * the test calls the handler under pbx_mutex, checks the answer and finds the row by its Call-ID.
 * Text alone does not decide the result: each cell's block must differ from the body's.
 */
#include <gtest/gtest.h>

#include "presence/registration_admission.h"
#include "tests/callctl/callctl_fixture.h"

namespace {

using namespace callctl_test;

class registration_rows : public callctl_bus {
protected:
  void SetUp() override {
    callctl_bus::SetUp();
    presence_register();
    store_setting(setting::max_regs, str("5"));
  }
  void TearDown() override {
    // The setting outlives the test, so it is emptied before the base fixture goes down.
    store_setting(setting::max_regs, str());
    callctl_bus::TearDown();
  }
};

// A registrations row lives as long as the binding: its cells may not be views into the
// RegisterRequest envelope, which would keep the whole envelope alive with every row.
TEST_F(registration_rows, row_keeps_no_view_of_the_event) {
  std::string const fields =
      "<Call-ID>rr1@phone</Call-ID><CSeq>2</CSeq><From>&lt;sip:40@a.example&gt;;tag=f1</From>"
      "<To>&lt;sip:40@a.example&gt;</To><Transport>udp:127.0.0.2:5070</Transport>"
      "<Expires>120</Expires><Contact>&lt;sip:40@127.0.0.2:5070&gt;</Contact>"
      "<UserAgent>phone/1.0</UserAgent><Instance>urn:uuid:1</Instance>";
  str body(fields.c_str());
  {
    // The handler is called directly, so the test itself holds pbx_mutex around it and lets go
    // before it reads the answer.
    mutex_guard hold(pbx_mutex);
    ctrl_on_register_request(body);
  }
  auto answer = bus_test::only_srv_body();
  EXPECT_NE(answer.find("<Code>200</Code>"), std::string::npos) << answer;
  int row = registrations.find(s("callid"), s("rr1@phone"));
  ASSERT_NE(row, 0);
  EXPECT_EQ(text_of(registrations.get(row, s("user_agent"))), "phone/1.0");
  EXPECT_EQ(text_of(registrations.get(row, s("contact"))), "sip:40@127.0.0.2:5070");
  for (char const* column : {"from", "to", "callid", "contact", "user_agent", "instance"}) {
    str value = registrations.get(row, s(column));
    EXPECT_FALSE(value.is_empty()) << column;
    // A str knows the block its characters lie in. A cell cut out of the body would read correctly
    // above and still show body.block here.
    EXPECT_NE(value.block, body.block) << column;
  }
}

}  // namespace
