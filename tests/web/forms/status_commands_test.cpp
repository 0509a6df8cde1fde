// The status figures and the log view: the arithmetic of the free space and the uptime, the
// figures against what outside programs (stat, ip, the kernel's /proc) report for the same
// process, and the log rows while other threads keep logging.
#include "web/forms/status_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "core/lock.h"
#include "core/log.h"
#include "core/time_value.h"
#include "core/setting_values.h"
#include "net/network_config.h"
#include "sip/registrar/registrations.h"
#include "sip/transport/server_lock.h"
#include "store/domain_admin.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "support/test_support.h"
#include "tests/web/server/web_fixture.h"
#include "web/templates/template_processor.h"

using web_test::s;
using web_test::text;

namespace {

std::string run_program(std::string const& command) {
  std::string out;
  (void)test_support::run_command(command, &out);
  return out;
}

TEST(status_figures, free_space_in_percent) {
  struct {
    uint64_t available, total;
    char const* text;
  } const cases[] = {
      {333, 1000, "33%"},
      {0, 1000, "0%"},
      {1000, 1000, "100%"},
      {0, 0, ""},                            // an empty file system: no division by zero
      {3000000000ull, 4000000000ull, "75%"},  // beyond 42.9 million blocks
      {999999999999ull, 1000000000000ull, "99%"},
      {5, 4, "100%"},
  };
  for (auto const& c : cases)
    EXPECT_EQ(text(free_space_text(c.available, c.total)), c.text) << c.available << "/" << c.total;
}

TEST(status_figures, uptime_span) {
  struct {
    int64_t seconds;
    char const* text;
  } const cases[] = {
      {0, "(uptime: 0 days 00:00:00)"},
      {86400 + 3600 + 60 + 1, "(uptime: 1 days 01:01:01)"},
      {59, "(uptime: 0 days 00:00:59)"},
      {400 * 86400 + 23 * 3600 + 59 * 60 + 59, "(uptime: 400 days 23:59:59)"},
  };
  for (auto const& c : cases) EXPECT_EQ(text(uptime_span_text(c.seconds)), c.text);
}

class status_commands : public web_test::web_request {
public:
  void SetUp() override {
    web_test::web_request::SetUp();
    register_status_commands();
    std::string id = make_session(web_session::access_admin, 0);
    request->bind_session(s(id));
  }
  std::string run(std::string const& command) {
    request->output = str();
    (void)evaluate_variable(*request, s(command), s("status.htm"));
    return text(request->output);
  }
};

TEST_F(status_commands, working_directory_and_free_space_as_the_system_reports_them) {
  char link[4096];
  ssize_t n = readlink("/proc/self/cwd", link, sizeof link - 1);
  ASSERT_GT(n, 0);
  EXPECT_EQ(run("cwd"), std::string(link, size_t(n)));
  std::istringstream figures(run_program("stat -f -c '%a %b' ."));
  uint64_t available = 0, total = 0;
  ASSERT_TRUE(figures >> available >> total);
  // The disk is shared with other programs: allow one percent of drift between the two reads.
  std::string shown = run("fsstat");
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back(), '%');
  int ours = std::stoi(shown), theirs = int(available * 100 / total);
  EXPECT_LE(std::abs(ours - theirs), 1) << shown << " vs " << theirs;
}

TEST_F(status_commands, interface_addresses_as_ip_lists_them) {
  read_network_configuration();
  std::string ours = run("mac");
  std::set<std::string> listed;
  std::istringstream words(ours);
  for (std::string w; words >> w;) listed.insert(w);
  std::istringstream lines(run_program("ip -br link"));
  int compared = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream cols(line);
    std::string name, state, mac;
    cols >> name >> state >> mac;
    if (mac.size() != 17 || mac == "00:00:00:00:00:00") continue;
    std::string plain;
    for (char c : mac)
      if (c != ':') plain += char(toupper(c));
    EXPECT_TRUE(listed.count(plain)) << plain << " missing from " << ours;
    compared++;
  }
  EXPECT_EQ(int(listed.size()) >= compared, true);
}

