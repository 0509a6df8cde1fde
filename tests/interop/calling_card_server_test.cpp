// The calling-card requests against an application server stub written with python3's
// http.server: it answers CallingCardLogin (found, credit, PIN), CallingCardCredit (talk time and
// the numbers to dial) and CallingCardCDR, and records every request it gets. The HTTP client
// performs each queued request on the test's thread and hands the answer to the completion, as
// its own thread would.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "apps/extcall/calling_card_requests.h"
#include "apps/extcall/extcall_call.h"
#include "apps/extcall/number_formats.h"
#include "callctl/call_applications.h"
#include "net/http_client.h"
#include "tests/callctl/callctl_fixture.h"
#include "tests/support/test_support.h"

namespace {

using namespace callctl_test;

// Takes the port as its first argument and the log path as its second. Each request is logged as
// action, content type and body, and flushed before the reply goes out, so once the client has its
// answer the entry is readable. The call id is cut out from between the CallID tags and echoed,
// and the action becomes the name of the answer's element.
char const* const stub =
    "import http.server, sys\n"
    "log = open(sys.argv[2], 'a')\n"
    "class H(http.server.BaseHTTPRequestHandler):\n"
    "    def do_POST(self):\n"
    "        n = int(self.headers['Content-Length'])\n"
    "        body = self.rfile.read(n).decode()\n"
    "        action = self.headers['SOAPAction']\n"
    "        log.write(action + ' ' + self.headers['Content-Type'] + ' ' + body.strip() + '\\n')\n"
    "        log.flush()\n"
    "        call = body.split('<CallID>')[1].split('</CallID>')[0]\n"
    "        if action == 'CallingCardLogin':\n"
    "            inner = '<Found>true</Found><Credit>12.50</Credit><PIN>4711</PIN>'\n"
    "        elif action == 'CallingCardCredit':\n"
    "            inner = '<Duration>120</Duration><Destination>0301234</Destination>'\n"
    "        else:\n"
    "            inner = ''\n"
    "        answer = ('<?xml version=\"1.0\"?><env:Envelope xmlns:env=\"e\"><env:Body>'\n"
    "                  '<sns:' + action + ' xmlns:sns=\"s\"><sns:CallID>' + call + '</sns:CallID>'\n"
    "                  + inner + '</sns:' + action + '></env:Body></env:Envelope>').encode()\n"
    "        self.send_response(200)\n"
    "        self.send_header('Content-Type', 'text/xml')\n"
    "        self.send_header('Content-Length', str(len(answer)))\n"
    "        self.end_headers()\n"
    "        self.wfile.write(answer)\n"
    "    def log_message(self, *args):\n"
    "        pass\n"
    "http.server.HTTPServer(('127.0.0.1', int(sys.argv[1])), H).serve_forever()\n";

// Nothing reaches the server until the test says so: key() leaves a request in
// http_client_requests, and the call stays in wait_server until serve() delivers the answer.
class calling_card_stub : public callctl_bus {
protected:
  // Stays -1 when SetUp skips before the fork. TearDown still runs then, and its test for a
  // positive pid matters because kill() with -1 would signal every process it may reach.
  pid_t server = -1;
  // card is the account's row in users, call the caller's row in calls.
  int port = 0, card = 0, call = 0;
  std::string dir;

