// Global settings: defaults, the settings file, side effects, export and re-import.
#include "store/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/lock.h"
#include "core/log.h"
#include "store/schema.h"
#include "store/service_hooks.h"
#include "core/setting_values.h"
#include "crypto/tls.h"
#include "support/test_support.h"
#include "tests/store/store_files.h"

using test_support::read_file;
using test_support::source_path;

using store_test::put_file;
using store_test::s;
using store_test::text_of;

namespace {

// Runs the settings store on a file in a scratch directory and checks defaults, loading, saving,
// the services that follow a change, and the configuration document that carries settings and
// table rows. A helper wraps a body in the expected root element, writes it to the file and loads
// it. Settings, hooks, tables and log switches are all global, so tests begin by loading and
// several put back what they changed. The final test turns locking on for a reader thread, which
// is why it has to stay at the end.
std::string setting_text(setting n) { return text_of(get_setting(n)); }

std::string const declaration = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n";

int certificate_calls = 0;
std::string certificate_text;
// Keeps the last text and counts the calls, so that a test can tell a reload from none. A call
// without the fallback fails the test that caused it.
void fake_certificate_loader(str const& pem, bool fallback) {
  certificate_calls++;
  certificate_text = text_of(pem);
  EXPECT_TRUE(fallback);
}
int codec_calls = 0;
void fake_codec_loader() { codec_calls++; }

// Each test runs in a fresh working directory with the default file name.
class settings : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(chdir(test_support::scratch_dir(
                        ::testing::UnitTest::GetInstance()->current_test_info()->name())
                        .c_str()),
              0);
    config_file_name = str("pbx.xml");
    // This list is global too; files found in the directory of an earlier test must not count
    // here.
    audio_files.clear();
  }
  void load(std::string const& body) {
    put_file("pbx.xml", declaration + "<pbx-config>" + body + "</pbx-config>");
    load_settings();
  }
};

}  // namespace

TEST_F(settings, defaults_without_a_file) {
  load_settings();
  struct case_ {
    int n;
    char const* value;
  };
  // The cases go by number rather than by name, so they also fail when a setting moves to another
  // position.
  case_ const cases[] = {
      {0, "5"},
      {3, "3"},
      {22, ""},
      {54, "*#5120953#"},
      {74, "49152"},
      {85, "127.0.0.1 [::1]"},
      {114, "0 8 9 18 2 3"},
      {118, "2097152"},
      {147, "$c/$m/$d.csv"},
      {156, "en"},
      {168, "velmora"},
      {172, "velmora-PBX"},
      {173, "velmora PBX"},
      {176, "GMT"},
      {200, "16777216"},
      {201, "false"},
      {202, ""},
  };
  for (auto const& c : cases) EXPECT_EQ(setting_text(setting(c.n)), c.value) << c.n;
  EXPECT_FALSE(setting_text(setting::app_footer).empty());
  EXPECT_EQ(find_setting(s("html_private_transparent")), 164);
  EXPECT_EQ(find_setting(s("record_start")), 202);
  // Setting 22 has a number but no name. It reads as empty, and the search for nameless tags in
  // the next test shows that it stays out of the file.
  EXPECT_TRUE(get_setting_name(setting::unnamed_22).is_empty());
}

TEST_F(settings, saved_defaults_match_golden_file) {
  load_settings();
  ASSERT_TRUE(save_settings());
  EXPECT_EQ(read_file("pbx.xml"), read_file(source_path("store/data/pbx_defaults.xml")));
  for (char const* unnamed : {"<>", "</>"})
    EXPECT_EQ(read_file("pbx.xml").find(unnamed), std::string::npos);
}

