// The administrator's system actions against the daemon, driven by curl, tar, sox and a SIP
// probe from another loopback address: uploads byte for byte, a truncated body refused, the
// access list denying and serving 127.0.0.2 for the web and SIP, and an archive packed by tar.
#include <gtest/gtest.h>

#include "tests/interop/daemon_pages_process.h"

namespace {

TEST(system_admin_curl, uploads_access_list_and_archives) {
  for (char const* program : {"curl", "python3", "sox", "tar"})
    if (!test_support::have_program(program)) GTEST_SKIP() << program << " is not installed";
  if (test_support::velmora_binary().empty()) GTEST_SKIP() << "no daemon binary";
  daemon_process daemon;
  ASSERT_TRUE(daemon.start("system_admin")) << test_support::read_file(daemon.dir + "/stderr.txt");
  std::string out;
  int status = test_support::run_command(
      "timeout 120 python3 " + test_support::source_path("interop/data/system_admin_curl.py") +
          " http://127.0.0.1:" + std::to_string(daemon.http_port) + " " + daemon.dir + " 2>&1",
      &out);
  EXPECT_EQ(status, 0) << out << test_support::read_file(daemon.dir + "/stderr.txt").substr(0, 4000);
  for (char const* step : {"ok wav byte for byte", "ok truncated body refused",
                           "ok absolute path refused", "ok denied", "ok served again",
                           "ok tar restored"})
    EXPECT_NE(out.find(step), std::string::npos) << out;
}

}  // namespace
