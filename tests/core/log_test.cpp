/*
 * Checks the log from the gate that admits a message to the lines that reach a file, standard
 * error or a syslog socket. log_message adds to the list in memory at once, but its line goes out
 * only when the test calls log_write_pending, so files can be read right after that call. The
 * settings, the list and the repeat chain belong to the whole process, which is why the fixture
 * resets them. The midnight test starts this same program again under a faked clock.
 */
#include "core/log.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

std::string text_of(str const& s) { return std::string(s.data(), size_t(s.length())); }

struct kept {
  int level;
  std::string text;
  std::string extra;
  bool operator==(kept const& o) const {
    return level == o.level && text == o.text && extra == o.extra;
  }
};

std::vector<kept> entries() {
  std::vector<kept> out;
  log_mutex.lock();
  for (log_entry const& e : log_entries)
    out.push_back({e.level, text_of(e.text), text_of(e.extra)});
  log_mutex.unlock();
  return out;
}

// Every test starts with an open gate, level 5, all categories on, no file, an empty list and
// a repeat chain broken by a unique message.
class log_test : public ::testing::Test {
protected:
  // The order counts here: the file name is emptied before pending lines are written, so leftovers
  // of an earlier test land in no file, and log_close comes last to empty the list, the reset
  // message included.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    set_log_up(true);
    set_log_level(5);
    for (int c = 0; c < log_category_count; c++) set_log_category(c, true);
    set_log_entries_limit(100);
    set_log_file_name(str());
    static int serial = 0;
    // The number grows over the whole run. With a fixed text, two resets in a row would be joined
    // as repeats and a later summary could turn up in a test's list.
    log_message(log_general, 0, str(("reset " + std::to_string(++serial)).c_str()));
    log_write_pending();
    log_close();
  }
};

// A level passes when it is not above the set one: 5 and -3 pass at level 5, 6 does not.
// Categories 20 and -1 pass as if switched on, yet 20 is still refused at level 6.
TEST_F(log_test, gate_by_up_category_and_level) {
  EXPECT_TRUE(log_enabled(log_general, 5));
  EXPECT_FALSE(log_enabled(log_general, 6));
  EXPECT_TRUE(log_enabled(log_general, -3));
  set_log_category(log_app, false);
  EXPECT_FALSE(log_enabled(log_app, 0));
  EXPECT_TRUE(log_enabled(log_category(20), 0));
  EXPECT_TRUE(log_enabled(log_category(-1), 5));
  EXPECT_FALSE(log_enabled(log_category(20), 6));
  set_log_category(99, false);  // ignored
  set_log_up(false);
  EXPECT_FALSE(log_enabled(log_general, 0));
}

// Category and level differ between these calls, so neither decides what a repeat is. The count of
// 3 includes the first A, and the summary has level 2, as the third call had.
TEST_F(log_test, repeats_collapse_into_a_summary_before_the_next_message) {
  log_message(log_sip, 3, str("A"));
  log_message(log_media, 4, str("A"));
  log_message(log_sip, 2, str("A"));
  EXPECT_EQ(entries().size(), 1u);  // a final run is not reported yet
  log_message(log_sip, 3, str("B"));
  std::vector<kept> want = {{3, "A", ""}, {2, "Last message repeated 3 times", ""}, {3, "B", ""}};
  EXPECT_EQ(entries(), want);
}

// Extra y starts a new run, so the summary counts 2, both of them y, and leaves x out.
TEST_F(log_test, different_extras_are_different_messages) {
  log_message(log_sip, 3, str("A"), str("x"));
  log_message(log_sip, 3, str("A"), str("y"));
  log_message(log_sip, 3, str("A"), str("y"));
  log_message(log_sip, 3, str("C"));
  std::vector<kept> want = {
      {3, "A", "x"}, {3, "A", "y"}, {3, "Last message repeated 2 times", ""}, {3, "C", ""}};
  EXPECT_EQ(entries(), want);
}

// When the list is full the oldest entry goes first: limit 2 with m0, m1 and m2 keeps m1 and m2,
// and limit 100 with 105 messages keeps m5 to m104. Limit 0 keeps nothing and -1 sets no bound.
TEST_F(log_test, entry_list_is_bounded) {
  struct {
    int limit;
    int messages;
    size_t kept;
  } const cases[] = {{2, 3, 2}, {0, 5, 0}, {100, 105, 100}, {-1, 300, 300}};
  for (auto const& c : cases) {
    log_close();
    set_log_entries_limit(c.limit);
    for (int i = 0; i < c.messages; i++)
      log_message(log_general, 1, str(("m" + std::to_string(i)).c_str()));
    std::vector<kept> got = entries();
    ASSERT_EQ(got.size(), c.kept) << c.limit;
    if (c.kept > 0) {
      EXPECT_EQ(got.back().text, "m" + std::to_string(c.messages - 1));
      EXPECT_EQ(got.front().text, "m" + std::to_string(c.messages - int(c.kept)));
    }
    EXPECT_EQ(log_entries_count(), int32_t(c.kept));
  }
}

