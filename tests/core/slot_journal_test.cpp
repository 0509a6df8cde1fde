#include "core/slot_journal.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/time_value.h"
#include "support/test_support.h"

namespace {

std::string text_of(str const& s) { return std::string(s.data(), size_t(s.length())); }

std::vector<std::string> left_texts(slot_journal const& j) {
  std::vector<std::string> out;
  for (auto const& r : j.left_records()) out.push_back(text_of(r.text));
  return out;
}

class slot_journal_test : public ::testing::Test {
protected:
  void SetUp() override { file = test_support::scratch_dir("slot_journal") + "/test.journal"; }
  std::string file;
};

// What a process killed with SIGKILL wrote is what the next one reads: the records it had not
// released, and its heartbeat. No buffer of the dead process is needed.
TEST_F(slot_journal_test, records_of_a_killed_process_are_read_back) {
  pid_t const child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    slot_journal j;
    if (!j.open(str(file.c_str()), 8, 128)) ::_exit(3);
    int const a = j.put(str("first call"));
    (void)j.put(str("second call"));
    int const c = j.put(str("third call"));
    j.release(a);
    (void)c;
    j.beat(1234567);
    ::kill(::getpid(), SIGKILL);
    ::_exit(4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  slot_journal j;
  ASSERT_TRUE(j.open(str(file.c_str()), 8, 128));
  EXPECT_EQ(left_texts(j), (std::vector<std::string>{"second call", "third call"}));
  EXPECT_EQ(j.left_heartbeat_ms(), 1234567);
  EXPECT_EQ(j.used(), 2);
  // New records take other slots while the left ones wait for their recovery.
  int const d = j.put(str("new call"));
  EXPECT_GE(d, 0);
  for (auto const& r : j.left_records()) EXPECT_NE(r.slot, d);
  j.release_left();
  EXPECT_EQ(j.used(), 1);
  j.close();
  slot_journal again;
  ASSERT_TRUE(again.open(str(file.c_str()), 8, 128));
  EXPECT_EQ(left_texts(again), (std::vector<std::string>{"new call"}));
}

// A record is marked used only once it is complete: a slot whose mark is not set holds no
// record however much of it was written, and a mark over a length that cannot be is ignored.
TEST_F(slot_journal_test, a_half_written_slot_is_no_record) {
  {
    slot_journal j;
    ASSERT_TRUE(j.open(str(file.c_str()), 4, 128));
    (void)j.put(str("kept"));
  }
  // Slot 1 (the second, after the header) gets a record's bytes but no mark; slot 2 a mark with
  // a length past its end.
  std::string bytes = test_support::read_file(file);
  ASSERT_EQ(bytes.size(), 5u * 128u);
  std::string const body = "torn record";
  bytes.replace(2 * 128 + 8, body.size(), body);
  bytes[2 * 128 + 4] = char(body.size());
  bytes[3 * 128] = 1;
  bytes[3 * 128 + 4] = char(200);
  test_support::write_file(file, bytes);
  slot_journal j;
  ASSERT_TRUE(j.open(str(file.c_str()), 4, 128));
  EXPECT_EQ(left_texts(j), (std::vector<std::string>{"kept"}));
  EXPECT_EQ(j.used(), 1);
}

// Records too long for a slot, and a full journal, are refused; a file of another layout (an
// older size) is laid out anew with its records carried over.
TEST_F(slot_journal_test, limits_and_a_new_layout) {
  {
    slot_journal j;
    ASSERT_TRUE(j.open(str(file.c_str()), 2, 128));
    EXPECT_EQ(j.put(str(std::string(121, 'x').c_str())), -1);
    EXPECT_GE(j.put(str(std::string(120, 'y').c_str())), 0);
    EXPECT_GE(j.put(str("two")), 0);
    EXPECT_EQ(j.put(str("three")), -1);
  }
  slot_journal j;
  ASSERT_TRUE(j.open(str(file.c_str()), 16, 256));
  EXPECT_EQ(left_texts(j), (std::vector<std::string>{std::string(120, 'y'), "two"}));
  EXPECT_EQ(test_support::read_file(file).size(), 17u * 256u);
  // Garbage is no journal: it is laid out anew and holds nothing.
  j.close();
  test_support::write_file(file, std::string(4000, 'g'));
  ASSERT_TRUE(j.open(str(file.c_str()), 4, 128));
  EXPECT_TRUE(j.left_records().empty());
}

}  // namespace
