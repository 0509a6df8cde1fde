// The call lists of the running exchange with hostile callers. sipp calls extension 101 over a
// trunk as four outside callers whose display names carry markup, quotes, "&", a leading blank,
// a kilobyte of text and bytes that are no UTF-8; 101 has no phone, so its mailbox answers and
// keeps each caller's tone as a message. While the calls are up the long-poll answer of the
// live call view parses in xmllint, and headless Chromium on dom_calls.htm shows the names as
// text and a new call without reloading. Afterwards 101's call log, missed calls, voicemail,
// console home (the "missed" loop) and index page carry no injected element, the links of the
// call log decode to the callers' numbers and name words, and the play link gives a WAV that
// soxi reads. The photographs stay in the test's working directory under "call_lists/".
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "tests/interop/rtp_capture.h"
#include "tests/interop/softphone_runner.h"

namespace {

using softphone_test::exchange;

std::string const sounds = std::string(VELMORA_BINARY_DIR) + "/audio";

// The display names of the callers, as sipp's injection file gives them (one per call).
std::string const names[] = {
    " \\\"><img src=x onerror=alert(1)> & Co",
    "A & B <script>alert(2)</script>",
    std::string(1000, 'k') + " & long",
    "Bad \xff\xfe utf-8 \xc3",
};

// A caller of the trunk: INVITE to 101 with the display name and number of its injection line,
// the tone from the answer on for `hold_ms`, then BYE.
std::string caller_scenario(int hold_ms) {
  std::string const from = "From: \"[field0]\" <sip:[field1]@evil.example>;tag=[pid]a[call_number]";
  return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<scenario name=\"hostile caller\">\n"
         "<send retrans=\"500\"><![CDATA[\n"
         "INVITE sip:101@localhost SIP/2.0\n"
         "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=z9hG4bK-[call_number]-1\n" +
         from + "\nTo: <sip:101@localhost>\nCall-ID: [call_id]\nCSeq: 1 INVITE\n"
         "Contact: <sip:[field1]@[local_ip]:[local_port]>\nMax-Forwards: 70\n"
         "Content-Type: application/sdp\nContent-Length: [len]\n\n"
         "v=0\no=- 1 1 IN IP[local_ip_type] [local_ip]\ns=-\nc=IN IP[media_ip_type] [media_ip]\n"
         "t=0 0\nm=audio [media_port] RTP/AVP 0\na=rtpmap:0 PCMU/8000\n]]></send>\n"
         "<recv response=\"100\" optional=\"true\"/>\n<recv response=\"180\" optional=\"true\"/>\n"
         "<recv response=\"183\" optional=\"true\"/>\n<recv response=\"200\" rrs=\"true\"/>\n"
         "<send><![CDATA[\nACK [next_url] SIP/2.0\n"
         "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n" + from +
         "\n[last_To:]\nCall-ID: [call_id]\nCSeq: 1 ACK\n[routes]\nMax-Forwards: 70\n"
         "Content-Length: 0\n\n]]></send>\n"
         "<nop><action><exec play_pcap_audio=\"[audio]\"/></action></nop>\n"
         "<pause milliseconds=\"" + std::to_string(hold_ms) + "\"/>\n"
         "<send retrans=\"500\"><![CDATA[\nBYE [next_url] SIP/2.0\n"
         "Via: SIP/2.0/[transport] [local_ip]:[local_port];branch=[branch]\n" + from +
         "\n[last_To:]\nCall-ID: [call_id]\nCSeq: 2 BYE\n[routes]\nMax-Forwards: 70\n"
         "Content-Length: 0\n\n]]></send>\n<recv response=\"200\"/>\n</scenario>\n";
}

// Two trunks, one per caller port, so that the exchange takes both sipp instances for
// providers; 100 is a domain administrator, 101 a user whose mailbox answers at once.
std::string rows(int first_port, int second_port) {
  std::string out;
  int port[] = {first_port, second_port};
  for (int i = 0; i < 2; i++)
    out += "<SetEntry table=\"trunks\" row=\"" + std::to_string(i + 1) +
           "\"><Column name=\"name\">provider" + std::to_string(i + 1) +
           "</Column><Column name=\"domain\">1</Column><Column name=\"outbound_proxy\">127.0.0.1:" +
           std::to_string(port[i]) + "</Column></SetEntry>\n";
  return out +
         "<SetEntry table=\"extensions\" row=\"1\"><Column name=\"password\">secret100</Column>"
         "<Column name=\"web_pass\">pw100</Column><Column name=\"admin\">true</Column></SetEntry>\n"
         "<SetEntry table=\"extensions\" row=\"2\"><Column name=\"password\">secret101</Column>"
         "<Column name=\"web_pass\">pw101</Column><Column name=\"name_use\">false</Column>"
         "</SetEntry>\n";
}

class call_lists_chromium : public ::testing::Test {
public:
  exchange pbx;
  std::string out;

