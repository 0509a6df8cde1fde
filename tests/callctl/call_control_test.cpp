// Call control through the bus: the dialog policy, identification and admission of incoming
// calls, and the legs that the exchange places.
#include <functional>
#include <regex>

#include "callctl/dialog_policy.h"
#include "callctl/outgoing_legs.h"
#include "sip/syntax/name_addr.h"
#include "tests/callctl/callctl_fixture.h"

using namespace callctl_test;

namespace {

// Function pointers are compared by identity, so a handler registered under another handler's slot
// fails here, before the tests below see confusing replies.
TEST_F(callctl_bus, handlers_are_registered) {
  EXPECT_EQ(ctrl_handlers.ctrl_on_get_dialog_policy, &ctrl_on_get_dialog_policy);
  EXPECT_EQ(ctrl_handlers.ctrl_on_get_dialog_state, &ctrl_on_get_dialog_state);
  EXPECT_EQ(ctrl_handlers.ctrl_on_dialog_end, &ctrl_on_dialog_end);
}

TEST_F(callctl_bus, dialog_policy_decision_table) {
  // The request carries the trunk as text, so the numeric ids are converted once for the table;
  // the table also uses "lo" and an empty string in the same field.
  std::string gw = std::to_string(gateway), tt = std::to_string(trusted_trunk);
  struct case_ {
    // The two inputs. The next line holds the expected reply field by field; when found is
    // "false", the fields after it are not looked at.
    std::string from, trunk;
    std::string found, trusted, realm, username, password, trunk_flag;
  };
  case_ const cases[] = {
      // no account, no trunk: not found
      {"<sip:999@a.example>", "", "false", "", "", "", "", ""},
      // no account on any trunk, loopback included: trusted, trunk kept
      {"<sip:999@a.example>", gw, "true", "", "", "", "", "true"},
      {"<sip:999@a.example>", "lo", "true", "", "", "", "", "true"},
      // an extension on the loopback or a trusted trunk: trusted
      {"<sip:40@a.example>", "lo", "true", "", "", "", "", "true"},
      {"<sip:40@a.example>", tt, "true", "", "", "", "", "true"},
      // an extension otherwise: challenged, realm lower-cased from its URI, trunk dropped
      {"\"A\" <sip:40@A.Example>", "", "true", "", "a.example", "40", "secret", "false"},
      {"<sip:41@a.example>", gw, "true", "127.0.0.1", "a.example", "41", "pw41", "false"},
      // an unknown trunk id reads no redirect: an untrusted trunk
      {"<sip:41@a.example>", "9999", "true", "127.0.0.1", "a.example", "41", "pw41", "false"},
      // another account type: not found
      {"<sip:60@a.example>", "", "false", "", "", "", "", ""},
      {"<sip:60@a.example>", gw, "false", "", "", "", "", ""},
  };
  for (case_ const& c : cases) {
    SCOPED_TRACE(c.from + " trunk " + c.trunk);
    policy(c.from, c.trunk, "pk#1");
    // Each request must produce a single reply.
    message m = only_sent();
    EXPECT_EQ(m.name, "SetDialogPolicy");
    EXPECT_EQ(m.get("CallID"), "pk#1");
    EXPECT_EQ(m.get("Found"), c.found);
    // A "not found" reply has to consist of these two fields alone. The full name list is
    // compared, so a realm or password field added to this reply fails the test even if its value
    // is empty.
    if (c.found == "false") {
      EXPECT_EQ(m.names(), (std::vector<std::string>{"CallID", "Found"}));
      continue;
    }
    EXPECT_EQ(m.get("Trusted"), c.trusted);
    EXPECT_EQ(m.get("Realm"), c.realm);
    EXPECT_EQ(m.get("Username"), c.username);
    EXPECT_EQ(m.get("Password"), c.password);
    EXPECT_EQ(m.get("ChallengeRefresh"), "");
    // The flag tells whether the call goes on as a trunk call, not whether a trunk was named: 41
    // arriving over the gateway gives "false", 999 over the same gateway gives "true".
    EXPECT_EQ(m.get("Trunk"), c.trunk_flag);
  }
}

// The row of an admitted call from an extension holds exactly what identification gave it.
TEST_F(callctl_bus, admitted_extension_call_row_and_codecs) {
  // The order is part of the value: "8 0" has to come out of SetCodecs as "8 0", not sorted.
  set_extension(alice, "codecs", "8 0");
  invite i;
  // Both values set here are looked up again in the row below: id appears in column "reg" and
  // privacy in column "clip".
  i.id = "reg-1";
  i.privacy = "true";
  state(i);
  auto out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].name, "SetCodecs");
  // The key is the Call-ID and a tag joined by "#". The same text names the dialog in each message
  // and the row in column "id".
  EXPECT_EQ(out[0].get("CallID"), "c1#100");
  EXPECT_EQ(out[0].get("Codec"), "8 0");
  EXPECT_EQ(out[0].get("CodecLock"), "false");
  int row = row_of("c1#100");
  ASSERT_NE(row, 0);
  // An admitted call adds one usage sample; the refusal tests expect none.
  EXPECT_EQ(usage_samples(), 1);
  // Lists the columns that must be filled, with their exact values. A column that is missing here
  // has to be empty, so a new column that admission fills needs an entry in this map.
  std::map<std::string, std::string> expected = {
      {"id", "c1#100"},
      {"state", "idle"},
      {"extension", std::to_string(alice)},
      {"lang", "en"},
      {"domain", std::to_string(a)},
      {"reg", "reg-1"},
      {"clip", "true"},
      {"source", "udp:127.0.0.1:5062"},
  };
  std::map<str, str> values;
  calls.get_row(row, values);
  for (auto const& [column, value] : values) {
    std::string name = text_of(column);
    // These three are only checked for having a value, as their text is not fixed by this table.
    if (name == "from" || name == "to" || name == "start") {
      EXPECT_FALSE(value.is_empty()) << name;
      continue;
    }
    // The lookup is by column name, and a failed lookup stands for the empty string. That turns
    // the loop into a check for unexpected values as well as for wrong ones.
    auto e = expected.find(name);
    EXPECT_EQ(text_of(value), e == expected.end() ? "" : e->second) << name;
  }
  // The dialog's tag belongs to the key, so the stored From must not carry it on to where the From
  // is used again.
  EXPECT_EQ(cell(row, "from").find("tag="), std::string::npos);
  ASSERT_EQ(routed_calls().size(), 1u);
  EXPECT_EQ(routed_calls()[0].account, alice);
  EXPECT_EQ(routed_calls()[0].row, row);
  EXPECT_EQ(routed_calls()[0].uri, "sip:41@a.example");
}