  void SetUp() override {
    callctl_bus::SetUp();
    if (!test_support::have_program("python3")) GTEST_SKIP() << "python3 missing";
    register_number_formats();
    extcall_call_register();
    dir = test_support::scratch_dir("calling_card_stub_files");
    port = test_support::free_port_in(32000, 32499);
    test_support::write_file(dir + "/stub.py", stub);
    server = ::fork();
    // The child must not return into the test program: it becomes python3, or leaves through
    // _exit, which runs none of the parent's exit handlers.
    if (server == 0) {
      ::execlp("python3", "python3", (dir + "/stub.py").c_str(), std::to_string(port).c_str(),
               (dir + "/requests.txt").c_str(), (char*)nullptr);
      ::_exit(127);
    }
    // python3 needs time to start and bind; without the wait the first request could be refused.
    ASSERT_TRUE(test_support::wait_for_port(port, true, 10000));
    domains.set(a, s("soap_extcall"), s("http://127.0.0.1:" + std::to_string(port) + "/cards"), true);
    card = account(a, "70", "callingcards");
    // Card numbers have four digits here, so the fourth key sends the login without a closing "#".
    callingcards.set(users.get(card, s("id")).to_int(), s("num_id"), s("4"), true);
    int plan = dial_plan.new_row(false);
    dial_plan.set(plan, s("domain"), str(a, 0), true);
    int r = dial_plan_entry.new_row(false);
    dial_plan_entry.set(r, s("id"), str(plan, 0));
    dial_plan_entry.set(r, s("trunk"), str(gateway, 0));
    // The number the stub returns, 0301234, starts with 0 and therefore leaves over the gateway
    // trunk.
    dial_plan_entry.set(r, s("pattern"), s("0*"), true);
    domains.set(a, s("default_dialplan"), str(plan, 0), true);
    trunks.set(gateway, s("reg_registrar"), s("gw.example"), true);
  }
  void TearDown() override {
    // serve_forever() does not return, so a signal has to end the server; waitpid() then collects
    // the child.
    if (server > 0) {
      ::kill(server, SIGTERM);
      ::waitpid(server, nullptr, 0);
    }
    // These variables outlive the fixture, so they are put back before the next test.
    call_apps = call_application_entries();
    number_globaliser = nullptr;
    number_display_formatter = nullptr;
    callctl_bus::TearDown();
  }
  // Performs every queued request and runs its completion under pbx_mutex.
  static void serve() {
    std::vector<http_client_request> queued;
    {
      mutex_guard hold(http_client_mutex);
      // The queue is emptied under its lock and worked off without it. A request that a completion
      // queues waits for the next serve().
      queued.swap(http_client_requests);
    }
    for (http_client_request const& request : queued) {
      // The network exchange runs without pbx_mutex, which is held just for the completion.
      http_client_result result = http_client_perform(request);
      mutex_guard hold(pbx_mutex);
      request.completion(request.key, result.host_port, result.path, result.status, result.body,
                         result.content_type);
    }
  }
  // Takes pbx_mutex for each key, so the tests call it outside their own guarded blocks.
  void key(char const* k) {
    mutex_guard hold(pbx_mutex);
    extcall(s("cc9#1")).on_dtmf(s(k));
  }
  std::string state() { return cell(call, "ivr_state"); }
};

TEST_F(calling_card_stub, login_credit_talk_limit_and_charge_record) {
  {
    mutex_guard hold(pbx_mutex);
    call = create_call_row(s("cc9#1"), s("<sip:0301111@a.example>;tag=c"), s("<sip:70@a.example>"),
                           false, str());
    // start() is called directly here, so the test fills in the domain, the card account and the
    // call type first.
    calls.set(call, s("domain"), str(a, 0));
    calls.set(call, s("ivr_user"), str(card, 0));
    calls.set(call, s("type"), s("extcall"));
    extcall(s("cc9#1")).start(str());
  }
  for (char const* k : {"1", "2", "3", "4"}) key(k);
  ASSERT_EQ(state(), "wait_server");
  serve();
  EXPECT_EQ(state(), "enter_pin");
  // The PIN from the login answer. The state changes without another serve(), so the keys are
  // compared with no further request.
  for (char const* k : {"4", "7", "1", "1"}) key(k);
  EXPECT_EQ(state(), "numw");
  // "#" ends the number and asks for credit. The stub answers with a different number, which shows
  // below whether the server's choice is used.
  for (char const* k : {"0", "4", "0", "#"}) key(k);
  ASSERT_EQ(state(), "wait_server");
  serve();
  EXPECT_EQ(state(), "noise");
  EXPECT_EQ(cell(call, "ivr_var5"), "120");
  // The leg over the trunk ends after 61.5 s of talk: its charge record says 62 seconds.
  int leg = calls.find(s("reference"), s("cc9#1"));
  ASSERT_NE(leg, 0);
  // The time, in milliseconds, is set on the caller's row although the record is sent for the leg.
  // 61500 must round up to 62; cutting it off would give 61.
  calls.set(call, s("dt"), s("61500"));
  {
    mutex_guard hold(pbx_mutex);
    send_calling_card_cdr(leg, calls.get(leg, s("id")), calls.get(leg, s("cdr_callid")));
  }
  serve();
  std::string requests = test_support::read_file(dir + "/requests.txt");
  EXPECT_NE(requests.find("CallingCardLogin text/xml <env:Envelope"), std::string::npos) << requests;
  // The account is the four keyed digits joined to the caller's domain.
  EXPECT_NE(requests.find("<Account>1234@a.example</Account>"), std::string::npos) << requests;
  EXPECT_NE(requests.find("CallingCardCredit application/xml"), std::string::npos) << requests;
  EXPECT_NE(requests.find("<Destination>040</Destination>"), std::string::npos) << requests;
  EXPECT_NE(requests.find("CallingCardCDR text/xml"), std::string::npos) << requests;
  EXPECT_NE(requests.find("<UniqueID>cc9#1</UniqueID><From>"), std::string::npos) << requests;
  // The record names the number the server returned, while the credit request above carries the
  // keyed 040.
  EXPECT_NE(requests.find("<Destination>0301234</Destination><Duration>62</Duration>"),
            std::string::npos)
      << requests;
}

}  // namespace
