// The SIP UDP transport against sipp on loopback: retransmission timing and fail-over,
// transaction timeouts, repetition answers, challenge answers and a bounded OPTIONS load.
//
// The transport runs in this process with its real socket and timer threads; a small test
// dispatcher stands in for the call ports. VELMORA_LOAD=1 runs the long load (5,000 OPTIONS
// per second for 60 s; meant for a Release build, since the sanitizers slow the receive path
// well below that rate); by default the load is short (500 per second for 3 s).
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/lock.h"
#include "core/str_format.h"
#include "sip/syntax/sip_keywords.h"
#include "sip/transport/listening_ports.h"
#include "sip/transport/pending_packet.h"
#include "sip/transport/repetition.h"
#include "sip/transport/server_lock.h"
#include "sip/transport/sip_threads.h"
#include "sip/transport/transport_hooks.h"
#include "sip/transport/transport_steps.h"
#include "core/setting_values.h"
#include "support/test_support.h"
#include "tests/interop/sip_transport_runner.h"

namespace {

std::string text_of(str const& s) { return std::string(s.data(), size_t(s.length())); }

// What the test dispatcher saw; guarded by srv_run_mutex like the call ports it stands for.
struct dispatch_record {
  std::map<std::string, int> requests;  // by method
  std::vector<sip_message> responses;
};
dispatch_record seen;
// The retransmission test runs in the background while the others run (it lasts 32 s): the
// answers to its request are kept here, apart from the other tests' (guarded the same way).
char const retransmission_call_id[] = "retrans-1";
std::vector<sip_message> retransmission_responses;

void dispatch_request(sip_message& m, str const&) {
  seen.requests[text_of(m.method)]++;
  if (m.method == m_ack) return;
  int status = m.method == m_invite ? 100 : 200;
  sip_message answer(status, status == 100 ? str("Trying") : str("OK"), m);
  if (status == 200) answer.to.set_tag("velmora");
  send_packet(answer);
}

// Stands in for a call port: every final answer to an INVITE of ours is acknowledged.
void dispatch_response(sip_message& m) {
  if (m.call_id == retransmission_call_id)
    retransmission_responses.push_back(m);
  else
    seen.responses.push_back(m);
  if (m.cseq_method != m_invite || m.status < 200 || m.local_response) return;
  sip_message ack(m_ack, m.from, m.to, m.call_id, m_ack);
  ack.request_uri = m.to.uri();
  ack.invite_transaction = m.status >= 300;
  send_packet(ack);
}

int sip_port = 0;

// Starts the transport once for the whole program; the environment below stops it.
void start_transport() {
  static bool started = false;
  if (started) return;
  started = true;
  sip_port = test_support::free_port();
  sip_transport_runner::store_port_settings(str_format("127.0.0.1:%d", sip_port), "", "");
  register_sip_address_lookup();
  travel_forward_hook = dispatch_request;
  travel_backward_hook = dispatch_response;
  sip_transport_runner::start_and_wait();
}

::testing::Environment* const transport_stop =
    ::testing::AddGlobalTestEnvironment(new sip_transport_runner::stop_after_last_test);

std::string data_file(char const* name) {
  return test_support::source_path(std::string("interop/data/sip_transport/") + name);
}

// The time of day in seconds of a sipp trace separator line ("----- 2026-12-15 16:44:33.653").
bool stamp_time(std::string const& line, double& seconds) {
  if (line.rfind("-----", 0) != 0) return false;
  size_t blank = line.rfind(' ');
  if (blank == std::string::npos) return false;
  int h = 0, m = 0;
  double s = 0;
  if (sscanf(line.c_str() + blank + 1, "%d:%d:%lf", &h, &m, &s) != 3) return false;
  seconds = h * 3600 + m * 60 + s;
  return true;
}

// One sipp run in the background; `wait` gives its exit status.
class sipp_run {
public:
  explicit sipp_run(std::string arguments, std::string trace = "", int limit_seconds = 60)
      : trace_(trace) {
    std::string command = "timeout " + std::to_string(limit_seconds) + " sipp " + arguments +
                          " -i 127.0.0.1 -nostdin";
    if (!trace.empty())
      command += " -trace_msg -message_file " + trace + " -trace_err -error_file " + trace + ".err";
    command += " < /dev/null > /dev/null 2>&1";
    thread_ = std::thread([this, command] { status_ = test_support::run_command(command); });
  }
  ~sipp_run() {
    if (thread_.joinable()) thread_.join();
  }
  int wait() {
    if (thread_.joinable()) thread_.join();
    return status_;
  }
  // Arrival times (seconds) of the messages sipp received whose first line starts so.
  std::vector<double> received(std::string const& start_line) const {
    std::vector<double> times;
    std::ifstream in(trace_);
    std::string line;
    double stamp = -1;
    int state = 0;  // 1: after a stamp, 2: after "message received"
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (stamp_time(line, stamp)) {
        state = 1;
      } else if (state == 1 && line.find("message received") != std::string::npos) {
        state = 2;
      } else if (state == 2 && !line.empty()) {
        if (line.rfind(start_line, 0) == 0) times.push_back(stamp);
        state = 0;
      } else if (state == 1) {
        state = 0;
      }
    }
    return times;
  }

private:
  std::string trace_;
  std::thread thread_;
  int status_ = -1;
};

