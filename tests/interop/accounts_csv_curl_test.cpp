// The account CSV download read by python's csv module after curl fetched it, and imported into
// an empty domain once the originals are deleted: names, types, MAC addresses and EPIDs survive.
#include <gtest/gtest.h>

#include "tests/interop/daemon_pages_process.h"

namespace {

TEST(accounts_csv_curl, export_parses_and_imports_into_an_empty_domain) {
  for (char const* program : {"curl", "python3"})
    if (!test_support::have_program(program)) GTEST_SKIP() << program << " is not installed";
  if (test_support::velmora_binary().empty()) GTEST_SKIP() << "no daemon binary";
  daemon_process daemon;
  ASSERT_TRUE(daemon.start("accounts_csv")) << test_support::read_file(daemon.dir + "/stderr.txt");
  std::string out;
  int status = test_support::run_command(
      "timeout 120 python3 " + test_support::source_path("interop/data/accounts_csv_roundtrip.py") +
          " http://127.0.0.1:" + std::to_string(daemon.http_port) + " " + daemon.dir + " 2>&1",
      &out);
  EXPECT_EQ(status, 0) << out << test_support::read_file(daemon.dir + "/stderr.txt").substr(0, 4000);
  for (char const* step : {"ok export parses", "ok originals deleted", "ok imported into copy.example"})
    EXPECT_NE(out.find(step), std::string::npos) << out;
}

}  // namespace
