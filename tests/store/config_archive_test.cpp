// Backup and restore of the whole configuration, and the default configuration.
#include "store/config_archive.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/file.h"
#include "core/lock.h"
#include "core/log.h"
#include "store/domain_admin.h"
#include "store/schema.h"
#include "store/settings.h"
#include "store/tar_archive.h"
#include "support/test_support.h"
#include "tests/store/store_files.h"

using store_test::put_file;
using store_test::s;
using store_test::text_of;

namespace {

// Binary-safe: archives hold zero bytes.
str b(std::string const& t) { return str(t.data(), static_cast<int32_t>(t.size())); }

bool exists(std::string const& path) { return std::filesystem::exists(path); }

bool logged(std::string const& fragment) {
  // The log is shared with other threads, so the lock is held for the whole walk through the
  // entries.
  mutex_guard guard(log_mutex);
  for (log_entry const& entry : log_entries)
    if (text_of(entry.text).find(fragment) != std::string::npos) return true;
  return false;
}

// Each test runs in a fresh working directory holding a small configuration.
class config_archive : public ::testing::Test {
protected:
  // As a member it is locked before SetUp and released when the test object is destroyed, so
  // loading, the test body and all store calls in between run under the same lock.
  mutex_guard guard{pbx_mutex};
  void SetUp() override {
    ASSERT_EQ(chdir(test_support::scratch_dir(
                        ::testing::UnitTest::GetInstance()->current_test_info()->name())
                        .c_str()),
              0);
    // Many checks below look for log lines, so logging has to be up and detailed before anything
    // is loaded.
    set_log_up(true);
    set_log_level(9);
    // Both names are relative and refer to the scratch directory entered above. They are set
    // before load_settings so that it works with this test's file.
    config_file_name = str("pbx.xml");
    default_archive_name = str("default.tar");
    load_settings();
    load_database();
  }
  // Two domains, an account, a recording and a settings file.
  void fill() {
    int d = domains.new_row(true);
    domains.set(d, s("name"), s("example.com"), true);
    // As every domain of a running system: created with them, or given the three the start-up
    // check never leaves empty. A row without any is a hand-made one (see below).
    set_default_star_codes(d);
    int a = domain_alias.new_row(true);
    domain_alias.set(a, s("name"), s("example.com"), true);
    domain_alias.set(a, s("domain"), s(std::to_string(d)), true);
    int u = users.new_row(true);
    // The name contains characters that XML must escape, so a backup and restore that lost the
    // escaping would change the table text.
    users.set(u, s("alias"), s("40 <&>"), true);
    // With 0 the archive size is not limited. The test of the limit replaces this value after
    // calling fill.
    ASSERT_TRUE(set_setting(setting::max_tar, s("0"), true));
    put_file("recordings/att1.wav", "RIFFdata");
  }
  std::string table_text(table const& t) { return text_of(t.export_records()); }
};

}  // namespace

TEST_F(config_archive, backup_starts_with_settings_then_tables) {
  fill();
  std::string out = text_of(configuration_backup_tar());
  ASSERT_GT(out.size(), 2048u);
  // The name field is padded with zero bytes. The explicit length of 8 keeps the zero in the
  // expected string, which would otherwise end after "xml".
  EXPECT_EQ(out.substr(0, 8), std::string("pbx.xml\0", 8));
  // Byte 156 of a tar header is the entry type: '0' for a file, '5' for a directory.
  EXPECT_EQ(out[156], '0');
  // The next header follows one 512-byte header and the content rounded up to whole blocks. A
  // settings file of 700 bytes would take (700 + 511) / 512 = 2 blocks, putting the second header
  // at 512 + 1024 = 1536.
  size_t second = 512 + (::read_file(s("pbx.xml")).length() + 511) / 512 * 512;
  EXPECT_EQ(out.substr(second, 13), std::string("domain_alias/\0", 13));
  EXPECT_EQ(out[second + 156], '5');
  // Two blocks of zeros mark the end of a tar archive.
  EXPECT_EQ(out.substr(out.size() - 1024), std::string(1024, '\0'));
  std::map<str, str> files;
  EXPECT_FALSE(tar_unpack(s(out), files));  // directories stop the file reader
}