TEST_F(status_commands, counters_and_unknown_accounts) {
  EXPECT_EQ(run("packet_stat").rfind("Tx: ", 0), 0u);
  EXPECT_EQ(run("max_calls"), "0");
  EXPECT_EQ(run("max_registrations"), "0");
  // Without an account in the session the account figures show nothing.
  EXPECT_EQ(run("num_regs"), "");
  EXPECT_EQ(run("registrations contact agent left event account check"), "");
  EXPECT_EQ(run("dnd ON OFF"), "");
  std::string up = run("uptime");
  EXPECT_NE(up.find("(uptime: 0 days 00:00:00)"), std::string::npos) << up;
  EXPECT_NE(up.find("WAV cache: "), std::string::npos) << up;
}

TEST_F(status_commands, the_registrations_of_the_session_account) {
  request->bound_session().set_var("id", str(alice, 0));
  int live = registrations.new_row(false);
  for (auto [column, value] : {std::pair{"fuser", str(alice, 0)}, std::pair{"tuser", str(alice, 0)},
                               std::pair{"contact", str("sip:alice@127.0.0.1:5062")},
                               std::pair{"user_agent", str("<softphone>")}})
    registrations.set(live, column, value);
  registrations.set(live, "date", (rtimestamp::current() + rtimestamp::from_ms(60000)).to_hex(), true);
  int expired = registrations.new_row(false);
  registrations.set(expired, "fuser", str(alice, 0));
  registrations.set(expired, "date", (rtimestamp::current() - rtimestamp::from_ms(60000)).to_hex(),
                    true);
  EXPECT_EQ(run("num_regs"), "1");
  std::string table = run("registrations contact agent left event account");
  EXPECT_EQ(table.rfind("<TABLE><TBODY>\r\n", 0), 0u) << table;
  EXPECT_NE(table.find("sip:alice@127.0.0.1:5062"), std::string::npos) << table;
  EXPECT_NE(table.find("&#60;softphone&#62;"), std::string::npos) << table;
  EXPECT_EQ(table.find("check-sync"), std::string::npos) << table;
  // The expired row is gone after the table was shown.
  EXPECT_FALSE(registrations.has_row(expired));
  EXPECT_NE(run("registrations contact agent left event account yes").find("checksync="),
            std::string::npos);
}

// The session domain's figures beside its limits; another domain's accounts and calls do not
// count, and a limit's text is escaped.
TEST_F(status_commands, the_figures_of_the_session_domain) {
  EXPECT_EQ(run("domain_status a e c p none"), "");  // no session domain
  web_session admin;
  admin.access = web_session::access_admin;
  int other = create_domain(admin, s("other.example"), s(""));
  ASSERT_NE(other, 0);
  int theirs = users.new_row(false);
  users.set(theirs, "domain", id_text(other));
  users.set(theirs, "type", "hunts", true);
  for (int d : {domain, domain, other}) {
    int leg = calls.new_row(false);
    calls.set(leg, "domain", id_text(d), true);
  }
  int transferred = calls.new_row(false);  // a second leg of a call: not a call of its own
  calls.set(transferred, "domain", id_text(domain));
  calls.set(transferred, "reference", "1", true);
  domains.set(domain, "max_accounts", "<b>9</b>");
  domains.set(domain, "max_calls", "4", true);
  request->bound_session().set_var("domain", id_text(domain));
  int accounts = users.count(s("domain"), id_text(domain));
  std::string table = run("domain_status a e c p none");
  EXPECT_NE(table.find("<td id=\"status_accounts\">" + std::to_string(accounts) +
                       " / &#60;b&#62;9&#60;/b&#62;</td>"),
            std::string::npos)
      << table;
  // No limit: the page's label (here without a dictionary row) in brackets.
  EXPECT_NE(table.find("<td id=\"status_extensions\">2 ("), std::string::npos) << table;
  EXPECT_NE(table.find("<td id=\"status_calls\">2 / 4</td>"), std::string::npos) << table;
  EXPECT_NE(table.find("<td id=\"status_phones\">0</td>"), std::string::npos) << table;
  request->bound_session().set_var("domain", id_text(other));
  EXPECT_NE(run("domain_status a e c p none").find("<td id=\"status_calls\">1 ("),
            std::string::npos);
}