TEST_F(settings, file_names_any_case_entities_duplicates_and_old_names) {
  // One body mixes names in capitals, an attribute, entities, a repeated element, a comment, an
  // unknown name and an empty element. None of them may stop the elements after it from being
  // read.
  load(
      "<LOG_LEVEL>3</LOG_LEVEL><sys_name a=\"b\">x &lt;y&gt; &amp;amp;</sys_name>"
      "<max_loop>1</max_loop>\r\n<max_loop>2</max_loop><!-- note --><no_such_name>1</no_such_name>"
      "<record_start>*1</record_start><mailbox_call>yes</mailbox_call><log_filename/>");
  EXPECT_EQ(setting_text(setting::log_level), "3");
  // Entities are decoded once only: &amp;amp; becomes &amp; and not a bare ampersand.
  EXPECT_EQ(setting_text(setting::sys_name), "x <y> &amp;");
  // Of repeated elements the last one counts.
  EXPECT_EQ(setting_text(setting::max_loop), "2");
  EXPECT_EQ(setting_text(setting::log_filename), "");
  // record_start and mailbox_call are read from variables of their own, not through get_setting.
  EXPECT_EQ(text_of(record_start_setting), "*1");
  EXPECT_EQ(record_setting_found, 1);
  EXPECT_EQ(text_of(mailbox_call_setting), "yes");
  // A reload first puts every setting back to its default.
  store_setting(setting::ip_http_port, s("8080"));
  load("");
  EXPECT_EQ(setting_text(setting::log_level), "5");
  EXPECT_EQ(setting_text(setting::ip_http_port), "80");
}

TEST_F(settings, other_root_or_broken_file_leaves_defaults) {
  // A foreign root, text ahead of the element, a file cut off inside a closing tag, and an empty
  // file. The cut file holds a complete value before the break, yet the default 5 must stand:
  // nothing is taken from a file that does not parse to its end.
  for (std::string content : {std::string("<other><log_level>1</log_level></other>"),
                              std::string("garbage <log_level>1</log_level>"),
                              declaration + "<pbx-config><log_level>1</log_", std::string("")}) {
    put_file("pbx.xml", content);
    load_settings();
    EXPECT_EQ(setting_text(setting::log_level), "5") << content;
  }
}

TEST_F(settings, value_round_trip_through_the_file) {
  load_settings();
  set_setting(setting::sys_name, s("a<b & \"c\" 'd'"), false);
  // An empty value is written as a self-closing element and must come back as empty.
  set_setting(setting::ip_snmp_community, str(), false);
  ASSERT_TRUE(save_settings());
  std::string file = read_file("pbx.xml");
  EXPECT_NE(file.find("<sys_name>a&lt;b &amp; &quot;c&quot; &apos;d&apos;</sys_name>"),
            std::string::npos);
  EXPECT_NE(file.find("<ip_snmp_community/>"), std::string::npos);
  load_settings();
  EXPECT_EQ(setting_text(setting::sys_name), "a<b & \"c\" 'd'");
  EXPECT_EQ(setting_text(setting::ip_snmp_community), "");
  struct stat info;
  // A save goes through this temporary file, which must be gone once the save has succeeded.
  EXPECT_NE(stat("pbx.xml.tmp", &info), 0);
}

TEST_F(settings, set_setting_saves_only_when_asked_and_ignores_bad_numbers) {
  load_settings();
  set_setting(setting::log_level, s("3"), false);
  EXPECT_EQ(get_log_level(), 3);
  // No file was there before, and the level changed in memory without creating one.
  EXPECT_TRUE(read_file("pbx.xml").empty());
  // The value equals the current one, but the save that was asked for still takes place.
  set_setting(setting::log_level, s("3"), true);
  EXPECT_NE(read_file("pbx.xml").find("<log_level>3</log_level>"), std::string::npos);
  // 202 is the number find_setting gives for record_start, and set_setting passes over it just as
  // over -1 and 1000. The result is true all the same, so true means that no save failed, not that
  // a value was stored.
  for (int n : {202, -1, 1000}) EXPECT_TRUE(set_setting(setting(n), s("9"), false));
  put_file("pbx.xml", "unchanged");
  set_setting(setting(202), s("9"), true);
  EXPECT_EQ(read_file("pbx.xml"), "unchanged");
  set_setting(setting::log_level, s("5"), false);
}

