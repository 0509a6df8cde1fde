/*
 * Checks the strings that time_zone_variable answers for a zone and a variable name, and the HTML
 * list that time_zone_select_html builds from the same zones. The fixture loads zones_xml before
 * each test, so the expected values in the tables hang on that text and its order. Zones,
 * settings, hooks and the domains table are shared by the whole process: what a test changes is
 * put back partly by TearDown and partly by the test's own last lines.
 */
#include "system/time_zone_variables.h"

#include <climits>

#include <gtest/gtest.h>

#include <string>

#include "core/ip_text.h"
#include "store/schema.h"
#include "store/settings.h"
#include "system/time_zone.h"

namespace {

// Copies by length, so no terminating zero is relied on, and gtest can compare and print the
// result.
std::string text(str s) { return std::string(s.data(), size_t(s.length())); }

// Zones for the golden tables: central Europe (last-Sunday rules), the same with fixed days,
// India (+5:30, no daylight time), Newfoundland (-3:30), New York style (-5:00), Nepal (+5:45).
char const zones_xml[] =
    "<?xml version=\"1.0\"?>\n"
    "<timezones dict=\"tzdict\">\n"
    " <zone name=\"Alpha\"><gmt_offset>3600</gmt_offset><dst_offset>3600</dst_offset>"
    "<dst_start_month>3</dst_start_month><dst_start_day>0</dst_start_day>"
    "<dst_start_day_of_week>1</dst_start_day_of_week><dst_start_week_of_month>last</"
    "dst_start_week_of_month>"
    "<dst_start_time>02:00</dst_start_time><dst_stop_month>10</dst_stop_month><dst_stop_day>0</"
    "dst_stop_day>"
    "<dst_stop_day_of_week>1</dst_stop_day_of_week><dst_stop_week_of_month>last</"
    "dst_stop_week_of_month>"
    "<dst_stop_time>03:00</dst_stop_time><vendor_index>12</vendor_index><Mixed>x</Mixed></zone>\n"
    " <zone name=\"Fixed\"><gmt_offset>3600</gmt_offset><dst_offset>3600</dst_offset>"
    "<dst_start_month>3</dst_start_month><dst_start_day>25</dst_start_day><dst_start_time>02:30</"
    "dst_start_time>"
    "<dst_stop_month>10</dst_stop_month><dst_stop_day>25</dst_stop_day><dst_stop_time>03:00</"
    "dst_stop_time></zone>\n"
    " <zone name=\"India\"><gmt_offset>19800</gmt_offset></zone>\n"
    " <zone name=\"Newfoundland\"><gmt_offset>-12600</gmt_offset><dst_offset>3600</dst_offset>"
    "<dst_start_month>3</dst_start_month><dst_start_day_of_week>1</dst_start_day_of_week>"
    "<dst_start_week_of_month>2</dst_start_week_of_month><dst_start_time>2:00</dst_start_time>"
    "<dst_stop_month>11</dst_stop_month><dst_stop_day_of_week>1</dst_stop_day_of_week>"
    "<dst_stop_week_of_month>1</dst_stop_week_of_month><dst_stop_time>2:00</dst_stop_time></zone>\n"
    " <zone name=\"Eastern\"><gmt_offset>-18000</gmt_offset></zone>\n"
    " <zone name=\"Nepal\"><gmt_offset>20700</gmt_offset></zone>\n"
    " <zone name=\"Half\"><gmt_offset>5400</gmt_offset></zone>\n"
    "</timezones>\n";

class time_zone_variables : public ::testing::Test {
protected:
  // Zones left by another test must go first: golden_select expects the zones of zones_xml and no
  // others before the final GMT.
  void SetUp() override {
    load_settings();
    clear_time_zones();
    load_time_zones_from_text(str(zones_xml));
  }
  // Runs after a failed assertion too, so a hook or NTP setting changed by one test does not reach
  // the next. The timezone setting is not covered here; a test that changes it puts it back
  // itself.
  void TearDown() override {
    time_zone_translator = nullptr;
    time_zone_cell_reader = nullptr;
    set_setting(setting::ntp_host, str("pool.ntp.org"), false);
    set_setting(setting::ip_ntp_port, str(), false);
  }
};

// An empty value stands for an unknown zone, an unknown variable and a property without a usable
// value alike, because the answer does not tell them apart.
struct golden {
  char const* zone;
  char const* variable;
  char const* value;
};

// The two daylight time forms encode the same rule differently. Alpha changes on the last Sunday
// of March: "last" reads as week 9, which dst-kestrel caps to 5, and weekday 1 becomes ISO 7,
// giving 3.5.7. dst-spa writes the last week as -1, giving 3/-1/7, and the saving in hours instead
// of seconds. With a fixed day, dst-kestrel puts the day before the month (25.3), while dst-spa
// keeps the month first and sets the weekday to 0 (3/25/0).
TEST_F(time_zone_variables, golden_values) {
  // Variable names match in any case and with blanks around them. A number after gmt-hour is added
  // to the zone's hour: for Alpha, 1 + -3 gives -2. dst-enable with an argument returns it in
  // lower case if the zone has daylight time, otherwise 0. A start day of 0 counts as unset, so
  // dst-start-day is empty while dst-start-day0 gives 0. The gmt-hour-m3 numbers do not rise with
  // the offset (3600 gives 16, 5400 gives 15), so they cannot be computed from the hour.
  golden const cases[] = {
      {"Alpha", "gmt-offset", "3600"},
      {"Alpha", "GMT-Offset", "3600"},
      {"Alpha", " gmt-offset ", "3600"},
      {"Alpha", "gmt-hourminute", "1:00"},
      {"Alpha", "gmt-string", "GMT+01:00"},
      {"Alpha", "dst-fixed", "0"},
      {"Alpha", "dst-start-month", "3"},
      {"Alpha", "dst-start-day", ""},
      {"Alpha", "dst-start-day0", "0"},
      {"Alpha", "dst-start-dayp", ""},
      {"Alpha", "dst-start-hour", "2"},
      {"Alpha", "dst-start-time", "02:00"},
      {"Alpha", "dst-start-wday", "1"},
      {"Alpha", "dst-start-last", "1"},
      {"Alpha", "dst-start-week", "9"},
      {"Alpha", "dst-stop-month", "10"},
      {"Alpha", "dst-stop-day", ""},
      {"Alpha", "dst-stop-day0", "0"},
      {"Alpha", "dst-stop-dayp", ""},
      {"Alpha", "dst-stop-hour", "3"},
      {"Alpha", "dst-stop-time", "03:00"},
      {"Alpha", "dst-stop-wday", "1"},
      {"Alpha", "dst-stop-last", "1"},
      {"Alpha", "dst-stop-week", "9"},
      {"Alpha", "dst-kestrel", "3600 3.5.7 2:0:0 10.5.7 3:0:0"},
      {"Alpha", "dst-spa", "start=3/-1/7/2:0;end=10/-1/7/3:0;save=1"},
      {"Alpha", "dst-enable", "1"},
      {"Alpha", "dst-enable on", "on"},
      {"Alpha", "DST-Enable ON", "on"},
      {"Alpha", "gmt-hour", "1"},
      {"Alpha", "gmt-hour 1", "2"},
      {"Alpha", "gmt-hour -3", "-2"},
      {"Alpha", "gmt-hour-m3", "16"},
      {"Alpha", "vendor_index", "12"},
      {"Alpha", "VENDOR_INDEX", "12"},
      {"Alpha", "mixed", ""},  // properties are found by their lowered name only
      {"Alpha", "no-such-variable", ""},
      {"Alpha", "dst-start-nothing", ""},
      {"Alpha", "", ""},
      {"Fixed", "dst-fixed", "1"},
      {"Fixed", "dst-start-day", "25"},
      {"Fixed", "dst-start-time", "02:30"},
      {"Fixed", "dst-start-hour", "2"},
      {"Fixed", "dst-start-last", "0"},
      {"Fixed", "dst-kestrel", "3600 25.3 2:30:0 25.10 3:0:0"},
      {"Fixed", "dst-spa", "start=3/25/0/2:30;end=10/25/0/3:0;save=1"},
      {"India", "gmt-string", "GMT+05:30"},
      {"India", "gmt-hourminute", "5:30"},
      {"India", "gmt-hour-m3", "23"},
      {"India", "dst-kestrel", ""},
      {"India", "dst-spa", ""},
      {"India", "dst-enable", "0"},
      {"India", "dst-enable on", "0"},
      {"Eastern", "gmt-string", "GMT-05:00"},
      {"Eastern", "gmt-hourminute", "-5:00"},
      {"Eastern", "gmt-hour", "-5"},
      {"Eastern", "gmt-hour-m3", "7"},
      {"Newfoundland", "gmt-hourminute", "-3:30"},
      {"Newfoundland", "gmt-string", "GMT-03:30"},
      {"Newfoundland", "gmt-hour-m3", "8"},
      {"Newfoundland", "dst-start-week", "2"},
      {"Newfoundland", "dst-start-dayp", ""},
      {"Newfoundland", "dst-kestrel", "3600 3.2.7 2:0:0 11.1.7 2:0:0"},
      {"Newfoundland", "dst-spa", "start=3/2/7/2:0;end=11/1/7/2:0;save=1"},
      {"Nepal", "gmt-hour-m3", "24"},
      {"Half", "gmt-hour-m3", "15"},
      {"Unknown", "gmt-offset", ""},
      {"Unknown", "ntp-adr", ""},
  };
  for (golden const& c : cases)
    EXPECT_EQ(text(time_zone_variable(str(c.zone), str(c.variable), str())), c.value)
        << c.zone << " / " << c.variable;
}

// The word after enum is the default, followed by zone=value pairs separated by blanks. Zone names
// match in any case and a word without an equals sign is skipped. The blank separates pairs, so a
// value writes its own blanks as + or %20; an incomplete escape such as %4 or a final % stays as
// it is.
TEST_F(time_zone_variables, enum_picks_by_zone_name) {
  struct {
    char const* zone;
    char const* variable;
    char const* value;
  } const cases[] = {
      {"Alpha", "ENUM default Alpha=CeT", "CeT"},
      {"Alpha", "enum x Alpha=a+b", "a b"},
      {"Alpha", "enum x alpha=a+b", "a b"},
      {"Fixed", "enum x Alpha=a+b", "x"},
      {"Fixed", "enum x Alpha=1 FIXED=two%20words", "two words"},
      {"Fixed", "enum x Alpha=1 broken Fixed=3", "3"},
      {"Alpha", "enum", ""},
      {"Alpha", "enum x Alpha=100%", "100%"},
      {"Alpha", "enum x Alpha=%4", "%4"},
  };
  for (auto const& c : cases)
    EXPECT_EQ(text(time_zone_variable(str(c.zone), str(c.variable), str())), c.value)
        << c.zone << " / " << c.variable;
}

// The port setting decides the form of the answer: empty gives the configured server, 123 the
// local address alone, another port the address with that port. The steps build on each other, as
// 1123 stays set for the IPv6 and no-address checks below.
TEST_F(time_zone_variables, ntp_address_follows_the_ntp_port_setting) {
  str loopback = parse_ip_address(str("127.0.0.1"));
  set_setting(setting::ntp_host, str("time.example.org"), false);
  set_setting(setting::ip_ntp_port, str(), false);
  EXPECT_EQ(text(time_zone_variable(str("Alpha"), str("ntp-adr"), loopback)), "time.example.org");
  // 123 is the standard NTP port, so the answer leaves it out.
  set_setting(setting::ip_ntp_port, str("123"), false);
  EXPECT_EQ(text(time_zone_variable(str("Alpha"), str("ntp-adr"), loopback)), "127.0.0.1");
  set_setting(setting::ip_ntp_port, str("1123"), false);
  EXPECT_EQ(text(time_zone_variable(str("Alpha"), str("ntp-adr"), loopback)), "127.0.0.1:1123");
  str v6 = parse_ip_address(str("::1"));
  str answer = time_zone_variable(str("Alpha"), str("ntp-adr"), v6);
  // Hosts without IPv6 cannot route to ::1; then the configured server is the answer.
  if (text(answer) != "time.example.org") {
    // The brackets keep the colons of the address apart from the one before the port.
    EXPECT_EQ(text(answer), "[::1]:1123");
  }
  // No phone address: nothing to route to, so the configured server.
  EXPECT_EQ(text(time_zone_variable(str("Alpha"), str("ntp-adr"), str())), "time.example.org");
  // An unknown zone gives an empty answer even where the address and port would yield one.
  EXPECT_EQ(text(time_zone_variable(str("Nowhere"), str("ntp-adr"), loopback)), "");
}

// Zones count weekdays from Sunday = 1, ISO from Monday = 1 to Sunday = 7, so 1 maps to 7 and 2 to
// 1.
TEST_F(time_zone_variables, weekday_and_week_forms) {
  int const iso[8] = {0, 7, 1, 2, 3, 4, 5, 6};
  for (int d = 1; d <= 7; d++) EXPECT_EQ(iso_weekday(d), iso[d]) << d;
  // Anything outside 1 to 7 gives 0, including the extreme integers, where careless arithmetic
  // would overflow.
  for (int d : {0, 8, -1, INT_MIN, INT_MAX}) EXPECT_EQ(iso_weekday(d), 0) << d;
  EXPECT_EQ(week_of_month_capped(1), 1);
  EXPECT_EQ(week_of_month_capped(5), 5);
  // 9 is how a zone's "last" week reads; it becomes 5, the highest week number the capped form
  // uses.
  EXPECT_EQ(week_of_month_capped(9), 5);
}

// Options keep the order of zones_xml, and GMT follows at the end because that text does not list
// it. The labels are translated but the value attributes are not, since the value is what the form
// submits.
char const golden_select[] =
    "<SELECT id=\"timezone\" name=\"timezone\" class=\"cselectText\">"
    "<OPTION value=\"\">[none]</OPTION>\r\n"
    "<OPTION value=\"Alpha\">[Alpha]</OPTION>\r\n"
    "<OPTION value=\"Fixed\">[Fixed]</OPTION>\r\n"
    "<OPTION value=\"India\" selected>[India]</OPTION>\r\n"
    "<OPTION value=\"Newfoundland\">[Newfoundland]</OPTION>\r\n"
    "<OPTION value=\"Eastern\">[Eastern]</OPTION>\r\n"
    "<OPTION value=\"Nepal\">[Nepal]</OPTION>\r\n"
    "<OPTION value=\"Half\">[Half]</OPTION>\r\n"
    "<OPTION value=\"GMT\">[GMT]</OPTION>\r\n"
    "</SELECT>";

// Answers "?" unless it is asked for the dictionary named in the dict attribute of zones_xml and
// for the language the test passes, so a wrong argument shows up in the list.
str bracket_translation(str const& section, str const& item, str const& language) {
  if (section != "tzdict" || language != "de") return str("?");
  return str("[") + item + "]";
}

TEST_F(time_zone_variables, selection_list_golden) {
  time_zone_translator = bracket_translation;
  set_setting(setting::timezone, str("India"), false);
  web_session session;
  EXPECT_EQ(text(time_zone_select_html(session, str("timezone"), str("none"), str("de"))),
            golden_select);
  // TearDown does not touch this setting.
  set_setting(setting::timezone, str("GMT"), false);
}

// The name "domains:tz:domain" is read as table, column and session variable; the variable holds
// the row whose cell gives the selected zone.
TEST_F(time_zone_variables, selection_list_from_a_table_cell_without_empty_choice) {
  load_database();
  int domain = domains.new_row(false);
  domains.set(domain, str("tz"), str("Nepal"));
  web_session session;
  session.set_var("domain", str(domain, 0));
  // With an empty label for "none" the list has no empty choice, and without a translation the
  // zone names serve as labels.
  str list = time_zone_select_html(session, str("domains:tz:domain"), str(), str());
  std::string s = text(list);
  EXPECT_EQ(s.find("value=\"\""), std::string::npos);
  EXPECT_NE(s.find("<OPTION value=\"Nepal\" selected>Nepal</OPTION>\r\n"), std::string::npos);
  // The first and last match are at the same place, so exactly one option is selected.
  EXPECT_EQ(s.find(" selected"), s.rfind(" selected"));
  // A reference to no row, or to an unknown table, selects nothing.
  EXPECT_EQ(
      text(time_zone_select_html(session, str("domains:tz:missing"), str(), str())).find(" selected"),
      std::string::npos);
  EXPECT_EQ(
      text(time_zone_select_html(session, str("nosuchtable:tz:domain"), str(), str())).find(" selected"),
      std::string::npos);
  // Takes the row out of the shared table again.
  domains.remove_row(domain);
}

// A GMT zone in the file keeps its place and is not added a second time at the end. The quote in
// the second name is escaped again inside the attribute, where it would end the value, but not in
// the label.
TEST_F(time_zone_variables, file_listing_gmt_places_it_in_file_order) {
  clear_time_zones();
  load_time_zones_from_text(
      str("<timezones><zone name=\"GMT\"/><zone name=\"Zulu&quot;x\"/>"
          "</timezones>"));
  web_session session;
  EXPECT_EQ(text(time_zone_select_html(session, str("nosetting"), str(), str())),
            "<SELECT id=\"nosetting\" name=\"nosetting\" class=\"cselectText\">"
            "<OPTION value=\"GMT\">GMT</OPTION>\r\n"
            "<OPTION value=\"Zulu&quot;x\">Zulu\"x</OPTION>\r\n"
            "</SELECT>");
}

}  // namespace