// Our request to a sipp UAS on `port`.
sip_message request_to(str const& method, int port, str const& call_id) {
  name_addr from(str("<sip:velmora@127.0.0.1>;tag=vel1"));
  name_addr to(str_format("<sip:service@127.0.0.1:%d>", port));
  sip_message m(method, from, to, call_id, method);
  m.request_uri.assign(str_format("sip:service@127.0.0.1:%d", port));
  return m;
}

// RFC 3261 17.1.2.2: an OPTIONS to a silent destination is sent at 0, 0.5, 1.5, 3.5, 7.5 and
// 15.5 s; at 31.5 s the next route step, a UAS that answers, takes over. Started with the
// transport, checked by the last test.
struct retransmission_run {
  int silent_port = test_support::free_port();
  int answer_port = test_support::free_port();
  std::string trace = test_support::scratch_dir("retrans") + "/silent.log";
  sipp_run silent{
      "-sf " + data_file("uas_silent.xml") + " -p " + std::to_string(silent_port) + " -m 1", trace};
  sipp_run answering{"-sf " + data_file("uas_answer.xml") + " -p " + std::to_string(answer_port) +
                     " -m 1"};
  bool started = false;

  retransmission_run() {
    if (!test_support::wait_for_port(silent_port, false) ||
        !test_support::wait_for_port(answer_port, false))
      return;
    mutex_guard lock(srv_run_mutex);
    sip_message m = request_to(m_options, silent_port, str(retransmission_call_id));
    m.transaction_timeout = 45;
    route_pending_packet_hook = [](int) {};
    send_packet(m);
    route_pending_packet_hook = nullptr;
    int32_t n = pending_packets.begin()->first;
    pending_packet& p = pending_packets.find(n)->second;
    p.route_steps = {str_format("udp 127.0.0.1 %d", silent_port),
                     str_format("udp 127.0.0.1 %d", answer_port)};
    route_packet(n);
    started = true;
  }
};
std::unique_ptr<retransmission_run> retransmission;

class sip_transport_sipp : public ::testing::Test {
protected:
  void SetUp() override {
    if (!test_support::have_program("sipp")) GTEST_SKIP() << "sipp is not installed";
    start_transport();
    if (!retransmission) retransmission = std::make_unique<retransmission_run>();
    mutex_guard lock(srv_run_mutex);
    seen = dispatch_record();
  }

  // Waits (bounded) until the dispatcher holds `count` responses.
  static size_t wait_for_responses(size_t count, int seconds) {
    for (int i = 0; i < seconds * 20; i++) {
      {
        mutex_guard lock(srv_run_mutex);
        if (seen.responses.size() >= count) return seen.responses.size();
      }
      usleep(50000);
    }
    mutex_guard lock(srv_run_mutex);
    return seen.responses.size();
  }
};

