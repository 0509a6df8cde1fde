// Instant messages and service flags on the running exchange with real softphones:
// - baresip 100 sends a MESSAGE to extension 101, registered from three baresip instances: all
//   three show the text, and the three copies they received carry one Call-ID and no Subject;
// - baresip 100, allowed by the flag's allow_ext, calls the night flag 50: the flag switches,
//   the phone hears the prompt (its recording is not silent) and the exchange ends the call;
//   101, not allowed, calls it and the flag stays as it is.
#include <regex>
#include <set>

#include "tests/interop/softphone_runner.h"

namespace {

using softphone_test::exchange;
using softphone_test::measure;
using softphone_test::received_audio;
using softphone_test::softphone;

int const wait_ms = 20000;

// A night-service flag "50" that extension 100 may switch; the generated prompts are linked
// into the data folder.
std::string const flag_rows =
    "<SetEntry table=\"users\" row=\"3\"><Column name=\"alias\">3</Column><Column "
    "name=\"domain\">1</Column><Column name=\"type\">srvflags</Column><Column "
    "name=\"id\">1</Column></SetEntry>\n"
    "<SetEntry table=\"user_alias\" row=\"3\"><Column name=\"user\">3</Column><Column "
    "name=\"domain\">1</Column><Column name=\"name\">50</Column></SetEntry>\n"
    "<SetEntry table=\"srvflags\" row=\"1\"><Column name=\"state\">false</Column><Column "
    "name=\"allow_ext\">100</Column><Column name=\"sound\">night</Column></SetEntry>\n";

std::string call_id_of_message(std::string const& out) {
  std::smatch m;
  std::regex const re("MESSAGE sip:[^\\n]*\\n(?:[^\\n]+\\n)*?Call-ID: *([^\\r\\n]+)",
                      std::regex::icase);
  return std::regex_search(out, m, re) ? m[1].str() : std::string();
}

std::string flag_state(exchange const& pbx) {
  std::string row = test_support::read_file(pbx.dir + "/srvflags/1.xml");
  std::smatch m;
  std::regex const re("<state>([^<]*)</state>");
  return std::regex_search(row, m, re) ? m[1].str() : std::string("?");
}

TEST(presence_softphones, message_reaches_every_phone_of_the_account) {
  if (test_support::velmora_binary().empty() || !test_support::have_program("baresip"))
    GTEST_SKIP() << "needs the daemon and baresip";
  exchange pbx;
  ASSERT_TRUE(pbx.start("presence_message")) << pbx.log().substr(0, 3000);
  softphone sender;
  softphone receivers[3];
  std::string const conf = pbx.dir + "/baresip-100";
  test_support::run_command("mkdir -p " + conf);
  test_support::write_file(conf + "/contacts", "\"Bob\" <sip:101@localhost>\n");
  test_support::write_file(conf + "/current_contact", "sip:101@localhost\n");
  sender.extra_config = "module_app contact.so\n";
  for (int i = 0; i < 3; i++) {
    receivers[i].instance = "-" + std::to_string(i);
    ASSERT_TRUE(receivers[i].start(pbx, "101")) << receivers[i].output().substr(0, 3000);
  }
  ASSERT_TRUE(sender.start(pbx, "100")) << sender.output().substr(0, 3000);
  sender.command("message", "hello from 100");
  std::set<std::string> call_ids;
  for (softphone& r : receivers) {
    for (int i = 0; i < 200 && r.output().find("hello from 100") == std::string::npos; i++)
      ::usleep(50000);
    std::string out = r.output();
    EXPECT_NE(out.find("hello from 100"), std::string::npos) << out.substr(0, 4000);
    std::string id = call_id_of_message(out);
    EXPECT_FALSE(id.empty()) << out.substr(0, 4000);
    call_ids.insert(id);
    size_t at = out.find("MESSAGE sip:");
    std::string head = at == std::string::npos ? "" : out.substr(at, out.find("\n\n", at) - at);
    EXPECT_EQ(head.find("Subject:"), std::string::npos) << head;
  }
  EXPECT_EQ(call_ids.size(), 1u);
}

TEST(presence_softphones, calling_a_flag_switches_it_when_allowed) {
  if (test_support::velmora_binary().empty() || !test_support::have_program("baresip"))
    GTEST_SKIP() << "needs the daemon and baresip";
  std::string const audio = std::string(VELMORA_BINARY_DIR) + "/audio";
  if (test_support::read_file(audio + "/audio_en/bi_night_on.wav").empty())
    GTEST_SKIP() << "the prompts were not made";
  exchange pbx;
  ASSERT_TRUE(pbx.start("presence_flag", "", flag_rows,
                        {{"audio_en/.keep", ""}, {"audio_moh/.keep", ""}}))
      << pbx.log().substr(0, 3000);
  test_support::run_command("cp " + audio + "/audio_en/bi_night_*.wav " + pbx.dir + "/audio_en/");

  softphone allowed, other;
  std::string dumps = pbx.dir + "/dumps-100";
  test_support::run_command("mkdir -p " + dumps);
  allowed.extra_config = "module_app sndfile.so\nsnd_path " + dumps + "\n";
  ASSERT_TRUE(allowed.start(pbx, "100")) << allowed.output().substr(0, 3000);
  ASSERT_TRUE(other.start(pbx, "101")) << other.output().substr(0, 3000);

  allowed.command("dial", "sip:50@localhost");
  ASSERT_TRUE(allowed.wait_for("CALL_ESTABLISHED", wait_ms)) << pbx.log().substr(0, 5000);
  // The exchange ends the call once the prompt has played.
  ASSERT_TRUE(allowed.wait_for("CALL_CLOSED", wait_ms)) << pbx.log().substr(0, 5000);
  for (int i = 0; i < 100 && flag_state(pbx) != "true"; i++) ::usleep(50000);
  EXPECT_EQ(flag_state(pbx), "true");
  EXPECT_NE(pbx.log().find("bi_night_on.wav"), std::string::npos);
  if (allowed.output().find("sndfile: could not open") == std::string::npos) {
    std::vector<int16_t> heard = received_audio(dumps);
    ASSERT_GT(heard.size(), size_t(8000)) << allowed.output().substr(0, 3000);
    double energy = 0;
    for (int16_t v : heard) energy += double(v) * v;
    double rms_db = 20 * std::log10(std::sqrt(energy / double(heard.size())) / 32768.0 + 1e-12);
    std::printf("prompt heard at %.1f dBFS over %.1f s\n", rms_db, heard.size() / 8000.0);
    EXPECT_GT(rms_db, -40);
  }

  other.command("dial", "sip:50@localhost");
  ASSERT_TRUE(other.wait_for("CALL_CLOSED", wait_ms)) << pbx.log().substr(0, 5000);
  EXPECT_EQ(flag_state(pbx), "true");
  EXPECT_NE(pbx.log().find("Service Flag: caller may not switch 50@localhost"),
            std::string::npos);
  EXPECT_TRUE(pbx.call_ports_released());
}

}  // namespace