// The stamp has fixed width with leading zeros, so 9:05:03 becomes 090503. An extra follows on a
// new line with its own CR LF kept, and an empty extra adds no line. In a file name only the first
// $ becomes the date.
TEST_F(log_test, line_format) {
  calendar_time t{2026, 12, 10, 9, 5, 3, 0};
  int64_t seconds = utc_seconds(t);
  EXPECT_EQ(text_of(log_format_line(5, str("SIP: hello"), str(), seconds)),
            "[5] 20261210090503: SIP: hello");
  EXPECT_EQ(text_of(log_format_line(-2, str("x"), str("body\r\nline"), seconds)),
            "[-2] 20261210090503: x\nbody\r\nline");
  EXPECT_EQ(text_of(log_file_name_for(str("log/events-$.txt"), seconds)),
            "log/events-2026-12-10.txt");
  EXPECT_EQ(text_of(log_file_name_for(str("a$b$c"), seconds)), "a2026-12-10b$c");
  EXPECT_EQ(text_of(log_file_name_for(str("plain.log"), seconds)), "plain.log");
}

// A '%' in a text is data, in the list, the file and standard error alike.
TEST_F(log_test, percent_in_text_is_never_a_format) {
  std::string dir = test_support::scratch_dir("percent");
  set_log_file_name(str((dir + "/pbx.log").c_str()));
  log_message(log_general, 1, str("Web: 100% %s %n %d"), str("%x%%"));
  log_write_pending();
  EXPECT_EQ(entries().back().text, "Web: 100% %s %n %d");
  std::string file = test_support::read_file(dir + "/pbx.log");
  // The doubled percent sign of the extra must survive; a pass through printf would make it one.
  EXPECT_NE(file.find(": Web: 100% %s %n %d\n%x%%\n"), std::string::npos) << file;
}

TEST_F(log_test, writer_appends_lines_to_the_daily_file) {
  std::string dir = test_support::scratch_dir("daily");
  set_log_file_name(str((dir + "/events-$.log").c_str()));
  log_message(log_general, 1, str("first"));
  log_message(log_general, 1, str("second"), str("extra"));
  log_write_pending();
  calendar_time today = utc_calendar(now_seconds());
  std::string name = dir + "/events-" + text_of(calendar_date(today)) + ".log";
  std::string file = test_support::read_file(name);
  EXPECT_NE(file.find("[1] "), std::string::npos);
  EXPECT_NE(file.find(": first\n[1] "), std::string::npos) << file;
  EXPECT_NE(file.find(": second\nextra\n"), std::string::npos) << file;
  log_close();  // the next entry reopens the file and appends
  log_message(log_general, 1, str("third"));
  log_write_pending();
  file = test_support::read_file(name);
  EXPECT_NE(file.find(": third\n"), std::string::npos) << file;
  // The first line is still there, so reopening did not cut the file short.
  EXPECT_NE(file.find(": first\n"), std::string::npos);
}

// The directory in the path does not exist, so the open fails. The entry is kept because
// log_message fills the list without waiting for the file.
TEST_F(log_test, unopenable_file_is_skipped_and_list_still_kept) {
  std::string dir = test_support::scratch_dir("unopenable");
  set_log_file_name(str((dir + "/missing-dir/x.log").c_str()));
  log_message(log_general, 1, str("kept anyway"));
  log_write_pending();
  EXPECT_EQ(entries().back().text, "kept anyway");
  EXPECT_EQ(test_support::read_file(dir + "/missing-dir/x.log"), "");
}

// The writer never lets the pending list grow without end; what it drops is counted and said.
TEST_F(log_test, pending_list_is_bounded_and_counts_drops) {
  std::string dir = test_support::scratch_dir("bounded");
  set_log_file_name(str((dir + "/b.log").c_str()));
  // The list and the pending queue have separate bounds and drop at opposite ends: the list of 10
  // keeps the newest messages, while the full queue refuses new lines, so p0 is written and
  // p(limit + 1) is not.
  set_log_entries_limit(10);
  int64_t before = log_dropped_count();
  for (int i = 0; i < log_pending_limit + 50; i++)
    log_message(log_general, 1, str(("p" + std::to_string(i)).c_str()));
  EXPECT_EQ(log_dropped_count() - before, 50);
  EXPECT_EQ(entries().back().text, "p" + std::to_string(log_pending_limit + 49));
  log_write_pending();
  std::string file = test_support::read_file(dir + "/b.log");
  EXPECT_NE(file.find("Log: 50 lines were dropped"), std::string::npos);
  EXPECT_NE(file.find(": p0\n"), std::string::npos);
  EXPECT_EQ(file.find(": p" + std::to_string(log_pending_limit + 1) + "\n"), std::string::npos);
}

