// The bus transport: dispatch by local name, the two drains and their locks, the bound on
// network-triggered events, and the field reader.
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "bus/commands.h"
#include "bus/events.h"
#include "core/log.h"
#include "core/timer.h"
#include "sip/transport/server_lock.h"
#include "store/table.h"
#include "tests/bus/bus_fixture.h"

using namespace bus_test;

namespace {

// What the handlers saw: "<message name>:<raw body>" in order.
std::vector<std::string>& seen() {
  static std::vector<std::string> list;
  return list;
}

template <int tag>
void record(str const& body) {
  static char const* const names[] = {"A", "B", "C"};
  seen().push_back(std::string(names[tag]) + ":" + text_of(body));
}

std::vector<std::string> log_texts() {
  std::vector<std::string> out;
  mutex_guard hold(log_mutex);
  for (log_entry const& e : log_entries) out.push_back(text_of(e.text) + "|" + text_of(e.extra));
  return out;
}

// Sleeps until the server drain may run again after the last call set-up it handled.
void wait_for_drain_spacing() {
  rtimestamp const until = srv_drain_not_before();
  rtimestamp const now = rtimestamp::current();
  if (now < until) std::this_thread::sleep_for(std::chrono::nanoseconds((until - now).value));
}

// Serves sip_thread_queue as the SIP timer thread would until srv_queue is empty: what is due
// runs, and the spacing after each call set-up is waited out. At most `rounds` waits.
void drain_in_time(int rounds = 100) {
  for (int i = 0; i < rounds; i++) {
    while (sip_thread_queue.run_first()) {}
    if (srv_queue_size() == 0) return;
    wait_for_drain_spacing();
  }
  ADD_FAILURE() << "srv_queue still holds " << srv_queue_size() << " envelopes";
}

class bus_transport : public ::testing::Test {
protected:
  void SetUp() override {
    srv_handlers = srv_handler_table();
    ctrl_handlers = ctrl_handler_table();
    srv_drain_gap = nullptr;
    ctrl_drain_serves_commands = false;
    seen().clear();
    take_srv_queue();
    take_ctrl_queue();
    // Drains armed by earlier tests run now and find nothing; a call set-up handled by an
    // earlier test spaces the next drain, so its time is waited out first.
    wait_for_drain_spacing();
    while (sip_thread_queue.run_first()) {}
    while (http_thread_queue.run_first()) {}
    set_log_up(true);
    set_log_level(9);
    for (int c = 0; c < log_category_count; c++) set_log_category(c, true);
    set_log_entries_limit(1000);
    static int serial = 0;
    log_message(log_general, 0, str(("reset " + std::to_string(++serial)).c_str()));
  }
  void TearDown() override {
    srv_handlers = srv_handler_table();
    ctrl_handlers = ctrl_handler_table();
    srv_drain_gap = nullptr;
    ctrl_drain_serves_commands = false;
    ctrl_drain_on_socket_thread = false;
    single_threaded = 1;
  }
};

std::string envelope(std::string const& body) { return envelope_head + body + envelope_tail; }

std::string one_seen() { return seen().size() == 1 ? seen()[0] : std::string("none"); }

TEST_F(bus_transport, server_dispatch_reaches_every_handler_by_name) {
  for (auto const& c : srv_slots) {
    srv_handlers = srv_handler_table();
    srv_handlers.*(c.slot) = record<0>;
    seen().clear();
    std::string name = c.name;
    bool started =
        srv_dispatch(str(envelope("<sns:" + name + "><X>1</X></sns:" + name + ">").c_str()));
    EXPECT_EQ(one_seen(), "A:<X>1</X>") << name;
    EXPECT_EQ(started, name == "StartDialog") << name;
  }
}

TEST_F(bus_transport, control_dispatch_reaches_every_handler_by_name) {
  for (auto const& c : ctrl_slots) {
    ctrl_handlers = ctrl_handler_table();
    ctrl_handlers.*(c.slot) = record<0>;
    seen().clear();
    std::string name = c.name;
    ctrl_dispatch(str(envelope("<sns:" + name + "><X>1</X></sns:" + name + ">").c_str()));
    EXPECT_EQ(one_seen(), "A:<X>1</X>") << name;
  }
}

TEST_F(bus_transport, dispatch_ignores_prefixes_headers_and_unknown_names) {
  ctrl_handlers.ctrl_on_dialog_hangup = record<0>;
  ctrl_handlers.ctrl_on_dialog_end = record<1>;
  struct dispatch_case {
    char const* envelope;
    std::vector<std::string> handled;
  } const cases[] = {
      {"<env:Envelope><env:Body><DialogHangup>1</DialogHangup></env:Body></env:Envelope>", {"A:1"}},
      {"<Envelope><Body><x:DialogHangup>2</x:DialogHangup></Body></Envelope>", {"A:2"}},
      {"<?xml version=\"1.0\"?><!-- c --><s:Envelope xmlns:s=\"u\"><s:Header><sns:DialogEND>h"
       "</sns:DialogEND></s:Header><s:Body><sns:DialogHangup>3</sns:DialogHangup>"
       "</s:Body></s:Envelope>",
       {"A:3"}},
      {"<env:Envelope><env:Body><sns:DialogHangup>4</sns:DialogHangup><sns:Nothing>x"
       "</sns:Nothing><sns:DialogEND>5</sns:DialogEND></env:Body><env:Body>"
       "<sns:DialogHangup>6</sns:DialogHangup></env:Body></env:Envelope>",
       {"A:4", "B:5", "A:6"}},
      {"<env:Envelope><env:Body/></env:Envelope>", {}},
      {"<env:Envelope></env:Envelope>", {}},
      {"<env:Envelope><env:Body><sns:DialogRefer>7</sns:DialogRefer></env:Body></env:Envelope>",
       {}},
  };
  for (auto const& c : cases) {
    seen().clear();
    ctrl_dispatch(str(c.envelope));
    EXPECT_EQ(seen(), c.handled) << c.envelope;
  }
}

TEST_F(bus_transport, non_envelopes_are_logged_by_each_half_in_its_words) {
  ctrl_dispatch(str("<foo><env:Body><sns:DialogEND>1</sns:DialogEND></env:Body></foo>"));
  ctrl_dispatch(str());
  EXPECT_FALSE(srv_dispatch(str("<a:foo/>")));
  EXPECT_FALSE(srv_dispatch(str()));
  auto texts = log_texts();
  ASSERT_GE(texts.size(), 3u);
  std::vector<std::string> last(texts.end() - 3, texts.end());
  EXPECT_EQ(last, (std::vector<std::string>{
                      "SOAP: Unrecognized type foo, expect envelope|",
                      "SOAP: Unrecognized type , expect envelope|",
                      "SOAP: Unrecognized type, expect envelope|<a:foo/>",
                  }));
  EXPECT_TRUE(seen().empty());
}

TEST_F(bus_transport, burst_of_posts_gives_one_drain_in_order) {
  srv_handlers.soap_set_dialog_state = record<0>;
  srv_handlers.soap_clear_dialog_timeout = record<1>;
  ctrl_send_clear_dialog_timeout("k1");
  ctrl_send_set_dialog_state("k2", "", false, false, "", false, 200, "Ok", "");
  ctrl_send_clear_dialog_timeout("k3");
  EXPECT_EQ(srv_queue_size(), 3);
  EXPECT_EQ(sip_thread_queue.size(), 1);
  EXPECT_TRUE(sip_thread_queue.run_first());
  EXPECT_EQ(sip_thread_queue.size(), 0);
  EXPECT_EQ(srv_queue_size(), 0);
  ASSERT_EQ(seen().size(), 3u);
  EXPECT_EQ(seen()[0], "B:<CallID>k1</CallID>");
  EXPECT_EQ(seen()[1].substr(0, 24), "A:<CallID>k2</CallID><Pl");
  EXPECT_EQ(seen()[2], "B:<CallID>k3</CallID>");
}

// A thread that tries to take a mutex whenever asked and says whether it got it.
class lock_probe {
public:
  explicit lock_probe(mutex& m) : target(m), worker([this] { run(); }) {}
  ~lock_probe() {
    stop = true;
    ask.post();
    worker.join();
  }
  // True when the probe thread could take the lock at this moment (it releases it at once).
  bool lock_is_free() {
    ask.post();
    answer.wait();
    return got;
  }

private:
  void run() {
    for (;;) {
      ask.wait();
      if (stop) return;
      got = target.try_lock();
      if (got) target.unlock();
      answer.post();
    }
  }
  mutex& target;
  semaphore ask, answer;
  std::atomic<bool> stop{false}, got{false};
  std::thread worker;
};

lock_probe* probe = nullptr;
std::vector<std::string> lock_states;

void handler_checks_lock(str const&) {
  lock_states.push_back(probe->lock_is_free() ? "handler:free" : "handler:held");
}

void gap_checks_lock(bool started_dialog) {
  lock_states.push_back(std::string(started_dialog ? "gap after dialog start:" : "gap:") +
                        (probe->lock_is_free() ? "free" : "held"));
}

TEST_F(bus_transport, server_drain_frees_the_run_lock_after_every_message) {
  EXPECT_EQ(srv_drain_gap, nullptr);
  single_threaded = 0;
  lock_probe p(srv_run_mutex);
  probe = &p;
  lock_states.clear();
  srv_handlers.soap_set_dialog_state = handler_checks_lock;
  srv_handlers.soap_start_dialog = handler_checks_lock;
  srv_drain_gap = gap_checks_lock;
  ctrl_send_set_dialog_state("k", "", false, false, "", false, 180, "Ringing", "");
  ctrl_send_start_dialog_media("k2", "ip:239.1.1.1:5000");
  srv_run_mutex.lock();
  morlet_soap();
  srv_run_mutex.unlock();
  probe = nullptr;
  EXPECT_EQ(lock_states, (std::vector<std::string>{"handler:held", "gap:free", "handler:held",
                                                   "gap after dialog start:free"}));
}

// Call set-ups are spaced: the drain ends after each StartDialog, and what waits behind it (or
// is posted after it) is handled no earlier than 5 ms later, in posting order.
std::vector<std::pair<std::string, rtimestamp>> handled;

template <int tag>
void note_handled(str const& body) {
  static char const* const names[] = {"start", "state"};
  handled.emplace_back(std::string(names[tag]) + " " + text_of(body).substr(0, 20),
                       rtimestamp::current());
}

TEST_F(bus_transport, a_call_set_up_ends_the_drain_and_what_follows_waits_for_the_spacing) {
  handled.clear();
  srv_handlers.soap_start_dialog = note_handled<0>;
  srv_handlers.soap_set_dialog_state = note_handled<1>;
  ctrl_send_start_dialog_media("k1", "ip:239.1.1.1:5000");
  ctrl_send_set_dialog_state("k2", "", false, false, "", false, 180, "Ringing", "");
  ctrl_send_start_dialog_media("k3", "ip:239.1.1.1:5000");
  ctrl_send_set_dialog_state("k4", "", false, false, "", false, 180, "Ringing", "");
  srv_run_mutex.lock();
  morlet_soap();
  srv_run_mutex.unlock();
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled[0].first, "start <CallID>k1</CallID><");
  EXPECT_EQ(srv_queue_size(), 3);
  EXPECT_EQ(sip_thread_queue.size(), 1);  // the drain, armed for the spacing's end
  EXPECT_GE(srv_drain_not_before(), handled[0].second + srv_start_spacing);
  drain_in_time();
  ASSERT_EQ(handled.size(), 4u);
  std::vector<std::string> order;
  for (auto const& h : handled) order.push_back(h.first.substr(0, 20));
  EXPECT_EQ(order, (std::vector<std::string>{"start <CallID>k1</Ca", "state <CallID>k2</Ca",
                                             "start <CallID>k3</Ca", "state <CallID>k4</Ca"}));
  EXPECT_GE(handled[1].second, handled[0].second + srv_start_spacing);
  EXPECT_GE(handled[3].second, handled[2].second + srv_start_spacing);
}

