// The trunk, rate, dial plan, domain and music-on-hold actions through the form chain, with
// sessions of the fixture's domain: what they change, and the requests they must refuse (rows
// of another domain, bad limits and rates) without changing anything.
#include "web/forms/admin_actions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "apps/extcall/trunk_rates.h"
#include "store/domain_names.h"
#include "store/trunk_rows.h"
#include "store/schema.h"
#include "tests/web/server/web_fixture.h"
#include "web/forms/form_actions.h"
#include "web/forms/trunk_forms.h"

using web_test::s;
using web_test::text;

namespace {

// Runs form posts straight through run_form_action, without an HTTP exchange, and checks the
// tables and the session variables afterwards. There are two domains with one trunk each, so every
// test can try its action on a row that its session must not touch.
class admin_actions : public web_test::web_request {
public:
  int other = 0, trunk = 0, foreign_trunk = 0;
  // Points into web_sessions and is replaced by each bind, so variables set before a bind are not
  // seen after it.
  web_session* session = nullptr;

  // The base set-up comes first because the rest builds on its store and request, and bind comes
  // last so that each test starts as administrator of the first domain.
  void SetUp() override {
    web_test::web_request::SetUp();
    web_session admin;
    admin.access = web_session::access_admin;
    other = create_domain(admin, "other.example", "");
    ASSERT_NE(other, 0);
    register_form_handlers();
    trunk = trunk_in(domain, "provider");
    foreign_trunk = trunk_in(other, "theirs");
    // Gives the other domain's trunk a password, so that a test can see whether the form would
    // show it.
    trunks.set(foreign_trunk, "reg_pass", "secret", true);
    bind(web_session::access_domain_admin);
  }

  // Writes the trunk into the table directly, past the checks of the form, so it can belong to a
  // domain the session has no right to.
  static int trunk_in(int d, char const* name) {
    int row = trunks.new_row(false);
    trunks.set(row, "domain", id_text(d));
    trunks.set(row, "type", "register");
    trunks.set(row, "name", name, true);
    return row;
  }

  // Replaces the request's session by a new one with the given access, working in the first
  // domain. A test that needs another domain, or none, sets the variable after this call.
  void bind(int access) {
    request->clear_session();
    std::string id = make_session(access, 0);
    session = &web_sessions[s(id)];
    session->set_var("domain", id_text(domain));
    request->bind_session(s(id));
    // The posts below carry no form_token field; this flag takes the place of the token check.
    request->form_token_ok = true;
  }