TEST_F(callctl_bus, trunk_number_normalisation) {
  std::string gw = std::to_string(gateway);
  // Each case sets the trunk's two number options and states what the stored From must then look
  // like. Traced for the domain's 49 and 30: 1234567 becomes +49 30 1234567, while 07111234567 has
  // its own area code, loses the leading 0 and becomes +49 711 1234567.
  struct case_ {
    char const* tel;
    char const* glob;
    char const* from;
    char const* user;        // the row's From: its user part
    char const* user_param;  // and its "user" parameter
  };
  case_ const cases[] = {
      // an empty tel counts as set: user=phone added; local number to global
      {"", "", "<sip:1234567@gw.example>", "+49301234567", "phone"},
      // a URI with a user parameter keeps it
      {"", "", "<sip:1234567@gw.example;user=ip>", "+49301234567", "ip"},
      // tel "false": no parameter added
      {"false", "", "<sip:07111234567@gw.example>", "+497111234567", ""},
      // noplus: a "+" in front of digits, an existing "+" stays
      {"false", "noplus", "<sip:4971112345@gw.example>", "+4971112345", ""},
      {"false", "noplus", "<sip:+4971112345@gw.example>", "+4971112345", ""},
      // nanpa: country code 1, no area code, whatever the domain says
      {"false", "nanpa", "<sip:2125551234@gw.example>", "+12125551234", ""},
      // short numbers stay
      {"false", "", "<sip:123@gw.example>", "123", ""},
  };
  int n = 0;
  for (case_ const& c : cases) {
    SCOPED_TRACE(c.from);
    // Both options are written in each case, empty ones included, because the trunk row is shared
    // by the cases and would otherwise keep the previous values.
    trunks.set(gateway, s("tel"), s(c.tel));
    trunks.set(gateway, s("glob"), s(c.glob), true);
    invite i;
    // Rows of earlier cases stay in the table, so each case needs its own key (t1#1, t2#1 and so
    // on) for row_of to find the right one.
    i.key = "t" + std::to_string(++n) + "#1";
    i.trunk = gw;
    i.from = c.from;
    i.to = "<sip:41@gw.example>";
    i.uri = "sip:41@gw.example";
    state(i);
    int row = row_of(i.key);
    ASSERT_NE(row, 0);
    // The stored text is parsed again instead of being compared as a string, so the test depends
    // on the user part and parameter only and not on how the address is written out.
    name_addr from(s(cell(row, "from")));
    EXPECT_EQ(text_of(from.uri().user()), c.user);
    EXPECT_EQ(text_of(from.uri().param(s("user"))), c.user_param);
    // A caller known only by its trunk leaves "extension" empty, and the domain comes from the
    // trunk: the From host gw.example is not the domain's name.
    EXPECT_EQ(cell(row, "trunk"), gw);
    EXPECT_EQ(cell(row, "extension"), "");
    EXPECT_EQ(cell(row, "domain"), std::to_string(a));
    auto out = sent();
    ASSERT_FALSE(out.empty());
    // Only the last message is fixed here, as a trunk call may send its credentials first.
    EXPECT_EQ(out.back().name, "SetCodecs");
  }
}

// With from_user set, the trunk's calls are made on behalf of that account: the row names the
// extension instead of the trunk, and the diversion header records whose number the call came
// through.
TEST_F(callctl_bus, trunk_credentials_and_from_user) {
  std::string gw = std::to_string(gateway);
  trunks.set(gateway, s("reg_account"), s("acct"));
  trunks.set(gateway, s("reg_pass"), s("pw"));
  trunks.set(gateway, s("from_user"), s("40"), true);
  invite i;
  i.trunk = gw;
  i.from = "<sip:0301234@gw.example>";
  state(i);
  auto out = sent();
  // The order is checked too: credentials go out before the codecs.
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].name, "SetDialogCredentials");
  EXPECT_EQ(out[0].get("Username"), "acct");
  EXPECT_EQ(out[0].get("Password"), "pw");
  EXPECT_EQ(out[1].name, "SetCodecs");
  int row = row_of(i.key);
  ASSERT_NE(row, 0);
  EXPECT_EQ(cell(row, "extension"), std::to_string(alice));
  // Extension and trunk exclude each other in this row. Code that tests "trunk" to recognise an
  // outside call will not see this one as such.
  EXPECT_EQ(cell(row, "trunk"), "");
  EXPECT_EQ(cell(row, "diversion"), "<tel:40>;reason=unconditional;screen=no;privacy=off");
}

