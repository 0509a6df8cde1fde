// The pieces of the daemon that run inside the binary: command line, accept rate, keep-alive
// boundaries, the reboot seam, web request heads and the database check at start-up.
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "bus/bus.h"
#include "core/file.h"
#include "core/log.h"
#include "media/audio_files.h"
#include "crypto/tls.h"
#include "store/schema.h"
#include "store/settings.h"
#include "support/test_support.h"
#include "system/database_check.h"
#include "system/listening_ports.h"
#include "system/main_loop.h"
#include "system/restart.h"
#include "system/startup.h"
#include "system/web_connection.h"
#include "tests/net/log_capture.h"

namespace {

// Calls the daemon's start-up and housekeeping functions directly, without starting the daemon as
// a process. The first tests feed small tables of inputs to parsers and calculations and compare
// the results. The later ones change into a scratch directory, write pbx.xml or fill database
// tables, run a restart, the making of the first domain or the database check, and then look at
// settings, rows, files and captured log lines. Those functions work on process-wide state
// (working directory, settings, tables, queue, startup_options), so the order of the steps within
// a test matters.
std::string text(str const& s) { return std::string(s.data(), static_cast<size_t>(s.length())); }

TEST(command_line, options_set_their_values) {
  // The values are chosen for how they convert: " 8080" gives 8080 despite its leading blank, "x"
  // is no number and gives 0, TRUE counts in capitals while "yes" leaves ipv4 false, and the empty
  // value of --default empties the archive name.
  char const* argv[] = {
      "velmora",   "--no-daemon", "--http-port", " 8080", "--https-port",     "x",
      "--log",     "9",           "--ipv6",      "TRUE",  "--ipv4",           "yes",
      "--config",  "c.xml",       "--default",   "",      "--no-check-ports", "--flash",
      "--pidfile", "p",           "--http-dir",  "web",  "--clock-offset",   "-90"};
  command_line_options o;
  // 24 counts the entries of argv, program name included, and has to change with the list.
  ASSERT_TRUE(parse_command_line(24, argv, o));
  EXPECT_FALSE(o.daemon_mode);
  EXPECT_EQ(o.http_port, 8080);
  EXPECT_EQ(o.https_port, 0);
  EXPECT_EQ(o.log_level, 9);
  EXPECT_TRUE(o.ipv6);
  EXPECT_FALSE(o.ipv4);
  EXPECT_EQ(text(o.config_file), "c.xml");
  EXPECT_TRUE(o.default_archive.is_empty());
  EXPECT_FALSE(o.check_ports);
  EXPECT_TRUE(o.flash_operation);
  EXPECT_EQ(text(o.pid_file), "p");
  EXPECT_EQ(text(o.http_dir), "web/");
  EXPECT_EQ(o.clock_offset, -90);
}

// --flash reaches the audio read cache; it used to stop at the parsed options.
TEST(command_line, flash_reaches_the_audio_read_cache) {
  // Cleared first, so that the true expected below can only come from
  // apply_command_line_overrides().
  flash_operation = false;
  startup_options.flash_operation = true;
  apply_command_line_overrides();
  EXPECT_TRUE(flash_operation);
  // Both flags outlive the test, so they are set back to false for the tests that run after it in
  // the same process.
  startup_options.flash_operation = false;
  flash_operation = false;
}

TEST(command_line, defaults_without_arguments) {
  char const* argv[] = {"velmora"};
  command_line_options o;
  ASSERT_TRUE(parse_command_line(1, argv, o));
  EXPECT_TRUE(o.daemon_mode);
  EXPECT_TRUE(o.check_ports);
  // The restart test at the end of its run puts this same -1 back after using a level of its own.
  EXPECT_EQ(o.log_level, -1);
  EXPECT_EQ(text(o.config_file), "pbx.xml");
  EXPECT_EQ(text(o.default_archive), "default.tar");
  EXPECT_EQ(text(o.http_dir), "html/");
  EXPECT_EQ(o.clock_offset, 0);
}

// A value option at the end of the list, a name in capitals, a bare word and a single dash each
// stop the parse. Where a value is missing, bad_argument holds the option that wanted it. Option
// names depend on case, although the value TRUE further up does not.
TEST(command_line, failures_name_the_argument) {
  struct bad {
    std::vector<char const*> args;
    char const* named;
  } const cases[] = {
      {{"velmora", "--http-port"}, "--http-port"},
      {{"velmora", "--NO-DAEMON"}, "--NO-DAEMON"},
      {{"velmora", "--no-daemon", "x"}, "x"},
      {{"velmora", "--ipv4"}, "--ipv4"},
      {{"velmora", "-"}, "-"},
  };
  for (bad const& c : cases) {
    // A new object for each case keeps the bad_argument of one from answering for the next.
    command_line_options o;
    EXPECT_FALSE(parse_command_line(int(c.args.size()), c.args.data(), o)) << c.named;
    EXPECT_EQ(text(o.bad_argument), c.named);
  }
}

TEST(command_line, version_stops_the_parse) {
  // --bogus would make the parse fail if it were reached, so the true result shows that --version
  // ended it.
  char const* argv[] = {"velmora", "--version", "--bogus"};
  command_line_options o;
  EXPECT_TRUE(parse_command_line(3, argv, o));
  EXPECT_TRUE(o.show_version);
}

TEST(command_line, missing_dir_is_ignored) {
  char old[1024];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  // The directory must not exist on the machine that runs the test: the working directory is
  // compared before and after the parse to show that nothing changed.
  char const* argv[] = {"velmora", "--dir", "/nonexistent/velmora", "--no-daemon"};
  command_line_options o;
  EXPECT_TRUE(parse_command_line(4, argv, o));
  // Shows that the parse skipped --dir together with its value and went on to the next option.
  EXPECT_FALSE(o.daemon_mode);
  char now[1024];
  ASSERT_NE(::getcwd(now, sizeof now), nullptr);
  EXPECT_EQ(std::string(now), std::string(old));
}

// The separator that is added follows the path: one written with backslashes gets a backslash,
// others get a slash. A path that already ends in a slash stays as it is, even with a backslash
// inside, and an empty one becomes "/".
TEST(command_line, http_dir_gets_a_separator) {
  struct {
    char const* in;
    char const* out;
  } const cases[] = {
      {"web", "web/"}, {"web/", "web/"}, {"", "/"}, {"c:\\web", "c:\\web\\"}, {"a\\b/", "a\\b/"}};
  for (auto const& c : cases) EXPECT_EQ(text(normalize_http_dir(c.in)), c.out) << c.in;
}

TEST(command_line, usage_text_is_fifteen_crlf_lines) {
  str usage = usage_text();
  // The exact length covers the lines that the comparison below does not reach: a missing line or
  // a bare line feed in place of CR LF changes it. Any edit of the usage text has to update the
  // number.
  EXPECT_EQ(usage.length(), 511);
  EXPECT_TRUE(usage.starts_with("usage: hadrune\r\n--no-daemon: Do not detach from tty\r\n"));
}

// The interval is 1000 divided by the rate, in whole milliseconds: 5 gives 200, 1000 gives 1, and
// 1001 rounds down to 0. A rate that is zero, negative or not a number gives 0 too, rather than a
// division by zero.
TEST(main_loop, accept_interval_follows_http_rate) {
  struct {
    char const* rate;
    int ms;
  } const cases[] = {{"5", 200},  {"0", 0},    {"-3", 0},  {"abc", 0},
                     {"1000", 1}, {"1001", 0}, {"1", 1000}};
  for (auto const& c : cases) EXPECT_EQ(accept_interval_of(c.rate), c.ms) << c.rate;
  rtimestamp last = rtimestamp::from_seconds(100);
  // The arguments are the interval, the last accept and the present time. A default timestamp as
  // the last accept means no wait.
  EXPECT_EQ(accept_wait_ms(200, rtimestamp(), last), 0);
  // The wait is the interval less the time already gone: 200 - 50 leaves 150, with one millisecond
  // allowed either way. After 300 ms the interval is over, and the last check admits zero or a
  // negative result.
  EXPECT_NEAR(accept_wait_ms(200, last, last + rtimestamp::from_ms(50)), 150, 1);
  EXPECT_LT(accept_wait_ms(200, last, last + rtimestamp::from_ms(300)), 1);
}

TEST(keep_alive, runs_on_quarter_minute_boundaries) {
  // 10:00:07 -> 10:00:15; exactly on a boundary waits a whole 15 s, never 0.
  struct {
    int64_t now;
    int delay;
  } const cases[] = {{36007, 8}, {36015, 15}, {36014, 1}, {0, 15}, {1700000001, 9}};
  // The delay is 15 less the remainder of the time divided by 15: 36007 leaves 7 and gives 8,
  // 1700000001 leaves 6 and gives 9. A remainder of 0 gives the full 15, so the timer cannot fire
  // again at once within the same second.
  for (auto const& c : cases) EXPECT_EQ(seconds_to_next_quarter_minute(c.now), c.delay) << c.now;
}

// The 36007 of the table above, times 1000.
int64_t fixed_clock() { return 36007000; }

TEST(keep_alive, a_run_counts_and_reads_the_replaceable_clock) {
  keep_alive_clock = fixed_clock;
  // The counter belongs to the process and may already have run, so the test compares it with its
  // earlier value instead of with 1.
  int before = keep_alive_runs.load();
  keep_alive_timer();
  EXPECT_EQ(keep_alive_runs.load(), before + 1);
}

// Fails the way the system call does for a process without the privilege: -1, with the reason in
// errno.
int refused_reboot() {
  errno = EPERM;
  return -1;
}

TEST(reboot, refused_request_logs_and_returns) {
  net_test::log_capture log;
  // Has to be set before reboot_system() is called, so that the request goes to refused_reboot and
  // not to the system. The capture above must exist by then as well, to see the line that is
  // logged.
  reboot_request = refused_reboot;
  reboot_system();
  EXPECT_TRUE(log.has("Reboot failed"));
}

TEST(web_connection, request_heads_get_their_answers) {
  web_file_directory = "webroot/";
  // An HTTP/1.1 request for a missing file leaves the connection open; HTTP/1.0 and "Connection:
  // close" end it. A malformed head or one that announces a body also closes, as the bytes of an
  // unread body would otherwise be taken for the next request. Paths with "..", plain or
  // percent-encoded, get the same 404 as a missing file.
  struct {
    char const* head;
    char const* status;
    bool close;
  } const cases[] = {
      {"GET /nothing.txt HTTP/1.1\r\n\r\n", "HTTP/1.1 404", false},
      {"GET /../secret HTTP/1.1\r\n\r\n", "HTTP/1.1 404", false},
      {"GET /%2e%2e/secret HTTP/1.1\r\n\r\n", "HTTP/1.1 404", false},
      {"GET /x HTTP/1.0\r\n\r\n", "HTTP/1.1 404", true},
      {"POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\n", "HTTP/1.1 501", true},
      {"GET\r\n\r\n", "HTTP/1.1 400", true},
      {"GET /x HTTP/1.1\r\nContent-Length: 5\r\n\r\n", "HTTP/1.1 400", true},
      {"GET /x HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 404", true},
  };
  for (auto const& c : cases) {
    web_answer a = answer_request_head(c.head);
    EXPECT_TRUE(a.header.starts_with(c.status)) << c.head;
    EXPECT_EQ(a.close_after, c.close) << c.head;
    // None of these heads leads to a file, so the answer must not carry a path to send after its
    // header.
    EXPECT_TRUE(a.file_path.is_empty()) << c.head;
  }
}

// The three parts count as hundreds, tens and ones: "2.0.4" is 2 * 100 + 0 * 10 + 4 = 204. A part
// that is missing or not a number counts as 0, which makes "1.9" 190, "2.x.3" 203 and an empty
// version 0.
TEST(database_check, version_values) {
  struct {
    char const* text;
    int value;
  } const cases[] = {{"2.0.4", 204}, {"", 0}, {"1.9", 190}, {"2.x.3", 203}, {"3", 300}};
  for (auto const& c : cases) EXPECT_EQ(version_value(c.text), c.value) << c.text;
}

// Relative paths are accepted, a doubled slash included. Refused are the empty path, absolute ones
// and those with a "." or ".." part, wherever it stands and also between backslashes.
TEST(database_check, wipers_touch_only_paths_inside_the_data_folder) {
  struct {
    char const* path;
    bool safe;
  } const cases[] = {{"recordings/a.wav", true},
                     {"a.wav", true},
                     {"/etc/passwd", false},
                     {"../x", false},
                     {"a/../../x", false},
                     {"a//b", true},
                     {"", false},
                     {"a\\..\\b", false},
                     {"./a", false}};
  for (auto const& c : cases) EXPECT_EQ(is_safe_data_path(c.path), c.safe) << "[" << c.path << "]";
}

std::string settings_text(std::string const& elements) {
  // An empty port element switches its service off, so a test opens no listener that it did not
  // ask for. ip_http_port is left out of the list: a test that wants a web port passes it in
  // `elements`.
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<pbx-config>" + elements +
         "<ip_https_port></ip_https_port><ip_snmp_port></ip_snmp_port>"
         "<ip_tftp_port></ip_tftp_port><ip_sip_udp_port></ip_sip_udp_port>"
         "<ip_sip_tcp_port></ip_sip_tcp_port><ip_sip_tls_port></ip_sip_tls_port></pbx-config>\n";
}

TEST(restart, reloads_the_configuration_and_reopens_the_web_ports) {
  char old[1024];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(test_support::scratch_dir("restart").c_str()), 0);
  net_test::log_capture log;
  startup_options.check_ports = false;
  // Two different ports are needed: with the same one, the last port check could not tell a
  // reopened listener from the old one.
  int first = test_support::free_port(), second = test_support::free_port();
  test_support::write_file("pbx.xml",
                           settings_text("<ip_http_port>127.0.0.1:" + std::to_string(first) +
                                         "</ip_http_port><sys_name>one</sys_name>"));
  // Comes before open_web_ports(), which takes its addresses from the loaded settings.
  load_configuration();
  (void)open_web_ports();
  // HTTPS is switched off in the file, so the HTTP listener is the only one. The assertion also
  // guards the access to element 0 below.
  ASSERT_EQ(web_listen_ports.size(), 1u);
  EXPECT_EQ(web_listen_ports[0].port(), first);
  {
    // Plants a session so that the count of 0 after the restart means something. The inner block
    // releases the mutex before system_restart(), which has to empty this map.
    mutex_guard guard(tls_sessions_mutex);
    tls_sessions["old"] = tls_session();
  }
  // The configuration on disk changes, as a restore leaves it; the command line still wins.
  test_support::write_file("pbx.xml",
                           settings_text("<ip_http_port>127.0.0.1:" + std::to_string(second) +
                                         "</ip_http_port><sys_name>two</sys_name>"));
  // Set only after the first load: finding 7 at the end shows that the restart applies the command
  // line again on top of the file it read.
  startup_options.log_level = 7;
  // Drops earlier messages, so that the front of the queue is the first one the restart sends.
  srv_queue.clear();
  system_restart();
  // Must stop the test on failure, since front() of an empty queue is undefined.
  ASSERT_FALSE(srv_queue.empty());
  EXPECT_NE(std::string(srv_queue.front().data(), size_t(srv_queue.front().length()))
                .find("<env:Body><sns:Reset></sns:Reset></env:Body>"),
            std::string::npos);
  srv_queue.clear();
  EXPECT_EQ(text(get_setting(setting::sys_name)), "two");
  EXPECT_EQ(get_log_level(), 7);
  ASSERT_EQ(web_listen_ports.size(), 1u);
  EXPECT_EQ(web_listen_ports[0].port(), second);
  EXPECT_EQ(tls_session_count(), 0);
  EXPECT_TRUE(log.has("Restart"));
  // Takes back the log level and drops the listeners, which later tests in this process would
  // otherwise inherit.
  startup_options.log_level = -1;
  web_listen_ports.clear();
  // scratch_dir() builds on the current directory, so a test that stayed here would have the next
  // scratch folder made inside this one.
  ASSERT_EQ(::chdir(old), 0);
}

