// IVR nodes: match rules over the collected keys with the pseudo-keys E and T (a malformed rule
// matches nothing), the initial matches, the action lists, and the exchange with an application
// server (the request, and answers that route, fail, name another call or never come), with the
// bounds on endless keys and on a node that has neither announcement nor input timer.
#include <map>

#include "apps/attendant/ivrnode_call.h"
#include "bus/soap_requests.h"
#include "net/http_client.h"
#include "store/account_lookup.h"
#include "store/schema.h"

#include "tests/apps/attendant/attendant_fixture.h"

using namespace attendant_test;

namespace {

using list = std::vector<std::string>;

// Fixture for calls to one IVR node. A case writes the node's columns with configure, places a
// call, feeds it keys, and then reads from the call's row where it went. HTTP requests are taken
// from the client's queue and answers are handed straight to the response handler, so no server is
// needed. Timers are fired by hand.
class ivrnode : public attendant_bus {
protected:
  int node = 0;  // IVR node 74 in a
  // Row in ivrnodes that configure writes, taken from the id column of the account's users row.
  int node_row = 0;

  void SetUp() override {
    attendant_bus::SetUp();
    node = account(a, "74", "ivrnodes");
    node_row = users.get(node, s("id")).to_int();
    // Bob (41) and Carl (43) are the numbers that the rules, actions and server answers below
    // route to, so both get a device that can ring.
    device(bob, "sip:41@10.0.0.1");
    device(carl, "sip:43@10.0.0.3");
    (void)take_requests();
  }
  void TearDown() override {
    (void)take_requests();
    attendant_bus::TearDown();
  }
  // Writes the whole set of columns, not just the ones given: a column left out becomes empty, and
  // wavfile falls back to two files. Rules of an earlier case therefore can't leak into the next
  // one. Passing wavfile as "" counts as given and removes the announcement.
  void configure(std::map<std::string, std::string> columns) {
    for (char const* c : {"wavfile", "match", "match_from", "match_to", "soap_uri", "timeout"})
      if (columns.count(c) == 0) columns[c] = c == std::string("wavfile") ? "$a/ivr1.wav $a/ivr2.wav" : "";
    // The row is changed under pbx_mutex, like the other accesses to the exchange's tables here.
    mutex_guard hold(pbx_mutex);
    for (auto const& [column, value] : columns) ivrnodes.set(node_row, s(column), s(value));
    (void)ivrnodes.write_row(node_row, false);
  }
  // Empties the client's queue by swapping it out under its own mutex. A second call without new
  // traffic returns nothing, which is how a test shows that no further request was posted.
  static std::vector<http_client_request> take_requests() {
    mutex_guard hold(http_client_mutex);
    std::vector<http_client_request> out;
    out.swap(http_client_requests);
    return out;
  }
  // Feeds one event per character: E and T become the events behind the pseudo-keys, anything else
  // is a DTMF digit. "41" is thus two events, and the node tries its rules after the first as well
  // as after the second.
  static void keys(std::string const& call_key, std::string const& k) {
    for (char c : k) {
      if (c == 'E') {
        // Both files of the announcement end: the second end is the "E".
        feed("DialogEOF", {{"Call-ID", call_key}, {"File", ""}});
        // Relies on the two files that configure sets by default; with a one-file announcement
        // this event would be one too many.
        feed("DialogEOF", {{"Call-ID", call_key}, {"File", ""}});
      } else if (c == 'T')
        timeout(call_key, "ivrto", "T");
      else
        feed("DialogDTMF", {{"Call-ID", call_key}, {"DTMF", std::string(1, c)}});
    }
  }
  // Where the call is: "ended", "routed <dialled>" (an extension rung by the attendant), or
  // "node <collected keys>".
  std::string where(std::string const& call_key) {
    mutex_guard hold(pbx_mutex);
    int r = row_of(call_key);
    // Has to come first, since row 0 means the call is gone and there are no cells to read.
    if (r == 0) return "ended";
    if (cell(r, "type") == "attendant") {
      std::string v = cell(r, "ivr_var1");
      // Takes the text after the first space. Without a space, find gives npos, adding 1 wraps to
      // 0, and the whole value is shown.
      return "routed " + v.substr(v.find(' ') + 1);
    }
    // A node that has collected nothing yields "node " with the trailing space, which the initial
    // match cases expect.
    if (cell(r, "type") == "ivrnode") return "node " + cell(r, "ivr_var1");
    return "type " + cell(r, "type");
  }
  // Plays the HTTP client's part by calling the response handler with the lock held. The call is
  // found by its key alone, so an answer can also be delivered after the call has ended.
  static void answer(std::string const& call_key, int status, std::string const& body) {
    mutex_guard hold(pbx_mutex);
    ivrnode_http_response(s(call_key), s("127.0.0.1:9"), s("/ivr"), status, s(body), str());
  }
  // Wraps the inner elements in a SOAP envelope with prefixed names. The cases pass inner elements
  // with and without a prefix, and both have to be understood.
  static std::string output(std::string const& inner) {
    return "<?xml version=\"1.0\"?><S:Envelope xmlns:S=\"x\"><S:Body><n:IVROutput>" + inner +
           "</n:IVROutput></S:Body></S:Envelope>";
  }
  void end(std::string const& call_key) {
    {
      mutex_guard hold(pbx_mutex);
      // Hangs up every call in the table, not just the named one, because a routed call or a
      // test's extra call may have left further rows. The messages, requests and notes this causes
      // are then dropped so that the next case starts empty.
      for (int r : calls.select_all(1 << 30, 0, false)) hangup_call(r, 487, s("Request Terminated"));
    }
    (void)sent();
    (void)take_requests();
    app_notes().clear();
    (void)call_key;
  }
};

TEST_F(ivrnode, announcement_plays_one_file_and_arms_the_input_timer) {
  configure({{"timeout", "5"}});
  // The timeout column is in seconds and the timer in milliseconds, so 5 becomes 5000. Of the two
  // configured files only the first is played at this point.
  EXPECT_EQ(call("74", "n1#1"), (list{"caller 200 ivr1.wav", "timer ivrto 5000"}));
  keys("n1#1", "3");  // a digit stops the announcement and re-arms the timer
  list after = outcomes("n1#1");
  // Looks for the timer anywhere in the list, as the digit may have other outcomes too.
  EXPECT_NE(std::find(after.begin(), after.end(), "timer ivrto 5000"), after.end());
  end("n1#1");
}

TEST_F(ivrnode, match_rules_with_pseudo_keys) {
  // Traced for the first case: after "4" the two-digit rule misses and the call stays in the node;
  // after "1" the collected keys are "41", group 1 holds 41, and that becomes the dialled number.
  // E and T are appended to the keys like digits, so a rule finds them at the end with "E$" or
  // "T$". A result of "-" hangs up.
  struct case_ {
    char const* what;
    std::string rules, keys, expected;
  } const cases[] = {
      {"two digits routed", "!^([0-9][0-9])$!\\1!", "41", "routed 41"},
      {"minus ends the call", "!^[0-9][0-9]$!-!", "12", "ended"},
      {"input timeout", "!T$!43!", "T", "routed 43"},
      {"end of the announcement", "!E$!43!", "E", "routed 43"},
      {"no rule gives a result", "!^43$!43!", "99", "node 99"},
      {"a malformed rule matches nothing", "!(4!41! !^42$!41!", "42", "routed 41"},
      {"only a malformed rule", "![!41!", "4", "node 4"},
      {"star and pound are keys", "!^\\*41#$!41!", "*41#", "routed 41"},
  };
  configure({});
  int n = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    configure({{"match", c.rules}});
    // A fresh Call-ID for each case, r0#1, r1#1 and so on, so that no lookup can hit the row of an
    // earlier call.
    std::string id = "r" + std::to_string(n++) + "#1";
    (void)call("74", id);
    keys(id, c.keys);
    EXPECT_EQ(where(id), c.expected);
    end(id);
  }
}