TEST_F(bus_transport, a_post_after_a_call_set_up_is_drained_after_the_spacing) {
  handled.clear();
  srv_handlers.soap_start_dialog = note_handled<0>;
  srv_handlers.soap_set_dialog_state = note_handled<1>;
  ctrl_send_start_dialog_media("k1", "ip:239.1.1.1:5000");
  EXPECT_TRUE(sip_thread_queue.run_first());
  ASSERT_EQ(handled.size(), 1u);
  // Armed for the spacing's end, and only once: the posts meanwhile arm nothing.
  EXPECT_EQ(sip_thread_queue.size(), 1);
  ctrl_send_set_dialog_state("k2", "", false, false, "", false, 180, "Ringing", "");
  ctrl_send_start_dialog_media("k3", "ip:239.1.1.1:5000");
  EXPECT_EQ(sip_thread_queue.size(), 1);
  EXPECT_EQ(srv_queue_size(), 2);
  drain_in_time();
  ASSERT_EQ(handled.size(), 3u);
  EXPECT_GE(handled[1].second, handled[0].second + srv_start_spacing);
  // Once the spacing is over, the drain of a post is due at once.
  wait_for_drain_spacing();
  ctrl_send_set_dialog_state("k4", "", false, false, "", false, 180, "Ringing", "");
  EXPECT_TRUE(sip_thread_queue.run_first());
  EXPECT_EQ(handled.size(), 4u);
}