TEST_F(callctl_bus, trunk_extension_rules) {
  std::string gw = std::to_string(gateway);
  // A rule list is separated by blanks. A pattern rule reads !pattern!replacement!flags, with an
  // optional fallback account after a further "!". The doubled backslash is C++ escaping, so the
  // stored replacement is \1, the first group of the match.
  struct case_ {
    char const* rules;
    char const* to_user;
    char const* uri_user;
    char const* routed_uri;  // empty: refused with 404
  };
  case_ const cases[] = {
      // a plain account name ends the search at once
      {"41", "1", "2", "sip:41@a.example"},
      // the pattern on the Request-URI user, else on the To user with "t"
      {"!^77(.*)$!\\1!x", "1", "7741", "sip:41@a.example"},
      {"!^77(.*)$!\\1!t", "7740", "2", "sip:40@a.example"},
      // a pattern that does not match lets the next rule decide
      {"!^88(.*)$!\\1!x !^77(.*)$!\\1!x", "1", "7740", "sip:40@a.example"},
      // "s" on an examined rule asks for sips, even when a later plain name decides
      {"!^88(.*)$!\\1!s 41", "1", "7", "sips:41@a.example"},
      // the fallback account when the target has none
      {"!^(9.*)$!\\1!x!41", "1", "999", "sip:41@a.example"},
      // no rule: the URI's user in the trunk's domain
      {"", "1", "40", "sip:40@a.example"},
      // nothing found: refused
      {"!^77(.*)$!\\1!x", "1", "7799", ""},
      {"", "1", "4711", ""},
  };
  int n = 0;
  for (case_ const& c : cases) {
    SCOPED_TRACE(c.rules);
    trunks.set(gateway, s("dial_extension"), s(c.rules), true);
    // The recorder adds up over the cases, and the check below expects one entry per case.
    routed_calls().clear();
    invite i;
    i.key = "r" + std::to_string(++n) + "#1";
    i.trunk = gw;
    i.from = "<sip:0301234@gw.example>";
    i.to = std::string("<sip:") + c.to_user + "@gw.example>";
    i.uri = std::string("sip:") + c.uri_user + "@gw.example";
    state(i);
    auto out = sent();
    // A failed target search leaves no row. Two messages are still expected, since the credentials
    // are sent before the search for a target has failed.
    if (*c.routed_uri == 0) {
      EXPECT_EQ(row_of(i.key), 0);
      ASSERT_EQ(out.size(), 2u);
      EXPECT_EQ(out[0].name, "SetDialogCredentials");
      EXPECT_EQ(out[1].get("StateCode"), "404");
      EXPECT_EQ(out[1].get("StateReason"), "Not Found");
      continue;
    }
    ASSERT_EQ(routed_calls().size(), 1u);
    EXPECT_EQ(routed_calls()[0].uri, c.routed_uri);
    // Column "secure" has to follow the scheme of the routed URI; rfind with position 0 tests for
    // the prefix "sips". For a plain sip target the column stays empty and is not "false".
    EXPECT_EQ(cell(row_of(i.key), "secure"),
              std::string(c.routed_uri).rfind("sips", 0) == 0 ? "true" : "");
  }
}

TEST_F(callctl_bus, called_emergency_number_is_not_an_account) {
  // An account is named like the emergency number and given a recognisable first name. If that
  // name turns up in the row's To, the number was looked up as an account.
  int trap = extension(a, "112", "x", "");
  set_extension(trap, "first_name", "Trap");
  invite i;
  i.to = "<sip:112@a.example>";
  i.uri = "sip:112@a.example";
  state(i);
  int row = row_of(i.key);
  ASSERT_NE(row, 0);
  EXPECT_EQ(cell(row, "to").find("Trap"), std::string::npos);
  // Without the emergency list the same call reaches the account.
  domains.set(a, s("e911"), str(), true);
  // A second key gives the repeated call a row of its own, so its To can be told apart from the
  // first call's. This half proves that the trap works and the check above is not passing by
  // accident.
  i.key = "c2#1";
  state(i);
  EXPECT_NE(cell(row_of(i.key), "to").find("Trap"), std::string::npos);
}

