// Loading pnp.xml and ringtones.xml, and the lookups over them.
#include "provisioning/pnp_config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/file.h"
#include "core/setting_values.h"
#include "provisioning/provisioning_startup.h"
#include "provisioning/ringtones.h"
#include "provisioning/ua_profile.h"
#include "web/server/web_files.h"
#include "store/schema.h"

namespace {

// The description shared by the pnp_fixture tests. It has an entry with a protocol list, one whose
// pattern holds twelve "#", two with the same pattern, and a parameter in an entry without vendor.
// The prefix 0004F2 stands under snom and, in lower case, under polycom; the lookup has to answer
// snom.
str const description =
    "<?xml version=\"1.0\"?>\n<!-- phones -->\n<plug-and-play>\n"
    " <file name=\"aastra.cfg\" encoding=\"text\">\n"
    "  <pattern>aastra.cfg</pattern><vendor>aastra</vendor>\n"
    "  <protocol> HTTP , tftp </protocol>\n"
    "  <parameter name=\"tone_set\"><value>Europe</value><display>Tone set</display></parameter>\n"
    " </file>\n"
    " <file name=\"snom.xml\" encoding=\"xml\">\n"
    "  <pattern>snom############.htm</pattern><vendor>snom</vendor>\n"
    "  <pnp-url>http://{ip-adr}:{port}/snom.xml</pnp-url>\n"
    " </file>\n"
    " <file name=\"a_first.cfg\"><pattern>same.cfg</pattern><protocol>https</protocol></file>\n"
    " <file name=\"b_second.cfg\"><pattern>same.cfg</pattern></file>\n"
    " <file name=\"novendor.cfg\"><pattern>nv.cfg</pattern>\n"
    "  <parameter name=\"orphan\"><display>Orphan</display></parameter></file>\n"
    " <http><ua>/Aastra/x/i</ua><UA>/^snom/x/</UA></http>\n"
    " <mac-range vendor=\"snom\">000413 00087B\n   0004F2\n001565</mac-range>\n"
    " <mac-range vendor=\"polycom\">0004f2 001122</mac-range>\n"
    " <mac-range>AABBCC</mac-range>\n"
    "</plug-and-play>\n";

// One load serves all tests of the suite, so a test that loads something else has to put this
// description back.
struct pnp_fixture : ::testing::Test {
  static void SetUpTestSuite() {
    load_database();
    // Rows of an earlier run of this program are on disk: start from none.
    while (pnp_parms.first_row() != 0) pnp_parms.remove_row(pnp_parms.first_row());
    load_pnp_config(description);
  }
};

// Each "#" takes one hex digit of either case, so "000413AbCdEf" fills the twelve and a final "g"
// fails. The protocol list is trimmed and compared without regard to case; an entry with no list
// accepts any protocol. For same.cfg over tftp, a_first.cfg matches the name and refuses, and
// b_second.cfg, which would accept, is not asked.
TEST_F(pnp_fixture, finds_entry_by_pattern_and_protocol) {
  struct {
    char const* name;
    char const* protocol;
    char const* expected;
  } const cases[] = {
      {"aastra.cfg", "tftp", "aastra.cfg"},
      {"aastra.cfg", "http", "aastra.cfg"},
      {"aastra.cfg", "https", ""},  // "protocol" names HTTP and TFTP only
      {"snom000413AbCdEf.htm", "https", "snom.xml"},
      {"snom000413AbCdEg.htm", "http", ""},   // not a hex digit
      {"snom000413AbCdEf.htmx", "http", ""},  // longer than the pattern
      {"same.cfg", "https", "a_first.cfg"},
      {"same.cfg", "tftp", ""},  // the first match decides, even when it refuses
      {"nothing.cfg", "tftp", ""},
  };
  for (auto const& c : cases)
    EXPECT_EQ(find_pnp_file(c.name, c.protocol), str(c.expected)) << c.name << " " << c.protocol;
}

// The first six digits decide, so the four digits of "0004" find nothing.
TEST_F(pnp_fixture, maps_mac_prefixes_to_vendors) {
  struct {
    char const* mac;
    char const* vendor;
  } const cases[] = {
      {"000413AABBCC", "snom"},   {"00087b112233", "snom"},  // looked up upper-cased
      {"0004F2000000", "snom"},   // indented continuation line
      {"001565000000", ""},       // a word that starts a line directly is skipped
      {"001122334455", "polycom"}, {"AABBCC000000", ""},  // a range without vendor
      {"0004", ""},
  };
  for (auto const& c : cases) EXPECT_EQ(vendor_of_mac(c.mac), str(c.vendor)) << c.mac;
}

// The expression of a rule is searched for in the agent text. "^snom" is tied to the start, so an
// agent that mentions snom further on is refused.
TEST_F(pnp_fixture, admits_user_agents_by_rule) {
  EXPECT_TRUE(is_provisioning_user_agent("Aastra6731i/3.2"));
  EXPECT_TRUE(is_provisioning_user_agent("snomD715/10.1"));
  EXPECT_FALSE(is_provisioning_user_agent("Mozilla/5.0 snom"));
}

// A parameter row belongs to the administrator once it exists: a reload may change its active flag
// but leaves its value alone. Entries and MAC ranges differ on a reload, as entries add up while
// the ranges are exchanged as a whole.
TEST_F(pnp_fixture, parameters_keep_their_value_across_reloads) {
  int row = pnp_parms.find("name", "tone_set");
  ASSERT_NE(row, 0);
  EXPECT_EQ(pnp_parms.get(row, "value"), str("Europe"));
  EXPECT_EQ(pnp_parms.get(row, "vendor"), str("aastra"));
  EXPECT_EQ(pnp_parms.get(row, "active"), str("true"));
  EXPECT_EQ(pnp_parms.find("name", "orphan"), 0);  // no vendor: logged, not created
  // Stands for an administrator's edit; the load that follows offers "Europe" again and must not
  // win.
  pnp_parms.set(row, "value", "Germany");
  load_pnp_config(description);
  EXPECT_EQ(pnp_parms.get(row, "value"), str("Germany"));
  // A valid description that lacks tone_set: the row stays and turns inactive instead of being
  // removed.
  load_pnp_config("<plug-and-play><file name=\"other\"><pattern>o</pattern></file></plug-and-play>");
  EXPECT_EQ(pnp_parms.get(row, "active"), str("false"));
  EXPECT_EQ(find_pnp_file("aastra.cfg", "tftp"), str("aastra.cfg"));  // entries stay
  EXPECT_EQ(vendor_of_mac("000413AABBCC"), str());                      // ranges are replaced
  // Well-formed, but with another root element, so the entry "o" of the load before must still be
  // there.
  load_pnp_config("<not-pnp/>");                                           // changes nothing
  EXPECT_EQ(find_pnp_file("o", "http"), str("other"));
  // Brings back the ranges and the active flag for the other tests of this suite.
  load_pnp_config(description);
}

// A name is trimmed and lowered before the lookup, and an unknown one leaves nothing behind. A
// backslash keeps the braces and stays in the text itself. In "{a{port}" the second brace opens
// the placeholder, so "{a" stays and "80" follows; a brace that is not closed is plain text.
TEST(pnp_placeholders, expand_by_lowered_trimmed_name) {
  std::map<str, str> values{{"ip-adr", "192.0.2.1"}, {"port", "80"}};
  struct {
    char const* text;
    char const* expected;
  } const cases[] = {
      {"http://{ip-adr}:{port}/x", "http://192.0.2.1:80/x"},
      {"{ IP-Adr }", "192.0.2.1"},
      {"a{unknown}b", "ab"},
      {"\\{port}", "\\{port}"},
      {"{a{port}", "{a80"},
      {"}{port", "}{port"},
      {"", ""},
  };
  for (auto const& c : cases)
    EXPECT_EQ(expand_pnp_placeholders(c.text, values), str(c.expected)) << c.text;
}

// The intercom tone has one variant for snom marked call-info and a general one without mark. The
// name "internal" appears twice to show which of two equal names is kept.
str const tones =
    "<ringtones>"
    " <tone name=\"intercom\" type=\"intercom\">"
    "  <vendor ua=\"snom\" type=\"call-info\">&lt;{from-uri}&gt;;answer-after=0</vendor>"
    "  <vendor>&lt;http://x/auto&gt;</vendor></tone>"
    " <tone name=\"internal\" type=\"internal\"><vendor>&lt;urn:internal&gt;</vendor></tone>"
    " <tone name=\"internal\" type=\"internal\"><vendor>&lt;urn:second&gt;</vendor></tone>"
    " <tone name=\"outside\" type=\"external\"><vendor>x</vendor></tone>"
    "</ringtones>";

// The type of a tone, not its name, picks the three special tones: "outside" becomes the external
// default because its type is external. Variants keep the order of the document, entities come out
// decoded, and an unknown name gives a null pointer rather than an empty list.
TEST(ringtones, loads_variants_and_special_names) {
  load_ringtones(tones);
  auto set = ringtone_snapshot();
  EXPECT_EQ(set->call_info_auto_answer, str("intercom"));
  EXPECT_EQ(set->default_internal_ringtone, str("internal"));
  EXPECT_EQ(set->default_external_ringtone, str("outside"));
  auto const* intercom = ringtone_variants("intercom");
  ASSERT_NE(intercom, nullptr);
  ASSERT_EQ(intercom->size(), 2u);
  EXPECT_TRUE((*intercom)[0].call_info);
  EXPECT_EQ((*intercom)[0].ua, str("snom"));
  EXPECT_EQ((*intercom)[0].text, str("<{from-uri}>;answer-after=0"));
  EXPECT_FALSE((*intercom)[1].call_info);
  auto const* internal = ringtone_variants("internal");
  ASSERT_NE(internal, nullptr);
  EXPECT_EQ((*internal)[0].text, str("<urn:second>"));  // the second occurrence wins
  EXPECT_EQ(ringtone_variants("absent"), nullptr);
}

// Readers on other threads see one whole description or the next while reloads run.
TEST(pnp_snapshots, readers_never_see_half_a_load) {
  load_database();
  single_threaded = 0;  // the reader thread runs beside the loads: every lock is real
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    while (!stop) {
      // Both prefixes are looked up in one snapshot. Taking a snapshot for each could straddle a
      // reload and count a tear that never happened.
      auto d = pnp_snapshot();
      bool one = d->mac_vendors.count("111111") != 0, two = d->mac_vendors.count("222222") != 0;
      if (one != two) torn++;
    }
  });
  for (int i = 0; i < 200; i++) {
    // The two texts differ in both prefixes at once: the first has 111111 and 222222, the second
    // neither. As a load replaces the ranges, seeing just one of them would mean a mixture.
    load_pnp_config("<plug-and-play><mac-range vendor=\"a\">111111 222222</mac-range></plug-and-play>");
    load_pnp_config("<plug-and-play><mac-range vendor=\"b\">333333</mac-range></plug-and-play>");
  }
  // The reader has to be stopped and joined before single_threaded goes back to 1, or it would
  // still run while the locks are off.
  stop = true;
  reader.join();
  single_threaded = 1;
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace

namespace {

// The entry is built by hand, so no load is involved. The expressions ignore case: "^acme$" takes
// "Acme" but not "Acme Inc", "desk" is found anywhere in "Desk 7", and "^2\." refuses "3.0". A
// value the phone left empty does not count against the entry, so three empty ones still match.
TEST(ua_profile, matches_vendor_model_and_version) {
  pnp_description d;
  pnp_entry e;
  e.pnp_vendor = "^acme$";
  e.pnp_model = "desk";
  e.pnp_version = "^2\\.";
  d.entries["acme.cfg"] = e;
  pnp_entry other;
  d.entries["other.cfg"] = other;  // no vendor expression: never matches
  struct {
    char const* vendor;
    char const* model;
    char const* version;
    bool found;
  } const cases[] = {
      {"Acme", "Desk 7", "2.1", true}, {"", "", "", true},        {"Acme", "Wall", "2.1", false},
      {"Acme", "Desk", "3.0", false},  {"Acme Inc", "", "", false},
  };
  for (auto const& c : cases)
    EXPECT_EQ(find_ua_profile_entry(d, c.vendor, c.model, c.version) != nullptr, c.found)
        << c.vendor << "/" << c.model << "/" << c.version;
}

}  // namespace

namespace {

TEST(ringtones, built_in_file_names_the_three_special_tones) {
  // Must come before read_web_file, which reads the built-in text from what is registered here.
  register_web_files();
  load_ringtones(read_web_file("ringtones.xml"));
  auto set = ringtone_snapshot();
  EXPECT_EQ(set->call_info_auto_answer, str("intercom"));
  EXPECT_EQ(set->default_internal_ringtone, str("internal"));
  EXPECT_EQ(set->default_external_ringtone, str("external"));
  auto const* intercom = ringtone_variants("intercom");
  ASSERT_NE(intercom, nullptr);
  // The last variant is the one checked here: it has to be a call-info text built on {to-uri}.
  EXPECT_TRUE(intercom->back().call_info);
  EXPECT_EQ(intercom->back().text, str("<{to-uri}>;answer-after=0"));
}

}  // namespace