// The control drain keeps pbx_mutex (its thread's lock) but never ctrl_queue_mutex while a
// handler runs, so a handler may post; what it posts is handled by the same drain.
void handler_posts_and_checks(str const& body) {
  seen().push_back(text_of(body));
  seen().push_back(probe->lock_is_free() ? "queue free" : "queue held");
  if (seen().size() < 4) srv_send_dialog_end("again");
}

TEST_F(bus_transport, control_drain_runs_handlers_without_the_queue_lock) {
  single_threaded = 0;
  lock_probe p(ctrl_queue_mutex);
  probe = &p;
  ctrl_handlers.ctrl_on_dialog_end = handler_posts_and_checks;
  srv_send_dialog_end("first");
  pbx_mutex.lock();
  EXPECT_TRUE(http_thread_queue.run_first());
  pbx_mutex.unlock();
  probe = nullptr;
  EXPECT_EQ(seen(), (std::vector<std::string>{"<Call-ID>first</Call-ID>", "queue free",
                                              "<Call-ID>again</Call-ID>", "queue free"}));
  // The re-arming by the handler's post runs a drain that finds nothing.
  EXPECT_TRUE(http_thread_queue.run_first());
  EXPECT_EQ(seen().size(), 4u);
}

// A control drain whose handler posts a command, whose server handler posts an event: with
// ctrl_drain_serves_commands the control timer thread runs both in the one drain, the command
// with srv_run_mutex held, and leaves nothing armed for either timer thread; without it the
// command waits for the SIP timer thread's drain, and its event for another control drain.
void control_eof_posts_command(str const& body) {
  seen().push_back("eof " + text_of(body));
  ctrl_send_set_dialog_timeout(str("k"), str("10"), str("t"), str());
}

void command_posts_event(str const& body) {
  seen().push_back("timeout " + text_of(body).substr(0, 18) +
                   (probe->lock_is_free() ? " run lock free" : " run lock held"));
  srv_send_dialog_end("after");
}

void control_end_noted(str const& body) { seen().push_back("end " + text_of(body)); }

// The handlings of a DialogEOF whose command posts an event, in order.
std::vector<std::string> const eof_command_and_event = {
    "eof <Call-ID>x</Call-ID><File>f</File>", "timeout <CallID>k</CallID> run lock held",
    "end <Call-ID>after</Call-ID>"};

void expect_eof_command_and_event_handled() {
  EXPECT_EQ(seen(), eof_command_and_event);
  EXPECT_EQ(ctrl_queue_length(), 0);
  EXPECT_EQ(srv_queue_size(), 0);
}

TEST_F(bus_transport, control_drain_serves_its_own_commands_and_their_events_when_set) {
  single_threaded = 0;
  lock_probe p(srv_run_mutex);
  probe = &p;
  struct case_t {
    bool serves;
    std::vector<std::string> after_control_drain;
    int sip_armed, srv_waiting, http_armed;
  } const cases[] = {
      {false, {"eof <Call-ID>x</Call-ID><File>f</File>"}, 1, 1, 0},
      {true, eof_command_and_event, 0, 0, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.serves ? "served by the control drain" : "left to the SIP timer thread");
    seen().clear();
    ctrl_drain_serves_commands = c.serves;
    ctrl_handlers.ctrl_on_dialog_eof = control_eof_posts_command;
    ctrl_handlers.ctrl_on_dialog_end = control_end_noted;
    srv_handlers.soap_set_dialog_timeout = command_posts_event;
    srv_send_dialog_eof("x", "f");
    ASSERT_EQ(http_thread_queue.size(), 1);
    pbx_mutex.lock();
    EXPECT_TRUE(http_thread_queue.run_first());
    pbx_mutex.unlock();
    EXPECT_EQ(seen(), c.after_control_drain);
    EXPECT_EQ(sip_thread_queue.size(), c.sip_armed);
    EXPECT_EQ(srv_queue_size(), c.srv_waiting);
    EXPECT_EQ(http_thread_queue.size(), c.http_armed);
    // Either way the same handlings follow in the same order.
    srv_run_mutex.lock();
    while (sip_thread_queue.run_first()) {}
    srv_run_mutex.unlock();
    pbx_mutex.lock();
    while (http_thread_queue.run_first()) {}
    pbx_mutex.unlock();
    expect_eof_command_and_event_handled();
  }
  probe = nullptr;
}