// Without a default archive, the first start makes "localhost" like an administrator would: its
// alias row, star codes and mailbox defaults, not a bare name.
TEST(first_start, the_fallback_domain_is_a_complete_domain) {
  char old[1024];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(test_support::scratch_dir("first_start").c_str()), 0);
  test_support::write_file("pbx.xml", settings_text(""));
  load_configuration();
  // The test needs a start without domains, so no earlier test in the same process may leave one
  // behind.
  ASSERT_EQ(domains.size(), 0);
  str const saved_archive = default_archive_name;
  // Without an archive name ensure_default_domain() takes its fallback. The saved name goes back
  // right after the call, before an assertion can end the test.
  default_archive_name = str();
  ensure_default_domain();
  default_archive_name = saved_archive;
  ASSERT_EQ(domains.size(), 1);
  // Takes the row number from the table instead of assuming 1; the size checked just before makes
  // begin() valid.
  int const id = *domains.select_all(no_limit, 0, false).begin();
  EXPECT_EQ(text(domains.get(id, "name")), "localhost");
  EXPECT_EQ(text(domains.get(id, "mb_timeout")), "20");
  // The alias row refers to its domain by row number, so exactly one row must carry the number of
  // the new domain.
  EXPECT_EQ(domain_alias.count(str("domain"), str(id, 0)), 1);
  EXPECT_EQ(text(domains.get(id, "code_wakeup")), "*62");
  ASSERT_EQ(::chdir(old), 0);
}

