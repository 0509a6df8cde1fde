// The list and form-loading commands as a table: what each writes or loads for one small
// domain. A command whose list is not built yet writes nothing; its row here changes when its
// builder arrives.
#include "web/forms/list_commands.h"

#include <gtest/gtest.h>

#include "store/extension_settings.h"
#include "tests/web/forms/accounts_fixture.h"

using accounts_test::s;
using accounts_test::text;

namespace {

// Seeds one small domain with accounts, a dial plan, an address book entry, a trunk, rates and a
// button list, then runs template commands and compares the HTML they return or the session
// variables they fill. SetUp keeps the row ids in members and puts some of them into session
// variables, because the loading commands are given the name of a variable and not an id. The
// tests change the session's access, account or domain, or a stored row, between two runs, so the
// order of the statements inside a test matters.
class list_commands : public accounts_test::accounts {
public:
  // Filled by SetUp. ann and sales are account ids, from which row_of finds the row in the table
  // of the account's type; the others are row ids of their own tables.
  int ann = 0, sales = 0, plan = 0, book = 0, trunk = 0, list = 0;

  void SetUp() override {
    accounts::SetUp();
    // The name list is split at the blank, so this one account gets two aliases. user_list
    // therefore writes two rows for it, one for 201 and one for ann, with the same edit link but
    // different delete links.
    ann = add("201 ann", "extensions");
    sales = add("300", "hunts");
    // The surname is held in display_name: the two values come out joined as "(Ann Lee)" in the
    // user_list rows.
    set_extension_value(ann, "first_name", "Ann");
    set_extension_value(ann, "display_name", "Lee");
    hunts.set(row_of(sales), "display", "Sales", true);
    plan = dial_plan.new_row(true);
    dial_plan.set(plan, "domain", str(domain, 0));
    dial_plan.set(plan, "name", "Local", true);
    dial_plan.set(plan, "global", "true", true);
    // No domain is set on this entry here. The test of load_adrbook has to add it first.
    book = adrbook.new_row(true);
    adrbook.set(book, "first", "Bea", true);
    adrbook.set(book, "name", "Bell", true);
    adrbook.set(book, "number", "+4930123", true);
    // The trunk gets no name, so trunk_list shows a blank and the id in parentheses, and $2 in
    // trunk_link_list becomes empty text.
    trunk = trunks.new_row(true);
    trunks.set(trunk, "domain", str(domain, 0), true);
    // Ties a rate to the trunk, so that load_rates has something to write when it is given this
    // trunk.
    int rate = rates.new_row(false);
    rates.set(rate, "name", "Mobile");
    rates.set(rate, "trunk", str(trunk, 0), true);
    list = button_lists.new_row(true);
    button_lists.set(list, "domain", str(domain, 0), true);
    // The single key of the list. button_show writes it as its second row, with the inputs a1, b1
    // and c1 holding 1, line and 201, after an empty first row numbered 0.
    int key = buttons.new_row(true);
    buttons.set(key, "profile", str(list, 0), true);
    buttons.set(key, "number", "1", true);
    buttons.set(key, "type", "line", true);
    buttons.set(key, "parameter", "201", true);
    // From here on a command argument such as "plan" or "trunk" is looked up in the session, and
    // the id found there picks the row.
    session.set_var("plan", str(plan, 0));
    session.set_var("book", str(book, 0));
    session.set_var("trunk", str(trunk, 0));
    session.set_var("button", str(list, 0));
  }
  std::string id(int n) { return std::to_string(n); }
};

TEST_F(list_commands, every_row_is_a_command_of_the_order) {
  // Pins the size of the command table: adding or removing a list command means changing this
  // number too.
  ASSERT_EQ(list_command_count(), 34);
  for (int i = 0; i < list_command_count(); i++) {
    // Goes from name to index and back. A negative index means the name is unknown, and the ASSERT
    // stops there before the index is used; the comparison after it catches a name that resolves
    // to a different command.
    int index = select_template_command(str(list_command_name(i)));
    ASSERT_GE(index, 0) << list_command_name(i);
    EXPECT_STREQ(template_command_name(index), list_command_name(i));
  }
}

TEST_F(list_commands, each_command_writes_its_list_or_nothing) {
  // The alias is looked up by name alone, so find_user first confirms that "ann" leads to the
  // expected account. If it did not, the id would become 0 and the expected delete link would not
  // match.
  std::string alias_ann = id(find_user(domain, s("ann")) == ann ? user_alias.find(str("name"), str("ann")) : 0);
  std::string alias_201 = id(user_alias.find(str("name"), str("201")));
  std::string alias_300 = id(user_alias.find(str("name"), str("300")));
  // Carries the account id, so both rows of ann share this cell.
  std::string edit = "<td align=center><a href=\"dom_ext.htm?id=" + id(ann) +
                     "\"><img src=\"img/edit_trans.gif\"></a></td>";
  // Carries the alias id instead of the account id, so the link differs between two names of one
  // account.
  auto del = [](std::string const& alias) {
    return "<td align=center><a href=\"dom_accounts.htm?delalias=" + alias +
           "\" onclick=\"return confirm_delete();\"><img src=\"img/delete_trans.gif\"></a></td>";
  };
  std::string key_cells =
      "<td><input name=\"a%d\" value=\"%s\"></td><td><select name=\"b%d\">";
  (void)key_cells;
  // The expected text is a std::string because the ids inside it are known only at run time. The
  // output is compared whole, so an extra row, a changed class or a missing line end fails.
  struct row {
    char const* command;
    std::string expected;
  } const rows[] = {
      {"adrbook_list dom_adr.htm", ""},
      {"padrbook_list usr_adr.htm", ""},
      {"pac_adrbook pac_adr.htm", ""},
      {"dadrbook_list dom_adr.htm", ""},
      {"trunk_list dom_trunk.htm",
       "<tr class=\"dual_row1\"><td class=\"dual_row_left\"> (" + id(trunk) + ")</td><td "
       "class=\"dual_row_left\"></td><td align=center><a href=\"dom_trunk.htm?trunk=" + id(trunk) +
       "\"><img src=\"img/edit_trans.gif\"></a></td><td align=center><a "
       "href=\"dom_accounts.htm?trunkdel=" + id(trunk) + "\" onclick=\"return confirm_delete();\">"
       "<img src=\"img/delete_trans.gif\"></a></td><td align=center></td></tr>\r\n"},
      {"load_trunk trunk", ""},
      {"call_list x", ""},
      {"mailbox", ""},
      {"pac_mailbox", ""},
      {"missed", ""},
      {"pac_missed", ""},
      {"allcalls", ""},
      {"pac_allcalls", ""},
      {"queue_list a b c", ""},
      {"queue_history", ""},
      {"queue_agents", ""},
      {"call_history x", ""},
      {"button_list dom_button.htm", ""},
      {"dial_plan_list dom_plan.htm",
       "<tr class=\"dual_row1\"><td class=\"dual_row_left\">Local</td><td align=center><a "
       "href=\"dom_plan.htm?dialplan=" + id(plan) + "\"><img src=\"img/edit_trans.gif\"></a></td>"
       "<td align=center><a href=\"dom_accounts.htm?dialplandel=" + id(plan) + "\" "
       "onclick=\"return confirm_delete();\"><img src=\"img/delete_trans.gif\"></a></td></tr>\r\n"},
      {"dial_plan_link_list x", "<tr class=\"dual_row1\">x</tr>\r\n"},
      {"dial_plan_txt", ""},
      {"trunk_link_list $1:$2", "<tr class=\"dual_row1\">" + id(trunk) + ":</tr>\r\n"},
      // The accounts: word triples of type, edit page and label; "-" gives no links, a type
      // without a triple no row.
      {"user_list extensions dom_ext.htm x",
       "<tr class=\"dual_row1\"><td class=\"dual_row_left\">201</td><td class=\"dual_row_left\""
       "> (Ann Lee)</td><td class=\"dual_row_left\"></td>" + edit + del(alias_201) + "</tr>\r\n"
       "<tr class=\"dual_row2\"><td class=\"dual_row_left\">ann &#60;201&#62;</td><td class=\""
       "dual_row_left\"> (Ann Lee)</td><td class=\"dual_row_left\"></td>" + edit +
       del(alias_ann) + "</tr>\r\n"},
      {"user_list hunts - x extensions",
       "<tr class=\"dual_row1\"><td class=\"dual_row_left\">300</td><td class=\"dual_row_left\""
       "> (Sales)</td><td class=\"dual_row_left\"></td><td></td><td></td></tr>\r\n"},
      {"user_list", ""},
      {"user_index", "<A href=dom_accounts.htm?skip=0>201...ann</A>"},
      {"button_show login.htm line=title dnd=login_as",
       "<tr class=\"normalText\"><td><input name=\"a0\" value=\"\"></td><td><select name=\"b0\">"
       "<option value=\"line\">Login</option>\r\n<option value=\"dnd\">Log in as</option>\r\n"
       "</select></td><td><input name=\"c0\" value=\"\"></td></tr>\r\n"
       "<tr class=\"normalText\"><td><input name=\"a1\" value=\"1\"></td><td><select name=\"b1\">"
       "<option value=\"line\" selected>Login</option>\r\n<option value=\"dnd\">Log in as</option>\r\n"
       "</select></td><td><input name=\"c1\" value=\"201\"></td></tr>\r\n"},
  };
  // The rows run in order on one session, so what a loading command such as load_trunk leaves in
  // the session is still there for the rows after it.
  for (auto const& r : rows) EXPECT_EQ(run(r.command), r.expected) << r.command;
}

// The call history by who asks: a user gets only the own account's calls, whatever the page
// names; "account" gives a domain administrator the own calls too.
TEST_F(list_commands, call_history_shows_a_user_only_the_own_calls) {
  // A second extension in the same domain, so that there is a call which ann must not see although
  // the domain matches.
  int bo = add("202", "extensions");
  // The column says on which side the account took part: "fu" for the caller, "tu" for the called
  // one. Ann's record uses the first and Bo's the second, so both ways of owning a call are
  // covered. The called address is the same in both, which leaves the "from" header as the one
  // text that tells them apart.
  auto record = [&](int account, char const* column, char const* from) {
    int row = cdr.new_row(false);
    cdr.set(row, "f", str(from));
    cdr.set(row, "t", "<sip:999@localhost>");
    cdr.set(row, "ts", "1797674400");
    cdr.set(row, "dt", "5");
    cdr.set(row, "d", str(domain, 0));
    cdr.set(row, column, str(account, 0), true);
  };
  record(ann, "fu", "\"Ann\" <sip:201@localhost>");
  record(bo, "tu", "\"Bo\" <sip:202@localhost>");
  // In the third case the page asks for "domain", yet ann as a plain user gets her own call and
  // not Bo's. In the last case a user session without an account sees neither call, instead of
  // falling back to the whole domain.
  struct {
    int access;
    int id;
    char const* command;
    bool ann_shown, bo_shown;
  } const cases[] = {
      {web_session::access_domain_admin, 0, "call_history domain", true, true},
      {web_session::access_domain_admin, ann, "call_history account", true, false},
      {web_session::access_user, ann, "call_history domain", true, false},
      {web_session::access_user, ann, "call_history", true, false},
      {web_session::access_user, bo, "call_history account", false, true},
      {web_session::access_user, 0, "call_history domain", false, false},
  };
  for (auto const& c : cases) {
    session.access = c.access;
    // An id of 0 empties the variable and does not store the text "0", which gives a session
    // without an account.
    session.set_var("id", c.id == 0 ? str() : str(c.id, 0));
    std::string html = run(c.command);
    // Both names are checked in each case, so an empty answer passes only where neither call is
    // expected. The text is put together from the display name and the user part of the "from"
    // header.
    EXPECT_EQ(html.find("Ann (201)") != std::string::npos, c.ann_shown) << c.command << html;
    EXPECT_EQ(html.find("Bo (202)") != std::string::npos, c.bo_shown) << c.command << html;
  }
}

// The lists of every domain and of the session's dial plan (the row for a new rule at least).
TEST_F(list_commands, domain_and_dial_plan_lists) {
  EXPECT_NE(run("domain_list reg_domain.htm reg_edit.htm")
                .find("<a href=\"reg_domain.htm?gotodomain=" + id(domain) + "\">localhost</a>"),
            std::string::npos);
  // SetUp adds no dial_plan_entry rows, so the row with index 0 found here is the one for a new
  // rule.
  EXPECT_NE(run("dial_plan_show a b c d").find("<input type=hidden name=dpz0 value=0>"),
            std::string::npos);
}

// A form of another domain's row is not loaded: the trunk form holds its password.
TEST_F(list_commands, form_loading_commands_stay_in_the_session_domain) {
  int theirs = trunks.new_row(false);
  trunks.set(theirs, "domain", "9999");
  trunks.set(theirs, "reg_pass", "secret", true);
  // The foreign trunk gets a rate of its own, so that "kept" surviving below shows a refusal and
  // not just a trunk without rates.
  int rate = rates.new_row(false);
  rates.set(rate, "name", "Theirs");
  rates.set(rate, "trunk", str(theirs, 0), true);
  session.set_var("theirs", str(theirs, 0));
  (void)run("load_trunk theirs");
  EXPECT_EQ(text(session.var("reg_pass")), "");
  session.set_var("rates", "kept");
  (void)run("load_rates theirs");
  EXPECT_EQ(text(session.var("rates")), "kept");
  // The "id" column of an entry holds the id of the plan it belongs to, not its own.
  int rule = dial_plan_entry.new_row(false);
  dial_plan_entry.set(rule, "id", str(plan, 0));
  dial_plan_entry.set(rule, "preference", "1");
  dial_plan_entry.set(rule, "trunk", "+");
  dial_plan_entry.set(rule, "pattern", "secret-pattern", true);
  session.set_var("dialplan", str(plan, 0));
  // Checked first while the plan still belongs to the domain. Without this the empty answer after
  // the move could also come from a rule that was never listed.
  EXPECT_NE(run("dial_plan_txt").find("secret-pattern"), std::string::npos);
  // Only the plan changes its domain. The rule stays as it was, so the commands have to check the
  // plan to hide the rule.
  dial_plan.set(plan, "domain", "9999", true);
  (void)run("load_dialplan plan");
  EXPECT_EQ(text(session.var("name")), "");
  EXPECT_EQ(run("dial_plan_txt"), "");
  // The form may still write its row for a new rule, so the test looks for the pattern and does
  // not expect empty output.
  EXPECT_EQ(run("dial_plan_show a b c d").find("secret-pattern"), std::string::npos);
}

TEST_F(list_commands, form_loading_commands_fill_the_session) {
  // Loading returns no HTML; its whole result is in the session variables read next.
  EXPECT_EQ(run("load_dialplan plan"), "");
  EXPECT_EQ(text(session.var("name")), "Local");
  EXPECT_EQ(text(session.var("global")), "true");
  session.set_var("plan", "999");
  (void)run("load_dialplan plan");
  // An unknown plan clears "name", so the form does not keep showing the values of the plan loaded
  // before. load_rates behaves differently and leaves its variable alone.
  EXPECT_EQ(text(session.var("name")), "");
  adrbook.set(book, "domain", str(domain, 0), true);  // the form loads only the own domain's
  EXPECT_EQ(run("load_adrbook book"), "");
  EXPECT_EQ(text(session.var("first")), "Bea");
  // The entry's "name" column arrives in the variable "last", not in "name".
  EXPECT_EQ(text(session.var("last")), "Bell");
  EXPECT_EQ(text(session.var("number")), "+4930123");
  EXPECT_EQ(text(session.var("adrbook")), id(book));
  session.set_var("rates", "kept");
  session.set_var("nothing", "4711");
  (void)run("load_rates nothing");  // no such trunk: "rates" stays
  EXPECT_EQ(text(session.var("rates")), "kept");
  (void)run("load_rates trunk");
  // Checks just that the variable was replaced, leaving the layout of the rates text open.
  EXPECT_NE(text(session.var("rates")), "kept");
}

// The call and message lists work on the session's account ("id"), its domain and its form
// token; each command reaches its builder with the right flags.
TEST_F(list_commands, call_and_message_lists_take_the_session_account) {
  session.set_var("id", str(ann, 0));
  session.set_var("form_token", "tk");
  // No "dt" is set, so the call counts as unanswered and shows up in the missed lists. Ann is the
  // called side, which makes 300 the number that the links dial back.
  int record = cdr.new_row(false);
  for (auto [column, value] : {std::pair<char const*, str>{"tu", str(ann, 0)},
                               {"f", "<sip:300@localhost>"}, {"t", "<sip:201@localhost>"},
                               {"ts", "0"}, {"d", str(domain, 0)}})
    cdr.set(record, column, value);
  int message = messages.new_row(false);
  messages.set(message, "user", str(ann, 0));
  messages.set(message, "from", "<sip:300@localhost>");
  struct {
    char const* command;
    char const* contains;
  } const rows[] = {
      {"missed", "<A href=\"remote_call.htm?dest=300&#38;form_token=tk\" target=\"_blank\">"},
      {"pac_missed", "<TD>300 <A href=\"pac_remote_call.htm?dest=300&#38;form_token=tk\">"},
      {"allcalls", "<TD align=right></TD></tr>"},
      {"pac_allcalls", "<TD align=right></TD></tr>"},
      {"mailbox", "<A href=\"dom_accounts.htm?msgdel="},
      {"pac_mailbox", "src=\"img/pac_speaker.png\""},
      {"call_history x", "<td class=\"dual_row_left\">300</td>"},
      {"call_history", "<td class=\"dual_row_left\">300</td>"},
      {"queue_history", "<td class=\"dual_row_left\">201</td>"},  // the agent column
  };
  // The run inside the message is evaluated only when the expectation fails, so a passing row runs
  // its command once.
  for (auto const& r : rows) EXPECT_NE(run(r.command).find(r.contains), std::string::npos)
      << r.command << ": " << run(r.command);
  // The missed calls are the unanswered ones; another domain's history has none of them.
  cdr.set(record, "dt", "5");
  EXPECT_EQ(run("missed"), "");
  session.set_var("domain", str(other, 0));
  // With an argument the history is limited to the session's domain, so it is empty after the
  // switch; without one it follows the account, and the same record is still found.
  EXPECT_EQ(run("call_history x"), "");
  EXPECT_NE(run("call_history"), "");
  // Without an account these two commands write nothing at all.
  session.set_var("id", "");
  EXPECT_EQ(run("mailbox"), "");
  EXPECT_EQ(run("queue_history"), "");
}

TEST_F(list_commands, history_length_comes_from_the_setting) {
  set_setting(setting::cdr_list_size, str("12"), false);
  EXPECT_EQ(call_history_length(), 12);
  set_setting(setting::cdr_list_size, str("many"), false);
  // A value that is not a number falls back to 30 entries.
  EXPECT_EQ(call_history_length(), 30);
}

}  // namespace
