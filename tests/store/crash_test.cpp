// A process that commits rows in a loop is killed with SIGKILL at random points; every reload
// must find each row whole, in its old or its new form, and never older than before the kill.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "store/table.h"
#include "support/test_support.h"
#include "tests/store/store_files.h"

using store_test::put_file;
using store_test::s;
using store_test::text_of;

namespace {

constexpr int row_total = 20;
constexpr int kill_total = 120;

// Generation g of a row: column "gen" holds g, "body" a text whose length and bytes depend on g,
// so a torn or mixed file shows as a mismatch.
std::string body_of(int generation) {
  return std::string(100 + (generation * 37) % 3000, static_cast<char>('a' + generation % 26)) +
         "<&>" + std::to_string(generation);
}

void declare(table& t) {
  t.add_column(s("gen"), true);
  t.add_column(s("body"), false);
}

// Child: continue from what is on disk and commit new generations until killed.
[[noreturn]] void commit_forever(std::string const& dir, int ready_fd) {
  table t(true);
  declare(t);
  t.load(s(dir));
  // Tell the parent that loading is done, so the kill lands among the commits.
  if (write(ready_fd, "r", 1) != 1) _exit(4);
  for (int round = 0;; round++) {
    for (int id = 1; id <= row_total; id++) {
      int generation =
          text_of(t.get(id, s("gen"))).empty() ? 0 : std::stoi(text_of(t.get(id, s("gen"))));
      t.set(id, s("gen"), s(std::to_string(generation + 1)));
      t.set(id, s("body"), s(body_of(generation + 1)));
      if (!t.write_row(id, true)) _exit(3);
    }
    if (round > 1000000) _exit(0);
  }
}

}  // namespace

TEST(table_crash, sigkill_never_tears_or_loses_rows) {
  std::string dir = test_support::scratch_dir("crash") + "/t";
  {
    table t(true);
    declare(t);
    t.load(s(dir));
    for (int id = 1; id <= row_total; id++) {
      t.set(id, s("gen"), s("0"));
      t.set(id, s("body"), s(body_of(0)));
      ASSERT_TRUE(t.write_row(id, false));
    }
  }
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> delay_us(0, 3000);
  std::vector<int> last_seen(row_total + 1, 0);
  int advanced = 0;
  for (int kill_number = 0; kill_number < kill_total; kill_number++) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) commit_forever(dir, ready[1]);
    close(ready[1]);
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1) << "child failed before committing";
    close(ready[0]);
    usleep(static_cast<useconds_t>(delay_us(random)));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself, status " << status;

    table t(true);
    declare(t);
    t.load(s(dir));
    ASSERT_EQ(t.size(), row_total) << "after kill " << kill_number;
    for (int id = 1; id <= row_total; id++) {
      std::string generation = text_of(t.get(id, s("gen")));
      ASSERT_FALSE(generation.empty()) << "row " << id << " after kill " << kill_number;
      int g = std::stoi(generation);
      ASSERT_EQ(text_of(t.get(id, s("body"))), body_of(g)) << "row " << id;
      ASSERT_GE(g, last_seen[id]) << "row " << id << " went back after kill " << kill_number;
      if (g > last_seen[id]) advanced++;
      last_seen[id] = g;
    }
  }
  EXPECT_GT(advanced, 0);  // the children did commit between kills
}