namespace {

TEST(ringtones, selection_list_omits_intercom_and_marks_the_current_tone) {
  load_database();
  // "bells" stands before "bell" so that marking the current tone by a mere prefix would show, and
  // the last name holds a quote that has to be escaped inside the value attribute.
  load_ringtones(
      "<ringtones><tone name=\"icom\" type=\"intercom\"><vendor>a</vendor></tone>"
      "<tone name=\"bells\"><vendor>b</vendor></tone><tone name=\"bell\"><vendor>c</vendor>"
      "</tone><tone name=\"x&quot;y\"><vendor>d</vendor></tone></ringtones>");
  // Supplies the current tone for a reference that names a table cell; any other reference reads
  // as empty.
  ringtone_cell_reader = [](web_session const&, str const& reference) {
    return reference == "extensions:ring" ? str("bell") : str();
  };
  web_session session;
  // setting_count is the answer for "no such setting", which shows that "extensions:ring" has to
  // go through the cell reader.
  EXPECT_EQ(find_setting("extensions:ring"), setting_count);
  EXPECT_EQ(ringtone_cell_reader(session, "extensions:ring"), str("bell"));
  str html = ringtone_select_html(session, "extensions:ring", "", "en");
  // Cleared before the checks, so a failing one cannot leave the hook set for later tests.
  ringtone_cell_reader = nullptr;
  EXPECT_TRUE(html.starts_with(
      "<SELECT id=\"extensions:ring\" name=\"extensions:ring\" class=\"cselectText\">"))
      << html.c_str();
  EXPECT_EQ(html.find("icom"), -1) << html.c_str();
  EXPECT_NE(html.find("<OPTION value=\"bell\" selected>"), -1) << html.c_str();
  EXPECT_NE(html.find("<OPTION value=\"bells\">"), -1) << html.c_str();
  EXPECT_NE(html.find("value=\"x&#34;y\""), -1) << html.c_str();  // a quote cannot end it
  EXPECT_EQ(html.right(9), str("</SELECT>"));
  // The tone of each kind of call.
  EXPECT_EQ(ring_tone_name("intercom"), str("icom"));
}

// Storing and loading are one step: the texts go into the files named by the two settings, and the
// lookups answer from them at once.
TEST(provisioning_texts, are_stored_in_the_html_folder_then_loaded) {
  load_database();
  store_setting(setting::pnp_description, "pnp.xml");
  store_setting(setting::ring_description, "ringtones.xml");
  // A folder of its own keeps the test from writing into html/; the default is put back at the end
  // because the variable is global.
  web_file_directory = "html-store/";
  ASSERT_EQ(::system("mkdir -p html-store"), 0);
  store_provisioning_texts(
      "<plug-and-play><mac-range vendor=\"stored\">5A5A5A</mac-range></plug-and-play>",
      "<ringtones><tone name=\"stored-tone\"><vendor>x</vendor></tone></ringtones>");
  EXPECT_EQ(vendor_of_mac("5A5A5A000001"), str("stored"));
  EXPECT_NE(ringtone_variants("stored-tone"), nullptr);
  str kept = read_file("html-store/pnp.xml");
  EXPECT_NE(kept.find("5A5A5A"), -1);
  // A text that does not parse is refused: the stored file (read at every later start) and the
  // loaded description stay as they were.
  str tones = read_file("html-store/ringtones.xml");
  // The first text is no XML at all, the second is well-formed with the wrong root; both files
  // must still hold what was read above.
  store_provisioning_texts("not xml", "<tones-of-another-kind/>");
  EXPECT_EQ(read_file("html-store/pnp.xml"), kept);
  EXPECT_EQ(read_file("html-store/ringtones.xml"), tones);
  EXPECT_EQ(vendor_of_mac("5A5A5A000001"), str("stored"));
  web_file_directory = "html/";
}

}  // namespace