TEST_F(sip_transport_sipp, transaction_timeout_gives_exactly_one_local_failure) {
  int silent_port = test_support::free_port();
  std::string trace = test_support::scratch_dir("timeout") + "/silent.log";
  sipp_run silent(
      "-sf " + data_file("uas_silent_short.xml") + " -p " + std::to_string(silent_port) + " -m 1",
      trace);
  ASSERT_TRUE(test_support::wait_for_port(silent_port, false));
  {
    mutex_guard lock(srv_run_mutex);
    sip_message m = request_to(m_options, silent_port, "timeout-1");
    m.transaction_timeout = 3;
    send_packet(m);
  }
  ASSERT_EQ(wait_for_responses(1, 10), 1u);
  usleep(1500000);  // past the retransmission that would have come at 3.5 s
  {
    mutex_guard lock(srv_run_mutex);
    ASSERT_EQ(seen.responses.size(), 1u);
    EXPECT_EQ(seen.responses[0].status, 408);
    EXPECT_TRUE(seen.responses[0].local_response);
  }
  silent.wait();
  EXPECT_EQ(silent.received("OPTIONS").size(), 3u);
}

TEST_F(sip_transport_sipp, retransmitting_uac_gets_the_stored_answer_and_dispatch_sees_one) {
  std::string trace = test_support::scratch_dir("uac_repeat") + "/uac.log";
  sipp_run uac(std::string("127.0.0.1:") + std::to_string(sip_port) + " -sf " +
                   data_file("uac_repeat.xml") + " -p " +
                   std::to_string(test_support::free_port()) + " -m 1 -nr",
               trace, 15);
  EXPECT_EQ(uac.wait(), wait_failed);
  EXPECT_EQ(uac.received("SIP/2.0 100").size(), 2u);
  mutex_guard lock(srv_run_mutex);
  EXPECT_EQ(seen.requests["INVITE"], 1);
}

// What sipp writes is held to the grammar: each malformed request gets its error answer with a
// reason naming the fault and never reaches the dispatcher; the good one after them does.
TEST_F(sip_transport_sipp, malformed_requests_are_answered_and_not_dispatched) {
  std::string trace = test_support::scratch_dir("uac_malformed") + "/uac.log";
  sipp_run uac(std::string("127.0.0.1:") + std::to_string(sip_port) + " -sf " +
                   data_file("uac_malformed.xml") + " -p " +
                   std::to_string(test_support::free_port()) + " -m 1 -nr",
               trace, 15);
  EXPECT_EQ(uac.wait(), wait_failed);
  EXPECT_EQ(uac.received("SIP/2.0 400 Bad Max-Forwards").size(), 1u);
  EXPECT_EQ(uac.received("SIP/2.0 505 Version Not Supported").size(), 1u);
  EXPECT_EQ(uac.received("SIP/2.0 400 Unclosed Quote in To").size(), 1u);
  EXPECT_EQ(uac.received("SIP/2.0 400 Content-Length Too Large").size(), 1u);
  mutex_guard lock(srv_run_mutex);
  EXPECT_EQ(seen.requests["OPTIONS"], 1);
}

TEST_F(sip_transport_sipp, repeated_200_to_invite_gets_the_stored_ack) {
  int port = test_support::free_port();
  std::string trace = test_support::scratch_dir("repeat_200") + "/uas.log";
  // The first ACK may arrive while sipp still sends its second 200; it must not abort the call.
  sipp_run uas("-sf " + data_file("uas_repeat_200.xml") + " -p " + std::to_string(port) +
                   " -m 1 -default_behaviors all,-abortunexp",
               trace);
  ASSERT_TRUE(test_support::wait_for_port(port, false));
  {
    mutex_guard lock(srv_run_mutex);
    create_dialog_cseq("repeat-200");
    send_packet(request_to(m_invite, port, "repeat-200"));
  }
  // sipp counts the second ACK as a retransmission of the first, so its last step times out
  // and its exit status says nothing here; its trace does.
  uas.wait();
  EXPECT_EQ(uas.received("ACK").size(), 2u);
  mutex_guard lock(srv_run_mutex);
  ASSERT_EQ(seen.responses.size(), 1u);
  EXPECT_EQ(seen.responses[0].status, 200);
}

