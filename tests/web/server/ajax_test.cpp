// The AJAX stage: exact action names with exactly one answer each, POST and the form token for
// the actions that change state, the checks, suggestions and console answers, the call list
// limited to the own domain for anybody but the system administrator, escaping of every value,
// and the agent-group caches.
#include <gtest/gtest.h>

#include <fstream>

#include "store/table.h"
#include "tests/web/server/web_fixture.h"
#include "web/server/ajax_answers.h"
#include "web/server/long_poll.h"

namespace {

using namespace web_test;

// Each test sends a request for /ajax.htm through the fixture's exchange and checks the raw HTTP
// answer, the document in its body, or both. ask builds the GET and ask_post the POST;
// status_line, answers, body and well_formed then take the answer apart. The tests prepare their
// data by writing rows straight into the shared tables, so what a request sees depends on the
// writes before it. Agent-group answers are cached across requests, which is why tests that depend
// on them call clear_ajax_caches before their first request.
class ajax : public web_request {
public:
  std::string user;  // a session of alice (a user)
  std::string admin;  // the system administrator, in the same domain

  void SetUp() override {
    web_request::SetUp();
    long_poll_delay_ms = 0;
    long_poll_delay_spread_ms = 0;
    // Keeps a waiting request short: wait_for_im finds no message and ends through this timeout.
    long_poll_timeout_ms = 50;
    // The returned string goes into the session cookie and is also the key into web_sessions,
    // where the queue tests set variables.
    user = make_session(web_session::access_user, alice);
    admin = make_session(web_session::access_admin, bob);
  }
  void TearDown() override {
    // The timeout is a global that outlives the test, so it goes back to two minutes.
    long_poll_timeout_ms = 120000;
    web_request::TearDown();
  }