// ---- The database check on fixture rows -----------------------------------------------------

table* table_named(char const* name) {
  // A linear search by the table's directory name, which is the name the cases below use. An
  // unknown name gives nullptr, and the loop that fills in the rows asserts against it.
  for (table_declaration const& d : table_catalogue)
    if (std::string(d.directory) == name) return d.object;
  return nullptr;
}

// One value in one column. Several cells with the same table and row number together make up a
// row, both for the rows a case starts with and for those it expects.
struct cell {
  char const* table;
  int row;  // expected rows: 0 means the only row of a rebuilt table
  char const* column;
  char const* value;  // expected rows: nullptr means the row is gone
};

// Paths are relative to the scratch directory of the case. An empty string means a file that
// exists with no bytes, which is different from nullptr.
struct file_content {
  char const* path;
  char const* content;  // expected files: nullptr means the file is gone
};

// What is there before the check comes first, what must be there after it follows. The
// expectations are not complete lists: a row, file or log line that a case doesn't name is not
// looked at.
struct check_case {
  char const* name;
  std::vector<cell> rows;
  std::vector<file_content> files;
  std::vector<cell> expected;
  std::vector<file_content> expected_files;
  std::vector<char const*> log_lines;
  // Stored as the version setting before the check. The default keeps a case clear of the upgrade
  // steps for older data; "2.0.3" and "" ask for them.
  char const* version = "2.0.4";
};

