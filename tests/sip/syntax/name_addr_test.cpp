// Name-addr values: display names, angle and addr-spec forms, tags and parameters.
#include <gtest/gtest.h>

#include <string>

#include "sip/syntax/name_addr.h"
#include "sip/syntax/sip_keywords.h"

namespace {

std::string s(str const& v) { return std::string(v.data(), v.length()); }

// Lists parameters in stored order. One without a value prints like one with an empty value:
// "a=;b" gives "[a=][b=]".
std::string params_of(name_addr const& n) {
  std::string out;
  for (auto const& p : n.params()) out += "[" + s(p.first) + "=" + s(p.second) + "]";
  return out;
}

TEST(name_addr, parses_display_uri_tag_and_parameters) {
  struct {
    char const* text;
    char const* display;
    // True for the empty text but false for blanks alone, so it cannot be read as proof that a
    // display name exists.
    bool quoted;
    bool angle;
    // Brackets decide who owns a parameter: in "<sip:d@h;lr>" the lr belongs to the URI, while in
    // "sip:carol@h;tag=x;foo=bar" the URI ends at the first semicolon and the rest belongs to the
    // header.
    char const* uri;
    char const* tag;
    // Parameters other than the tag. Of several tags the last wins, so "tag=t2;tag=t3" gives t3
    // and neither appears in this list.
    char const* params;
  } const cases[] = {
      {"\"Alice \\\"A\\\" Smith\" <sip:alice@example.org>;tag=1234", "Alice \"A\" Smith", true,
       true, "sip:alice@example.org", "1234", ""},
      {"Bob <sip:bob@h>;expires=60;q=0.5", "Bob", false, true, "sip:bob@h", "",
       "[expires=60][q=0.5]"},
      {"sip:carol@h;tag=x;foo=bar", "", false, false, "sip:carol@h", "x", "[foo=bar]"},
      {"<sip:d@h;lr>", "", false, true, "sip:d@h;lr", "", ""},
      {"caller<sip:caller@example.com>;tag=323", "caller", false, true, "sip:caller@example.com",
       "323", ""},
      // A missing '>' puts the rest into the URI.
      {"<sip:e@h;tag=1", "", false, true, "sip:e@h;tag=1", "", ""},
      // An unterminated quoted display name swallows the rest of the text.
      {"\"Mr. J. User <sip:j.user@example.com>", "Mr. J. User <sip:j.user@example.com>", true, true,
       "\"Mr. J. User <sip:j.user@example.com>", "", ""},
      {"<sip:f@h>;+sip.instance=\"<urn:uuid:1>\";reg-id=1;ob", "", false, true, "sip:f@h", "",
       "[+sip.instance=<urn:uuid:1>][reg-id=1][ob=]"},
      {"<sip:g@h>;lr;tag=t2;tag=t3", "", false, true, "sip:g@h", "t3", "[lr=]"},
      {"<sip:h@h>;a=;b", "", false, true, "sip:h@h", "", "[a=][b=]"},
      {"<sip:i@h> ; newparam =\r\n      newvalue ;\r\n  secondparam ; q = 0.33", "", false, true,
       "sip:i@h", "", "[newparam=newvalue][secondparam=][q=0.33]"},
      {"<sip:j@h>;x=\"unterminated", "", false, true, "sip:j@h", "", "[x=\"unterminated]"},
      {"", "", true, false, "", "", ""},
      {"   ", "", false, false, "", "", ""},
  };
  for (auto const& c : cases) {
    name_addr n{str(c.text)};
    EXPECT_EQ(s(n.display_name()), c.display) << c.text;
    EXPECT_EQ(n.quoted_display(), c.quoted) << c.text;
    EXPECT_EQ(n.angle_form(), c.angle) << c.text;
    EXPECT_EQ(s(n.uri().to_text()), c.uri) << c.text;
    EXPECT_EQ(s(n.tag()), c.tag) << c.text;
    EXPECT_EQ(params_of(n), c.params) << c.text;
    // The tag is held apart from the other parameters, so asking for it by name finds nothing even
    // when tag() has a value.
    EXPECT_EQ(s(n.param(str("tag"))), "") << c.text;
  }
}

TEST(name_addr, writes_back_and_rebuilds) {
  struct {
    char const* text;
    // Lambdas without captures convert to this pointer type; nullptr means the value is written
    // back without a change.
    void (*change)(name_addr&);
    // An untouched value keeps its received bytes, including the double blank after Bob. A changed
    // one is rebuilt, and a display name containing a quote or comma is then quoted.
    char const* want_text;
  } const cases[] = {
      {"Bob  <sip:bob@h> ;Expires=60", nullptr, "Bob  <sip:bob@h> ;Expires=60"},
      {"Bob <sip:bob@h>", [](name_addr& n) { n.set_tag(str("9")); }, "Bob <sip:bob@h>;tag=9"},
      {"<sip:b@h>", [](name_addr& n) { n.set_display_name(str("Say \"hi\"")); },
       "\"Say \\\"hi\\\"\" <sip:b@h>"},
      {"<sip:b@h>", [](name_addr& n) { n.set_display_name(str("Smith, John")); },
       "\"Smith, John\" <sip:b@h>"},
      {"sip:c@h;tag=1", [](name_addr& n) { n.set_tag(str("2")); }, "sip:c@h;tag=2"},
      {"sip:c@h",
       [](name_addr& n) {
         // A parameter on the URI forces the angle form; without brackets, transport=tcp would be
         // read back as a header parameter.
         n.uri().set_param(c_transport, str("tcp"));
         n.set_tag(str("3"));
       },
       "<sip:c@h;transport=tcp>;tag=3"},
      {"<sip:d@h>;expires=60;q=1",
       [](name_addr& n) {
         // An existing parameter is replaced in its place, so expires stays ahead of q, while the
         // new reg-id goes to the end.
         n.set_param(c_lexpires, str("0"));
         n.set_param(str("reg-id"), str("1"));
         // An empty tag writes no tag parameter at all, not an empty one.
         n.set_tag(str());
       },
       "<sip:d@h>;expires=0;q=1;reg-id=1"},
      {"<sip:e@h>;ob",
       [](name_addr& n) {
         // The blank in the value makes the writer put it in quotes; bare, it would be cut at the
         // blank when read again.
         n.set_param(str("note"), str("a b"));
         n.set_tag(str());
       },
       "<sip:e@h>;ob;note=\"a b\""},
  };
  for (auto const& c : cases) {
    name_addr n{str(c.text)};
    if (c.change) c.change(n);
    EXPECT_EQ(s(n.to_text()), c.want_text) << c.text;
  }
}

TEST(name_addr, built_values) {
  name_addr n;
  n.set_display_name(str("Alice"));
  n.set_uri(sip_uri(str("sip:alice@h")));
  // A name set through the setter is written in quotes even when it is a plain word, whereas a
  // parsed Bob keeps its unquoted form.
  EXPECT_EQ(s(n.to_text()), "\"Alice\" <sip:alice@h>");
  name_addr from_uri(sip_uri(str("sip:x@h")));
  EXPECT_EQ(s(from_uri.to_text()), "sip:x@h");
  EXPECT_EQ(s(from_uri.to_angle_text()), "<sip:x@h>");
  EXPECT_TRUE(name_addr().is_empty());
  name_addr p(str("<sip:y@h>;a=1;b=x y"));
  // An unquoted value ends at the first blank, so "x y" is kept as x. The blank between the pairs
  // is the separator of params_text.
  EXPECT_EQ(s(p.params_text()), "a=1 b=x");
  // The backslash forces quotes although the flag is false, and is itself doubled; a plain name
  // with a blank needs neither.
  EXPECT_EQ(s(quote_display_name(str("a\\b"), false)), "\"a\\\\b\"");
  EXPECT_EQ(s(quote_display_name(str("plain name"), false)), "plain name");
  EXPECT_EQ(s(quote_display_name(str("plain"), true)), "\"plain\"");
}

TEST(name_addr, clear_tag_and_params_keep_the_text_lazy) {
  name_addr n(str("<sip:a@h>;tag=1;x=2"));
  // Nothing has been parsed yet, so both calls clear fields that are still empty, and the later
  // read fills them from the text.
  n.clear_tag();
  n.clear_params();
  EXPECT_EQ(s(n.to_text()), "<sip:a@h>;tag=1;x=2");  // no marking setter yet
  EXPECT_EQ(s(n.tag()), "1");                        // the first read parses the stored text
  // New text must also discard what was parsed from the old one; otherwise tag() would still
  // answer 1.
  n.assign(str("<sip:b@h>;tag=5"));
  EXPECT_EQ(s(n.tag()), "5");
  EXPECT_EQ(s(n.uri().user()), "b");
}

}  // namespace