  // The outcome tells only whether an action ran. form_ran also comes back when the action turned
  // the change down, so the tests read the tables or an error variable such as trunk_error as
  // well; form_refused means the request was not carried out.
  form_outcome post(parameter_map fields) {
    bool answered = false;
    return run_form_action(*request, "dom_trunks.htm", fields, answered).outcome;
  }
};

TEST_F(admin_actions, trunk_from_a_providers_usual_data) {
  ASSERT_EQ(post({{"addtrunk", "Save"}, {"name", "carrier"}, {"type", "register"},
                  {"reg_registrar", "sip.carrier.example"}, {"reg_user", "4930123"},
                  {"pass1", "pw"}, {"pass2", "pw"}, {"outbound_proxy", "127.0.0.1:5099"},
                  {"reg_global", "true"}}),
            form_ran);
  // No trunk id was posted, so the save makes a new row. The form's names differ from the columns:
  // reg_user is stored as reg_account, and the pair pass1 and pass2 as reg_pass.
  int row = trunks.find_pair("domain", id_text(domain), "name", "carrier");
  ASSERT_NE(row, 0);
  EXPECT_EQ(text(trunks.get(row, "reg_account")), "4930123");
  EXPECT_EQ(text(trunks.get(row, "reg_pass")), "pw");
  // Only an administrator makes a trunk global.
  EXPECT_EQ(text(trunks.get(row, "global")), "");
  // The session now has the new trunk as the chosen one and holds its values for the next view of
  // the form.
  EXPECT_EQ(text(session->var("trunk")), std::to_string(row));
  EXPECT_EQ(text(session->var("reg_registrar")), "sip.carrier.example");
}

TEST_F(admin_actions, trunk_of_another_domain_is_neither_changed_nor_shown) {
  EXPECT_EQ(post({{"addtrunk", "Save"}, {"trunk", id_text(foreign_trunk)}, {"name", "mine"}}),
            form_ran);
  EXPECT_EQ(text(trunks.get(foreign_trunk, "domain")), std::to_string(other));
  EXPECT_EQ(text(trunks.get(foreign_trunk, "name")), "theirs");
  EXPECT_EQ(text(session->var("trunk_error")), "other_domain");
  // Loading by id must not go round the check of the save: the id is kept as the chosen trunk, but
  // the name and the password stay empty.
  load_trunk_form_values(*session, id_text(foreign_trunk));
  EXPECT_EQ(text(session->var("reg_pass")), "");
  EXPECT_EQ(text(session->var("name")), "");
  EXPECT_EQ(text(session->var("trunk")), std::to_string(foreign_trunk));
}

// An administrator who has chosen no domain would make a trunk that no domain shows.
TEST_F(admin_actions, trunk_needs_the_session_to_work_in_a_domain) {
  session->set_var("domain", str());
  // The row count is compared because a trunk without a domain could not be found by a search on
  // domain and name.
  int before = trunks.size();
  EXPECT_EQ(post({{"addtrunk", "Save"}, {"name", "orphan"}, {"type", "gateway"}}), form_ran);
  EXPECT_EQ(trunks.size(), before);
  EXPECT_EQ(text(session->var("trunk_error")), "no_domain");
}

TEST_F(admin_actions, deleting_a_trunk_removes_its_lines_and_routes) {
  int plan = dial_plan.new_row(false);
  dial_plan.set(plan, "domain", id_text(domain), true);
  int route = dial_plan_entry.new_row(false);
  dial_plan_entry.set(route, "id", id_text(plan));
  dial_plan_entry.set(route, "trunk", id_text(trunk), true);
  // A route whose trunk is "+" names no trunk row, so it has to outlive the deletion although it
  // is in the same dial plan.
  int keep = dial_plan_entry.new_row(false);
  dial_plan_entry.set(keep, "id", id_text(plan));
  dial_plan_entry.set(keep, "trunk", "+", true);
  // Two names make two lines. Each line also has an account of the type colines, which is why the
  // users table is checked after the deletion.
  set_trunk_co_lines(trunk, s("line1 line2:o"), str());
  ASSERT_EQ(colines.count("trunk", id_text(trunk)), 2);
  import_trunk_rates(trunk, s("All,*,0.10\n"));
  // A session of another domain gets nothing deleted, by button or by link.
  session->set_var("domain", id_text(other));
  // The button's action runs and changes nothing, while the link is refused outright; in both
  // cases the trunk has to be there still.
  EXPECT_EQ(post({{"deletetrunk", "Delete"}, {"trunk", id_text(trunk)}}), form_ran);
  EXPECT_EQ(post({{"trunkdel", id_text(trunk)}}), form_refused);
  EXPECT_TRUE(trunks.has_row(trunk));
  session->set_var("domain", id_text(domain));
  // Makes the trunk the chosen one, so that the last check can see the deletion clear it from the
  // session.
  session->set_var("trunk", id_text(trunk));
  EXPECT_EQ(post({{"deletetrunk", "Delete"}, {"trunk", id_text(trunk)}}), form_ran);
  EXPECT_FALSE(trunks.has_row(trunk));
  EXPECT_EQ(colines.count("trunk", id_text(trunk)), 0);
  EXPECT_EQ(users.count("type", "colines"), 0);
  EXPECT_FALSE(dial_plan_entry.has_row(route));
  EXPECT_TRUE(dial_plan_entry.has_row(keep));
  EXPECT_FALSE(trunk_has_rates(trunk));
  EXPECT_EQ(text(session->var("trunk")), "");
}

// The action is reached even with a plain user's session, hence form_ran; the right is checked
// inside it, and only the remaining row shows that.
TEST_F(admin_actions, deletetrunk_needs_the_trunk_right) {
  bind(web_session::access_user);
  EXPECT_EQ(post({{"deletetrunk", "Delete"}, {"trunk", id_text(trunk)}}), form_ran);
  EXPECT_TRUE(trunks.has_row(trunk));
}

// Names with commas and quotes as python3's csv module writes them come back equal.
TEST_F(admin_actions, rates_from_python_csv_read_back_equal) {
  if (!test_support::have_program("python3")) GTEST_SKIP() << "no python3";
  // The rows cover a comma and quotes in a name, the prefix *, and empty period and upfront
  // fields, the cases where two CSV writers could differ.
  std::string rows = "[['Germany, mobile', '+4915', '0.19', '60', '0.05'],"
                     " ['Say \\\"hello\\\"', '49', '0.02', '', ''], ['Rest', '*', '1.5', '', '']]";
  // The reader fills short rows up to five fields, because the export leaves out empty fields at
  // the end of a line: "Rest,*,1.5" is read as three fields and must equal the row with two empty
  // ones.
  test_support::write_file("rates.py",
                           "import csv, sys\n"
                           "rows = " + rows + "\n"
                           "if sys.argv[1] == 'write':\n"
                           "    csv.writer(sys.stdout).writerows(rows)\n"
                           "else:\n"
                           "    back = [r + [''] * (5 - len(r)) for r in csv.reader(open(sys.argv[2], newline=''))]\n"
                           "    print(back == rows)\n");
  std::string written;
  ASSERT_EQ(test_support::run_command("python3 rates.py write", &written), 0) << written;
  EXPECT_NE(written.find("\"Germany, mobile\""), std::string::npos) << written;
  EXPECT_EQ(post({{"setrates", "Save"}, {"trunk", id_text(trunk)}, {"rates", s(written)}}),
            form_ran);
  EXPECT_EQ(text(session->var("rates_error")), "");
  // The text goes from python through the form into the table, and from the table back to python,
  // so a mistake in either the import or the export shows.
  std::string exported = text(trunk_rates_text(trunk));
  test_support::write_file("exported.csv", exported);
  std::string read;
  ASSERT_EQ(test_support::run_command("python3 rates.py read exported.csv", &read), 0) << read;
  EXPECT_EQ(read, "True\n") << exported;
}

TEST_F(admin_actions, typed_rates_lose_the_blanks_around_their_numbers) {
  EXPECT_EQ(post({{"setrates", "Save"}, {"trunk", id_text(trunk)},
                  {"rates", "Germany, 49, 0.10\r\n\r\nMobile , +4915 , 0.19 , 60\r\n"}}),
            form_ran);
  // The prefix, price and period are trimmed, but the name is text and keeps its blank, as in
  // "Mobile ,". The empty line is dropped, and the export ends its lines with CR LF.
  EXPECT_EQ(text(trunk_rates_text(trunk)), "Germany,49,0.10\r\nMobile ,+4915,0.19,60\r\n");
  // A number finds its rate by prefix: 49301234 begins with 49, and +4915123 with +4915. Had a
  // blank stayed in front of the prefix, neither would match.
  EXPECT_NE(find_rate(trunk, s("49301234")), 0);
  EXPECT_NE(find_rate(trunk, s("+4915123")), 0);
}

TEST_F(admin_actions, refuses_bad_rates_whole) {
  import_trunk_rates(trunk, s("Old,49,0.10\n"));
  std::string before = text(trunk_rates_text(trunk));
  struct row {
    char const* rates;
    char const* error;
    int line;
  } const cases[] = {
      {"A,49,0.1\nB,48,-0.2\n", "bad_price", 2}, {"A,49,abc\n", "bad_price", 1},
      {"A,49,1.2.3\n", "bad_price", 1},          {"A,4x9,0.1\n", "bad_prefix", 1},
      {"A,49,0.1,-60\n", "bad_period", 1},        {"A,49,0.1,60,-1\n", "bad_upfront", 1},
      {"A,49,0.1,60,1,extra\n", "extra_field", 1}, {"name,prefix,price\n", "bad_prefix", 1},
  };
  for (auto const& c : cases) {
    // The trunk already has a rate, so a refusal that emptied the list first would show as well.
    EXPECT_EQ(post({{"setrates", "Save"}, {"trunk", id_text(trunk)}, {"rates", c.rates}}),
              form_ran);
    EXPECT_EQ(text(session->var("rates_error")), c.error) << c.rates;
    EXPECT_EQ(text(session->var("rates_line")), std::to_string(c.line)) << c.rates;
    EXPECT_EQ(text(trunk_rates_text(trunk)), before) << c.rates;
  }
  // Another domain's trunk keeps its rates, whatever the text.
  import_trunk_rates(foreign_trunk, s("Theirs,1,0.5\n"));
  EXPECT_EQ(post({{"setrates", "Save"}, {"trunk", id_text(foreign_trunk)}, {"rates", ""}}),
            form_ran);
  EXPECT_TRUE(trunk_has_rates(foreign_trunk));
  EXPECT_EQ(text(session->var("rates_error")), "other_domain");
}

TEST_F(admin_actions, dial_plan_create_choose_delete) {
  EXPECT_EQ(post({{"adddialplan", "Create"}, {"name", "outbound"}}), form_ran);
  int plan = dial_plan.find_pair("domain", id_text(domain), "name", "outbound");
  ASSERT_NE(plan, 0);
  int theirs = dial_plan.new_row(false);
  dial_plan.set(theirs, "domain", id_text(other), true);
  // Choosing another domain's plan counts as run, but the session does not take it over; deleting
  // it by link is refused.
  EXPECT_EQ(post({{"dialplanedit", id_text(theirs)}}), form_ran);
  EXPECT_NE(text(session->var("dialplan")), std::to_string(theirs));
  EXPECT_EQ(post({{"dialplanedit", id_text(plan)}}), form_ran);
  EXPECT_EQ(text(session->var("dialplan")), std::to_string(plan));
  EXPECT_EQ(post({{"dialplandel", id_text(theirs)}}), form_refused);
  EXPECT_TRUE(dial_plan.has_row(theirs));
  EXPECT_EQ(post({{"dialplandel", id_text(plan)}}), form_ran);
  EXPECT_FALSE(dial_plan.has_row(plan));
  // A user may not save rules, though the chain lets the action be chosen.
  int mine = dial_plan.new_row(false);
  dial_plan.set(mine, "domain", id_text(domain), true);
  bind(web_session::access_user);
  session->set_var("dialplan", id_text(mine));
  // The outcome is form_ran here too, so only the missing entries show that the rule was not
  // saved.
  EXPECT_EQ(post({{"savedial", "Save"}, {"dialplan", id_text(mine)}, {"dpz0", "0"},
                  {"dpa0", "1"}, {"dpb0", "+"}, {"dpc0", "1"}}),
            form_ran);
  EXPECT_EQ(dial_plan_entry.count("id", id_text(mine)), 0);
}

TEST_F(admin_actions, domain_create_rename_limits) {
  bind(web_session::access_admin);
  // The domain "0" asks the save to make a new domain; with a real id the same action changes that
  // domain, as the rename below does.
  session->set_var("domain", "0");
  EXPECT_EQ(post({{"editdomainname", "Save"}, {"primary_name", "new.example"},
                  {"alias_name", "alias.example"}, {"max_calls", "4"}, {"credit", "12.50"}}),
            form_ran);
  int created = find_domain("new.example");
  ASSERT_NE(created, 0);
  ASSERT_NE(created, domain);
  EXPECT_EQ(text(domains.get(created, "max_calls")), "4");
  EXPECT_EQ(text(domains.get(created, "credit")), "12.50");
  // A bad limit refuses the whole request: no domain is made.
  session->set_var("domain", "0");
  EXPECT_EQ(post({{"editdomainname", "Save"}, {"primary_name", "bad.example"},
                  {"max_regs", "-1"}}),
            form_ran);
  EXPECT_EQ(text(session->var("domain_error")), "bad_limit");
  // Domain names are looked up in the alias table, so no entry there means that the name was not
  // taken by a half-made domain.
  EXPECT_EQ(domain_alias.find("name", "bad.example"), 0);
  // Rename, with the posted empty credit cleared.
  session->set_var("domain", id_text(created));
  // A field posted empty clears its column and a field left out keeps it: credit goes from 12.50
  // to empty, while max_calls stays 4.
  EXPECT_EQ(post({{"editdomainname", "Save"}, {"primary_name", "renamed.example"},
                  {"alias_name", "alias.example"}, {"credit", ""}}),
            form_ran);
  EXPECT_EQ(text(domains.get(created, "name")), "renamed.example");
  EXPECT_EQ(text(domains.get(created, "credit")), "");
  EXPECT_EQ(text(domains.get(created, "max_calls")), "4");
}

TEST_F(admin_actions, domain_settings_leave_limits_and_credit_alone) {
  domains.set(domain, "max_calls", "3");
  domains.set(domain, "credit", "5", true);
  str country = domains.get(domain, "country_code");
  // A field may carry the prefix "x:" before its column name, as x:email_cdr does, so the limits
  // are tried in both spellings. An unknown column does not stop the rest from being saved.
  EXPECT_EQ(post({{"editdomain", "Save"}, {"max_calls", "99"}, {"x:max_calls", "98"},
                  {"credit", "1000"}, {"name", "hijack"}, {"x:email_cdr", "cdr@pbx.example"},
                  {"nosuchcolumn", "1"}, {"country_code", country}}),
            form_ran);
  EXPECT_EQ(text(domains.get(domain, "max_calls")), "3");
  EXPECT_EQ(text(domains.get(domain, "credit")), "5");
  EXPECT_EQ(text(domains.get(domain, "name")), "localhost");
  EXPECT_EQ(text(domains.get(domain, "email_cdr")), "cdr@pbx.example");
  // A user may not change them at all.
  bind(web_session::access_user);
  // Unlike the actions above that run without effect, this one is refused before it runs.
  EXPECT_EQ(post({{"editdomain", "Save"}, {"email_cdr", "user@x"}}), form_refused);
  EXPECT_EQ(text(domains.get(domain, "email_cdr")), "cdr@pbx.example");
}

// The settings page posts every field at once: one hostile value refuses the whole form and
// nothing of it is stored; blanks around a value are dropped, a password keeps them.
TEST_F(admin_actions, domain_settings_refuse_hostile_values_whole) {
  domains.set(domain, "display", "Head office", true);
  domains.set(domain, "area_code", "30", true);
  // Each case is posted along with a valid area_code of 40. That the column still holds 30
  // afterwards shows that the good field is not stored when its neighbour is bad.
  struct hostile_case {
    char const* field;
    std::string value;
  } const cases[] = {
      {"display", "Head\r\nBcc: victim@example"},
      {"email_from", "pbx@example\n"},
      {"x:email_cdr", std::string("a\0b", 3)},
      {"tz", "Europe/Berlin\x7f"},
      {"display", std::string(1001, 'x')},
  };
  for (auto const& one : cases) {
    EXPECT_EQ(post({{"editdomain", "Save"}, {"area_code", "40"}, {s(one.field), s(one.value)}}),
              form_ran)
        << one.field;
    EXPECT_EQ(text(domains.get(domain, "display")), "Head office") << one.field;
    EXPECT_EQ(text(domains.get(domain, "area_code")), "30") << one.field;
    EXPECT_EQ(text(session->var("domain_error")), "bad_value") << one.field;
  }
  // Markup and quotes are ordinary text here and are stored as typed; only line breaks, control
  // bytes and too long values are refused. The successful save also clears the error of the last
  // refusal.
  EXPECT_EQ(post({{"editdomain", "Save"}, {"display", "  <b>Branch</b> \"x\"  "},
                  {"email_pass", " secret "}}),
            form_ran);
  EXPECT_EQ(text(domains.get(domain, "display")), "<b>Branch</b> \"x\"");
  EXPECT_EQ(text(domains.get(domain, "email_pass")), " secret ");
  EXPECT_EQ(text(session->var("domain_error")), "");
  EXPECT_EQ(text(session->var("domain_saved")), "true");
  // The longest value allowed: 1000 characters are stored, and 1001 were refused above.
  EXPECT_EQ(post({{"editdomain", "Save"}, {"display", s(std::string(1000, 'y'))}}), form_ran);
  EXPECT_EQ(domains.get(domain, "display").length(), 1000);
}

TEST_F(admin_actions, star_codes_hold_only_what_a_phone_dials) {
  domains.set(domain, "code_park", "*85", true);
  // A character no phone has, a blank inside the code, letters, and a code of 35 characters, which
  // is too long. The valid display in the same post does not save the request.
  for (char const* bad : {"*8<5", "*85 1", "park", "*1234567890123456789012345678901234"}) {
    EXPECT_EQ(post({{"editdomain", "Save"}, {"code_park", bad}, {"display", "x"}}), form_ran) << bad;
    EXPECT_EQ(text(domains.get(domain, "code_park")), "*85") << bad;
    EXPECT_EQ(text(session->var("domain_error")), "bad_code") << bad;
  }
  // Blanks around a code are dropped before the check, so " *86# " is stored as "*86#", and an
  // empty code is accepted as none.
  EXPECT_EQ(post({{"editdomain", "Save"}, {"code_park", " *86# "}, {"code_pickup", ""}}), form_ran);
  EXPECT_EQ(text(domains.get(domain, "code_park")), "*86#");
  EXPECT_EQ(text(domains.get(domain, "code_pickup")), "");
}

TEST_F(admin_actions, switch_to_load_and_delete_aliases) {
  bind(web_session::access_admin);
  web_session admin;
  admin.access = web_session::access_admin;
  int multi = create_domain(admin, "b.example", "a.example c.example");
  ASSERT_NE(multi, 0);
  // The switch takes any name of the domain, here an alias, or the domain's row id.
  EXPECT_EQ(post({{"gotodomain", "c.example"}}), form_ran);
  EXPECT_EQ(text(session->var("domain")), std::to_string(multi));
  EXPECT_EQ(post({{"gotodomain", id_text(domain)}}), form_ran);
  EXPECT_EQ(text(session->var("domain")), std::to_string(domain));
  // The edit and delete links carry the row id of an alias, not that of the domain. The edit then
  // puts the owning domain into the session, with its primary name and the list of its aliases.
  int alias = domain_alias.find("name", "a.example");
  EXPECT_EQ(post({{"domainedit", id_text(alias)}}), form_ran);
  EXPECT_EQ(text(session->var("domain")), std::to_string(multi));
  EXPECT_EQ(text(session->var("primary_name")), "b.example");
  EXPECT_EQ(text(session->var("alias_name")), "a.example c.example");
  // Only the one name goes; the domain stays, as it still has its other names.
  EXPECT_EQ(post({{"domaindel", id_text(alias)}}), form_ran);
  EXPECT_EQ(domain_alias.find("name", "a.example"), 0);
  EXPECT_TRUE(domains.has_row(multi));
  // A name is no alias row id: nothing is deleted.
  EXPECT_EQ(post({{"domaindel", "c.example"}}), form_refused);
  EXPECT_NE(domain_alias.find("name", "c.example"), 0);
}

// The spooled mails that name the address.
int spooled_to(std::string const& address) {
  int found = 0;
  std::error_code error;
  for (auto const& e : std::filesystem::directory_iterator("spool", error))
    if (test_support::read_file(e.path().string()).find(address) != std::string::npos) found++;
  return found;
}

TEST_F(admin_actions, call_report_goes_to_the_domain_address) {
  domains.set(domain, "email_from", "pbx@pbx.example", true);
  // Without an address to send to, the action still runs but leaves no mail, so the 1 counted
  // below comes from the second post alone.
  EXPECT_EQ(post({{"send_cdr", "1"}}), form_ran);
  EXPECT_EQ(spooled_to("report@pbx.example"), 0);
  domains.set(domain, "email_cdr", "report@pbx.example", true);
  EXPECT_EQ(post({{"send_cdr", "1"}}), form_ran);
  EXPECT_EQ(spooled_to("report@pbx.example"), 1);
}

TEST_F(admin_actions, music_on_hold_sources) {
  bind(web_session::access_admin);
  // An empty moh makes a new source. The string column is built from the type and the trimmed file
  // text, " 40000 \r\n" giving "rtp:40000", while the file column keeps what was typed.
  EXPECT_EQ(post({{"savemoh", "Save"}, {"moh", ""}, {"name", "radio"}, {"type", "rtp"},
                  {"file", " 40000 \r\n"}}),
            form_ran);
  int row = mohs.find("name", "radio");
  ASSERT_NE(row, 0);
  EXPECT_EQ(text(mohs.get(row, "string")), "rtp:40000");
  EXPECT_EQ(text(mohs.get(row, "file")), " 40000 \r\n");
  EXPECT_EQ(text(session->var("moh_id")), std::to_string(row));
  // For wavein the file is not part of the string, so the port of the earlier type must not remain
  // in it.
  EXPECT_EQ(post({{"savemoh", "Save"}, {"moh", id_text(row)}, {"name", "radio"},
                  {"type", "wavein"}, {"file", "x.wav"}}),
            form_ran);
  EXPECT_EQ(text(mohs.get(row, "string")), "wavein");
  // A row id that does not exist must not be created by the save, although the action runs.
  EXPECT_EQ(post({{"savemoh", "Save"}, {"moh", "777"}, {"name", "n"}, {"type", "rtp"}}),
            form_ran);
  EXPECT_FALSE(mohs.has_row(777));
  EXPECT_EQ(post({{"editmoh", id_text(row)}}), form_ran);
  EXPECT_EQ(text(session->var("moh_type")), "wavein");
  EXPECT_EQ(post({{"deletemoh", "Delete"}, {"moh", id_text(row)}}), form_ran);
  EXPECT_FALSE(mohs.has_row(row));
  // The deletion also empties the form's values in the session, or the page would go on showing
  // the deleted source.
  EXPECT_EQ(text(session->var("moh_name")), "");
}

}  // namespace
