// The value keywords of phone templates over a small domain: two extensions with keys, buddies,
// an address book, a multicast paging group and a dial plan.
#include "provisioning/template_variables.h"

#include <gtest/gtest.h>

#include <set>

#include "apps/extcall/phone_dial_plans.h"
#include "core/file.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "provisioning/phone_template.h"
#include "provisioning/pnp_config.h"
#include "provisioning/ua_profile.h"
#include "store/account_admin.h"
#include "store/domain_admin.h"
#include "tests/store/admin_fixture.h"
#include "tests/support/test_support.h"
#include "web/server/web_files.h"

using store_test::s;
using store_test::text_of;

namespace {

// A domain example.com with extensions 41 and 42, of which 41 carries nearly all the values the
// keywords read. An account is a row in users whose id cell gives its row in extensions, so add()
// makes and links both and set() follows that link. The hooks for ports and time zones are
// replaced by fixed answers, which makes the expanded texts predictable.
class template_variables : public store_test::admin_store {
protected:
  int d = 0, alice = 0, bob = 0;
  std::map<str, str> values;

  void SetUp() override {
    admin_store::SetUp();
    while (pnp_parms.first_row() != 0) pnp_parms.remove_row(pnp_parms.first_row());
    // The three parameters serve different keywords: transport for the proxy, fw as a complete
    // address and ring as a bare file name for http-resource.
    load_pnp_config(
        "<plug-and-play><file name=\"t.cfg\"><pattern>t.cfg</pattern><vendor>v</vendor>"
        "<parameter name=\"transport\"><value>TCP</value><display>T</display></parameter>"
        "<parameter name=\"fw\"><value>https://fw.example.com/f.bin</value><display>F</display>"
        "</parameter><parameter name=\"ring\"><value>ring.wav</value><display>R</display>"
        "</parameter></file>"
        "<file name=\"t.xml\" encoding=\"xml\"><pattern>t.xml</pattern></file></plug-and-play>");
    // Session for domain 0, as the new domain does not exist yet; later sessions are opened in d.
    web_session session = admin_in(0);
    d = create_domain(session, s("example.com"), s(""));
    ASSERT_NE(d, 0);
    domains.set(d, s("mb_prefix"), s("*97"));
    // The ampersand here, like the angle brackets in the password and the quotes in the display
    // name, is a character that XML files need escaped.
    domains.set(d, s("prov_pass"), s("admin&1"));
    domains.set(d, s("code_park"), s("*85"));
    domains.set(d, s("dp"), s("nanpa"));
    domains.set(d, s("lang_web"), s("de"), true);
    alice = add("41");
    bob = add("42");
    set(alice, "web_pass", "pass");
    set(alice, "password", "sip<secret>");
    set(alice, "mb_pin", "1234");
    set(alice, "display_name", "Al & \"Bo\" <x> 'y'");
    set(alice, "buddies", "42 43");
    set(alice, "presence", "50");
    set(alice, "lines", "2");
    set(alice, "lang_web", "fr");
    // param2 is a column of users, not of extensions, so set() would write it to the wrong table.
    users.set(alice, s("param2"), s("p2"), true);
    // The address is four raw bytes, not text. The length is given because two of them are zero
    // and would end a C string.
    values = {{"mac", "0004F2AABBCC"}, {"ip", str("\x7f\x00\x00\x01", 4)}};
    pnp_web_port_text = [](bool secure, str const&) { return str(secure ? "8443" : "8080"); };
    // Answers with its own arguments, so a test can read off which account and which variable name
    // were passed.
    pnp_time_zone_hook = [](int account, str const& variable, str const&) {
      return str_of("zone(" + std::to_string(account) + "," + text_of(variable) + ")");
    };
  }
  void TearDown() override {
    pnp_web_port_text = nullptr;
    pnp_time_zone_hook = nullptr;
    store_setting(setting::provision_domain_name, "");
    admin_store::TearDown();
  }
  static str str_of(std::string const& t) { return str(t.c_str()); }
  // Returns the users row. Its id cell is written last and holds the number of the extensions row,
  // which set() needs.
  int add(char const* name) {
    web_session session = admin_in(d);
    int u = create_user(session, {s(name)}, s("extensions"));
    int r = extensions.new_row(false);
    users.set(u, s("id"), str(r, 0), true);
    return u;
  }
  void set(int account, char const* column, char const* value) {
    extensions.set(users.get(account, s("id")).to_int(), s(column), s(value), true);
  }
  // Returns the row so that the caller can add a parameter; the profile cell ties the button to
  // its list.
  int add_button(int list, char const* number, char const* type) {
    int b = buttons.new_row(false);
    buttons.set(b, s("profile"), str(list, 0));
    buttons.set(b, s("number"), s(number));
    buttons.set(b, s("type"), s(type), true);
    return b;
  }
  std::string expand(char const* text, std::vector<int> accounts, char const* file = "t.cfg") {
    return text_of(expand_pnp_template(s(text), s(file), s(file) == s("t.xml") ? s("xml") : s(""),
                                       accounts, values, 1));
  }
};

// {mwicallback} joins the mailbox prefix and the account: "*97" and "41" give "*9741". Buddies
// count from 1, so 0 and 3 find nothing in "42 43". The enum keywords map a stored value through
// their pairs and decode "+" and "%28". http-resource leaves a complete address alone, puts a file
// name behind the provisioning folder or the folder given, and inserts nothing for a missing
// parameter.
TEST_F(template_variables, account_and_domain_values) {
  struct {
    char const* text;
    std::string expected;
  } const cases[] = {
      {"{account}@{domain}#{id}", "41@example.com#" + std::to_string(alice)},
      {"{password}|{sip-pass}|{web-pass}|{pin}", "sip<secret>|sip<secret>|pass|1234"},
      {"{admin-pass}/{mwicallback}/{lines}", "admin&1/*9741/2"},
      {"[{parameter1}][{parameter2}]", "[][p2]"},
      {"{display-name}", "Al & \"Bo\" <x> 'y'"},
      {"{starcode code_park}{starcode missing}", "*85"},
      {"{buddy 0}|{buddy 1}|{buddy 2}|{buddy 3}",
       "|sip:42@example.com|sip:43@example.com|"},
      {"{presence 1}", "sip:50@example.com"},
      {"{enum user lang_web en x=y}", ""},         // no such scope: not even the default
      {"{enum extension lang_web en de=1}", "en"},  // no mapping matches: the default
      {"{enum extension lang_web en fr=French+%28FR%29}", "French (FR)"},
      {"{enum domain lang_web en de=DE=x}", "DE"},  // a value ends at a further "="
      {"{multicast-adr}{multicast-port}{multicast-size}", ""},  // no paging group yet
      {"{mac}/{attribute mac}/{attribute none}", "0004F2AABBCC/0004F2AABBCC/"},
      {"{tz gmt-offset }", "zone(" + std::to_string(alice) + ",gmt-offset)"},
      {"{http-url}|{https-url cfg}", "http://127.0.0.1:8080/provisioning|https://127.0.0.1:8443/cfg"},
      {"{http-resource fw}|{http-resource ring}|{http-resource ring files}|{http-resource none}",
       "https://fw.example.com/f.bin|http://127.0.0.1:8080/provisioning/ring.wav|"
       "http://127.0.0.1:8080/files/ring.wav|"},
      {"{global unknown_name}|{global PACKET_SIZE}", "|" + text_of(get_setting(setting::packet_size))},
      {"{ip-adr}", "127.0.0.1"},
  };
  // Two accounts are passed, and outside a loop the account keywords take the first, so the
  // results are those of 41.
  for (auto const& c : cases) EXPECT_EQ(expand(c.text, {alice, bob}), c.expected) << c.text;
  // Without an account the account keywords insert nothing; the device ones still work.
  EXPECT_EQ(expand("{account}{domain}{webhash}{buddy 1}{enum extension lang_web en}{mac}", {}),
            "0004F2AABBCC");
  // With no account the zone hook is still called, with account 0.
  EXPECT_EQ(expand("{tz gmt-offset}", {}), "zone(0,gmt-offset)");
}

// The hash is the MD5 of the account name, a colon and the web password, checked against a second
// implementation.
TEST_F(template_variables, webhash_equals_openssl_md5) {
  std::string hash = expand("{webhash}", {alice});
  ASSERT_EQ(hash.size(), 32u);
  if (!test_support::have_program("openssl")) GTEST_SKIP() << "openssl missing";
  std::string out;
  // printf adds no newline; one more byte would give a different digest.
  ASSERT_EQ(test_support::run_command("printf '41:pass' | openssl dgst -md5", &out), 0);
  // Searched for rather than compared, because openssl may print a label before the digest.
  EXPECT_NE(out.find(hash), std::string::npos) << out << " vs " << hash;
}

TEST_F(template_variables, xml_file_escapes_encoded_values_only) {
  set(alice, "buddies", "a&b");
  // The buddy "a&b" goes in raw, which leaves this document malformed, so it is checked by text
  // search and not handed to xmllint.
  std::string doc = expand(
      "<?xml version=\"1.0\"?>\n<phone><name v=\"{display-name}\">{display-name}</name>"
      "<pw>{password}</pw><mac>{mac}</mac><buddy>{buddy 1}</buddy></phone>\n",
      {alice}, "t.xml");
  EXPECT_NE(doc.find("Al &amp; &quot;Bo&quot; &lt;x&gt; &apos;y&apos;"), std::string::npos) << doc;
  EXPECT_NE(doc.find("<pw>sip&lt;secret&gt;</pw>"), std::string::npos) << doc;
  EXPECT_NE(doc.find("<buddy>sip:a&b@example.com</buddy>"), std::string::npos) << doc;  // raw
  set(alice, "buddies", "42");
  // Expanded again with a plain buddy number; this one is well-formed if the name and the password
  // were escaped.
  doc = expand(
      "<?xml version=\"1.0\"?>\n<phone><name v=\"{display-name}\">{display-name}</name>"
      "<pw>{password}</pw><buddy>{buddy 1}</buddy></phone>\n",
      {alice}, "t.xml");
  if (!test_support::have_program("xmllint")) GTEST_SKIP() << "xmllint missing";
  ASSERT_TRUE(write_file(s(doc.c_str()), s("display.xml")));
  EXPECT_EQ(test_support::run_command("xmllint --noout display.xml 2>&1"), 0) << doc;
}

TEST_F(template_variables, buttons_decide_sections_and_enum_button) {
  // The list is tied to both the domain and the account; its buttons refer to it through their
  // profile cell.
  int list = button_lists.new_row(false);
  button_lists.set(list, s("domain"), str(d, 0));
  button_lists.set(list, s("user"), str(alice, 0), true);
  add_button(list, "1", "line");
  // The ampersand lets the same button show the raw value in a text file and "42&amp;43" in an XML
  // file.
  buttons.set(add_button(list, "2", "blf"), s("parameter"), s("42&43"), true);
  int foreign = button_lists.new_row(false);  // another domain's list: never read
  button_lists.set(foreign, s("domain"), s("999"), true);
  buttons.set(add_button(foreign, "3", "speed"), s("parameter"), s("0301234"), true);
  EXPECT_EQ(pnp_button_list_of_account(alice), list);
  // if_button keeps its section when the button exists with a type other than the one named;
  // ifn_button does the exact reverse. Button 1 is a line, so "if_button 1 blf" keeps and
  // "if_button 1 line" drops, while "ifn_button 1 line" keeps. For a missing button if_button
  // drops and ifn_button keeps.
  struct {
    char const* text;
    char const* expected;
  } const cases[] = {
      {"{if_button 1 blf}kept{fi_button}", "kept"},     // exists with another type
      {"{if_button 1 line}dropped{fi_button}", ""},     // exactly that type
      {"{if_button 3 speed}dropped{fi_button}", ""},    // no such button
      {"{ifn_button 1 line}kept{fin_button}", "kept"},
      {"{ifn_button 2 line}dropped{fin_button}", ""},
      {"{ifn_button 4 line}kept{fin_button}", "kept"},
      {"{enum_button 1 none line=L blf=B}", "L"},
      {"{enum_button 2 none line=L blf=B%2Bx}", "B+x"},
      {"{enum_button 9 no+key line=L}", "no key"},  // no button: the decoded default
      // A key's target number, encoded like the account's other values.
      {"[{button-parameter 2}]", "[42&43]"},
      {"[{button-parameter 1}]", "[]"},
      {"[{button-parameter 3}]", "[]"},  // another domain's list
  };
  for (auto const& c : cases) EXPECT_EQ(expand(c.text, {alice}), c.expected) << c.text;
  EXPECT_EQ(expand("<k>{button-parameter 2}</k>", {alice}, "t.xml"), "<k>42&amp;43</k>");
}

TEST_F(template_variables, multicast_paging_group_of_the_domain) {
  web_session session = admin_in(d);
  int page = create_user(session, {s("70")}, s("hoots"));
  int h = hoots.new_row(false);
  users.set(page, s("id"), str(h, 0), true);
  hoots.set(h, s("mode"), s("multicast"));
  hoots.set(h, s("ext"), s("239.1.2.3:5000:x"), true);
  EXPECT_EQ(expand("{multicast-adr}|{multicast-port}|{multicast-size}", {alice}),
            "239.1.2.3|5000|" + text_of(get_setting(setting::packet_size)));
}

TEST_F(template_variables, outbound_proxy_and_sip_ports) {
  // With this setting on, the proxy is the bare domain name, without port or transport, and the
  // phone is left to resolve it.
  store_setting(setting::provision_domain_name, "true");
  EXPECT_EQ(expand("{outbound-proxy transport}", {alice}), "sip:example.com");
  store_setting(setting::provision_domain_name, "false");
  // With it off, the address of the exchange is used. The transport comes from the parameter named
  // in the keyword, whose "TCP" appears lowered.
  std::string proxy = expand("{outbound-proxy transport}", {alice});
  // rfind with position 0 tests for a prefix; the port behind it is left open.
  EXPECT_EQ(proxy.rfind("sip:127.0.0.1:", 0), 0u) << proxy;
  EXPECT_NE(proxy.find(";transport=tcp"), std::string::npos) << proxy;
  // A missing parameter: nothing, logged.
  EXPECT_EQ(expand("[{sip-port missing}]", {alice}), "[]");
}

// The domain's dp cell picks the plan and the keyword picks the vendor's pattern in it. Once dp is
// empty nothing is inserted, although the document names "row" as its default.
TEST_F(template_variables, dialplan_of_the_domain_for_the_vendor) {
  load_phone_dial_plans_from(
      s("<dialplans default=\"row\"><plan name=\"nanpa\"><vendor pattern=\"snom\">[2-9]xx</vendor>"
        "</plan><plan name=\"row\"><vendor pattern=\"snom\">x+</vendor></plan></dialplans>"));
  EXPECT_EQ(expand("{dialplan snom}", {alice}), "[2-9]xx");
  domains.set(d, s("dp"), s(""), true);
  EXPECT_EQ(expand("[{dialplan snom}]", {alice}), "[]");
}

// There is one pass per account, and the second number of loop-start is a bound that is not
// reached: "1 3" runs passes 1 and 2, "1 1" none. {lc 1} adds 1 to the counter, so passes 1 to 3
// print 2, 3, 4. Outside any loop {lc} is 1.
TEST_F(template_variables, loops_bound_passes_by_the_second_number) {
  // A third account, so that a loop bounded at two passes visibly leaves one out.
  int carol = add("43");
  struct {
    char const* text;
    char const* expected;
  } const cases[] = {
      {"{loop-start}<{account}>{loop-end}", "<41><42><43>"},
      {"{loop-start 1 3}<{lc}:{account}>{loop-end}={lc}", "<1:41><2:42>=2"},
      {"{loop-start 1 1}<{account}>{loop-end}", ""},
      {"{loop-start 1}<{lc 1}>{loop-end}", "<2><3><4>"},
      {"{lc}", "1"},
  };
  for (auto const& c : cases) EXPECT_EQ(expand(c.text, {alice, bob, carol}), c.expected) << c.text;
}

TEST_F(template_variables, address_book_lists_each_entry_once) {
  auto entry = [&](char const* user, char const* first, char const* name, char const* speed) {
    int r = adrbook.new_row(false);
    adrbook.set(r, s("domain"), str(d, 0));
    adrbook.set(r, s("user"), s(user));
    adrbook.set(r, s("first"), s(first));
    adrbook.set(r, s("name"), s(name));
    adrbook.set(r, s("number"), s("555"));
    adrbook.set(r, s("speed"), s(speed), true);
    return r;
  };
  // An entry without user belongs to the whole domain. Both accounts passed below can see it, yet
  // it must come out once; the star of "*12" is dropped and the missing last name leaves no
  // trailing blank.
  entry("", "Shared", "", "*12");
  entry(std::to_string(alice).c_str(), "Ann", "Lee", "");
  EXPECT_EQ(expand("{adrbook-start}[{adrbook-name}|{adrbook-speed}|{adrbook-number}]{adrbook-end}",
                   {alice, bob}),
            "[Shared|12|555][Ann Lee||555]");
}

}  // namespace

