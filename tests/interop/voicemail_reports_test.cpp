// What leaves the running exchange when a voicemail arrives. sipp as extension 100 leaves a
// tone for 102 and then for 101. 101 is a contact registered by sipp without any subscription,
// where a sipp UAS must get the unsolicited RFC 3842 NOTIFYs, first "yes" and, once the mail that carried the
// message was accepted and the message deleted ("delete" option), "no". 102 is a baresip
// with its mwi module: it shows the summaries of its own mailbox and, named in 101's
// mailbox_access, of 101's. The mails reach python3's aiosmtpd, whose email parser finds
// multipart/mixed, the base64 HTML notice and an audio/wav part byte for byte equal to the
// message file. Every written file is reported by a MailboxFile POST to a python3 http.server
// stub; the bodies pass xmllint and name the call.
#include <sys/wait.h>

#include <cstdio>
#include <thread>

#include "tests/interop/rtp_capture.h"
#include "tests/interop/smtp_sink.h"
#include "tests/interop/softphone_runner.h"
#include "tests/interop/voicemail_rows.h"

namespace {

using namespace rtp_capture_test;
using smtp_sink_test::smtp_sink;
using softphone_test::exchange;
using softphone_test::sipp_command;
using softphone_test::softphone;
using voicemail_rows_test::message_rows;

std::string const sounds = std::string(VELMORA_BINARY_DIR) + "/audio";

// 101 wants its voicemail attached and then deleted, and lets 102 watch its mailbox; 102 keeps
// its messages after the mail. Mailboxes are reached by the prefix 8.
std::string const rows =
    "<SetEntry table=\"domains\" row=\"1\"><Column name=\"name\">localhost</Column><Column "
    "name=\"display\">Local domain</Column><Column name=\"mb_prefix\">8</Column><Column "
    "name=\"email_from\">PBX &lt;pbx@localhost&gt;</Column></SetEntry>\n"
    "<SetEntry table=\"extensions\" row=\"2\"><Column name=\"password\">secret101</Column>"
    "<Column name=\"mb_pin\">4321</Column><Column name=\"name_use\">false</Column>"
    "<Column name=\"email_address\">owner101@localhost</Column><Column name=\"email_vmail\">"
    "attach</Column><Column name=\"vmail_option\">delete</Column><Column name=\""
    "mailbox_access\">102</Column></SetEntry>\n"
    "<SetEntry table=\"users\" row=\"3\"><Column name=\"alias\">3</Column><Column name=\""
    "domain\">1</Column><Column name=\"type\">extensions</Column><Column name=\"id\">3</Column>"
    "</SetEntry>\n"
    "<SetEntry table=\"user_alias\" row=\"3\"><Column name=\"user\">3</Column><Column name=\""
    "domain\">1</Column><Column name=\"name\">102</Column><Column name=\"display\">Extension "
    "102</Column></SetEntry>\n"
    "<SetEntry table=\"extensions\" row=\"3\"><Column name=\"password\">secret102</Column>"
    "<Column name=\"name_use\">false</Column><Column name=\"email_address\">owner102@localhost"
    "</Column><Column name=\"email_vmail\">attach</Column></SetEntry>\n";

// The POSTs the stub kept, each "request line, headers, body".
std::vector<std::string> posts(std::string const& folder) {
  std::vector<std::string> out;
  for (int n = 1;; n++) {
    std::string text = test_support::read_file(folder + "/post-" + std::to_string(n) + ".txt");
    if (text.empty()) return out;
    out.push_back(text);
  }
}

class voicemail_reports : public ::testing::Test {
protected:
  exchange pbx;
  softphone watcher;
  smtp_sink sink;
  pid_t stub = -1;
  std::string stub_folder;

