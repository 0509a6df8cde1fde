// The browser run of the user and personal pages shared by their two interop tests: a daemon
// with extension 100 (web password, a recorded greeting, watching 101, itself and conference
// room 300) and tests/interop/data/chromium_personal.py in one of its modes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>

#include "tests/interop/softphone_runner.h"

namespace personal_pages_test {

using softphone_test::exchange;

class personal_pages_chromium : public ::testing::Test {
public:
  exchange pbx;
  std::string out, shots;

  void SetUp() override {
    for (char const* program : {"chromium", "python3"})
      if (!test_support::have_program(program)) GTEST_SKIP() << program << " is not installed";
    if (test_support::velmora_binary().empty()) GTEST_SKIP() << "no daemon binary";
  }
  // Starts the daemon with extension 100 (web password, a recorded greeting, watching 101,
  // itself and the conference room 300) and runs the browser in `mode`; true when it passed.
  bool run(std::string const& mode) {
    bool started = pbx.start(
        "personal_pages_chromium_" + mode, "<pw_trusted></pw_trusted><http_rate>0</http_rate>",
        "<SetEntry table=\"extensions\" row=\"1\"><Column name=\"web_pass\">pw100</Column>"
        "<Column name=\"personal_greetings\">1</Column><Column name=\"pacusers\">101 100 300"
        "</Column></SetEntry>\n"
        "<SetEntry table=\"users\" row=\"30\"><Column name=\"alias\">30</Column><Column "
        "name=\"domain\">1</Column><Column name=\"type\">conferences</Column><Column "
        "name=\"id\">1</Column></SetEntry>\n"
        "<SetEntry table=\"user_alias\" row=\"30\"><Column name=\"user\">30</Column><Column "
        "name=\"domain\">1</Column><Column name=\"name\">300</Column></SetEntry>\n"
        "<SetEntry table=\"conferences\" row=\"1\"><Column name=\"name\">Team</Column><Column "
        "name=\"pin\">1234</Column><Column name=\"upin\">56</Column><Column "
        "name=\"type\">scheduled</Column></SetEntry>\n");
    EXPECT_TRUE(started) << pbx.log().substr(0, 3000);
    if (!started) return false;
    shots = std::filesystem::current_path().string() + "/personal-" + mode;
    std::filesystem::remove_all(shots);
    std::filesystem::create_directories(shots);
    int browser = test_support::run_command(
        "timeout 180 python3 " + test_support::source_path("interop/data/chromium_personal.py") +
            " http://127.0.0.1:" + std::to_string(pbx.http) + " " + shots + " " + mode +
            " 100@localhost pw100 2>&1",
        &out);
    EXPECT_EQ(browser, 0) << out << pbx.log().substr(0, 6000);
    return browser == 0;
  }
  void expect_steps(std::initializer_list<char const*> steps) {
    for (char const* step : steps) EXPECT_NE(out.find(step), std::string::npos) << step << "\n" << out;
  }
  void expect_photographs(std::initializer_list<char const*> pages) {
    for (char const* page : pages)
      for (char const* width : {"-360.png", "-1280.png"})
        EXPECT_EQ(test_support::read_file(shots + "/" + page + width).substr(0, 4), "\x89PNG")
            << page << width;
  }
  std::string row_of_100() { return test_support::read_file(pbx.dir + "/extensions/1.xml"); }
};

}  // namespace personal_pages_test
