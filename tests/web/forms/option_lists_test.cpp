// The option lists of the edit forms as golden HTML: the held value marked " selected", other
// domains' entries left out, and names that administrators enter escaped.
#include "web/forms/option_lists.h"

#include <gtest/gtest.h>

#include "apps/extcall/phone_dial_plans.h"
#include "apps/groups/scheduled_conferences.h"
#include "core/setting_values.h"
#include "store/extension_settings.h"
#include "tests/web/forms/accounts_fixture.h"
#include "web/forms/form_values.h"

using accounts_test::s;
using accounts_test::text;

namespace {

// Runs the commands and helpers that build select elements, input rows and similar form parts, and
// compares most of their output as exact HTML. The held value usually comes from a session
// variable, or from a column of the account whose id is in the session variable "id". Rows of the
// second domain are added so that their absence, or their presence in the domain list, is part of
// the expectation. Some tests also replace process-wide state, such as the conference source or
// the loaded phone dial plans, and reset it at their end.
class option_lists : public accounts_test::accounts {};

TEST_F(option_lists, domains_languages_and_music_on_hold) {
  // A name with angle brackets, so the expected option shows the escaping as well as the
  // selection.
  domains.set(other, "name", "a<b>.example", true);
  session.set_var("pick", str(other, 0));
  std::string d = std::to_string(domain), o = std::to_string(other);
  EXPECT_EQ(run("list_domains pick"), "<option value=\"" + d + "\">localhost</option>\r\n"
            "<option value=\"" + o + "\" selected>a&#60;b&#62;.example</option>\r\n");
  set_setting(setting::languages_web, str("en de"), false);
  // The first word of the command is both the variable with the held value and the id and name of
  // the element; the second names the setting with the choices.
  session.set_var("lang_web", "de");
  EXPECT_EQ(run("list_languages lang_web languages_web"),
            "<SELECT id=\"lang_web\" name=\"lang_web\" class=\"cselectText\">\r\n"
            "<OPTION value=\"en\"></OPTION>\r\n<OPTION value=\"de\" selected></OPTION>\r\n"
            "</SELECT>\r\n");
  // An unknown setting still gives the select element, just without options.
  EXPECT_EQ(run("list_languages x no_such_setting"),
            "<SELECT id=\"x\" name=\"x\" class=\"cselectText\">\r\n</SELECT>\r\n");
  // A row without a domain is offered to all domains, one with a domain only to its own. The
  // foreign row must therefore be missing from the exact output below.
  int shared = mohs.new_row(true), own = mohs.new_row(true), foreign = mohs.new_row(true);
  mohs.set(shared, "name", "Jazz & Blues", true);
  mohs.set(own, "name", "Own", true);
  mohs.set(own, "domain", str(domain, 0), true);
  mohs.set(foreign, "name", "Foreign", true);
  mohs.set(foreign, "domain", str(other, 0), true);
  session.set_var("m", str(own, 0));
  EXPECT_EQ(run("list_moh mohs:name:m moh"),
            "<SELECT id=\"moh\" name=\"moh\" class=\"cselectText\">\r\n"
            "<OPTION value=\"" + std::to_string(shared) + "\">Jazz &#38; Blues</OPTION>\r\n"
            "<OPTION value=\"" + std::to_string(own) + "\">Own</OPTION>\r\n</SELECT>\r\n");
}

TEST_F(option_lists, service_flags_of_an_extension_column) {
  int ext = add("201", "extensions");
  // The flag in the other domain is there to be left out; the expected text has no option for it.
  int flag = add("500", "srvflags"), far = add("501", "srvflags", other);
  (void)far;
  srvflags.set(row_of(flag), "display", "Night <1>", true);
  session.set_var("id", str(ext, 0));
  // The shared start of both outputs. The last word of the command becomes the function called on
  // change, and the first option is empty for no choice.
  std::string head = "<SELECT id=\"cfb\" name=\"cfb\" onChange=\"show(this);\" class=\"cselectText\">\r\n"
                     "<OPTION value=\"\"></OPTION>\r\n";
  // "specify" is a fixed choice and not a flag. Storing the flag's id in the same column further
  // down moves the mark to that flag's option.
  set_extension_value(ext, "cfb", "specify");
  EXPECT_EQ(run("list_flags cfb e s show"),
            head + "<OPTION value=\"specify\" selected></OPTION>\r\n<OPTION value=\"" +
                std::to_string(flag) + "\">Night &#60;1&#62;</OPTION>\r\n</SELECT>\r\n");
  set_extension_value(ext, "cfb", str(flag, 0));
  EXPECT_EQ(run("list_flags cfb e s show"),
            head + "<OPTION value=\"specify\"></OPTION>\r\n<OPTION value=\"" +
                std::to_string(flag) + "\" selected>Night &#60;1&#62;</OPTION>\r\n</SELECT>\r\n");
}

TEST_F(option_lists, plug_and_play_parameters_by_vendor) {
  // Entered out of order. The output puts the group without a vendor first, under an empty
  // heading, and then Zeta with b_key before z_key. An empty "active" counts as on; only "false"
  // removes a row, as for "off".
  struct {
    char const *name, *value, *active, *display, *vendor;
  } const rows[] = {{"b_key", "1", "", "B", "Zeta"},
                    {"a_key", "x\"y", "true", "A", ""},
                    {"off", "0", "false", "Off", "Zeta"},
                    {"z_key", "2", "", "Z<", "Zeta"}};
  for (auto const& r : rows) {
    int p = pnp_parms.new_row(true);
    pnp_parms.set(p, "name", r.name);
    pnp_parms.set(p, "value", r.value);
    pnp_parms.set(p, "active", r.active);
    pnp_parms.set(p, "display", r.display);
    pnp_parms.set(p, "vendor", r.vendor, true);
  }
  // Builds one expected row. The arguments are inserted as they stand, so callers pass text that
  // is already escaped.
  auto input = [](std::string display, std::string name, std::string value) {
    return "<TR><TD class=\"c\"><LABEL for=\"" + name + "\">" + display +
           ":</LABEL></TD><TD><INPUT name=\"" + name + "\" id=\"" + name +
           "\" type=\"text\" value=\"" + value + "\"></TD></TR>\r\n";
  };
  // The first word of the command is the class of the label cells, the second that of the vendor
  // headings.
  EXPECT_EQ(run("pnp_parms c g"), "<TR><TD class=\"g\"></TD></TR>\r\n" + input("A", "a_key", "x&#34;y") +
                                      "<TR><TD class=\"g\">Zeta</TD></TR>\r\n" +
                                      input("B", "b_key", "1") + input("Z&#60;", "z_key", "2"));
}

TEST_F(option_lists, button_lists_and_the_account_export) {
  int named = button_lists.new_row(true), nameless = button_lists.new_row(true);
  button_lists.set(named, "name", "Desk", true);
  button_lists.set(named, "domain", str(domain, 0), true);
  button_lists.set(nameless, "domain", str(domain, 0), true);
  // The held list has no name and is shown with the last argument as its label. The empty fourth
  // argument means that there is no leading empty option.
  EXPECT_EQ(text(html_button_list_select(str(domain, 0), str(nameless, 0), s("profile"), s(""), s("(unnamed)"))),
            "<select id=\"profile\" name=\"profile\" class=\"cselectText\">\r\n"
            "<option value=\"" + std::to_string(named) + "\">Desk</option>\r\n"
            "<option value=\"" + std::to_string(nameless) + "\" selected>(unnamed)</option>\r\n</select>");
  // Now the fourth argument is given and becomes a first option with an empty value. The nameless
  // list is no longer the held one and is not offered.
  EXPECT_EQ(text(html_button_list_select(str(domain, 0), str(named, 0), s("p"), s("-"), s("?"))),
            "<select id=\"p\" name=\"p\" class=\"cselectText\">\r\n<option value=\"\">-</option>\r\n"
            "<option value=\"" + std::to_string(named) + "\" selected>Desk</option>\r\n</select>");
  (void)add("300", "hunts");
  // Missing names still leave their quoted empty fields, so the number of columns stays the same.
  EXPECT_EQ(run("list_users dom_userlist.csv hunts x hunts"), "300;;hunts;\"\";\"\"\r\n");
}

TEST_F(option_lists, access_list_rows_by_prefix_length) {
  struct {
    // The /32 entry is stored before the /8 entry of the same address, so the order checked below
    // cannot come from the order of insertion.
    char const *adr, *mask, *type, *reason;
  } const rows[] = {{"10.0.0.0", "32", "false", "<flood>"}, {"10.0.0.0", "8", "true", ""},
                    {"192.168.1.0", "24", "false", ""}};
  for (auto const& r : rows) {
    int a = accesslist.new_row(true);
    accesslist.set(a, "adr", r.adr);
    accesslist.set(a, "mask", r.mask);
    accesslist.set(a, "type", r.type);
    accesslist.set(a, "reason", r.reason, true);
  }
  std::string out = text(html_access_list(s("reg_access.htm"), s("en")));
  size_t p8 = out.find("10.0.0.0/8"), p24 = out.find("/24"), p32 = out.find("/32");
  // npos is the largest value, so a missing /32 would pass the comparison below and has to be
  // ruled out here. A missing /8 or /24 makes one of the comparisons fail by itself.
  ASSERT_NE(p32, std::string::npos) << out;
  EXPECT_LT(p8, p24);
  EXPECT_LT(p24, p32);
  // Searching backwards from position 0 finds the text only at the very start, so this checks that
  // the output begins with the /8 row.
  EXPECT_EQ(out.rfind("<tr bgcolor=#e6faff><td>10.0.0.0/8</td>", 0), 0u) << out;
  EXPECT_NE(out.find(" (&#60;flood&#62;)"), std::string::npos) << out;
  EXPECT_EQ(out.find("<flood>"), std::string::npos);
}

}  // namespace