TEST_F(config_archive, backup_over_the_limit_is_refused) {
  fill();
  ASSERT_TRUE(set_setting(setting::max_tar, s("4096"), true));
  // Switched on before the backup runs, because the reason for the refusal is checked in the log.
  set_log_category(log_web, true);
  // Reaching the limit gives an empty result, not an archive cut short that could later be
  // restored by mistake.
  EXPECT_TRUE(configuration_backup_tar().is_empty());
  EXPECT_TRUE(logged("tar: Cannot add file because it would exceed the total size"));
  EXPECT_TRUE(logged("backup is incomplete"));
}

TEST_F(config_archive, restore_gives_back_the_archived_store) {
  fill();
  // Taken as text before anything changes, so that whole tables can be compared after the restore.
  std::string domains_before = table_text(domains), users_before = table_text(users);
  str archive = configuration_backup_tar();
  ASSERT_FALSE(archive.is_empty());
  // Change everything, then restore.
  domains.set(1, s("name"), s("other.org"), true);
  users.remove_row(1);
  (void)users.write_row(1, true);
  // Four files with different fates: the changed recording gets its archived content back, the new
  // recording goes because the archive lacks it, and the prompt in audio_en and the loose text
  // file survive.
  put_file("recordings/att1.wav", "changed");
  put_file("recordings/new.wav", "new");
  put_file("audio_en/keep.wav", "prompt");
  put_file("notes.txt", "keep");
  // Far smaller than the archive, so this also shows that the limit does not hold back a restore.
  // Afterwards the archived value 0 is in force again.
  ASSERT_TRUE(set_setting(setting::max_tar, s("77"), true));
  ASSERT_TRUE(restore_configuration_archive(archive));
  EXPECT_TRUE(logged("Configuration: Successfully loaded configuration"));
  EXPECT_EQ(table_text(domains), domains_before);
  EXPECT_EQ(table_text(users), users_before);
  EXPECT_EQ(text_of(get_setting(setting::max_tar)), "0");
  EXPECT_EQ(test_support::read_file("recordings/att1.wav"), "RIFFdata");
  EXPECT_FALSE(exists("recordings/new.wav"));
  EXPECT_TRUE(exists("audio_en/keep.wav"));
  EXPECT_TRUE(exists("notes.txt"));
}

// Every bad archive is refused before anything is removed.
TEST_F(config_archive, refuses_bad_archives_without_touching_the_configuration) {
  fill();
  std::string good_domains = table_text(domains);
  std::string end(1024, '\0');
  // A valid entry comes first and the bad one second. An implementation that unpacked while
  // reading would already have replaced domains/1.xml when it met the bad name.
  auto file_entry = [](char const* name) {
    tar_archive a;
    EXPECT_TRUE(tar_add_file(a, s("domains/1.xml"), s("<x/>")));
    EXPECT_TRUE(tar_add_file(a, s(name), s("evil")));
    return tar_finish(a);
  };
  // Builds a directory header by hand: the name at offset 0, a size of eleven octal zeros at 124
  // and the type '5' at 156, followed by the two end blocks.
  auto dir_entry = [](std::string const& name) {
    std::string h(512, '\0');
    std::copy(name.begin(), name.end(), h.begin());
    std::copy_n("00000000000", 11, h.begin() + 124);
    h[156] = '5';
    return b(h + std::string(1024, '\0'));
  };
  // The truncated case cuts 1536 bytes from this archive, which removes the two end blocks and one
  // more block before them.
  str full = configuration_backup_tar();
  struct {
    char const* what;
    str text;
  } const cases[] = {
      {"parent", file_entry("../x")},
      {"absolute", file_entry("/etc/x")},
      {"climbing", file_entry("a/../../x")},
      {"outside the tables", file_entry("html/index.htm")},
      {"subdirectory of a table", file_entry("users/x/1.xml")},
      {"root directory", dir_entry("/")},
      {"parent directory", dir_entry("../")},
      {"truncated", full.left(full.length() - 1536)},
      {"not tar", b(std::string("PK\x03\x04 zip file").append(2000, 'z'))},
      {"only end blocks", b(end)},
      {"empty", str()},
  };
  for (auto const& c : cases) {
    EXPECT_FALSE(restore_configuration_archive(c.text)) << c.what;
    // Checked after each case, so a refusal that had already removed or replaced something is
    // reported with the name of its archive.
    EXPECT_EQ(table_text(domains), good_domains) << c.what;
    EXPECT_TRUE(exists("domains/1.xml")) << c.what;
    EXPECT_TRUE(exists("recordings/att1.wav")) << c.what;
  }
  // Neither the direct nor the climbing path may have created a file above the working directory.
  EXPECT_FALSE(exists("../x"));
  EXPECT_TRUE(logged("Configuration: No tar file specified"));
  EXPECT_TRUE(logged("outside the configuration"));
}

