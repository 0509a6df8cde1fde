// The dispatcher's chain: one row per stage, in chain order, each showing that its stage (and
// no earlier one) answered. Then the answer writers, persistence and bad requests.
#include <gtest/gtest.h>

#include <functional>

#include "core/file.h"
#include "crypto/md5.h"
#include "store/account_lookup.h"
#include "web/server/file_serving.h"
#include "tests/web/server/web_fixture.h"

using web_test::s;
using web_test::text;

namespace {

// A test either sends raw request text through exchange() or calls a writer on request itself and
// collects the bytes with drain(). The loops over rows disconnect and connect again after each
// row, so that no row inherits the connection state the one before it left.
class dispatcher : public web_test::web_request {};

str soap_stub_answer;
// Leaves code and reason as the caller set them, so the status "HTTP/1.1 200 " expected in the
// soap row, with nothing after the space, consists of the caller's own starting values.
void soap_stub(str const& body, int& code, str& reason, str& answer) {
  (void)body;
  (void)code;
  (void)reason;
  answer = soap_stub_answer;
}

TEST_F(dispatcher, chain_order) {
  struct row {
    char const* stage;
    // A function and not a ready string: sessions, files and settings a row needs are made only
    // when its turn comes, so they cannot influence the rows before it.
    std::function<std::string(web_test::web_request&)> request;  // builds the request
    char const* status;
    char const* contains;
  };
  // The rows show the access levels: 0 gets the administrator's page, 2 is a user and needs an
  // account, 3 is a session that is not logged in and gets the login page.
  auto session_of = [](web_test::web_request& t, int access, int account = 0) {
    return "Cookie: session=" + t.make_session(access, account) + "\r\n";
  };
  row const rows[] = {
      {"soap endpoint",
       [](auto&) {
         return std::string(
             "POST / HTTP/1.1\r\nContent-Type: text/xml\r\nContent-Length: 3\r\n"
             "\r\n<a>");
       },
       "HTTP/1.1 200 ", "Content-Type: application/xml\r\nContent-Length: 4\r\n\r\n<ok>"},
      {"direct file", [](auto&) { return get("/cert.txt"); }, "HTTP/1.1 200 Ok",
       "-----BEGIN CERTIFICATE-----\n"},
      {"provisioning path", [](auto&) { return get("/provisioning/p.cfg"); },
       "HTTP/1.1 404 Not Found", "File p.cfg not found"},
      {"phone file",
       [](auto&) {
         (void)write_file(str(std::string(240000, 'x').c_str()), "tftp/big.cfg");
         // The expected text requires Content-Type to be the last header and the file's bytes to
         // follow the blank line directly. Only the first four of the 240000 bytes are compared.
         return get("/tftp/big.cfg");
       },
       "HTTP/1.1 200 Ok", "Content-Type: application/octet-stream\r\n\r\nxxxx"},
      {"logout",
       [&](auto& t) {
         // Logging out needs the session's form token, otherwise the answer is 403, so this
         // literal has to agree with the token make_session gives its sessions.
         return get("/logout.htm?form_token=tok0123456789abcdefg", session_of(t, 2, t.alice));
       },
       "HTTP/1.1 200 Ok", "name=\"login_account\""},
      {"ajax", [&](auto& t) { return get("/ajax.htm?action=x", session_of(t, 2, t.alice)); },
       "HTTP/1.1 400 Bad Request", "AJAX action"},
      {"trusted address",
       [](auto&) {
         store_setting(setting::pw_trusted, "10.0.0.5\n127.0.0.1");
         return get("/reg_users.htm");
       },
       "HTTP/1.1 302 Moved Temporarily", "Location: reg_users.htm\r\n"},
      {"restore session",
       [](auto& t) {
         std::string id = "abcdefghij0123456789";
         // The cookie holds id, login, type and check value, separated by spaces inside quotes.
         // The check is the MD5 of login, password and id joined by colons, so it fits this one id
         // only.
         std::string check = text(md5_hex(s("alice:alice-pw:" + id)));
         (void)t;
         return get("/reg_index.htm",
                    "Cookie: session=\"" + id + " alice user " + check + "\"\r\n");
       },
       "HTTP/1.1 200 Ok", "<h1 id=\"title\">User</h1>"},
      {"remote call", [](auto&) { return get("/remote_call.htm?user=alice@localhost"); },
       "HTTP/1.1 401 Unauthorized", "REALM=\"localhost\""},
      {"console login",
       [](auto&) { return get("/pac_login.htm?login_account=alice&login_password=alice-pw"); },
       "HTTP/1.1 302 Moved Temporarily", "Location: pac_user.htm\r\n"},
      {"link login",
       [](auto& t) {
         // Unlike the cookie's check value, the link's covers just login and password, with no
         // session id, and the link names the account by its number. The "?" after it must not
         // spoil the comparison.
         std::string auth = text(md5_hex(s("alice:alice-pw")));
         return get("/usr_index.htm?user=" + std::to_string(t.alice) + "&auth=" + auth + "?");
       },
       "HTTP/1.1 200 Ok", "<h1 id=\"title\">User</h1>"},
      {"anonymous session", [](auto&) { return get("/reg_index.htm"); },
       "HTTP/1.1 302 Moved Temporarily", "Location: login.htm\r\n"},
      {"login page reset", [&](auto& t) { return get("/login.htm", session_of(t, 2, t.alice)); },
       "HTTP/1.1 200 Ok", "name=\"login_account\""},
      {"session download", [&](auto& t) { return get("/performance.bmp", session_of(t, 0)); },
       "HTTP/1.1 200 Ok", "Content-Type: image/bmp\r\n\r\nBM"},
      {"not logged in", [&](auto& t) { return get("/reg_index.htm", session_of(t, 3)); },
       "HTTP/1.1 200 Ok", "name=\"login_account\""},
      {"page", [&](auto& t) { return get("/reg_index.htm", session_of(t, 0)); }, "HTTP/1.1 200 Ok",
       "<h1 id=\"title\">Administrator</h1>"},
  };
  soap_request_handler = soap_stub;
  soap_stub_answer = "<ok>";
  // Gives the session download row a bitmap of its own, so that its answer does not depend on any
  // measured usage.
  usage_graph_source = [](str const&) { return bar_graph_bmp("abc"); };
  for (auto const& r : rows) {
    // Has to come before r.request() runs: the trusted address row stores its own list while
    // building its request, and this line puts the usual one back for the row after it.
    store_setting(setting::pw_trusted, "127.0.0.1 [::1]");
    std::string answer = exchange(r.request(*this));
    EXPECT_EQ(status_line(answer), r.status) << r.stage;
    EXPECT_NE(answer.find(r.contains), std::string::npos) << r.stage << "\n" << answer;
    disconnect();
    connect();
  }
  // Both hooks are globals that outlive the fixture. The loop uses EXPECT and not ASSERT, so a
  // failed row still gets here and no later test meets the stubs.
  soap_request_handler = nullptr;
  usage_graph_source = nullptr;
}

// A redirect pauses 2 s, holding its connection thread; while web_pause_limit pauses are under
// way, the next is refused with 503 at once and its connection closed, so that a flood of
// requests without a session cannot hold every thread a logged-in browser needs.
TEST_F(dispatcher, redirects_past_the_pause_limit_are_refused_at_once) {
  int const limit = web_pause_limit;
  // With a limit of 0 the very first pause is already one too many, so the refusal can be tested
  // without other threads holding pauses.
  web_pause_limit = 0;
  int const before = web_pauses_taken.load();
  request->send_redirect("x.htm", "");
  std::string const r = drain();
  EXPECT_EQ(status_line(r), "HTTP/1.1 503 Service Unavailable") << r;
  EXPECT_NE(r.find("Retry-After: 2\r\n"), std::string::npos) << r;
  // A refused redirect must not count as a pause taken; the allowed one further down raises the
  // same counter by exactly one.
  EXPECT_EQ(web_pauses_taken.load(), before);
  EXPECT_TRUE(request->connection.close_after_reply);
  // The refusal set this flag, and the second redirect goes out on the same connection, so it is
  // cleared by hand.
  request->connection.close_after_reply = false;
  web_pause_limit = limit;
  request->send_redirect("x.htm", "");
  EXPECT_EQ(status_line(drain()), "HTTP/1.1 302 Moved Temporarily");
  EXPECT_EQ(web_pauses_taken.load(), before + 1);
  // web_pauses_taken only grows, whereas this one counts the pauses under way and must be back at
  // 0 once send_redirect has returned.
  EXPECT_EQ(web_pauses_running.load(), 0);
}

TEST_F(dispatcher, writers_keep_their_header_order) {
  // No request was parsed here, so the version that the writers copy into the status line is set
  // by hand.
  request->version = "HTTP/1.0";
  // The length 22 is the 20 characters of "Unauthorized request" and the closing CR LF.
  request->send_unauthorized("x");
  EXPECT_EQ(drain(),
            "HTTP/1.0 401 Unauthorized\r\nWww-Authenticate: Basic REALM=\"x\"\r\n"
            "Content-Type: text/plain\r\nContent-Length: 22\r\n\r\nUnauthorized request\r\n");
  request->version = "HTTP/1.1";
  request->send_reply(200, "OK", "text/plain", "hi");
  EXPECT_EQ(drain(), "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nhi");
  // The target also ends up in the page's link, where quote and angle brackets must be written as
  // numeric entities, or it would end the href early. The empty second argument means no cookie is
  // set.
  request->send_redirect("a\"><b>.htm", "");
  std::string r = drain();
  EXPECT_EQ(r.find("Set-Cookie"), std::string::npos);
  EXPECT_NE(r.find("<a href=\"a&#34;&#62;&#60;b&#62;.htm\">"), std::string::npos) << r;
  request->send_redirect("x.htm", "abc");
  r = drain();
  EXPECT_NE(r.find("Cache-Control: no-store\r\nSet-Cookie: session=abc\r\nContent-Length: "),
            std::string::npos);
  request->send_ok("", "", false);
  r = drain();
  EXPECT_EQ(
      r.substr(r.find("Content-Length")),
      "Content-Length: 0\r\nServer: PBX/4.0.0.3204 (Linux)\r\nCache-Control: no-cache\r\n\r\n");
  request->send_error_page("404 Not Found", "m");
  r = drain();
  // Skips the four bytes of the blank line; the header is then compared with the body's real size,
  // so the page's wording can change without breaking the test.
  std::string body = r.substr(r.find("\r\n\r\n") + 4);
  EXPECT_EQ(header(r, "Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(header(r, "Content-Type"), "text/html");
}

TEST_F(dispatcher, persistence_follows_version_and_connection) {
  // Without a Connection header, 1.0 closes and 2.0 stays open. The value "Close" with a capital
  // shows that the letter case does not matter.
  struct row {
    char const* request;
    bool close;
  } const rows[] = {
      {"GET /robots.txt HTTP/1.0\r\n\r\n", true},
      {"GET /robots.txt HTTP/1.1\r\nConnection: Close\r\n\r\n", true},
      {"GET /robots.txt HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", false},
      {"GET /robots.txt HTTP/2.0\r\n\r\n", false},
  };
  for (auto const& r : rows) {
    std::string answer = exchange(r.request);
    EXPECT_EQ(connection.close_after_reply, r.close) << r.request;
    // "GET /robots.txt " is 16 characters long, so the 8 after it are the request's version, which
    // the answer must repeat, even HTTP/2.0.
    EXPECT_EQ(answer.substr(0, 8), std::string(r.request).substr(16, 8)) << r.request;
    disconnect();
    connect();
  }
}

TEST_F(dispatcher, keep_alive_serves_pipelined_requests_in_order) {
  std::string answer = exchange(get("/robots.txt") + get("/cert.txt") + get("/robots.txt"));
  // The third search starts one past the first hit, so it finds the second robots.txt answer and
  // not the first again.
  size_t first = answer.find("Disallow"), second = answer.find("BEGIN CERTIFICATE"),
         third = answer.find("Disallow", first + 1);
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  // npos is the largest size_t, so a missing third answer would pass the comparison above; only
  // this line catches it.
  EXPECT_NE(third, std::string::npos);
  EXPECT_FALSE(connection.close_after_reply);
}

TEST_F(dispatcher, other_methods_get_501_with_headers) {
  std::string a = exchange("DELETE /x.htm HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(a), "HTTP/1.1 501 Not Implemented");
  EXPECT_NE(a.find("\r\n\r\n<html>Unknown request</html>\n"), std::string::npos);
  // HEAD: the head alone, and the connection stays usable for the next request.
  std::string id = make_session(0);
  a = exchange("HEAD /reg_index.htm HTTP/1.1\r\nCookie: session=" + id + "\r\n\r\n" +
               get("/robots.txt"));
  EXPECT_EQ(status_line(a), "HTTP/1.1 501 Not Implemented");
  size_t end = a.find("\r\n\r\n");
  // The bytes right after the HEAD answer's blank line must already be the next answer's status
  // line; a body sent for HEAD would show up here.
  EXPECT_EQ(a.substr(end + 4, 15), "HTTP/1.1 200 Ok");
}

TEST_F(dispatcher, bad_input_gets_an_answer_or_a_close) {
  // The cookie row is no error: an unreadable session value counts as no session, so the request
  // gets the usual redirect.
  struct row {
    std::string request;
    char const* status;  // "" when the connection just closes
  } const rows[] = {
      {"GET /robots.txt\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1 extra\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"get / HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nX: " + std::string(100000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       "HTTP/1.1 411 Length Required"},
      {"GET / HTTP/1.1\r\nCookie: session=\"\x01;;=\r\n\r\n", "HTTP/1.1 302 Moved Temporarily"},
      // A first "<" makes the connection CSTA's: no HTTP answer, the CSTA error instead.
      {"<MonitorStart/>",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><CSTAErrorCode xmlns=\"http://"
       "www.ecma-international.org/standards/ecma-323/csta/ed3\"><operation>"
       "serviceNotSupported</operation></CSTAErrorCode>"},
  };
  for (auto const& r : rows) {
    std::string a = exchange(r.request);
    if (*r.status == 0)
      EXPECT_EQ(a, "<closed>");
    else
      EXPECT_EQ(status_line(a), r.status) << r.request.substr(0, 40);
    disconnect();
    connect();
  }
}

TEST_F(dispatcher, traversal_stays_inside_the_web_folders) {
  (void)write_file("secret", "pbx.xml");
  (void)write_file("secret", "recordings/../pbx.xml");
  // With administrator rights no target can be turned down for lack of access, so what keeps the
  // file back is the path handling.
  std::string admin = "Cookie: session=" + make_session(0) + "\r\n";
  char const* targets[] = {"/tftp/../pbx.xml",
                           "/images/..%2fpbx.xml",
                           "/images/../pbx.xml",
                           "/tftp/..\\pbx.xml",
                           "/tftp/%2e%2e/pbx.xml",
                           "/.hidden/pbx.xml",
                           "//pbx.xml",
                           "/tftp/a:b",
                           "/x/..%5c..%5cpbx.xml",
                           "/pbx.xml"};
  for (char const* t : targets) {
    std::string a = exchange(get(t, admin));
    // Which status a target gets is left open; what counts is that the files' content does not
    // appear and that there is a status line.
    EXPECT_EQ(a.find("secret"), std::string::npos) << t << "\n" << a;
    EXPECT_FALSE(status_line(a).empty()) << t;
    disconnect();
    connect();
  }
}

}  // namespace
