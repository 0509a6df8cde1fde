// Lamps and keys on the running exchange, against sipp and baresip:
// - a sipp watcher of 101's dialog state sees no dialog, then early, confirmed and no dialog
//   again as baresip 100 calls baresip 101, which answers, and 100 hangs up; every document
//   passes xmllint against the RFC 4235 schema;
// - a sipp watcher of 100's own list (Supported: eventlist, its "buddies" 101 and 102) gets one
//   document per member first, then each member's calls; every part parses with python3's
//   email and passes the schema;
// - a SUBSCRIBE for an unknown package gets 489;
// - a phone that names "buttons" in Supported gets its key records once, and its key messages
//   switch forwarding and do-not-disturb, log it into an agent group and out, and seize and
//   release a CO line, each followed by the new state of its keys.
#include <regex>

#include "tests/interop/softphone_runner.h"

namespace {

using softphone_test::exchange;
using softphone_test::softphone;

int const wait_ms = 20000;

// The feature codes of a new domain that the keys use, 100's keys (a do-not-disturb key and a
// redirect key that forwards to 40, a key of CO line 81), an agent group and the line.
std::string const key_rows =
    "<SetEntry table=\"domains\" row=\"1\"><Column name=\"name\">localhost</Column>"
    "<Column name=\"code_dnde\">*78</Column><Column name=\"code_dndd\">*79</Column>"
    "<Column name=\"code_cfae\">*71</Column><Column name=\"code_cfad\">*72</Column>"
    "<Column name=\"code_agent_login\">*64</Column>"
    "<Column name=\"code_agent_logout\">*65</Column><Column name=\"code_seize\">*60</Column>"
    "<Column name=\"code_unseize\">*61</Column></SetEntry>\n"
    "<SetEntry table=\"button_lists\" row=\"1\"><Column name=\"name\">desk</Column>"
    "<Column name=\"domain\">1</Column></SetEntry>\n"
    "<SetEntry table=\"buttons\" row=\"1\"><Column name=\"profile\">1</Column><Column "
    "name=\"number\">1</Column><Column name=\"type\">dnd</Column><Column "
    "name=\"user\">0</Column></SetEntry>\n"
    "<SetEntry table=\"buttons\" row=\"2\"><Column name=\"profile\">1</Column><Column "
    "name=\"number\">2</Column><Column name=\"type\">redirect</Column><Column "
    "name=\"parameter\">40</Column><Column name=\"user\">0</Column></SetEntry>\n"
    "<SetEntry table=\"extensions\" row=\"1\"><Column name=\"password\">secret100</Column>"
    "<Column name=\"profile\">1</Column></SetEntry>\n"
    "<SetEntry table=\"buttons\" row=\"3\"><Column name=\"profile\">1</Column><Column "
    "name=\"number\">3</Column><Column name=\"type\">shared</Column><Column "
    "name=\"parameter\">81</Column></SetEntry>\n"
    // Agent group 60, which every extension of the domain may log into.
    "<SetEntry table=\"users\" row=\"3\"><Column name=\"alias\">3</Column><Column "
    "name=\"domain\">1</Column><Column name=\"type\">acds</Column><Column "
    "name=\"id\">1</Column></SetEntry>\n"
    "<SetEntry table=\"user_alias\" row=\"3\"><Column name=\"user\">3</Column><Column "
    "name=\"domain\">1</Column><Column name=\"name\">60</Column></SetEntry>\n"
    "<SetEntry table=\"acds\" row=\"1\"><Column name=\"jump\">*</Column></SetEntry>\n"
    // CO line 81, which a line key seizes and releases.
    "<SetEntry table=\"users\" row=\"4\"><Column name=\"alias\">4</Column><Column "
    "name=\"domain\">1</Column><Column name=\"type\">colines</Column><Column "
    "name=\"id\">1</Column></SetEntry>\n"
    "<SetEntry table=\"user_alias\" row=\"4\"><Column name=\"user\">4</Column><Column "
    "name=\"domain\">1</Column><Column name=\"name\">81</Column></SetEntry>\n"
    "<SetEntry table=\"colines\" row=\"1\"><Column name=\"trunk\">0</Column></SetEntry>\n";

// The messages sipp received, as logged with -trace_msg, that begin with `start`.
std::vector<std::string> received(std::string const& log, std::string const& start) {
  std::vector<std::string> out;
  std::string const marker = "message received";
  for (size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
    size_t begin = log.find('\n', at);
    if (begin == std::string::npos) break;
    while (begin < log.size() && (log[begin] == '\n' || log[begin] == '\r')) begin++;
    size_t end = log.find("----------------------------------------------", begin);
    std::string message = log.substr(begin, end == std::string::npos ? end : end - begin);
    if (message.compare(0, start.size(), start) == 0) out.push_back(message);
  }
  return out;
}

std::string body_of(std::string const& message) {
  size_t at = message.find("\r\n\r\n");
  size_t skip = 4;
  if (at == std::string::npos) {
    at = message.find("\n\n");
    skip = 2;
  }
  return at == std::string::npos ? std::string() : message.substr(at + skip);
}

// Runs sipp in the background (the subshell lets go of the caller's output, so that
// run_command returns at once); "<name>.rc" gets its exit status when it ends.
void sipp_background(exchange const& pbx, std::string const& scenario, std::string const& fields,
                     std::string const& name, std::string const& extra, int port) {
  test_support::write_file(pbx.dir + "/" + name + ".csv", "SEQUENTIAL\n" + fields + "\n");
  std::string const command =
      "timeout 60 sipp 127.0.0.1:" + std::to_string(pbx.sip) + " -sf " +
      test_support::source_path("interop/data/lamps/" + scenario) + " -inf " + pbx.dir + "/" +
      name + ".csv -t u1 -i 127.0.0.1 -p " + std::to_string(port) + " -nostdin -nd " + extra +
      " -trace_msg -message_file " + pbx.dir + "/" + name + ".log -trace_err -error_file " +
      pbx.dir + "/" + name + ".err";
  std::string const base = pbx.dir + "/" + name;
  test_support::run_command("(" + command + " </dev/null >/dev/null 2>&1 & echo $! > " + base +
                            ".pid; wait $!; echo $? > " + base + ".rc) </dev/null >/dev/null 2>&1 &");
}

// Ends a background sipp (SIGINT: it writes its logs and exits), by the pid it was started with.
void stop_sipp(exchange const& pbx, std::string const& name) {
  std::string pid;
  for (int i = 0; i < 100 && pid.empty(); i++) {
    pid = test_support::read_file(pbx.dir + "/" + name + ".pid");
    if (pid.empty()) ::usleep(50000);
  }
  if (!pid.empty()) ::kill(std::atoi(pid.c_str()), SIGINT);
}

std::string sipp_status(exchange const& pbx, std::string const& name) {
  for (int i = 0; i < 600 && test_support::read_file(pbx.dir + "/" + name + ".rc").empty(); i++)
    ::usleep(50000);
  std::string rc = test_support::read_file(pbx.dir + "/" + name + ".rc");
  return rc.empty() ? "running" : rc.substr(0, rc.find('\n'));
}

bool tools_missing() {
  return test_support::velmora_binary().empty() || !test_support::have_program("sipp") ||
         !test_support::have_program("baresip") || !test_support::have_program("xmllint");
}

// `caller` calls 101 (`callee`), which answers; then `caller` hangs up. False when a step is not
// seen within the bound.
bool call_answer_hang_up(softphone& caller, softphone& callee) {
  caller.command("dial", "sip:101@localhost");
  if (!callee.wait_for("CALL_INCOMING", wait_ms)) return false;
  callee.command("accept");
  if (!caller.wait_for("CALL_ESTABLISHED", wait_ms)) return false;
  caller.command("hangup");
  return callee.wait_for("CALL_CLOSED", wait_ms);
}

TEST(lamps_sipp, watcher_sees_early_confirmed_then_no_dialog) {
  if (tools_missing()) GTEST_SKIP() << "needs the daemon, sipp, baresip and xmllint";
  exchange pbx;
  ASSERT_TRUE(pbx.start("lamps_watch", "", softphone_test::no_mailbox_101)) << pbx.log();
  softphone caller, callee;
  ASSERT_TRUE(caller.start(pbx, "100")) << caller.output().substr(0, 3000);
  ASSERT_TRUE(callee.start(pbx, "101")) << callee.output().substr(0, 3000);
  int const watcher = test_support::free_port_in(32000, 32499);
  sipp_background(pbx, "watch_dialog.xml", "101;dialog;" + pbx.dir + "/notified", "watch", "-m 1",
                  watcher);
  // sipp writes its message log when it ends, so the NOTIFYs are read afterwards; each one
  // leaves the exchange while the change that caused it is made, in order.
  ASSERT_TRUE(test_support::wait_for_text(pbx.dir + "/notified", "notify", wait_ms))
      << test_support::read_file(pbx.dir + "/watch.err");
  ASSERT_TRUE(call_answer_hang_up(caller, callee));
  // sipp counts the idle timeout that ends the scenario as a failed call: its log is the result.
  EXPECT_NE(sipp_status(pbx, "watch"), "running");
  std::vector<std::string> notifies =
      received(test_support::read_file(pbx.dir + "/watch.log"), "NOTIFY ");
  // What the watcher saw, one word per document: none, early, confirmed.
  std::vector<std::string> seen;
  int last_version = 0;
  int n = 0;
  for (std::string const& notify : notifies) {
    std::string body = body_of(notify);
    EXPECT_NE(notify.find("Event: dialog"), std::string::npos) << notify;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(body, m, std::regex("<dialog-info [^>]*version=\"([0-9]+)\"")))
        << body;
    int version = std::stoi(m[1].str());
    EXPECT_EQ(version, last_version + 1);
    last_version = version;
    std::string file = pbx.dir + "/notify" + std::to_string(n++) + ".xml";
    test_support::write_file(file, body);
    EXPECT_EQ(test_support::run_command(
                  "xmllint --noout --schema " +
                  test_support::source_path("presence/data/dialog-info.xsd") + " " + file +
                  " >/dev/null 2>&1"),
              0)
        << body;
    std::string word = body.find("<state>early</state>") != std::string::npos ? "early"
                       : body.find("<state>confirmed</state>") != std::string::npos
                           ? "confirmed"
                           : body.find("<dialog ") == std::string::npos ? "none"
                                                                         : "other";
    if (seen.empty() || seen.back() != word) seen.push_back(word);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"none", "early", "confirmed", "none"}));
}

