/*
 * Checks the text of statistics_dump, which has one "label: value" line per container, each ended
 * by CRLF. The first test fixes the complete order of labels when no optional size source is
 * registered. The others register sources, add table rows or start a timer and look for the
 * changed lines. The hooks in container_size_sources are shared by all tests, so the fixture
 * clears them after each one.
 */
#include "system/statistics_dump.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/timer.h"
#include "store/schema.h"
#include "store/settings.h"

namespace {

std::string text(str s) { return std::string(s.data(), size_t(s.length())); }

// Collects the part of each line before its first colon, so "hunts: idx=1 size=0" yields "hunts".
// A line without a colon is kept whole, and text after the last CRLF is ignored.
std::vector<std::string> labels_of(std::string const& dump) {
  std::vector<std::string> labels;
  size_t start = 0;
  while (start < dump.size()) {
    size_t end = dump.find("\r\n", start);
    if (end == std::string::npos) break;
    std::string line = dump.substr(start, end - start);
    labels.push_back(line.substr(0, line.find(':')));
    start = end + 2;
  }
  return labels;
}

class statistics_dump_test : public ::testing::Test {
protected:
  void SetUp() override {
    load_settings();
    load_database();
  }
  void TearDown() override {
    // A source left behind would add its line to the dump of the next test and break the fixed
    // order expected there.
    for (auto& source : container_size_sources) source = nullptr;
  }
};

int seven() { return 7; }
int three() { return 3; }

// The labels call_port_index, pnp_entries and sessions are absent from this list because their
// sources are null here; the next test shows where they appear.
TEST_F(statistics_dump_test, lines_in_fixed_order_with_only_existing_containers) {
  std::string dump = text(statistics_dump());
  std::vector<std::string> expected = {"ip_adr_cache",
                                       "log_entries",
                                       "srv_queue",
                                       "tls_sessions",
                                       "ctrl_queue",
                                       "ctrl_queue_dropped",
                                       "web_requests",
                                       "web_responses",
                                       "sip_thread_queue",
                                       "rtp_thread_queue",
                                       "http_thread_queue",
                                       "callback_objects",
                                       "timeout_objects",
                                       "cdr_writer_waiting",
                                       "cdr_writer_written",
                                       "cdr_writer_batches",
                                       "domains",
                                       "domain_alias",
                                       "users",
                                       "user_alias",
                                       "extensions",
                                       "attendants",
                                       "auto_callbacks",
                                       "callingcards",
                                       "hunts",
                                       "hoots",
                                       "srvflags",
                                       "ivrnodes",
                                       "acds",
                                       "conferences",
                                       "schedules",
                                       "wipers",
                                       "registrations",
                                       "regidx",
                                       "dial_plan",
                                       "dial_plan_entry",
                                       "calls",
                                       "cdr",
                                       "messages",
                                       "adrbook",
                                       "trunks",
                                       "colines",
                                       "lamps",
                                       "mohs",
                                       "button_lists",
                                       "buttons",
                                       "pnp_parms",
                                       "str_memory",
                                       "str_blocks"};
  EXPECT_EQ(labels_of(dump), expected);
  // An empty table shows idx=1, one past the last row used. The CRLF in front ties the match to
  // the start of a line, so a longer label ending in "hunts" cannot satisfy it.
  EXPECT_NE(dump.find("\r\nhunts: idx=1 size=0\r\n"), std::string::npos) << dump;
}

TEST_F(statistics_dump_test, registered_counters_take_their_place) {
  container_size_sources[size_call_port_index] = seven;
  container_size_sources[size_sessions] = three;
  container_size_sources[size_pnp_entries] = seven;
  std::string dump = text(statistics_dump());
  // With a start position of 0, rfind can match only at the very beginning, which makes this a
  // prefix test: call_port_index must be the first line.
  EXPECT_EQ(dump.rfind("call_port_index: 7\r\nip_adr_cache: ", 0), 0u) << dump;
  EXPECT_NE(
      dump.find("\r\npnp_entries: 7\r\nctrl_queue: 0\r\nctrl_queue_dropped: 0\r\nsessions: 3\r\n"),
      std::string::npos)
      << dump;
  // The count function returns what the registered source reports, and the one without a source
  // set here returns 0.
  EXPECT_EQ(pnp_entries_count(), 7);
  EXPECT_EQ(pnp_ua_count(), 0);
}

TEST_F(statistics_dump_test, tables_and_timers_show_their_sizes) {
  int row = hunts.new_row(false);
  hunts.new_row(false);
  timeout t;
  // The timer is an hour away, so it cannot fire during the test and stays counted in its queue
  // until it is cancelled.
  t.start_in(http_thread_queue, rtimestamp::from_seconds(3600), callback());
  std::string dump = text(statistics_dump());
  // The second row gets the number row + 1, and idx is one past it. If the first row is 1, the
  // line reads idx=3 size=2.
  EXPECT_NE(dump.find("\r\nhunts: idx=" + std::to_string(row + 2) + " size=2\r\n"),
            std::string::npos)
      << dump;
  EXPECT_NE(dump.find("\r\nhttp_thread_queue: 1\r\n"), std::string::npos) << dump;
  // Cancelling has to lower the queue's count at once, and it also takes the timer out of the
  // queue before t goes out of scope.
  t.cancel();
  EXPECT_NE(text(statistics_dump()).find("\r\nhttp_thread_queue: 0\r\n"), std::string::npos);
  // TearDown resets only the size hooks, so the rows are removed here.
  hunts.clear();
}

}  // namespace
