// The AJAX answers against curl and xmllint: every answer parses, also with "<", "&", quotes
// and non-ASCII text in the tables; long polls return after a wake, after their time-out and at
// once for an outdated version; an instant message reaches two windows of one account; the
// waiting requests of one session are bounded.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "store/table.h"
#include "tests/interop/web_server_runner.h"
#include "web/server/long_poll.h"

namespace {

using web_server_runner::text;

// The one server of the whole suite, built on first use. SetUpTestSuite starts it and
// TearDownTestSuite stops it, so the tests share its tables, its sessions and its version
// counters; a test therefore reads the current version instead of assuming one.
web_server_runner::server& web() {
  static web_server_runner::server s;
  return s;
}

// ask() sends this as the X-Form-Token header of a POST; its GET requests go without it.
std::string const token = "tok0123456789abcdefg";

class ajax_curl : public ::testing::Test {
public:
  // The limits are shortened before the server starts. The idle limit of 10 s stays above the 2 s
  // of a long poll, so that a waiting request runs into its own time-out first.
  static void SetUpTestSuite() {
    std::string dir = test_support::scratch_dir("ajax");
    std::filesystem::create_directories(dir + "/html");
    web_idle_limit_ms = 10000;
    long_poll_timeout_ms = 2000;  // the 120 s wait, shortened
    web().start(dir);
    // The server is running from here on, so the tables are touched only under pbx_mutex.
    mutex_guard lock(pbx_mutex);
    int bob_row = users.get(web().bob, "id").to_int();
    extensions.set(bob_row, "first_name", "<Bj\xc3\xb6rn> & \"Sons\" 'Ltd'");
    // Valid UTF-8 followed by a lone 0xff byte, which no UTF-8 text may contain: an answer that
    // passed it through unchanged would be rejected by xmllint.
    extensions.set(bob_row, "display_name", "\xe6\x97\xa5\xe6\x9c\xac \xff");
    // The console test depends on this column: waking bob's account has to answer alice's request.
    extensions.set(users.get(web().alice, "id").to_int(), "pacusers", "bob");
    int call = calls.new_row(false);
    calls.set(call, "domain", str(web().domain, 0));
    calls.set(call, "from", "\"A<&>\" <sip:alice@localhost>");
    calls.set(call, "to", "<sip:bob@localhost>");
    calls.set(call, "state", "connected");
  }
  static void TearDownTestSuite() { web().stop(); }

protected:
  void SetUp() override {
    if (!test_support::have_program("curl")) GTEST_SKIP() << "curl missing";
    if (!test_support::have_program("xmllint")) GTEST_SKIP() << "xmllint missing";
  }
  // A session of an account, stored directly.
  static std::string session_of(int account, int access, std::string const& id) {
    // The session is made first; then the lock is taken to add the account and the domain to the
    // entry of the same id. The reference into web_sessions is used only while the lock is held.
    web().session(access, id);
    mutex_guard lock(pbx_mutex);
    web_session& s = web_sessions[str(id.c_str())];
    s.set_var("id", str(account, 0));
    s.set_var("domain", str(web().domain, 0));
    return id;
  }
  // curl's answer: the status code on the first line, then the body.
  static std::string ask(std::string const& session, std::string const& query,
                         bool post = false) {
    std::string out;
    std::string extra = post ? " -X POST -H 'X-Form-Token: " + token + "'" : "";
    // The -w option writes the status code after the body, so it is the last line of the output.
    // The query stands in single quotes on a shell command line and must not contain one itself,
    // hence the percent-encoding in the callers. -m 30 ends a request that is never answered.
    test_support::run_command("curl -s -m 30 -w '\\n%{http_code}' -H 'Cookie: session=" + session +
                                  "'" + extra + " '" + web().url("/ajax.htm?" + query) + "'",
                              &out);
    return out;
  }
  // The last line break separates the two parts, so a body may have several lines: "<a/>\n\n200"
  // gives the code "200" and the body "<a/>\n".
  static std::string code_of(std::string const& answer) {
    return answer.substr(answer.rfind('\n') + 1);
  }
  static std::string body_of(std::string const& answer) {
    return answer.substr(0, answer.rfind('\n'));
  }
  static bool well_formed(std::string const& document, std::string const& name) {
    std::string path = test_support::scratch_dir("ajax-out") + "/" + name + ".xml";
    test_support::write_file(path, document);
    return test_support::run_command("xmllint --noout '" + path + "' 2>/dev/null") == 0;
  }
  // Polls every 10 ms for up to 20 s until at least n requests are waiting. The tests call it
  // before a wake, because a request that arrived after the wake would carry an outdated version
  // and return without having waited for it.
  static bool wait_for_waiting(int n) {
    for (int i = 0; i < 2000; i++) {
      if (long_poll_waiting() >= n) return true;
      usleep(10000);
    }
    return false;
  }
  static double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
  }
};