TEST_F(settings, changes_act_at_once_through_their_services) {
  load_settings();
  // The hooks are set after the load and the counters start from 0, so only the changes below are
  // counted.
  server_certificate_loader = fake_certificate_loader;
  codec_preferences_loader = fake_codec_loader;
  certificate_calls = codec_calls = 0;
  set_setting(setting::http_cert_file, s("-----BEGIN CERTIFICATE-----"), false);
  set_setting(setting::http_cert_file, s("-----BEGIN CERTIFICATE-----"),
              false);  // unchanged: no reload
  EXPECT_EQ(certificate_calls, 1);
  EXPECT_EQ(certificate_text, "-----BEGIN CERTIFICATE-----");
  set_setting(setting::codec_preference, s("g722 ulaw"), false);
  EXPECT_EQ(codec_calls, 1);
  // The names are stored as RTP payload numbers, g722 as 9 and ulaw as 0, in the order given.
  EXPECT_EQ(setting_text(setting::codec_preference), "9 0");
  set_setting(setting::sys_name, s("x"), false);
  // sys_name belongs to neither service, so the sum stays at one certificate call and one codec
  // call.
  EXPECT_EQ(certificate_calls + codec_calls, 2);
  server_certificate_loader = nullptr;
  codec_preferences_loader = nullptr;
  set_setting(setting::http_cert_file, s("other"), false);  // null hooks are skipped
}

TEST_F(settings, failed_save_reports_and_keeps_the_old_file) {
  load_settings();
  ASSERT_TRUE(save_settings());
  std::string before = read_file("pbx.xml");
  // A directory under the name of the temporary file cannot be opened for writing, even by root,
  // so the save is bound to fail.
  ASSERT_EQ(mkdir("pbx.xml.tmp", 0777), 0);
  EXPECT_FALSE(set_setting(setting::sys_name, s("new"), true));
  EXPECT_EQ(read_file("pbx.xml"), before);
  rmdir("pbx.xml.tmp");
  EXPECT_TRUE(save_settings());
  // The failed save left the new name in memory, so the next save that succeeds writes it and the
  // file differs.
  EXPECT_NE(read_file("pbx.xml"), before);
}

TEST_F(settings, export_applied_to_empty_store_gives_equal_store) {
  load_settings();
  load_database();
  set_setting(setting::sys_name, s("sys <1>"), false);
  // Rows 1 and 3 leave a gap, and their values need escaping; the export has to keep the row
  // numbers as well as the characters.
  domains.set(1, s("name"), s("a&b.example"), true);
  domains.set(3, s("display"), s("\"quoted\" 'x'"), true);
  users.set(2, s("alias"), s("7"), true);
  mohs.set(4, s("string"), s("wavein"), true);
  str exported = export_configuration();
  std::string text = text_of(exported);
  EXPECT_EQ(text.rfind(std::string("<?xml version=\"1.0\" standalone=\"yes\"?>\r\n<Config>"
                                   "<SetSetting name=\"log_level\">5</SetSetting>"),
                       0),
            0u);
  // 9 is the length of the closing tag.
  EXPECT_EQ(text.substr(text.size() - 9), "</Config>");
  put_file("export.xml", text);

  clear_all_tables();
  load_settings();
  // The name was never saved, so the reload gives the empty default. What appears after the import
  // can only come from the document.
  EXPECT_EQ(setting_text(setting::sys_name), "");
  // The result counts the commands that were applied, here the settings and the table rows
  // together.
  EXPECT_GT(apply_config_document(exported), 201);
  EXPECT_EQ(text_of(export_configuration()), text);
  // The highest imported row is 3, so the next new row gets 4 and cannot overwrite an imported
  // one.
  EXPECT_EQ(domains.next_id(), 4);
  EXPECT_FALSE(read_file("domains/3.xml").empty());
  clear_all_tables();
}

