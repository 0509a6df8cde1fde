// The call record's cdr row: columns and whole seconds, no row without a start time, the expiry
// of old rows, and the keep setting's units.
#include <gtest/gtest.h>

#include "core/setting_values.h"
#include "core/time_value.h"
#include "records/cdr_writer.h"
#include "store/schema.h"
#include "tests/store/admin_fixture.h"

namespace {

using store_test::s;
using store_test::text_of;

// The times 2499 and 2500 ms lie on either side of the half second, so the rounding shows: 2 and 3
// seconds. An empty start makes a record that write_cdr refuses.
std::vector<str> record(std::string const& start) {
  std::vector<str> v(25);
  v[0] = s("c#1");
  v[1] = s("attendant");
  v[2] = s("1");
  v[4] = s("<sip:100@localhost>");
  v[5] = s("<sip:101@localhost>");
  v[6] = s(start);
  v[8] = s("2499");
  v[9] = s("2500");
  v[11] = s("1");
  v[12] = s("2");
  v[24] = s("udp:127.0.0.1:5060");
  return v;
}

// Keeps rows for a week in each test. The setting is cleared afterwards because it is global.
class cdr_writer : public store_test::admin_store {
protected:
  void SetUp() override {
    admin_store::SetUp();
    store_setting(setting::cdr_keep, s("7d"));
  }
  void TearDown() override {
    store_setting(setting::cdr_keep, str());
    admin_store::TearDown();
  }
};

TEST_F(cdr_writer, row_holds_the_record_in_whole_seconds) {
  std::string now = std::to_string(now_seconds());
  int row = write_cdr(record(now));
  ASSERT_NE(row, 0);
  EXPECT_EQ(text_of(cdr.get(row, s("y"))), "attendant");
  EXPECT_EQ(text_of(cdr.get(row, s("ts"))), now);
  // A time the record does not have stays empty in the row and does not become 0.
  EXPECT_EQ(text_of(cdr.get(row, s("dw"))), "");
  EXPECT_EQ(text_of(cdr.get(row, s("dr"))), "2");
  EXPECT_EQ(text_of(cdr.get(row, s("dt"))), "3");
  EXPECT_EQ(text_of(cdr.get(row, s("fu"))), "1");
  EXPECT_EQ(text_of(cdr.get(row, s("tu"))), "2");
  EXPECT_EQ(text_of(cdr.get(row, s("src"))), "udp:127.0.0.1:5060");
  // Without a start time the result is 0 and the table does not grow.
  EXPECT_EQ(write_cdr(record("")), 0);
  EXPECT_EQ(cdr.size(), 1);
}

TEST_F(cdr_writer, old_rows_go_25_at_a_time) {
  // Eight days is one more than the keep time, so all these rows are due.
  std::string old = std::to_string(now_seconds() - 8 * 86400);
  // The rows are put into the table directly. Written through write_cdr, each one would already
  // clear old rows.
  for (int i = 0; i < 30; i++) cdr.set(cdr.new_row(false), s("ts"), s(old));
  int row = write_cdr(record(std::to_string(now_seconds())));
  EXPECT_NE(row, 0);
  // One record removes at most 25 old rows, so 5 of 30 stay beside the new one. The next record
  // removes those 5, and the two new rows remain.
  EXPECT_EQ(cdr.size(), 30 - 25 + 1);
  (void)write_cdr(record(std::to_string(now_seconds())));
  EXPECT_EQ(cdr.size(), 2);
}

// A change of cdr_keep between two records counts for the second: a typing error keeps the
// default week, rows older than a shortened time go, and "0" keeps no row.
TEST_F(cdr_writer, keep_setting_changed_between_records_counts) {
  std::string now = std::to_string(now_seconds());
  std::string hour_ago = std::to_string(now_seconds() - 3600);
  EXPECT_NE(write_cdr(record(hour_ago)), 0);
  store_setting(setting::cdr_keep, s("7x"));
  // If the unreadable "7x" counted as 0, this record would get no row. It counts as a week, and
  // the row of an hour ago stays too.
  EXPECT_NE(write_cdr(record(now)), 0);
  EXPECT_EQ(cdr.size(), 2);
  store_setting(setting::cdr_keep, s("30m"));
  // Thirty minutes are 1800 seconds, less than the age of the first row. It goes, this row comes,
  // and the count is 2 again.
  EXPECT_NE(write_cdr(record(now)), 0);
  EXPECT_EQ(cdr.size(), 2);  // the record of an hour ago went
  store_setting(setting::cdr_keep, s("0"));
  EXPECT_EQ(write_cdr(record(now)), 0);
  store_setting(setting::cdr_keep, s("7d"));
  // Counted again here, so the check does not depend on how many rows the step with "0" left.
  int before = cdr.size();
  EXPECT_NE(write_cdr(record(hour_ago)), 0);
  EXPECT_EQ(cdr.size(), before + 1);
}

TEST(cdr_keep, parse_keep_duration) {
  // Blanks and the case of the unit do not matter, and a number without a unit is seconds. An
  // empty text is 0, not the default, and a negative number is passed through. Unreadable text, a
  // fraction or a far too large count gives the default week.
  struct case_ {
    char const* text;
    int64_t seconds;
  } const cases[] = {{"7d", 7 * 86400},  {"7d ", 7 * 86400}, {"7D", 7 * 86400}, {"90m", 5400},
                     {"3600", 3600},      {"12h", 12 * 3600}, {"45s", 45},       {" 2 h\r\n", 7200},
                     {"0", 0},            {"", 0},            {" \t", 0},        {"-5", -5},
                     {"x", 7 * 86400},    {"7q", 7 * 86400},  {"d", 7 * 86400},  {"1.5d", 7 * 86400},
                     {"99999999999d", 7 * 86400}};
  for (auto const& c : cases) EXPECT_EQ(parse_keep_duration(s(c.text)), c.seconds) << c.text;
}

// Talk time decides the counter, also for the record refused for its missing start time.
TEST_F(cdr_writer, counts_answered_and_unanswered_calls) {
  // 400 ms would round to 0 seconds but still count as answered, because it is the presence of a
  // talk time that decides. The last two cases store no row and are counted all the same.
  struct case_ {
    char const* talk;
    char const* start;
    int answered, unanswered;
    bool stored;
  } const cases[] = {{"400", "now", 1, 0, true},
                     {"", "now", 0, 1, true},
                     {"2500", "", 1, 0, false},
                     {"", "", 0, 1, false}};
  for (auto const& c : cases) {
    // The counters run on for the whole process, so only their change is compared.
    int32_t answered = answered_call_count, unanswered = unanswered_call_count;
    std::vector<str> v = record(std::string(c.start) == "now" ? std::to_string(now_seconds()) : "");
    v[9] = s(c.talk);
    int size = cdr.size();
    EXPECT_EQ(write_cdr(v) != 0, c.stored) << c.talk << "/" << c.start;
    EXPECT_EQ(cdr.size(), size + (c.stored ? 1 : 0));
    EXPECT_EQ(answered_call_count - answered, c.answered) << c.talk << "/" << c.start;
    EXPECT_EQ(unanswered_call_count - unanswered, c.unanswered) << c.talk << "/" << c.start;
  }
}

// The delivered record: the charged number is passed on and the durations are seconds.
TEST_F(cdr_writer, delivered_record_has_charged_number_and_seconds) {
  std::vector<str> v = record(std::to_string(now_seconds()));
  v[7] = s("1500");
  v[10] = s("1499");
  v[16] = s("3");
  v[17] = s("+4930123");
  v[18] = s("0.12");
  v[21] = s("rw");
  std::vector<str> sent = cdr_record_for_delivery(v);
  ASSERT_EQ(sent.size(), 23u);
  // The delivered record has its own column order. The times 1500, 2499, 2500 and 1499 ms arrive
  // as 2, 2, 3 and 1 seconds in columns 14 to 17. The values "0.12" and "rw" are not passed on.
  // The null marks the start time, which is compared with the input after the loop.
  char const* const expected[23] = {"c#1", "attendant", "1", "", "<sip:100@localhost>",
                                    "<sip:101@localhost>", "1", "2", "", "", "", "3", "+4930123",
                                    nullptr, "2", "2", "3", "1", "", "", "", "", "udp:127.0.0.1:5060"};
  for (int i = 0; i < 23; i++) {
    if (expected[i] == nullptr) continue;
    EXPECT_EQ(text_of(sent[i]), expected[i]) << i;
  }
  EXPECT_EQ(sent[13], v[6]);
}

}  // namespace