// On one processor the SIP socket thread's pass end runs the control drain its events owe
// itself while the control half is idle, with pbx_mutex held for the drain and the commands'
// server drain inside it; while another thread holds pbx_mutex, or where the halves' threads
// run side by side, it arms the drain for the control timer thread as any other release does.
TEST_F(bus_transport, the_socket_threads_pass_end_runs_an_idle_control_halfs_drain) {
  single_threaded = 0;
  lock_probe p(srv_run_mutex);
  probe = &p;
  static std::thread::id drained_by;
  struct case_t {
    bool one_processor, control_busy;
    std::vector<std::string> at_pass_end;
    int http_armed;
  } const cases[] = {
      {true, false, eof_command_and_event, 0},
      {true, true, {}, 1},
      {false, false, {}, 1},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(std::string(c.one_processor ? "one processor, " : "several processors, ") +
                 (c.control_busy ? "control half busy" : "control half idle"));
    seen().clear();
    drained_by = std::thread::id();
    ctrl_drain_serves_commands = true;
    ctrl_drain_on_socket_thread = c.one_processor;
    ctrl_handlers.ctrl_on_dialog_eof = [](str const& body) {
      drained_by = std::this_thread::get_id();
      control_eof_posts_command(body);
    };
    ctrl_handlers.ctrl_on_dialog_end = control_end_noted;
    srv_handlers.soap_set_dialog_timeout = command_posts_event;
    std::atomic<bool> taken{false}, release{false};
    std::thread holder;
    if (c.control_busy) {
      holder = std::thread([&] {
        pbx_mutex.lock();
        taken = true;
        while (!release) std::this_thread::yield();
        pbx_mutex.unlock();
      });
      while (!taken) std::this_thread::yield();
    }
    bus_hold_handovers();
    srv_send_dialog_eof("x", "f");
    bus_socket_pass_end();
    EXPECT_EQ(seen(), c.at_pass_end);
    EXPECT_EQ(http_thread_queue.size(), c.http_armed);
    EXPECT_EQ(sip_thread_queue.size(), 0);
    if (c.http_armed != 0) {
      if (c.control_busy) {
        release = true;
        holder.join();
      }
      EXPECT_EQ(drained_by, std::thread::id());
      pbx_mutex.lock();
      while (http_thread_queue.run_first()) {}
      pbx_mutex.unlock();
    } else {
      EXPECT_EQ(drained_by, std::this_thread::get_id());
      // The drain let pbx_mutex go again.
      EXPECT_TRUE(pbx_mutex.try_lock());
      pbx_mutex.unlock();
    }
    expect_eof_command_and_event_handled();
  }
  probe = nullptr;
}

// A call set-up served by the control drain spaces what follows it as the SIP timer thread's
// drain does: the rest waits for the drain armed at the spacing's end, and commands posted by a
// control drain during the spacing are not served by it either.
void control_eof_starts_call(str const&) {
  ctrl_send_start_dialog_media("k1", "ip:239.1.1.1:5000");
  ctrl_send_set_dialog_state("k2", "", false, false, "", false, 180, "Ringing", "");
}

void control_end_posts_state(str const&) {
  ctrl_send_set_dialog_state("k3", "", false, false, "", false, 180, "Ringing", "");
}

TEST_F(bus_transport, a_call_set_up_served_by_the_control_drain_keeps_its_spacing) {
  handled.clear();
  ctrl_drain_serves_commands = true;
  ctrl_handlers.ctrl_on_dialog_eof = control_eof_starts_call;
  ctrl_handlers.ctrl_on_dialog_end = control_end_posts_state;
  srv_handlers.soap_start_dialog = note_handled<0>;
  srv_handlers.soap_set_dialog_state = note_handled<1>;
  srv_send_dialog_eof("x", "f");
  pbx_mutex.lock();
  EXPECT_TRUE(http_thread_queue.run_first());
  pbx_mutex.unlock();
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled[0].first, "start <CallID>k1</CallID><");
  EXPECT_EQ(srv_queue_size(), 1);
  EXPECT_EQ(sip_thread_queue.size(), 1);  // the drain, armed for the spacing's end
  srv_send_dialog_end("y");
  pbx_mutex.lock();
  EXPECT_TRUE(http_thread_queue.run_first());
  pbx_mutex.unlock();
  EXPECT_EQ(handled.size(), 1u);
  EXPECT_EQ(srv_queue_size(), 2);
  drain_in_time();
  ASSERT_EQ(handled.size(), 3u);
  EXPECT_EQ(handled[1].first, "state <CallID>k2</CallID><");
  EXPECT_EQ(handled[2].first, "state <CallID>k3</CallID><");
  EXPECT_GE(handled[1].second, handled[0].second + srv_start_spacing);
}

TEST_F(bus_transport, network_events_are_bounded_and_commands_never_dropped) {
  int64_t dropped_before = ctrl_queue_dropped.load();
  for (int i = 0; i < bus_network_event_limit; i++)
    ASSERT_TRUE(srv_send_get_register_policy("r", "udp:1.2.3.4:5060", "a", "b"));
  EXPECT_FALSE(srv_send_get_register_policy("r", "udp:1.2.3.4:5060", "a", "b"));
  EXPECT_FALSE(srv_send_message("a", "b", "text/plain", "x", "", ""));
  EXPECT_FALSE(srv_send_black_list_adr("1.2.3.4", true, "sip"));
  EXPECT_EQ(ctrl_queue_dropped.load() - dropped_before, 3);
  // Call events and answers are queued whatever the bound.
  srv_send_dialog_hangup("c#1", "BYE");
  srv_send_request_password("i", "u", "d");
  EXPECT_EQ(ctrl_queue_length(), bus_network_event_limit + 2);
  auto texts = log_texts();
  EXPECT_NE(texts.back().find("event dropped"), std::string::npos);
  // Once the control half has drained, new questions get through again.
  pbx_mutex.lock();
  hadrune_soap();
  pbx_mutex.unlock();
  EXPECT_TRUE(srv_send_get_register_policy("r", "udp:1.2.3.4:5060", "a", "b"));
  take_ctrl_queue();
}

