// The call record writer's thread: every queued row file written whole, in place when the row
// has none yet and over the file an interrupted run left behind otherwise, no temporary file
// left, the rows clean afterwards, and the records counted once each in batches. The thread,
// once started, serves the rest of the process: this file runs as a program of its own.
#include <dirent.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "records/cdr_format.h"
#include "records/cdr_record_writer.h"
#include "store/schema.h"
#include "tests/store/admin_fixture.h"

namespace {

using store_test::put_file;
using store_test::s;
using store_test::text_of;

std::vector<std::string> names_in(std::string const& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

bool start_writer() {
  if (cdr_writer_running()) return true;
  // The writer runs beside the test from here on: every lock is real (while the process is
  // single-threaded a mutex neither locks nor waits, and the queue would be shared unguarded).
  single_threaded = 0;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, cdr_writer_entry, nullptr) != 0) return false;
  pthread_detach(thread);
  // Bounded: the thread marks itself running before its first wait.
  for (int i = 0; i < 1000 && !cdr_writer_running(); i++) ::usleep(1000);
  return cdr_writer_running();
}

class cdr_record_writer : public store_test::admin_store {};

TEST_F(cdr_record_writer, writes_every_queued_row_whole_and_leaves_no_temporary_file) {
  ASSERT_TRUE(start_writer());
  int64_t const written_before = cdr_writer_written();
  int64_t const batches_before = cdr_writer_batches();
  struct queued {
    int row;
    std::string text;
  };
  std::vector<queued> rows;
  int const count = 20;
  {
    mutex_guard hold(pbx_mutex);
    for (int n = 0; n < count; n++) {
      int row = cdr.new_row(false);
      cdr.set(row, s("fu"), str(100 + n, 0));
      cdr.set(row, s("src"), s("udp:127.0.0.1:5060"));
      // A file under a new row's id that an interrupted run left behind is replaced.
      if (n == 3) put_file(text_of(cdr.row_file_name(row)), "<?xml version=\"1.0\"?>\r\n<ro");
      rows.push_back({row, text_of(row_file_text(cdr, row))});
      queue_cdr_row_file(row, -1);
    }
  }
  ASSERT_TRUE(wait_for_cdr_writer(20000));
  EXPECT_EQ(cdr_writer_written() - written_before, count);
  int64_t const batches = cdr_writer_batches() - batches_before;
  EXPECT_GE(batches, 1);
  EXPECT_LE(batches, count);
  mutex_guard hold(pbx_mutex);
  for (queued const& q : rows) {
    EXPECT_EQ(test_support::read_file(text_of(cdr.row_file_name(q.row))), q.text) << q.row;
    EXPECT_FALSE(cdr.rows[q.row].dirty) << q.row;
    EXPECT_FALSE(cdr.rows[q.row].fresh) << q.row;
  }
  std::string const folder = text_of(cdr.row_file_name(rows.front().row));
  for (std::string const& name : names_in(folder.substr(0, folder.rfind('/'))))
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}

}  // namespace