  void SetUp() override {
    for (char const* p : {"sipp", "chromium", "python3", "xmllint", "soxi", "curl", "sox"})
      if (!test_support::have_program(p)) GTEST_SKIP() << p << " missing";
    if (test_support::velmora_binary().empty()) GTEST_SKIP() << "no daemon binary";
    out = std::filesystem::current_path().string() + "/call_lists";
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(pbx.http); }

  // A session of 100 by the login form, through curl; its cookie value.
  std::string curl_login() {
    std::string jar = pbx.dir + "/cookies.txt", page;
    std::string curl = "curl -s -m 20 -c " + jar + " -b " + jar + " ";
    test_support::run_command(curl + "-L '" + base() + "/'", &page);
    std::smatch m;
    std::string token;
    if (std::regex_search(page, m, std::regex("name=\"form_token\" value=\"([^\"]*)\"")))
      token = m[1];
    test_support::run_command(curl + "-d 'login_account=100&login_password=pw100&login_type=auto"
                                     "&login=Login&form_token=" + token + "' '" + base() +
                                     "/login.htm' -o /dev/null");
    std::string cookies = test_support::read_file(jar);
    size_t at = cookies.rfind("session\t");
    return at == std::string::npos ? "" : cookies.substr(at + 8, cookies.find('\n', at) - at - 8);
  }

  std::string call_list(std::string const& session) {
    std::string answer;
    test_support::run_command("curl -s -m 20 -H 'Cookie: session=" + session + "' '" + base() +
                                  "/ajax.htm?action=call_list&domain=true&token=x'",
                              &answer);
    return answer;
  }