TEST_F(config_archive, first_start_applies_the_builtin_default) {
  ASSERT_EQ(domains.size(), 0);
  // The directory has no default.tar, so the built-in configuration is used. Its domain takes row
  // 1 and is called "localhost".
  ASSERT_TRUE(restore_default_configuration());
  EXPECT_TRUE(logged("Restoring default configuration"));
  EXPECT_EQ(text_of(domains.get(1, s("name"))), "localhost");
  EXPECT_EQ(domain_alias.find(s("name"), s("localhost")), 1);
  EXPECT_TRUE(exists("pbx.xml"));
  // Its users can dial the features: the domain has the codes of a new domain, on disk too.
  EXPECT_EQ(text_of(domains.get(1, s("code_park"))), "*85");
  EXPECT_EQ(text_of(domains.get(1, s("code_dnde"))), "*78");
  EXPECT_NE(test_support::read_file("domains/1.xml").find("<code_cfae>*71</code_cfae>"), std::string::npos);
}

TEST_F(config_archive, a_default_restore_leaves_no_empty_password) {
  ASSERT_TRUE(set_setting(setting::pw_pass, str(), true));
  // Two extensions, one with both passwords already chosen and one with none, show that only empty
  // cells are filled.
  int given = users.new_row(false), empty = users.new_row(false);
  int given_row = extensions.new_row(false), empty_row = extensions.new_row(false);
  for (auto [account, row] : {std::pair{given, given_row}, std::pair{empty, empty_row}}) {
    users.set(account, s("type"), s("extensions"));
    users.set(account, s("id"), s(std::to_string(row)), true);
  }
  extensions.set(given_row, s("password"), s("operator-chosen"));
  extensions.set(given_row, s("web_pass"), s("web-chosen"), true);
  set_missing_passwords();
  EXPECT_EQ(text_of(extensions.get(given_row, s("password"))), "operator-chosen");
  EXPECT_EQ(text_of(extensions.get(given_row, s("web_pass"))), "web-chosen");
  std::string sip = text_of(extensions.get(empty_row, s("password")));
  std::string web = text_of(extensions.get(empty_row, s("web_pass")));
  EXPECT_EQ(sip.size(), 12u);
  EXPECT_EQ(web.size(), 12u);
  // The two passwords of an account are generated separately, so knowing one does not reveal the
  // other.
  EXPECT_NE(sip, web);
  EXPECT_TRUE(logged("SIP password " + sip + ", web password " + web));
  // The administrator's password is stored as its digest; the log line carries the password.
  EXPECT_EQ(get_setting(setting::pw_pass).length(), 32);
  EXPECT_TRUE(logged("Administrator admin: password "));
  // A second run changes nothing that is set.
  std::string digest = text_of(get_setting(setting::pw_pass));
  // The stored digest stays the same, which shows that no new administrator password was made. A
  // repeated run would otherwise lock out people using the first one.
  set_missing_passwords();
  EXPECT_EQ(text_of(extensions.get(empty_row, s("password"))), sip);
  EXPECT_EQ(text_of(get_setting(setting::pw_pass)), digest);
}

