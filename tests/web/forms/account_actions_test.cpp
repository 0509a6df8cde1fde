// The account edit and creation actions: what each access level may do through the form chain,
// the hint fields, and the fields a page could forge to reach other rows, tables and files.
#include "web/forms/account_actions.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/setting_values.h"
#include "store/service_hooks.h"
#include "store/settings.h"
#include "store/extension_settings.h"
#include "tests/web/forms/accounts_fixture.h"
#include "tests/web/server/web_fixture.h"

using accounts_test::s;
using accounts_test::text;

namespace {

// Counts the calls of the push hook. It sits at file level because the hook is a plain function
// with no fixture to reach; SetUp zeroes it, so no test sees the count of an earlier one.
int pushes = 0;
void count_push(int) { pushes++; }

// Gives every test three accounts: ext (201) and hunt (300) in the session's domain and foreign
// (401) in another one. edit_account gets no account argument; it takes the account from the
// session variable "id", which SetUp points at ext and some tests point elsewhere.
class account_actions : public accounts_test::accounts {
public:
  int ext = 0, hunt = 0, foreign = 0;
  parameter_map fields;

  void SetUp() override {
    accounts::SetUp();
    ext = add("201", "extensions");
    hunt = add("300", "hunts");
    foreign = add("401", "extensions", other);
    // A known starting password lets a refused change (still "old") be told from a cleared one
    // (empty).
    set_extension_value(ext, "password", "old");
    session.set_var("id", str(ext, 0));
    pushes = 0;
    // Installed after the accounts and the first password are in place, so nothing done during
    // set-up can be counted as a push.
    registration_password_pusher = count_push;
  }
  void TearDown() override {
    // The hook is a global that outlives the fixture, so it is taken out again before the next
    // test runs.
    registration_password_pusher = nullptr;
  }
  // Replaces the whole form, so no field of an earlier post leaks into the next one. A name given
  // twice keeps its last value.
  void post(std::initializer_list<std::pair<char const*, char const*>> list) {
    fields.clear();
    for (auto const& [k, v] : list) fields[str(k)] = str(v);
  }
  std::string ext_value(char const* column) { return text(extension_value(ext, str(column))); }
};

// A hint reads "column:field:field", and the column is written only when both fields hold the same
// text. The cases build on each other: the pair "a" and "b" disagrees, so the "new-pw" stored by
// the case before it must still be there.
TEST_F(account_actions, password_hints_set_a_pair_that_agrees) {
  struct {
    char const *first, *second, *expected;
    // Hook calls expected from this one case. Two empty fields count as agreeing, so they clear
    // the password and still push once, while a pair that differs pushes nothing.
    int pushed;
  } const cases[] = {{"new-pw", "new-pw", "new-pw", 1}, {"a", "b", "new-pw", 0}, {"", "", "", 1}};
  for (auto const& c : cases) {
    pushes = 0;
    post({{"password_hint", "password:p1:p2"}, {"p1", c.first}, {"p2", c.second}});
    edit_account(session, fields);
    EXPECT_EQ(ext_value("password"), c.expected) << c.first << c.second;
    EXPECT_EQ(pushes, c.pushed);
  }
  // Two hints travel in one post under different field names. Each carries its own column and its
  // own pair of fields, such as mb_pin with a and b.
  post({{"pin_hint", "mb_pin:a:b"}, {"a", "1234"}, {"b", "1234"}, {"webpass_hint", "web_pass:c:d"}});
  edit_account(session, fields);
  EXPECT_EQ(ext_value("mb_pin"), "1234");
  EXPECT_EQ(ext_value("web_pass"), "");  // two empty fields clear it
}

TEST_F(account_actions, check_hint_posts_unchecked_boxes_and_columns_are_written) {
  // Starts as "true" so that the "false" read back can only have come from the hint.
  set_extension_value(ext, "dnd", "true");
  // Browsers send nothing for an unchecked box, so the hint lists them: its first word is the
  // value to store, the rest are the boxes. Here dnd is listed but not posted and becomes "false".
  // The unknown column must not keep first_name from being written.
  post({{"check_hint", "false dnd cfa_busy"}, {"cfa_busy", "true"}, {"first_name", "Ann"},
        {"no_such_column", "x"}});
  edit_account(session, fields);
  EXPECT_EQ(ext_value("dnd"), "false");
  EXPECT_EQ(ext_value("first_name"), "Ann");
}

TEST_F(account_actions, alias_hint_replaces_names_and_refuses_a_taken_one) {
  // The hint names the field that holds the complete list of names, separated by spaces. The list
  // replaces the old one, so 201 has to be repeated to be kept.
  post({{"alias_hint", "names"}, {"names", "201 ann"}});
  edit_account(session, fields);
  EXPECT_EQ(text(user_alias_displays(ext)), "201 ann");
  // One taken name refuses the whole list. Had it been applied in part, "ann" would be gone
  // although 300 was never granted.
  post({{"alias_hint", "names"}, {"names", "201 300"}});  // 300 is the hunt group's
  edit_account(session, fields);
  EXPECT_EQ(text(user_alias_displays(ext)), "201 ann");
  EXPECT_EQ(find_user(domain, s("300")), hunt);
}

// "table:column:variable" used to write any cell of any table: a domain's credit, an account's
// domain, another account's settings.
TEST_F(account_actions, column_references_reach_only_the_own_rows) {
  int plan = dial_plan.new_row(true);
  dial_plan.set(plan, "domain", str(domain, 0), true);
  // A dial plan of the other domain, used after the loop to show that the value is checked as well
  // as the column.
  int foreign_plan = dial_plan.new_row(true);
  dial_plan.set(foreign_plan, "domain", str(other, 0), true);
  // The third part of a field name refers to a session variable holding a row number. These two
  // point at the domain's own row and at the settings row of the foreign account, so the
  // references below would hit real rows if they were followed.
  session.set_var("dom", str(domain, 0));
  session.set_var("row", str(row_of(foreign), 0));
  domains.set(domain, "credit", "5", true);
  struct {
    char const* field;
    std::string value;
    bool written;
    // Reads the cell afresh on each call. The loop calls it before and after the edit, so a
    // refused case is compared with what was really stored, not with an assumed default.
    std::function<std::string()> read;
  } const cases[] = {
      {"domains:credit:dom", "1000", false, [&] { return text(domains.get(domain, "credit")); }},
      {"users:domain", "999", false, [&] { return text(users.get(ext, "domain")); }},
      {"extensions:password:row", "x", false, [&] { return text(extension_value(foreign, str("password"))); }},
      {"extensions:first_name", "Bo", true, [&] { return ext_value("first_name"); }},
      {"users:ani", "+4930111", true, [&] { return text(users.get(ext, "ani")); }},
      {"users:dial_plan", std::to_string(plan), true, [&] { return text(users.get(ext, "dial_plan")); }},
  };
  for (auto const& c : cases) {
    std::string before = c.read();
    std::string value = c.value;
    fields.clear();
    fields[str(c.field)] = s(value);
    edit_account(session, fields);
    EXPECT_EQ(c.read(), c.written ? value : before) << c.field;
  }
  // Must follow the loop, whose last case stored the own domain's plan. The column was writable a
  // moment ago, so only the foreign row number can be the reason for the refusal, and the earlier
  // plan has to survive it.
  fields.clear();
  fields[str("users:dial_plan")] = str(foreign_plan, 0);
  edit_account(session, fields);
  EXPECT_EQ(text(users.get(ext, "dial_plan")), std::to_string(plan));
}

// A user edits the own extension from the settings pages, but may not give it rights, other
// numbers, another dial plan or a greeting file that is not the own; control bytes and
// overlong values are refused at every level.
TEST_F(account_actions, users_change_only_their_own_settings) {
  // The plan belongs to the user's own domain, so its refusal below comes from the access level
  // and not from the domain check.
  int plan = dial_plan.new_row(true);
  dial_plan.set(plan, "domain", str(domain, 0), true);
  set_extension_value(ext, "personal_greetings", "2");
  // Greeting paths carry the account number and the greeting's number: account 5 with greeting 2
  // gives recordings/personal5-2.wav. The second path differs in the account, which is what must
  // get it refused.
  std::string const own_greeting = "recordings/personal" + std::to_string(ext) + "-2.wav";
  std::string const other_greeting = "recordings/personal" + std::to_string(foreign) + "-1.wav";
  // The cases share one account and run in order. A domain administrator sets rec_external to
  // "true" before the user tries "false", so the refusal shows as "true" staying. In the same way
  // the own greeting is stored first, must outlast the two refused paths, and is then cleared by
  // the empty value.
  struct {
    int access;
    char const* field;
    std::string value;
    bool written;
    std::function<std::string()> read;
  } const cases[] = {
      {web_session::access_user, "first_name", "Ann", true, [&] { return ext_value("first_name"); }},
      {web_session::access_user, "cfa", "5551234", true, [&] { return ext_value("cfa"); }},
      {web_session::access_user, "admin", "true", false, [&] { return ext_value("admin"); }},
      {web_session::access_domain_admin, "admin", "true", true, [&] { return ext_value("admin"); }},
      {web_session::access_user, "mailbox_access", "*", false, [&] { return ext_value("mailbox_access"); }},
      {web_session::access_user, "barge", "true", false, [&] { return ext_value("barge"); }},
      {web_session::access_user, "picom", "*", false, [&] { return ext_value("picom"); }},
      {web_session::access_user, "disturb", "*", false, [&] { return ext_value("disturb"); }},
      {web_session::access_user, "lines", "9", false, [&] { return ext_value("lines"); }},
      {web_session::access_domain_admin, "predir", "*", true, [&] { return ext_value("predir"); }},
      {web_session::access_domain_admin, "rec_external", "true", true, [&] { return ext_value("rec_external"); }},
      {web_session::access_user, "rec_external", "false", false, [&] { return ext_value("rec_external"); }},
      {web_session::access_user, "extensions:register_permit", "*", false, [&] { return ext_value("register_permit"); }},
      {web_session::access_user, "users:dial_plan", std::to_string(plan), false, [&] { return text(users.get(ext, "dial_plan")); }},
      {web_session::access_user, "personal", own_greeting, true, [&] { return ext_value("personal"); }},
      {web_session::access_user, "personal", other_greeting, false, [&] { return ext_value("personal"); }},
      {web_session::access_user, "personal", "/etc/passwd", false, [&] { return ext_value("personal"); }},
      {web_session::access_user, "personal", "", true, [&] { return ext_value("personal"); }},
      {web_session::access_user, "display_name", "Bob\r\nVia: x", false, [&] { return ext_value("display_name"); }},
      {web_session::access_domain_admin, "display_name", "Bob\tBob", false, [&] { return ext_value("display_name"); }},
      {web_session::access_user, "display_name", std::string(5000, 'x'), false, [&] { return ext_value("display_name"); }},
      {web_session::access_user, "display_name", "<b>\"Bob\" & 'Al'</b>", true, [&] { return ext_value("display_name"); }},
  };
  for (auto const& c : cases) {
    session.access = c.access;
    // Taken right before the edit because earlier cases may have changed the same column; a
    // refused write must leave exactly this value.
    std::string before = c.read();
    fields.clear();
    fields[str(c.field)] = s(c.value);
    edit_account(session, fields);
    EXPECT_EQ(c.read(), c.written ? c.value : before) << c.field << " at level " << c.access;
  }
  // Whom a user watches and the SIP password are the user's unless the settings say no.
  session.access = web_session::access_user;
  // Each setting is tried on and then off against the column it governs, with the session at user
  // level throughout.
  struct {
    setting which;
    char const* value;
    char const* field;
    bool written;
  } const switched[] = {
      {setting::usr_change_watch, "true", "pacusers", true},
      {setting::usr_change_watch, "false", "pacusers", false},
      {setting::perm_sip_pass, "true", "password", true},
      {setting::perm_sip_pass, "false", "password", false},
  };
  for (auto const& c : switched) {
    set_setting(c.which, str(c.value), false);
    // Appending a letter makes the wanted value differ from the stored one in every round. For
    // pacusers, an empty column becomes "x" with the setting on; with it off, "xx" is refused and
    // "x" stays.
    std::string before = ext_value(c.field), wanted = before + "x";
    fields.clear();
    fields[str(c.field)] = s(wanted);
    edit_account(session, fields);
    EXPECT_EQ(ext_value(c.field), c.written ? wanted : before) << c.field << " " << c.value;
    // The password can also arrive through a hint pair, and the setting has to govern that way in
    // too. The pair contains the setting's value, so "pair-true" left by the first round cannot
    // pass for the "pair-false" of the second.
    if (std::string(c.field) == "password") {
      std::string pair = std::string("pair-") + c.value;
      post({{"password_hint", "password:p1:p2"}, {"p1", pair.c_str()}, {"p2", pair.c_str()}});
      edit_account(session, fields);
      EXPECT_EQ(ext_value("password") == pair, c.written) << c.value;
    }
  }
  // The loop ends with both settings at "false". Turning them on again leaves the names list below
  // to be refused on its own account.
  set_setting(setting::usr_change_watch, str("true"), false);
  set_setting(setting::perm_sip_pass, str("true"), false);
  post({{"alias_hint", "names"}, {"names", "201 boss"}});
  edit_account(session, fields);
  EXPECT_EQ(text(user_alias_displays(ext)), "201");
}

TEST_F(account_actions, upload_prefixes_stay_in_the_recordings_folder) {
  int att = add("500", "attendants");
  session.set_var("id", str(att, 0));
  // Each entry reads "field:column:prefix", and the entries are judged one by one. The first
  // prefix climbs out of the folder, so its column stays empty; the second is still stored. The
  // file name is the prefix plus the account number, so account 9 gets recordings/greet_9.wav.
  post({{"wav_hint", "f1:wavfile:../../etc/x f2:wf1:greet_"}, {"f1", "RIFF1"}, {"f2", "RIFF2"}});
  edit_account(session, fields);
  EXPECT_EQ(text(attendants.get(row_of(att), "wavfile")), "");
  EXPECT_EQ(text(attendants.get(row_of(att), "wf1")), "recordings/greet_" + std::to_string(att) + ".wav");
  EXPECT_EQ(test_support::read_file("recordings/greet_" + std::to_string(att) + ".wav"), "RIFF2");
  EXPECT_FALSE(is_safe_file_prefix(s("a/b")));
  EXPECT_FALSE(is_safe_file_prefix(s("")));
  EXPECT_TRUE(is_safe_file_prefix(s("Name_1-x")));
}

TEST_F(account_actions, another_domains_account_is_not_edited) {
  // Only the account changes here; the session keeps its own domain, and that mismatch is what
  // must stop the edit.
  session.set_var("id", str(foreign, 0));
  post({{"first_name", "Mallory"}});
  edit_account(session, fields);
  EXPECT_EQ(text(extension_value(foreign, str("first_name"))), "");
}

TEST_F(account_actions, creation_table_makes_extensions_with_their_columns) {
  // Fields with the same number form one table row, while the plain "account" field is a separate
  // list. A missing number 2 and an empty number 3 do not end the table, so 210, 211 and 212 are
  // made, which gives the count of 3.
  post({{"type", "extensions"}, {"pnp", "perm"}, {"account1", "210/alice"},
        {"first_name1", "Alice"}, {"last_name1", "Smith"}, {"pass_sip1", "sip-pw"},
        {"pin1", "4321"}, {"account3", ""}, {"account4", "211"}, {"account", "212"}});
  EXPECT_EQ(add_accounts(session, fields), 3);
  int a = find_user(domain, s("210"));
  ASSERT_NE(a, 0);
  // A slash joins several names of one account, so "210/alice" must lead to the same account under
  // both.
  EXPECT_EQ(find_user(domain, s("alice")), a);
  EXPECT_EQ(text(extension_value(a, str("first_name"))), "Alice");
  // The last_name field of the table ends up in the display_name column.
  EXPECT_EQ(text(extension_value(a, str("display_name"))), "Smith");
  EXPECT_EQ(text(extension_value(a, str("password"))), "sip-pw");
  EXPECT_EQ(text(extension_value(a, str("mac"))), "*");
  EXPECT_EQ(users.get(a, "epid").length(), 10);
  EXPECT_NE(find_user(domain, s("211")), 0);
  int listed = find_user(domain, s("212"));
  ASSERT_NE(listed, 0);
  EXPECT_TRUE(users.get(listed, "epid").is_empty());  // the list's accounts get no EPID
  EXPECT_EQ(text(session.var("id")), std::to_string(ext));  // kept, never renamed
  EXPECT_EQ(text(user_alias_displays(ext)), "201");
}

TEST_F(account_actions, creation_takes_only_account_types) {
  int trunks_before = trunks.size();
  // Both trunks and users are real tables, but neither is an account type, so the type field must
  // not open them.
  post({{"type", "trunks"}, {"account", "777"}});
  EXPECT_EQ(add_accounts(session, fields), 0);
  post({{"type", "users"}, {"account", "778"}});
  EXPECT_EQ(add_accounts(session, fields), 0);
  EXPECT_EQ(trunks.size(), trunks_before);
  EXPECT_EQ(find_user(domain, s("777")), 0);
  // Spaces separate accounts and a slash separates the names of one account: 301 is the first, 302
  // with "sales" the second, and the third is dropped without harming the others.
  post({{"type", "hunts"}, {"account", "301 302/sales <b>x"}});
  EXPECT_EQ(add_accounts(session, fields), 2);  // "<b>x" is no valid name
  EXPECT_NE(find_user(domain, s("sales")), 0);
  // With an empty type field the accounts come from the CSV text, where each line brings its own
  // type.
  post({{"type", ""}, {"csv", "type;alias\nconferences;800\n"}});
  (void)add_accounts(session, fields);
  EXPECT_NE(find_user(domain, s("800")), 0);
}

// A name of markup is refused; one of 1 KB is made whole (names have no length limit) and the
// list shows it as text. Either way no account is left half made.
TEST_F(account_actions, long_and_markup_names_make_whole_accounts_or_none) {
  std::string long_name(1024, '7');
  // Comparing the table size shows that the two refused names left no users row behind, which
  // looking them up by name could not show.
  int before = users.size();
  post({{"type", "extensions"}, {"account1", "<script>"}, {"account2", "a\"b"}});
  fields[str("account3")] = s(long_name);
  EXPECT_EQ(add_accounts(session, fields), 1);
  EXPECT_EQ(users.size(), before + 1);
  int made = find_user(domain, s(long_name));
  ASSERT_NE(made, 0);
  // A number other than zero here links the account to its settings row; without it the account
  // would be half made.
  EXPECT_NE(users.get(made, "id").to_int(), 0);
  EXPECT_EQ(users.get(made, "epid").length(), 10);
}

TEST_F(account_actions, a_huge_csv_is_refused_whole) {
  std::string csv = "type;alias\n";
  // Gives 100000 different names, 100000 to 199999, in about 1.3 MB. None of them is a duplicate,
  // so no line would be turned down by itself, and an unchanged table means that not even the
  // first lines were imported.
  for (int i = 0; i < 100000; i++) csv += "hunts;" + std::to_string(100000 + i) + "\n";
  int before = users.size();
  post({{"type", ""}});
  fields[str("csv")] = s(csv);
  (void)add_accounts(session, fields);
  EXPECT_EQ(users.size(), before);
}

// Through the form chain: who may run which action.
class account_actions_chain : public web_test::web_request {
public:
  void SetUp() override {
    web_test::web_request::SetUp();
    // Must run before any run_form_action, which finds the handlers for "editaccount" and "addacc"
    // through this registration.
    register_form_handlers();
  }
};

TEST_F(account_actions_chain, rights_by_access_level) {
  web_session admin;
  admin.access = web_session::access_admin;
  int other = create_domain(admin, "other.example", "");
  struct {
    int access;
    // Chooses the session's domain. The edited account is alice in every case, so with false the
    // edit crosses domains and fails, while creation still works inside the session's own domain.
    bool own_domain;
    // An empty value leaves a domain administrator the right to create accounts and "false" takes
    // it away. The last case shows that the full administrator is not bound by it.
    char const* ac_dom_admin;
    bool edits, creates;
  } const cases[] = {
      {web_session::access_user, true, "", true, false},
      {web_session::access_domain_admin, true, "", true, true},
      {web_session::access_domain_admin, true, "false", true, false},
      {web_session::access_domain_admin, false, "", false, true},  // the account is of another domain
      {web_session::access_admin, true, "false", true, true},
  };
  int n = 0;
  for (auto const& c : cases) {
    set_setting(setting::ac_dom_admin, str(c.ac_dom_admin), false);
    std::string id = make_session(c.access, 0);
    web_session& record = web_sessions[web_test::s(id)];
    record.set_var("domain", str(c.own_domain ? domain : other, 0));
    record.set_var("id", str(alice, 0));
    request->bind_session(web_test::s(id));
    // Sets the form token as already accepted, so the outcome of each case depends on the access
    // rights alone.
    request->form_token_ok = true;
    // The name changes each round (Name0, Name1 and so on) because alice keeps the last one
    // written; a fixed name would make a refused edit look like a success. The account numbers
    // from 700 up serve the same purpose.
    std::string name = "Name" + std::to_string(n);
    parameter_map edit{{str("editaccount"), str("1")}, {str("first_name"), web_test::s(name)}};
    bool answered = false;
    (void)run_form_action(*request, str("dom_ext.htm"), edit, answered);
    EXPECT_EQ(web_test::text(extension_value(alice, str("first_name"))) == name, c.edits) << n;
    std::string account = std::to_string(700 + n);
    parameter_map add{{str("addacc"), str("1")}, {str("type"), str("hunts")},
                      {str("account"), web_test::s(account)}};
    (void)run_form_action(*request, str("dom_addacc.htm"), add, answered);
    // Looks in the domain the session works in, so in the fourth case 703 has to appear in the
    // other domain.
    EXPECT_EQ(find_user(c.own_domain ? domain : other, web_test::s(account)) != 0, c.creates) << n;
    n++;
  }
}

}  // namespace
