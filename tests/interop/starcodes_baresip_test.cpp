// Star codes dialled from baresip phones on the running exchange: do-not-disturb sends callers to
// the mailbox (or refuses them with 480 without one) until it is switched off, forwarding by code,
// intercom by permission, park on the orbits in turn with retrieval by code and by calling the
// orbit, the park reminder, and the recording of a personal greeting by phone.
#include "tests/interop/softphone_runner.h"

namespace {

using softphone_test::exchange;
using softphone_test::softphone;

int const wait_ms = 15000;

// Extension 102 (account 3) and the orbits 701 and 702 (accounts 4 and 5, calls to them retrieve
// what they hold); the default domain with its star codes and the given park reminder.
std::string rows(std::string const& park_reminder, std::string const& extra_101 = "") {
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
    for (softphone* p : {&p100, &p101, &p102})
      if (!p->start(pbx, p == &p100 ? "100" : p == &p101 ? "101" : "102")) {
        ADD_FAILURE() << p->output().substr(0, 3000);
        return false;
      }
    return true;
  }
  void TearDown() override {
    if (pbx.pid > 0) EXPECT_TRUE(pbx.call_ports_released()) << diagnostics();
  }

  std::string diagnostics() {
    return "--- events 100: " + p100.events.substr(0, 1500) + "\n--- events 101: " +
           p101.events.substr(0, 1500) + "\n--- events 102: " + p102.events.substr(0, 1500) +
           "\n--- 100:\n" + p100.output().substr(0, 4000) + "\n--- 101:\n" +
           p101.output().substr(0, 4000) + "\n--- 102:\n" + p102.output().substr(0, 4000) +
           "\n--- exchange:\n" + pbx.log().substr(0, 20000);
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

TEST_F(starcodes_baresip, do_not_disturb_sends_callers_to_the_mailbox_until_switched_off) {
  if (!start("")) return;
  dial_code(p101, "*78", 1);
  EXPECT_TRUE(stored_becomes(2, "dnd", "true")) << diagnostics();
  // 101's phone never rings: its mailbox answers 100.
  p100.command("dial", "sip:101@localhost");
  ASSERT_TRUE(p100.wait_for("CALL_ESTABLISHED", wait_ms)) << diagnostics();
  EXPECT_EQ(p101.occurrences("CALL_INCOMING"), 0);
  p100.command("hangup");
  ASSERT_TRUE(p100.wait_for("CALL_CLOSED", wait_ms)) << diagnostics();
  dial_code(p101, "*79", 2);
  EXPECT_TRUE(stored_becomes(2, "dnd", "false")) << diagnostics();
  p100.command("dial", "sip:101@localhost");
  EXPECT_TRUE(p101.wait_for("CALL_INCOMING", wait_ms)) << diagnostics();
  p100.command("hangup");
  EXPECT_TRUE(p101.wait_for("CALL_CLOSED", wait_ms, 3)) << diagnostics();
}

TEST_F(starcodes_baresip, do_not_disturb_without_a_mailbox_refuses_with_480) {
  if (!start("", "<Column name=\"mb_enable\">false</Column>")) return;
  dial_code(p101, "*78", 1);
  ASSERT_TRUE(stored_becomes(2, "dnd", "true")) << diagnostics();
  p100.command("dial", "sip:101@localhost");
  ASSERT_TRUE(p100.wait_for("CALL_CLOSED", wait_ms)) << diagnostics();
  EXPECT_NE(p100.output().find("SIP/2.0 480"), std::string::npos) << diagnostics();
  EXPECT_EQ(p101.occurrences("CALL_INCOMING"), 0);
}

TEST_F(starcodes_baresip, forwarding_by_code_with_a_number) {
  if (!start("")) return;
  dial_code(p101, "*71100", 1);
  ASSERT_TRUE(stored_becomes(2, "cfa", "100")) << diagnostics();
  p102.command("dial", "sip:101@localhost");
  EXPECT_TRUE(p100.wait_for("CALL_INCOMING", wait_ms)) << diagnostics();
  p102.command("hangup");
  EXPECT_TRUE(p100.wait_for("CALL_CLOSED", wait_ms)) << diagnostics();
  dial_code(p101, "*72", 2);
  EXPECT_TRUE(stored_becomes(2, "cfa", "")) << diagnostics();
}

// 102 may call extensions 1* by intercom; 100 may not and gets a plain call.
TEST_F(starcodes_baresip, intercom_by_permission) {
  if (!start("")) return;
  p102.command("dial", "sip:*90101@localhost");
  ASSERT_TRUE(p101.wait_for("CALL_INCOMING", wait_ms)) << diagnostics();
  EXPECT_EQ(pbx.log().find("No permission for intercom to"), std::string::npos) << diagnostics();
  p102.command("hangup");
  ASSERT_TRUE(p101.wait_for("CALL_CLOSED", wait_ms)) << diagnostics();
  p100.command("dial", "sip:*90101@localhost");
  ASSERT_TRUE(p101.wait_for("CALL_INCOMING", wait_ms, 2)) << diagnostics();
  EXPECT_NE(pbx.log().find("No permission for intercom to <sip:*90101@localhost>"),
            std::string::npos)
      << diagnostics();
  p100.command("hangup");
  ASSERT_TRUE(p101.wait_for("CALL_CLOSED", wait_ms, 2)) << diagnostics();
}

// 101 parks 100 and then 102 (orbits 701, 702 in turn), takes 100 back with the retrieve code
// and 102 by calling orbit 702.
TEST_F(starcodes_baresip, park_on_the_orbits_in_turn_and_retrieve) {
  if (!start("")) return;
  talk(p100, p101, 1);
  p101.command("hold");
  dial_code(p101, "*85", 2);
  // "Parked on 7 0 1".
  ASSERT_NE(pbx.log().find("Play audio_en/code_park.wav"), std::string::npos) << diagnostics();
  EXPECT_NE(pbx.log().find("Play audio_en/bi_1.wav"), std::string::npos) << diagnostics();
  talk(p102, p101, 2);
  p101.command("hold");
  dial_code(p101, "*85", 4);
  // Both parked: the orbits' callers still talk to the exchange, 101's legs are gone.
  EXPECT_EQ(p100.occurrences("CALL_CLOSED"), 0) << diagnostics();
  EXPECT_EQ(p102.occurrences("CALL_CLOSED"), 0) << diagnostics();
  p101.command("dial", "sip:*86@localhost");
  ASSERT_TRUE(p101.wait_for("CALL_ESTABLISHED", wait_ms, 5)) << diagnostics();
  p101.command("hangup");
  EXPECT_TRUE(p100.wait_for("CALL_CLOSED", wait_ms)) << diagnostics();
  EXPECT_EQ(p102.occurrences("CALL_CLOSED"), 0) << diagnostics();
  p101.command("dial", "sip:702@localhost");
  ASSERT_TRUE(p101.wait_for("CALL_ESTABLISHED", wait_ms, 6)) << diagnostics();
  p102.command("hangup");
  EXPECT_TRUE(p101.wait_for("CALL_CLOSED", wait_ms, 6)) << diagnostics();
  EXPECT_NE(pbx.log().find("Play audio_en/bi_2.wav"), std::string::npos) << diagnostics();
}

TEST_F(starcodes_baresip, the_park_reminder_rings_the_parker) {
  if (!start("2")) return;
  talk(p100, p101, 1);
  p101.command("hold");
  dial_code(p101, "*85", 2);
  // Two seconds later the parked call rings 101 again; it answers and talks to 100.
  ASSERT_TRUE(p101.wait_for("CALL_INCOMING", wait_ms)) << diagnostics();
  EXPECT_NE(pbx.log().find("Park reminder for call"), std::string::npos) << diagnostics();
  p101.command("accept");
  ASSERT_TRUE(p101.wait_for("CALL_ESTABLISHED", wait_ms, 3)) << diagnostics();
  p100.command("hangup");
  EXPECT_TRUE(p101.wait_for("CALL_CLOSED", wait_ms, 3)) << diagnostics();
}

// "*98*3" (no PIN set): the prompts, the beep, then what 101 says is greeting 3.
TEST_F(starcodes_baresip, a_personal_greeting_recorded_by_phone) {
  // The phone talks a 1 kHz tone (a short path: baresip cuts long file names).
  std::string const tones = softphone_test::short_path_to(test_support::scratch_dir("greeting_tone"));
  ASSERT_EQ(test_support::run_command("sox -n -r 8000 -c 1 -b 16 " + tones +
                                      "/tone.wav synth 30 sine 1000 vol 0.3 2>/dev/null"),
            0);
  p101.audio_source = "aufile," + tones + "/tone.wav";
  p101.extra_config = "module aufile.so\n";
  if (!start("")) return;
  p101.command("dial", "sip:*98*3@localhost");
  ASSERT_TRUE(p101.wait_for("CALL_ESTABLISHED", wait_ms)) << diagnostics();
  std::string const file = pbx.dir + "/recordings/personal2-3.wav";
  // The file appears when the recording starts, after the four prompts.
  for (int i = 0; i < 400 && ::access(file.c_str(), F_OK) != 0; i++) ::usleep(50000);
  ASSERT_EQ(::access(file.c_str(), F_OK), 0) << diagnostics();
  ::usleep(2000000);  // two seconds of greeting
  p101.command("hangup");
  ASSERT_TRUE(p101.wait_for("CALL_CLOSED", wait_ms)) << diagnostics();
  EXPECT_TRUE(stored_becomes(2, "personal_greetings", "3")) << diagnostics();
  std::string info;
  for (int i = 0; i < 100; i++) {
    if (test_support::run_command("soxi '" + file + "' 2>&1", &info) == 0) break;
    ::usleep(50000);
  }
  EXPECT_NE(info.find("Sample Rate"), std::string::npos) << info << diagnostics();
}

}  // namespace