TEST_F(settings, config_records_refuse_bad_rows_and_tables) {
  load_database();
  // Rows 0 and -3 are no valid row numbers, and 2147483647 is the largest int, which leaves no
  // number for a next row. With the unknown table and the unknown setting that makes five refused
  // commands; the sixth is applied, so refusals do not end the run.
  std::string doc =
      "<Config><SetEntry table=\"users\" row=\"0\"><Column name=\"alias\">x</Column></SetEntry>"
      "<SetEntry table=\"users\" row=\"-3\"><Column name=\"alias\">x</Column></SetEntry>"
      "<SetEntry table=\"users\" row=\"2147483647\"><Column name=\"alias\">x</Column></SetEntry>"
      "<SetEntry table=\"nosuch\" row=\"1\"><Column name=\"alias\">x</Column></SetEntry>"
      "<SetSetting name=\"nosuch\">1</SetSetting>"
      "<SetEntry table=\"users\" row=\"5\"><Column name=\"alias\">ok</Column></SetEntry>"
      "</Config>";
  EXPECT_EQ(apply_config_document(s(doc)), 1);
  EXPECT_EQ(users.size(), 1);
  EXPECT_EQ(users.next_id(), 6);
  // An entry without columns removes the row and counts as an applied command.
  EXPECT_EQ(apply_config_document(s("<Config><SetEntry table=\"users\" row=\"5\"/></Config>")), 1);
  EXPECT_EQ(users.size(), 0);
  clear_all_tables();
}

TEST_F(settings, config_commands_take_any_case_and_save_settings) {
  load_settings();
  load_database();
  // Prefixes such as c: and the case of command names do not matter. The column with an empty name
  // is skipped, the later alias b replaces a, and the entry behind the closing root tag is not
  // applied, which leaves two commands.
  std::string doc =
      "<?xml version=\"1.0\"?><c:config xmlns:c=\"u\"><c:SETSETTING name=\"SYS_NAME\">pbx one"
      "</c:SETSETTING><setentry table=\"users\" row=\"12\"><column name=\"alias\">a</column>"
      "<Column name=\"\">skipped</Column><Column name=\"alias\">b</Column></setentry></c:config>"
      "<SetEntry table=\"users\" row=\"13\"><Column name=\"alias\">outside</Column></SetEntry>";
  EXPECT_EQ(apply_config_document(s(doc)), 2);
  EXPECT_EQ(setting_text(setting::sys_name), "pbx one");
  // Applying the document also wrote the settings file; the test never asks for a save itself.
  EXPECT_NE(read_file("pbx.xml").find("pbx one"), std::string::npos);
  EXPECT_EQ(text_of(users.get(12, s("alias"))), "b");
  EXPECT_FALSE(users.has_row(13));
  EXPECT_EQ(users.next_id(), 13);
  set_setting(setting::sys_name, str(), true);
  clear_all_tables();
}

TEST_F(settings, delete_directory_empties_only_folders_below_the_working_directory) {
  load_database();
  put_file("recordings/a.wav", "x");
  put_file("recordings/with blank.wav", "x");
  put_file("recordings/sub/b.wav", "x");
  put_file("recordings/.cache/keep.wav", "x");
  put_file("outside/keep.txt", "x");
  char buffer[4096];
  ASSERT_NE(getcwd(buffer, sizeof buffer), nullptr);
  std::string cwd = buffer;
  // Besides recordings, the document names the folder outside once by way of the parent directory
  // and once by its absolute path, and then the working directory itself. Both spellings lead to a
  // folder that exists, so the file kept in it shows that they were refused and not just missed.
  // Only the first command counts.
  std::string doc = "<Config><DeleteDirectory>recordings</DeleteDirectory>"
                    "<DeleteDirectory>../" + cwd.substr(cwd.rfind('/') + 1) + "/outside"
                    "</DeleteDirectory><DeleteDirectory>" + cwd + "/outside</DeleteDirectory>"
                    "<deletedirectory>.</deletedirectory></Config>";
  EXPECT_EQ(apply_config_document(s(doc)), 1);
  EXPECT_EQ(read_file("recordings/a.wav"), "");
  EXPECT_EQ(read_file("recordings/with blank.wav"), "");
  EXPECT_EQ(read_file("recordings/sub/b.wav"), "");
  // Folders whose name begins with a dot are passed over, with everything in them.
  EXPECT_EQ(read_file("recordings/.cache/keep.wav"), "x");
  EXPECT_EQ(read_file("outside/keep.txt"), "x");
  struct stat st {};
  // Files in subfolders are deleted, but the folders themselves stay.
  EXPECT_EQ(stat("recordings/sub", &st), 0);
  clear_all_tables();
}