// Every refusal of admission: its code and reason, and nothing left behind.
TEST_F(callctl_bus, refusals_leave_nothing_behind) {
  std::string gw = std::to_string(gateway);
  int line = colines.new_row(false);
  colines.set(line, s("trunk"), s("9998"), true);  // a line of another trunk stays untouched
  // One refusal: the request, the expected code and reason, and a step that brings about the state
  // in which the request fails. The step is empty where the request alone is enough.
  struct case_ {
    char const* what;
    invite request;
    int code;
    char const* reason;
    std::function<void()> prepare;
  };
  auto from = [](char const* f) {
    invite i;
    i.from = f;
    return i;
  };
  // The same URI is used as Request-URI and To, and the From is a number that is no account, so
  // the trunk alone identifies the caller.
  auto on_trunk = [&](char const* uri) {
    invite i;
    i.trunk = gw;
    i.from = "<sip:0301234@gw.example>";
    i.uri = uri;
    i.to = std::string("<") + uri + ">";
    return i;
  };
  std::vector<case_> cases = {
      {"no caller, no trunk", from("<sip:999@a.example>"), 404, "Not Found", [] {}},
      {"empty From", from(""), 404, "Not Found", [] {}},
      {"malformed From", from("<<\"sip:>"), 404, "Not Found", [] {}},
      {"From names a hunt group", from("<sip:60@a.example>"), 404, "Not Found", [] {}},
      {"no Request-URI",
       [] {
         // The default invite has a Request-URI, so it has to be cleared explicitly.
         invite i;
         i.uri = "";
         return i;
       }(),
       404, "Not Found", [] {}},
      {"trunk call to nobody", on_trunk("sip:4711@gw.example"), 404, "Not Found", [] {}},
      {"unknown trunk id",
       [] {
         // In the policy table an unknown trunk counts as an untrusted one. Here it has no domain
         // to offer and the From is no account, so nobody can be named as the caller.
         invite i;
         i.trunk = "9999";
         i.from = "<sip:0301234@gw.example>";
         return i;
       }(),
       404, "Not Found", [] {}},
      {"no free CO line", on_trunk("sip:41@gw.example"), 500, "Line Unavailable",
       [&] {
         // The trunk gets one line, and call 777 already occupies it. Other tests admit trunk
         // calls without creating a line at all, so it is the occupied line that causes the 500,
         // not the absence of a free one in general.
         int l = colines.new_row(false);
         colines.set(l, s("trunk"), s(gw));
         colines.set(l, s("call"), s("777"), true);
       }},
      {"system limit", from("<sip:40@a.example>"), 503, "Service Unavailable",
       [] { store_setting(setting::max_calls, s("1")); }},
      {"domain limit", from("<sip:40@a.example>"), 503, "Service Unavailable",
       [&] { domains.set(a, s("max_calls"), s("1"), true); }},
      {"extension lines", from("<sip:40@a.example>"), 503, "Service Unavailable",
       [&] { set_extension(alice, "lines", "0"); }},
      // an extension that proves nothing cannot be named as the caller
      {"open extension", from("<sip:42@a.example>"), 403, "Forbidden", [] {}},
      {"open extension on a trunk", on_trunk("sip:41@gw.example"), 403, "Forbidden", [] {}},
  };
  // Replaces the From that on_trunk filled in, so that extension 42 is the caller. It works on the
  // last entry, so a case added to the table belongs above that one.
  cases.back().request.from = "<sip:42@a.example>";
  // The reference is not const because the request gets its key further down.
  for (case_& c : cases) {
    SCOPED_TRACE(c.what);
    // The fixture is set up anew for each case, and prepare runs after that. In the opposite order
    // the prepared state would be lost; without the call, a limit of one case could decide the
    // next.
    SetUp();
    c.prepare();
    // The case's description selects this step: one with "limit" in its text gets a busy call, so
    // that with a maximum of 1 the request would be the second call. Keep that in mind when
    // renaming or adding cases.
    if (std::string(c.what).find("limit") != std::string::npos) busy_calls(1, a);
    // Counted after the busy call has been created, so that its row is part of the number that
    // must not change.
    int rows_before = calls.size();
    usage_samples() = 0;
    c.request.key = "x#1";
    state(c.request);
    auto out = sent();
    ASSERT_FALSE(out.empty());
    // On a trunk the credentials may come first, so the refusal is looked for at the end of the
    // queue.
    message const& m = out.back();
    EXPECT_EQ(m.name, "SetDialogState");
    // The whole field list is compared, in order. The fields for playing and conferencing are
    // present in a refusal as well.
    EXPECT_EQ(m.names(),
              (std::vector<std::string>{"CallID", "PlayFile", "PlayLoop", "PlayAlert", "ConfDest",
                                        "AnalyseDTMF", "StateCode", "StateReason"}));
    EXPECT_EQ(m.get("CallID"), "x#1");
    EXPECT_EQ(m.get("PlayFile"), "");
    EXPECT_EQ(m.get("StateCode"), std::to_string(c.code));
    EXPECT_EQ(m.get("StateReason"), c.reason);
    // SetCodecs is the sign of an admitted call, so it may not appear even ahead of the refusal.
    for (message const& other : out) EXPECT_NE(other.name, "SetCodecs");
    EXPECT_EQ(calls.size(), rows_before);
    EXPECT_EQ(row_of("x#1"), 0);
    EXPECT_EQ(usage_samples(), 0);
    EXPECT_TRUE(routed_calls().empty());
    // Walks through all lines: none may be left holding the refused call. The value 777 is the one
    // that the "no free CO line" case put there itself.
    for (int l = colines.first_row(); l != 0; l = colines.next_row(l)) {
      std::string bound = text_of(colines.get(l, s("call")));
      EXPECT_TRUE(bound.empty() || bound == "777") << bound;
    }
  }
}

// Replies are addressed by CallID. With an empty key there is nothing to address, so not even a
// refusal is sent, and no row or usage sample is made.
TEST_F(callctl_bus, request_without_key_is_dropped) {
  invite i;
  i.key = "";
  state(i);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(calls.size(), 0);
  EXPECT_EQ(usage_samples(), 0);
}

TEST_F(callctl_bus, open_extension_restored_by_setting_and_trusted_paths) {
  store_setting(setting::allow_open_extensions, s("true"));
  invite i;
  i.from = "<sip:42@a.example>";
  state(i);
  EXPECT_NE(row_of(i.key), 0);
  // The setting is cleared again, so that the calls below can only get in because of their trunk.
  store_setting(setting::allow_open_extensions, str());
  // the loopback and trusted trunks vouch for the caller as before
  for (std::string t : {std::string("lo"), std::to_string(trusted_trunk)}) {
    // Gives "klo#1" for the loopback and a key with the trunk's id for the other, so neither
    // lookup can find the row of the first call.
    i.key = "k" + t + "#1";
    i.trunk = t;
    state(i);
    EXPECT_NE(row_of(i.key), 0) << t;
  }
}

// A call that comes back in on the loopback trunk is the exchange's own leg returning (same
// Call-ID, the leg's tag as From tag): it goes on with the redirection count of the call that
// placed the leg, so a loop through a trunk stops at max_loop. Nothing else inherits a count.
TEST_F(callctl_bus, call_back_on_the_loopback_trunk_keeps_the_loop_count) {
  {
    // The lock covers the direct work on the call table and is released at the end of this block,
    // before state() delivers the invites.
    mutex_guard hold(pbx_mutex);
    int origin = create_call_row(s("orig#1"), str(), str(), false, str());
    // Only the call that placed the leg has a count; the leg's own column stays empty. The link is
    // the last argument of the leg, the key of this row.
    calls.set(origin, s("loop"), s("6"));
    int leg = create_call_row(s("out#leg7"), str(), str(), false, s("orig#1"));
    (void)leg;
    int alone = create_call_row(s("solo#leg8"), str(), str(), false, str());
    calls.set(alone, s("loop"), s("3"));
  }
  // Traced for the first entry: Call-ID "out" from the key and From tag "leg7" give "out#leg7",
  // that row refers to orig#1, and orig#1 holds 6. In the second entry "solo#leg8" refers to
  // nothing, so its own 3 is taken.
  struct entry {
    char const* key;
    char const* from_tag;
    char const* trunk;
    char const* loop;
  } const table[] = {
      {"out#9", "leg7", "lo", "6"},     // the leg of orig#1 came back
      {"solo#9", "leg8", "lo", "3"},    // a leg without primary row: its own count
      {"out#10", "other", "lo", ""},    // no leg with that tag
      {"out#11", "leg7", "", ""},       // not on the loopback trunk
  };
  store_setting(setting::allow_open_extensions, s("true"));
  for (entry const& e : table) {
    SCOPED_TRACE(e.key);
    invite i;
    i.key = e.key;
    i.from = std::string("<sip:40@a.example>;tag=") + e.from_tag;
    i.trunk = e.trunk;
    state(i);
    int row = row_of(e.key);
    ASSERT_NE(row, 0);
    // Where nothing is inherited the column has to be empty, not "0".
    EXPECT_EQ(text_of(calls.get(row, s("loop"))), e.loop);
  }
  store_setting(setting::allow_open_extensions, str());
}

