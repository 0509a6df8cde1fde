// The pause before a redirect (2 s for a request without a session) holds up only the
// connection that asked: with 200 cookie-less connections from 10 addresses waiting out their
// pauses (past 128 pauses the next is refused with 503 and opened again at once), a logged-in
// browser's pages, each on a new connection, are answered long before any pause ends (in under
// 0.2 s on the test machine). Before, the accepts were paced for everyone (setting http_rate, 5
// a second) and logged-in pages took 1.4 to 4.8 s behind 60 such connections. (More flood
// connections than the 256 connection threads would shut out every newcomer, logged in or not:
// the per-address share keeps any 8 addresses below that.)
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include "support/test_support.h"
#include "tests/interop/daemon_pages_process.h"

namespace {

TEST(web_pause, logged_in_pages_do_not_wait_behind_pausing_connections) {
  if (test_support::velmora_binary().empty()) GTEST_SKIP() << "no binary";
  if (!test_support::have_program("python3")) GTEST_SKIP() << "python3 missing";
  daemon_process pbx;
  // The shipped accept pace (setting http_rate left empty: 5), not the browser tests' 0.
  ASSERT_TRUE(pbx.start("web_pause", "<http_rate></http_rate>"));
  std::string out;
  int const status = test_support::run_command(
      "timeout 120 python3 " + test_support::source_path("interop/data/web_pause_flood.py") +
          " 127.0.0.1 " + std::to_string(pbx.http_port) + " 100 pw100 200 2>&1",
      &out);
  ASSERT_EQ(status, 0) << out;
  std::istringstream lines(out);
  std::string word;
  int pages = 0;
  double slowest = 0;
  int flood_answers = -1;
  int flood_refused = -1;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    fields >> word;
    if (word == "page") {
      int n;
      double seconds;
      std::string code;
      fields >> n >> seconds >> code;
      fields >> code;
      EXPECT_EQ(code, "200") << line;
      pages++;
      if (seconds > slowest) slowest = seconds;
    } else if (word == "flood") {
      fields >> word;
      if (word == "answers") fields >> flood_answers;
      if (word == "refused") fields >> flood_refused;
    }
  }
  std::printf("slowest logged-in page %.3f s, flood redirects %d, refused %d\n", slowest,
              flood_answers, flood_refused);
  EXPECT_EQ(pages, 20) << out;
  // A page that waited behind any pause would take its 2 s; measured here: well under 0.2 s
  // (docs/reliability.md). The bound is the pause, so that a loaded machine does not fail it.
  EXPECT_LT(slowest, 1.0) << out;
  EXPECT_GT(flood_answers, 0) << out;  // the flood was paused, not refused
}

}  // namespace