TEST_F(settings, config_response_applies_only_success) {
  load_database();
  str doc = s("<Config><SetEntry table=\"users\" row=\"4\"><Column name=\"alias\">x</Column>"
              "</SetEntry></Config>");
  apply_config_response(str(), str(), str(), 404, doc, str());
  EXPECT_FALSE(users.has_row(4));
  apply_config_response(str(), str(), str(), 200, doc, str());
  EXPECT_TRUE(users.has_row(4));
  clear_all_tables();
}

TEST_F(settings, audio_directories_set_language_lists) {
  put_file("audio_en/ringback.wav", "x");
  put_file("audio_en/bi_1.wav", "x");
  put_file("audio_en/aa_sales.wav", "x");
  // An empty file counts as missing, see the aa_bar case below.
  put_file("audio_en/aa_bar.wav", "");
  // ringback.wav puts a language into the list of tones, bi_1.wav into the list of audio
  // languages. German has only the first, so it appears in one list. audio_moh has bi_1.wav but
  // must not be taken for a language.
  put_file("audio_de/ringback.wav", "x");
  put_file("audio_moh/bi_1.wav", "x");
  put_file("audio_fr", "a file, not a directory");
  load_settings();
  std::string tones = setting_text(setting::languages_tones);
  // The order in which a directory is read is not fixed, so both orders are right.
  EXPECT_TRUE(tones == "en de" || tones == "de en") << tones;
  EXPECT_EQ(setting_text(setting::languages_audio), "en");
  struct case_ {
    char const* name;
    char const* language;
    bool exists;
  };
  // A bare name is given without its extension, so aa_sales is found and aa_sales.wav is not. With
  // a slash in the name only the last part counts, and there the extension belongs to it.
  case_ const cases[] = {
      {"aa_sales", "en", true}, {"$a/aa_sales.wav", "en", true}, {"aa_sales.wav", "en", false},
      {"aa_bar", "en", false},  {"aa_sales", "de", false},       {"//x//aa_sales.wav", "en", true},
  };
  for (auto const& c : cases)
    EXPECT_EQ(audio_file_exists(s(c.name), s(c.language)), c.exists) << c.name;
}

TEST_F(settings, music_on_hold_sources) {
  load_database();
  mohs.set(1, s("domain"), s("2"));
  mohs.set(1, s("string"), s("other"));
  domains.set(1, s("moh"), s("1"));
  // Domain 1 has chosen row 1, which belongs to domain 2, and no shared row exists yet, so the
  // built-in file name is left.
  EXPECT_EQ(text_of(domain_moh_source(1)), "moh.wav");
  // Row 2 has no domain and so is shared. It now serves domain 1, whose choice is not its own, and
  // domain 2, which has not chosen anything.
  mohs.set(2, s("string"), s("shared"));
  EXPECT_EQ(text_of(domain_moh_source(1)), "shared");
  EXPECT_EQ(text_of(domain_moh_source(2)), "shared");
  domains.set(2, s("moh"), s("1"));
  EXPECT_EQ(text_of(domain_moh_source(2)), "other");
  struct case_ {
    char const* name;
    char const* value;
    char const* joined;
  };
  // The value is trimmed of blanks, tabs and line ends and joined with a colon. An empty value
  // leaves the name alone, and wavein takes no value at all, so its x is dropped.
  case_ const cases[] = {
      {"wavein", "x", "wavein"},
      {"file", "", "file"},
      {"file", " \tm.wav\r\n", "file:m.wav"},
      {"rtp", "239.0.0.1:5000", "rtp:239.0.0.1:5000"},
  };
  for (auto const& c : cases) EXPECT_EQ(text_of(join_name_value(s(c.name), s(c.value))), c.joined);
  clear_all_tables();
}

