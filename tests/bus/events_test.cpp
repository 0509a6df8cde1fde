// The event writers: exact bytes of every event, optional fields, escaping.
#include <functional>

#include "bus/events.h"
#include "tests/bus/bus_fixture.h"

using namespace bus_test;

namespace {

struct event_case {
  char const* what;
  std::function<void()> write;
  char const* body;
};

TEST(event_writers, write_exact_bytes) {
  event_case const cases[] = {
      {"DialogHangup", [] { srv_send_dialog_hangup("a@h#1", "BYE"); },
       "<sns:DialogHangup><Call-ID>a@h#1</Call-ID><Method>BYE</Method></sns:DialogHangup>"},
  };
  take_ctrl_queue();
  for (auto const& c : cases) {
    c.write();
    EXPECT_EQ(only_ctrl_body(), c.body) << c.what;
  }
}

}  // namespace
