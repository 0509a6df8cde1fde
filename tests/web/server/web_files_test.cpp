// The built-in file registry behind read_web_file: the html directory's copy first, the
// built-in one when the disk has none or an empty one, names only on disk, exact names only.
#include "web/server/web_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/test_support.h"

namespace {

std::string text(str const& v) { return std::string(v.data(), size_t(v.length())); }
str s(std::string const& t) { return str(t.data(), int32_t(t.size())); }

class web_files_registry : public ::testing::Test {
public:
  void SetUp() override {
    ASSERT_EQ(chdir(test_support::scratch_dir("web_files").c_str()), 0);
    web_file_directory = "html/";
    ::mkdir("html", 0755);
    ::mkdir("html/img", 0755);
    register_web_files();
  }
};

TEST_F(web_files_registry, disk_copy_first_then_built_in) {
  std::string builtin = text(builtin_web_file(s("robots.txt")));
  ASSERT_FALSE(builtin.empty());
  EXPECT_EQ(text(read_web_file(s("robots.txt"))), builtin);
  test_support::write_file("html/robots.txt", "User-agent: *\n");
  EXPECT_EQ(text(read_web_file(s("robots.txt"))), "User-agent: *\n");
  test_support::write_file("html/robots.txt", "");  // an empty file is no replacement
  EXPECT_EQ(text(read_web_file(s("robots.txt"))), builtin);
  ::unlink("html/robots.txt");
  EXPECT_EQ(text(read_web_file(s("robots.txt"))), builtin);
}

TEST_F(web_files_registry, spacer_from_disk_or_built_in) {
  std::string spacer = text(read_web_file(s("img/spacer.gif")));
  EXPECT_EQ(spacer.size(), 43u);
  EXPECT_EQ(spacer.substr(0, 6), "GIF89a");
  test_support::write_file("html/img/spacer.gif", "GIF89a-own");
  EXPECT_EQ(text(read_web_file(s("img/spacer.gif"))), "GIF89a-own");
  test_support::write_file("html/img/spacer.gif", "");
  EXPECT_EQ(text(read_web_file(s("img/spacer.gif"))), spacer);
  ::unlink("html/img/spacer.gif");
}

TEST_F(web_files_registry, names_on_disk_only_and_exact_names) {
  test_support::write_file("html/img/extra.png", "PNG!");
  EXPECT_EQ(text(read_web_file(s("img/extra.png"))), "PNG!");
  EXPECT_TRUE(read_web_file(s("img/missing.png")).is_empty());
  EXPECT_FALSE(read_web_file(s("login.htm")).is_empty());
  EXPECT_TRUE(read_web_file(s("Login.htm")).is_empty());
  EXPECT_TRUE(read_web_file(s("LOGIN.HTM")).is_empty());
}

TEST_F(web_files_registry, unsafe_names_never_read_the_disk) {
  test_support::write_file("secret.txt", "secret");
  test_support::write_file("html/.hidden", "hidden");
  for (char const* name : {"../secret.txt", "/etc/passwd", "\\secret.txt", ".hidden",
                           "img/../../secret.txt", "c:secret.txt", "http://x/secret.txt"})
    EXPECT_TRUE(read_web_file(s(name)).is_empty()) << name;
}

TEST_F(web_files_registry, built_in_set) {
  for (char const* name : {"login.htm", "pac_login.htm", "reg_index.htm", "dom_index.htm",
                           "usr_index.htm", "style.css", "robots.txt", "favicon.ico",
                           "img/l11.gif", "dict.txt", "dialplans.xml",
                           // named by the account list, the address book and the icon settings
                           "img/dnd.gif", "img/pac_edit_adr.png", "img/calendar.gif"})
    EXPECT_GT(builtin_web_file(s(name)).length(), 8) << name;
  str logo = builtin_logo();
  ASSERT_GT(logo.length(), 13);
  EXPECT_EQ(text(logo.left(6)), "GIF89a");
  // 250 by 50 pixels with a global colour table of 64 entries.
  EXPECT_EQ(logo[6] | (logo[7] << 8), 250);
  EXPECT_EQ(logo[8] | (logo[9] << 8), 50);
  EXPECT_EQ(logo[10] & 0x87, 0x85);
  // Reads are copies: changing one changes nothing in the registry.
  str copy = read_web_file(s("robots.txt"));
  copy.set_char(0, 'X');
  EXPECT_NE(text(read_web_file(s("robots.txt"))), text(copy));
}

}  // namespace