// Extension 102, and 100's list of the extensions whose calls it watches.
std::string const list_rows =
    "<SetEntry table=\"users\" row=\"3\"><Column name=\"alias\">3</Column><Column "
    "name=\"domain\">1</Column><Column name=\"type\">extensions</Column><Column "
    "name=\"id\">3</Column></SetEntry>\n"
    "<SetEntry table=\"user_alias\" row=\"3\"><Column name=\"user\">3</Column><Column "
    "name=\"domain\">1</Column><Column name=\"name\">102</Column></SetEntry>\n"
    "<SetEntry table=\"extensions\" row=\"3\"><Column name=\"password\">secret102</Column>"
    "<Column name=\"mb_enable\">false</Column></SetEntry>\n"
    "<SetEntry table=\"extensions\" row=\"1\"><Column name=\"password\">secret100</Column>"
    "<Column name=\"buddies\">101 102</Column></SetEntry>\n";

// The dialog-info documents of one NOTIFY, split by python3's email parser when it is a
// multipart body; each is written to <prefix><k>.xml. Returns the number of parts, -1 when the
// parser refused the body.
int dialog_documents(std::string const& notify, std::string const& prefix) {
  std::smatch m;
  std::string type = std::regex_search(notify, m, std::regex("\nContent-Type: *([^\r\n]+)"))
                         ? m[1].str()
                         : std::string("text/plain");
  test_support::write_file(prefix + "message",
                           "Content-Type: " + type + "\r\n\r\n" + body_of(notify));
  std::string const script =
      "import email, sys\n"
      "m = email.message_from_bytes(open(sys.argv[1], 'rb').read())\n"
      "parts = [p for p in m.walk() if not p.is_multipart()]\n"
      "if m.is_multipart() and m.defects: sys.exit(1)\n"
      "for k, p in enumerate(parts):\n"
      "    if p.get_content_type() != 'application/dialog-info+xml': sys.exit(1)\n"
      "    open(sys.argv[2] + str(k) + '.xml', 'wb').write(p.get_payload(decode=True))\n"
      "print(len(parts))\n";
  test_support::write_file(prefix + "split.py", script);
  std::string out;
  if (test_support::run_command("python3 " + prefix + "split.py " + prefix + "message " + prefix +
                                    " > " + prefix + "count 2>&1") != 0)
    return -1;
  out = test_support::read_file(prefix + "count");
  return std::atoi(out.c_str());
}