TEST_F(bus_transport, fields_read_by_local_name_last_value_wins) {
  bus_fields f(
      str("<CallID>a</CallID><x:Code>-3</x:Code><Arg1>b</Arg>junk<Code>7</Code>"
          "<ID>1</ID><ID>2 &amp; 3</ID><OtherHeader name=\"Sub&quot;j\">v</OtherHeader>"
          "<Flag>TRUE</Flag><Empty/>"));
  EXPECT_EQ(text_of(f.text("CallID")), "a");
  EXPECT_EQ(f.number("Code"), 7);
  ASSERT_EQ(f.all("Code").size(), 2u);  // the prefixed one too
  EXPECT_EQ(text_of(f.all("Code")[0]), "-3");
  EXPECT_EQ(text_of(f.text("Arg1")), "b");
  EXPECT_EQ(f.all("ID").size(), 2u);
  EXPECT_EQ(text_of(f.all("ID")[1]), "2 & 3");
  EXPECT_EQ(text_of(f.attribute("OtherHeader", "name")), "Sub\"j");
  EXPECT_FALSE(f.flag("Flag"));
  EXPECT_TRUE(f.has("Empty"));
  EXPECT_TRUE(f.text("Empty").is_empty());
  EXPECT_FALSE(f.has("Missing"));
  EXPECT_EQ(f.unsigned_number("Missing"), 0u);
}

// Names of one length and first byte, one a prefix of another, or differing only in case.
TEST_F(bus_transport, fields_alike_in_length_and_first_byte_read_apart) {
  bus_fields f(
      str("<Arg1>a</Arg1><Arg2>b</Arg2><Ar>c</Ar><Arg22>d</Arg22><arg1>e</arg1><A>f</A>"));
  struct {
    char const* name;
    char const* value;
  } const cases[] = {{"Arg1", "a"}, {"Arg2", "b"}, {"Ar", "c"},  {"Arg22", "d"},
                     {"arg1", "e"}, {"A", "f"},    {"Arg3", ""}, {"Brg1", ""},
                     {"Arg", ""},   {"", ""}};
  for (auto const& c : cases) {
    EXPECT_EQ(text_of(f.text(c.name)), c.value) << c.name;
    EXPECT_EQ(f.has(c.name), *c.value != 0) << c.name;
  }
}

// Numbers and flags are read on the body's bytes where a value needs no decoding: they must
// read as the decoded text reads, whatever the value's form.
TEST_F(bus_transport, numbers_and_flags_read_as_their_decoded_text) {
  char const* const values[] = {
      "",       "7",    " -12",       "+3x",       "&#52;2",           "4294967295",     "-1",
      "true",   "True", "TRUE ",      "tru&#101;", "<![CDATA[true]]>", "<![CDATA[15]]>", "x&amp;",
      "\ttrue", "truE", "4<!--c-->2", "false",     "T&#114;ue"};
  for (char const* value : values) {
    std::string body = "<V>" + std::string(value) + "</V><W>0</W>";
    bus_fields f(str(body.data(), int(body.size())));
    str const decoded = f.text("V");
    EXPECT_EQ(f.number("V"), decoded.to_int()) << value;
    EXPECT_EQ(f.unsigned_number("V"), decoded.to_unsigned()) << value;
    EXPECT_EQ(f.flag("V"), decoded == "true") << value;
    EXPECT_EQ(f.flag_any_case("V"), decoded.equals_nocase_cstr("true")) << value;
  }
  bus_fields none(str("<W>true</W>"));
  EXPECT_EQ(none.number("V"), 0);
  EXPECT_EQ(none.unsigned_number("V"), 0u);
  EXPECT_FALSE(none.flag("V"));
  EXPECT_FALSE(none.flag_any_case("V"));
}

// Each dispatch cuts its message's fields into the room the last handler's fields left: the
// fields of one message never show in the next, however many each has.
void read_call_id(str const& body) {
  bus_fields f(body);
  seen().push_back(text_of(f.text("CallID")) + "/" + text_of(f.text("X")) + "/" +
                   std::to_string(f.count()));
}

TEST_F(bus_transport, each_dispatch_reads_only_its_own_fields) {
  srv_handlers.soap_set_dialog_state = read_call_id;
  std::string many;
  for (int i = 0; i < 40; i++) many += "<X>" + std::to_string(i) + "</X>";
  std::vector<std::string> const bodies = {
      "<sns:SetDialogState><CallID>a</CallID>" + many + "</sns:SetDialogState>",
      "<sns:SetDialogState><CallID>b</CallID></sns:SetDialogState>",
      "<sns:SetDialogState><X>1</X></sns:SetDialogState>",
      "<sns:SetDialogState><CallID>d</CallID><X>2</X></sns:SetDialogState>",
  };
  seen().clear();
  for (std::string const& body : bodies) (void)srv_dispatch(str(envelope(body).c_str()));
  EXPECT_EQ(seen(), (std::vector<std::string>{"a/39/41", "b//1", "/1/1", "d/2/2"}));
  srv_handlers.soap_set_dialog_state = nullptr;
}