  void SetUp() override {
    if (test_support::velmora_binary().empty() ||
        ::access(test_support::velmora_binary().c_str(), X_OK) != 0)
      GTEST_SKIP() << "no binary";
    for (char const* p : {"baresip", "sipp", "xmllint", "python3"})
      if (!test_support::have_program(p)) GTEST_SKIP() << p << " is not installed";
    if (!smtp_sink::available()) GTEST_SKIP() << "aiosmtpd is not installed";
    if (test_support::read_file(sounds + "/generated_audio.txt").empty())
      GTEST_SKIP() << "no sound files in " << sounds;
  }
  void TearDown() override {
    if (stub > 0) {
      ::kill(stub, SIGTERM);
      ::waitpid(stub, nullptr, 0);
    }
    sink.stop();
  }
  bool start_stub(std::string const& scratch) {
    stub_folder = scratch + "/posts";
    test_support::run_command("mkdir -p " + stub_folder);
    int port = test_support::free_port();
    stub = ::fork();
    if (stub == 0) {
      std::string script = test_support::source_path("interop/data/capture_posts.py");
      ::execlp("python3", "python3", script.c_str(), std::to_string(port).c_str(),
               stub_folder.c_str(), (char*)nullptr);
      ::_exit(127);
    }
    stub_port = port;
    return test_support::wait_for_port(port, true, 20000);
  }
  int stub_port = 0;

