// Our configuration backups against GNU tar and Python's tarfile, and archives of a table tree
// made by GNU tar restored by us.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/file.h"
#include "core/lock.h"
#include "store/config_archive.h"
#include "store/domain_admin.h"
#include "store/schema.h"
#include "store/settings.h"
#include "store/tar_archive.h"
#include "support/test_support.h"
#include "tests/store/store_files.h"

using store_test::put_file;
using store_test::s;
using store_test::text_of;
using test_support::have_program;
using test_support::run_command;

namespace {

class tar_interop : public ::testing::Test {
protected:
  mutex_guard guard{pbx_mutex};
  std::string dir;

  void SetUp() override {
    dir =
        test_support::scratch_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    ASSERT_EQ(chdir(dir.c_str()), 0);
    config_file_name = str("pbx.xml");
    load_settings();
    load_database();
  }
  // A small configuration on disk: a domain, an account with an awkward name, a recording with
  // every byte value, and the settings file.
  void fill() {
    int d = domains.new_row(true);
    domains.set(d, s("name"), s("example.com"), true);
    // With its star codes, as every domain of a running system (a row without any is a
    // hand-made one, which a restore gives a new domain's codes).
    set_default_star_codes(d);
    int a = domain_alias.new_row(true);
    domain_alias.set(a, s("name"), s("example.com"));
    domain_alias.set(a, s("domain"), str(d, 0), true);
    int u = users.new_row(true);
    users.set(u, s("alias"), s("40 <&> \"x\""), true);
    int e = extensions.new_row(true);
    extensions.set(e, s("first_name"), s("caf\xc3\xa9"), true);
    ASSERT_TRUE(set_setting(setting::max_tar, s("0"), true));
    std::string bytes;
    for (int i = 0; i < 1300; i++) bytes += static_cast<char>(i * 7);
    put_file("recordings/att1.wav", bytes);
  }
  // Every configuration table as its change records: equal texts mean equal stores.
  static std::string store_text() {
    std::string out;
    for (auto const& entry : table_catalogue)
      if (entry.on_disk) out += text_of(entry.object->export_records());
    return out;
  }
  static void write_backup(std::string const& name) {
    str backup = configuration_backup_tar();
    ASSERT_FALSE(backup.is_empty());
    ASSERT_TRUE(write_file(backup, s(name)));
  }
};

}  // namespace

TEST_F(tar_interop, gnu_tar_lists_and_extracts_our_backup) {
  if (!have_program("tar")) GTEST_SKIP() << "GNU tar not installed";
  fill();
  write_backup("backup.tar");
  std::string listing;
  ASSERT_EQ(run_command("tar -tvf backup.tar 2>&1", &listing), 0) << listing;
  for (char const* name : {"pbx.xml", "domains/1.xml", "users/1.xml", "extensions/1.xml",
                           "recordings/att1.wav", "domain_alias/"})
    EXPECT_NE(listing.find(name), std::string::npos) << name << "\n" << listing;
  std::string output;
  ASSERT_EQ(run_command("mkdir out && tar -xf backup.tar -C out 2>&1", &output), 0) << output;
  for (char const* name : {"pbx.xml", "domains/1.xml", "users/1.xml", "recordings/att1.wav"})
    EXPECT_EQ(test_support::read_file("out/" + std::string(name)), test_support::read_file(name))
        << name;
}

TEST_F(tar_interop, python_tarfile_reads_our_backup) {
  if (!have_program("python3")) GTEST_SKIP() << "python3 not installed";
  fill();
  write_backup("backup.tar");
  // tarfile checks every header checksum and raises on a bad one.
  put_file("check.py",
           "import tarfile\n"
           "with tarfile.open('backup.tar', 'r:') as t:\n"
           "    for m in t.getmembers():\n"
           "        if m.isfile():\n"
           "            data = t.extractfile(m).read()\n"
           "            assert data == open(m.name, 'rb').read(), m.name\n"
           "        print(m.name, m.size, 'dir' if m.isdir() else 'file')\n");
  std::string output;
  ASSERT_EQ(run_command("python3 check.py 2>&1", &output), 0) << output;
  EXPECT_NE(output.find("recordings/att1.wav 1300 file"), std::string::npos) << output;
  EXPECT_NE(output.find("users/1.xml"), std::string::npos) << output;
}

// A backup made by an operator with GNU tar from the working directory restores into a store
// equal to the one archived.
TEST_F(tar_interop, restores_table_trees_made_by_gnu_tar) {
  if (!have_program("tar")) GTEST_SKIP() << "GNU tar not installed";
  fill();
  std::string expected = store_text();
  std::string settings = test_support::read_file("pbx.xml");
  for (char const* format : {"v7", "ustar"}) {
    std::string archive = std::string(format) + ".tar";
    std::string output;
    ASSERT_EQ(run_command("tar --format=" + std::string(format) + " -cf " + archive +
                              " pbx.xml domains domain_alias users extensions recordings 2>&1",
                          &output),
              0)
        << output;
    // Start from a different configuration, then restore.
    int extra = users.new_row(true);
    users.set(extra, s("alias"), s("other"), true);
    domains.set(1, s("name"), s("changed.example"), true);
    ASSERT_NE(store_text(), expected);
    str text = read_file(s(archive));
    ASSERT_FALSE(text.is_empty());
    ASSERT_TRUE(restore_configuration_archive(text)) << format;
    EXPECT_EQ(store_text(), expected) << format;
    EXPECT_EQ(test_support::read_file("pbx.xml"), settings) << format;
    EXPECT_EQ(test_support::read_file("recordings/att1.wav").size(), 1300u) << format;
  }
}