namespace {

TEST_F(option_lists, conference_rooms_of_the_named_domain) {
  // list_confrooms gets its HTML through this global function pointer, so the test has to connect
  // it first and set it back to null at the end.
  conference_select_source = conference_rooms_select_html;
  int room = add("800", "conferences");
  conferences.set(row_of(room), "type", "scheduled", true);
  conferences.set(row_of(room), "name", "Board", true);
  session.set_var("d", str(domain, 0));
  // The option value is the room's number 800 and not its account id; the label joins the name and
  // the number.
  EXPECT_EQ(run("list_confrooms d room"),
            "<SELECT id=\"room\" name=\"room\" class=\"cselectText\">\r\n"
            "<OPTION value=\"800\">Board (800)</OPTION>\r\n</SELECT>\r\n");
  session.set_var("d", "");
  // Without a domain not even an empty select element is written.
  EXPECT_EQ(run("list_confrooms d room"), "");
  conference_select_source = nullptr;
}

}  // namespace

namespace {

// The phone dial plans for an account column: the element takes the column part of the
// reference, the account's cell is selected.
TEST_F(option_lists, phone_dial_plans_select_the_accounts_cell) {
  // "world" is the default plan, so the mark on "nanpa" below can only come from the account's own
  // cell.
  load_phone_dial_plans_from(s("<dialplans default=\"world\"><plan name=\"world\"><vendor "
                               "pattern=\"snom\">x</vendor></plan><plan name=\"nanpa\"><vendor "
                               "pattern=\"snom\">y</vendor></plan></dialplans>"));
  int ext = add("201", "extensions");
  extensions.set(row_of(ext), "dial_plan", "nanpa", true);
  session.set_var("id", str(ext, 0));
  EXPECT_EQ(run("list_dialplans extensions:dial_plan"),
            "<SELECT id=\"dial_plan\" name=\"dial_plan\" class=\"cselectText\">"
            "<OPTION value=\"world\">world</OPTION>\r\n"
            "<OPTION value=\"nanpa\" selected>nanpa</OPTION>\r\n</SELECT>");
  // The loaded plans are shared by the whole process, so these two are replaced before other tests
  // run.
  load_phone_dial_plans_from(str());
}

}  // namespace