  // The vmail row of `user` (account id text), waiting (bounded) for it.
  std::map<std::string, std::string> wait_message(std::string const& user) {
    for (int i = 0; i < 200; i++) {
      for (auto const& [file, cells] : message_rows(pbx.dir))
        if (cells.count("type") && cells.at("type") == "vmail" && cells.at("user") == user)
          return cells;
      ::usleep(50000);
    }
    return {};
  }
  std::string diagnostics(char const* sipp_name) {
    return "--- sipp:\n" + test_support::read_file(pbx.dir + "/" + sipp_name + ".err").substr(0, 4000) +
           "\n--- 102:\n" + watcher.output().substr(0, 3000) + "\n--- exchange:\n" +
           pbx.log().substr(0, 30000);
  }
};

TEST_F(voicemail_reports, summaries_mails_and_file_reports) {
  std::string const scratch = test_support::scratch_dir("voicemail_reports_side");
  ASSERT_TRUE(sink.start(scratch));
  ASSERT_TRUE(start_stub(scratch));
  pbx.sounds = sounds;
  ASSERT_TRUE(pbx.start("voicemail_reports",
                        "<blacklist_attempts>1000000000</blacklist_attempts>" + sink.settings() +
                            "<soap_mailbox_file>http://127.0.0.1:" + std::to_string(stub_port) +
                            "/mailbox</soap_mailbox_file>",
                        rows))
      << pbx.log().substr(0, 3000);
  watcher.extra_config = "module mwi.so\n";
  ASSERT_TRUE(watcher.start(pbx, "102")) << watcher.output().substr(0, 3000);

  // 101 registers from sipp; then a sipp on the same port waits for its NOTIFYs.
  int const uas_port = test_support::free_port_in(32000, 32499);
  ASSERT_EQ(test_support::run_command(sipp_command(
                pbx, "register_contact_uac.xml", uas_port,
                "-m 1 -s 101 -key user 101 -au 101 -ap secret101", "register")),
            0)
      << diagnostics("register");
  int uas_status = -1;
  std::thread uas([&] {
    uas_status = test_support::run_command(
        sipp_command(pbx, "mwi_notify_uas.xml", uas_port, "-m 1", "uas", 50));
  });
  // Joined on every way out of the test, a failed assertion included.
  struct joiner {
    std::thread& t;
    ~joiner() {
      if (t.joinable()) t.join();
    }
  } join_uas{uas};
  EXPECT_TRUE(test_support::wait_for_port(uas_port, false, 20000));

  ASSERT_TRUE(write_tone_capture(pbx.dir + "/tone.pcap", 8));
  auto leave_message = [&](std::string const& mailbox, char const* name) {
    int const port = test_support::free_port_in(32000, 32499);
    return test_support::run_command(sipp_command(
        pbx, "voicemail_caller_uac.xml", port,
        "-m 1 -s " + mailbox + " -key user 100 -au 100 -ap secret100 -key audio " + pbx.dir +
            "/tone.pcap",
        name));
  };

  // A message for 102, kept after its mail: the attachment is the file byte for byte.
  ASSERT_EQ(leave_message("8102", "caller102"), 0) << diagnostics("caller102");
  auto kept = wait_message("3");
  ASSERT_FALSE(kept.empty()) << diagnostics("caller102");
  int const first = sink.wait_for_number("RCPT TO:owner102@localhost", 20000);
  ASSERT_NE(first, 0) << diagnostics("caller102");
  std::string const types = sink.parsed(first, "types");
  EXPECT_NE(sink.mails()[size_t(first - 1)].find("Content-Type: multipart/mixed;boundary=\"b-"),
            std::string::npos);
  EXPECT_EQ(types, "text/html\naudio/wav\n") << types;
  std::string const notice = sink.parsed(first, "part-1");
  EXPECT_NE(notice.find("<title>"), std::string::npos);
  EXPECT_NE(notice.find("100"), std::string::npos) << notice;
  std::string const file102 = test_support::read_file(pbx.dir + "/" + kept["filename"]);
  EXPECT_GT(file102.size(), 1000u);
  EXPECT_EQ(sink.parsed(first, "part-2"), file102);
  EXPECT_NE(sink.mails()[size_t(first - 1)].find("Content-Transfer-Encoding: base64"),
            std::string::npos);
  // 102's phone shows its own mailbox.
  EXPECT_TRUE(watcher.wait_for("sip:8102@localhost", 10000)) << watcher.events;

  // A message for 101: NOTIFY "yes" to its contact and to 102, the mail, then the deletion.
  ASSERT_EQ(leave_message("8101", "caller101"), 0) << diagnostics("caller101");
  EXPECT_TRUE(watcher.wait_for("sip:8101@localhost", 10000)) << watcher.events;
  int const second = sink.wait_for_number("RCPT TO:owner101@localhost", 20000);
  ASSERT_NE(second, 0) << diagnostics("caller101");
  EXPECT_EQ(sink.parsed(second, "types"), "text/html\naudio/wav\n");
  EXPECT_GT(sink.parsed(second, "part-2").size(), 1000u);
  uas.join();
  EXPECT_EQ(uas_status, 0) << diagnostics("uas");
  bool gone = true;
  for (auto const& [name, cells] : message_rows(pbx.dir))
    if (cells.count("user") && cells.at("user") == "2") gone = false;
  EXPECT_TRUE(gone) << "101's message went once its mail was accepted";
  EXPECT_NE(watcher.events.find("Messages-Waiting: yes"), std::string::npos) << watcher.events;

  // One MailboxFile POST per written message file.
  std::vector<std::string> got;
  for (int i = 0; i < 200 && got.size() < 2; i++) {
    got = posts(stub_folder);
    if (got.size() < 2) ::usleep(50000);
  }
  ASSERT_EQ(got.size(), 2u) << pbx.log().substr(0, 20000);
  for (size_t i = 0; i < got.size(); i++) {
    std::string const& post = got[i];
    EXPECT_EQ(post.rfind("POST /mailbox HTTP/1.", 0), 0u) << post;
    EXPECT_NE(post.find("SOAPAction: MailboxFile"), std::string::npos) << post;
    EXPECT_NE(post.find("Content-Type: text/xml"), std::string::npos) << post;
    std::string const body = post.substr(post.find("<?xml") == std::string::npos
                                             ? post.find("<")
                                             : post.find("<?xml"));
    std::string const xml = scratch + "/post-" + std::to_string(i) + ".xml";
    test_support::write_file(xml, body.substr(body.find('<')));
    EXPECT_EQ(test_support::run_command("xmllint --noout " + xml + " 2>/dev/null"), 0) << body;
    EXPECT_NE(body.find("<Purpose>mailbox</Purpose>"), std::string::npos) << body;
    EXPECT_EQ(body.find("<CallID></CallID>"), std::string::npos) << body;
    EXPECT_NE(body.find("<File>recordings/msg"), std::string::npos) << body;
  }
  EXPECT_TRUE(pbx.call_ports_released());
}

}  // namespace
