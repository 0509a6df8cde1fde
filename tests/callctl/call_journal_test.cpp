// The journal of connected calls: a call that talks leaves its record in calls.journal until
// the record is written; what a crash leaves there becomes the call's record at the next start,
// with the outcome "restart" and the talk time up to the journal's last heartbeat.
#include "callctl/call_journal.h"

#include <gtest/gtest.h>

#include "callctl/call_applications.h"
#include "callctl/call_rows.h"
#include "callctl/call_timing.h"
#include "core/time_value.h"
#include "tests/callctl/callctl_fixture.h"

using namespace callctl_test;

namespace {

std::vector<std::vector<std::string>>& records() {
  static std::vector<std::vector<std::string>> r;
  return r;
}
void keep_record(std::vector<str> const& v) {
  std::vector<std::string> out;
  for (str const& s : v) out.push_back(text_of(s));
  records().push_back(out);
}

class call_journal : public callctl_bus {
protected:
  void SetUp() override {
    callctl_bus::SetUp();
    records().clear();
    call_apps.write_cdr = keep_record;
    close_call_journal();
    ASSERT_TRUE(open_call_journal(s("calls.journal")));
  }
  void TearDown() override {
    close_call_journal();
    call_apps.write_cdr = nullptr;
    callctl_bus::TearDown();
  }
  // A connected call from 40 to 41 that is talking.
  int talking_call(char const* id) {
    int call = create_call_row(s(id), s("<sip:40@a.example>;tag=f1"), s("<sip:41@a.example>"),
                               false, str());
    int leg = create_call_row(s((std::string(id) + "l").c_str()), s("<sip:40@a.example>;tag=f1"),
                              s("<sip:41@a.example>"), false, s(id));
    for (int r : {call, leg}) calls.set(r, s("domain"), str(a, 0));
    calls.set(call, s("extension"), str(alice, 0));
    calls.set(leg, s("extension"), str(bob, 0));
    // Tabs and line ends in a value cannot break the journal's fields.
    calls.set(call, s("cmc"), s("a\tb%c\r\nd"));
    set_call_phase(call, s("dr"));
    set_call_phase(call, s("dt"));
    return call;
  }
};

TEST_F(call_journal, a_call_is_journalled_while_it_talks) {
  mutex_guard hold(pbx_mutex);
  int const call = talking_call("j1#1");
  EXPECT_EQ(journalled_calls(), 1);
  set_call_phase(call, str());
  EXPECT_EQ(journalled_calls(), 0);
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0][21], "");  // an ordinary end
}

// After a crash the next process writes the record of every call the journal holds: the
// parties as they stood, the talk time up to the heartbeat, the outcome "restart".
TEST_F(call_journal, calls_cut_by_a_crash_get_their_records_at_the_next_start) {
  {
    mutex_guard hold(pbx_mutex);
    int const one = talking_call("j2#1");
    (void)talking_call("j3#1");
    int const ended = talking_call("j4#1");
    set_call_phase(ended, str());
    (void)one;
  }
  records().clear();
  // The process dies: nothing is released. Its successor opens the file.
  close_call_journal();
  ASSERT_TRUE(open_call_journal(s("calls.journal")));
  std::vector<int> extensions;
  {
    mutex_guard hold(pbx_mutex);
    calls.clear();
    EXPECT_EQ(write_records_of_cut_calls(&extensions), 2);
    EXPECT_EQ(write_records_of_cut_calls(), 0);  // once only
  }
  ASSERT_EQ(records().size(), 2u);
  std::set<std::string> ids;
  for (auto const& r : records()) {
    ids.insert(r[0]);
    EXPECT_EQ(r[4], "<sip:40@a.example>;tag=f1");
    EXPECT_EQ(r[5], "<sip:41@a.example>");
    EXPECT_EQ(r[11], std::to_string(alice));
    EXPECT_EQ(r[12], std::to_string(bob));
    EXPECT_EQ(r[21], "restart");
    EXPECT_EQ(r[22], "a\tb%c\r\nd");
    EXPECT_FALSE(r[6].empty());
    EXPECT_FALSE(r[9].empty());
  }
  EXPECT_EQ(ids, (std::set<std::string>{"j2#1", "j3#1"}));
  EXPECT_EQ(extensions.size(), 4u);
}

std::vector<int>& kept_slots() {
  static std::vector<int> v;
  return v;
}
// A record writer that never gets to write (the process dies first).
void writer_never_done(std::vector<str> const& v, int slot) {
  keep_record(v);
  kept_slots().push_back(slot);
}
// A record writer that writes at once.
void writer_done(std::vector<str> const& v, int slot) {
  keep_record(v);
  journal_record_written(slot);
}

// A call that ended normally hands its record to the writer; until the writer has written it,
// the journal holds it. A crash before that loses nothing: the next start writes the record as
// it was, not as a call cut by the restart.
TEST_F(call_journal, a_record_waiting_for_the_writer_survives_a_crash) {
  kept_slots().clear();
  call_apps.write_cdr_kept = writer_never_done;
  {
    mutex_guard hold(pbx_mutex);
    int const call = talking_call("w1#1");
    calls.set(call, s("cdrstat"), s("busy-here"));
    set_call_phase(call, str());
    EXPECT_EQ(journalled_calls(), 0);
  }
  ASSERT_EQ(records().size(), 1u);
  ASSERT_EQ(kept_slots().size(), 1u);
  EXPECT_GE(kept_slots()[0], 0);
  std::vector<std::string> const handed = records()[0];
  records().clear();
  close_call_journal();
  ASSERT_TRUE(open_call_journal(s("calls.journal")));
  call_apps.write_cdr_kept = writer_done;
  {
    mutex_guard hold(pbx_mutex);
    EXPECT_EQ(write_records_of_cut_calls(), 1);
  }
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0], handed);
  EXPECT_EQ(records()[0][21], "busy-here");
  // Written now: nothing is left for a start after this one.
  close_call_journal();
  ASSERT_TRUE(open_call_journal(s("calls.journal")));
  {
    mutex_guard hold(pbx_mutex);
    EXPECT_EQ(write_records_of_cut_calls(), 0);
  }
  call_apps.write_cdr_kept = nullptr;
}

// The talk time is counted to the last heartbeat, in whole seconds, on top of what the call
// had talked before this period; a record that is not one of ours is refused.
TEST(cut_call_record, talk_time_runs_to_the_heartbeat) {
  std::string values;
  for (int i = 0; i < 25; i++) values += "\t" + std::string(i == 9 ? "1500" : "v");
  ms_timestamp const since(1700000000000ULL);
  str const text = str(("C1\t" + text_of(since.to_text()) + values).c_str());
  std::vector<str> v;
  ASSERT_TRUE(cut_call_record(text, int64_t(since.value) + 61999, v));
  ASSERT_EQ(v.size(), 25u);
  EXPECT_EQ(text_of(v[9]), "62500");  // 1.5 s before, 61 whole seconds since
  EXPECT_EQ(text_of(v[21]), "restart");
  ASSERT_TRUE(cut_call_record(text, 0, v));  // no heartbeat known: what was talked before
  EXPECT_EQ(text_of(v[9]), "1500");
  EXPECT_FALSE(cut_call_record(s("C1\tnothing"), 0, v));
  EXPECT_FALSE(cut_call_record(str(("X9\t" + text_of(since.to_text()) + values).c_str()), 0, v));
}

}  // namespace