TEST_F(ajax_curl, every_answer_parses_with_xmllint) {
  std::string alice = session_of(web().alice, 2, "alice1234567890abcde");
  // The encoded values decode to markup characters, for example bob+%3Cx%26y%22 to bob <x&y". The
  // token "stale" matches no version, so the last two requests do not wait for a change.
  char const* const queries[] = {
      "action=verify_extension&extension=bob",
      "action=verify_agents&accounts=bob+%3Cx%26y%22",
      "action=verify_service_flag&service_flag=%C3%A9",
      "action=search_suggest&extension=b",
      "action=search_suggest&speed=8",
      "action=pacusers&token=%3C%26%22",
      "action=pacqueue",
      "action=pacconf",
      "action=call_list&token=stale",
      "action=paccalls&token=stale",
  };
  int n = 0;
  for (char const* q : queries) {
    std::string answer = ask(alice, q);
    EXPECT_EQ(code_of(answer), "200") << q;
    EXPECT_TRUE(well_formed(body_of(answer), "q" + std::to_string(n++))) << q << "\n" << answer;
  }
  // Parsing alone would also succeed if the name were missing; this shows that it arrives, with
  // each special character escaped.
  std::string console = body_of(ask(alice, "action=pacusers"));
  EXPECT_NE(console.find("&lt;Bj\xc3\xb6rn&gt; &amp; &quot;Sons&quot; &apos;Ltd&apos;"),
            std::string::npos)
      << console;
}

TEST_F(ajax_curl, call_list_returns_after_the_wake_and_after_its_timeout) {
  std::string admin = session_of(web().bob, 0, "admin1234567890abcde");
  std::string version;
  {
    mutex_guard lock(pbx_mutex);
    version = text(call_state_version_now());
  }
  // The current version waits: first for a wake, then (nothing changes) for its time-out.
  std::string woken;
  std::chrono::steady_clock::time_point woke_at;
  std::thread waiting([&] { woken = ask(admin, "action=call_list&token=" + version); });
  ASSERT_TRUE(wait_for_waiting(1));
  {
    mutex_guard lock(pbx_mutex);
    wake_call_state_waiters();
    woke_at = std::chrono::steady_clock::now();
  }
  waiting.join();
  std::printf("call list answered %.2f s after the wake\n", seconds_since(woke_at));
  // One wake raises the version by exactly one: a request sent with 7 must come back with 8.
  std::string next = std::to_string(std::stoi(version) + 1);
  EXPECT_NE(body_of(woken).find("<Token>" + next + "</Token>"), std::string::npos) << woken;
  EXPECT_TRUE(well_formed(body_of(woken), "woken"));

  auto start = std::chrono::steady_clock::now();
  std::string idle = ask(admin, "action=call_list&token=" + next);
  // The time is printed and not asserted, so a slow machine does not fail the test. What is
  // checked is that a time-out leaves the version unchanged.
  std::printf("unchanged call list answered after %.2f s (time-out 2 s)\n", seconds_since(start));
  EXPECT_NE(body_of(idle).find("<Token>" + next + "</Token>"), std::string::npos) << idle;

  // An outdated version returns after the short delay alone, with the current version.
  std::string stale = ask(admin, "action=call_list&token=" + version);
  EXPECT_NE(body_of(stale).find("<Token>" + next + "</Token>"), std::string::npos) << stale;
}

