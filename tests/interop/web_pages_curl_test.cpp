// The pages of each access level against curl: the `permission` guard answers 403 to a level
// that may not see a page, and the system settings form changes "pbx.xml" only when the post
// carries the session's form token.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/setting_values.h"
#include "tests/interop/web_server_runner.h"
#include "web/forms/form_actions.h"

namespace {

using web_server_runner::text;

web_server_runner::server& web() {
  static web_server_runner::server s;
  return s;
}

class web_pages_curl : public ::testing::Test {
public:
  static void SetUpTestSuite() {
    std::string dir = test_support::scratch_dir("web_pages");
    std::filesystem::create_directories(dir + "/html");
    web_idle_limit_ms = 3000;
    web_pause_unit_ms = 50;
    register_form_handlers();
    web().start(dir);
  }
  static void TearDownTestSuite() { web().stop(); }

protected:
  void SetUp() override {
    if (!test_support::have_program("curl")) GTEST_SKIP() << "curl missing";
  }
  static std::string curl(std::string const& arguments) {
    std::string out;
    test_support::run_command("curl -s -m 20 " + arguments + " 2>&1", &out);
    return out;
  }
  static std::string cookie(std::string const& id) { return "-H 'Cookie: session=" + id + "' "; }
};

TEST_F(web_pages_curl, permission_answers_403_below_the_page_level) {
  std::string const ids[] = {web().session(0, "pagesadmin0000000000"),
                             web().session(1, "pagesdomain000000000"),
                             web().session(2, "pagesuser00000000000")};
  struct {
    char const* page;
    char const* codes;  // administrator, domain administrator, user
  } const cases[] = {
      {"reg_index.htm", "200 403 403"},         {"reg_settings.htm", "200 403 403"},
      {"reg_create_domain.htm", "200 403 403"}, {"dom_index.htm", "200 200 403"},
      {"usr_index.htm", "200 200 200"},
  };
  for (auto const& c : cases) {
    std::string got;
    for (std::string const& id : ids) {
      if (!got.empty()) got += " ";
      got += curl("-o /dev/null -w '%{http_code}' " + cookie(id) + web().url(std::string("/") + c.page));
    }
    EXPECT_EQ(got, c.codes) << c.page;
  }
}

TEST_F(web_pages_curl, settings_change_only_with_the_form_token) {
  std::string id = web().session(0, "pagessettings0000000");
  std::string page = web().url("/reg_settings.htm");
  // A post without the token, and a link with the fields but without the token.
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + cookie(id) + "-d 'save=Save&sys_name=forged' " +
                 page),
            "403");
  EXPECT_EQ(curl("-o /dev/null -w '%{http_code}' " + cookie(id) + "'" + page +
                 "?save=Save&sys_name=linked'"),
            "200");
  EXPECT_EQ(test_support::read_file("pbx.xml").find("forged"), std::string::npos);
  EXPECT_EQ(test_support::read_file("pbx.xml").find("linked"), std::string::npos);
  std::string answer = curl(cookie(id) + "--data-urlencode 'sys_name=Main <office>' -d "
                            "'save=Save&form_token=tok0123456789abcdefg' " + page);
  EXPECT_NE(test_support::read_file("pbx.xml").find("<sys_name>Main &lt;office&gt;</sys_name>"),
            std::string::npos)
      << test_support::read_file("pbx.xml");
  // The page shows the saved value, escaped.
  EXPECT_NE(answer.find("value=\"Main &#60;office&#62;\""), std::string::npos) << answer;
}

}  // namespace