TEST(lamps_sipp, list_watcher_gets_each_member_then_its_calls) {
  if (tools_missing() || !test_support::have_program("python3"))
    GTEST_SKIP() << "needs the daemon, sipp, baresip, xmllint and python3";
  exchange pbx;
  ASSERT_TRUE(pbx.start("lamps_list", "", list_rows)) << pbx.log();
  softphone caller, callee;
  ASSERT_TRUE(caller.start(pbx, "102")) << caller.output().substr(0, 3000);
  ASSERT_TRUE(callee.start(pbx, "101")) << callee.output().substr(0, 3000);
  sipp_background(pbx, "watch_list.xml", "100;dialog;" + pbx.dir + "/notified", "list", "-m 1",
                  test_support::free_port_in(32000, 32499));
  ASSERT_TRUE(test_support::wait_for_text(pbx.dir + "/notified", "notify", wait_ms))
      << test_support::read_file(pbx.dir + "/list.err");
  ASSERT_TRUE(call_answer_hang_up(caller, callee));
  EXPECT_NE(sipp_status(pbx, "list"), "running");
  std::vector<std::string> notifies =
      received(test_support::read_file(pbx.dir + "/list.log"), "NOTIFY ");
  ASSERT_GE(notifies.size(), 3u) << test_support::read_file(pbx.dir + "/list.err");
  // The first holds the whole list: one document per member, no call yet.
  std::string const first = pbx.dir + "/first";
  ASSERT_EQ(dialog_documents(notifies[0], first), 2) << notifies[0];
  std::string const members =
      test_support::read_file(first + "0.xml") + test_support::read_file(first + "1.xml");
  EXPECT_NE(members.find("sip:101@localhost"), std::string::npos) << members;
  EXPECT_NE(members.find("sip:102@localhost"), std::string::npos) << members;
  // Then the members' calls: 101 rings (early), talks (confirmed) and is free again.
  std::vector<std::string> seen_101;
  for (size_t i = 0; i < notifies.size(); i++) {
    std::string const prefix = pbx.dir + "/n" + std::to_string(i) + "-";
    int parts = dialog_documents(notifies[i], prefix);
    ASSERT_GE(parts, 1) << notifies[i];
    for (int k = 0; k < parts; k++) {
      std::string const file = prefix + std::to_string(k) + ".xml";
      std::string const doc = test_support::read_file(file);
      EXPECT_EQ(test_support::run_command(
                    "xmllint --noout --schema " +
                    test_support::source_path("presence/data/dialog-info.xsd") + " " + file +
                    " >/dev/null 2>&1"),
                0)
          << doc;
      if (doc.find("entity=\"sip:101@localhost\"") == std::string::npos) continue;
      std::string word = doc.find("<state>early</state>") != std::string::npos ? "early"
                         : doc.find("<state>confirmed</state>") != std::string::npos
                             ? "confirmed"
                             : doc.find("<state>terminated</state>") != std::string::npos ||
                                       doc.find("<dialog>") != std::string::npos ||
                                       doc.find("<dialog ") == std::string::npos
                                   ? "none"
                                   : "other";
      if (seen_101.empty() || seen_101.back() != word) seen_101.push_back(word);
    }
  }
  EXPECT_EQ(seen_101, (std::vector<std::string>{"none", "early", "confirmed", "none"}));
}