TEST_F(bus_transport, fields_of_every_form_are_cut_alike) {
  // Plain "<Name>text</Name>" fields beside the forms that take the general reader.
  bus_fields f(
      str("lead<A>1</A><B x='>'>2</B><C>3</D><E>4<!--c--></E><F></F>< G>5</G><H>&lt;6</H>"
          "<I>7</I "
          "><J/><K>8</K>"));
  struct field_case {
    char const* name;
    char const* value;
  } const cases[] = {{"A", "1"}, {"B", "2"},  {"C", "3"}, {"E", "4"}, {"F", ""},
                     {"G", "5"}, {"H", "<6"}, {"I", "7"}, {"J", ""},  {"K", "8"}};
  ASSERT_EQ(f.count(), int(sizeof cases / sizeof cases[0]));
  for (int i = 0; i < f.count(); i++) {
    EXPECT_EQ(text_of(f.name(i)), cases[i].name) << i;
    EXPECT_EQ(text_of(f.value(i)), cases[i].value) << i;
  }
  EXPECT_EQ(text_of(f.attribute("B", "x")), ">");
}

TEST_F(bus_transport, envelopes_of_the_writer_dispatch_as_any_other_envelope_does) {
  // The same bodies in the writer's envelope and behind a declaration, which the writer never
  // puts there: both must dispatch the same messages, or none.
  srv_handlers.soap_set_dialog_state = record<0>;
  srv_handlers.soap_start_dialog = record<1>;
  std::string many;
  for (int i = 0; i < 20; i++)
    many += "<sns:SetDialogState><CallID>" + std::to_string(i) + "</CallID></sns:SetDialogState>";
  std::vector<std::string> const bodies = {
      "",
      "<sns:SetDialogState><CallID>k</CallID></sns:SetDialogState>",
      "<sns:SetDialogState/> text <!-- c --><?p i?><sns:StartDialog><X>1</X></sns:StartDialog>",
      "<sns:SetDialogState><X><![CDATA[</sns:SetDialogState>]]></X></sns:SetDialogState>",
      many,
      "<sns:SetDialogState><CallID>k</CallID></x></y>",
      "<sns:SetDialogState><CallID>k</CallID></sns:SetDialogState></env:Body><sns:StartDialog/>",
      "<sns:SetDialogState><CallID>k</CallID>",
      "<sns:SetDialogState/>trailing text",
      "</sns:StartDialog>",
  };
  // Dispatches the body in the writer's envelope and again behind an XML declaration (which the
  // writer never puts there, so it goes the general way); says whether both reached the same
  // handlers with the same fields, and in `reached` whether any handler was reached.
  auto dispatch_alike = [](std::string const& body, bool& reached) {
    std::string const wrapped = envelope(body);
    seen().clear();
    bool const started = srv_dispatch(str(wrapped.c_str()));
    std::vector<std::string> const fast = seen();
    seen().clear();
    bool const started_again = srv_dispatch(str(("<?xml version=\"1.0\"?>" + wrapped).c_str()));
    EXPECT_EQ(started, started_again) << body;
    EXPECT_EQ(fast, seen()) << body;
    reached = !fast.empty();
    return started == started_again && fast == seen();
  };
  bool reached = false;
  for (auto const& body : bodies) dispatch_alike(body, reached);
  seen().clear();
  srv_dispatch(str(envelope(many).c_str()));
  ASSERT_EQ(seen().size(), 20u);
  EXPECT_EQ(seen()[19], "A:<CallID>19</CallID>");
  // Bodies put together from pieces of markup at random (a fixed sequence, so every run checks
  // the same ones), balanced or not.
  char const* const parts[] = {"<sns:SetDialogState>",
                               "</sns:SetDialogState>",
                               "<X>",
                               "</X>",
                               "a",
                               "<!--c-->",
                               "<![CDATA[<]]>",
                               "<?p?>",
                               "</env:Body>",
                               "<sns:StartDialog/>",
                               " ",
                               "<Y a='>'>",
                               "</Y>",
                               "&lt;",
                               "<",
                               ">",
                               "<sns:StartDialog>",
                               "</sns:StartDialog>"};
  uint32_t seed = 12345;
  int dispatching = 0;  // bodies that reached a handler: the comparison must cover some
  for (int round = 0; round < 3000; round++) {
    std::string body;
    seed = seed * 1103515245u + 12345u;
    int const count = int(seed >> 16) % 9;
    for (int k = 0; k < count; k++) {
      seed = seed * 1103515245u + 12345u;
      body += parts[(seed >> 16) % (sizeof parts / sizeof parts[0])];
    }
    ASSERT_TRUE(dispatch_alike(body, reached));
    if (reached) dispatching++;
  }
  EXPECT_GT(dispatching, 100);
}

TEST_F(bus_transport, local_name_rule) {
  struct name_case {
    char const* name;
    char const* local;
  } const cases[] = {{"env:Body", "Body"}, {"Body", "Body"}, {"::a::b:c", "b"},
                     {"a:", "a:"},         {"", ""},         {"x:y\r\nz", "y"}};
  for (auto const& c : cases) EXPECT_EQ(text_of(xml_local_name(str(c.name))), c.local) << c.name;
}

}  // namespace

namespace {

// Per sender, the sequence numbers in the order the handler saw them.
std::vector<std::vector<int>> order_seen(4);
std::atomic<int> received{0};

void note_order(str const& body) {
  bus_fields f(body);
  str sender = f.text("Call-ID");
  if (f.has("CallID")) sender = f.text("CallID");
  order_seen[size_t(sender.to_int())].push_back(f.text("File").to_int() + f.number("Arg1"));
  received++;
}

int const senders = 4;
int const per_sender = 2000;

void check_order() {
  for (int s = 0; s < senders; s++) {
    ASSERT_EQ(order_seen[size_t(s)].size(), size_t(per_sender)) << s;
    for (int i = 0; i < per_sender; i++) ASSERT_EQ(order_seen[size_t(s)][size_t(i)], i) << s;
  }
}

TEST_F(bus_transport, each_direction_keeps_posting_order_under_concurrent_posts) {
  single_threaded = 0;
  for (auto& v : order_seen) v.clear();
  received = 0;
  ctrl_handlers.ctrl_on_dialog_eof = note_order;
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; s++)
    threads.emplace_back([s] {
      str sender(s, 0);
      for (int i = 0; i < per_sender; i++) srv_send_dialog_eof(sender, str(i, 0));
    });
  // This thread plays the control timer thread: it drains under pbx_mutex while they post.
  while (received < senders * per_sender) {
    pbx_mutex.lock();
    hadrune_soap();
    pbx_mutex.unlock();
    std::this_thread::yield();
  }
  for (auto& t : threads) t.join();
  check_order();
}

