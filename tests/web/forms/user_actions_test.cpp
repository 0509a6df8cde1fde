// The actions of the user and group pages through the form chain, with sessions of each access
// level in the fixture's domain and in another: what they change, and what they must refuse
// (rows of another domain or of a colleague, the domain book for plain users, oversized input)
// without changing anything.
#include "web/forms/user_actions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "callctl/call_applications.h"
#include "presence/button_lists.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "tests/support/test_support.h"
#include "web/forms/save_handlers.h"
#include "tests/web/server/web_fixture.h"
#include "web/forms/form_actions.h"

using web_test::s;
using web_test::text;

namespace {

// Runs the user and group page actions against rows in two domains and checks which of them
// change. bind() chooses who is asking: access level, account and the domain worked on, which need
// not be the account's own. post() then sends the fields through the form chain, and var() reads
// the result or error word from the session. Rows of colleagues and of the other domain are
// written straight into the tables, so a test can offer an action something its form would not
// have produced. The last tests fetch whole pages through the web server instead, and replace the
// mail hook to record invitations.
class user_actions : public web_test::web_request {
public:
  int other = 0, dave = 0;
  web_session* session = nullptr;

  // alice and the default domain come from the base fixture, so its SetUp has to run before
  // bind().
  void SetUp() override {
    web_test::web_request::SetUp();
    other = second_domain("other.example", "dave", &dave);
    ASSERT_NE(other, 0);
    ASSERT_NE(dave, 0);
    register_form_handlers();
    bind(web_session::access_user, alice);
  }

  // A session of `account` at `access` working on `in` (the fixture's domain by default).
  void bind(int access, int account, int in = 0) {
    // Tests bind several times on one request, so the session bound before is dropped first.
    request->clear_session();
    std::string id = make_session(access, account);
    session = &web_sessions[s(id)];
    // Lets an account work on a domain that is not its own, which the refusal tests rely on.
    session->set_var("domain", id_text(in == 0 ? domain : in));
    request->bind_session(s(id));
    request->form_token_ok = true;
  }

  // One page name serves the actions posted here, including those of buttons, calls and messages:
  // the fields select the action, not the page.
  form_outcome post(parameter_map fields) {
    bool answered = false;
    return run_form_action(*request, "user_adrbook.htm", fields, answered).outcome;
  }

  // Writes the row directly, past the checks of the form. An owner of 0 leaves "user" empty, which
  // makes it an entry of the domain's book instead of a personal one.
  int entry(int in, int owner, char const* number, char const* first = "A") {
    int row = adrbook.new_row(false);
    adrbook.set(row, "domain", id_text(in));
    if (owner != 0) adrbook.set(row, "user", id_text(owner));
    adrbook.set(row, "number", number);
    adrbook.set(row, "display_number", number);
    adrbook.set(row, "first", first, true);
    return row;
  }

