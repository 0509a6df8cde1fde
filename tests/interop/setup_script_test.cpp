// script/setup against the Debian packages installed here: what script/server installs brings no
// service, and every service a test peer's package brings (Kamailio and rtpengine on 5060 and
// their ports, nginx on 80, dnsmasq, stund) is one that script/setup --test disables. And the
// two commands ask for what they need: script/server the daemon's packages, script/test the
// test peers too.
#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace {

TEST(setup_script, test_peers_come_with_their_services_disabled) {
  if (!test_support::have_program("dpkg-query") || !test_support::have_program("python3"))
    GTEST_SKIP() << "not a Debian system";
  std::string out;
  int status = test_support::run_command(
      "python3 " + test_support::source_path("interop/data/setup_services.py") + " " +
          test_support::source_path("../script/setup") + " 2>&1",
      &out);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "ok\n");
}

TEST(setup_script, server_and_test_ask_for_their_own_packages) {
  std::string const server = test_support::read_file(test_support::source_path("../script/server"));
  std::string const test = test_support::read_file(test_support::source_path("../script/test"));
  EXPECT_NE(server.find("\nbash script/setup\n"), std::string::npos);
  EXPECT_NE(test.find("\nbash script/setup --test\n"), std::string::npos);
}

}  // namespace
