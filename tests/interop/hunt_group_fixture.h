// The hunt group test bench on the running exchange: extensions 101, 102 and 103 (users rows
// 2, 3 and 4, passwords "secret" and the name), the group 500 (users row 5) with the `hunts`
// columns a test gives, sipp phones registered for the members a test names, and a sipp caller
// (extension 100) that dials the group.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "tests/interop/softphone_runner.h"

namespace hunt_test {

using softphone_test::exchange;
using softphone_test::extension_rows;
using softphone_test::sipp_command;

// The group 500 (users row 5) with its `hunts` columns.
inline std::string group_rows(std::string const& columns) {
  return softphone_test::no_mailbox_101 + extension_rows(3, "102") + extension_rows(4, "103") +
         "<SetEntry table=\"users\" row=\"5\"><Column name=\"alias\">5</Column><Column "
         "name=\"domain\">1</Column><Column name=\"type\">hunts</Column><Column "
         "name=\"id\">1</Column></SetEntry>\n"
         "<SetEntry table=\"user_alias\" row=\"5\"><Column name=\"user\">5</Column><Column "
         "name=\"domain\">1</Column><Column name=\"name\">500</Column></SetEntry>\n"
         "<SetEntry table=\"hunts\" row=\"1\">" + columns + "</SetEntry>\n";
}

inline std::string column(char const* name, std::string const& value) {
  return std::string("<Column name=\"") + name + "\">" + value + "</Column>";
}

class hunt_group_sipp : public ::testing::Test {
protected:
  exchange pbx;
  int phones[3] = {0, 0, 0};

  // Starts the exchange with `configuration` (and `settings` for pbx.xml) and registers the
  // phones of 101, 102 and 103 named by `registered` (0, 1, 2).
  void start(std::string const& configuration, std::string const& name = "hunt_group_sipp",
             std::vector<std::pair<std::string, std::string>> const& files = {},
             std::vector<int> const& registered = {0, 1, 2}, std::string const& settings = "") {
    if (test_support::velmora_binary().empty()) GTEST_SKIP() << "no binary";
    if (!test_support::have_program("sipp")) GTEST_SKIP() << "sipp is not installed";
    ASSERT_TRUE(pbx.start(name, "<blacklist_attempts>1000000000</blacklist_attempts>" + settings,
                          configuration, files))
        << pbx.log().substr(0, 3000);
    char const* const names[3] = {"101", "102", "103"};
    for (int i = 0; i < 3; i++) {
      do phones[i] = test_support::free_port_in(32500, 32999);
      while (i > 0 && (phones[i] == phones[0] || phones[i] == phones[i - 1]));
      if (std::find(registered.begin(), registered.end(), i) == registered.end()) continue;
      std::string const n = names[i];
      ASSERT_EQ(test_support::run_command(sipp_command(pbx, "softphone_register.xml", phones[i],
                                                       "-m 1 -s " + n + " -au " + n +
                                                           " -ap secret" + n,
                                                       "reg" + n)),
                0);
    }
  }
  // Extension 100 calls the group; sipp's messages go to "caller.msg".
  int call(std::string const& scenario = "softphone_call_uac.xml") {
    return softphone_test::run_sipp(pbx, "caller", [&] {
      return sipp_command(
          pbx, scenario, test_support::free_port_in(31500, 31999),
          "-m 1 -s 500 -au 100 -ap secret100 -trace_msg -message_file " + pbx.dir + "/caller.msg",
          "caller", 30);
    });
  }
  int count(std::string const& text) {
    std::string const log = pbx.log();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
    return n;
  }
};

}  // namespace hunt_test