TEST_F(ivrnode, initial_matches_route_at_once) {
  // Alice (40) calls the node 74: the caller's rules first, the called number's when those give
  // no result.
  struct case_ {
    char const* what;
    std::string from_rules, to_rules, expected;
  } const cases[] = {
      {"the caller's rule wins", "!^40$!43!", "!^74$!41!", "routed 43"},
      {"a caller's rule that misses leaves the called number's", "!^49$!43!", "!^74$!41!",
       "routed 41"},
      {"only the called number's rules", "", "!^74$!41!", "routed 41"},
      {"both miss: the announcement", "!^49$!43!", "!^75$!41!", "node "},
  };
  int n = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    configure({{"match_from", c.from_rules}, {"match_to", c.to_rules}});
    std::string id = "i" + std::to_string(n++) + "#1";
    (void)call("74", id);
    // No key has been fed, so a routed call can only come from the match made when the call
    // arrived.
    EXPECT_EQ(where(id), c.expected);
    end(id);
  }
}

TEST_F(ivrnode, action_lists) {
  // The matched keys name the account that "set" works on: 41 is Bob, 99 is nobody. The actions
  // are separated by colons and run from left to right. Once goto or bye has decided the call,
  // later actions leave the call alone, but "set" still takes effect because it changes the
  // account.
  struct case_ {
    char const* what;
    std::string uri, keys, expected, dnd;
  } const cases[] = {
      {"set then goto", "action:set?name=dnd&value=true:goto?dest=43", "41", "routed 43", "true"},
      {"set for no account, goto still routes", "action:set?name=dnd&value=true:goto?dest=43",
       "99", "routed 43", ""},
      {"unknown action leaves the call", "action:dance", "41", "node 41", ""},
      {"go is goto", "ACTION:go?dest=43", "41", "routed 43", ""},
      {"empty goto destination", "action:goto", "41", "node 41", ""},
      {"set still runs after bye", "action:bye:goto?dest=43:set?name=dnd&value=true", "41",
       "ended", "true"},
      {"nothing acts on the call after goto", "action:goto?dest=43:cmc?value=7:bye", "41",
       "routed 43", ""},
  };
  int n = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    set(bob, "dnd", "");
    configure({{"match", "!^([0-9][0-9])$!\\1!"}, {"soap_uri", c.uri}});
    std::string id = "a" + std::to_string(n++) + "#1";
    (void)call("74", id);
    keys(id, c.keys);
    EXPECT_EQ(where(id), c.expected);
    {
      mutex_guard hold(pbx_mutex);
      // Bob's setting is read whichever number was keyed, so the case with 99 also shows that the
      // value didn't land on him. It is cleared at the start of each case, as the cases share one
      // store.
      EXPECT_EQ(text_of(extension_value(bob, s("dnd"))), c.dnd);
      if (c.expected == "routed 43") {
        // The cmc action stands after goto in one case and must not have written to the routed
        // call.
        EXPECT_EQ(cell(row_of(id), "cmc"), "");
      }
    }
    end(id);
  }
}