  std::string sipp(int port, std::string const& inf, int calls, int hold_ms) {
    std::string scenario = pbx.dir + "/caller" + std::to_string(hold_ms) + ".xml";
    test_support::write_file(scenario, caller_scenario(hold_ms));
    return "timeout 90 sipp 127.0.0.1:" + std::to_string(pbx.sip) + " -sf " + scenario +
           " -inf " + inf + " -t u1 -i 127.0.0.1 -p " + std::to_string(port) +
           " -m " + std::to_string(calls) + " -l " + std::to_string(calls) +
           " -r 20 -nostdin -timeout 60 -timeout_error -key audio " + pbx.dir +
           "/tone.pcap -trace_err -error_file " +
           pbx.dir + "/sipp" + std::to_string(port) + ".err < /dev/null > /dev/null 2>&1";
  }
};

TEST_F(call_lists_chromium, hostile_callers_stay_text_in_every_list) {
  int const first = test_support::free_port_in(39000, 39249);
  int const second = test_support::free_port_in(39250, 39499);
  pbx.sounds = sounds;
  ASSERT_TRUE(pbx.start("call_lists", "<blacklist_attempts>1000000000</blacklist_attempts>",
                        rows(first, second)))
      << pbx.log().substr(0, 3000);
  ASSERT_TRUE(rtp_capture_test::write_tone_capture(pbx.dir + "/tone.pcap", 20));
  std::string inf = "SEQUENTIAL\n";
  for (size_t i = 0; i < std::size(names); i++)
    inf += names[i] + ";555100" + std::to_string(i) + ";\n";
  test_support::write_file(pbx.dir + "/names.csv", inf);
  test_support::write_file(pbx.dir + "/late.csv", "SEQUENTIAL\nLate caller;5552000;\n");

  // Chromium opens the live view first; the callers start once it is up, the late call
  // once it shows them.
  std::string ready = pbx.dir + "/view_ready", trigger = pbx.dir + "/start_late_call";
  auto wait_for_file = [](std::string const& path) {
    for (int i = 0; i < 1200 && !std::filesystem::exists(path); i++) ::usleep(50000);
    return std::filesystem::exists(path);
  };
  std::string live;
  int viewer = -1;
  std::thread watching([&] {
    viewer = test_support::run_command(
        "timeout 120 python3 " + test_support::source_path("interop/data/chromium_call_lists.py") +
            " live " + base() + " " + out + " 100 pw100 " + ready + " 4 " + trigger + " 2>&1",
        &live);
    test_support::write_file(ready, "");
    test_support::write_file(trigger, "");
  });
  std::string session = curl_login();
  ASSERT_TRUE(wait_for_file(ready));
  int callers = -1, late = -1;
  std::thread calling([&] { callers = test_support::run_command(sipp(first, pbx.dir + "/names.csv", 4, 9000)); });
  std::thread late_call([&] {
    wait_for_file(trigger);
    late = test_support::run_command(sipp(second, pbx.dir + "/late.csv", 1, 3000));
  });
  // The long-poll answer while the four calls are up: well-formed with every name in it.
  std::string answer;
  for (int i = 0; i < 100 && !session.empty(); i++) {
    answer = call_list(session);
    size_t n = 0;
    for (size_t at = answer.find("<Call>"); at != std::string::npos; at = answer.find("<Call>", at + 1)) n++;
    if (n >= 4) break;
    ::usleep(100000);
  }
  EXPECT_FALSE(session.empty());
  test_support::write_file(out + "/calls.xml", answer);
  EXPECT_EQ(test_support::run_command("xmllint --noout " + out + "/calls.xml"), 0) << answer;
  EXPECT_NE(answer.find("&lt;img src=x onerror=alert(1)&gt; &amp; Co (5551000) [provider"),
            std::string::npos)
      << answer;
  watching.join();
  EXPECT_EQ(viewer, 0) << live << pbx.log().substr(0, 2000);
  EXPECT_NE(live.find("live 4"), std::string::npos) << live;
  EXPECT_NE(live.find("A & B <script>alert(2)</script> (5551001) [provider"), std::string::npos)
      << live;
  EXPECT_NE(live.find("new-call "), std::string::npos) << live;
  std::cout << live;
  calling.join();
  late_call.join();
  EXPECT_EQ(callers, 0) << test_support::read_file(pbx.dir + "/sipp" + std::to_string(first) + ".err");
  EXPECT_EQ(late, 0) << test_support::read_file(pbx.dir + "/sipp" + std::to_string(second) + ".err");
  ASSERT_TRUE(pbx.call_ports_released());

  // 101's pages after the calls.
  std::string pages;
  EXPECT_EQ(test_support::run_command("timeout 120 python3 " +
                                          test_support::source_path("interop/data/chromium_call_lists.py") +
                                          " pages " + base() + " " + out + " 101 pw101 2>&1",
                                      &pages),
            0)
      << pages << pbx.log().substr(0, 2000);
  std::cout << pages;
  for (char const* page : {"usr_calls", "usr_missed", "usr_mailbox", "pac_calls", "pac_mailbox",
                           "pac_user", "usr_index"})
    EXPECT_NE(pages.find(std::string("clean ") + page + ".htm"), std::string::npos) << pages;
  // Each caller's click-to-dial and address-book link, as urllib.parse reads them.
  EXPECT_NE(pages.find("links [\"remote_call.htm\", \"5551000\", \"\", \"\", true]"),
            std::string::npos)
      << pages;
  EXPECT_NE(pages.find("links [\"usr_adrbook.htm\", \"5551000\", \"\\\"><img\", \"src=x\", true]"),
            std::string::npos)
      << pages;
  EXPECT_NE(pages.find("links [\"usr_adrbook.htm\", \"5551001\", \"A\", \"&\", true]"),
            std::string::npos)
      << pages;
  // The console's recent missed calls are the missed-calls page's: the five calls went to the
  // mailbox, which answered them (they have talk time), so neither lists them.
  EXPECT_NE(pages.find("loop-rows 0"), std::string::npos) << pages;
  EXPECT_NE(pages.find("missed-rows 0"), std::string::npos) << pages;
  std::string seconds;
  ASSERT_EQ(test_support::run_command("soxi -D " + out + "/message.wav", &seconds), 0) << pages;
  EXPECT_GT(std::atof(seconds.c_str()), 1.0) << seconds;
}

}  // namespace