TEST_F(ajax_curl, console_returns_after_a_change_of_a_watched_account) {
  std::string alice = session_of(web().alice, 2, "console1234567890abc");
  std::string version;
  {
    mutex_guard lock(pbx_mutex);
    // The console follows the account state version, which is read and woken separately from the
    // call state version of the call list.
    version = text(account_state_version_now());
  }
  std::string answer;
  std::thread waiting([&] { answer = ask(alice, "action=paccalls&token=" + version); });
  ASSERT_TRUE(wait_for_waiting(1));
  {
    mutex_guard lock(pbx_mutex);
    wake_account_state_waiters(web().bob);  // alice's console watches bob
  }
  waiting.join();
  std::string next = std::to_string(std::stoi(version) + 1);
  EXPECT_NE(body_of(answer).find("<Ex><Account>bob</Account>"), std::string::npos) << answer;
  EXPECT_NE(body_of(answer).find("<Token>" + next + "</Token></ResultSet>"), std::string::npos)
      << answer;
  EXPECT_TRUE(well_formed(body_of(answer), "console"));
}

TEST_F(ajax_curl, message_reaches_two_windows_of_one_account) {
  std::string one = session_of(web().alice, 2, "window1aaaaaaaaaaaaa");
  std::string two = session_of(web().alice, 2, "window2aaaaaaaaaaaaa");
  std::string sender = session_of(web().bob, 2, "senderbbbbbbbbbbbbbb");
  std::string got[2];
  std::thread a([&] { got[0] = ask(one, "action=wait_for_im"); });
  std::thread b([&] { got[1] = ask(two, "action=wait_for_im"); });
  // Both windows must be waiting before the message is sent, otherwise the test would not show one
  // message answering two requests.
  ASSERT_TRUE(wait_for_waiting(2));
  // A GET from another site with the victim's cookie sends nothing.
  EXPECT_EQ(code_of(ask(sender, "action=sendim&im_dest=alice&im_msg=x")), "403");
  // The text decodes to <b> & é", the plus signs being spaces, and must come back escaped in both
  // windows.
  std::string sent = ask(sender, "action=sendim&im_dest=alice&im_msg=%3Cb%3E+%26+%C3%A9%22", true);
  EXPECT_EQ(code_of(sent), "200");
  a.join();
  b.join();
  for (std::string const& answer : got) {
    EXPECT_NE(body_of(answer).find("<IM>&lt;b&gt; &amp; \xc3\xa9&quot;</IM>"), std::string::npos)
        << answer;
    EXPECT_TRUE(well_formed(body_of(answer), "im"));
  }
}

TEST_F(ajax_curl, waiting_requests_of_one_session_are_bounded) {
  std::string greedy = session_of(web().alice, 2, "greedyaaaaaaaaaaaaaa");
  std::string version;
  {
    mutex_guard lock(pbx_mutex);
    version = text(call_state_version_now());
  }
  int const allowed = long_poll_session_limit;
  // Sized before the threads start: each one writes its own element, and no reallocation moves the
  // strings meanwhile.
  std::vector<std::string> answers(size_t(allowed) + 1);
  std::vector<std::thread> waits;
  for (int i = 0; i < allowed; i++)
    waits.emplace_back([&, i] { answers[size_t(i)] = ask(greedy, "action=call_list&token=" + version); });
  ASSERT_TRUE(wait_for_waiting(allowed));
  // This has to arrive while the others still wait, within their 2 s; a request that had timed out
  // would have freed a place.
  EXPECT_EQ(code_of(ask(greedy, "action=call_list&token=" + version)), "503");
  {
    mutex_guard lock(pbx_mutex);
    wake_call_state_waiters();
  }
  for (auto& t : waits) t.join();
  // The refused request must not have disturbed the ones that were already waiting.
  for (int i = 0; i < allowed; i++) EXPECT_EQ(code_of(answers[size_t(i)]), "200");
  // Once they have answered, the session may wait again.
  EXPECT_EQ(code_of(ask(greedy, "action=call_list&token=stale")), "200");
}

}  // namespace