// Child side of the midnight test: runs under libfaketime, started by the test below.
TEST(log_midnight, child) {
  // In a normal run the variable is not set and this case skips itself. It prepares the log on its
  // own because it does not use the fixture.
  char const* dir = getenv("VELMORA_LOG_MIDNIGHT_DIR");
  if (dir == nullptr) GTEST_SKIP() << "run by log_midnight.file_follows_the_date";
  set_log_up(true);
  set_log_level(5);
  set_log_keep(3);
  set_log_file_name(str((std::string(dir) + "/events-$.log").c_str()));
  log_message(log_general, 1, str("before midnight"));
  log_write_pending();
  // The faked clock runs from 23:59:58; wait (bounded) until the date has changed.
  for (int i = 0; i < 100 && utc_calendar(now_seconds()).day == 9; i++) usleep(100000);
  log_message(log_general, 1, str("after midnight"));
  log_write_pending();
}

TEST(log_midnight, file_follows_the_date) {
  char const* faketime = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";
  if (access(faketime, R_OK) != 0) GTEST_SKIP() << "libfaketime missing";
  std::string dir = test_support::scratch_dir("midnight");
  test_support::write_file(dir + "/events-2026-12-06.log", "old\n");
  test_support::write_file(dir + "/events-2026-12-07.log", "old\n");
  test_support::write_file(dir + "/events-2026-12-09.log", "");
  // The pid names this program even from the shell that runs the command, where /proc/self would
  // be another process. The @ sets a starting moment from which the clock runs on, and the link
  // order check is off because the preloaded library comes before the sanitizer's.
  std::string command = "VELMORA_LOG_MIDNIGHT_DIR=" + dir + " TZ=UTC LD_PRELOAD=" + faketime +
                        " FAKETIME='@2026-12-09 23:59:58' FAKETIME_DONT_FAKE_MONOTONIC=1"
                        " ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"
                        " /proc/" +
                        std::to_string(getpid()) + "/exe --gtest_filter=log_midnight.child";
  std::string output;
  ASSERT_EQ(test_support::run_command(command, &output), 0) << output;
  std::string day9 = test_support::read_file(dir + "/events-2026-12-09.log");
  std::string day10 = test_support::read_file(dir + "/events-2026-12-10.log");
  EXPECT_NE(day9.find("[1] 20261209235958: before midnight\n"), std::string::npos) << day9;
  EXPECT_EQ(day9.find("after"), std::string::npos);
  EXPECT_NE(day10.find("[1] 20261210000"), std::string::npos) << day10;
  EXPECT_NE(day10.find(": after midnight\n"), std::string::npos) << day10;
  // Keeping 3 days removes the file of the 7th only.
  EXPECT_FALSE(access((dir + "/events-2026-12-07.log").c_str(), F_OK) == 0);
  // The 10th minus 3 days gives the 7th, the one day whose file goes at the change of date; this
  // older file is left alone.
  EXPECT_TRUE(access((dir + "/events-2026-12-06.log").c_str(), F_OK) == 0);
}

TEST(syslog, notice_reaches_the_socket_unformatted) {
  std::string dir = test_support::scratch_dir("syslog");
  std::string path = dir + "/log.sock";
  int server = socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(server, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(path.size(), sizeof address.sun_path);
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A datagram that never comes fails the test after 10 seconds instead of hanging it.
  timeval limit{10, 0};
  setsockopt(server, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  syslog_set_socket_path(path.c_str());
  syslog_open();
  syslog_write(str("Login admin from 127.0.0.1: 100% %s %n"));
  char buffer[512];
  ssize_t n = recv(server, buffer, sizeof buffer, 0);
  ASSERT_GT(n, 0);
  std::string got(buffer, size_t(n));
  // Syslog puts facility times 8 plus severity in the brackets: 3 * 8 + 5 is 29, a notice from a
  // daemon.
  EXPECT_EQ(got.substr(0, 4), "<29>");
  std::string tail =
      "PBX[" + std::to_string(getpid()) + "]: Login admin from 127.0.0.1: 100% %s %n";
  EXPECT_EQ(got.substr(got.size() - tail.size()), tail) << got;
  close(server);
}

}  // namespace

namespace {

TEST_F(log_test, copies_lines_to_standard_error_when_asked) {
  std::string dir = test_support::scratch_dir("stderr");
  std::string path = dir + "/stderr.txt";
  int saved = dup(2);
  int file = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  dup2(file, 2);
  set_log_to_stderr(true);
  log_message(log_general, 2, str("to stderr"), str("extra"));
  log_write_pending();
  // SetUp does not reset this switch, so it must go off here. Standard error is put back before
  // the checks, so their messages reach the real one.
  set_log_to_stderr(false);
  dup2(saved, 2);
  close(saved);
  close(file);
  std::string got = test_support::read_file(path);
  EXPECT_EQ(got.substr(0, 4), "[2] ");
  std::string tail = ": to stderr\nextra\n";
  ASSERT_GE(got.size(), tail.size());
  EXPECT_EQ(got.substr(got.size() - tail.size()), tail) << got;
}

}  // namespace