TEST(lamps_sipp, unknown_event_package_gets_489) {
  if (tools_missing()) GTEST_SKIP() << "needs the daemon, sipp, baresip and xmllint";
  exchange pbx;
  ASSERT_TRUE(pbx.start("lamps_489")) << pbx.log();
  sipp_background(pbx, "subscribe_refused.xml", "x", "refused", "-m 1",
                  test_support::free_port_in(32000, 32499));
  EXPECT_EQ(sipp_status(pbx, "refused"), "0") << test_support::read_file(pbx.dir + "/refused.err");
}

TEST(lamps_sipp, buttons_are_sent_once_and_key_messages_switch_features) {
  if (tools_missing()) GTEST_SKIP() << "needs the daemon, sipp, baresip and xmllint";
  exchange pbx;
  ASSERT_TRUE(pbx.start("lamps_keys", "", key_rows)) << pbx.log();
  int const port = test_support::free_port_in(32000, 32499);
  int const contact = test_support::free_port_in(32500, 32999);
  std::string const counted = pbx.dir + "/records.count";
  sipp_background(pbx, "phone_uas.xml", counted, "records", "", contact);
  // No wait for it: a MESSAGE sent before it listens is retransmitted.
  sipp_background(pbx, "register_buttons.xml", std::to_string(contact), "phone", "-m 1", port);
  EXPECT_EQ(sipp_status(pbx, "phone"), "0") << test_support::read_file(pbx.dir + "/phone.err");
  struct {
    char const* code;
    char const* value;  // in 100's extensions row afterwards
  } const keys[] = {
      {"*7140", "<cfa>40</cfa>"},
      {"*72", ""},  // no forwarding target left
      {"*78", "<dnd>true</dnd>"},
      {"*79", "<dnd>false</dnd>"},
  };
  int n = 0;
  for (auto const& k : keys) {
    std::string name = "key" + std::to_string(n++);
    sipp_background(pbx, "key_message.xml", k.code, name, "-m 1", port);
    EXPECT_EQ(sipp_status(pbx, name), "0") << test_support::read_file(pbx.dir + "/" + name + ".err");
    std::string const row_file = pbx.dir + "/extensions/1.xml";
    if (std::string(k.value).empty()) {
      for (int i = 0; i < 400 && test_support::read_file(row_file).find("<cfa>4") != std::string::npos; i++)
        ::usleep(50000);
      EXPECT_EQ(test_support::read_file(row_file).find("<cfa>4"), std::string::npos);
    } else {
      EXPECT_TRUE(test_support::wait_for_text(row_file, k.value, wait_ms))
          << k.code << "\n" << test_support::read_file(row_file);
    }
  }
  // The agent keys log 100 into the domain's agent group 60 and out again.
  std::string const group_file = pbx.dir + "/acds/1.xml";
  sipp_background(pbx, "key_message.xml", "*64", "agent_in", "-m 1", port);
  EXPECT_EQ(sipp_status(pbx, "agent_in"), "0");
  EXPECT_TRUE(test_support::wait_for_text(group_file, "<agents>100</agents>", wait_ms))
      << test_support::read_file(group_file);
  sipp_background(pbx, "key_message.xml", "*65", "agent_out", "-m 1", port);
  EXPECT_EQ(sipp_status(pbx, "agent_out"), "0");
  for (int i = 0; i < 400 && test_support::read_file(group_file).find("<agents>100") !=
                                 std::string::npos; i++)
    ::usleep(50000);
  EXPECT_EQ(test_support::read_file(group_file).find("<agents>100"), std::string::npos)
      << test_support::read_file(group_file);
  // The line keys: *6081 seizes CO line 81 for 100, *6181 lets it go; key 3 shows the line.
  sipp_background(pbx, "key_message.xml", "*6081", "seize", "-m 1", port);
  EXPECT_EQ(sipp_status(pbx, "seize"), "0");
  sipp_background(pbx, "key_message.xml", "*6181", "release", "-m 1", port);
  EXPECT_EQ(sipp_status(pbx, "release"), "0");
  // sipp writes what it received when it ends: wait until no record came for a second.
  for (int i = 0, still = 0; i < 200 && still < 20; i++) {
    std::string before = test_support::read_file(counted);
    ::usleep(50000);
    still = test_support::read_file(counted) == before ? still + 1 : 0;
  }
  std::string const seized = "k=3\r\nc=on\r\nn=*6181\r\na=release\r\n";
  std::string const free_line = "k=3\r\nn=*6081\r\na=seize\r\n";
  stop_sipp(pbx, "records");
  (void)sipp_status(pbx, "records");
  std::vector<std::string> records =
      received(test_support::read_file(pbx.dir + "/records.log"), "MESSAGE ");
  ASSERT_FALSE(records.empty()) << test_support::read_file(pbx.dir + "/records.err");
  // The first is the whole list, sent once after the REGISTER.
  std::string const first = body_of(records[0]);
  EXPECT_NE(records[0].find("Subject: buttons"), std::string::npos) << records[0];
  EXPECT_NE(records[0].find("Content-Type: application/x-buttons"), std::string::npos);
  EXPECT_NE(first.find("k=1\r\nn=*78\r\na=message\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("k=2\r\nn=*7140\r\na=message\r\n"), std::string::npos) << first;
  int whole_lists = 0;
  bool redirect_on = false, dnd_on = false;
  for (std::string const& r : records) {
    std::string body = body_of(r);
    if (body.find("k=1\r\n") != std::string::npos && body.find("k=2\r\n") != std::string::npos)
      whole_lists++;
    redirect_on |= body.find("k=2\r\nc=on\r\nn=*72\r\n") != std::string::npos;
    dnd_on |= body.find("k=1\r\nc=on\r\nn=*79\r\n") != std::string::npos;
  }
  EXPECT_EQ(whole_lists, 1);
  // The line key: free in the whole list, seized, then free again.
  std::vector<std::string> line_states;
  for (std::string const& r : records) {
    std::string body = body_of(r);
    std::string state = body.find(seized) != std::string::npos      ? "seized"
                        : body.find(free_line) != std::string::npos ? "free"
                                                                    : "";
    if (!state.empty() && (line_states.empty() || line_states.back() != state))
      line_states.push_back(state);
  }
  EXPECT_EQ(line_states, (std::vector<std::string>{"free", "seized", "free"}));
  EXPECT_TRUE(redirect_on);
  EXPECT_TRUE(dnd_on);
}

}  // namespace