namespace {

// The built-in plug-and-play description and its phone templates, expanded for an extension
// with keys, an address book and a dial plan.
class builtin_templates : public template_variables {
protected:
  void SetUp() override {
    template_variables::SetUp();
    // Static, so the built-in files are registered from here once per program although SetUp runs
    // for each test.
    static bool registered = false;
    if (!registered) register_web_files();
    registered = true;
    // Loaded on top of the base fixture's description. Entries add up, so t.cfg and t.xml remain
    // and the completeness check has to pass over them.
    load_pnp_config(read_web_file(s("pnp.xml")));
    load_phone_dial_plans_from(builtin_phone_dial_plans());
    // Two keys for 41: number 1 watches 42 and number 2 is a park key. The second is what
    // disappears when the key count is lowered to 1.
    int list = button_lists.new_row(false);
    button_lists.set(list, s("domain"), str(d, 0));
    button_lists.set(list, s("user"), str(alice, 0), true);
    buttons.set(add_button(list, "1", "blf"), s("parameter"), s("42"), true);
    buttons.set(add_button(list, "2", "park"), s("parameter"), s("*85701"), true);
    int r = adrbook.new_row(false);
    adrbook.set(r, s("domain"), str(d, 0));
    // The ampersand shows whether a template escapes the address book name, which must appear as
    // "Front &amp; Back".
    adrbook.set(r, s("first"), s("Front & Back"));
    adrbook.set(r, s("number"), s("555"));
    adrbook.set(r, s("speed"), s("*12"), true);
  }
};

// What each built-in phone file must carry for the rich extension 41 of the fixture: its
// account ("41"), the registrar ("example.com" or the exchange's address), the zone ("zone("),
// its keys ("blf", "orbit" or "park"), the address book ("555") or the dial plan ("[2-9]11").
// Files shared by all phones of a kind carry no account.
struct builtin_case {
  // Serves both as the name of the built-in web file and as the key of its entry in the
  // description.
  char const* name;
  // Fragments that must each occur somewhere in the output; their order does not matter.
  std::vector<char const*> expected;
};

// A new provisioning file in the built-in description needs a row here, or the test below fails
// and names it.
std::vector<builtin_case> const builtin_cases = {
    {"aastra.txt", {"41", "127.0.0.1", "zone(", "blf"}},
    {"aastra_mac.txt", {"sip line1 user name: 41", "realm: example.com", "blf", "park", "*85"}},
    {"kestrel_300.xml", {"/provisioning/kestrel3xx-phone-0004F2AABBCC.xml", "kestrel300-fkeys"}},
    {"kestrel_320.xml", {"/provisioning/kestrel3xx-0004F2AABBCC.htm", "kestrel3xx-fkeys"}},
    {"kestrel_360.xml", {"kestrel3xx-fs-0004F2AABBCC.xml", "kestrel-gui-lang.xml"}},
    {"kestrel_370.xml", {"kestrel3xx-fw.xml", "kestrel-web-lang.xml"}},
    {"kestrel_820.xml", {"kestrel3xx-fkeys-0004F2AABBCC.xml"}},
    {"kestrel_3xx.xml", {"<user_name idx=\"1\" perm=\"R\">41</user_name>", "example.com", "zone(",
                         "blf", "orbit", "555", "[2-9]11"}},
    {"kestrel_3xx_fkeys.xml", {">blf</fkey>", ">orbit</fkey>"}},
    {"kestrel_300_fkeys.xml", {"idx=\"0\"", ">blf</fkey>", ">orbit</fkey>"}},
    {"kestrel_3xx_phone.xml", {">41</http_user>", "zone(", "[2-9]11", "usa3.xml",
                               "/provisioning/kestrel/adrbook.xml", "*9741"}},
    {"kestrel_3xx_fw.xml", {"http://127.0.0.1:8080/tftp/kestrel3xx-firmware.bin"}},
    {"kestrel_3xx_fs.xml", {"<park_code perm=\"R\">*85</park_code>", "sip:42@example.com",
                            "sip:50@example.com", "*9741"}},
    {"kestrel_3xx_dialplan_usa2.xml", {"match=\"[1-9]x\""}},
    {"kestrel_3xx_dialplan_usa3.xml", {"match=\"[1-9]xx\""}},
    {"kestrel_3xx_dialplan_usa4.xml", {"match=\"[1-9]xxx\""}},
    {"kestrel_gui_lang.xml", {"http://127.0.0.1:8080/kestrel/gui_lang_FR.xml\" name=\"Francais\""}},
    {"kestrel_web_lang.xml", {"http://127.0.0.1:8080/kestrel/web_lang_DE.xml"}},
    {"kestrel_m3.cfg", {"SIP_NAME%:\"41\"", "example.com", "zone(", "*9741"}},
    {"kestrel/menu.xml", {"/provisioning/kestrel/missed.xml", "dial:*9741"}},
    {"kestrel/adrbook.xml", {"<Name>Front &amp; Back</Name><Telephone>555</Telephone>"}},
    {"kestrel/missed.xml", {"Missed calls 41"}},
    {"kestrel/redirect_all.xml", {"<Title>Redirect all calls</Title>"}},
    {"kestrel/redirect_busy.xml", {"<Title>Redirect when busy</Title>"}},
    {"kestrel/redirect_noanswer.xml", {"<Title>Redirect when not answered</Title>"}},
    {"kestrel/cell_include.xml", {"Cell phone 41", "/provisioning/kestrel/cell_number.xml"}},
    {"kestrel/cell_number.xml", {"<Title>Cell phone</Title>"}},
    {"polycom_master.xml", {"0004F2AABBCC-phone.cfg"}},
    {"polycom_phone.xml", {"reg.1.address=\"41@example.com\"", "zone(", "[2-9]11"}},
    {"polycom_sip.xml", {"127.0.0.1"}},
    {"polycom_adrbook.xml", {"<fn>Front &amp; Back</fn>", "<sd>12</sd>"}},
    {"sep_cnf.xml", {"<name>41</name>", "zone(", "[2-9]11",
                     "<line button=\"2\">\n    <featureID>21</featureID>\n    <featureLabel>42"
                     "</featureLabel>\n    <speedDialNumber>42</speedDialNumber>",
                     "<line button=\"3\">\n    <featureID>21</featureID>",
                     "<speedDialNumber>*85701</speedDialNumber>",
                     "<line button=\"4\">\n    <featureID>9</featureID>"}},
    {"sep_def.cnf", {"P0S3-8-12-00", "127.0.0.1", "zone("}},
    {"sep_sip.cnf", {"line1_name: \"41\"", "proxy1_address: \"example.com\"", "[2-9]11"}},
    {"spa_1st.txt", {"/provisioning/spa$MA.cfg", "/tftp/spa-firmware.bin", "zone("}},
    {"spa_phone.txt", {"<User_ID_1_>41</User_ID_1_>", "example.com", "zone(",
                       "<Dial_Plan_1_>([2-9]11", "fnc=blf+sp;sub=sip:42@example.com"}},
    {"tecomip2008.xml", {"<user_id>41</user_id>", "<domain>example.com</domain>", "zone(",
                         "type=\"blf\">sip:42@example.com", "number=\"555\""}},
};

// Expands each template for extension 41 and holds it to four things: no log entry, no opening
// brace left over, all fragments of its row present, and well-formed XML where the output is
// markup.
TEST_F(builtin_templates, expand_without_a_log_line_and_xml_ones_pass_xmllint) {
  auto description = pnp_snapshot();
  EXPECT_EQ(vendor_of_mac(s("000413AABBCC")), s("kestrel"));
  EXPECT_TRUE(is_provisioning_user_agent(s("Polycom/5.0 VVX")));
  // Every provisioning file of the description is in the table, and the other way round.
  std::set<std::string> named;
  for (auto const& c : builtin_cases) named.insert(c.name);
  for (auto const& [name, entry] : description->entries) {
    if (name == s("t.cfg") || name == s("t.xml")) continue;  // the fixture's own entries
    EXPECT_EQ(named.count(text_of(name)), 1u) << text_of(name) << " has no row";
  }
  bool lint = test_support::have_program("xmllint");
  // Logging is opened as wide as it goes, because a problem during expansion, such as a missing
  // parameter, shows as a log entry and not as an error result.
  set_log_entries_limit(-1);
  set_log_up(true);
  set_log_level(9);
  for (auto const& c : builtin_cases) {
    auto entry = description->entries.find(s(c.name));
    ASSERT_NE(entry, description->entries.end()) << c.name << " is no provisioning file";
    str text = read_web_file(s(c.name));
    ASSERT_FALSE(text.is_empty()) << c.name;
    size_t before;
    {
      // Held just to read the count. The expansion runs without it, since it may write to the log
      // itself.
      mutex_guard hold(log_mutex);
      before = log_entries.size();
    }
    // The encoding is taken from the entry, so a file declared with the wrong one fails here as it
    // would for a phone.
    std::string out =
        text_of(expand_pnp_template(text, s(c.name), entry->second.encoding, {alice}, values, 1));
    {
      mutex_guard hold(log_mutex);
      EXPECT_EQ(log_entries.size(), before)
          << c.name << ": " << text_of(log_entries.back().text);
    }
    // An opening brace that survives would be a keyword the expander did not take, such as one
    // that is never closed.
    EXPECT_EQ(out.find('{'), std::string::npos) << c.name << "\n" << out;
    for (char const* expected : c.expected) {
      EXPECT_NE(out.find(expected), std::string::npos) << c.name << " lacks " << expected << "\n"
                                                        << out;
    }
    // The first character of the output, not the file name, decides whether it goes to xmllint.
    if (out[0] != '<' || !lint) continue;
    // Numbered by position in the table, which works because c is a reference into it. The names
    // themselves would not do, as some contain a folder, like "kestrel/menu.xml".
    std::string file = "lint-" + std::to_string(&c - builtin_cases.data()) + ".xml";
    test_support::write_file(file, out);
    EXPECT_EQ(test_support::run_command("xmllint --noout " + file + " 2>&1"), 0)
        << c.name << "\n" << out;
  }
  set_log_up(false);
}

// The administrator's number of function keys bounds the keys a kestrel 3xx gets.
TEST_F(builtin_templates, the_key_count_parameter_bounds_the_keys) {
  // The row comes from the built-in description loaded in SetUp; 0 would mean that the parameter
  // is no longer declared.
  int row = pnp_parms.find(s("name"), s("kestrel_keys"));
  ASSERT_NE(row, 0);
  // With a count of 1 the first key stays as blf, and the park key, written as "orbit" in these
  // files, must be gone.
  pnp_parms.set(row, s("value"), s("1"), true);
  for (char const* name : {"kestrel_3xx_fkeys.xml", "kestrel_3xx.xml"}) {
    std::string out = text_of(
        expand_pnp_template(read_web_file(s(name)), s(name), s("xml"), {alice}, values, 1));
    EXPECT_NE(out.find(">blf</fkey>"), std::string::npos) << name << "\n" << out;
    EXPECT_EQ(out.find("orbit"), std::string::npos) << name << "\n" << out;
  }
}

// A phone that subscribes to ua-profile is sent to the file of its vendor and model.
TEST_F(builtin_templates, ua_profile_points_each_phone_at_its_file) {
  // The addresses are compared with their placeholders still in them, as the lookup returns the
  // entry before anything is expanded. The model may come with or without the vendor's name, as in
  // "kestrel320" and "820", and a model without a file of its own, like "310", falls to the 3xx
  // one.
  struct {
    char const *vendor, *model, *url;
  } const cases[] = {
      {"kestrel", "kestrel320", "{http-url}/kestrel320.htm"},
      {"KESTREL", "820", "{http-url}/kestrel820.htm"},
      {"kestrel", "310", "{http-url}/kestrel3xx-{mac}.htm"},
      {"kestrel", "m3", "{http-url}/kestrel-m3-{mac}.cfg"},
      {"Polycom", "VVX 410", "tftp://{ip-adr}:{tftp-port}/"},
      {"Aastra", "6757i", "tftp://{ip-adr}:{tftp-port}/aastra.cfg"},
      {"Linksys", "SPA942", "{http-url}/spa{mac}.cfg"},
      {"Tecom", "IP2008", "{http-url}/IP2008-{mac}.xml"},
  };
  // Kept in a local because the entry pointers below lead into it.
  auto description = pnp_snapshot();
  for (auto const& c : cases) {
    pnp_entry const* entry =
        find_ua_profile_entry(*description, s(c.vendor), s(c.model), s("1.0"));
    ASSERT_NE(entry, nullptr) << c.vendor << " " << c.model;
    EXPECT_EQ(text_of(entry->pnp_url), c.url) << c.vendor << " " << c.model;
  }
  EXPECT_EQ(find_ua_profile_entry(*description, s("nobody"), s("x"), s("1")), nullptr);
}

// The phones' language files are served as they are; each is well-formed and every language
// that a language list offers is built in.
TEST_F(builtin_templates, language_files_are_built_in_and_well_formed) {
  bool lint = test_support::have_program("xmllint");
  for (char const* list : {"kestrel_gui_lang.xml", "kestrel_web_lang.xml"}) {
    std::string out = text_of(expand_pnp_template(read_web_file(s(list)), s(list), s("xml"),
                                                  {alice}, values, 1));
    int offered = 0;
    // The port hook makes each address contain "8080/", five characters long; what follows up to
    // the closing quote is the file name, such as "kestrel/gui_lang_FR.xml". The next search
    // starts one character further on.
    for (size_t at = out.find("8080/"); at != std::string::npos; at = out.find("8080/", at + 1)) {
      std::string file = out.substr(at + 5, out.find('"', at) - at - 5);
      str content = read_web_file(s(file.c_str()));
      // Checked before the xmllint test, so a missing language file is found on any machine.
      ASSERT_FALSE(content.is_empty()) << list << " offers " << file;
      offered++;
      if (!lint) continue;
      test_support::write_file("lang.xml", text_of(content));
      EXPECT_EQ(test_support::run_command("xmllint --noout lang.xml 2>&1"), 0) << file;
    }
    // Extension 41 has French as its web language, so that file is offered twice: once in front
    // and once among the ten.
    EXPECT_EQ(offered, 11) << out;  // the account's own language first, then all ten
  }
}

}  // namespace