TEST_F(sip_transport_sipp, challenge_is_acked_and_answered_with_a_valid_digest) {
  int port = test_support::free_port();
  std::string trace = test_support::scratch_dir("challenge") + "/uas.log";
  sipp_run uas("-sf " + data_file("uas_challenge.xml") + " -p " + std::to_string(port) + " -m 1",
               trace);
  ASSERT_TRUE(test_support::wait_for_port(port, false));
  {
    mutex_guard lock(srv_run_mutex);
    create_dialog_cseq("challenge-1");
    sip_message m = request_to(m_invite, port, "challenge-1");
    m.auth_user = "alice";
    m.auth_password = "secret";
    send_packet(m);
  }
  ASSERT_EQ(wait_for_responses(1, 10), 1u);
  EXPECT_EQ(uas.wait(), wait_failed);
  mutex_guard lock(srv_run_mutex);
  ASSERT_EQ(seen.responses.size(), 1u);
  EXPECT_EQ(seen.responses[0].status, 200) << "sipp's verifyauth refused our digest";
}

// Current resident set of this process in MiB.
long resident_mib() {
  std::ifstream in("/proc/self/statm");
  long pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE) / (1024 * 1024);
}

TEST_F(sip_transport_sipp, options_load_is_answered_once_each_with_bounded_tables) {
  bool long_run = getenv("VELMORA_LOAD") && std::string(getenv("VELMORA_LOAD")) == "1";
  int rate = long_run ? 5000 : 500;
  int seconds = long_run ? 60 : 3;
  int count = rate * seconds;
  long before = resident_mib();
  sipp_run uac(std::string("127.0.0.1:") + std::to_string(sip_port) + " -sf " +
                   data_file("uac_options.xml") + " -p " +
                   std::to_string(test_support::free_port()) + " -r " + std::to_string(rate) +
                   " -m " + std::to_string(count) + " -l 20000" + " -buff_size 4194304",
               "", seconds + 60);
  std::vector<long> samples;
  std::string tables;
  for (int i = 0; i < seconds + 30 && samples.size() < size_t(seconds); i++) {
    sleep(1);
    samples.push_back(resident_mib());
    mutex_guard lock(srv_run_mutex);
    tables += " " + std::to_string(received_packets_size()) + "/" +
              std::to_string(pending_packets_size());
  }
  int status = uac.wait();
  mutex_guard lock(srv_run_mutex);
  // Every request reaches the dispatcher exactly once and sipp gets every answer.
  EXPECT_EQ(status, 0);
  EXPECT_EQ(seen.requests["OPTIONS"], count);
  if (long_run) {
    // Once the tables hold 32 s of traffic, memory stays where it is.
    ASSERT_EQ(samples.size(), size_t(seconds));
    EXPECT_LE(samples.back(), samples[36] + samples[36] / 10);
  }
  // Received messages live 32 s and answers 30 s: both tables stay within the traffic of that
  // time, and the repetition lookup stays per transaction.
  EXPECT_LE(received_packets_size(), rate * 33);
  EXPECT_LE(pending_packets_size(), rate * 33 + 100);
  std::string trace;
  for (long mib : samples) trace += " " + std::to_string(mib);
  printf("resident MiB per second (from %ld):%s\n", before, trace.c_str());
  printf("received/pending messages per second:%s\n", tables.c_str());
  printf("sipp status %d; %d of %d requests dispatched\n", status, seen.requests["OPTIONS"], count);
}

// The background run's checks (retransmission_run): the silent destination saw the request six
// times, at doubling intervals, and the answer of the next route step came back.
TEST_F(sip_transport_sipp, silent_uas_sees_doubling_retransmissions_then_next_step_answers) {
  ASSERT_TRUE(retransmission->started);
  for (int i = 0; i < 45 * 20; i++) {
    {
      mutex_guard lock(srv_run_mutex);
      if (!retransmission_responses.empty()) break;
    }
    usleep(50000);
  }
  {
    mutex_guard lock(srv_run_mutex);
    ASSERT_EQ(retransmission_responses.size(), 1u);
    EXPECT_EQ(retransmission_responses[0].status, 200);
    EXPECT_FALSE(retransmission_responses[0].local_response);
  }
  EXPECT_EQ(retransmission->answering.wait(), wait_failed);
  retransmission->silent.wait();
  std::vector<double> times = retransmission->silent.received("OPTIONS");
  ASSERT_EQ(times.size(), 6u);
  double const expected[] = {0.5, 1.5, 3.5, 7.5, 15.5};
  for (int i = 0; i < 5; i++)
    EXPECT_NEAR(times[i + 1] - times[0], expected[i], 0.3) << "copy " << i + 2;
}

}  // namespace