namespace {

// The bookings of the room being edited, by start, the names escaped; another domain's room
// shows nothing to this domain's administrator.
TEST_F(option_lists, bookings_of_the_edited_room) {
  int room = add("801", "conferences");
  int far = add("802", "conferences", other);
  int chair = add("201", "extensions");
  // The "id" column of a booking holds the account id of its room. The moderator is stored as an
  // account id too, but is shown by number, 201.
  auto book = [&](int in_room, char const* name, char const* start) {
    int b = schedules.new_row(false);
    schedules.set(b, "id", str(in_room, 0));
    schedules.set(b, "name", name);
    schedules.set(b, "start", start);
    schedules.set(b, "end", "1900000000");
    schedules.set(b, "moderator", str(chair, 0), true);
  };
  // Stored before the earlier booking, though it starts 7200 seconds later, so the order in the
  // output must come from the start time.
  book(room, "Late <review>", "1800007200");
  book(room, "Early", "1800000000");
  book(far, "Elsewhere", "1800000000");
  session.set_var("id", str(room, 0));
  std::string out = run("room_bookings");
  // Looking for the whole cell checks the escaped name and its place in the table together.
  size_t early = out.find("<TD>Early</TD>"), late = out.find("<TD>Late &#60;review&#62;</TD>");
  ASSERT_NE(early, std::string::npos) << out;
  ASSERT_NE(late, std::string::npos) << out;
  EXPECT_LT(early, late);
  EXPECT_NE(out.find("<TD>201</TD>"), std::string::npos) << out;
  EXPECT_EQ(out.find("Elsewhere"), std::string::npos) << out;
  // The room exists and has a booking, so the empty answer is due to its domain.
  session.set_var("id", str(far, 0));
  EXPECT_EQ(run("room_bookings"), "");
  session.set_var("id", str(chair, 0));  // not a room
  EXPECT_EQ(run("room_bookings"), "");
  // Empties the table so that these bookings do not reach a later test.
  schedules.clear();
}

}  // namespace
