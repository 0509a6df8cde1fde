// Voicemail on the running exchange with the shipped prompts. sipp as extension 100 calls 101,
// a baresip that rings and never answers; after 101's no-answer time (3 s) the mailbox takes
// the call and 100 leaves a 1 kHz tone as its message. The file opens in soxi with the length
// the messages row holds, and the tone is measured in it. Then sipp as 101 calls the mailbox
// number (prefix 8), keys the PIN as RFC 4733 events, hears the message (the RTP towards it is
// captured by tshark and the tone measured in it) and deletes it with key 7: row and file go.
// A message the owner deletes by the link of the web's voicemail list goes the same way.
// Besides, a comment that append_wav_file put in front of a message is a file soxi reads with
// the summed length, for PCM and for GSM recordings.

#include <cstdio>
#include <thread>

#include "core/file.h"
#include "core/wav_file.h"
#include "support/audio_measure.h"
#include "tests/interop/rtp_capture.h"
#include "tests/interop/softphone_runner.h"
#include "tests/interop/tshark_capture.h"
#include "tests/interop/voicemail_rows.h"

namespace {

using namespace rtp_capture_test;
using voicemail_rows_test::message_rows;
using softphone_test::exchange;
using softphone_test::run_sipp;
using softphone_test::sipp_command;
using softphone_test::softphone;

std::string const sounds = std::string(VELMORA_BINARY_DIR) + "/audio";

// 101 has a mailbox with PIN 4321, chose no recorded name, and goes to it after 3 s; the domain
// reaches mailboxes by the prefix 8 and offers no camp-on (which would come before the mailbox).
std::string const rows =
    "<SetEntry table=\"domains\" row=\"1\"><Column name=\"name\">localhost</Column><Column "
    "name=\"display\">Local domain</Column><Column name=\"mb_prefix\">8</Column>"
    "<Column name=\"camp_enabled\">false</Column></SetEntry>\n"
    "<SetEntry table=\"extensions\" row=\"2\"><Column name=\"password\">secret101</Column>"
    "<Column name=\"mb_timeout\">3</Column><Column name=\"mb_pin\">4321</Column>"
    "<Column name=\"name_use\">false</Column></SetEntry>\n";

double soxi_seconds(std::string const& file) {
  std::string out;
  if (test_support::run_command("soxi -D " + file + " 2>/dev/null", &out) != 0) return -1;
  return std::atof(out.c_str());
}

std::vector<int16_t> pcm_of(std::string const& file, std::string const& scratch) {
  test_support::run_command("sox " + file + " -e signed-integer -b 16 " + scratch + " 2>/dev/null");
  return test_support::wav_pcm_samples(test_support::read_file(scratch));
}

// Why the tests cannot run here; empty when they can.
std::string missing() {
  if (test_support::velmora_binary().empty() ||
      ::access(test_support::velmora_binary().c_str(), X_OK) != 0)
    return "no binary";
  for (char const* p : {"baresip", "sipp", "sox", "soxi", "tshark"})
    if (!test_support::have_program(p)) return std::string(p) + " is not installed";
  if (test_support::read_file(sounds + "/generated_audio.txt").empty())
    return "no sound files in " + sounds;
  return std::string();
}

// The web-delete test's exchange and phone, and the message its caller leaves: made while the
// suite starts, beside the first test's calls, on a daemon of its own.
struct web_delete_case {
  exchange pbx;
  softphone bob;
  std::string failure;  // why no message could be left; empty when one was
  int caller_status = -1;
  std::string row_file;
  std::map<std::string, std::string> message;

  void leave_message() {
    pbx.sounds = sounds;
    if (!pbx.start("voicemail_web_delete",
                   "<blacklist_attempts>1000000000</blacklist_attempts><pw_trusted>"
                   "</pw_trusted><http_rate>0</http_rate>",
                   rows +
                       "<SetEntry table=\"extensions\" row=\"2\"><Column name=\"web_pass\">"
                       "pw101</Column></SetEntry>\n")) {
      failure = "exchange: " + pbx.log().substr(0, 3000);
      return;
    }
    if (!bob.start(pbx, "101")) {
      failure = "101: " + bob.output().substr(0, 3000);
      return;
    }
    if (!write_tone_capture(pbx.dir + "/tone.pcap", 4)) {
      failure = "no tone capture";
      return;
    }
    caller_status = run_sipp(pbx, "caller", [&] {
      return sipp_command(
          pbx, "voicemail_caller_uac.xml", test_support::free_port_in(32000, 32499),
          "-m 1 -s 101 -key user 100 -au 100 -ap secret100 -mp " +
              std::to_string(test_support::free_port_block_in(32500, 32999, 4)) +
              " -key audio " + pbx.dir + "/tone.pcap",
          "caller");
    });
    for (int i = 0; i < 200 && message["duration"].empty(); i++) {
      for (auto const& [name, cells] : message_rows(pbx.dir))
        if (cells.count("type") && cells.at("type") == "vmail") {
          row_file = name;
          message = cells;
        }
      if (message["duration"].empty()) ::usleep(50000);
    }
  }
};

class voicemail_sipp : public ::testing::Test {
protected:
  exchange pbx;
  softphone bob;
  tshark_capture tshark;
  static inline web_delete_case* web = nullptr;
  static inline std::thread web_thread;