  std::string var(char const* name) { return text(session->var(name)); }
};

// Who may do what to which entry, for each access level.
TEST_F(user_actions, address_book_rights_over_access_levels_and_domains) {
  struct case_row {
    char const* what;
    int access;
    bool domain_book;  // the domain address book (else alice's or a colleague's personal one)
    bool own_domain;   // the entry is of the session's domain
    bool own_entry;    // a personal entry of the session account
    bool change_expected, delete_expected;
  };
  int const user = web_session::access_user, dadmin = web_session::access_domain_admin,
            admin = web_session::access_admin;
  // A higher access level does not widen the reach here: the administrator too is held to the
  // domain the session works on, and a colleague's personal entry is closed to a domain
  // administrator.
  case_row const cases[] = {
      {"user, own personal", user, false, true, true, true, true},
      {"user, colleague's personal", user, false, true, false, false, false},
      {"user, domain book", user, true, true, false, false, false},
      {"user, other domain's book", user, true, false, false, false, false},
      {"domain admin, domain book", dadmin, true, true, false, true, true},
      {"domain admin, colleague's personal", dadmin, false, true, false, false, false},
      {"domain admin, other domain's book", dadmin, true, false, false, false, false},
      {"admin, domain book", admin, true, true, false, true, true},
      {"admin, other domain's book", admin, true, false, false, false, false},
      {"admin, other domain's personal", admin, false, false, false, false, false},
  };
  for (case_row const& k : cases) {
    SCOPED_TRACE(k.what);
    adrbook.clear();
    bind(k.access, alice);
    // The domain book has no owner. A personal entry is alice's own, otherwise bob's in the
    // session's domain or dave's in the other: "user, colleague's personal" gives bob.
    int owner = k.domain_book ? 0 : (k.own_entry ? alice : (k.own_domain ? bob : dave));
    int row = entry(k.own_domain ? domain : other, owner, "+4930111", "Old");
    // Kept for comparison, because the post names a type and a save must not move an entry to
    // another owner with it.
    str owner_before = adrbook.get(row, "user");
    EXPECT_EQ(post({{"addadrbook", "Save"}, {"adrbook", id_text(row)},
                    {"type", k.domain_book ? "domain" : "personal"}, {"number", "030 222"},
                    {"first", "New"}}),
              form_ran);
    // The post is answered with form_ran in the refused cases too, so the stored name is what
    // tells.
    EXPECT_EQ(text(adrbook.get(row, "first")), k.change_expected ? "New" : "Old");
    EXPECT_EQ(adrbook.get(row, "user"), owner_before);
    EXPECT_EQ(text(adrbook.get(row, "domain")), std::to_string(k.own_domain ? domain : other));
    (void)post({{"adrbookdel", id_text(row)}});
    EXPECT_EQ(!adrbook.has_row(row), k.delete_expected);
    // A new entry: the domain book only for domain administrators and above.
    adrbook.clear();
    // The short type "d" has to mean the domain book just as "domain" does above.
    EXPECT_EQ(post({{"addadrbook", "Save"}, {"type", k.domain_book ? "d" : "personal"},
                    {"number", "+49 (30) 333-4"}, {"last", "Smith"}}),
              form_ran);
    int made = adrbook.first_row();
    // The entry's domain plays no part for a new one: it is made in the session's domain, so even
    // the "other domain" cases may create, except for a user asking for the domain book.
    bool may = !k.domain_book || k.access != user;
    ASSERT_EQ(made != 0, may);
    if (made != 0) {
      EXPECT_EQ(text(adrbook.get(made, "domain")), std::to_string(domain));
      EXPECT_EQ(text(adrbook.get(made, "user")), k.domain_book ? "" : std::to_string(alice));
      EXPECT_EQ(text(adrbook.get(made, "name")), "Smith");
      // The number is kept twice: as typed for display, and reduced to its digits and leading plus
      // for dialling, so "+49 (30) 333-4" becomes "+49303334".
      EXPECT_EQ(text(adrbook.get(made, "display_number")), "+49 (30) 333-4");
      EXPECT_EQ(text(adrbook.get(made, "number")), "+49303334");
    } else {
      EXPECT_EQ(var("adrbook_error"), "domain_scope");
    }
  }
}

TEST_F(user_actions, clearing_the_domain_book_needs_a_domain_administrator) {
  int mine = entry(domain, alice, "+4930111");
  int shared = entry(domain, 0, "+4930222");
  int theirs = entry(other, 0, "+4930333");
  EXPECT_EQ(post({{"loadadrbook", "Import"}, {"type", "domain"}, {"clear", "true"},
                  {"csv", "Eve;Example;+4930444\n"}}),
            form_ran);
  EXPECT_TRUE(adrbook.has_row(shared));
  // Still the three rows from above: the refusal must come before the clearing, and must not add
  // Eve.
  EXPECT_EQ(adrbook.row_count(), 3);
  // Her own book she may clear; the domain's and the other domain's entries stay.
  EXPECT_EQ(post({{"loadadrbook", "Import"}, {"type", "personal"}, {"clear", "true"},
                  {"csv", "Eve;Example;+4930444\n"}}),
            form_ran);
  // The clearing follows the type: her personal entry goes, while the entry without an owner in
  // the same domain stays.
  EXPECT_FALSE(adrbook.has_row(mine));
  EXPECT_TRUE(adrbook.has_row(shared));
  EXPECT_TRUE(adrbook.has_row(theirs));
  EXPECT_EQ(var("adrbook_imported"), "1");
  bind(web_session::access_domain_admin, bob);
  EXPECT_EQ(post({{"loadadrbook", "Import"}, {"type", "domain"}, {"clear", "true"},
                  {"csv", "Fay;Example;+4930555\n"}}),
            form_ran);
  EXPECT_FALSE(adrbook.has_row(shared));
  EXPECT_TRUE(adrbook.has_row(theirs));
  // Eve was imported into alice's own book, so bob's clearing of the domain book passes her by.
  EXPECT_EQ(adrbook.count("first", "Eve"), 1);  // alice's personal entry is not the domain's
}

// A line break or other control byte typed into the entry form is refused (the CSV import
// keeps quoted line breaks: its round trip is tested below).
TEST_F(user_actions, address_book_form_refuses_control_characters) {
  bind(web_session::access_domain_admin, bob);
  for (char const* field : {"first", "last", "cmc", "comment"}) {
    parameter_map fields{{s("addadrbook"), s("Save")}, {s("type"), s("domain")},
                         {s("number"), s("+4930777")}};
    fields[s(field)] = s("a\r\nb");
    // Fills in a name unless the name is the field under test, so that a missing name cannot be
    // the reason for the refusal.
    if (fields.find(s("first")) == fields.end()) fields[s("first")] = s("Ann");
    EXPECT_EQ(post(fields), form_ran) << field;
    EXPECT_EQ(var("adrbook_error"), "bad_text") << field;
  }
  EXPECT_EQ(adrbook.row_count(), 0);
  // Markup and quotes are kept as typed, unlike control characters; a page that shows them has to
  // escape them.
  EXPECT_EQ(post({{"addadrbook", "Save"}, {"type", "domain"}, {"number", "+4930777"},
                  {"first", "<b>Ann</b> \"A\""}}),
            form_ran);
  EXPECT_EQ(adrbook.count("first", "<b>Ann</b> \"A\""), 1);
}

TEST_F(user_actions, import_twice_updates_and_speed_dials_stay_unique) {
  bind(web_session::access_domain_admin, bob);
  // Holds the speed dial *7 before the import, so that Ann's line has to take it away.
  int old = entry(domain, 0, "+4930999");
  adrbook.set(old, "speed", "*7", true);
  // The columns are first name, last name, number, speed dial and cmc. Two of the four lines are
  // usable, which gives the counts of 2 imported and 2 skipped.
  std::string csv = "Ann;One;030 1234;*7;cc1\n"
                    ";;+4930555\n"           // no names: skipped
                    "Bea;Two;0301235;12;\n"  // a code without "*" leaves speed alone
                    "Cid;Three;call me\n";   // letters: not a number
  // The second round meets its own entries: it still reports 2 imported, but updates them instead
  // of adding.
  for (int round = 0; round < 2; round++) {
    EXPECT_EQ(post({{"loadadrbook", "Import"}, {"type", "domain"}, {"csv", s(csv)}}), form_ran);
    EXPECT_EQ(var("adrbook_imported"), "2");
    EXPECT_EQ(var("adrbook_skipped"), "2");
  }
  // The old entry, Ann and Bea: three rows, not five, after two rounds.
  EXPECT_EQ(adrbook.row_count(), 3);
  int ann = adrbook.find("first", "Ann");
  ASSERT_NE(ann, 0);
  EXPECT_EQ(text(adrbook.get(ann, "speed")), "*7");
  EXPECT_EQ(text(adrbook.get(ann, "cmc")), "cc1");
  // A speed dial belongs to one entry of the book; the newer claim wins and the older entry keeps
  // its other data.
  EXPECT_EQ(text(adrbook.get(old, "speed")), "");
  EXPECT_EQ(text(adrbook.get(adrbook.find("first", "Bea"), "speed")), "");
}

TEST_F(user_actions, oversized_import_changes_nothing) {
  int mine = entry(domain, alice, "+4930111");
  std::string csv;
  // Starting at 1000000 keeps the numbers distinct and of one length, so each line is good by
  // itself and only their amount is wrong.
  for (int i = 0; i < 100000; i++) csv += "N;M;+49301" + std::to_string(1000000 + i) + "\n";
  // With "clear" set, the limit has to be checked before the old book is emptied, or alice would
  // lose her entry to a refused import.
  EXPECT_EQ(post({{"loadadrbook", "Import"}, {"clear", "true"}, {"csv", s(csv)}}), form_ran);
  EXPECT_EQ(var("adrbook_error"), "too_many");
  EXPECT_EQ(adrbook.row_count(), 1);
  EXPECT_TRUE(adrbook.has_row(mine));
  // Nor does a number with letters or an overlong name when typed in.
  EXPECT_EQ(post({{"addadrbook", "Save"}, {"number", "0800 FLOWERS"}, {"first", "F"}}), form_ran);
  EXPECT_EQ(var("adrbook_error"), "bad_number");
  EXPECT_EQ(post({{"addadrbook", "Save"}, {"number", "123"}, {"first", s(std::string(300, 'x'))}}),
            form_ran);
  EXPECT_EQ(var("adrbook_error"), "too_long");
  // An id that names no row is an error; it must not fall back to making a new entry.
  EXPECT_EQ(post({{"addadrbook", "Save"}, {"adrbook", "99999"}, {"number", "123"}}), form_ran);
  EXPECT_EQ(var("adrbook_error"), "not_found");
  EXPECT_EQ(adrbook.row_count(), 1);
}

// Names with quotes, separators and line breaks as python3's csv module writes them.
TEST_F(user_actions, python_csv_import_reads_back_equal) {
  if (!test_support::have_program("python3")) GTEST_SKIP() << "no python3";
  // The script holds the rows once and uses them in both modes: "write" prints them as CSV, "read"
  // compares a file with them. The data has the separator, doubled quotes and a line break inside
  // fields.
  test_support::write_file(
      "book.py",
      "import csv, sys\n"
      "rows = [['Ann \"Nan\"', 'One; Two', '+49301234', '*3', 'c,1'],\n"
      "        ['B\\nline', 'Ma, \"x\"', '+49305678', '', '']]\n"
      "if sys.argv[1] == 'write':\n"
      "    csv.writer(sys.stdout, delimiter=';', quoting=csv.QUOTE_ALL).writerows(rows)\n"
      "else:\n"
      "    back = list(csv.reader(open(sys.argv[2], newline=''), delimiter=';'))\n"
      "    print(back == [[r[0], r[1], r[2], r[3], r[4]] for r in rows])\n");
  std::string csv;
  ASSERT_EQ(test_support::run_command("python3 book.py write", &csv), 0);
  EXPECT_EQ(post({{"loadadrbook", "Import"}, {"csv", s(csv)}}), form_ran);
  EXPECT_EQ(var("adrbook_imported"), "2");
  std::string back;
  // The comparison in python is of ordered lists, so the rows must come back in the order in which
  // they were imported.
  for (int row = adrbook.first_row(); row != 0; row = adrbook.next_row(row)) {
    // These follow the column order of the script; the last name is stored under "name", and the
    // number is taken as displayed.
    for (char const* column : {"first", "name", "display_number", "speed", "cmc"}) {
      std::string v = text(adrbook.get(row, column));
      std::string q;
      // CSV doubles a quote inside a quoted field: Ann "Nan" is written as "Ann ""Nan""".
      for (char ch : v) q += ch == '"' ? std::string("\"\"") : std::string(1, ch);
      // Of these columns only "first" begins with an f, so it starts the line and the others get a
      // separator in front.
      back += std::string(column[0] == 'f' ? "" : ";") + "\"" + q + "\"";
    }
    // Ends the record with CR LF while the break inside "B\nline" stays a bare LF; the script
    // opens the file with newline='' so that neither is converted.
    back += "\r\n";
  }
  test_support::write_file("back.csv", back);
  std::string verdict;
  ASSERT_EQ(test_support::run_command("python3 book.py read back.csv", &verdict), 0);
  EXPECT_EQ(verdict, "True\n");
}

TEST_F(user_actions, search_settings_go_to_the_session) {
  EXPECT_EQ(post({{"searchadrbook", "Search"}, {"search", "smi"}, {"maxlen", "20"}}), form_ran);
  EXPECT_EQ(var("search"), "smi");
  EXPECT_EQ(var("maxlen"), "20");
}

// Kept outside the fixture because the hook is called with a call and a text, with nothing that
// leads back to the test object.
int queue_told = 0;
void count_queue_hangup(int, str const&) { queue_told++; }

// Who may end which call: every refusal leaves the call alone, every permitted path goes
// through the queue (the calls are agent-group calls) before hanging up.
TEST_F(user_actions, delete_call_over_access_levels_and_domains) {
  // The hook is global: it is put in place for this test and taken out again at the end.
  acd_caller_hangup = count_queue_hangup;
  struct case_row {
    char const* what;
    int access;
    bool own_domain, own_call, expected;
  };
  int const user = web_session::access_user, dadmin = web_session::access_domain_admin,
            admin = web_session::access_admin;
  // Calls differ from the address book in two ways: a domain administrator may end a colleague's
  // call, and an administrator may reach into another domain.
  case_row const cases[] = {
      {"user, own call", user, true, true, true},
      {"user, colleague's call", user, true, false, false},
      {"user, other domain", user, false, false, false},
      {"domain admin, colleague's call", dadmin, true, false, true},
      {"domain admin, other domain", dadmin, false, false, false},
      {"admin, other domain", admin, false, false, true},
  };
  for (case_row const& k : cases) {
    SCOPED_TRACE(k.what);
    bind(k.access, alice);
    int call = calls.new_row(false);
    calls.set(call, "domain", id_text(k.own_domain ? domain : other));
    calls.set(call, "type", "acd");
    calls.set(call, "id", "call-id-1");
    // Names the account the call belongs to: alice, who is the session's account in each case, or
    // bob.
    calls.set(call, "ivr_user", id_text(k.own_call ? alice : bob));
    int leg = calls.new_row(false);
    // A second leg tied to the first by "reference", in the same domain, so that the posted call
    // is a connected one.
    calls.set(leg, "reference", id_text(call));
    calls.set(leg, "domain", calls.get(call, "domain"));
    queue_told = 0;
    (void)post({{"delete_call", id_text(call)}});
    // One report for the call, not one per leg, and none where the request is refused.
    EXPECT_EQ(queue_told, k.expected ? 1 : 0);
    EXPECT_EQ(var("call_dropped"), k.expected ? "true" : "");
    // Each case needs a table with just its own two legs, since a refused call would otherwise
    // remain.
    calls.clear();
  }
  acd_caller_hangup = nullptr;
}

// A user's own rows only; a session working on another domain changes nothing.
TEST_F(user_actions, registrations_and_messages_over_domains) {
  auto reg = [](int account) {
    int row = registrations.new_row(false);
    registrations.set(row, "tuser", id_text(account), true);
    return row;
  };
  int mine = reg(alice), bobs = reg(bob);
  // alice's account with a session that works on the other domain: the action is refused outright
  // and her registration stays.
  bind(web_session::access_user, alice, other);
  EXPECT_EQ(post({{"clearreg", "true"}}), form_refused);
  EXPECT_TRUE(registrations.has_row(mine));
  bind(web_session::access_user, alice);
  EXPECT_EQ(post({{"clearreg", "true"}}), form_ran);
  EXPECT_FALSE(registrations.has_row(mine));
  EXPECT_TRUE(registrations.has_row(bobs));
  EXPECT_EQ(var("reg_cleared"), "true");

  // Makes the file along with the row that names it, so that deleting the message has a real file
  // to deal with.
  auto message = [](int account, char const* file) {
    test_support::write_file(file, "RIFF");
    int row = messages.new_row(false);
    messages.set(row, "user", id_text(account));
    messages.set(row, "filename", file, true);
    return row;
  };
  int own = message(alice, "own.wav"), theirs = message(bob, "theirs.wav");
  // A colleague's message in the same domain is left alone although the outcome is form_ran, so
  // the row itself has to be checked.
  EXPECT_EQ(post({{"msgdel", id_text(theirs)}}), form_ran);
  EXPECT_TRUE(messages.has_row(theirs));
  EXPECT_EQ(post({{"msgdel", "99999"}}), form_ran);
  EXPECT_EQ(post({{"msgdel", id_text(own)}}), form_ran);
  EXPECT_FALSE(messages.has_row(own));
  EXPECT_EQ(var("message_deleted"), "true");
  bind(web_session::access_admin, alice, other);
  // Even the administrator's level does not help while the session works on a domain other than
  // the message's.
  EXPECT_EQ(post({{"msgdel", id_text(theirs)}}), form_refused);
  EXPECT_TRUE(messages.has_row(theirs));
}

TEST_F(user_actions, instant_messages_are_bounded_and_counted) {
  EXPECT_EQ(post({{"sendim", "Send"}, {"im_dest", "bob nobody"}, {"im_msg", "hi"}}), form_ran);
  // Zero is a count, not an error: im_error stays empty when nobody could be reached.
  EXPECT_EQ(var("im_delivered"), "0");  // bob has no phone registered; nobody is nobody
  EXPECT_EQ(var("im_error"), "");
  // 1048576 characters, refused for their length before delivery is a question.
  EXPECT_EQ(post({{"sendim", "Send"}, {"im_dest", "bob"}, {"im_msg", s(std::string(1 << 20, 'x'))}}),
            form_ran);
  EXPECT_EQ(var("im_error"), "too_long");
  // From a session of another domain there is no sender.
  bind(web_session::access_user, alice, other);
  EXPECT_EQ(post({{"sendim", "Send"}, {"im_dest", "dave"}, {"im_msg", "hi"}}), form_ran);
  EXPECT_EQ(var("im_delivered"), "0");
}

// The body starts after the first empty line, four bytes past where its CR LF CR LF begins. An
// answer without one gives an empty body, which then fails the caller's checks.
std::string body_of(std::string const& answer) {
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

// The calendar entry as a calendar program reads it: one event of method PUBLISH.
void check_calendar(std::string const& calendar) {
  EXPECT_NE(calendar.find("BEGIN:VCALENDAR"), std::string::npos) << calendar;
  // Where the icalendar module cannot be imported, the check ends with the search for the opening
  // line above.
  if (test_support::run_command("/usr/bin/python3 -c 'import icalendar' 2>/dev/null") != 0) return;
  test_support::write_file("entry.ics", calendar);
  std::string parsed;
  EXPECT_EQ(test_support::run_command(
                "/usr/bin/python3 -c \"import icalendar; c = icalendar.Calendar.from_ical("
                "open('entry.ics').read()); print(c.get('method'), len(c.walk('VEVENT')))\"",
                &parsed),
            0);
  // The script prints the method and the number of events, so one line settles both.
  EXPECT_EQ(parsed, "PUBLISH 1\n") << calendar;
}

// The recording as sox reads it.
void check_wav(std::string const& answer) {
  // The content type stands in the headers, so the whole answer is searched; soxi then gets the
  // body alone.
  EXPECT_NE(answer.find("audio/wav"), std::string::npos);
  if (!test_support::have_program("soxi")) return;
  test_support::write_file("download.wav", body_of(answer));
  std::string rate;
  EXPECT_EQ(test_support::run_command("soxi -r download.wav", &rate), 0);
  // The rate the test recording is generated with, so the header of the file must have come
  // through intact.
  EXPECT_EQ(rate, "8000\n");
}

// Only the moderator deletes, downloads or fetches the calendar entry, whatever the access level.
TEST_F(user_actions, conference_actions_only_for_the_moderator) {
  struct case_row {
    int access;
    int account;
    bool expected;
  };
  // The account decides, not the level: bob is refused even as administrator, while alice is let
  // through both as user and as administrator.
  case_row const cases[] = {
      {web_session::access_user, alice, true},   {web_session::access_user, bob, false},
      {web_session::access_domain_admin, bob, false}, {web_session::access_admin, bob, false},
      {web_session::access_admin, alice, true},
  };
  std::filesystem::create_directories("recordings");
  for (case_row const& k : cases) {
    SCOPED_TRACE(std::to_string(k.access) + "/" + std::to_string(k.account));
    int booking = schedules.new_row(false);
    schedules.set(booking, "moderator", id_text(alice));
    // The recording is found by this number: 81234 belongs to recordings/conference81234.wav.
    schedules.set(booking, "mpin", "81234");
    schedules.set(booking, "upin", "54321");
    schedules.set(booking, "name", "Weekly");
    schedules.set(booking, "start", "1800000000");
    schedules.set(booking, "end", "1800003600", true);
    // With sox a real recording of 0.2 seconds is made, which soxi can read later; a stub is
    // enough to see whether a download is answered at all.
    if (test_support::have_program("sox"))
      ASSERT_EQ(test_support::run_command("sox -n -r 8000 -c 1 -b 16 "
                                          "recordings/conference81234.wav synth 0.2 sine 440"),
                0);
    else
      test_support::write_file("recordings/conference81234.wav", "RIFF....WAVE");
    bind(k.access, k.account);
    // Set when the action has sent its own answer, here the calendar entry or the recording,
    // instead of leaving the page to be served.
    bool answered = false;
    parameter_map sched{{s("sched_conf"), id_text(booking)}};
    (void)run_form_action(*request, "user_conf.htm", sched, answered);
    EXPECT_EQ(answered, k.expected);
    if (k.expected) check_calendar(body_of(drain()));
    parameter_map load{{s("load_conf"), id_text(booking)}};
    (void)run_form_action(*request, "user_conf.htm", load, answered);
    EXPECT_EQ(answered, k.expected);
    if (k.expected) check_wav(drain());
    (void)post({{"delete_conf", id_text(booking)}});
    // Deleting comes last, because the two requests before it need the booking.
    EXPECT_EQ(!schedules.has_row(booking), k.expected);
    // Without the recording the page is served.
    if (k.expected) {
      int again = schedules.new_row(false);
      schedules.set(again, "moderator", id_text(alice));
      // A booking whose number has no recording on disk.
      schedules.set(again, "mpin", "99999", true);
      parameter_map missing{{s("load_conf"), id_text(again)}};
      (void)run_form_action(*request, "user_conf.htm", missing, answered);
      // The flag was true from the download before, so this also shows that run_form_action sets
      // it anew.
      EXPECT_FALSE(answered);
    }
    // The refused cases leave their booking behind, which must not reach the next case.
    schedules.clear();
  }
}

TEST_F(user_actions, button_lists_are_created_copied_and_deleted_within_the_domain) {
  // The shared lists are the domain administrators': a user makes, copies and deletes none.
  EXPECT_EQ(post({{"addbutton", "Add"}, {"name", "Mine"}}), form_ran);
  EXPECT_EQ(button_lists.find("name", "Mine"), 0);
  EXPECT_EQ(var("button_error"), "not_allowed");
  int shared = create_button_list(domain, s("Shared"));
  EXPECT_EQ(post({{"bc", id_text(shared)}}), form_ran);
  EXPECT_EQ(post({{"bd", id_text(shared)}}), form_ran);
  EXPECT_TRUE(button_lists.has_row(shared));
  // The post was answered with form_ran, so the missing copy is the proof of refusal.
  EXPECT_EQ(button_lists.find("name", "Shared (Copy)"), 0);
  bind(web_session::access_domain_admin, bob);
  EXPECT_EQ(post({{"addbutton", "Add"}, {"name", "Keys"}}), form_ran);
  int keys = button_lists.find("name", "Keys");
  ASSERT_NE(keys, 0);
  EXPECT_EQ(text(button_lists.get(keys, "domain")), std::to_string(domain));
  // Gives the list one key, so that copying and deleting can be seen to include the keys.
  int key = buttons.new_row(false);
  buttons.set(key, "profile", id_text(keys));
  buttons.set(key, "number", "1", true);
  // The same list is copied three times; the name is made unique by a number that begins with the
  // second copy.
  for (char const* expected : {"Keys (Copy)", "Keys (Copy 2)", "Keys (Copy 3)"}) {
    EXPECT_EQ(post({{"bc", id_text(keys)}}), form_ran);
    int copy = button_lists.find("name", expected);
    ASSERT_NE(copy, 0) << expected;
    EXPECT_EQ(buttons.count("profile", id_text(copy)), 1);
  }
  int theirs = create_button_list(other, s("Theirs"));
  // Rows of another domain end in form_refused, while the plain user above got form_ran and an
  // error word.
  EXPECT_EQ(post({{"bc", id_text(theirs)}}), form_refused);
  EXPECT_EQ(post({{"bd", id_text(theirs)}}), form_refused);
  EXPECT_TRUE(button_lists.has_row(theirs));
  EXPECT_EQ(post({{"bd", id_text(keys)}}), form_ran);
  EXPECT_FALSE(button_lists.has_row(keys));
  // The keys go with their list; otherwise they would point to a row that no longer exists.
  EXPECT_EQ(buttons.count("profile", id_text(keys)), 0);
  // A name of blanks counts as no name.
  EXPECT_EQ(post({{"addbutton", "Add"}, {"name", "  "}}), form_ran);
  EXPECT_EQ(var("button_error"), "bad_name");
  EXPECT_EQ(post({{"addbutton", "Add"}, {"name", "Keys\r\nmore"}}), form_ran);
  EXPECT_EQ(var("button_error"), "bad_name");
  EXPECT_EQ(button_lists.find("name", "Keys\r\nmore"), 0);
}

TEST_F(user_actions, personal_and_shared_profiles) {
  int shared = create_button_list(domain, s("Shared"));
  int shared_key = buttons.new_row(false);
  buttons.set(shared_key, "profile", id_text(shared));
  buttons.set(shared_key, "number", "1");
  buttons.set(shared_key, "parameter", "bob", true);
  // A user's first save makes the personal list; a shared key edited there becomes its own key.
  EXPECT_EQ(post({{"savebutton", "Save"}, {"button", id_text(shared)},
                  {s("a" + std::to_string(shared_key)), "2"},
                  {s("b" + std::to_string(shared_key)), "blf"},
                  {s("c" + std::to_string(shared_key)), "bob"}, {"a0", "3"}, {"b0", "speed"},
                  {"c0", "nobody"}, {"ax", "9"}}),
            form_ran);
  // The fields are a letter and a key id: "a" is the number, "b" the type and "c" the parameter,
  // with id 0 for a new key. Since a user may not change the shared list, the save has to make a
  // list owned by alice.
  int personal = button_lists.find("user", id_text(alice));
  ASSERT_NE(personal, 0);
  EXPECT_EQ(text(button_lists.get(personal, "domain")), std::to_string(domain));
  // The new list is also put to use: alice's extension now points to it.
  EXPECT_EQ(text(extension_value(alice, "profile")), std::to_string(personal));
  // The posted id was that of the shared key, yet the change to "2" must land in the copy and not
  // here.
  EXPECT_EQ(text(buttons.get(shared_key, "number")), "1");
  // The edited copy and the new key; "ax" has no number after the letter and makes no key.
  EXPECT_EQ(buttons.count("profile", id_text(personal)), 2);
  int copied = buttons.find_pair("profile", id_text(personal), "number", "2");
  ASSERT_NE(copied, 0);
  // The parameter is resolved to an account when the key is saved: "bob" gives his id, while
  // "nobody" below gives 0.
  EXPECT_EQ(text(buttons.get(copied, "user")), std::to_string(bob));
  EXPECT_EQ(text(buttons.get(buttons.find_pair("profile", id_text(personal), "number", "3"),
                             "user")),
            "0");
  // Emptying a key's number deletes it.
  EXPECT_EQ(post({{"savebutton", "Save"}, {s("a" + std::to_string(copied)), ""}}), form_ran);
  EXPECT_FALSE(buttons.has_row(copied));

  // Choosing: another domain's list or a colleague's personal list is refused.
  int theirs = create_button_list(other, s("Theirs"));
  // Built by hand with "user" set, which makes it bob's personal list although it lies in the same
  // domain.
  int bobs = button_lists.new_row(false);
  button_lists.set(bobs, "domain", id_text(domain));
  button_lists.set(bobs, "user", id_text(bob), true);
  for (int refused : {theirs, bobs, 99999}) {
    EXPECT_EQ(post({{"editbutton", "Save"}, {"profile", id_text(refused)}}), form_ran);
    // Choosing another list deletes the personal one, so a refused choice must stop before that
    // step.
    EXPECT_TRUE(button_lists.has_row(personal));
    EXPECT_EQ(text(extension_value(alice, "profile")), std::to_string(personal));
  }
  EXPECT_EQ(post({{"editbutton", "Save"}, {"profile", id_text(personal)}}), form_ran);
  // Choosing the list already in use must not count as leaving it.
  EXPECT_TRUE(button_lists.has_row(personal));
  EXPECT_EQ(post({{"editbutton", "Save"}, {"profile", id_text(shared)}}), form_ran);
  EXPECT_FALSE(button_lists.has_row(personal));
  // Leaving the personal list for a shared one removes its keys as well, and the extension then
  // points to the shared list.
  EXPECT_EQ(buttons.count("profile", id_text(personal)), 0);
  EXPECT_EQ(text(extension_value(alice, "profile")), std::to_string(shared));

  // A domain administrator saves the posted list, of the session domain only.
  bind(web_session::access_domain_admin, bob);
  EXPECT_EQ(post({{"savebutton", "Save"}, {"button", id_text(theirs)}, {"name", "Mine"}}),
            form_ran);
  EXPECT_EQ(text(button_lists.get(theirs, "name")), "Theirs");
  // Here the refusal is told by an error word, and the name of the other domain's list stays.
  EXPECT_EQ(var("button_error"), "other_domain");
  EXPECT_EQ(post({{"savebutton", "Save"}, {"button", id_text(shared)}, {"name", "Renamed"},
                  {s("a" + std::to_string(shared_key)), "5"}}),
            form_ran);
  EXPECT_EQ(text(button_lists.get(shared, "name")), "Renamed");
  EXPECT_EQ(text(buttons.get(shared_key, "number")), "5");
  // Ten thousand key rows are refused whole.
  parameter_map flood{{s("savebutton"), s("Save")}, {s("button"), id_text(shared)},
                      {s("name"), s("Flood")}};
  // The ids -1 to -10000 belong to no existing key; the mere number of rows has to be enough for
  // the refusal.
  for (int i = 1; i <= 10000; i++) flood[s("a-" + std::to_string(i))] = s("1");
  EXPECT_EQ(post(flood), form_ran);
  EXPECT_EQ(var("button_error"), "too_many");
  // The limit is checked before anything is saved, so not even the posted name is taken over.
  EXPECT_EQ(text(button_lists.get(shared, "name")), "Renamed");
}

// The personal pages through the web server: an entry saved by the edit form shows in the list
// with its edit link, and a colleague's entry can neither be shown in the form nor deleted.
TEST_F(user_actions, personal_address_book_pages) {
  std::string id = make_session(web_session::access_user, alice);
  std::string cookie = "Cookie: session=" + id + "\r\n";
  // This goes through the web server and not straight into the form chain, so the post has to
  // carry its form token itself.
  std::string answer = exchange(web_request::post("/pac_adrbook_edit.htm",
                                     "adrbook=0&type=personal&first=Zoe&last=Quinn&number=030+777"
                                     "&addadrbook=Save&form_token=tok0123456789abcdefg",
                                     cookie));
  EXPECT_NE(answer.find("id=\"saved\""), std::string::npos) << answer.substr(0, 400);
  int row = adrbook.find("first", "Zoe");
  ASSERT_NE(row, 0);
  EXPECT_EQ(text(adrbook.get(row, "user")), std::to_string(alice));
  std::string list = exchange(get("/pac_adrbook.htm", cookie));
  EXPECT_NE(list.find("Quinn"), std::string::npos);
  EXPECT_NE(list.find("pac_adrbook_edit.htm?adrbook=" + std::to_string(row)), std::string::npos);
  // A "{lng" in the page would be a text placeholder that was never filled in.
  EXPECT_EQ(list.find("{lng"), std::string::npos);
  std::string form = exchange(get("/pac_adrbook_edit.htm?adrbook=" + std::to_string(row), cookie));
  EXPECT_NE(form.find("value=\"Zoe\""), std::string::npos);
  int bobs = entry(domain, bob, "+4930888", "Secret");
  form = exchange(get("/pac_adrbook_edit.htm?adrbook=" + std::to_string(bobs), cookie));
  // The id in the link is a valid row of the same domain, so the owner has to be compared as well;
  // nothing of bob's entry may show.
  EXPECT_EQ(form.find("Secret"), std::string::npos);
  (void)exchange(get("/pac_adrbook.htm?adrbookdel=" + std::to_string(bobs) +
                         "&form_token=tok0123456789abcdefg",
                     cookie));
  // The link carries the form token, so it is the ownership that keeps the entry, not a missing
  // token.
  EXPECT_TRUE(adrbook.has_row(bobs));
  std::string conf = exchange(get("/pac_conference.htm", cookie));
  EXPECT_NE(conf.find("name=\"addconf\""), std::string::npos);
  EXPECT_EQ(conf.find("{lng"), std::string::npos);
}

// The phone keys page: a user's save makes the own list, which the page then shows; the choice
// offers the domain's shared lists.
TEST_F(user_actions, phone_keys_page) {
  int shared = create_button_list(domain, s("Reception"));
  std::string id = make_session(web_session::access_user, alice);
  // The account's "id" column holds its row in extensions; bind() is not used here, so the session
  // gets it by hand.
  web_sessions[s(id)].set_var("ext", users.get(alice, "id"));
  std::string cookie = "Cookie: session=" + id + "\r\n";
  std::string page = exchange(get("/usr_buttons.htm", cookie));
  EXPECT_NE(page.find("Reception"), std::string::npos) << page.substr(0, 3000);
  EXPECT_NE(page.find("name=\"a0\""), std::string::npos);
  EXPECT_EQ(page.find("{lng"), std::string::npos);
  page = exchange(web_request::post("/usr_buttons.htm",
                                    "mode=user&a0=7&b0=blf&c0=bob&savebutton=Save"
                                    "&form_token=tok0123456789abcdefg",
                                    cookie));
  EXPECT_NE(page.find("id=\"saved\""), std::string::npos) << page.substr(0, 3000);
  int own = button_lists.find("user", id_text(alice));
  ASSERT_NE(own, 0);
  // The post has one new key, written with id 0, and a list made by the save starts with no
  // others.
  EXPECT_EQ(buttons.count("profile", id_text(own)), 1);
  // The answer to the save already shows the stored key; no second request is needed.
  EXPECT_NE(page.find("value=\"7\""), std::string::npos);
  (void)exchange(web_request::post("/usr_buttons.htm",
                                   "profile=" + std::to_string(shared) +
                                       "&editbutton=Save&form_token=tok0123456789abcdefg",
                                   cookie));
  // Choosing the shared list drops the own one, as in the direct test above, this time from the
  // page.
  EXPECT_FALSE(button_lists.has_row(own));
  EXPECT_EQ(text(extension_value(alice, "profile")), std::to_string(shared));
}

}  // namespace

namespace {

// The mail hook below captures nothing, so it reaches the record through this function. The list
// lives as long as the process and has to be cleared before each use.
std::vector<std::string>& invitations_sent() {
  static std::vector<std::string> v;
  return v;
}

// The moderator's "sched_conf" mails the invitations, one per address of the booking, and
// answers with the calendar entry; another account's sends nothing.
TEST_F(user_actions, sched_conf_mails_the_invitations) {
  // Takes the place of real mail delivery: it records the address and reports success.
  call_apps.mail_to_address = [](int, str const& to, str const&, str const& content_type,
                                 str const&, str const&) {
    // "text/calendar; method=REQUEST" is exactly 29 characters, so whatever parameters follow are
    // left out of the comparison.
    invitations_sent().push_back(text(to) + " " + text(content_type).substr(0, 29));
    return true;
  };
  int booking = schedules.new_row(false);
  schedules.set(booking, "moderator", id_text(alice));
  schedules.set(booking, "mpin", "81234");
  schedules.set(booking, "upin", "54321");
  schedules.set(booking, "name", "Weekly");
  // Two addresses separated by a semicolon, which must become two mails.
  schedules.set(booking, "emails", "ann@example.com;bea@example.com");
  schedules.set(booking, "start", "1800000000");
  schedules.set(booking, "end", "1800003600", true);
  // bob comes first, while nothing has been sent, and his attempt must leave the booking usable
  // for alice.
  for (int account : {bob, alice}) {
    SCOPED_TRACE(account == alice ? "moderator" : "another account");
    invitations_sent().clear();
    bind(web_session::access_user, account);
    bool answered = false;
    parameter_map sched{{s("sched_conf"), id_text(booking)}};
    (void)run_form_action(*request, "user_conf.htm", sched, answered);
    EXPECT_EQ(answered, account == alice);
    if (account == alice) {
      // The downloaded entry has the method PUBLISH, while the mails for the same booking carry
      // REQUEST.
      check_calendar(body_of(drain()));
      EXPECT_EQ(invitations_sent(),
                (std::vector<std::string>{"ann@example.com text/calendar; method=REQUEST",
                                          "bea@example.com text/calendar; method=REQUEST"}));
    } else {
      EXPECT_TRUE(invitations_sent().empty());
    }
  }
  // The hook is global, so it is removed before other tests can run into it.
  call_apps.mail_to_address = nullptr;
  schedules.clear();
}

}  // namespace