TEST_F(bus_transport, server_drain_keeps_posting_order_under_concurrent_posts) {
  single_threaded = 0;
  for (auto& v : order_seen) v.clear();
  received = 0;
  srv_handlers.soap_set_dialog_timeout = note_order;
  srv_drain_gap = [](bool) {};
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; s++)
    threads.emplace_back([s] {
      str sender(s, 0);
      for (int i = 0; i < per_sender; i++) {
        // Posts come from control-half threads holding pbx_mutex.
        mutex_guard hold(pbx_mutex);
        ctrl_send_set_dialog_timeout(sender, str("10"), str(i, 0), str());
      }
    });
  while (received < senders * per_sender) {
    srv_run_mutex.lock();
    morlet_soap();
    srv_run_mutex.unlock();
    std::this_thread::yield();
  }
  for (auto& t : threads) t.join();
  check_order();
}

void note_waiting(str const& body) {
  seen().push_back(text_of(body) + " waiting " + std::to_string(srv_queue_size()));
}

TEST_F(bus_transport, queue_size_counts_only_waiting_envelopes) {
  EXPECT_EQ(srv_queue_size(), 0);
  srv_handlers.soap_reset = note_waiting;
  ctrl_send_reset();
  ctrl_send_reset();
  EXPECT_EQ(srv_queue_size(), 2);
  morlet_soap();
  EXPECT_EQ(seen(), (std::vector<std::string>{" waiting 1", " waiting 0"}));
}

}  // namespace

namespace {

TEST_F(bus_transport, truncated_or_unbalanced_envelopes_dispatch_nothing) {
  srv_handlers.soap_set_dialog_state = record<0>;
  std::string const whole = text_of(soap_envelope(str(
      "<sns:SetDialogState><CallID>k</CallID><StateCode>200</StateCode></sns:SetDialogState>")));
  std::vector<std::string> const broken = {
      whole.substr(0, whole.size() - 20),
      whole.substr(0, whole.find("<StateCode>")),
      envelope_head + "<sns:SetDialogState><CallID>k</CallID><StateCode>" + envelope_tail,
      envelope_head + "<sns:SetDialogState><CallID>k</CallID></x></y>" + envelope_tail,
      whole + "<env:Envelope>",
      whole + "trailing",
  };
  for (auto const& text : broken) {
    seen().clear();
    EXPECT_FALSE(srv_dispatch(str(text.c_str()))) << text;
    EXPECT_TRUE(seen().empty()) << text;
    auto texts = log_texts();
    EXPECT_EQ(texts.back().substr(0, 35), "SOAP: Incomplete envelope, dropped|") << text;
  }
  // White space after the envelope is no harm, nor are declarations and comments before it.
  seen().clear();
  srv_dispatch(str(("<?xml version=\"1.0\"?>\r\n<!-- x -->" + whole + " \r\n\t").c_str()));
  EXPECT_EQ(seen().size(), 1u);
}

}  // namespace