// The same boundary is tested for the system-wide and the per-domain maximum: with 10 allowed, the
// tenth call gets in and the eleventh does not.
TEST_F(callctl_bus, call_limits_admit_exactly_the_maximum) {
  struct case_ {
    char const* what;
    bool system;
  };
  for (case_ c : {case_{"system", true}, case_{"domain", false}}) {
    SCOPED_TRACE(c.what);
    // Begins the second round without the calls and the limit of the first one.
    SetUp();
    if (c.system)
      store_setting(setting::max_calls, s("10"));
    else
      domains.set(a, s("max_calls"), s("10"), true);
    busy_calls(9, a);
    {
      mutex_guard hold(pbx_mutex);
      // The second argument is the number of calls to be added. With 9 running, 9 + 1 = 10 still
      // fits and 9 + 2 = 11 does not.
      EXPECT_TRUE(check_call_limits(a, 1));
      EXPECT_FALSE(check_call_limits(a, 2));
    }
    invite i;
    i.key = "tenth#1";
    state(i);
    EXPECT_NE(row_of("tenth#1"), 0);
    i.key = "eleventh#1";
    (void)sent();
    // The queue has just been emptied of what the tenth call sent, because only_sent below accepts
    // nothing but the refusal.
    state(i);
    EXPECT_EQ(row_of("eleventh#1"), 0);
    EXPECT_EQ(only_sent().get("StateCode"), "503");
  }
}

TEST_F(callctl_bus, extension_lines) {
  set_extension(alice, "lines", "1");
  mutex_guard hold(pbx_mutex);
  EXPECT_TRUE(extension_has_free_line(alice, false));
  // The first answer is the same for both values of the flag, and so is the one after the line has
  // been taken.
  EXPECT_TRUE(extension_has_free_line(alice, true));
  int r = create_call_row(s("l#1"), str(), str(), false, str());
  // The call counts for the extension once its row names it; creating the row alone does not use
  // up a line.
  calls.set(r, s("extension"), str(alice, 0));
  EXPECT_FALSE(extension_has_free_line(alice, false));
  EXPECT_FALSE(extension_has_free_line(alice, true));
  // Account 0 stands for "no extension" and is never short of lines. Bob has no limit set and is
  // not affected by alice's call.
  EXPECT_TRUE(extension_has_free_line(0, true));
  EXPECT_TRUE(extension_has_free_line(bob, false));
}

// The invites arrive one after the other and none of them ends, so the calls pile up: the first
// 500 are kept and the remaining 100 of 600 are refused.
TEST_F(callctl_bus, many_simultaneous_invites_stop_at_the_limit) {
  store_setting(setting::max_calls, s("500"));
  for (int n = 0; n < 600; n++) {
    invite i;
    i.key = "m" + std::to_string(n) + "#1";
    state(i);
  }
  int refused = 0;
  // Admitted calls send other messages, so the refusals are picked out by name and code.
  for (message const& m : sent())
    if (m.name == "SetDialogState" && m.get("StateCode") == "503") refused++;
  EXPECT_EQ(calls.size(), 500);
  EXPECT_EQ(refused, 100);
}

// Replaces is matched by Call-ID and both tags, within the caller's domain (RFC 3891).
TEST_F(callctl_bus, replaces_needs_callid_tags_and_domain) {
  // The handler is swapped for a recorder, so the test sees which row would be replaced without
  // the replacement being carried out.
  replaced_call_handler = record_replaced;
  int old = 0, foreign = 0;
  {
    mutex_guard hold(pbx_mutex);
    // The part of the key after "#" is what the to-tag is held against: "abc@h;to-tag=123" leads
    // to the row "abc@h#123".
    old = create_call_row(s("abc@h#123"), str(), str(), false, str());
    calls.set(old, s("domain"), str(a, 0));
    calls.set(old, s("state"), s("holding"));
    foreign = create_call_row(s("def@h#9"), str(), str(), false, str());
    // This call would match by Call-ID and tag. Only its domain differs from the caller's, and
    // that is enough for a refusal.
    calls.set(foreign, s("domain"), str(b, 0));
  }
  struct case_ {
    char const* replaces;
    bool matched;
  };
  // The second entry shows that parameter order, blanks and the case of parameter names do not
  // matter. The last one holds no Call-ID at all and is refused like any other mismatch.
  case_ const cases[] = {
      {"abc@h;to-tag=123;from-tag=77", true},
      {"abc@h; from-tag=77 ;To-Tag=123", true},
      {"abc@h", false},                         // Call-ID alone
      {"abc@h;to-tag=123", false},              // no from-tag
      {"abc@h;to-tag=124;from-tag=77", false},  // another dialog of that Call-ID
      {"abc;to-tag=123;from-tag=77", false},    // a Call-ID prefix
      {"def@h;to-tag=9;from-tag=1", false},     // a call of another domain
      {";;;", false},
  };
  int n = 0;
  for (case_ const& c : cases) {
    SCOPED_TRACE(c.replaces);
    replaced().clear();
    routed_calls().clear();
    invite i;
    i.key = "rp" + std::to_string(++n) + "#1";
    i.replaces = c.replaces;
    state(i);
    auto out = sent();
    // Holds in both branches: an extension's invite with Replaces is never passed on to normal
    // routing, not even when no call matches.
    EXPECT_TRUE(routed_calls().empty());
    if (c.matched) {
      ASSERT_EQ(replaced().size(), 1u);
      EXPECT_EQ(replaced()[0].second, old);
      EXPECT_NE(row_of(i.key), 0);
    } else {
      EXPECT_TRUE(replaced().empty());
      EXPECT_EQ(row_of(i.key), 0);
      ASSERT_FALSE(out.empty());
      EXPECT_EQ(out.back().get("StateCode"), "404");
      // The reason differs from the "Not Found" of the admission refusals, although the code is
      // 404 in both.
      EXPECT_EQ(out.back().get("StateReason"), "Not Available");
    }
  }
  // Replaces on a trunk call is ignored and the call is routed.
  invite t;
  t.key = "rt#1";
  t.trunk = std::to_string(gateway);
  t.from = "<sip:0301234@gw.example>";
  // The value that matched in the first case is used again, so the trunk is the only thing that
  // can make it be ignored.
  t.replaces = "abc@h;to-tag=123;from-tag=77";
  replaced().clear();
  state(t);
  EXPECT_TRUE(replaced().empty());
  // The last case left the recorder empty, so the single entry is this call.
  EXPECT_EQ(routed_calls().size(), 1u);
}

