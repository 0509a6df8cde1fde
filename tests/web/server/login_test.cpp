// Logins per access level, logout, session restore, and the faults mended in them: session
// ids from the kernel's generator, the form token, the editing permissions, the provisioning
// password, the link's columns and the pauses after wrong credentials.
#include <gtest/gtest.h>

#include <set>

#include "core/encoding.h"
#include "core/file.h"
#include "crypto/md5.h"
#include "store/account_lookup.h"
#include "store/settings.h"
#include "tests/web/server/web_fixture.h"

using web_test::s;
using web_test::text;

namespace {

class web_login : public web_test::web_request {
protected:
  // at() throws for an unknown id instead of adding an empty session, so a lookup cannot create
  // the entry a test is asking about. The reference is no longer valid after web_sessions.clear().
  web_session& entry(std::string const& id) { return web_sessions.at(s(id)); }
};

TEST_F(web_login, each_access_level_reaches_its_index_page_and_logs_out) {
  // Bob appears twice because the login type matters: "auto" gives him his highest level, domain
  // administrator (1), while "user" logs the same account in as a plain user (2).
  struct row {
    char const* account;
    char const* password;
    char const* type;
    int access;
    char const* index;
  } const rows[] = {
      {"admin", "", "auto", 0, "reg_index.htm"},
      {"bob", "bob-pw", "auto", 1, "dom_index.htm"},
      {"bob", "bob-pw", "user", 2, "usr_index.htm"},
      {"alice", "alice-pw", "auto", 2, "usr_index.htm"},
  };
  for (auto const& r : rows) {
    // A request without a session gets an anonymous one first; the login form is then posted with
    // that cookie, as a browser would do.
    std::string anonymous = cookie_of(exchange(get("/")));
    ASSERT_EQ(anonymous.size(), 20u);
    std::string answer =
        exchange(post("/login.htm",
                      std::string("login_account=") + r.account + "&login_password=" + r.password +
                          "&login_type=" + r.type + "&login=Login",
                      "Cookie: session=" + anonymous + "\r\n"));
    EXPECT_EQ(header(answer, "Location"), r.index) << r.account;
    std::string id = cookie_of(answer);
    ASSERT_EQ(id.size(), 20u) << answer;
    EXPECT_NE(id, anonymous);  // a new id after the login: a planted one is worthless
    // The anonymous entry has to be gone from the table, not just replaced in the browser's
    // cookie.
    EXPECT_EQ(web_sessions.count(s(anonymous)), 0u);
    EXPECT_EQ(entry(id).access, r.access);
    std::string page = exchange(get(std::string("/") + r.index, "Cookie: session=" + id + "\r\n"));
    EXPECT_EQ(status_line(page), "HTTP/1.1 200 Ok");
    // The token is read from the session itself and then looked for in the page's logout link,
    // which proves that the page hands out the value the logout expects.
    std::string token = text(entry(id).var("form_token"));
    EXPECT_NE(page.find("logout.htm?form_token=" + token), std::string::npos);
    std::string out =
        exchange(get("/logout.htm?form_token=" + token, "Cookie: session=" + id + "\r\n"));
    EXPECT_NE(out.find("name=\"login_account\""), std::string::npos);
    // Logging out keeps the entry under the same id and only sets it to 3, not logged in; entry()
    // would throw if it had been erased.
    EXPECT_EQ(entry(id).access, 3);
  }
}

// The foot of every page, the login page's too, carries the footer notice of the settings: the
// built-in one until the administrator sets another, which is shown as stored (HTML); a
// logged-in page's foot then names the version in the dictionary's words.
TEST_F(web_login, page_footers_show_the_footer_notice) {
  struct row {
    char const* account;
    char const* password;
    char const* page;
  } const rows[] = {{"admin", "", "/reg_index.htm"},
                    {"bob", "bob-pw", "/dom_index.htm"},
                    {"alice", "alice-pw", "/usr_index.htm"}};
  // Returns the text from the footer's opening tag up to the next closing one, or an empty string
  // when the page has no footer, so that the searches below fail instead of finding the notice
  // elsewhere on the page.
  auto footer_of = [](std::string const& page) {
    size_t at = page.find("<div class=\"footer\">");
    return at == std::string::npos ? std::string() : page.substr(at, page.find("</div>", at) - at);
  };
  std::string const built_in = text(get_setting(setting::app_footer));
  // An empty notice would be found in any text, and the checks in the first round would then prove
  // nothing.
  ASSERT_FALSE(built_in.empty());
  // The second notice contains a tag and an entity; finding it unchanged shows that the page does
  // not escape it again.
  for (std::string notice : {built_in, std::string("<b>Acme &amp; Sons</b>, 2026")}) {
    ASSERT_TRUE(set_setting(setting::app_footer, s(notice), false));
    for (auto const& r : rows) {
      std::string id = login(r.account, r.password);
      std::string page = exchange(get(r.page, "Cookie: session=" + id + "\r\n"));
      EXPECT_NE(footer_of(page).find(notice), std::string::npos) << r.page << page;
      EXPECT_NE(footer_of(page).find("&middot; version "), std::string::npos) << r.page << page;
    }
    std::string anonymous = cookie_of(exchange(get("/")));
    std::string login_page = exchange(get("/login.htm", "Cookie: session=" + anonymous + "\r\n"));
    EXPECT_NE(footer_of(login_page).find(notice), std::string::npos) << login_page;
  }
}

TEST_F(web_login, wrong_passwords_pause_and_show_the_error) {
  // An unknown account must be answered just like a wrong password, with the same message and the
  // same number of pauses.
  struct row {
    char const* account;
    char const* password;
    char const* type;
  } const rows[] = {
      {"alice", "wrong", "auto"},
      {"admin", "x", "auto"},
      {"nobody", "x", "auto"},
      // The domain's provisioning password opens no web login, not even for an account that
      // is no extension (it used to give domain administrator rights).
      {"carol", "prov-pw", "auto"},
      {"alice", "prov-pw", "auto"},
  };
  for (auto const& r : rows) {
    // The counter runs on through the whole program, so each row compares with its value just
    // before. Counting pauses also avoids measuring time.
    int before = web_pauses_taken.load();
    std::string anonymous = cookie_of(exchange(get("/")));
    std::string answer =
        exchange(post("/login.htm",
                      std::string("login_account=") + r.account + "&login_password=" + r.password +
                          "&login_type=" + r.type + "&login=Login",
                      "Cookie: session=" + anonymous + "\r\n"));
    EXPECT_EQ(status_line(answer), "HTTP/1.1 200 Ok") << r.account;
    EXPECT_NE(answer.find("Wrong account or password."), std::string::npos) << r.account;
    // A failed login keeps the anonymous session and its id; a new id is given only when the login
    // succeeds.
    EXPECT_EQ(entry(anonymous).access, 3);
    EXPECT_EQ(web_pauses_taken.load(), before + 2) << r.account;  // the redirect and the 5 s
  }
}

TEST_F(web_login, session_ids_are_random_text_of_the_kernel) {
  std::set<std::string> ids;
  for (int i = 0; i < 50; i++) {
    // No cookie is sent, so each request begins a session of its own although all of them use one
    // connection.
    std::string id = cookie_of(exchange(get("/")));
    ASSERT_EQ(id.size(), 20u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdefghijklmnopqrstuvwxyz"), std::string::npos);
    ids.insert(id);
  }
  // The set drops duplicates, so 50 entries mean that no id came twice.
  EXPECT_EQ(ids.size(), 50u);
}

TEST_F(web_login, state_changes_need_the_form_token) {
  std::string id = login("alice", "alice-pw");
  ASSERT_FALSE(id.empty());
  std::string cookie = "Cookie: session=" + id + "\r\n";
  // A post without the token (another site's form) is refused; with it, it goes through.
  EXPECT_EQ(status_line(exchange(post("/usr_index.htm", "dnd=true", cookie))),
            "HTTP/1.1 403 Forbidden");
  std::string token = text(entry(id).var("form_token"));
  EXPECT_EQ(status_line(exchange(post("/usr_index.htm", "dnd=true&form_token=" + token, cookie))),
            "HTTP/1.1 200 Ok");
  EXPECT_EQ(status_line(exchange(
                post("/usr_index.htm", "dnd=true", cookie + "X-Form-Token: " + token + "\r\n"))),
            "HTTP/1.1 200 Ok");
  // A logout link from elsewhere does not log out; a session's call needs the token too.
  EXPECT_EQ(status_line(exchange(get("/logout.htm", cookie))), "HTTP/1.1 403 Forbidden");
  // The refusal must also leave the session as it was: still logged in as a user.
  EXPECT_EQ(entry(id).access, 2);
  EXPECT_EQ(status_line(exchange(get("/remote_call.htm?dest=123", cookie))),
            "HTTP/1.1 403 Forbidden");
}

TEST_F(web_login, editing_permissions_need_an_administrator) {
  struct row {
    int access;  // -1: no session
    char const* dp_setting;
    bool may;
  } const rows[] = {{-1, "true", false}, {3, "true", false},  {2, "true", false}, {1, "true", true},
                    {0, "true", true},   {1, "false", false}, {0, "false", true}};
  for (auto const& r : rows) {
    // Both settings get the same value because each row checks both permissions. They matter only
    // for level 1: level 0 may edit even with "false", levels 2 and 3 not even with "true".
    store_setting(setting::dp_dom_admin, r.dp_setting);
    store_setting(setting::trunk_dom_admin, r.dp_setting);
    // Drops the session bound by the row before, so that each row is judged by its own level
    // alone.
    request->clear_session();
    if (r.access >= 0) request->bind_session(s(make_session(r.access)));
    EXPECT_EQ(request->may_edit_dial_plans(), r.may) << r.access << r.dp_setting;
    EXPECT_EQ(request->may_edit_trunks(), r.may) << r.access << r.dp_setting;
  }
}

TEST_F(web_login, long_cookie_restores_only_what_it_was_made_for) {
  std::string anonymous = cookie_of(exchange(get("/")));
  std::string answer =
      exchange(post("/login.htm",
                    "login_account=alice&login_password=alice-pw&login_type=user&login=Login&"
                    "login_cookie=true",
                    "Cookie: session=" + anonymous + "\r\n"));
  std::string set = header(answer, "Set-Cookie");
  ASSERT_EQ(set.substr(0, 9), "session=\"") << set;
  // The prefix session=" is 9 characters long, so the value runs from there to the next quote.
  std::string value = set.substr(9, set.find('"', 9) - 9);  // id login type check
  EXPECT_NE(set.find("; expires=\""), std::string::npos);
  std::string id = value.substr(0, 20);
  // From here on the cookie is the only thing that can bring the login back.
  web_sessions.clear();  // the server forgot the session (expiry, restart)
  std::string page = exchange(get("/x.htm", "Cookie: session=\"" + value + "\"\r\n"));
  EXPECT_NE(page.find("<h1 id=\"title\">User</h1>"), std::string::npos) << page;
  // The lookup by the old id shows that the session was restored under the id in the cookie and
  // not under a new one.
  EXPECT_EQ(entry(id).access, 2);
  // The check value does not cover the type word: a user's cookie claiming "domain" must not
  // give domain administrator rights.
  web_sessions.clear();
  std::string forged = value;
  // The 6 characters are "user" with a space on either side. The check value stays as it was, so
  // only the type word differs from the genuine cookie.
  forged.replace(forged.find(" user "), 6, " domain ");
  exchange(get("/x.htm", "Cookie: session=\"" + forged + "\"\r\n"));
  // Refusing the cookie or restoring a lower level are both fine. The count is tested first
  // because entry() throws when there is no such session.
  EXPECT_TRUE(web_sessions.count(s(id)) == 0 || entry(id).access != 1);
}

TEST_F(web_login, console_and_remote_calls_pause_on_wrong_credentials) {
  int before = web_pauses_taken.load();
  std::string a = exchange(get("/pac_login.htm?login_account=alice&login_password=nope"));
  EXPECT_EQ(status_line(a), "HTTP/1.1 404 Not found");
  // One pause and not two as in the web login, because here the error is the answer itself and no
  // redirect comes before it.
  EXPECT_EQ(web_pauses_taken.load(), before + 1);
  // Read again, since the failed console login above has already raised the counter.
  before = web_pauses_taken.load();
  a = exchange(get("/remote_call.htm?user=alice@localhost&auth=alice@localhost:nope&dest=123"));
  EXPECT_EQ(status_line(a), "HTTP/1.1 401 Unauthorized");
  EXPECT_EQ(web_pauses_taken.load(), before + 1);
  // An empty web password never admits.
  set_extension_value(alice, "web_pass", "");
  a = exchange(get("/pac_login.htm?login_account=alice&login_password="));
  EXPECT_EQ(status_line(a), "HTTP/1.1 404 Not found");
}

int started_calls = 0;
std::string last_destination;
// Stands in for the real starter, so a request that is let through can be told from a refused one
// by the count, without placing a call.
void count_call(int, str const&, str const& destination, bool) {
  started_calls++;
  last_destination = text(destination);
}

TEST_F(web_login, remote_call_with_credentials_starts_a_call) {
  click_to_dial_starter = count_call;
  // The counter is a global and keeps its value when the test is repeated in the same process.
  started_calls = 0;
  std::string a = exchange(
      get("/remote_call.htm?user=alice@localhost&dest=555-1234",
          "Authorization: Basic " + text(base64_encode("alice:alice-pw", 2147483647)) + "\r\n"));
  EXPECT_EQ(started_calls, 1) << a;
  // The address carries the right password and the header a wrong one. The answer must be 401, so
  // good credentials in the address do not make up for bad ones in the header.
  a = exchange(
      get("/remote_call.htm?user=alice@localhost&auth=alice@localhost:alice-pw&dest=1",
          "Authorization: Basic " + text(base64_encode("alice:bad", 2147483647)) + "\r\n"));
  EXPECT_EQ(status_line(a), "HTTP/1.1 401 Unauthorized");
  // Still 1 from the first request: the refused one must not reach the starter.
  EXPECT_EQ(started_calls, 1);
  click_to_dial_starter = nullptr;
}

TEST_F(web_login, link_login_writes_only_a_users_columns) {
  std::string auth = text(md5_hex(s("alice:alice-pw")));
  // The link carries no cookie; each request proves itself by auth, and name and value choose the
  // column to write.
  std::string base = "/usr_index.htm?user=" + std::to_string(alice) + "&auth=" + auth;
  exchange(get(base + "&name=dnd&value=true"));
  EXPECT_EQ(text(extension_value(alice, "dnd")), "true");
  exchange(get(base + "&name=admin&value=true"));
  exchange(get(base + "&name=web_pass&value=x"));
  // The store is read directly, because the pages' answers alone would not show whether a column
  // was written.
  EXPECT_EQ(text(extension_value(alice, "admin")), "");
  EXPECT_EQ(text(extension_value(alice, "web_pass")), "alice-pw");
  EXPECT_EQ(http_session_count(), 0);  // the link's session lives for its request only
}

TEST_F(web_login, oversized_input_needs_an_administrator) {
  std::string plain = get("/x", "Cookie: session=" + make_session(2) + "\r\n");
  // Here true means that the input is refused. The request text is handed over directly and not
  // sent, so only the session named in its cookie decides.
  EXPECT_TRUE(request->check_input_limit(s(plain)));
  std::string admin = get("/x", "Cookie: session=" + make_session(0) + "\r\n");
  EXPECT_FALSE(request->check_input_limit(s(admin)));
  // For an administrator the limit is raised on the connection itself, to 16777216 bytes, which is
  // 16 MiB.
  EXPECT_EQ(connection.input_limit, 16777216);
}

}  // namespace