namespace {

void note_end(str const& body) { seen().push_back(text_of(body)); }

TEST_F(bus_transport, a_post_arms_the_drain_only_on_an_empty_queue_and_a_hold_arms_it_at_its_end) {
  ctrl_handlers.ctrl_on_dialog_end = note_end;
  ASSERT_EQ(http_thread_queue.size(), 0);
  srv_send_dialog_end("a");
  srv_send_dialog_end("b");
  EXPECT_EQ(http_thread_queue.size(), 1);
  EXPECT_TRUE(http_thread_queue.run_first());
  EXPECT_EQ(seen().size(), 2u);
  EXPECT_EQ(http_thread_queue.size(), 0);
  // Held: nothing is armed until the outermost release.
  bus_hold_handovers();
  srv_send_dialog_end("c");
  bus_hold_handovers();
  srv_send_dialog_end("d");
  bus_release_handovers();
  EXPECT_EQ(http_thread_queue.size(), 0);
  EXPECT_EQ(ctrl_queue_length(), 2);
  bus_release_handovers();
  EXPECT_EQ(http_thread_queue.size(), 1);
  EXPECT_TRUE(http_thread_queue.run_first());
  EXPECT_EQ(seen(), (std::vector<std::string>{"<Call-ID>a</Call-ID>", "<Call-ID>b</Call-ID>",
                                              "<Call-ID>c</Call-ID>", "<Call-ID>d</Call-ID>"}));
  EXPECT_EQ(http_thread_queue.size(), 0);
}

// A leg's last event posted in a pass of a thread that limits its waits (the SIP socket thread)
// arms nothing: it goes with the next drain that another post arms, in order, or with the one
// its thread arms when its limited wait ran out. Anywhere else it arms the drain as any post.
TEST_F(bus_transport, a_trailing_event_waits_for_the_next_drain_or_the_limit) {
  ctrl_handlers.ctrl_on_dialog_end = note_end;
  ctrl_handlers.ctrl_on_dialog_eof = [](str const& body) { seen().push_back("eof " + text_of(body)); };
  // Runs a pass of a thread that limits its waits, posting `post`, and returns its next wait
  // limit. Each such thread is one of its own: this one must stay a thread that does not.
  auto pass = [](auto post) {
    int limit = 0;
    std::thread limited([&] {
      (void)bus_wait_limit(false);
      bus_hold_handovers();
      post();
      bus_release_handovers();
      limit = bus_wait_limit(false);
    });
    limited.join();
    return limit;
  };
  // The limit such a thread is given between its passes.
  auto limit_after = [](bool limit_reached) {
    int limit = 0;
    std::thread limited([&] { limit = bus_wait_limit(limit_reached); });
    limited.join();
    return limit;
  };
  ASSERT_EQ(http_thread_queue.size(), 0);
  EXPECT_EQ(limit_after(false), -1);
  // Left waiting, then carried by the next post from anywhere.
  EXPECT_EQ(pass([] { srv_send_dialog_end("a"); }), bus_trailing_wait_ms);
  EXPECT_EQ(http_thread_queue.size(), 0);
  EXPECT_EQ(ctrl_queue_length(), 1);
  srv_send_dialog_eof("b", "f");
  EXPECT_EQ(http_thread_queue.size(), 1);
  EXPECT_TRUE(http_thread_queue.run_first());
  EXPECT_EQ(limit_after(false), -1);
  // Left waiting, then handed on when the limited wait ran out.
  EXPECT_EQ(pass([] { srv_send_dialog_end("c"); }), bus_trailing_wait_ms);
  EXPECT_EQ(http_thread_queue.size(), 0);
  EXPECT_EQ(limit_after(true), -1);
  EXPECT_EQ(http_thread_queue.size(), 1);
  EXPECT_TRUE(http_thread_queue.run_first());
  // Another post of the same pass, before or after it, arms the drain for both.
  EXPECT_EQ(pass([] {
              srv_send_dialog_end("d");
              srv_send_dialog_eof("e", "f");
              srv_send_dialog_end("g");
            }),
            -1);
  EXPECT_EQ(http_thread_queue.size(), 1);
  EXPECT_TRUE(http_thread_queue.run_first());
  // A drain that runs meanwhile takes it with the rest: nothing is left to hand on.
  EXPECT_EQ(pass([] { srv_send_dialog_end("h"); }), bus_trailing_wait_ms);
  hadrune_soap();
  EXPECT_EQ(limit_after(false), -1);
  EXPECT_EQ(limit_after(true), -1);
  EXPECT_EQ(http_thread_queue.size(), 0);
  // Posted outside a pass of the limited thread, it arms the drain at once.
  srv_send_dialog_end("i");
  EXPECT_EQ(http_thread_queue.size(), 1);
  EXPECT_TRUE(http_thread_queue.run_first());
  EXPECT_EQ(seen(), (std::vector<std::string>{
                        "<Call-ID>a</Call-ID>", "eof <Call-ID>b</Call-ID><File>f</File>",
                        "<Call-ID>c</Call-ID>", "<Call-ID>d</Call-ID>",
                        "eof <Call-ID>e</Call-ID><File>f</File>", "<Call-ID>g</Call-ID>",
                        "<Call-ID>h</Call-ID>", "<Call-ID>i</Call-ID>"}));
  EXPECT_EQ(ctrl_queue_length(), 0);
}

// What the handler of a call set-up posts is armed before the pause that follows it, even when
// the drain runs inside a held pass of the SIP thread.
std::vector<int> armed_in_gap;

void start_posts_event(str const&) { srv_send_dialog_end("started"); }

void gap_notes_armed(bool started_dialog) {
  if (started_dialog) armed_in_gap.push_back(http_thread_queue.size());
}

TEST_F(bus_transport, events_of_a_call_set_up_do_not_wait_for_the_pause) {
  armed_in_gap.clear();
  srv_handlers.soap_start_dialog = start_posts_event;
  srv_drain_gap = gap_notes_armed;
  ctrl_send_start_dialog_media("k", "ip:239.1.1.1:5000");
  bus_hold_handovers();
  srv_run_mutex.lock();
  morlet_soap();
  srv_run_mutex.unlock();
  EXPECT_EQ(armed_in_gap, std::vector<int>{1});
  bus_release_handovers();
  EXPECT_EQ(take_ctrl_queue().size(), 1u);
}

// Posts from several threads, in bursts held as the SIP thread holds its passes, each reach a
// drain served by a real timer thread that sleeps whenever its queue is empty. A lost wake-up
// leaves envelopes waiting while the serving thread sleeps (up to an hour): the bounded wait
// below then fails.
template <class post_fn>
void bursts_reach_a_sleeping_drain(timeout_queue& queue, mutex& half_lock, post_fn post) {
  for (auto& v : order_seen) v.clear();
  received = 0;
  semaphore wake;
  std::atomic<bool> stop{false};
  std::thread server([&] {
    half_lock.lock();
    queue.serve_until(wake, &half_lock, stop);
    half_lock.unlock();
  });
  std::vector<std::thread> threads;
  for (int s = 0; s < senders; s++)
    threads.emplace_back([s, &post] {
      str sender(s, 0);
      int i = 0;
      for (int burst = 0; i < per_sender; burst++) {
        bool hold = burst % 3 != 0;
        if (hold) bus_hold_handovers();
        for (int k = 0; k <= burst % 4 && i < per_sender; k++, i++) post(sender, i);
        if (hold) bus_release_handovers();
        if (burst % 7 == 0) std::this_thread::yield();
      }
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 20000 && received < senders * per_sender; i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(received.load(), senders * per_sender);
  stop = true;
  wake.post();
  server.join();
  check_order();
}

TEST_F(bus_transport, held_bursts_reach_a_sleeping_control_drain) {
  single_threaded = 0;
  ctrl_handlers.ctrl_on_dialog_eof = note_order;
  bursts_reach_a_sleeping_drain(http_thread_queue, pbx_mutex, [](str const& sender, int i) {
    srv_send_dialog_eof(sender, str(i, 0));
  });
}

TEST_F(bus_transport, held_bursts_reach_a_sleeping_server_drain) {
  single_threaded = 0;
  srv_handlers.soap_set_dialog_timeout = note_order;
  srv_drain_gap = [](bool) {};
  bursts_reach_a_sleeping_drain(sip_thread_queue, srv_run_mutex, [](str const& sender, int i) {
    mutex_guard hold(pbx_mutex);
    ctrl_send_set_dialog_timeout(sender, str("10"), str(i, 0), str());
  });
}

}  // namespace
