// SIP URIs: lazy parsing, escapes, writing back and RFC 3261 19.1.4 comparison.
#include <gtest/gtest.h>

#include <string>

#include "sip/syntax/sip_keywords.h"
#include "sip/syntax/sip_uri.h"

namespace {

std::string s(str const& v) { return std::string(v.data(), v.length()); }

// Puts parameters in square brackets and headers in braces, in the order the URI gives them, so
// one string checks names, values, order and count. A parameter without a value shows as `[lr=]`.
std::string params_of(sip_uri const& u) {
  std::string out;
  for (auto const& p : u.params()) out += "[" + s(p.first) + "=" + s(p.second) + "]";
  for (auto const& h : u.headers()) out += "{" + s(h.first) + "=" + s(h.second) + "}";
  return out;
}

TEST(sip_uri, parses_into_parts) {
  struct {
    char const* text;
    char const* scheme;
    char const* user;
    char const* password;
    char const* host;
    char const* port;
    // Written in the format of `params_of`, parameters first and headers after them.
    char const* params;
  } const cases[] = {
      {"sip:alice@example.org;transport=tcp", "sip", "alice", "", "example.org", "",
       "[transport=tcp]"},
      {" sips:bob:secret@Example.ORG:5061 ", "sips", "bob", "secret", "example.org", "5061", ""},
      {"sip:5060", "", "", "", "sip", "5060", ""},
      {"tel:+4930", "tel", "", "", "+4930", "", ""},
      {"sip:[2001:db8::1]:5061", "sip", "", "", "[2001:db8::1]", "5061", ""},
      {"sip:user@[2001:db8::10]:5070;maddr=[2001:db8::20]", "sip", "user", "", "[2001:db8::10]",
       "5070", "[maddr=[2001:db8::20]]"},
      {"sip:[2001:db8::10:5070]", "sip", "", "", "[2001:db8::10:5070]", "", ""},
      {"sip:[::ffff:192.0.2.10]", "sip", "", "", "[::ffff:192.0.2.10]", "", ""},
      {"sip:2001:db8::10", "sip", "", "", "2001", "", ""},  // RFC 5118: brackets required
      {"sip:proxy.example.com;lr;x=1?Subject=hi%20there&Priority=urgent", "sip", "", "",
       "proxy.example.com", "", "[lr=][x=1]{Subject=hi there}{Priority=urgent}"},
      {"sip:%61lice%3a@host", "sip", "alice:", "", "host", "", ""},
      {"sip:u:p%40ss%20word@h", "sip", "u", "p@ss word", "h", "", ""},
      {"sip:user:@h", "sip", "user", "", "h", "", ""},
      {"sip:100%ZZ@h", "sip", "100%ZZ", "", "h", "", ""},  // an invalid escape stays
      {"sip:a%4@h", "sip", "a%4", "", "h", "", ""},
      {"sip:h?a&b=2", "sip", "", "", "h", "", "{a=}{b=2}"},  // a header without '=' keeps the next
      {"sip:h:abc;x=1", "sip", "", "", "h", "", ""},
      {"", "", "", "", "", "", ""},
      {"sip:h;=v;n=", "sip", "", "", "h", "", "[n=]"},
  };
  // Escapes must not affect where the text is split: in `sip:%61lice%3a@host` the `%3a` becomes a
  // colon inside the user `alice:` and does not start a password. IPv6 hosts keep their brackets,
  // and in `[2001:db8::10:5070]` the last group belongs to the address, not to a port. A parameter
  // without a name, as in `;=v`, is left out.
  for (auto const& c : cases) {
    sip_uri u{str(c.text)};
    EXPECT_EQ(s(u.scheme()), c.scheme) << c.text;
    EXPECT_EQ(s(u.user()), c.user) << c.text;
    EXPECT_EQ(s(u.password()), c.password) << c.text;
    EXPECT_EQ(s(u.host()), c.host) << c.text;
    EXPECT_EQ(s(u.port()), c.port) << c.text;
    EXPECT_EQ(params_of(u), c.params) << c.text;
  }
}

// scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) (RFC 3986 3.1).
TEST(sip_uri, schemes_follow_rfc3986) {
  struct {
    char const* text;
    char const* scheme;
    char const* user;
    char const* host;
    char const* port;
  } const cases[] = {
      {"soap.beep://192.0.2.103:3002", "soap.beep", "", "//192.0.2.103", "3002"},
      {"coap+tcp:host.example", "coap+tcp", "", "host.example", ""},
      {"x-ms-im:alice@example.com", "x-ms-im", "alice", "example.com", ""},
      {"h323:alice@example.com", "h323", "alice", "example.com", ""},
      {"sip:alice@example.com", "sip", "alice", "example.com", ""},
      // Not schemes: a first byte that is no letter, or a port after the colon.
      {"1sip:alice@example.com", "", "1sip", "example.com", ""},
      {"+1:alice@example.com", "", "+1", "example.com", ""},
      {"host-1.example.com:5060", "", "", "host-1.example.com", "5060"},
      {"sip:5060", "", "", "sip", "5060"},
      {"[2001:db8::1]:5061", "", "", "[2001:db8::1]", "5061"},
  };
  for (auto const& c : cases) {
    sip_uri u{str(c.text)};
    EXPECT_EQ(s(u.scheme()), c.scheme) << c.text;
    EXPECT_EQ(s(u.user()), c.user) << c.text;
    EXPECT_EQ(s(u.host()), c.host) << c.text;
    EXPECT_EQ(s(u.port()), c.port) << c.text;
    // Reading the parts must not alter the text, so a URI without a scheme is written back without
    // one.
    EXPECT_EQ(s(u.to_text()), c.text) << c.text;
  }
}

// An untouched URI returns its own text, so `%61lice` and the host's capitals survive. After a
// change the text is put together from the parts, and escapes are written anew: the stray percent
// sign in `100%ZZ` comes out as `%25` even though only the port was set.
TEST(sip_uri, writes_back_untouched_text_and_rebuilds_changed_text) {
  struct {
    char const* text;
    // A null pointer means the URI is left alone. The lambdas capture nothing, which is what lets
    // them convert to this plain function pointer.
    void (*change)(sip_uri&);
    char const* want;
  } const cases[] = {
      {"sip:%61lice@Example.org;Transport=TCP", nullptr, "sip:%61lice@Example.org;Transport=TCP"},
      {"sip:alice@example.org;transport=tcp", [](sip_uri& u) { u.set_port(str("5070")); },
       "sip:alice@example.org:5070;transport=tcp"},
      {"sip:x@h", [](sip_uri& u) { u.set_user(str("a b;?&=+$,/@:")); },
       "sip:a%20b;?&=+$,/%40%3A@h"},
      {"sip:x@h", [](sip_uri& u) { u.set_param(c_transport, str("{x-pre-trans}")); },
       "sip:x@h;transport={x-pre-trans}"},
      {"sip:x@h;lr", [](sip_uri& u) { u.set_param(str("maddr"), str("a b")); },
       "sip:x@h;lr;maddr=a%20b"},
      {"sip:x@h", [](sip_uri& u) { u.set_header(str("Subject"), str("a b&c")); },
       "sip:x@h?Subject=a%20b%26c"},
      {"sip:x:pw@h", [](sip_uri& u) { u.set_user(str()); }, "sip:h"},
      {"sip:x@h", [](sip_uri& u) { u.set_host(str("{x-pre-adr}")); }, "sip:x@{x-pre-adr}"},
      {"sip:x@h", [](sip_uri& u) { u.set_user(str("{x-pre-broken")); }, "sip:{x-pre-broken@h"},
      {"sip:100%ZZ@h", [](sip_uri& u) { u.set_port(str("1")); }, "sip:100%25ZZ@h:1"},
  };
  for (auto const& c : cases) {
    sip_uri u{str(c.text)};
    // Each part has its own escaping. In a user the blank, `@` and `:` are escaped but `;?&=+$,/`
    // are not, while a header value also needs `&` escaped because `&` separates headers.
    // Placeholders in braces go out as they are. Clearing the user drops the password too, so
    // `sip:x:pw@h` becomes `sip:h`.
    if (c.change) c.change(u);
    EXPECT_EQ(s(u.to_text()), c.want) << c.text;
  }
  // Built from scheme, user, host and port with no source text to fall back on. The empty port
  // must not leave a colon behind.
  sip_uri built(c_sip, str("201"), str("example.com"), str());
  EXPECT_EQ(s(built.to_text()), "sip:201@example.com");
  EXPECT_EQ(s(sip_uri().to_text()), "");
  sip_uri spaced(str(" sip:a@b "));
  EXPECT_EQ(s(spaced.to_text()), " sip:a@b ");  // blanks stay until a part is read
  // Called only for its effect: the first read of a part parses the text, and the blanks around it
  // are gone afterwards.
  spaced.user();
  EXPECT_EQ(s(spaced.to_text()), "sip:a@b");
}

// `param` gives an empty string for `lr`, so `has_param` is the call that shows it is there. Names
// are found in any case.
TEST(sip_uri, valueless_parameters) {
  sip_uri u(str("sip:h;lr;transport=udp"));
  EXPECT_TRUE(u.has_param(c_lr));
  EXPECT_EQ(s(u.param(c_lr)), "");
  EXPECT_EQ(s(u.param(str("TRANSPORT"))), "udp");
  // Returns the number of parameters, not just yes or no; `lr` counts although it has no value.
  EXPECT_EQ(u.has_params(), 2);
}

// RFC 3261 19.1.4 examples, RFC 5118 IPv6 references, and the rules' corner cases.
TEST(sip_uri, compares_per_rfc3261) {
  // User and password are compared with their case, hosts without it. A parameter in both URIs
  // must have the same value: `security=on` and `security=off` differ, while `newparam=5` against
  // `security=on` is equal because neither is in both. Headers must match on both sides in any
  // order, and a missing port is not the same as 5060.
  struct {
    char const* a;
    char const* b;
    bool equal;
  } const cases[] = {
      // RFC 3261 19.1.4, equivalent pairs.
      {"sip:%61lice@atlanta.com;transport=TCP", "sip:alice@AtLanTa.CoM;Transport=tcp", true},
      {"sip:carol@chicago.com", "sip:carol@chicago.com;newparam=5", true},
      {"sip:carol@chicago.com", "sip:carol@chicago.com;security=on", true},
      {"sip:carol@chicago.com;newparam=5", "sip:carol@chicago.com;security=on", true},
      {"sip:biloxi.com;transport=tcp;method=REGISTER?to=sip:bob%40biloxi.com",
       "sip:biloxi.com;method=REGISTER;transport=tcp?to=sip:bob%40biloxi.com", true},
      {"sip:alice@atlanta.com?subject=project%20x&priority=urgent",
       "sip:alice@atlanta.com?priority=urgent&subject=project%20x", true},
      // RFC 3261 19.1.4, non-equivalent pairs.
      {"SIP:ALICE@AtLanTa.CoM;Transport=udp", "sip:alice@AtLanTa.CoM;Transport=UDP", false},
      {"sip:bob@biloxi.com", "sip:bob@biloxi.com:5060", false},
      {"sip:bob@biloxi.com", "sip:bob@biloxi.com:6000;transport=tcp", false},
      {"sip:carol@chicago.com", "sip:carol@chicago.com?Subject=next%20meeting", false},
      {"sip:bob@phone21.boxesbybob.com", "sip:bob@192.0.2.4", false},
      {"sip:carol@chicago.com;security=on", "sip:carol@chicago.com;security=off", false},
      // The section's rule text ignores a transport parameter present in only one URI (only
      // user, ttl, method and maddr must be in both); its example list calls this pair
      // different. Registrations rely on the rule, so the rule wins here.
      {"sip:bob@biloxi.com", "sip:bob@biloxi.com;transport=udp", true},
      {"sip:bob@biloxi.com", "sip:bob@biloxi.com;maddr=239.255.255.1", false},
      {"sip:bob@biloxi.com;user=phone", "sip:bob@biloxi.com", false},
      {"sip:bob@biloxi.com;TTL=15", "sip:bob@biloxi.com", false},
      {"sip:Bob@biloxi.com", "sip:bob@biloxi.com", false},
      {"sip:bob:pw@biloxi.com", "sip:bob@biloxi.com", false},
      {"sip:bob@biloxi.com?a=1", "sip:bob@biloxi.com?a=2", false},
      // RFC 5118: IPv6 references compare as addresses.
      {"sip:[2001:db8::10]", "sip:[2001:DB8::10]", true},
      {"sip:[2001:db8::10]", "sip:[2001:db8:0:0:0:0:0:10]", true},
      {"sip:user@[2001:db8::10]:5070", "sip:user@[2001:db8::10]", false},
      {"sip:[2001:db8::10:5070]", "sip:[2001:db8::10]:5070", false},
      {"sip:[::ffff:192.0.2.10]", "sip:192.0.2.10", false},
      {"sip:user@[2001:db8::10];maddr=[2001:db8::20]", "sip:user@[2001:db8::10]", false},
  };
  for (auto const& c : cases) {
    sip_uri a{str(c.a)}, b{str(c.b)};
    // Checked in both directions, because many rows have a part on one side only. A comparison
    // that walked just the first URI's parameters would miss a `maddr` found only in the second.
    EXPECT_EQ(sip_uri::equals(a, b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(sip_uri::equals(b, a), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(sip_uri, make_sip_uri_for_account_names) {
  // The hook supplies the domain for an account name. Only id 3 has one here.
  domain_name_lookup = [](int id) { return id == 3 ? str("pbx.example.com") : str(); };
  // A bare name gets the `sip` scheme and the domain looked up for the id.
  sip_uri bare = make_sip_uri(str("201"), 3);
  EXPECT_EQ(s(bare.to_text()), "sip:201@pbx.example.com");
  // A name that already has a user and a host keeps its own host, and the domain for id 3 is not
  // used. A scheme it brings, such as `sips`, is kept too.
  sip_uri full = make_sip_uri(str("alice@example.org"), 3);
  EXPECT_EQ(s(full.to_text()), "sip:alice@example.org");
  EXPECT_EQ(s(make_sip_uri(str("sips:bob@h"), 3).to_text()), "sips:bob@h");
  // Nothing follows the `@`, so the whole of `x@` is taken as the account name. Its `@` is written
  // as `%40`, since a plain one would end the user early.
  EXPECT_EQ(s(make_sip_uri(str("x@"), 3).to_text()), "sip:x%40@pbx.example.com");
  // The hook is global, so it is cleared to keep this lambda from answering in later tests.
  domain_name_lookup = nullptr;
}

// The host is compared lower-cased whatever its case; the stored host and the text keep it, and
// a changed or reassigned host shows at the next call.
TEST(sip_uri, host_is_lower_cased_and_follows_changes) {
  struct {
    char const* text;
    // `host` is what `host()` gives, in lower case; `raw` is what `raw_host()` gives, as written.
    // Brackets stay in both.
    char const* host;
    char const* raw;
  } const cases[] = {
      {"sip:a@pbx.example.com", "pbx.example.com", "pbx.example.com"},
      {"sip:a@PBX.Example.COM:5070", "pbx.example.com", "PBX.Example.COM"},
      {"sip:a@Z", "z", "Z"},
      {"sip:a@[::1]", "[::1]", "[::1]"},
      {"sip:a@[FE80::1]", "[fe80::1]", "[FE80::1]"},
      {"sip:a@", "", ""},
      {"tel:+4930123", "+4930123", "+4930123"},
  };
  for (auto const& c : cases) {
    sip_uri u(str(c.text));
    // Held as a reference on purpose. The second `host()` call below must not change what it
    // refers to, which the repeated check of `first` confirms.
    str const& first = u.host();
    EXPECT_EQ(s(first), c.host) << c.text;
    EXPECT_EQ(s(u.host()), c.host) << c.text;
    EXPECT_EQ(s(first), c.host) << c.text;
    EXPECT_EQ(s(u.raw_host()), c.raw) << c.text;
    EXPECT_EQ(s(u.to_text()), c.text);
    // Copied after the host has been read, so the copy must give the right lower-cased host
    // whatever state the original has built up by then.
    sip_uri copy = u;
    EXPECT_EQ(s(copy.host()), c.host) << c.text;
    // The old host has already been read, so a lower-cased form kept from before would show up
    // here.
    u.set_host(str("Other.Example"));
    EXPECT_EQ(s(u.host()), "other.example") << c.text;
    // This host needs no lower-casing, unlike the one before it. It catches a leftover
    // `other.example` being returned when there is nothing to convert.
    u.set_host(str("lower.example"));
    EXPECT_EQ(s(u.host()), "lower.example") << c.text;
    // Replaces the whole URI, so the host has to come from the new text and not from `set_host`.
    u.assign(str(c.text));
    EXPECT_EQ(s(u.host()), c.host) << c.text;
    // After clearing, the host reads as empty and not as the last one asked for.
    u.clear();
    EXPECT_EQ(s(u.host()), "") << c.text;
  }
}

TEST(sip_uri, asking_twice_gives_the_same_answer) {
  // Both parts are malformed: `%zz` is no valid escape and the bracket never closes. The test does
  // not fix what they read as, only that a second read agrees with the first and that the text
  // stays as given.
  sip_uri u(str("sip:%zz@[::1"));
  str host1 = u.host(), user1 = u.user();
  EXPECT_EQ(s(u.host()), s(host1));
  EXPECT_EQ(s(u.user()), s(user1));
  EXPECT_EQ(s(u.to_text()), "sip:%zz@[::1");
}

}  // namespace