namespace {

TEST(provisioning_texts, saved_parameter_values_change_only_known_rows) {
  load_database();
  while (pnp_parms.first_row() != 0) pnp_parms.remove_row(pnp_parms.first_row());
  load_pnp_config("<plug-and-play><file name=\"s.cfg\"><vendor>v</vendor><parameter name=\"tone\">"
                  "<value>a</value><display>T</display></parameter></file></plug-and-play>");
  // Rows are counted before and after the save, because an unknown name must not create one.
  int rows = 0;
  for (int r = pnp_parms.first_row(); r != 0; r = pnp_parms.next_row(r)) rows++;
  save_pnp_parameters({{"tone", "b"}, {"unknown", "x"}, {"token", "1"}});
  EXPECT_EQ(pnp_parms.get(pnp_parms.find("name", "tone"), "value"), str("b"));
  int after = 0;
  for (int r = pnp_parms.first_row(); r != 0; r = pnp_parms.next_row(r)) after++;
  EXPECT_EQ(after, rows);
  // A line break in a value would begin a new line in a text configuration file, so a value with a
  // control character is refused as a whole and "b" stays.
  for (char const* hostile : {"c\r\nextra_line=1", "c\n", "\x01"}) {
    save_pnp_parameters({{"tone", hostile}});
    EXPECT_EQ(pnp_parms.get(pnp_parms.find("name", "tone"), "value"), str("b")) << hostile;
  }
  // 1001 characters are too long; the value is refused, not cut.
  save_pnp_parameters({{"tone", str(std::string(1001, 'x').c_str())}});
  EXPECT_EQ(pnp_parms.get(pnp_parms.find("name", "tone"), "value"), str("b"));
  // Outer blanks are trimmed, while markup and quotes are stored as typed; escaping belongs to the
  // expansion, which knows the file's encoding.
  save_pnp_parameters({{"tone", "  <tls> \"x\" "}});
  EXPECT_EQ(pnp_parms.get(pnp_parms.find("name", "tone"), "value"), str("<tls> \"x\""));
}

}  // namespace