TEST_F(callctl_bus, dialog_end_removes_row_and_frees_line) {
  invite i;
  i.trunk = std::to_string(gateway);
  i.from = "<sip:0301234@gw.example>";
  // The line has to exist before the invite arrives, since it is bound during admission.
  int line = colines.new_row(false);
  colines.set(line, s("trunk"), s(i.trunk), true);
  state(i);
  int row = row_of(i.key);
  ASSERT_NE(row, 0);
  // The line stores the row number of the call, not its key.
  EXPECT_EQ(text_of(colines.get(line, s("call"))), std::to_string(row));
  // The event carries the full key, tag included, and finds the row by it. Row and line must be
  // released together, or the line would stay occupied by a call that no longer exists.
  feed("DialogEND", {{"Call-ID", i.key}});
  EXPECT_EQ(row_of(i.key), 0);
  EXPECT_EQ(text_of(colines.get(line, s("call"))), "");
}

// Placing a call: one StartDialog and one linked row per registered device.
TEST_F(callctl_bus, place_call_rings_every_contact) {
  // The codecs are set on the called account, and each leg has to offer them.
  set_extension(bob, "codecs", "0 8");
  std::vector<int> contacts;
  for (int n = 0; n < 3; n++) {
    int r = registrations.new_row(false);
    // The contact address becomes the URI of the leg and "callid" its Registration field; the
    // differing numbers show that the two are not mixed up between devices.
    registrations.set(r, s("contact"), s("sip:41@10.0.0." + std::to_string(n + 1) + ":5060"));
    registrations.set(r, s("callid"), s("reg" + std::to_string(n)));
    contacts.push_back(r);
  }
  // place_call and the row functions are used directly from here on, with the lock held to the end
  // of the test.
  mutex_guard hold(pbx_mutex);
  int call =
      create_call_row(s("in@x#5"), s("<sip:40@a.example>"), s("<sip:41@a.example>"), false, str());
  calls.set(call, s("domain"), str(a, 0));
  calls.set(call, s("lang"), s("de"));
  (void)bus_test::take_srv_queue();
  // Without a contact there is nothing to ring: no leg is returned and no message is sent.
  EXPECT_TRUE(place_call({}, call, s("in@x#5"), s("<sip:40@a.example>"), s("<sip:41@a.example>"), 0,
                         bob, false, str(), str(), false)
                  .empty());
  EXPECT_TRUE(bus_test::take_srv_queue().empty());
  // The two accounts have different roles: alice, the caller, supplies the identity, and bob, who
  // is called, supplies the credentials, the codecs and the extension of the leg's row.
  std::set<int> legs = place_call({contacts.begin(), contacts.end()}, call, s("in@x#5"),
                                  s("\"Alice\" <sip:40@a.example>"), s("<sip:41@a.example>"), alice,
                                  bob, false, s("ring2"), s("pic.png"), true);
  ASSERT_EQ(legs.size(), 3u);
  auto out = sent();
  ASSERT_EQ(out.size(), 3u);
  std::set<std::string> keys;
  // Eight hex digits, a fixed host part and a decimal tag without leading zeros.
  std::regex key_form("[0-9a-f]{8}@pbx#(0|[1-9][0-9]*)");
  // The contacts are passed as an ordered set of row numbers, so the messages come in the order in
  // which the registrations were created and message n belongs to device n.
  for (int n = 0; n < 3; n++) {
    message const& m = out[n];
    EXPECT_EQ(m.name, "StartDialog");
    EXPECT_EQ(m.names(), (std::vector<std::string>{"CallID", "AlertInfo", "URI", "From", "To",
                                                   "Identity", "OutboundProxy", "Registration",
                                                   "OtherSide", "Username", "Password", "Picture",
                                                   "AnalyseDTMF", "Codec", "CodecLock"}));
    EXPECT_TRUE(std::regex_match(m.get("CallID"), key_form)) << m.get("CallID");
    keys.insert(m.get("CallID"));
    EXPECT_EQ(m.get("AlertInfo"), "ring2");
    EXPECT_EQ(m.get("URI"), "sip:41@10.0.0." + std::to_string(n + 1) + ":5060");
    EXPECT_EQ(m.get("From"), "\"Alice\" <sip:40@a.example>");
    EXPECT_EQ(m.get("To"), "<sip:41@a.example>");
    EXPECT_NE(m.get("Identity").find("sip:40@a.example"), std::string::npos);
    EXPECT_EQ(m.get("OutboundProxy"), "");
    EXPECT_EQ(m.get("Registration"), "reg" + std::to_string(n));
    EXPECT_EQ(m.get("OtherSide"), "in@x#5");
    EXPECT_EQ(m.get("Username"), "41");
    EXPECT_EQ(m.get("Password"), "pw41");
    EXPECT_EQ(m.get("Picture"), "pic.png");
    EXPECT_EQ(m.get("AnalyseDTMF"), "true");
    EXPECT_EQ(m.get("Codec"), "0 8");
    EXPECT_EQ(m.get("CodecLock"), "false");
    int row = row_of(m.get("CallID"));
    ASSERT_TRUE(legs.count(row));
    // The same key that the message sends as OtherSide links the row to the incoming call.
    // primary_call_row and other_call_row rely on this kind of link.
    EXPECT_EQ(cell(row, "reference"), "in@x#5");
    EXPECT_EQ(cell(row, "state"), "idle");
    EXPECT_EQ(cell(row, "extension"), std::to_string(bob));
    EXPECT_EQ(cell(row, "domain"), std::to_string(a));
    EXPECT_EQ(cell(row, "picture"), "pic.png");
    // The language is taken over from the incoming call, where it was set to "de" above.
    EXPECT_EQ(cell(row, "lang"), "de");
  }
  // A set drops duplicates, so three entries mean that no two legs share a key.
  EXPECT_EQ(keys.size(), 3u);
  // Legs that refer to another call are not counted: four rows make up one call.
  EXPECT_EQ(count_calls(), 1);
}

