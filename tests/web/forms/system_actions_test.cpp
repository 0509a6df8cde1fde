// The administrator's system actions through the form chain: the IP access list (rows and the
// live list together, refusing what the live list cannot hold), uploads confined to the working
// directory and kept byte for byte, archive restores that refuse a faulty archive, and the
// system-wide e-mail templates.
#include "web/forms/system_actions.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/file.h"
#include "core/ip_text.h"
#include "net/access_list.h"
#include "store/config_archive.h"
#include "store/schema.h"
#include "store/settings.h"
#include "support/test_support.h"
#include "tests/web/server/web_fixture.h"
#include "web/forms/form_actions.h"

using web_test::s;
using web_test::text;

namespace {

// Posts administrator forms straight into run_form_action and checks what they leave in the
// tables, the live access list, the working directory and the session. SetUp registers the
// handlers, empties the live list and binds an administrator session. After that, post() submits a
// field map and result() reads back the outcome word the handler stored in a session variable. The
// outcome word matters because post() returns form_ran for refused input too. allowed() asks the
// live list directly, so a test can tell whether the stored rows and the list in force agree.
class system_actions : public web_test::web_request {
public:
  web_session* session = nullptr;

  void SetUp() override {
    web_test::web_request::SetUp();
    register_form_handlers();
    access_list_clear();
    std::string id = make_session(web_session::access_admin, 0);
    // A pointer into web_sessions rather than a copy, so that result() sees what the handlers
    // write to the bound session.
    session = &web_sessions[s(id)];
    request->bind_session(s(id));
    // The posts here enter at run_form_action and carry no form_token field, so the flag is set by
    // hand.
    request->form_token_ok = true;
  }
  // The access list lives outside the fixture: a deny entry left in it would still be in force for
  // the next test of the process.
  void TearDown() override {
    access_list_clear();
    web_test::web_request::TearDown();
  }