  static void SetUpTestSuite() {
    if (!missing().empty() || !test_support::have_program("python3")) return;
    web = new web_delete_case;
    web_thread = std::thread([] { web->leave_message(); });
  }
  static void TearDownTestSuite() {
    if (web_thread.joinable()) web_thread.join();
    delete web;
    web = nullptr;
  }

  void SetUp() override {
    std::string const why = missing();
    if (!why.empty()) GTEST_SKIP() << why;
  }

  std::string diagnostics(char const* sipp_name) {
    return "--- sipp:\n" + test_support::read_file(pbx.dir + "/" + sipp_name + ".err").substr(0, 4000) +
           "\n--- 101:\n" + bob.output().substr(0, 3000) + "\n--- exchange:\n" +
           pbx.log().substr(0, 30000);
  }
};

TEST_F(voicemail_sipp, caller_leaves_a_tone_and_the_owner_hears_and_deletes_it) {
  pbx.sounds = sounds;
  ASSERT_TRUE(pbx.start("voicemail_sipp", "<blacklist_attempts>1000000000</blacklist_attempts>",
                        rows))
      << pbx.log().substr(0, 3000);
  ASSERT_TRUE(bob.start(pbx, "101")) << bob.output().substr(0, 3000);

  ASSERT_TRUE(write_tone_capture(pbx.dir + "/tone.pcap", 8));

  EXPECT_EQ(run_sipp(pbx, "caller",
                     [&] {
                       return sipp_command(
                           pbx, "voicemail_caller_uac.xml",
                           test_support::free_port_in(32000, 32499),
                           "-m 1 -s 101 -key user 100 -au 100 -ap secret100 -mp " +
                               std::to_string(test_support::free_port_block_in(32500, 32999, 4)) +
                               " -key audio " + pbx.dir + "/tone.pcap",
                           "caller");
                     }),
            0)
      << diagnostics("caller");
  EXPECT_TRUE(bob.wait_for("CALL_CLOSED", 10000)) << "101 stopped ringing" << diagnostics("caller");

  // The message row, closed with its length once the caller hung up.
  std::map<std::string, std::string> message;
  for (int i = 0; i < 200 && message.empty(); i++) {
    for (auto const& [file, cells] : message_rows(pbx.dir))
      if (cells.count("type") && cells.at("type") == "vmail") message = cells;
    if (message.empty()) ::usleep(50000);
  }
  ASSERT_FALSE(message.empty()) << diagnostics("caller");
  EXPECT_EQ(message["user"], "2");
  EXPECT_EQ(message["new"], "true");
  EXPECT_FALSE(message["callid"].empty());
  std::string const file = pbx.dir + "/" + message["filename"];
  int const duration = std::atoi(message["duration"].c_str());
  EXPECT_GE(duration, 2) << diagnostics("caller");
  // The file is complete once its sizes are written; wait for soxi to agree with the row.
  double seconds = -1;
  for (int i = 0; i < 100 && std::abs(seconds - duration) > 1.0; i++) {
    seconds = soxi_seconds(file);
    if (std::abs(seconds - duration) > 1.0) ::usleep(50000);
  }
  EXPECT_NEAR(seconds, duration, 1.0) << file;
  auto const recorded = pcm_of(file, pbx.dir + "/recorded.wav");
  EXPECT_GE(test_support::tone_seconds(recorded, 1000), duration - 1.5)
      << "the tone in the recording";

  // The owner: PIN 4321, then the counts, the message number and the message; key 7.
  int const owner_port = test_support::free_port_in(32000, 32499);
  int const media_port = test_support::free_port_block_in(32500, 32999, 4);
  std::string const rtp_text = pbx.dir + "/rtp-to-owner.txt";
  ASSERT_TRUE(tshark.start("-f 'udp dst port " + std::to_string(media_port) +
                               "' -l -T fields -e udp.payload",
                           pbx.dir + "/tshark.txt", rtp_text));
  test_support::write_file(pbx.dir + "/pin.pcap", rfc4733_keys_capture("4321", 10));
  test_support::write_file(pbx.dir + "/delete.pcap", rfc4733_keys_capture("7", 10));
  EXPECT_EQ(test_support::run_command(sipp_command(
                pbx, "voicemail_owner_uac.xml", owner_port,
                "-m 1 -s 8101 -key user 101 -au 101 -ap secret101 -mp " +
                    std::to_string(media_port) + " -key pin " + pbx.dir + "/pin.pcap -key keys " +
                    pbx.dir + "/delete.pcap",
                "owner")),
            0)
      << diagnostics("owner");
  tshark.stop();
  auto const heard = test_support::ulaw_hex_payloads(
      test_support::rtp_payload_lines(test_support::read_file(rtp_text), 0));
  EXPECT_GT(heard.size(), 8000u * 5) << diagnostics("owner");
  EXPECT_GE(test_support::tone_seconds(heard, 1000), std::min(duration - 1.5, 2.0))
      << "the owner heard the tone";
  std::string const log = pbx.log();
  EXPECT_NE(log.find("mb_you_have.wav"), std::string::npos) << diagnostics("owner");

  // Key 7 deleted the row, and the media side the file.
  bool row_gone = false, file_gone = false;
  for (int i = 0; i < 200 && !(row_gone && file_gone); i++) {
    row_gone = true;
    for (auto const& [name, cells] : message_rows(pbx.dir))
      if (cells.count("filename") && cells.at("filename") == message["filename"]) row_gone = false;
    file_gone = ::access(file.c_str(), F_OK) != 0;
    if (!(row_gone && file_gone)) ::usleep(50000);
  }
  EXPECT_TRUE(row_gone) << diagnostics("owner");
  EXPECT_TRUE(file_gone) << diagnostics("owner");
  EXPECT_TRUE(pbx.call_ports_released()) << diagnostics("owner");
}

// The message that web_delete_case left (with the exchange's own no-answer and mailbox path as
// above) is deleted by the delete link of the web's voicemail list: row and file go.
TEST_F(voicemail_sipp, the_owner_deletes_a_message_on_the_web) {
  if (!test_support::have_program("python3")) GTEST_SKIP() << "python3 is not installed";
  ASSERT_NE(web, nullptr);
  if (web_thread.joinable()) web_thread.join();
  exchange& pbx = web->pbx;
  auto const diagnostics = [&](char const* sipp_name) {
    return "--- sipp:\n" +
           test_support::read_file(pbx.dir + "/" + sipp_name + ".err").substr(0, 4000) +
           "\n--- 101:\n" + web->bob.output().substr(0, 3000) + "\n--- exchange:\n" +
           pbx.log().substr(0, 30000);
  };
  ASSERT_TRUE(web->failure.empty()) << web->failure;
  EXPECT_EQ(web->caller_status, 0) << diagnostics("caller");
  std::map<std::string, std::string> message = web->message;
  std::string const row_file = web->row_file;
  ASSERT_FALSE(message["duration"].empty()) << diagnostics("caller");
  std::string const file = pbx.dir + "/" + message["filename"];
  ASSERT_EQ(::access(file.c_str(), F_OK), 0) << file;
  // The delete link of the voicemail list: row and file are gone.
  std::string const row = row_file.substr(0, row_file.size() - 4);
  std::string out;
  (void)test_support::run_command(
      "timeout 60 python3 " + test_support::source_path("interop/data/web_post_forms.py") +
          " http://127.0.0.1:" + std::to_string(pbx.http) + " 101@localhost pw101 " +
          "'usr_mailbox.htm?msgdel=" + row + "' 2>&1",
      &out);
  EXPECT_NE(out.find("posted usr_mailbox.htm 200"), std::string::npos) << out;
  for (int i = 0; i < 200 && ::access(file.c_str(), F_OK) == 0; i++) ::usleep(50000);
  EXPECT_NE(::access(file.c_str(), F_OK), 0) << file << "\n" << pbx.log().substr(0, 6000);
  EXPECT_EQ(message_rows(pbx.dir).count(row_file), 0u);
}

// A comment joined in front of a message: soxi reads the result with the summed length.
TEST(voicemail_comment_sox, joined_file_has_the_summed_length) {
  if (!test_support::have_program("sox") || !test_support::have_program("soxi"))
    GTEST_SKIP() << "sox is not installed";
  std::string const dir = test_support::scratch_dir("voicemail_comment_sox");
  for (char const* encoding : {"-e signed-integer -b 16", "-e gsm-full-rate"}) {
    SCOPED_TRACE(encoding);
    std::string const comment = dir + "/comment.wav", message = dir + "/msg.wav";
    ASSERT_EQ(test_support::run_command(std::string("sox -n -r 8000 -c 1 ") + encoding + " " +
                                        comment + " synth 1.2 sine 600 2>/dev/null"),
              0);
    ASSERT_EQ(test_support::run_command(std::string("sox -n -r 8000 -c 1 ") + encoding + " " +
                                        message + " synth 2.4 sine 1000 2>/dev/null"),
              0);
    double const sum = soxi_seconds(comment) + soxi_seconds(message);
    ASSERT_TRUE(append_wav_file(str(message.c_str()), str(comment.c_str()), str(message.c_str())));
    EXPECT_NEAR(soxi_seconds(message), sum, 0.041);
    // The comment comes first: 600 Hz, then the message's 1 kHz.
    auto const joined = pcm_of(message, dir + "/pcm.wav");
    ASSERT_GT(joined.size(), 8000u * 3);
    EXPECT_GT(test_support::frequency_share(joined, 600, 800, 8000), 0.8);
    EXPECT_GT(test_support::frequency_share(joined, 1000, 8000 * 2, 8000 * 3), 0.8);
  }
}

}  // namespace
