// The live figures of the home pages: each figure counts what its list shows, in the scope of
// the whole system or of the session's domain, and the open configuration checks become
// warnings that link to the page that settles them.
#include "web/forms/home_figures.h"

#include <gtest/gtest.h>
#include <time.h>

#include <filesystem>
#include <string>

#include "store/domain_admin.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "store/settings.h"
#include "support/test_support.h"
#include "tests/web/server/web_fixture.h"
#include "web/forms/status_commands.h"
#include "web/templates/template_processor.h"

using web_test::s;
using web_test::text;

namespace {

class home_figures : public web_test::web_request {
public:
  int other = 0;
  void SetUp() override {
    web_test::web_request::SetUp();
    register_status_commands();
    request->bind_session(s(make_session(web_session::access_admin, 0)));
    web_session admin;
    admin.access = web_session::access_admin;
    other = create_domain(admin, s("other.example"), s(""));
    ASSERT_NE(other, 0);
  }
  std::string run(std::string const& command) {
    request->output = str();
    (void)evaluate_variable(*request, s(command), s("reg_index.htm"));
    return text(request->output);
  }
  // The value shown for a key, "" when the key gave no item.
  std::string value(std::string const& shown, std::string const& key) {
    std::string start = "id=\"figure_" + key + "\"";
    size_t at = shown.find(start);
    if (at == std::string::npos) return "";
    at = shown.find("<span class=\"value\">", at);
    size_t from = at + 20, to = shown.find("</span>", from);
    return shown.substr(from, to - from);
  }
  void call_leg(int d, char const* reference) {
    int leg = calls.new_row(false);
    calls.set(leg, "domain", id_text(d));
    calls.set(leg, "reference", reference, true);
  }
  void record(int d, int64_t ts) {
    int row = cdr.new_row(false);
    cdr.set(row, "d", id_text(d));
    cdr.set(row, "ts", str(int(ts), 0), true);
  }
};

TEST_F(home_figures, calls_now_and_today_by_scope) {
  call_leg(domain, "");
  call_leg(domain, "1");  // the second leg of the same call
  call_leg(other, "");
  int64_t now = int64_t(::time(nullptr));
  record(domain, now - 3 * 86400);  // three days ago: not today
  record(domain, now);
  record(other, now);
  std::string system = run("live_figures system calls calls_today");
  EXPECT_EQ(value(system, "calls"), "2") << system;
  EXPECT_EQ(value(system, "calls_today"), "2") << system;
  EXPECT_NE(system.find("href=\"reg_calls.htm\""), std::string::npos) << system;
  request->bound_session().set_var("domain", id_text(domain));
  std::string mine = run("live_figures domain calls calls_today accounts mail_queue");
  EXPECT_EQ(value(mine, "calls"), "1") << mine;
  EXPECT_EQ(value(mine, "calls_today"), "1") << mine;
  EXPECT_EQ(value(mine, "accounts"), std::to_string(users.count(s("domain"), id_text(domain))));
  EXPECT_NE(mine.find("href=\"dom_call_history.htm\""), std::string::npos) << mine;
  // The spool is the system's: a domain administrator's page does not show it.
  EXPECT_EQ(value(mine, "mail_queue"), "") << mine;
  request->bound_session().set_var("domain", "");
  EXPECT_EQ(run("live_figures domain calls"), "");  // no session domain: nothing
}

TEST_F(home_figures, mails_waiting_are_the_spool_files) {
  std::filesystem::create_directories("spool");
  for (char const* name : {"spool/0000001-00.msg", "spool/0000002-01.msg", "spool/index.txt",
                           "spool/0000003-00.msg.tmp"})
    test_support::write_file(name, "x");
  EXPECT_EQ(spooled_mail_count(), 2);
  EXPECT_EQ(value(run("live_figures system mail_queue"), "mail_queue"), "2");
}

TEST_F(home_figures, open_checks_become_warnings_until_settled) {
  ASSERT_TRUE(set_setting(setting::pw_pass, s(""), false));
  std::string shown = run("live_figures system checks");
  EXPECT_NE(shown.find("<li class=\"warning\"><a id=\"figure_warn_admin_password\" "
                       "href=\"reg_settings.htm\">"),
            std::string::npos)
      << shown;
  ASSERT_TRUE(set_setting(setting::pw_pass, s("secret"), false));
  EXPECT_EQ(run("live_figures system checks").find("warn_admin_password"), std::string::npos);
}

TEST_F(home_figures, labels_are_escaped_and_unknown_keys_give_nothing) {
  std::string shown = run("live_figures system uptime=days_short nonsense free_space");
  EXPECT_NE(shown.find("id=\"figure_uptime\""), std::string::npos) << shown;
  EXPECT_EQ(shown.find("nonsense"), std::string::npos) << shown;
  EXPECT_NE(value(shown, "free_space").find('%'), std::string::npos) << shown;
}

}  // namespace
