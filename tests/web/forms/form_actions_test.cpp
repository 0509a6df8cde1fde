// The form action chain: every action at every access level, against rows of the session's
// own domain and of another, with stand-ins for the actions; then the chain's order rules, the
// form token of GET links and the bad input a browser can send.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/file.h"
#include "store/domain_admin.h"
#include "store/schema.h"
#include "store/settings.h"
#include "tests/web/server/web_fixture.h"
#include "web/forms/form_actions.h"
#include "web/server/web_files.h"

using web_test::s;
using web_test::text;

namespace {

// The count is not set back between tests, so a check compares it with the value read just before
// the call.
int stand_in_runs = 0;
// Takes the place of the real actions, so the tests see which one the chain picks and whether it
// runs, without rows being deleted or settings changed.
void stand_in(form_context&) { stand_in_runs++; }

// The fixture builds one row of each kind in the session's domain and one in another. bind() sets
// up who is asking, value_of() picks the row asked for, and outcome() runs the chain once and
// reduces the result to a letter. Tests that need real effects put the real actions back with
// register_form_actions().
class form_actions : public web_test::web_request {
public:
  int other = 0;          // a second domain
  int other_account = 0;  // an extension of it
  struct rows {
    int trunk, adrbook, dial_plan, button_list, call;
  } own{}, foreign{};

  void SetUp() override {
    web_test::web_request::SetUp();
    web_session admin;
    admin.access = web_session::access_admin;
    other = create_domain(admin, "other.example", "");
    ASSERT_NE(other, 0);
    // create_user() is given its domain through the session, so the account of the other domain
    // needs a session of its own that points there.
    web_session creator;
    creator.access = web_session::access_admin;
    creator.set_var("domain", str(other, 0));
    other_account = create_user(creator, {str("dave")}, "extensions");
    ASSERT_NE(other_account, 0);
    own = make_rows(domain);
    foreign = make_rows(other);
    default_archive_name = "default.tar";
    register_form_handlers();
    for (int i = 0; i < form_action_count; i++)
      ASSERT_TRUE(set_form_action(form_action_field(i), stand_in));
  }
  void TearDown() override {
    register_form_actions();
    web_test::web_request::TearDown();
  }

  // The domain is the one column filled in, as that is what makes a row own or foreign to the
  // session.
  static int row_in(table& t, int domain) {
    int row = t.new_row(true);
    t.set(row, "domain", str(domain, 0), true);
    return row;
  }
  rows make_rows(int d) {
    // The values must follow the order of the fields in rows. All five are plain ints, so the
    // compiler would not notice two that are swapped.
    return rows{row_in(trunks, d), row_in(adrbook, d), row_in(dial_plan, d),
                row_in(button_lists, d), row_in(calls, d)};
  }

  // A session of the access level working in the fixture's domain; its account is one of that
  // domain (own) or of the other domain (foreign).
  void bind(int access, bool own_side) {
    std::string id = make_session(access, 0);
    web_session& record = web_sessions[s(id)];
    // The session's domain is the fixture's on both sides. For foreign only the account differs,
    // which is how actions on the session's account, such as editaccount, get their foreign case.
    record.set_var("domain", str(domain, 0));
    int account = own_side ? (access == 1 ? bob : alice) : other_account;
    record.set_var("id", str(account, 0));
    request->bind_session(s(id));
    // The token counts as checked, so a refusal seen through bind() comes from the access level or
    // the row, not from a missing token.
    request->form_token_ok = true;
  }

  // The value an action field is posted with: the row it names, of the own or other domain.
  std::string value_of(std::string const& field, bool own_side) {
    rows const& r = own_side ? own : foreign;
    if (field == "trunkdel" || field == "trunkreg") return std::to_string(r.trunk);
    if (field == "adrbookdel") return std::to_string(r.adrbook);
    if (field == "dialplandel") return std::to_string(r.dial_plan);
    if (field == "bd" || field == "bc") return std::to_string(r.button_list);
    if (field == "delete_call") return std::to_string(r.call);
    // Fields without a row in the fixture get some positive number. For them own and foreign can
    // differ only through the account that bind() chose.
    return "5";
  }

