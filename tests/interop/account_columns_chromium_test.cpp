// The account and domain columns that only a hand-edited configuration held before, set on their
// pages by a domain administrator in a real browser against the daemon as script/server starts
// it (time zone, music and melodies chosen from their lists); each saved value is then in the
// stored row. The photographs stay under "account_columns/".
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "tests/interop/daemon_pages_process.h"

namespace {

// Takes values that the browser script reports and looks for them in the daemon's stored rows. The
// test starts a daemon on its own folder, lets a python script drive Chromium against its web port
// and collects what the script prints. chosen() then picks a "key=value" pair out of that text, so
// "zone=Europe/Berlin ok" gives "Europe/Berlin", and a key that was not printed gives "". The row
// checks have to follow the browser run, because both the expected values and the rows come from
// it.
std::string chosen(std::string const& out, std::string const& key) {
  std::smatch m;
  std::regex pattern(key + "=([^ \\n]+)");
  return std::regex_search(out, m, pattern) ? m[1].str() : "";
}

TEST(account_columns_chromium, columns_set_on_the_pages_reach_the_rows) {
  if (!test_support::have_program("chromium") || !test_support::have_program("python3"))
    GTEST_SKIP() << "chromium or python3 missing";
  if (test_support::velmora_binary().empty()) GTEST_SKIP() << "no daemon binary";
  std::string shots = std::filesystem::current_path().string() + "/account_columns";
  daemon_process daemon;
  ASSERT_TRUE(daemon.start("account_columns")) << test_support::read_file(daemon.dir + "/stderr.txt");
  // Photographs of an earlier run must go first, or they could satisfy the PNG checks at the end.
  std::filesystem::remove_all(shots);
  std::filesystem::create_directories(shots);
  std::string out;
  // A hung browser is ended after 180 s, and timeout's own exit status then fails the check. The
  // failure does not end the test, so the checks below still show how far the script came.
  EXPECT_EQ(test_support::run_command(
                "timeout 180 python3 " +
                    test_support::source_path("interop/data/chromium_account_columns.py") +
                    " http://127.0.0.1:" + std::to_string(daemon.http_port) + " " + shots + " 2>&1",
                &out),
            0)
      << out << test_support::read_file(daemon.dir + "/stderr.txt").substr(0, 4000);
  for (char const* step : {"ok domain", "ok hunt", "ok agent group", "ok attendant",
                           "ok service flag", "ok conference room", "ok cell phone flag", "ok room bookings", "ok German"})
    EXPECT_NE(out.find(step), std::string::npos) << out;
  std::string const d = daemon.dir;
  // Passes when some row of the table holds the cell, whichever row that is.
  auto stored = [&](char const* table, std::string const& cell) {
    EXPECT_NE(row_containing(d + "/" + table, cell), "") << table << " lacks " << cell << "\n" << out;
  };
  stored("domains", "<tz>" + chosen(out, "zone") + "</tz>");
  stored("domains", "<moh>" + chosen(out, "moh") + "</moh>");
  stored("domains", "<event_post_hosts>127.0.0.1 events.example</event_post_hosts>");
  // One distinctive cell finds the row and the others are then sought in that same row, so values
  // spread over two hunt groups do not pass.
  std::string const hunt = row_containing(d + "/hunts", "<from_header>display</from_header>");
  for (std::string cell : {"<melody>" + chosen(out, "hunt melody"), std::string("<rec>true</rec>"),
                           std::string("<flag>night1</flag>")})
    EXPECT_NE(hunt.find(cell), std::string::npos) << cell << "\n" << hunt;
  std::string const acd = row_containing(d + "/acds", "<from_header>name</from_header>");
  for (std::string cell : {std::string("<soap_agent>http://127.0.0.1:9/agents</soap_agent>"),
                           "<moh>" + chosen(out, "agent group moh") + "</moh>",
                           "<melody>" + chosen(out, "melody") + "</melody>"})
    EXPECT_NE(acd.find(cell), std::string::npos) << cell << "\n" << acd;
  std::string const att = row_containing(d + "/attendants", "<excluded>40 41</excluded>");
  for (char const* cell : {"<flag>night2</flag>", "<record_code>*55</record_code>",
                           "<record_ext>100</record_ext>"})
    EXPECT_NE(att.find(cell), std::string::npos) << cell << "\n" << att;
  stored("srvflags", "<sound>night</sound>");
  std::string const room = row_containing(d + "/conferences", "<type>scheduled</type>");
  for (char const* cell : {"<intro>true</intro>", "<language>en</language>"})
    EXPECT_NE(room.find(cell), std::string::npos) << cell << "\n" << room;
  // The cell phones of 101 follow the service flag 763: its account id.
  std::string const flag = chosen(out, "flag");
  // The flag's account id is also its file name under users/, which shows that the id belongs to a
  // service flag before the extension's column is compared with it.
  EXPECT_NE(test_support::read_file(d + "/users/" + flag + ".xml").find("<type>srvflags</type>"),
            std::string::npos)
      << flag;
  stored("extensions", "<cell_night>" + flag + "</cell_night>");
  // Seven pages at two widths make 14 files, each judged by the first four bytes of the PNG
  // signature.
  for (char const* page : {"dom_settings", "dom_hunt", "dom_acd", "dom_acd3", "dom_att",
                           "dom_srvflag", "dom_conf"})
    for (char const* width : {"-360.png", "-1280.png"})
      EXPECT_EQ(test_support::read_file(shots + "/" + page + width).substr(0, 4), "\x89PNG")
          << page << width;
}

}  // namespace