TEST_F(config_archive, default_file_names_an_archive) {
  fill();
  str archive = configuration_backup_tar();
  ASSERT_FALSE(archive.is_empty());
  put_file("my-default.tar", text_of(archive));
  domains.set(1, s("name"), s("changed.org"), true);
  // Replaces the name given in SetUp, so the restore reads the archive just written. The name
  // "example.com" below proves this, as the built-in configuration would give "localhost".
  default_archive_name = str("my-default.tar");
  ASSERT_TRUE(restore_default_configuration());
  EXPECT_EQ(text_of(domains.get(1, s("name"))), "example.com");
}

TEST_F(config_archive, missing_default_is_reported) {
  // Any other name that leads to no file is an error, with no fallback to the built-in
  // configuration. An empty name also fails but is logged with a different reason.
  default_archive_name = str("nowhere.tar");
  EXPECT_FALSE(restore_default_configuration());
  EXPECT_TRUE(logged("the default configuration cannot be found"));
  default_archive_name = str();
  EXPECT_FALSE(restore_default_configuration());
  EXPECT_TRUE(logged("there is no filename"));
}

// A domain written without star codes (by hand, by another program) gets a new domain's codes
// when an archive or a Config document brings it; one that names any code keeps what it names.
TEST_F(config_archive, domains_without_star_codes_get_the_defaults) {
  // Assembled by hand so that the rows hold exactly these cells. The file name gives the row
  // number: domains/3.xml becomes row 3.
  tar_archive archive;
  ASSERT_TRUE(tar_add_file(archive, s("pbx.xml"), ::read_file(s("pbx.xml"))));
  ASSERT_TRUE(tar_add_directory(archive, s("domains")));
  ASSERT_TRUE(tar_add_file(archive, s("domains/3.xml"),
                           s("<?xml version=\"1.0\"?><row><name>bare.example</name></row>")));
  ASSERT_TRUE(tar_add_file(archive, s("domains/4.xml"),
                           s("<?xml version=\"1.0\"?><row><name>own.example</name>"
                             "<code_park>*7</code_park></row>")));
  ASSERT_TRUE(restore_configuration_archive(tar_finish(archive)));
  EXPECT_EQ(text_of(domains.get(3, s("code_park"))), "*85");
  EXPECT_EQ(text_of(domains.get(3, s("code_dnde"))), "*78");
  EXPECT_EQ(text_of(domains.get(4, s("code_park"))), "*7");
  // Row 4 names a single code, which is enough to leave the others empty. Filling them in could
  // give a second meaning to a code the domain uses itself.
  EXPECT_EQ(text_of(domains.get(4, s("code_dnde"))), "");
  // Saved, not only in memory.
  EXPECT_NE(test_support::read_file("domains/3.xml").find("<code_dnde>*78</code_dnde>"),
            std::string::npos);

  // The result counts the three entries applied. Row 7 is new and names no code, so it gets the
  // full set, while row 8 is new with one code and keeps just that. Row 4 already exists.
  EXPECT_EQ(apply_config_document(s(
                "<Config><SetEntry table=\"domains\" row=\"7\"><Column name=\"name\">new.example"
                "</Column></SetEntry><SetEntry table=\"domains\" row=\"8\"><Column name=\"name\">"
                "set.example</Column><Column name=\"code_park\">*9</Column></SetEntry>"
                "<SetEntry table=\"domains\" row=\"4\"><Column name=\"display\">Own</Column>"
                "</SetEntry></Config>")),
            3);
  EXPECT_EQ(text_of(domains.get(7, s("code_park"))), "*85");
  EXPECT_EQ(text_of(domains.get(8, s("code_park"))), "*9");
  EXPECT_EQ(text_of(domains.get(8, s("code_dnde"))), "");
  // An existing domain changed by the document keeps its codes as they are.
  EXPECT_EQ(text_of(domains.get(4, s("code_dnde"))), "");
}