  char outcome(std::string const& field, int access, bool own_side) {
    bind(access, own_side);
    parameter_map fields;
    fields[s(field)] = s(value_of(field, own_side));
    bool answered = false;
    int before = stand_in_runs;
    form_result r = run_form_action(*request, "reg_index.htm", fields, answered);
    // Releases the session so that the next bind() starts without the previous one.
    request->clear_session();
    if (r.outcome == form_ran) {
      EXPECT_EQ(stand_in_runs, before + 1) << field;
      EXPECT_EQ(std::string(form_action_field(r.index)), field);
      return 'r';
    }
    EXPECT_EQ(stand_in_runs, before) << field;
    // A negative index means that no action was chosen. An index without a run means that one was
    // chosen and then refused, which also ends the chain.
    return r.index < 0 ? 'f' : 'x';
  }
};

// Per action: administrator own/other, domain administrator own/other, user own/other;
// r ran, f fell through (no action chosen), x chosen and refused.
TEST_F(form_actions, every_action_at_every_level) {
  struct row {
    char const* field;
    char const* expected;
  };
  // The rows stand in the order of the chain. For example "delete_call" with "rrrxrx": an
  // administrator may delete a call of either domain, a domain administrator or user just one of
  // their own. In "trunkdel" even the administrator is refused the other domain's row, as the
  // session works in the first domain.
  row const table[] = {
      {"save", "rrffff"},          {"adddomain", "rrffff"},     {"savetar", "rrffff"},
      {"savepnp", "rrffff"},       {"loadcore", "rrffff"},      {"savemoh", "rrffff"},
      {"deletemoh", "rrffff"},     {"newmoh", "rrffff"},        {"restart", "rrffff"},
      {"restore", "rrffff"},       {"upload", "rrffff"},        {"dump", "rrffff"},
      {"templates", "rrffff"},     {"editdomainname", "rrffff"}, {"getconfig", "rrffff"},
      {"adddialplan", "rrrrff"},   {"addtrunk", "rrrrff"},      {"setrates", "rrrrff"},
      {"addbutton", "rrrrrr"},     {"addconf", "rrrrrr"},       {"searchadrbook", "rrrrrr"},
      {"addadrbook", "rrrrrr"},    {"loadadrbook", "rrrrrr"},   {"deletetrunk", "rrrrrr"},
      {"editaccount", "rxrxrx"},   {"addacc", "rrrrxx"},        {"editdomain", "rrrrxx"},
      {"savedial", "rrrrrr"},      {"savebutton", "rrrrrr"},    {"editbutton", "rrrrrr"},
      {"addreg", "rxrxrx"},        {"sendim", "rrrrrr"},        {"clearlog", "rrffff"},
      {"clearreg", "rxrxrx"},      {"welcome", "rxrxrx"},       {"checksync", "rxrxrx"},
      {"trunkdel", "rxrxxx"},      {"trunkreg", "rxrxxx"},      {"adrbookdel", "rxrxrx"},
      {"domaindel", "rrffff"},     {"gotodomain", "rrffff"},    {"domainedit", "rrffff"},
      {"dialplanedit", "rrrrff"},  {"dialplandel", "rxrxff"},   {"bd", "rxrxrx"},
      {"send_cdr", "rrrrrr"},      {"midnight_event", "rrffff"}, {"sq", "rrrrrr"},
      {"addaccess", "rrffff"},     {"da", "rrffff"},            {"bc", "rxrxrx"},
      {"msgdel", "rxrxrx"},        {"editmoh", "rrffff"},       {"delete_conf", "rrrrrr"},
      {"sched_conf", "rrrrrr"},    {"load_conf", "rrrrrr"},     {"delete_call", "rrrxrx"},
      {"resetcert", "rrffff"},
  };
  // An action added to the chain without a row here fails at once, before the table could be read
  // past its end.
  ASSERT_EQ(sizeof table / sizeof table[0], size_t(form_action_count));
  for (int i = 0; i < form_action_count; i++) {
    ASSERT_EQ(std::string(table[i].field), form_action_field(i)) << "chain position " << i;
    std::string got;
    // Level 0 is the administrator, 1 the domain administrator and 2 the user, each first with the
    // own and then with the foreign side, which gives the six letters in the table's order.
    for (int access : {0, 1, 2})
      for (bool own_side : {true, false}) got += outcome(table[i].field, access, own_side);
    EXPECT_EQ(got, table[i].expected) << table[i].field;
  }
}

TEST_F(form_actions, only_the_first_passing_field_runs) {
  // A domain administrator's save (administrators only) does not stop the chain.
  bind(1, true);
  parameter_map fields{{"save", "Save"}, {"editdomain", "Save"}};
  bool answered = false;
  form_result r = run_form_action(*request, "dom_index.htm", fields, answered);
  EXPECT_EQ(r.outcome, form_ran);
  EXPECT_STREQ(form_action_field(r.index), "editdomain");
  request->clear_session();

  // An administrator posting both runs the first.
  bind(0, true);
  // The fields are the same as before, but save now passes its level check, and it stands ahead of
  // editdomain in the chain.
  r = run_form_action(*request, "reg_index.htm", fields, answered);
  EXPECT_STREQ(form_action_field(r.index), "save");
  request->clear_session();

  // A user's addacc is chosen and refused; sendim behind it does not run.
  bind(2, true);
  int before = stand_in_runs;
  // A user may run sendim when it is posted alone, so it is the refusal of addacc that keeps it
  // from running here.
  parameter_map user_fields{{"addacc", "Create"}, {"sendim", "Send"}};
  r = run_form_action(*request, "usr_index.htm", user_fields, answered);
  EXPECT_EQ(r.outcome, form_refused);
  EXPECT_STREQ(form_action_field(r.index), "addacc");
  EXPECT_EQ(stand_in_runs, before);
  request->clear_session();
}

TEST_F(form_actions, account_right_follows_setting_137_for_domain_administrators_only) {
  for (char const* value : {"true", "false"}) {
    ASSERT_TRUE(set_setting(setting::ac_dom_admin, value, false));
    std::string got;
    for (int access : {0, 1, 2}) got += outcome("addacc", access, true);
    // The letters are administrator, domain administrator and user. With the setting off just the
    // middle one changes, from r to x.
    EXPECT_EQ(got, std::string(value) == "true" ? "rrx" : "rxx") << value;
  }
}

TEST_F(form_actions, image_buttons_count_by_their_x_coordinate) {
  bind(0, true);
  bool answered = false;
  // A button posted with an empty value does not count as pressed, so no action is chosen.
  parameter_map empty_button{{"upload", ""}};
  EXPECT_EQ(run_form_action(*request, "", empty_button, answered).index, -1);
  // For an image button the browser sends the click position as name.x and name.y and no plain
  // name, so the chain has to find upload from upload.x.
  parameter_map image{{"upload.x", "12"}, {"upload.y", "7"}};
  form_result r = run_form_action(*request, "", image, answered);
  EXPECT_STREQ(form_action_field(r.index), "upload");
  EXPECT_EQ(r.outcome, form_ran);
  request->clear_session();
}

TEST_F(form_actions, a_link_without_the_form_token_changes_nothing) {
  register_form_actions();  // the real gotodomain
  std::string id = make_session(0);
  web_sessions[s(id)].set_var("domain", str(domain, 0));
  std::string cookie = "Cookie: session=" + id + "\r\n";
  std::string target = "/reg_index.htm?gotodomain=" + std::to_string(other);
  std::string answer = exchange(get(target, cookie));
  // The page is answered with 200 with or without the token, so the status proves nothing. The
  // domain kept in the session shows whether the action ran.
  EXPECT_NE(answer.find("200 Ok"), std::string::npos) << answer.substr(0, 200);
  EXPECT_EQ(text(web_sessions[s(id)].var("domain")), std::to_string(domain));
  answer = exchange(get(target + "&form_token=tok0123456789abcdefg", cookie));
  EXPECT_NE(answer.find("200 Ok"), std::string::npos);
  EXPECT_EQ(text(web_sessions[s(id)].var("domain")), std::to_string(other));
}

TEST_F(form_actions, refuses_bad_row_ids) {
  struct row {
    char const* field;
    char const* value;
  };
  // The values are text, negative, zero or a row that does not exist. They are posted as
  // administrator, so the level cannot be the reason for the refusal, and the field must still be
  // chosen rather than passed over.
  row const cases[] = {{"trunkdel", "abc"}, {"trunkdel", "-3"}, {"trunkdel", "0"},
                       {"delete_call", "-1"}, {"da", "x"},      {"domaindel", "-7"},
                       {"bd", "99999"},      {"msgdel", "0"}};
  for (auto const& c : cases) {
    bind(0, true);
    parameter_map fields{{s(c.field), s(c.value)}};
    bool answered = false;
    form_result r = run_form_action(*request, "", fields, answered);
    EXPECT_EQ(r.outcome, form_refused) << c.field << "=" << c.value;
    request->clear_session();
  }
}

TEST_F(form_actions, survives_floods_of_fields) {
  // The real save has to run, as the settings are checked afterwards.
  register_form_actions();
  std::string id = make_session(0);
  std::string body = "form_token=tok0123456789abcdefg";
  for (int i = 0; i < 10000; i++) body += "&f" + std::to_string(i) + "=v";
  body += "&" + std::string(10240, 'n') + "=long";
  // The same post holds a value with a NUL and a good one. The checks below expect the good one
  // stored and pw_user unchanged, so one bad field does not stop the others.
  body += "&save=1&save=2&pw_user=adm%00in&sys_name=flooded&sys_name=twice";
  std::string answer = exchange(post("/reg_index.htm", body, "Cookie: session=" + id + "\r\n"));
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 Ok");
  // Handled: the last of a repeated field counts; the NUL value is refused.
  EXPECT_EQ(text(get_setting(setting::sys_name)), "twice");
  EXPECT_EQ(text(get_setting(setting::pw_user)), "admin");
}

}  // namespace