TEST_F(callctl_bus, place_call_into_another_domain_applies_styles) {
  domains.set(a, s("display"), s("Alpha"));
  // The style is a template of the called domain. $d gives the display name of the caller's domain
  // and $n the caller's name, so "$d: $n" turns "Alice" into "Alpha: Alice".
  domains.set(b, s("from_style"), s("$d: $n"), true);
  int r = registrations.new_row(false);
  registrations.set(r, s("contact"), s("sip:40@10.0.0.9"));
  mutex_guard hold(pbx_mutex);
  int call = create_call_row(s("in@y#5"), str(), str(), false, str());
  calls.set(call, s("domain"), str(a, 0));
  (void)place_call({r}, call, s("in@y#5"), s("\"Alice\" <sip:40@a.example>"),
                   s("\"Carol\" <sip:40@b.example>"), 0, carol, false, str(), str(), false);
  message m = only_sent();
  EXPECT_EQ(m.get("From"), "\"Alpha: Alice\" <sip:40@a.example>");
  EXPECT_EQ(m.get("To"), "\"Carol\" <sip:40@b.example>");
  // The call is placed with caller account 0, and the field is left out altogether instead of
  // being sent empty.
  EXPECT_FALSE(m.has("Identity"));
}

TEST(callctl_templates, expand_from_template) {
  // Traced: "$$" gives "$", the unknown "$q" gives nothing, and the lone "$" at the end is
  // dropped. The blanks on both sides of "$q" remain, hence two in a row in the result.
  EXPECT_EQ(text_of(expand_from_template(s("$$5 $q x$"), str(), str(), str(), str(), str(), str())),
            "$5  x");
  EXPECT_EQ(text_of(expand_from_template(s("$n/$d/$e/$x$y$z"), s("N"), s("D"), s("E"), s("1"),
                                         s("2"), s("3"))),
            "N/D/E/123");
}

TEST_F(callctl_bus, expand_user_template) {
  // Only bob gets a value for $1; alice's stays empty, which the table relies on.
  users.set(bob, s("param1"), s("P1"), true);
  mutex_guard hold(pbx_mutex);
  struct case_ {
    char const* pattern;
    int account;
    char const* from;
    char const* expected;
  };
  // A pattern with $f yields just the user part of the From: "x$fy" with 123 gives "123", without
  // the x and y around it. An unknown letter such as $q is merely dropped and does not empty the
  // result, unlike a known one without a value.
  case_ const cases[] = {
      {"vm-$u", bob, "", "vm-41"}, {"$u", 0, "", ""},  // no account
      {"9$1", alice, "", ""},                          // an empty value empties the whole result
      {"9$1", bob, "", "9P1"},     {"x$fy", bob, "<sip:123@gw>", "123"},
      {"x$Fy", bob, "", ""},  // no From text
      {"$$5$q", 0, "", "$5"},
  };
  for (case_ const& c : cases)
    EXPECT_EQ(text_of(expand_user_template(s(c.pattern), c.account, s(c.from))), c.expected)
        << c.pattern;
}

TEST_F(callctl_bus, caller_filed_in_address_book_once) {
  mutex_guard hold(pbx_mutex);
  int plain = create_call_row(s("ab1#1"), s("<sip:0301234567@gw>"), str(), false, str());
  // Without user=phone the From is not taken as a telephone number, and 0 is returned because no
  // entry was made.
  EXPECT_EQ(add_caller_to_address_book(plain, bob, a, 0), 0);
  // "User" is written with a capital on purpose: the parameter name is matched without regard to
  // case.
  int phone = create_call_row(s("ab2#1"), s("<sip:0301234567@gw;User=phone>"), str(), false, str());
  int row = add_caller_to_address_book(phone, bob, a, 0);
  ASSERT_NE(row, 0);
  // The number is stored in its global form, with the form that the caller sent kept beside it for
  // display.
  EXPECT_EQ(text_of(adrbook.get(row, s("number"))), "+49301234567");
  EXPECT_EQ(text_of(adrbook.get(row, s("display_number"))), "0301234567");
  EXPECT_EQ(text_of(adrbook.get(row, s("user"))), std::to_string(bob));
  EXPECT_EQ(text_of(adrbook.get(row, s("expires"))), "");
  // Filing the same caller again returns the existing row instead of adding a second one.
  EXPECT_EQ(add_caller_to_address_book(phone, bob, a, 0), row);
  // Account 0 files the caller for the domain, separately from bob's own entry. A last argument
  // other than 0 sets an expiry date, written as year, month and day without separators.
  int domain_row = add_caller_to_address_book(phone, 0, a, 30);
  EXPECT_NE(domain_row, row);
  EXPECT_TRUE(std::regex_match(text_of(adrbook.get(domain_row, s("expires"))),
                               std::regex("20[0-9]{2}(0[1-9]|1[0-2])[0-3][0-9]")));
}