TEST_F(ivrnode, request_to_the_application_server) {
  configure({{"match", "!^([0-9][0-9])$!\\1!"}, {"soap_uri", "http://127.0.0.1:9/ivr"}});
  (void)call("74", "h1#1");
  keys("h1#1", "41");
  auto requests = take_requests();
  // Stops the test here if the count is wrong, since the lines below index the first request.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(text_of(requests[0].method), "POST");
  EXPECT_EQ(text_of(requests[0].host_port), "127.0.0.1:9");
  EXPECT_EQ(text_of(requests[0].path), "/ivr");
  EXPECT_EQ(text_of(requests[0].extra_headers), "SOAPAction: IvrInput\r\nContent-Type: text/xml\r\n");
  {
    mutex_guard hold(pbx_mutex);
    int r = row_of("h1#1");
    // The expected body is built from the same call row, so this has to happen while the call is
    // still in the node. It pins the arguments: the Call-ID, the matched result, and the row's
    // from, to and source.
    EXPECT_EQ(text_of(requests[0].body),
              text_of(ivr_input_request(s("h1#1"), s("41"), calls.get(r, s("from")),
                                      calls.get(r, s("to")), calls.get(r, s("source")))));
  }
  // The angle brackets of the From value must be escaped, or the body would not be well-formed
  // XML.
  EXPECT_NE(text_of(requests[0].body).find("<From>&lt;sip:40@a.example&gt;"), std::string::npos)
      << text_of(requests[0].body);
  // A second result while the first is out posts nothing.
  keys("h1#1", "42");
  EXPECT_TRUE(take_requests().empty());
  // Keys go on collecting while the request is out: 41 and then 42 show as 4142.
  EXPECT_EQ(where("h1#1"), "node 4142");
  answer("h1#1", 200, output("<n:CallID>h1#1</n:CallID><n:Destination>43</n:Destination>"));
  EXPECT_EQ(where("h1#1"), "routed 43");
  end("h1#1");
}

