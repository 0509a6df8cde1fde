// The log writer thread. Kept apart from log_test: the thread, once started, runs for the rest
// of the process.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "core/log.h"
#include "support/test_support.h"

namespace {

// Reads from fd until `needle` has been seen or about 20 s have passed.
std::string read_until(int fd, std::string const& needle) {
  std::string got;
  char buffer[4096];
  for (int i = 0; i < 2000 && got.find(needle) == std::string::npos; i++) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      got.append(buffer, size_t(n));
    } else {
      usleep(10000);
    }
  }
  return got;
}

// While the writer is stuck on a slow file (here: a pipe nobody reads yet), every other thread
// still logs without waiting for it.
TEST(log_writer, slow_disk_does_not_block_logging) {
  single_threaded = 0;
  std::string dir = test_support::scratch_dir("writer");
  std::string fifo = dir + "/events.log";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  set_log_up(true);
  set_log_level(5);
  set_log_file_name(str(fifo.c_str()));
  std::thread(log_writer_thread).detach();
  log_message(log_general, 1, str("first"));
  // The writer takes the entry and then blocks opening the pipe.
  for (int i = 0; i < 2000 && log_pending_count() != 0; i++) usleep(10000);
  ASSERT_EQ(log_pending_count(), 0);
  for (int i = 0; i < 100; i++)
    log_message(log_general, 1, str(("while stuck " + std::to_string(i)).c_str()));
  EXPECT_EQ(log_entries_count(), 100);  // the default bound
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  std::string got = read_until(reader, "while stuck 99\n");
  close(reader);
  EXPECT_NE(got.find(": first\n"), std::string::npos) << got;
  EXPECT_NE(got.find(": while stuck 0\n"), std::string::npos) << got;
  EXPECT_NE(got.find(": while stuck 99\n"), std::string::npos) << got;
  // The pipe has no reader now: the writer, which stays, must not write to it for later tests.
  set_log_file_name(str());
  log_close();
  set_log_up(false);
}

}  // namespace
