// Presence between two softphones through the exchange: baresip 100 publishes its status
// (PUBLISH, application/pidf+xml) and baresip 101, which has 100 among its contacts, subscribes
// to 100's presence: each status 100 publishes (offline, then online) reaches 101 in a NOTIFY,
// and 101's contact list shows it.
#include "tests/interop/softphone_runner.h"

namespace {

using softphone_test::exchange;
using softphone_test::softphone;

int const wait_ms = 20000;

// How many NOTIFYs of 100's presence 101 received with the given basic status.
int notified(softphone const& watcher, std::string const& basic) {
  std::string const out = watcher.output();
  int n = 0;
  for (size_t at = out.find("NOTIFY sip:101"); at != std::string::npos;
       at = out.find("NOTIFY sip:101", at + 1)) {
    size_t end = out.find("</presence>", at);
    if (end == std::string::npos) break;
    std::string const message = out.substr(at, end - at);
    if (message.find("Event: presence") != std::string::npos &&
        message.find("<basic>" + basic + "</basic>") != std::string::npos)
      n++;
  }
  return n;
}

bool wait_notified(softphone const& watcher, std::string const& basic, int count) {
  for (int waited = 0; waited < wait_ms; waited += 100) {
    if (notified(watcher, basic) >= count) return true;
    ::usleep(100000);
  }
  return false;
}

TEST(presence_publish, a_phone_sees_the_status_another_published) {
  if (test_support::velmora_binary().empty() || !test_support::have_program("baresip"))
    GTEST_SKIP() << "needs the daemon and baresip";
  exchange pbx;
  ASSERT_TRUE(pbx.start("presence_publish")) << pbx.log().substr(0, 3000);
  softphone publisher, watcher;
  publisher.extra_config = "module_app presence.so\n";
  publisher.account_params = ";pubint=60";
  std::string const conf = pbx.dir + "/baresip-101";
  test_support::run_command("mkdir -p " + conf);
  test_support::write_file(conf + "/contacts", "\"Alice\" <sip:100@localhost>;presence=p2p\n");
  watcher.extra_config = "module_app contact.so\nmodule_app presence.so\n";
  ASSERT_TRUE(publisher.start(pbx, "100")) << publisher.output().substr(0, 3000);
  // The exchange keeps what 100 published before anyone watches (a phone that publishes before
  // its registration is answered says "unknown"; the status changes below decide).
  for (int i = 0; i < 200 && publisher.output().find("SIP-ETag:") == std::string::npos; i++)
    ::usleep(100000);
  ASSERT_NE(publisher.output().find("SIP-ETag:"), std::string::npos)
      << publisher.output().substr(0, 6000);
  ASSERT_TRUE(watcher.start(pbx, "101")) << watcher.output().substr(0, 3000);
  for (int i = 0; i < 200 && watcher.output().find("NOTIFY sip:101") == std::string::npos; i++)
    ::usleep(100000);
  ASSERT_NE(watcher.output().find("NOTIFY sip:101"), std::string::npos)
      << watcher.output().substr(0, 8000);

  publisher.command("presence_offline");
  ASSERT_TRUE(wait_notified(watcher, "closed", 1)) << watcher.output().substr(0, 8000);
  watcher.command("contacts");
  EXPECT_TRUE(watcher.wait_for("Offline", wait_ms)) << watcher.events;

  int const open_before = notified(watcher, "open");
  publisher.command("presence_online");
  ASSERT_TRUE(wait_notified(watcher, "open", open_before + 1)) << watcher.output().substr(0, 8000);
  watcher.events.clear();
  watcher.command("contacts");
  EXPECT_TRUE(watcher.wait_for("Online", wait_ms)) << watcher.events;
}

}  // namespace