// A domain, and account 1 of type extensions with alias 1 and extension row 1.
std::vector<cell> with_extension(std::vector<cell> more) {
  // The rows refer to each other by number: alias 1 names user 1, and user 1 names alias 1, domain
  // 1 and, through type and id, row 1 of extensions. Break one link and the check repairs or
  // deletes rows that the case does not mean to test. The star codes and the music on hold row are
  // given so that the check has nothing to fill in there.
  std::vector<cell> rows = {{"domains", 1, "name", "example.com"},
                            {"domains", 1, "code_connect", "*1"},
                            {"domains", 1, "code_seize", "*2"},
                            {"domains", 1, "code_unseize", "*3"},
                            {"user_alias", 1, "name", "40"},
                            {"user_alias", 1, "user", "1"},
                            {"user_alias", 1, "domain", "1"},
                            {"user_alias", 1, "display", "40"},
                            {"users", 1, "type", "extensions"},
                            {"users", 1, "id", "1"},
                            {"users", 1, "alias", "1"},
                            {"users", 1, "domain", "1"},
                            {"extensions", 1, "password", "pw"},
                            {"extensions", 1, "web_pass", "wp"},
                            {"mohs", 1, "name", "File moh.wav"}};
  // The extra cells go last and are set in order, so a case can replace a value from above:
  // {"extensions", 1, "web_pass", ""} empties the "wp".
  rows.insert(rows.end(), more.begin(), more.end());
  return rows;
}