  form_outcome post(parameter_map fields) {
    bool answered = false;
    return run_form_action(*request, "access.htm", fields, answered).outcome;
  }
  std::string result(char const* name) { return text(session->var(name)); }
};

// An address that does not parse also gives false, so a "denied" check means something only for
// well-formed text.
bool allowed(char const* address) {
  str raw;
  return parse_ip_text(address, raw) && access_list_check(raw);
}

TEST_F(system_actions, access_entries_change_rows_and_the_live_list_together) {
  struct {
    char const* ip;
    char const* mask;
    char const* outcome;
    char const* row;  // "adr/mask" of the stored row, "" when none may exist
  } const cases[] = {
      {"127.0.0.2", "32", "ok", "127.0.0.2/32"},
      {"10.1.2.3", "24", "ok", "10.1.2.3/24"},
      {"[2001:db8::1]", "64", "ok", "[2001:db8::1]/64"},
      {"2001:db8::2", "128", "ok", "[2001:db8::2]/128"},
      {"127.0.0.4", "31", "bad_prefix", ""},   // a length the live list cannot hold
      {"127.0.0.5", "-1", "bad_prefix", ""},
      {"127.0.0.6", "33", "bad_prefix", ""},
      {"127.0.0.7", "", "bad_prefix", ""},
      {"::1", "96", "bad_prefix", ""},
      {"127.0.0", "32", "bad_address", ""},
      {"example.com", "32", "bad_address", ""},
  };
  for (auto const& c : cases) {
    int before = accesslist.size();
    ASSERT_EQ(post({{"addaccess", "1"}, {"ip", c.ip}, {"netmask", c.mask}, {"type", "false"}}),
              form_ran)
        << c.ip;
    EXPECT_EQ(result("access_result"), c.outcome) << c.ip << "/" << c.mask;
    // A refused case must leave the row count as it was; there is no row to look up, so the loop
    // goes on.
    if (*c.row == 0) {
      EXPECT_EQ(accesslist.size(), before) << c.ip << "/" << c.mask;
      continue;
    }
    std::string row = c.row;
    // Splits at the last slash: "[2001:db8::1]/64" becomes "[2001:db8::1]" and "64". The brackets
    // belong to the stored form, even for an address typed without them.
    size_t slash = row.rfind('/');
    int id = accesslist.find_pair("adr", s(row.substr(0, slash)), "mask", s(row.substr(slash + 1)));
    ASSERT_NE(id, 0) << row;
    EXPECT_EQ(text(accesslist.get(id, "type")), "false");
  }
  EXPECT_FALSE(allowed("127.0.0.2"));
  EXPECT_FALSE(allowed("10.1.2.200"));
  // Its entry was refused for the length 31, and the live list must not have taken it either.
  EXPECT_TRUE(allowed("127.0.0.4"));
  // The same entry again changes the row in place; an allow lets the address in.
  int rows = accesslist.size();
  ASSERT_EQ(post({{"addaccess", "1"}, {"ip", "127.0.0.2"}, {"netmask", "32"}, {"type", "true"}}),
            form_ran);
  EXPECT_EQ(accesslist.size(), rows);
  EXPECT_TRUE(allowed("127.0.0.2"));
}

TEST_F(system_actions, removing_an_entry_lets_the_address_in_again) {
  ASSERT_EQ(post({{"addaccess", "1"}, {"ip", "127.0.0.3"}, {"netmask", "32"}, {"type", "false"}}),
            form_ran);
  int id = accesslist.find_pair("adr", "127.0.0.3", "mask", "32");
  ASSERT_NE(id, 0);
  ASSERT_FALSE(allowed("127.0.0.3"));
  ASSERT_EQ(post({{"da", s(std::to_string(id))}}), form_ran);
  EXPECT_FALSE(accesslist.has_row(id));
  EXPECT_TRUE(allowed("127.0.0.3"));
  // An unknown row changes nothing.
  ASSERT_EQ(post({{"addaccess", "1"}, {"ip", "127.0.0.8"}, {"netmask", "32"}, {"type", "false"}}),
            form_ran);
  int rows = accesslist.size();
  (void)post({{"da", s(std::to_string(id + 1000))}});
  EXPECT_EQ(accesslist.size(), rows);
  EXPECT_FALSE(allowed("127.0.0.8"));
}

TEST_F(system_actions, uploads_stay_inside_the_working_directory_byte_for_byte) {
  // The length is given because a plain C string would end at the first zero byte. The literal has
  // 19 bytes, so 20 takes in its closing zero too: the content has zeros in the middle and ends in
  // blank, tab and zero, which shows up any trimming.
  std::string content("RIFF\0\0\0\0WAVE data \t", 20);
  struct {
    char const* path;
    char const* outcome;
  } const cases[] = {
      {"sounds/custom.wav", "ok"},
      {"/tmp/velmora-upload-test.wav", "unsafe_path"},
      {"../escape.wav", "unsafe_path"},
      {"sounds/../../escape.wav", "unsafe_path"},
      {".hidden", "unsafe_path"},
      {" sounds/blank.wav", "unsafe_path"},
      {"", "unsafe_path"},
  };
  for (auto const& c : cases) {
    // Without this the outcome of the round before could pass for the outcome of this one.
    session->erase_var("upload_result");
    ASSERT_EQ(post({{"upload", "Upload"}, {"name", c.path}, {"file", s(content)}}), form_ran);
    EXPECT_EQ(result("upload_result"), c.outcome) << c.path;
  }
  EXPECT_EQ(text(read_file("sounds/custom.wav")), content);
  // The refusal must come before anything is written, so the absolute path has no file behind it.
  EXPECT_TRUE(read_file("/tmp/velmora-upload-test.wav", true).is_empty());
  // An empty file does nothing.
  session->erase_var("upload_result");
  (void)post({{"upload", "Upload"}, {"name", "sounds/empty.wav"}, {"file", ""}});
  EXPECT_EQ(result("upload_result"), "");
}

TEST_F(system_actions, a_faulty_archive_changes_nothing) {
  int rows = users.size();
  for (char const* archive : {"not a tar archive at all", "\x01\x02\x03"}) {
    session->erase_var("restore_result");
    ASSERT_EQ(post({{"savetar", "Restore"}, {"tar", archive}}), form_ran);
    EXPECT_EQ(result("restore_result"), "refused");
    // A restore replaces what is there, so an unchanged count together with alice's row shows that
    // nothing was cleared before the archive was found faulty.
    EXPECT_EQ(users.size(), rows);
    EXPECT_TRUE(users.has_row(alice));
  }
  // No archive at all: nothing happens.
  session->erase_var("restore_result");
  (void)post({{"savetar", "Restore"}, {"tar", ""}});
  EXPECT_EQ(result("restore_result"), "");
}

// The exit status is dropped; callers judge the text, and a command that adds 2>&1 gets the
// program's error messages into it.
std::string run_program(std::string const& command) {
  std::string out;
  (void)test_support::run_command(command, &out);
  return out;
}

// Follows alias name to account, account to its "id" column, and that to the row in extensions. A
// missing alias gives "?", whose length of 1 fails the checks for 12 characters. The alias is
// looked up without a domain, so the name should exist in one domain only.
std::string extension_password(char const* name, char const* column) {
  int alias = user_alias.find("name", name);
  if (alias == 0) return "?";
  int account = user_alias.get(alias, "user").to_int();
  return text(extensions.get(users.get(account, "id").to_int(), column));
}

TEST_F(system_actions, the_built_in_default_gives_two_extensions_their_own_passwords) {
  default_archive_name = "default.tar";
  std::string first[2];
  for (int round = 0; round < 2; round++) {
    // Unlike "savetar", this post carries no archive: the content comes from the default.
    ASSERT_EQ(post({{"restore", "Restore"}}), form_ran);
    EXPECT_EQ(result("restore_result"), "ok");
    ASSERT_NE(domain_alias.find("name", "localhost"), 0);
    // Looked up by name again in each round, because the restore has replaced the rows.
    std::string a = extension_password("100", "password");
    std::string b = extension_password("101", "password");
    EXPECT_EQ(a.size(), 12u);
    EXPECT_EQ(b.size(), 12u);
    EXPECT_NE(a, b);
    EXPECT_EQ(extension_password("100", "web_pass").size(), 12u);
    if (round == 0) {
      first[0] = a;
      first[1] = b;
    } else {
      // Every restore of the default draws new ones.
      EXPECT_NE(a, first[0]);
      EXPECT_NE(b, first[1]);
    }
  }
  EXPECT_FALSE(get_setting(setting::pw_pass).is_empty());
  EXPECT_NE(dial_plan.find("name", "Local"), 0);
}

TEST_F(system_actions, an_archive_packed_by_tar_restores_and_the_backup_lists_with_tar) {
  // The archive is made by the tar program, so the reader is tested against headers it did not
  // write itself. The alias row's domain 1 refers to domains/1.xml. The cd applies to the child
  // shell only, which is why packed.tar ends up in the test's own working directory.
  ASSERT_EQ(system("mkdir -p packed/domains packed/domain_alias && cd packed && "
                   "printf '<?xml version=\"1.0\" encoding=\"utf-8\"?>\\r\\n<row><name>tar.example</name>"
                   "</row>' > domains/1.xml && printf '<?xml version=\"1.0\" encoding=\"utf-8\"?>"
                   "\\r\\n<row><domain>1</domain><name>tar.example</name></row>' > domain_alias/1.xml && "
                   "tar --format=ustar -cf ../packed.tar domains domain_alias"),
            0);
  ASSERT_EQ(post({{"savetar", "Restore"}, {"tar", read_file("packed.tar")}}), form_ran);
  EXPECT_EQ(result("restore_result"), "ok");
  EXPECT_NE(domain_alias.find("name", "tar.example"), 0);
  // The restore replaces the configuration rather than merging into it, so the fixture's domain
  // name is gone.
  EXPECT_EQ(domain_alias.find("name", "localhost"), 0);
  // The backup of that configuration is an archive that tar reads.
  str backup = configuration_backup_tar();
  ASSERT_FALSE(backup.is_empty());
  ASSERT_TRUE(write_file(backup, "backup.tar"));
  std::string listing = run_program("tar -tvf backup.tar 2>&1");
  EXPECT_NE(listing.find("domains/1.xml"), std::string::npos) << listing;
  EXPECT_NE(listing.find("domain_alias/1.xml"), std::string::npos) << listing;
}

TEST_F(system_actions, system_wide_templates_replace_and_return_to_the_built_in_ones) {
  // The numbered fields name a pair: "1" says that use_vm is the switch and custom_vm the text. A
  // switch of "false" stores no row, as the fax pair shows.
  ASSERT_EQ(post({{"templates", "Save"}, {"1", "use_vm custom_vm"}, {"use_vm", "true"},
                  {"custom_vm", "New voicemail from $from"}, {"2", "use_fax custom_fax"},
                  {"use_fax", "false"}}),
            form_ran);
  // An empty domain marks the system-wide row.
  int row = email_templates.find_pair("name", "custom_vm", "domain", "");
  ASSERT_NE(row, 0);
  EXPECT_EQ(text(email_templates.get(row, "content")), "New voicemail from $from");
  EXPECT_EQ(email_templates.find_pair("name", "custom_fax", "domain", ""), 0);
  ASSERT_EQ(post({{"templates", "Save"}, {"1", "use_vm custom_vm"}, {"use_vm", "false"}}),
            form_ran);
  // This post had no text field at all; the switch alone removes the row, which brings back the
  // built-in template.
  EXPECT_EQ(email_templates.find_pair("name", "custom_vm", "domain", ""), 0);
}

// A text with a control byte other than tab and line breaks, or past 64 KB, is not stored and
// the template stays as it was; the page is told.
TEST_F(system_actions, template_texts_with_control_bytes_or_overlong_are_refused) {
  // Stores a good text first, with tab and line break, so that the refusals below have something
  // to leave unchanged.
  ASSERT_EQ(post({{"templates", "Save"}, {"1", "use_vm email_voicemail.htm"}, {"use_vm", "true"},
                  {"email_voicemail.htm", "<p>\tnew\r\n</p>"}}),
            form_ran);
  int row = email_templates.find_pair("name", "email_voicemail.htm", "domain", "");
  ASSERT_NE(row, 0);
  // The first text needs its length of 3, or it would end before the zero byte. The last one is
  // past the limit of 65536 bytes.
  for (std::string bad : {std::string("a\0b", 3), std::string("x\x1b[2J"), std::string(70000, 'x')}) {
    // Emptied in each round, or the "true" of an earlier refusal would satisfy the check.
    session->set_var("templates_refused", str());
    ASSERT_EQ(post({{"templates", "Save"}, {"1", "use_vm email_voicemail.htm"}, {"use_vm", "true"},
                    {"email_voicemail.htm", s(bad)}}),
              form_ran);
    EXPECT_EQ(text(email_templates.get(row, "content")), "<p>\tnew\r\n</p>") << bad.size();
    EXPECT_EQ(result("templates_refused"), "true");
  }
}

// Twenty characters are cut to the first six and dots, enough to tell sessions apart in a log; a
// text of three characters comes back as it is.
TEST(session_log_name, never_the_whole_id) {
  EXPECT_EQ(text(session_log_name("abcdefghijklmnopqrst")), "abcdef...");
  EXPECT_EQ(text(session_log_name("abc")), "abc");
}

}  // namespace
