#include "core/file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <thread>

#include "core/log.h"
#include "support/test_support.h"

namespace {

std::string text_of(str const& s) { return std::string(s.data(), size_t(s.length())); }
str str_of(std::string const& s) { return str(s.data(), int(s.size())); }

int mode_of(std::string const& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return -1;
  return int(status.st_mode & 07777);
}

std::string last_log_text() {
  std::string text;
  log_mutex.lock();
  if (!log_entries.empty()) text = text_of(log_entries.back().text);
  log_mutex.unlock();
  return text;
}

class file_test : public ::testing::Test {
protected:
  void SetUp() override {
    umask(022);
    set_log_up(true);
    set_log_level(5);
    set_log_category(log_general, true);
    dir =
        test_support::scratch_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    log_message(log_general, 0, str(("start " + dir).c_str()));
  }
  str path(std::string const& name) const { return str_of(dir + "/" + name); }
  std::string dir;
};

TEST_F(file_test, read_missing_gives_null_without_log) {
  std::string before = last_log_text();
  EXPECT_TRUE(read_file(path("missing.txt")).is_empty());
  EXPECT_TRUE(read_file(str()).is_empty());
  EXPECT_EQ(last_log_text(), before);
}

TEST_F(file_test, write_creates_directories_with_private_modes) {
  ASSERT_TRUE(write_file(str("secret"), path("x/y/z.txt")));
  EXPECT_EQ(text_of(read_file(path("x/y/z.txt"))), "secret");
  EXPECT_EQ(mode_of(dir + "/x/y/z.txt"), 0600);
  EXPECT_EQ(mode_of(dir + "/x"), 0755);
  EXPECT_EQ(mode_of(dir + "/x/y"), 0755);
  ASSERT_TRUE(write_file(str(), path("x/y/z.txt")));  // empty content truncates
  EXPECT_EQ(file_size(path("x/y/z.txt")), 0);
  EXPECT_EQ(text_of(list_directory(path("x/y"), false)), "z.txt\r\n");  // no temporary left
}

TEST_F(file_test, backslashes_are_path_separators) {
  std::string raw = dir + "\\a\\b.txt";
  ASSERT_TRUE(write_file(str("x"), str_of(raw)));
  EXPECT_EQ(test_support::read_file(dir + "/a/b.txt"), "x");
  EXPECT_EQ(text_of(read_file(str_of(raw))), "x");
  EXPECT_EQ(text_of(to_forward_slashes(str("a\\b\\c"))), "a/b/c");
}

TEST_F(file_test, append_rename_remove_and_size) {
  ASSERT_TRUE(append_file(str("ab"), path("log/a.txt")));
  ASSERT_TRUE(append_file(str("cd"), path("log/a.txt")));
  EXPECT_EQ(text_of(read_file(path("log/a.txt"))), "abcd");
  EXPECT_EQ(file_size(path("log/a.txt")), 4);
  EXPECT_TRUE(rename_file(path("log/a.txt"), path("log/b.txt")));
  EXPECT_EQ(text_of(read_file(path("log/b.txt"))), "abcd");
  EXPECT_FALSE(rename_file(path("log/a.txt"), path("log/c.txt")));
  EXPECT_NE(last_log_text().find("Cannot rename file "), std::string::npos);
  EXPECT_TRUE(remove_file(path("log/b.txt")));
  EXPECT_FALSE(remove_file(path("log/b.txt")));
  EXPECT_EQ(last_log_text(), "Cannot remove file " + dir + "/log/b.txt");
  EXPECT_EQ(file_size(path("log/b.txt")), 0);
  EXPECT_FALSE(file_exists(path("log/b.txt")));
}

TEST_F(file_test, failed_writes_are_reported) {
  ASSERT_TRUE(write_file(str("I am a file"), path("blocker")));
  EXPECT_FALSE(write_file(str("x"), path("blocker/inside.txt")));
  EXPECT_EQ(last_log_text(), "Could not open " + dir + "/blocker/inside.txt for writing");
  if (access("/dev/full", W_OK) == 0) {
    EXPECT_FALSE(append_file(str("no room"), str("/dev/full")));
    EXPECT_EQ(last_log_text(), "Could not write /dev/full");
  }
}

TEST_F(file_test, make_directories_stops_before_the_last_component) {
  make_directories(path("a/b/"));
  EXPECT_EQ(mode_of(dir + "/a"), 0755);
  EXPECT_EQ(mode_of(dir + "/a/b"), -1);
  EXPECT_TRUE(make_directory(path("c/d")));
  EXPECT_EQ(mode_of(dir + "/c/d"), 0755);
  EXPECT_TRUE(make_directory(path("c/d")));
}

TEST_F(file_test, list_directory_with_and_without_details) {
  ASSERT_TRUE(write_file(str("12345"), path("d/f.txt")));
  ASSERT_TRUE(make_directory(path("d/sub")));
  std::string plain = text_of(list_directory(path("d/"), false));
  EXPECT_EQ(plain, text_of(list_directory(path("d"), false)));
  EXPECT_TRUE(plain == "f.txt\r\nsub\r\n" || plain == "sub\r\nf.txt\r\n") << plain;
  std::string detailed = text_of(list_directory(path("d"), true));
  EXPECT_NE(detailed.find("f.txt file 5\r\n"), std::string::npos) << detailed;
  EXPECT_NE(detailed.find("sub dir "), std::string::npos) << detailed;
  EXPECT_TRUE(list_directory(path("nowhere"), false).is_empty());
}

// Files that report no size (pipes, /proc) are read to their end in chunks.
TEST_F(file_test, reads_unsized_files_to_the_end) {
  std::string fifo = dir + "/pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string data(5000, 'q');
  std::thread writer([&] { test_support::write_file(fifo, data); });
  str got = read_file(str_of(fifo));
  writer.join();
  EXPECT_EQ(got.length(), 5000);
  EXPECT_EQ(text_of(got), data);
  EXPECT_TRUE(write_file(str(), path("empty")));
  str empty = read_file(path("empty"));
  EXPECT_EQ(empty.length(), 0);
}

// A writer killed at any moment leaves the old content or the new one, never a mix.
TEST_F(file_test, killed_writer_never_leaves_a_torn_file) {
  std::string a(300000, 'a');
  std::string b(200000, 'b');
  str target = path("row.xml");
  ASSERT_TRUE(write_file(str_of(a), target));
  std::mt19937 rng(5);
  for (int round = 0; round < 60; round++) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0; i < 100000; i++) (void)write_file(str_of(i % 2 ? a : b), target);
      _exit(0);
    }
    usleep(useconds_t(rng() % 20000));
    kill(child, SIGKILL);
    int status = 0;
    waitpid(child, &status, 0);
    std::string now = test_support::read_file(dir + "/row.xml");
    ASSERT_TRUE(now == a || now == b) << "round " << round << ": " << now.size() << " bytes";
  }
}

TEST_F(file_test, memory_dump_writes_private_files_of_live_blocks) {
  str needle("needle-for-the-string-memory-dump");
  str_memory_dump();
  EXPECT_EQ(mode_of("dump/info.txt"), 0600);
  EXPECT_NE(test_support::read_file("dump/info.txt").find(':'), std::string::npos);
  std::string listing = text_of(list_directory(str("dump"), false));
  bool found = false;
  for (size_t start = 0; start < listing.size();) {
    size_t eol = listing.find("\r\n", start);
    std::string name = listing.substr(start, eol - start);
    start = eol + 2;
    if (name.size() < 4 || name.substr(name.size() - 4) != ".bin") continue;
    EXPECT_EQ(mode_of("dump/" + name), 0600) << name;
    if (test_support::read_file("dump/" + name).find("needle-for-the-string-memory-dump") !=
        std::string::npos)
      found = true;
  }
  EXPECT_TRUE(found);
}

}  // namespace