// Most cases break one thing and name the repair. For example, user 2 of type extensions has id 7,
// but no row 7 exists, so the user goes together with its aliases 2 and 3. Among the messages,
// number 2 goes because its file is empty and number 3 because it has none, while number 4 names
// no file and stays. A wiper with the context "record" is removed but its file is kept. "Ada
// Lovelace King" is split at the first blank. A case inserted in the middle renumbers the tests
// after it.
std::vector<check_case> const check_cases = {
    {"star codes are filled in, own codes kept",
     {{"domains", 1, "name", "a.com"},
      {"domains", 2, "name", "b.com"},
      {"domains", 2, "code_connect", "#7"}},
     {},
     {{"domains", 1, "code_connect", "*601"},
      {"domains", 1, "code_seize", "*602"},
      {"domains", 1, "code_unseize", "*603"},
      {"domains", 2, "code_connect", "#7"},
      {"domains", 2, "code_seize", "*602"}},
     {},
     {}},
    {"tel alias becomes a plus number with a display",
     with_extension({{"user_alias", 2, "name", "tel:4930123"},
                     {"user_alias", 2, "user", "1"},
                     {"user_alias", 2, "domain", "1"}}),
     {},
     {{"user_alias", 2, "name", "+4930123"}, {"user_alias", 2, "display", "+4930123"}},
     {},
     {}},
    {"alias of a missing account and domain is removed once",
     with_extension({{"user_alias", 2, "name", "41"},
                     {"user_alias", 2, "user", "9"},
                     {"user_alias", 2, "domain", "8"}}),
     {},
     {{"user_alias", 2, "name", nullptr}, {"users", 1, "type", "extensions"}},
     {},
     {"User alias 41 points to non-existing user 9: Removing alias.",
      "User alias 41 points to non-existing domain 8: Removing alias."}},
    {"account whose extension row is missing is deleted with its aliases",
     with_extension({{"users", 2, "type", "extensions"},
                     {"users", 2, "id", "7"},
                     {"users", 2, "alias", "2"},
                     {"user_alias", 2, "name", "42"},
                     {"user_alias", 2, "user", "2"},
                     {"user_alias", 2, "domain", "1"},
                     {"user_alias", 3, "name", "43"},
                     {"user_alias", 3, "user", "2"},
                     {"user_alias", 3, "domain", "1"}}),
     {},
     {{"users", 2, "type", nullptr},
      {"user_alias", 2, "name", nullptr},
      {"user_alias", 3, "name", nullptr},
      {"users", 1, "type", "extensions"}},
     {},
     {"Database sanity check: Deleting user 2 (2)"}},
    {"extension dial plan moves to the account, mwi keywords are upgraded",
     with_extension({{"extensions", 1, "dial_plan", "5"}, {"extensions", 1, "mwi", "em_att"}}),
     {},
     {{"users", 1, "dial_plan", "5"},
      {"extensions", 1, "dial_plan", ""},
      {"extensions", 1, "mwi", "false"},
      {"extensions", 1, "email_vmail", "attach"},
      {"extensions", 1, "vmail_option", "delete"}},
     {},
     {}},
    {"the beginning of a keyword is no keyword",
     with_extension({{"extensions", 1, "mwi", "em"}, {"extensions", 1, "name_use", "pers"}}),
     {},
     {{"extensions", 1, "mwi", "em"}, {"extensions", 1, "name_use", "pers"}},
     {},
     {}},
    {"mac addresses and cell numbers are rebuilt",
     with_extension(
         {{"extensions", 1, "mac", "00:04:13:ab:cd:ef"}, {"extensions", 1, "cell_dis", "4930123"}}),
     {},
     {{"extensions", 1, "mac", "000413ABCDEF"},
      {"macs", 0, "adr", "000413ABCDEF"},
      {"macs", 0, "user", "1"},
      {"cells", 0, "user", "1"},
      {"cells", 0, "number", "4930123"}},
     {},
     {}},
    {"old versions get the web password from the password",
     with_extension({{"extensions", 1, "web_pass", ""}}),
     {},
     {{"extensions", 1, "web_pass", "pw"}},
     {},
     {},
     "2.0.3"},
    {"a personal greeting moves to greeting 1",
     with_extension({{"extensions", 1, "name_use", "personal"}}),
     {{"recordings/personal1.wav", "RIFF greeting"}, {"recordings/name1.wav", "RIFF name"}},
     {{"extensions", 1, "personal_greetings", "1"},
      {"extensions", 1, "personal", "recordings/personal1-1.wav"},
      {"extensions", 1, "name_use", "true"}},
     {{"recordings/personal1-1.wav", "RIFF greeting"}, {"recordings/personal1.wav", nullptr}},
     {"Upgrade personal greeting for user 40@example.com"}},
    {"a personal greeting without a file only sets name_use",
     with_extension({{"extensions", 1, "name_use", "personal"}}),
     {},
     {{"extensions", 1, "personal_greetings", ""}, {"extensions", 1, "name_use", "false"}},
     {},
     {}},
    {"acd speed limit is split at the slash",
     with_extension({{"users", 2, "type", "acds"},
                     {"users", 2, "id", "1"},
                     {"users", 2, "alias", "2"},
                     {"user_alias", 2, "name", "50"},
                     {"user_alias", 2, "user", "2"},
                     {"user_alias", 2, "domain", "1"},
                     {"acds", 1, "speed_limit", "10/30"}}),
     {},
     {{"acds", 1, "speed_limit", "10"}, {"acds", 1, "delay", "30"}},
     {},
     {}},
    {"orphan type rows are deleted, also with an account of another type",
     with_extension({{"attendants", 1, "flag", "a"},
                     {"users", 2, "type", "hunts"},
                     {"users", 2, "id", "1"},
                     {"users", 2, "alias", "2"},
                     {"user_alias", 2, "name", "51"},
                     {"user_alias", 2, "user", "2"},
                     {"user_alias", 2, "domain", "1"},
                     {"hunts", 1, "flag", "h"},
                     {"extensions", 5, "password", "x"}}),
     {},
     {{"attendants", 1, "flag", nullptr},
      {"hunts", 1, "flag", "h"},
      {"extensions", 5, "password", nullptr}},
     {},
     {"Database sanity check: Deleting account 1 (type attendants)",
      "Database sanity check: Deleting account 5 (type extensions)"}},
    {"co line of a deleted trunk goes with its account; its run state is reset",
     with_extension({{"colines", 1, "trunk", "3"},
                     {"colines", 1, "call", "12"},
                     {"users", 2, "type", "colines"},
                     {"users", 2, "id", "1"},
                     {"users", 2, "alias", "2"},
                     {"user_alias", 2, "name", "60"},
                     {"user_alias", 2, "user", "2"},
                     {"user_alias", 2, "domain", "1"},
                     {"trunks", 4, "name", "t"},
                     {"colines", 2, "trunk", "4"},
                     {"colines", 2, "call", "13"},
                     {"users", 3, "type", "colines"},
                     {"users", 3, "id", "2"},
                     {"users", 3, "alias", "3"},
                     {"user_alias", 3, "name", "61"},
                     {"user_alias", 3, "user", "3"},
                     {"user_alias", 3, "domain", "1"}}),
     {},
     {{"colines", 1, "trunk", nullptr},
      {"users", 2, "type", nullptr},
      {"colines", 2, "call", ""},
      {"users", 3, "type", "colines"},
      {"users", 1, "type", "extensions"}},
     {},
     {"Database sanity check: Deleting coline 1"}},
    {"an empty music on hold table gets one row",
     {{"domains", 1, "name", "a.com"}},
     {},
     {{"mohs", 1, "name", "File moh.wav"},
      {"mohs", 1, "type", "file"},
      {"mohs", 1, "file", "moh.wav"}},
     {},
     {}},
    {"messages without their file are deleted",
     {{"mohs", 1, "name", "x"},
      {"messages", 1, "filename", "recordings/m1.wav"},
      {"messages", 2, "filename", "recordings/m2.wav"},
      {"messages", 3, "filename", "recordings/m3.wav"},
      {"messages", 4, "user", "1"}},
     {{"recordings/m1.wav", "RIFF"}, {"recordings/m2.wav", ""}},
     {{"messages", 1, "filename", "recordings/m1.wav"},
      {"messages", 2, "filename", nullptr},
      {"messages", 3, "filename", nullptr},
      {"messages", 4, "user", "1"}},
     {},
     {"Deleting message 2 because the associated file recordings/m2.wav is not present",
      "Deleting message 3 because the associated file recordings/m3.wav is not present"}},
    {"wipers remove their files inside the data folder only",
     {{"mohs", 1, "name", "x"},
      {"wipers", 1, "name", "recordings/old.wav"},
      {"wipers", 2, "name", "../outside.txt"},
      {"wipers", 3, "name", "recordings/keep.wav"},
      {"wipers", 3, "context", "record"}},
     {{"recordings/old.wav", "RIFF"}, {"recordings/keep.wav", "RIFF"}},
     {{"wipers", 1, "name", nullptr}, {"wipers", 3, "name", nullptr}},
     {{"recordings/old.wav", nullptr}, {"recordings/keep.wav", "RIFF"}},
     {"Database sanity check: Not removing ../outside.txt outside the data folder"}},
    {"registrations of a previous run go, their availability too",
     with_extension({{"registrations", 1, "date", "123"},
                     {"registrations", 2, "date", ""},
                     {"registrations", 2, "contact", "c"},
                     {"extensions", 1, "avail", "yes"}}),
     {},
     {{"registrations", 1, "date", nullptr},
      {"registrations", 2, "contact", "c"},
      {"extensions", 1, "avail", ""}},
     {},
     {}},
    {"a first start upgrades from 1.x",
     with_extension({{"extensions", 1, "display_name", "Ada Lovelace King"}}),
     {},
     {{"extensions", 1, "first_name", "Ada"}, {"extensions", 1, "display_name", "Lovelace King"}},
     {},
     {"Upgrading from 1.x to 2.0"},
     ""},
    {"address book numbers are recomputed",
     {{"mohs", 1, "name", "x"},
      {"domains", 1, "name", "a.com"},
      {"adrbook", 1, "domain", "1"},
      {"adrbook", 1, "display_number", "(030) 123-45"},
      {"adrbook", 1, "number", "stale"}},
     {},
     {{"adrbook", 1, "number", "03012345"}},
     {},
     {}},
};

