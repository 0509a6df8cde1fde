// Row files, the settings file and the configuration export are well-formed XML for libxml2's
// xmllint, whatever the values hold.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "store/schema.h"
#include "store/settings.h"
#include "support/test_support.h"
#include "tests/store/store_files.h"

using test_support::have_program;
using test_support::run_command;

using store_test::put_file;
using store_test::s;
using store_test::text_of;

namespace {

// Each value strains a different XML rule: markup characters, text that already looks escaped,
// line ends and tabs, multi-byte UTF-8, "]]>" (not allowed raw in text), outer spaces, and nothing
// at all.
char const* const awkward_values[] = {
    "plain",
    "a<b&c",
    "'\"<>&",
    "&amp; already",
    "line\r\nbreak",
    "tab\there",
    "caf\xc3\xa9 \xe2\x82\xac",
    "]]>",
    "<row>",
    "  leading and trailing  ",
    "",
};

}  // namespace

TEST(store_xmllint, row_files_settings_and_export_are_well_formed) {
  if (!have_program("xmllint")) GTEST_SKIP() << "xmllint not installed";
  std::string dir = test_support::scratch_dir("xmllint");
  // The xmllint and ls commands below name their files relative to this directory.
  ASSERT_EQ(chdir(dir.c_str()), 0);
  load_settings();
  load_database();
  int row = 1;
  for (char const* value : awkward_values) {
    domains.set(row, s("name"), s(value));
    // The added "x" keeps this column non-empty even when the value is "".
    domains.set(row, s("display"), s(std::string(value) + "x"));
    (void)domains.write_row(row++, false);
  }
  (void)domains.write_row(domains.new_row(true), false);  // the empty row
  set_setting(setting::sys_name, s("a<b & \"c\""), false);
  ASSERT_TRUE(save_settings());
  put_file("export.xml", text_of(export_configuration()));

  std::string output;
  // xmllint exits non-zero if any one file is malformed; 2>&1 brings its complaint into the
  // failure message.
  EXPECT_EQ(run_command("xmllint --noout domains/*.xml pbx.xml export.xml 2>&1", &output), 0)
      << output;
  EXPECT_EQ(run_command("ls domains/*.xml | wc -l", &output), 0);
  // Eleven values leave `row` at 12, which equals their eleven files plus the empty row's.
  EXPECT_EQ(std::stoi(output), row);
  clear_all_tables();
}
