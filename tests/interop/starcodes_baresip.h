// The running exchange with three baresip phones (100, 101, 102) and the default domain's star
// codes, for the star codes dialled from phones (starcodes_baresip_test, starcodes_park_baresip_test).
#pragma once

#include <regex>
#include <thread>

#include "tests/interop/softphone_runner.h"

namespace starcodes_baresip_test {

using softphone_test::exchange;
using softphone_test::softphone;

inline int const wait_ms = 15000;

// Extension 102 (account 3) and the orbits 701 and 702 (accounts 4 and 5, calls to them retrieve
// what they hold); the default domain with its star codes and the given park reminder.
inline std::string rows(std::string const& park_reminder, std::string const& extra_101 = "") {
  std::string r;
  struct ext {
    int n;
    char const* name;
    std::string columns;
  } const exts[] = {
      {2, "101", "<Column name=\"password\">secret101</Column>"
                 "<Column name=\"orbits\">701 702</Column>" + extra_101},
      {3, "102", "<Column name=\"password\">secret102</Column>"
                 "<Column name=\"picom\">1*</Column>"},
      {4, "701", "<Column name=\"mb_enable\">orbit</Column>"},
      {5, "702", "<Column name=\"mb_enable\">orbit</Column>"},
  };
  for (auto const& e : exts) {
    std::string n = std::to_string(e.n);
    if (e.n > 2)
      r += "<SetEntry table=\"users\" row=\"" + n + "\"><Column name=\"alias\">" + n +
           "</Column><Column name=\"domain\">1</Column><Column name=\"type\">extensions</Column>"
           "<Column name=\"id\">" + n + "</Column></SetEntry>\n<SetEntry table=\"user_alias\" "
           "row=\"" + n + "\"><Column name=\"user\">" + n + "</Column><Column name=\"domain\">1"
           "</Column><Column name=\"name\">" + e.name + "</Column></SetEntry>\n";
    r += "<SetEntry table=\"extensions\" row=\"" + n + "\">" + e.columns + "</SetEntry>\n";
  }
  r += "<SetEntry table=\"domains\" row=\"1\"><Column name=\"name\">localhost</Column>"
       "<Column name=\"display\">Local domain</Column>"
       "<Column name=\"park_reminder\">" + park_reminder + "</Column>";
  for (auto const& [column, code] : std::vector<std::pair<char const*, char const*>>{
           {"code_cfae", "*71"}, {"code_cfad", "*72"}, {"code_dnde", "*78"}, {"code_dndd", "*79"},
           {"code_park", "*85"}, {"code_retrieve", "*86"}, {"code_intercom", "*90"},
           {"code_rec", "*98"}})
    r += std::string("<Column name=\"") + column + "\">" + code + "</Column>";
  return r + "</SetEntry>\n";
}

class starcodes_baresip : public ::testing::Test {
protected:
  exchange pbx;
  softphone p100, p101, p102;

  // False (skipped or failed) when the exchange or a phone could not start.
  bool start(std::string const& park_reminder, std::string const& extra_101 = "") {
    if (test_support::velmora_binary().empty() ||
        ::access(test_support::velmora_binary().c_str(), X_OK) != 0) {
      ADD_FAILURE() << "no binary";
      return false;
    }
    for (char const* p : {"baresip", "sox", "soxi"})
      if (!test_support::have_program(p)) {
        std::printf("%s is not installed: skipped\n", p);
        return false;
      }
    pbx.sounds = std::string(VELMORA_BINARY_DIR) + "/audio";
    if (!pbx.start(::testing::UnitTest::GetInstance()->current_test_info()->name(), "",
                   rows(park_reminder, extra_101))) {
      ADD_FAILURE() << pbx.log().substr(0, 3000);
      return false;
    }
    // The phones start side by side: each waits for its registration.
    bool started[3] = {false, false, false};
    softphone* const phones[3] = {&p100, &p101, &p102};
    std::vector<std::thread> starting;
    for (int i = 0; i < 3; i++)
      starting.emplace_back([&, i] { started[i] = phones[i]->start(pbx, std::to_string(100 + i)); });
    for (auto& t : starting) t.join();
    for (int i = 0; i < 3; i++)
      if (!started[i]) {
        ADD_FAILURE() << phones[i]->output().substr(0, 3000);
        return false;
      }
    return true;
  }
  void TearDown() override {
    if (pbx.pid > 0) {
      EXPECT_TRUE(pbx.call_ports_released()) << diagnostics();
    }
  }

  std::string diagnostics() {
    return "--- events 100: " + p100.events.substr(0, 1500) + "\n--- events 101: " +
           p101.events.substr(0, 1500) + "\n--- events 102: " + p102.events.substr(0, 1500) +
           "\n--- 100:\n" + p100.output().substr(0, 4000) + "\n--- 101:\n" +
           p101.output().substr(0, 4000) + "\n--- 102:\n" + p102.output().substr(0, 4000) +
           "\n--- exchange (its end):\n" + pbx.log_tail(20000);
  }
  // An extension setting of the row file on disk (written through at once).
  std::string stored(int row, std::string const& column) {
    std::string text = test_support::read_file(pbx.dir + "/extensions/" + std::to_string(row) + ".xml");
    std::smatch m;
    std::regex const cell("<" + column + ">([^<]*)</" + column + ">");
    return std::regex_search(text, m, cell) ? exchange::decode(m[1]) : std::string();
  }
  bool stored_becomes(int row, std::string const& column, std::string const& value) {
    for (int i = 0; i < 200 && stored(row, column) != value; i++) ::usleep(50000);
    return stored(row, column) == value;
  }
  // The phone dials a code; the exchange answers, confirms and hangs up.
  void dial_code(softphone& phone, std::string const& code, int n) {
    phone.command("dial", "sip:" + code + "@localhost");
    ASSERT_TRUE(phone.wait_for("CALL_ESTABLISHED", wait_ms, n)) << code << diagnostics();
    ASSERT_TRUE(phone.wait_for("CALL_CLOSED", wait_ms, n)) << code << diagnostics();
  }
  // `from` calls `to`, which answers: `to`'s n-th incoming call.
  void talk(softphone& from, softphone& to, int n) {
    int established = from.occurrences("CALL_ESTABLISHED");
    from.command("dial", "sip:" + to.name + "@localhost");
    ASSERT_TRUE(to.wait_for("CALL_INCOMING", wait_ms, n)) << diagnostics();
    to.command("accept");
    ASSERT_TRUE(from.wait_for("CALL_ESTABLISHED", wait_ms, established + 1)) << diagnostics();
  }
};

}  // namespace starcodes_baresip_test