TEST_F(callctl_bus, identity_header_and_hot_desking_decide_the_caller) {
  invite i;
  // The From names no account and would be refused by itself, so the identity must be what admits
  // the call.
  i.from = "<sip:999@a.example>;tag=1";
  i.identity = "<sip:40@a.example>";
  state(i);
  EXPECT_EQ(cell(row_of(i.key), "extension"), std::to_string(alice));
  // Extension 44 is logged in on 40's phone: 40's calls go out as 44, except the log-out code
  // and emergency numbers of its own domain.
  int desk = extension(a, "44", "pw44", "");
  // The link is kept on the account that is logged in (44) and names the phone's extension (40),
  // so the search goes from the calling extension to the account that refers to it.
  set_extension(desk, "cfr", "40");
  domains.set(a, s("code_cfr"), s("*52"), true);
  struct case_ {
    char const* dialled;
    int caller;
  };
  int n = 0;
  // The invites all come from 40 by default, so only the dialled number decides between desk and
  // alice.
  for (case_ c : {case_{"41", desk}, case_{"*52", alice}, case_{"112", alice}}) {
    invite h;
    h.key = "hd" + std::to_string(++n) + "#1";
    h.to = std::string("<sip:") + c.dialled + "@a.example>";
    h.uri = std::string("sip:") + c.dialled + "@a.example";
    state(h);
    EXPECT_EQ(cell(row_of(h.key), "extension"), std::to_string(c.caller)) << c.dialled;
  }
}

// Held in a function so that record_notify, a plain function that cannot capture anything, and the
// test share the same list.
std::vector<int>& notified() {
  static std::vector<int> accounts;
  return accounts;
}
void record_notify(int account) { notified().push_back(account); }

TEST_F(callctl_bus, state_changes_notify_once) {
  account_state_notifier = record_notify;
  notified().clear();
  mutex_guard hold(pbx_mutex);
  int p = create_call_row(s("n1#1"), str(), str(), false, str());
  calls.set(p, s("extension"), str(alice, 0));
  // The second row refers to the first, which makes alice the other side of bob's leg.
  int q = create_call_row(s("n2#1"), str(), str(), false, s("n1#1"));
  calls.set(q, s("extension"), str(bob, 0));
  EXPECT_TRUE(notified().empty());  // creation in "idle" notifies nobody
  // Setting the state that a row already has is no change and tells nobody.
  set_call_state(q, s("idle"));
  EXPECT_TRUE(notified().empty());
  set_call_state(q, s("alerting"));
  // One change informs both sides: first the account of the row itself, then that of the linked
  // call.
  EXPECT_EQ(notified(), (std::vector<int>{bob, alice}));
  EXPECT_EQ(cell(q, "state"), "alerting");
  notified().clear();
  set_call_state(q, s("alerting"));
  EXPECT_TRUE(notified().empty());
  // a removed row stays removed
  calls.remove_row(q);
  // Writing a state to a removed row must not bring the row back into the table.
  set_call_state(q, s("connected"));
  EXPECT_FALSE(calls.has_row(q));
  // The notifier is global, so it is taken out again before other tests change call states.
  account_state_notifier = nullptr;
}

TEST_F(callctl_bus, copy_call_domain_only_from_a_domain) {
  mutex_guard hold(pbx_mutex);
  int t = create_call_row(s("cd1#1"), str(), str(), false, str());
  int none = create_call_row(s("cd2#1"), str(), str(), false, str());
  int other = create_call_row(s("cd3#1"), str(), str(), false, str());
  calls.set(t, s("domain"), str(a, 0));
  calls.set(other, s("domain"), str(b, 0));
  // The second argument is the source. Its domain is empty, and copying that would erase the
  // target's domain, so the target keeps its own.
  copy_call_domain(t, none);
  EXPECT_EQ(cell(t, "domain"), std::to_string(a));
  copy_call_domain(t, other);
  EXPECT_EQ(cell(t, "domain"), std::to_string(b));
}

TEST_F(callctl_bus, diversion_forms) {
  mutex_guard hold(pbx_mutex);
  int call = create_call_row(s("d#1"), str(), str(), false, str());
  set_call_diversion(call, bob, s("unconditional"));
  EXPECT_EQ(cell(call, "diversion"), "<tel:41>;reason=unconditional;screen=no;privacy=off");
  store_setting(setting::diversion_style, s("sip"));
  // The new diversion replaces the old one in the same column, now as a SIP address with the
  // account's domain because of the changed style.
  set_call_diversion(call, bob, s("follow-me"));
  EXPECT_NE(cell(call, "diversion").find("sip:41@a.example"), std::string::npos);
  EXPECT_NE(cell(call, "diversion").find(";reason=follow-me;screen=no;privacy=off"),
            std::string::npos);
}

TEST_F(callctl_bus, call_row_helpers) {
  mutex_guard hold(pbx_mutex);
  int p = create_call_row(s("abc@h#1"), str(), str(), false, str());
  int q = create_call_row(s("abcd@h#2"), str(), str(), false, s("abc@h#1"));
  // The Call-ID has to match the whole part before "#": "abc@h" finds neither "abcd@h#2" nor is it
  // found by its prefix "abc".
  EXPECT_EQ(find_call_by_callid(s("id"), s("abc@h")), p);
  EXPECT_EQ(find_call_by_callid(s("id"), s("abc")), 0);
  EXPECT_EQ(primary_call_row(q), p);
  // The link is stored in the leg only, yet the other side is found from either row.
  EXPECT_EQ(other_call_row(p), q);
  EXPECT_EQ(other_call_row(q), p);
  // Neither row has been given a domain here, and two rows without one count as equal.
  EXPECT_TRUE(same_call_domain(p, q));
  EXPECT_EQ(count_calls(), 1);
  // Row 0 means "no call" and gives the default language.
  EXPECT_EQ(text_of(call_language(0)), "en");
  store_setting(setting::language_audio, s("fr"));
  EXPECT_EQ(text_of(call_language(p)), "fr");
  store_setting(setting::language_audio, str());
  reject_call(q, 487, s("Request Terminated"));
  // Rejecting a call also removes its row, so the row number must not be used afterwards.
  EXPECT_EQ(calls.has_row(q), false);
}

}  // namespace