  // The query goes into the URL as it stands, so callers encode it themselves: + for a blank, %3C
  // for <.
  std::string ask(std::string const& session, std::string const& query) {
    return exchange(get("/ajax.htm?" + query, "Cookie: session=" + session + "\r\n"));
  }
  // With token false only the X-Form-Token header is left out, so a refusal can be put down to the
  // token alone.
  std::string ask_post(std::string const& session, std::string const& query,
                       std::string const& body = "", bool token = true) {
    std::string headers = "Cookie: session=" + session + "\r\n";
    if (token) headers += "X-Form-Token: tok0123456789abcdefg\r\n";
    return exchange(post("/ajax.htm?" + query, body, headers));
  }
  // An answer without the blank line after its headers also gives an empty string, so a test
  // expecting an empty body has to check the status as well.
  static std::string body(std::string const& answer) {
    size_t at = answer.find("\r\n\r\n");
    return at == std::string::npos ? "" : answer.substr(at + 4);
  }
  // Counts status-line starts in everything received; a handler that answered twice would give 2.
  static int answers(std::string const& bytes) {
    int n = 0;
    for (size_t at = bytes.find("HTTP/1.1 "); at != std::string::npos;
         at = bytes.find("HTTP/1.1 ", at + 1))
      n++;
    return n;
  }
  // xmllint's verdict on a document; true when xmllint is missing.
  static bool well_formed(std::string const& document) {
    // Without xmllint this check passes for any document, so the tests also search for the escaped
    // text itself.
    if (!test_support::have_program("xmllint")) return true;
    std::string path = "answer.xml";
    test_support::write_file(path, document);
    return test_support::run_command("xmllint --noout " + path + " 2>/dev/null") == 0;
  }
};

TEST_F(ajax, actions_match_exact_names_with_one_answer) {
  struct {
    char const* query;
    char const* status;
  } const cases[] = {
      {"action=verify_extension&extension=bob", "HTTP/1.1 200 Ok"},
      {"action=verify", "HTTP/1.1 400 Bad Request"},
      {"action=pac", "HTTP/1.1 400 Bad Request"},
      {"action=c&cmd=MakeCall", "HTTP/1.1 400 Bad Request"},
      {"action=", "HTTP/1.1 400 Bad Request"},
      {"extension=bob", "HTTP/1.1 400 Bad Request"},
      {"action=pacusers&action=pacusers", "HTTP/1.1 400 Bad Request"},
      {"action=pacdnd", "HTTP/1.1 403 Forbidden"},  // a GET changes nothing
      {"action=sendim&im_dest=bob&im_msg=x", "HTTP/1.1 403 Forbidden"},
      {"action=csta&cmd=MakeCall", "HTTP/1.1 403 Forbidden"},
      {"action=call_list&token=no-number", "HTTP/1.1 200 Ok"},
      {"action=acd_agents", "HTTP/1.1 200 Ok"},  // no queue: the empty document
  };
  // The 400 rows include mere beginnings of real names, such as verify, pac and c, and an action
  // given twice.
  for (auto const& c : cases) {
    std::string answer = ask(user, c.query);
    EXPECT_EQ(status_line(answer), c.status) << c.query;
    EXPECT_EQ(answers(answer), 1) << c.query;
  }
  // The refused pacdnd GET in the table must have left the setting untouched, not just answered
  // 403.
  EXPECT_EQ(text(extension_value(alice, "dnd")), "");
}

TEST_F(ajax, anonymous_session_gets_no_answers) {
  std::string anonymous = make_session(web_session::access_none);
  // The same query gets 200 from alice's session, so the access level alone makes the difference.
  EXPECT_EQ(status_line(ask(anonymous, "action=verify_extension&extension=bob")),
            "HTTP/1.1 403 Forbidden");
}

TEST_F(ajax, do_not_disturb_needs_post_and_form_token) {
  EXPECT_EQ(status_line(ask_post(user, "action=pacdnd", "", false)), "HTTP/1.1 403 Forbidden");
  EXPECT_EQ(text(extension_value(alice, "dnd")), "");
  std::string answer = ask_post(user, "action=pacdnd");
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 Ok");
  EXPECT_EQ(body(answer), "<?xml version=\"1.0\"?>\r\n<ResultSet></ResultSet>\r\n");
  // Each accepted request flips the setting: empty becomes true, then true becomes false, so
  // switching off stores a value and does not empty it.
  EXPECT_EQ(text(extension_value(alice, "dnd")), "true");
  (void)ask_post(user, "action=pacdnd");
  EXPECT_EQ(text(extension_value(alice, "dnd")), "false");
}

TEST_F(ajax, checks_answer_params_documents) {
  // The value decodes to carol with a blank on either side and is still found.
  EXPECT_EQ(body(ask(user, "action=verify_extension&extension=+carol+")),
            "<?xml version=\"1.0\"?>\r\n<params><code>200</code><explanation>\"Already Exists\""
            "</explanation></params>\r\n");
  EXPECT_NE(body(ask(user, "action=verify_extension&extension=nobody")).find("<code>404</code>"),
            std::string::npos);
  EXPECT_NE(body(ask(user, "action=verify_service_flag&service_flag=alice"))
                .find("<code>404</code>"),
            std::string::npos);
  // Only blanks decode to a list without names, which counts as valid.
  EXPECT_NE(body(ask(user, "action=verify_agents&accounts=+++")).find("<code>200</code>"),
            std::string::npos);
  // The list decodes to three names: alice, x<y and z. The unknown x<y comes back in the answer
  // and must be escaped there.
  EXPECT_NE(body(ask(user, "action=verify_agents&accounts=alice+x%3Cy+z"))
                .find("<extension>\"x&lt;y\"</extension>"),
            std::string::npos);
}

TEST_F(ajax, console_escapes_every_value) {
  // The id field of a users row holds the row number in the table of the account's type, here
  // extensions; the queue tests reach acds the same way.
  int row = users.get(bob, "id").to_int();
  extensions.set(row, "first_name", s("<b>Bob & \"Co\"</b>"));
  // The first two escaped bytes form one valid character, but 0xff never occurs in UTF-8, so
  // copying it unchanged would make the document malformed.
  extensions.set(row, "display_name", s("Bj\xc3\xb6rn \xff"));  // one byte is no UTF-8
  set_extension_value(alice, "pacusers", "bob carol nobody");
  int call = calls.new_row(false);
  calls.set(call, "domain", str(domain, 0));
  calls.set(call, "from", "\"<x>\" <sip:alice@localhost>");
  calls.set(call, "to", "<sip:bob@localhost>");
  calls.set(call, "state", "ringing");
  calls.set(call, "id", s("a&b@pbx#1"));
  std::string document = body(ask(user, "action=pacusers&token=7"));
  EXPECT_TRUE(well_formed(document)) << document;
  EXPECT_NE(document.find("<F>&lt;b&gt;Bob &amp; &quot;Co&quot;&lt;/b&gt;</F>"),
            std::string::npos)
      << document;
  // To names the other party: bob is the one being called, yet his entry shows alice, taken from
  // the From header past a quoted display name that holds angle brackets itself.
  EXPECT_NE(document.find("<Calls><Call><To>alice</To>"), std::string::npos) << document;
  EXPECT_NE(document.find("<Token>7</Token></ResultSet>"), std::string::npos);
  // One <Ex>: the hunt group and the unknown name add nothing.
  EXPECT_EQ(document.find("<Ex>"), document.rfind("<Ex>"));
}

TEST_F(ajax, call_list_shows_other_domains_only_to_the_administrator) {
  web_session system_admin;
  system_admin.access = web_session::access_admin;
  int other = create_domain(system_admin, "other.example", "");
  // Stops here on failure, since the loop below would otherwise file the second call under domain
  // 0.
  ASSERT_NE(other, 0);
  for (int d : {domain, other}) {
    int call = calls.new_row(false);
    calls.set(call, "domain", str(d, 0));
    calls.set(call, "state", "connected");
    calls.set(call, "from", d == domain ? s("<sip:own@localhost>") : s("<sip:far&away@x>"));
  }
  std::string own = body(ask(user, "action=call_list"));
  EXPECT_NE(own.find("own@localhost"), std::string::npos);
  EXPECT_EQ(own.find("away"), std::string::npos) << own;
  std::string all = body(ask(admin, "action=call_list"));
  EXPECT_NE(all.find("far&amp;away@x"), std::string::npos) << all;
  EXPECT_TRUE(well_formed(all)) << all;
  // The administrator can narrow the list to the own domain; the far call then disappears.
  std::string narrowed = body(ask(admin, "action=call_list&domain=true"));
  EXPECT_EQ(narrowed.find("away"), std::string::npos);
  EXPECT_NE(narrowed.find("<Token>"), std::string::npos);
}

TEST_F(ajax, instant_message_is_escaped_and_needs_a_known_destination) {
  EXPECT_EQ(status_line(ask_post(user, "action=sendim&im_dest=nobody&im_msg=x")),
            "HTTP/1.1 404 Not Found");
  std::string sent = ask_post(user, "action=sendim&im_dest=bob&im_msg=a%3Cb+%26+c");
  EXPECT_EQ(status_line(sent), "HTTP/1.1 200 Ok");
  EXPECT_EQ(body(sent), "");
  // Nobody waits: the message is gone, and a wait times out empty.
  EXPECT_EQ(body(ask(admin, "action=wait_for_im")),
            "<?xml version=\"1.0\"?>\r\n<ResultSet><IM></IM></ResultSet>\r\n");
}

TEST_F(ajax, csta_acts_only_for_the_own_account) {
  std::string const make_call =
      "<MakeCall xmlns=\"http://www.ecma-international.org/standards/ecma-323/csta/ed4\">"
      "<callingDevice>%s</callingDevice><calledDirectoryNumber>200</calledDirectoryNumber>"
      "</MakeCall>";
  auto with = [&](std::string const& device) {
    std::string b = make_call;
    // make_call holds exactly one %s, so find always succeeds and the two characters give way to
    // the device.
    b.replace(b.find("%s"), 2, device);
    return b;
  };
  EXPECT_EQ(status_line(ask_post(user, "action=csta&cmd=MakeCall", with("bob"))),
            "HTTP/1.1 403 Forbidden");
  // The command in the query disagrees with the MakeCall element in the body.
  EXPECT_EQ(status_line(ask_post(user, "action=csta&cmd=ClearCall", with("alice"))),
            "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(status_line(ask_post(user, "action=csta&cmd=AddCredit", with("alice"))),
            "HTTP/1.1 400 Bad Request");
  // No SOAP interface in this program: the request is refused as not implemented.
  EXPECT_EQ(status_line(ask_post(user, "action=csta&cmd=MakeCall", with("sip:alice@localhost"))),
            "HTTP/1.1 500 Not Implemented");
}

TEST_F(ajax, suggestions_compare_names_and_show_display_forms) {
  std::string document = body(ask(user, "action=search_suggest&extension=&autoattendant=x"));
  EXPECT_EQ(document, "<?xml version=\"1.0\"?>\r\n<ResultSet></ResultSet>\r\n");
  EXPECT_NE(body(ask(user, "action=search_suggest&extension=al")).find("<N>alice</N>"),
            std::string::npos);
  // Extension names are compared with case, while the address book search below finds Berg for BE.
  EXPECT_EQ(body(ask(user, "action=search_suggest&extension=AL")).find("<N>"), std::string::npos);
  int entry = adrbook.new_row(false);
  adrbook.set(entry, "domain", str(domain, 0));
  adrbook.set(entry, "speed", "*12");
  adrbook.set(entry, "user", user_alias.get(users.get(alice, "alias").to_int(), "user"));
  adrbook.set(entry, "first", "Anna");
  adrbook.set(entry, "name", "Berg & <Sons>");
  // The codes in use are listed even though *12 does not begin with 8.
  std::string speed = body(ask(user, "action=search_suggest&speed=8"));
  EXPECT_NE(speed.find("<L><code>Codes in Use</code></L><L><code>*12</code></L>"),
            std::string::npos);
  std::string book = body(ask(user, "action=search_suggest&adrbook=BE"));
  EXPECT_NE(book.find("<D>Berg &amp; &lt;Sons&gt;</D>"), std::string::npos) << book;
  // The text occurs inside Anna but not at the start, and only beginnings match.
  EXPECT_EQ(body(ask(user, "action=search_suggest&adrbook=nna")).find("<L>"), std::string::npos);
}

TEST_F(ajax, agent_answers_come_from_the_cache_within_their_lifetime) {
  int group = add_account("sales", "acds");
  acds.set(users.get(group, "id").to_int(), "agents", "alice <nobody>");
  // The session's queue variable selects the group; without it acd_agents gives the empty
  // document.
  web_sessions[s(user)].set_var("queue", str(group, 0));
  clear_ajax_caches();
  std::string first = body(ask(user, "action=acd_agents"));
  EXPECT_TRUE(well_formed(first)) << first;
  // The table is HTML carried as text inside XML, so even its own tags appear escaped.
  EXPECT_NE(first.find("&lt;td&gt;alice&lt;/td&gt;&lt;td&gt;available"), std::string::npos)
      << first;
  set_extension_value(alice, "dnd", "true");
  EXPECT_EQ(body(ask(user, "action=acd_agents")), first);  // cached
  clear_ajax_caches();
  EXPECT_NE(body(ask(user, "action=acd_agents")).find("dnd"), std::string::npos);

  int call = calls.new_row(false);
  calls.set(call, "type", "acd");
  calls.set(call, "ivr_user", str(group, 0));
  calls.set(call, "ivr_state", "ringing");
  std::string queued = body(ask(user, "action=acd_calls&c=C&r=R%3C1&w=W"));
  // R<1 is escaped twice: for the HTML it becomes R&lt;1, and for the XML around it R&amp;lt;1.
  EXPECT_NE(queued.find("R&amp;lt;1"), std::string::npos) << queued;
  // A different r label still gets the stored answer, so the label takes no part in finding it.
  EXPECT_EQ(body(ask(user, "action=acd_calls&c=C&r=other&w=W")), queued);
}

// The agents answer of one group is shared by the viewers who may see it; one who may not
// neither gets the shared answer nor leaves its own for the others.
TEST_F(ajax, agents_answer_is_cached_only_for_viewers_who_may_see_it) {
  int group = add_account("desk", "acds");
  acds.set(users.get(group, "id").to_int(), "agents", "alice", true);
  web_sessions[s(user)].set_var("queue", str(group, 0));
  clear_ajax_caches();
  // Being static, the flag can be read by the lambda without a capture and flipped between
  // requests.
  static bool outsider = false;
  acd_report_viewer_allowed = [](int, std::map<str, str> const&) { return !outsider; };
  std::string shared = body(ask(user, "action=acd_agents"));
  // Makes a newly built answer differ from the stored one, so the comparisons below can tell which
  // was served.
  set_extension_value(alice, "dnd", "true");
  outsider = true;
  std::string own = body(ask(user, "action=acd_agents"));
  EXPECT_NE(own, shared);  // built for the outsider, not read from the cache
  outsider = false;
  // Do-not-disturb is still on, so equality proves that the first stored answer survived the
  // outsider's request.
  EXPECT_EQ(body(ask(user, "action=acd_agents")), shared);  // the outsider stored nothing
  // The hook is global and would otherwise stay in force for later tests.
  acd_report_viewer_allowed = nullptr;
}

TEST_F(ajax, agent_calls_are_built_anew_once_less_than_half_a_second_is_left) {
  int group = add_account("support", "acds");
  web_sessions[s(user)].set_var("queue", str(group, 0));
  int call = calls.new_row(false);
  calls.set(call, "type", "acd");
  calls.set(call, "ivr_user", str(group, 0));
  clear_ajax_caches();
  // A lifetime of 1000 ms less the 600 ms sleep leaves 400 ms, under the half second, though the
  // entry has not expired. A longer sleep only shortens the rest, so the test does not depend on
  // exact timing.
  acd_calls_cache_ms = 1000;
  std::string first = body(ask(user, "action=acd_calls&w=first"));
  EXPECT_NE(first.find("first"), std::string::npos);
  usleep(600000);  // at most 0.4 s of the lifetime is left now
  // The changed w label is the marker: a stored answer would still say first.
  std::string later = body(ask(user, "action=acd_calls&w=later"));
  acd_calls_cache_ms = 5000;
  EXPECT_NE(later.find("later"), std::string::npos) << later;
}

}  // namespace