// The old phones' TLS 1.0 takes effect at once when the setting changes (the certificate page).
TEST_F(settings, tls_legacy_phones_switches_the_tls_engine_at_once) {
  load_settings();
  // Starts from a known state, so that the true below can only come from the change of the
  // setting.
  tls_legacy_phones = false;
  set_setting(setting::tls_legacy_phones, s("true"), false);
  EXPECT_TRUE(tls_legacy_phones);
  set_setting(setting::tls_legacy_phones, s("false"), false);
  EXPECT_FALSE(tls_legacy_phones);
}

TEST_F(settings, session_variables_hold_every_named_setting) {
  load_settings();
  std::map<str, str> vars;
  add_setting_variables(vars);
  // Numbers run from 0 to 201, but a setting without a name, such as 22, has no key to be stored
  // under, so there are fewer variables than numbers.
  EXPECT_EQ(vars.size(), 199u);
  EXPECT_EQ(text_of(vars[s("log_level")]), "5");
}

TEST_F(settings, web_log_switch_also_switches_category_eleven) {
  load_settings();
  set_log_up(true);
  set_setting(setting::log_event_web, s("false"), false);
  EXPECT_FALSE(log_enabled(log_web, 0));
  // The client category follows the web switch; nothing else was set for it here.
  EXPECT_FALSE(log_enabled(log_http_client, 0));
  set_setting(setting::log_event_web, s("true"), false);
  EXPECT_TRUE(log_enabled(log_web, 0));
  EXPECT_TRUE(log_enabled(log_http_client, 0));
  set_setting(setting::log_event_sip, s("false"), false);
  EXPECT_FALSE(log_enabled(log_sip, 0));
  set_setting(setting::log_event_sip, s("yes"), false);  // anything but "false" is on
  EXPECT_TRUE(log_enabled(log_sip, 0));
  set_log_up(false);
}

TEST_F(settings, log_keep_reaches_the_log_writer) {
  load_settings();
  // Two different values are tried, since a writer that kept a fixed number could match one of
  // them.
  set_setting(setting::log_keep, s("9"), false);
  EXPECT_EQ(get_log_keep(), 9);
  set_setting(setting::log_keep, s("3"), false);
  EXPECT_EQ(get_log_keep(), 3);
}

// Runs last in this program: it switches locking on for good.
TEST_F(settings, reload_swaps_values_under_the_lock) {
  // Each value is 300 times the same letter, so a read that mixes old and new text equals neither
  // of them.
  std::string const a(300, 'a'), b(300, 'b');
  put_file("a.xml", declaration + "<pbx-config><sys_name>" + a + "</sys_name></pbx-config>");
  put_file("b.xml", declaration + "<pbx-config><sys_name>" + b + "</sys_name></pbx-config>");
  config_file_name = s("a.xml");
  // The first value is in place before the reader starts; otherwise it could meet the empty
  // default and count it as torn.
  load_settings();
  // 0 turns the locks on, which has to happen before a second thread exists.
  single_threaded = 0;
  std::atomic<int> torn{0};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    for (int i = 0; i < 200000 && !done.load(); i++) {
      std::string value = setting_text(setting::sys_name);
      // The empty default counts as torn as well. A reload puts every setting back before it reads
      // the file, and a reader must never see that state in between.
      if (value != a && value != b) torn++;
    }
  });
  for (int i = 0; i < 200; i++) {
    // Starts with b.xml, since a.xml is loaded already, so every round changes the value.
    config_file_name = s(i % 2 ? "a.xml" : "b.xml");
    load_settings();
  }
  done = true;
  // The count is read only after the reader has ended, and destroying a std::thread that was not
  // joined would end the program.
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}
