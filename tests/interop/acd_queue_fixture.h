// The agent group of the interop tests: group 70 on the running exchange with extensions 102
// and 110 to 114 (the callers), the sipp caller scenario, and the checks of its folder.
#pragma once

#include <cmath>
#include <thread>

#include "tests/interop/softphone_runner.h"

namespace acd_queue_test {

using softphone_test::exchange;
using softphone_test::extension_rows;
using softphone_test::sipp_command;
using softphone_test::softphone;

// Sets up agent group 70 and its callers for a running exchange, and observes the result from
// outside through the log, the stored rows and recorded audio. A test passes the text of rows() to
// pbx.start; the fixture's helpers then read files under pbx.dir, so they are of use after that
// start.
int const wait_ms = 20000;

// Extensions 102 and 110..114, and group 70 with the given agents (and more of its columns).
inline std::string rows(std::string const& agents, std::string const& columns = "") {
  // Account rows must not collide: 3 is extension 102, 4 to 8 are 110 to 114, and 9 is the group,
  // whose settings are in acds row 1.
  std::string out = extension_rows(3, "102");
  for (int i = 0; i < 5; i++) out += extension_rows(4 + i, std::to_string(110 + i));
  out +=
      "<SetEntry table=\"users\" row=\"9\"><Column name=\"alias\">9</Column><Column "
      "name=\"domain\">1</Column><Column name=\"type\">acds</Column><Column name=\"id\">1</Column>"
      "</SetEntry>\n"
      "<SetEntry table=\"user_alias\" row=\"9\"><Column name=\"user\">9</Column><Column "
      "name=\"domain\">1</Column><Column name=\"name\">70</Column></SetEntry>\n"
      "<SetEntry table=\"acds\" row=\"1\"><Column name=\"agents\">" + agents +
      "</Column><Column name=\"jump\">*</Column><Column name=\"algorithm\">list</Column>"
      "<Column name=\"delay\">1</Column><Column name=\"contyp\">always</Column>" + columns +
      "</SetEntry>\n";
  return out;
}

// Level in dBFS of mu-law bytes.
inline double mulaw_level(std::string const& bytes) {
  // No bytes would mean a division by zero; -200 lies below any level expected of music.
  if (bytes.empty()) return -200;
  double energy = 0;
  for (unsigned char c : bytes) {
    // Mu-law bytes are stored inverted. 0xff becomes 0 and decodes to 0x84 - 0x84 = 0, while 0x80
    // becomes 0x7f and decodes to (252 << 7) - 132 = 32124.
    unsigned char u = ~c;
    int t = ((u & 0x0f) << 3) + 0x84;
    t <<= (u & 0x70) >> 4;
    int sample = (u & 0x80) ? 0x84 - t : t - 0x84;
    energy += double(sample) * sample;
  }
  // The tiny addend keeps the logarithm finite: pure silence gives -240 dBFS.
  return 20 * std::log10(std::sqrt(energy / double(bytes.size())) / 32768.0 + 1e-12);
}

class acd_queue : public ::testing::Test {
protected:
  exchange pbx;
  softphone agents[3];

  void SetUp() override {
    if (test_support::velmora_binary().empty() ||
        ::access(test_support::velmora_binary().c_str(), X_OK) != 0)
      GTEST_SKIP() << "no binary";
    for (char const* p : {"baresip", "sipp", "python3"})
      if (!test_support::have_program(p)) GTEST_SKIP() << p << " is not installed";
    // Set here because the tests start the exchange after SetUp.
    pbx.sounds = std::string(VELMORA_BINARY_DIR) + "/audio";
  }
  std::string diagnostics() {
    std::string out;
    for (int i = 0; i < 5; i++)
      out += "--- caller " + std::to_string(110 + i) + ":\n" +
             test_support::read_file(pbx.dir + "/caller" + std::to_string(i) + ".err")
                 .substr(0, 1500);
    for (auto& a : agents) out += "\n--- agent " + a.name + ":\n" + a.events.substr(0, 1500);
    std::string log = pbx.log();
    return out + "\n--- exchange:\n" + (log.size() > 30000 ? log.substr(log.size() - 30000) : log);
  }
  int count_in_log(std::string const& needle) {
    std::string log = pbx.log();
    int n = 0;
    for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) n++;
    return n;
  }
  bool wait_for_log(std::string const& needle, int count, int timeout_ms) {
    // The count covers the whole log since the start, so a caller waiting for a further entry
    // passes the new total, not 1.
    for (int waited = 0; waited < timeout_ms; waited += 100) {
      if (count_in_log(needle) >= count) return true;
      ::usleep(100000);
    }
    return false;
  }
  std::string group_agents() {
    std::string row = test_support::read_file(pbx.dir + "/acds/1.xml");
    size_t at = row.find("<agents>");
    if (at == std::string::npos) return "";
    size_t end = row.find("</agents>", at);
    // 8 is the length of "<agents>"; a missing element and an empty list both come back as "".
    return row.substr(at + 8, end - at - 8);
  }
  std::string login_stat(int extension_row) {
    return test_support::read_file(pbx.dir + "/extensions/" + std::to_string(extension_row) +
                                   ".xml");
  }
};

}  // namespace acd_queue_test