TEST_F(ivrnode, server_answers) {
  // A "$" in a body stands for the Call-ID of the case's own call. Except for an answer that
  // carries this ID and a destination inside an envelope, each outcome ends the call instead of
  // leaving it waiting. Status 0 is how a failure of the client itself arrives.
  struct case_ {
    char const* what;
    int status;
    std::string body, expected;
  } const cases[] = {
      {"routes by Call-ID in lower case", 200,
       output("<call-id>$</call-id><destination>43</destination>"), "routed 43"},
      {"a later element overrides", 200,
       output("<CallID>$</CallID><Destination>41</Destination><Destination>43</Destination>"),
       "routed 43"},
      {"empty destination ends", 200, output("<CallID>$</CallID><Destination></Destination>"),
       "ended"},
      {"http 500 ends", 500, "", "ended"},
      {"no answer (the client failed) ends", 0, "", "ended"},
      {"garbage ends", 200, "\x01<<<>>>not xml", "ended"},
      {"no Call-ID ends", 200, output("<Destination>43</Destination>"), "ended"},
      {"another call is never routed", 200,
       output("<CallID>other#1</CallID><Destination>43</Destination>"), "ended"},
      {"no envelope ends", 200, "<IVROutput><CallID>$</CallID><Destination>43</Destination></IVROutput>",
       "ended"},
  };
  configure({{"match", "!^([0-9][0-9])$!\\1!"}, {"soap_uri", "http://127.0.0.1:9/ivr"}});
  int n = 0;
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    std::string id = "s" + std::to_string(n++) + "#1";
    int other = 0;
    {
      mutex_guard hold(pbx_mutex);
      // A second call, parked as a mailbox, for the answer that names other#1. It is made anew in
      // each case because end() hangs up all calls.
      other = create_call_row(s("other#1"), s("<sip:40@a.example>"), s("<sip:74@a.example>"), false, str());
      calls.set(other, s("type"), s("mailbox"));
    }
    (void)call("74", id);
    keys(id, "41");
    ASSERT_EQ(take_requests().size(), 1u);
    std::string body = c.body;
    // The loop ends because the Call-IDs put in contain no "$" themselves.
    for (size_t at; (at = body.find('$')) != std::string::npos;) body.replace(at, 1, id);
    answer(id, c.status, body);
    EXPECT_EQ(where(id), c.expected);
    {
      mutex_guard hold(pbx_mutex);
      // Checked before end(), which removes this call as well.
      EXPECT_EQ(cell(other, "type"), "mailbox");  // the other call is left alone
    }
    end(id);
  }
}

TEST_F(ivrnode, a_server_that_never_answers_ends_the_call) {
  configure({{"match", "!^([0-9][0-9])$!\\1!"}, {"soap_uri", "http://127.0.0.1:9/ivr"}});
  (void)call("74", "w1#1");
  keys("w1#1", "41");
  list o = outcomes("w1#1");
  // The wait timer is armed together with the request. It is fired by hand below, so the test
  // doesn't have to sit through server_wait_ms.
  EXPECT_NE(std::find(o.begin(), o.end(),
                      "timer ivrwait " + std::to_string(ivrnode_call::server_wait_ms)),
            o.end());
  timeout("w1#1", "ivrwait");
  EXPECT_EQ(where("w1#1"), "ended");
  // The late answer finds nothing to route.
  answer("w1#1", 200, output("<CallID>w1#1</CallID><Destination>43</Destination>"));
  EXPECT_EQ(where("w1#1"), "ended");
  end("w1#1");
}

TEST_F(ivrnode, endless_keys_end_the_call) {
  configure({{"match", "!^43$!43!"}});
  (void)call("74", "k1#1");
  // Nines never satisfy the rule for 43, so the keys pile up. Exactly max_input_keys are still
  // accepted; the next one ends the call.
  keys("k1#1", std::string(ivrnode_call::max_input_keys, '9'));
  EXPECT_EQ(where("k1#1"), "node " + std::string(ivrnode_call::max_input_keys, '9'));
  keys("k1#1", "9");
  EXPECT_EQ(where("k1#1"), "ended");
  end("k1#1");
}

TEST_F(ivrnode, node_without_announcement_and_timer_ends_after_a_limit) {
  configure({{"wavfile", ""}});
  // The limit timer is the whole outcome: nothing is played and no input timer is set. Without it,
  // a caller who presses no key would hold the call for ever.
  EXPECT_EQ(call("74", "z1#1"), (list{"timer ivrlimit " + std::to_string(ivrnode_call::idle_limit_ms)}));
  timeout("z1#1", "ivrlimit");
  EXPECT_EQ(where("z1#1"), "ended");
  end("z1#1");
}

}  // namespace