// The parameter is the index of a case, not the case itself, so the test and its scratch folder
// carry the same number.
class database_check_fixture : public ::testing::TestWithParam<size_t> {};

TEST_P(database_check_fixture, rows_and_log_lines_after_the_check) {
  check_case const& c = check_cases[GetParam()];
  // Adds the name of the case to each failure below, as the index alone says little.
  SCOPED_TRACE(c.name);
  char old[1024];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  // Entered before anything is loaded, so that the relative paths of the settings, the fixture
  // files and the files the check removes lie in a fresh folder.
  ASSERT_EQ(::chdir(test_support::scratch_dir("check" + std::to_string(GetParam())).c_str()), 0);
  net_test::log_capture log;
  load_settings();
  // Stored after load_settings(), which could otherwise replace it, and before the check that
  // depends on it.
  store_setting(setting::version, c.version);
  load_database();
  // Tables that are not kept on disk are cleared by hand, so that rows from an earlier case in the
  // same process do not count in this one.
  for (table_declaration const& d : table_catalogue)
    if (!d.on_disk) d.object->clear();
  for (cell const& r : c.rows) {
    table* t = table_named(r.table);
    ASSERT_NE(t, nullptr) << r.table;
    // Catches a misspelt column in a case here, before it can look like a fault of the check.
    ASSERT_TRUE(t->has_column(r.column)) << r.table << " " << r.column;
    // The case chooses the row number itself, because its cells refer to other rows by number.
    t->set(r.row, r.column, r.value, true);
  }
  // This write_file takes the content first and the path second, the reverse of
  // test_support::write_file. The files must exist before the check, which deletes messages whose
  // file is missing.
  for (file_content const& f : c.files) ASSERT_TRUE(write_file(f.content, f.path));
  // All three steps run before the first expectation is read, so a case sees their combined result
  // and not which of them made a change.
  database_sanity_check();
  prepare_registrations_and_access_list();
  refresh_address_book_numbers();
  for (cell const& e : c.expected) {
    table* t = table_named(e.table);
    // A rebuilt table may number its row freely, so the case asks for a single row and reads
    // whichever comes first.
    if (e.row == 0) {
      EXPECT_EQ(t->size(), 1) << e.table;
      EXPECT_EQ(text(t->get(t->first_row(), e.column)), e.value) << e.table << " " << e.column;
    } else if (e.value == nullptr) {
      // Here the whole row must be gone; the column in the cell only fills its place.
      EXPECT_FALSE(t->has_row(e.row)) << e.table << " " << e.row;
    } else {
      // Checked apart from the value, so that a deleted row shows as such even where the expected
      // value is "", as for the dial_plan that moved to the account.
      EXPECT_TRUE(t->has_row(e.row)) << e.table << " " << e.row;
      EXPECT_EQ(text(t->get(e.row, e.column)), e.value)
          << e.table << " " << e.row << " " << e.column;
    }
  }
  for (file_content const& f : c.expected_files) {
    str content = read_file(f.path, true);
    // With nullptr only the absence of the file counts. Otherwise the bytes are compared, which
    // shows for the greeting that personal1-1.wav holds what personal1.wav held.
    if (f.content == nullptr)
      EXPECT_FALSE(file_exists(f.path)) << f.path;
    else
      EXPECT_EQ(text(content), f.content) << f.path;
  }
  // The order of the lines and how often each appears are not checked, and other lines may be
  // logged as well.
  for (char const* line : c.log_lines) EXPECT_TRUE(log.has(line)) << line;
  // The next case makes its scratch folder below the current directory, so this one has to be left
  // first.
  ASSERT_EQ(::chdir(old), 0);
}

// Makes one test for each index from 0 to size() - 1, so a new entry in check_cases is run without
// a change here.
INSTANTIATE_TEST_SUITE_P(table, database_check_fixture,
                         ::testing::Range(size_t{0}, check_cases.size()));

}  // namespace