namespace {

TEST_F(form_actions, alias_deletion_needs_the_token_the_right_and_the_session_domain) {
  // The command writes no text of its own, so the page shows "[]" whether or not an alias was
  // deleted. That proves the page was processed, and the table tells the rest.
  ASSERT_TRUE(write_file("[{ssi delete_user_alias}]", web_file_directory + "alias.htm"));
  web_session creator;
  creator.access = web_session::access_admin;
  creator.set_var("domain", str(domain, 0));
  creator.set_var("id", str(alice, 0));
  // Gives the domain the further names 301 and 302. The alias of 301 is the one the cases try to
  // delete.
  ASSERT_NE(create_user(creator, {str("alice"), str("301"), str("302")}, "extensions"), 0);
  int own_alias = user_alias.find_pair("name", "301", "domain", str(domain, 0));
  int foreign_alias = users.get(other_account, "alias").to_int();
  ASSERT_NE(own_alias, 0);
  ASSERT_NE(foreign_alias, 0);
  struct {
    int access;
    int alias;
    bool token;
    char const* ac_dom_admin;
    bool deleted;
  } const cases[] = {
      {0, foreign_alias, true, "true", false},  // another domain's alias
      {0, own_alias, false, "true", false},     // a link without the token
      {1, own_alias, true, "false", false},     // no account right
      {1, own_alias, true, "true", true},
  };
  for (auto const& c : cases) {
    ASSERT_TRUE(set_setting(setting::ac_dom_admin, c.ac_dom_admin, false));
    std::string id = make_session(c.access, c.access == 1 ? bob : 0);
    web_sessions[s(id)].set_var("domain", str(domain, 0));
    std::string target = "/alias.htm?delalias=" + std::to_string(c.alias);
    if (c.token) target += "&form_token=tok0123456789abcdefg";
    std::string answer = exchange(get(target, "Cookie: session=" + id + "\r\n"));
    EXPECT_NE(answer.find("[]"), std::string::npos) << answer.substr(0, 300);
    EXPECT_EQ(!user_alias.has_row(c.alias), c.deleted) << c.access << " " << c.alias;
    // The request's delalias must not stay behind in the session, even when the deletion was
    // refused.
    EXPECT_EQ(web_sessions[s(id)].vars.count(str("delalias")), 0u);
  }
}

}  // namespace
