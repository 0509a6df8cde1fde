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
  EXPECT_EQ(text_of(cdr.get(row, s("dw"))), "");
  EXPECT_EQ(text_of(cdr.get(row, s("dr"))), "2");
  EXPECT_EQ(text_of(cdr.get(row, s("dt"))), "3");
  EXPECT_EQ(text_of(cdr.get(row, s("fu"))), "1");
  EXPECT_EQ(text_of(cdr.get(row, s("tu"))), "2");
  EXPECT_EQ(text_of(cdr.get(row, s("src"))), "udp:127.0.0.1:5060");
  EXPECT_EQ(write_cdr(record("")), 0);
  EXPECT_EQ(cdr.size(), 1);
}

TEST_F(cdr_writer, old_rows_go_25_at_a_time) {
  std::string old = std::to_string(now_seconds() - 8 * 86400);
  for (int i = 0; i < 30; i++) cdr.set(cdr.new_row(false), s("ts"), s(old));
  int row = write_cdr(record(std::to_string(now_seconds())));
  EXPECT_NE(row, 0);
  EXPECT_EQ(cdr.size(), 30 - 25 + 1);
  (void)write_cdr(record(std::to_string(now_seconds())));
  EXPECT_EQ(cdr.size(), 2);
}

TEST(cdr_keep, units) {
  struct case_ {
    char const* text;
    int64_t seconds;
  } const cases[] = {{"7d", 7 * 86400}, {"7", 7 * 86400}, {"12h", 12 * 3600}, {"30m", 1800},
                     {"45s", 45},       {"0", 0},          {"", 0},            {"x", 0}};
  for (auto const& c : cases) EXPECT_EQ(cdr_keep_seconds(s(c.text)), c.seconds) << c.text;
}

}  // namespace