TEST(log_view, rows_escape_markup_and_show_the_extra) {
  set_log_up(true);
  log_close();
  EXPECT_EQ(text(log_rows()), "");
  log_message(log_general, 3, "<b>bold</b> & more");
  log_message(log_general, 5, "with extra", "line 1\nline 2");
  std::string rows = text(log_rows());
  // "[3]&nbsp;2026/12/20&nbsp;01:39:47:"
  size_t stamp = rows.find("<tr><td>[3]&nbsp;");
  ASSERT_NE(stamp, std::string::npos) << rows;
  std::string cell = rows.substr(stamp + 17, 20);
  EXPECT_EQ(cell[4], '/') << cell;
  EXPECT_EQ(cell[7], '/') << cell;
  EXPECT_EQ(cell.substr(10, 6), "&nbsp;") << cell;
  EXPECT_NE(rows.find("&#60;b&#62;bold&#60;/b&#62; &#38; more</td></tr>\r\n"), std::string::npos)
      << rows;
  EXPECT_NE(rows.find("<tr><td colspan=2 class=\"attachmentText\">line 1"), std::string::npos)
      << rows;
  // Three rows: one per entry and one for the extra.
  size_t count = 0;
  for (size_t at = rows.find("<tr>"); at != std::string::npos; at = rows.find("<tr>", at + 1))
    count++;
  EXPECT_EQ(count, 3u);
  log_close();
}

TEST(log_view, rows_while_other_threads_log) {
  set_log_up(true);
  log_close();
  single_threaded = 0;  // real locking from here on
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; i++) log_message(log_sip, 0, str("SIP line ") + str(i, 0));
    done = true;
  });
  // The view walks the list while lines arrive (the sanitizer builds watch the locking). The
  // pause lets the writer have the lock: a reader that takes it back at once can starve it for
  // minutes under ThreadSanitizer on a busy two-core machine.
  while (!done.load()) {
    (void)log_rows();
    ::usleep(50);
  }
  writer.join();
  single_threaded = 1;
  EXPECT_NE(text(log_rows()).find("SIP line"), std::string::npos);
  log_close();
}

}  // namespace

namespace {

// The extended status: "true" adds the container dump, a leading part of "reg_ins" the server
// half's registrations (escaped), of "pending_packets" the packet list; anything else nothing.
TEST_F(status_commands, extended_status_selects_the_detail) {
  {
    mutex_guard hold(srv_run_mutex);
    reg_in& binding = reg_ins[s("reg-call-1")];
    binding.expires = 60;
  }
  struct {
    char const* setting;
    char const* present;  // "" : no detail at all
  } const cases[] = {
      {"reg", "reg-call-1 REGISTER"},
      {"reg_ins", "reg-call-1 REGISTER"},
      {"r", "reg-call-1 REGISTER"},
      {"reg_insx", ""},
      {"truex", ""},
      {"", ""},
  };
  for (auto const& c : cases) {
    store_setting(setting::extended_status, s(c.setting));
    std::string out = run("uptime");
    if (*c.present == 0) {
      EXPECT_EQ(out.find("<br>"), std::string::npos) << c.setting << ": " << out;
    } else {
      EXPECT_NE(out.find(std::string("<br>") + c.present), std::string::npos)
          << c.setting << ": " << out;
    }
  }
  store_setting(setting::extended_status, str());
  mutex_guard hold(srv_run_mutex);
  reg_ins.clear();
}

}  // namespace
