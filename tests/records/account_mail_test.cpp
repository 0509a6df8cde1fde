// The account mails. The call trace: its variables (hostile caller names escaped, the other
// party, the talk time as minutes and seconds), one mail per wanting party when a record is
// written, the built-in template's subject and body, and the latest record of an account. The
// missed call with its inline image. The welcome and the status page with their switches.
#include <gtest/gtest.h>

#include <string>

#include "callctl/call_applications.h"
#include "core/encoding.h"
#include "core/file.h"
#include "core/setting_values.h"
#include "records/account_mail.h"
#include "records/cdr_writer.h"
#include "records/mail_mime.h"
#include "records/mail_spool.h"
#include "records/mail_template.h"
#include "records/smtp_client.h"
#include "store/schema.h"
#include "store/service_hooks.h"
#include "tests/records/records_fixture.h"
#include "web/server/web_files.h"
#include "web/templates/dictionary.h"

namespace {

// The text is copied by its length and not up to a NUL, so a NUL inside a value would show up in a
// comparison.
std::string text_of(str const& s) { return std::string(s.data(), size_t(s.length())); }

// Ignores the time and the zone, so the expected start texts do not depend on the clock or the
// machine. The mail variables show the text without its last field: "2024 03 15 12:34:56 6"
// becomes "2024 03 15 12:34:56".
str fixed_local_time(int64_t, str const&) { return str("2024 03 15 12:34:56 6"); }

// Gives each test a fresh store with one domain and two accounts that both want a mail for every
// call. Account 100 has one address and 101 has two, so a mail to 101 counts twice in the spool.
class account_mail : public ::testing::Test {
protected:
  int domain = 0, caller = 0, callee = 0;
  // Creates the extension row first, because the account is made to point at it, and returns the
  // account's row number. Tests get back to the extension through the account's "id" field. With
  // all false the email_all field stays unset, which is not the same as storing "false".
  int add_account(std::string const& alias, std::string const& address, bool all) {
    int extension = extensions.new_row(false);
    extensions.set(extension, str("email_address"), str(address.c_str()));
    if (all) extensions.set(extension, str("email_all"), str("true"));
    return records_test::add_account(domain, "extensions", extension, alias.c_str());
  }
  void SetUp() override {
    ASSERT_FALSE(records_test::enter_fresh_store().empty());
    records_test::use_built_in_mail_files();
    // This hook and the settings are global to the process, so TearDown has to put them back for
    // the next test.
    call_apps.zone_local_time = fixed_local_time;
    // Without a keep time write_cdr stores no row and returns 0, and there would be no record to
    // send a mail about.
    store_setting(setting::cdr_keep, str("7d"));
    domain = domains.new_row(false);
    domains.set(domain, str("name"), str("localhost"));
    domains.set(domain, str("email_from"), str("PBX <pbx@example.com>"));
    domains.set(domain, str("code_trace"), str("*63"));
    caller = add_account("100", "alice@example.com", true);
    // The semicolon separates two addresses. Each one gets a message of its own.
    callee = add_account("101", "bob@example.com; bob2@example.com", true);
  }
  void TearDown() override {
    call_apps.zone_local_time = nullptr;
    web_file_reader = nullptr;
    store_setting(setting::cdr_keep, str());
  }
  // Builds the 25 columns that write_cdr takes. A negative talk_ms leaves the talk time empty,
  // which stands for a call that was not answered, while 0 would be an answered call of no length.
  std::vector<str> record(std::string const& from, int talk_ms) {
    std::vector<str> v(25);
    v[0] = str("c1");
    v[1] = str("attendant");
    v[2] = str(domain, 0);
    v[4] = str(from.c_str());
    v[5] = str("<sip:101@localhost>");
    v[6] = str(std::to_string(now_seconds()).c_str());
    // The current time keeps the row inside the seven days of cdr_keep. A record with an empty
    // start would get no row.
    if (talk_ms >= 0) v[9] = str(std::to_string(talk_ms).c_str());
    v[11] = str(caller, 0);
    v[12] = str(callee, 0);
    return v;
  }
  // Takes the messages out of the spool, so each count covers just what was sent since the call
  // before.
  std::vector<mail_message> spooled() { return records_test::take_spooled_mails(); }
};

TEST_F(account_mail, variables_escape_caller_texts_and_name_the_other_party) {
  int row = write_cdr(record("\"<b>Eve</b> & Co\" <sip:555@example.org>", 125000));
  ASSERT_GT(row, 0);
  (void)spooled();
  mail_variables for_callee = call_trace_variables(row, callee);
  // The quotes around the display name go, its markup turns into numeric entities, and the address
  // follows in parentheses without its scheme.
  EXPECT_EQ(text_of(for_callee[str("from")]), "&#60;b&#62;Eve&#60;/b&#62; &#38; Co (555@example.org)");
  // "with" depends on the account the mail is for: the callee sees the From party, the caller
  // further down sees the To party.
  EXPECT_EQ(text_of(for_callee[str("with")]), text_of(for_callee[str("from")]));
  // 125000 ms are 125 seconds, that is 2 minutes and 5 seconds.
  EXPECT_EQ(text_of(for_callee[str("duration")]), "2:05");
  EXPECT_EQ(text_of(for_callee[str("start")]), "2024 03 15 12:34:56");
  EXPECT_EQ(text_of(for_callee[str("code_trace")]), "*63");
  mail_variables for_caller = call_trace_variables(row, caller);
  EXPECT_EQ(text_of(for_caller[str("with")]), text_of(for_caller[str("to")]));
  // No talk time gives an empty text. 400 ms round down to 0:00, and 59600 ms round up to 60
  // seconds and carry into the minute as 1:00. Minutes do not turn into hours: 3725 seconds are 62
  // * 60 + 5, so 62:05.
  struct { int talk_ms; char const* duration; } const talks[] = {{-1, ""}, {400, "0:00"},
                                                                 {59600, "1:00"}, {3725000, "62:05"}};
  for (auto const& t : talks) {
    int r = write_cdr(record("<sip:100@localhost>", t.talk_ms));
    EXPECT_EQ(text_of(call_trace_variables(r, callee)[str("duration")]), t.duration) << t.talk_ms;
  }
}

TEST_F(account_mail, a_record_mails_each_party_that_wants_every_call) {
  ASSERT_GT(write_cdr(record("\"Eve\" <sip:555@example.org>", 42000)), 0);
  std::vector<mail_message> mails = spooled();
  ASSERT_EQ(mails.size(), 3u);  // one for 100, two addresses of 101
  // The caller's mail is spooled before the callee's, so index 0 is Alice and index 1 is the first
  // address of 101.
  EXPECT_EQ(text_of(mails[0].to), "<alice@example.com>");
  EXPECT_EQ(text_of(mails[0].subject), "Call trace 2024 03 15 12:34:56");
  EXPECT_EQ(text_of(mails[0].transfer_encoding), "base64");
  // The body is stored in base64 and has to be decoded before any text can be found in it.
  std::string page = text_of(base64_decode(mails[1].body));
  EXPECT_NE(page.find("Eve (555@example.org)"), std::string::npos) << page;
  EXPECT_NE(page.find("0:42"), std::string::npos) << page;
  // Same account on both sides: one mail; nobody wanting mails: none.
  std::vector<str> self = record("<sip:100@localhost>", 1000);
  // Both account columns now name account 100, which must not get the same trace twice.
  self[12] = self[11];
  ASSERT_GT(write_cdr(self), 0);
  EXPECT_EQ(spooled().size(), 1u);
  // The two accounts are switched off in different ways, one with "false" and one with an empty
  // value. Neither counts as wanting the mail.
  extensions.set(users.get(caller, str("id")).to_int(), str("email_all"), str("false"));
  extensions.set(users.get(callee, str("id")).to_int(), str("email_all"), str(""));
  ASSERT_GT(write_cdr(record("<sip:100@localhost>", 1000)), 0);
  EXPECT_EQ(spooled().size(), 0u);
}

TEST_F(account_mail, latest_record_is_by_start_time_and_the_trace_code_mails_it) {
  // With no record yet the row number is 0, and the trace has nothing to send and says so with
  // false.
  EXPECT_EQ(latest_cdr_of_account(caller), 0);
  EXPECT_FALSE(send_trace_of_last_call(caller));
  // With the automatic mails off, writing the two records spools nothing, and the one mail counted
  // at the end can come from the trace alone.
  extensions.set(users.get(caller, str("id")).to_int(), str("email_all"), str("false"));
  extensions.set(users.get(callee, str("id")).to_int(), str("email_all"), str("false"));
  std::vector<str> older_as_caller = record("<sip:100@localhost>", 1000);
  // This record is written first but starts ten seconds after the next one. Row order and start
  // order therefore disagree, and only a search by start time finds it.
  older_as_caller[6] = str(std::to_string(now_seconds() + 10).c_str());
  int later = write_cdr(older_as_caller);
  std::vector<str> as_callee = record("<sip:555@example.org>", 1000);
  // The account stands only on the callee's side here, so the search has two candidates for it,
  // one from each account column.
  as_callee[11] = str();
  as_callee[12] = str(caller, 0);
  int callee_row = write_cdr(as_callee);
  // Guards the setup: if the second row did not have the higher number, a search for the highest
  // row would pass as well.
  ASSERT_GT(callee_row, later);
  EXPECT_EQ(latest_cdr_of_account(caller), later);
  // The trace is asked for by the user, so it goes out although email_all is "false".
  EXPECT_TRUE(send_trace_of_last_call(caller));
  EXPECT_EQ(spooled().size(), 1u);
}

// Puts the number into the link, so the page shows which number was handed over. The account is
// ignored.
str link_of(int, str const& number) { return str("http://pbx.example/c2d?n=") + number; }

// The missed-call mail: caller texts escaped, the call-back link's image as an inline part
// found by its Content-ID, nothing for an account without address or with email_missed "false".
TEST_F(account_mail, missed_call_mail_carries_its_image_by_content_id) {
  int call = calls.new_row(false);
  calls.set(call, str("from"), str("\"<i>Mallory</i>\" <sip:555@example.org>"));
  calls.set(call, str("to"), str("<sip:101@localhost>"));
  // The start of a live call carries a fraction of a second, which the variables have to accept.
  calls.set(call, str("start"), str("1710506096.250"));
  mail_variables v = missed_call_variables(callee, call);
  EXPECT_EQ(text_of(v[str("from")]), "&#60;i&#62;Mallory&#60;/i&#62; (555@example.org)");
  // The number to call back is the user part of the From address, without name and domain.
  EXPECT_EQ(text_of(v[str("dest")]), "555");
  EXPECT_EQ(text_of(v[str("start")]), "2024 03 15 12:34:56");
  calls.set(call, str("start"), str());
  // A call without a start has no such variable at all. It is counted in a new map because
  // operator[] would add the missing entry itself.
  EXPECT_EQ(missed_call_variables(callee, call).count(str("start")), 0u);
  // Without click-to-dial links: one HTML part in base64.
  ASSERT_TRUE(send_missed_call_email(caller, call));
  std::vector<mail_message> mails = spooled();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(text_of(mails[0].transfer_encoding), "base64");
  EXPECT_NE(text_of(base64_decode(mails[0].body)).find("Mallory"), std::string::npos);
  // With them: multipart/related, the page and the image named by the link.
  click_to_dial_link_source = link_of;
  // The page is made during this call, so the link source can be cleared before the spooled mail
  // is read.
  ASSERT_TRUE(send_missed_call_email(caller, call));
  click_to_dial_link_source = nullptr;
  mails = spooled();
  ASSERT_EQ(mails.size(), 1u);
  std::string type = text_of(mails[0].content_type);
  ASSERT_EQ(type.rfind("multipart/related;boundary=\"", 0), 0u) << type;
  // The mail as a whole has no transfer encoding, since the parts inside it carry their own.
  EXPECT_TRUE(mails[0].transfer_encoding.is_empty());
  // The prefix checked above is 28 characters long, counting its opening quote. Taking size - 29
  // characters from there also drops the closing quote.
  std::string boundary = type.substr(28, type.size() - 29);
  std::vector<str> parts = split_multipart(mails[0].body, str(boundary.c_str()));
  ASSERT_EQ(parts.size(), 3u);  // preamble, page, image
  std::string image = text_of(parts[2]);
  // The header has the name in angle brackets, while the page refers to the same name after "cid:"
  // without them. The two names must be equal or the mail program cannot place the image.
  EXPECT_NE(image.find("Content-Id: <img/c2d_call.png>"), std::string::npos) << image;
  EXPECT_NE(image.find("Content-Type: image/png"), std::string::npos) << image;
  std::string page = text_of(parts[1]);
  // The blank line ends the part's own headers. Its four characters are skipped, and what follows
  // is the base64 text.
  size_t at = page.find("\r\n\r\n");
  ASSERT_NE(at, std::string::npos);
  std::string html = text_of(base64_decode(str(page.substr(at + 4).c_str())));
  EXPECT_NE(html.find("src=\"cid:img/c2d_call.png\""), std::string::npos) << html;
  EXPECT_NE(html.find("http://pbx.example/c2d?n=555"), std::string::npos) << html;
  size_t image_at = image.find("\r\n\r\n");
  // The decoded bytes must equal the web file, so the binary image has to come through spool and
  // encoding unchanged.
  EXPECT_EQ(text_of(base64_decode(str(image.substr(image_at + 4).c_str()))),
            text_of(read_web_file(str("img/c2d_call.png"))));
  // Switched off or no address: nothing.
  extensions.set(users.get(caller, str("id")).to_int(), str("email_missed"), str("false"));
  EXPECT_FALSE(send_missed_call_email(caller, call));
  // The callee's email_missed was never touched, so the missing address alone has to stop this
  // mail.
  extensions.set(users.get(callee, str("id")).to_int(), str("email_address"), str());
  EXPECT_FALSE(send_missed_call_email(callee, call));
  EXPECT_TRUE(spooled().empty());
}

// Fixed counts that differ from each other, so swapped values would show: new and saved messages
// appear as "3/12".
void mailbox_of(int, int& fresh, int& saved) {
  fresh = 3;
  saved = 12;
}

TEST_F(account_mail, welcome_mail_tells_the_new_user_how_to_set_up_a_phone) {
  int row = users.get(caller, str("id")).to_int();
  // The name holds markup and a line end. The markup is escaped, and CR and LF each become a
  // blank, which gives the two blanks before "ice" below.
  extensions.set(row, str("first_name"), str("<b>Al</b>\r\nice"));
  extensions.set(row, str("web_pass"), str("p<&>w"));
  web_url_source = [] { return str("https://pbx.example.com"); };
  mail_variables v = welcome_variables(caller);
  EXPECT_EQ(text_of(v[str("extension")]), "100");
  EXPECT_EQ(text_of(v[str("domain")]), "localhost");
  EXPECT_EQ(text_of(v[str("password")]), "p&#60;&#38;&#62;w");
  // A search from position 0 that returns 0 tests for a prefix, so whatever follows the first name
  // in the full name is left open.
  EXPECT_EQ(text_of(v[str("name")]).rfind("&#60;b&#62;Al&#60;/b&#62;  ice", 0), 0u)
      << text_of(v[str("name")]);
  EXPECT_EQ(text_of(v[str("link")]), "https://pbx.example.com");
  EXPECT_EQ(text_of(v[str("help")]), "https://www.velmora.org/help/");
  ASSERT_TRUE(send_welcome_email(caller));
  web_url_source = nullptr;
  std::vector<mail_message> mails = spooled();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(text_of(mails[0].subject), "Your telephone account 100");
  // The sender is the domain's email_from. Its display name and address are written without the
  // blank that the setting has between them.
  EXPECT_EQ(text_of(mails[0].from), "PBX<pbx@example.com>");
  std::string page = text_of(base64_decode(mails[0].body));
  // This bold tag belongs to the template, which shows that the page itself is HTML. The bold tag
  // typed into the first name must not appear as one, as checked two lines on.
  EXPECT_NE(page.find("<b>localhost</b>"), std::string::npos) << page;
  EXPECT_NE(page.find("href=\"https://pbx.example.com\""), std::string::npos) << page;
  EXPECT_EQ(page.find("<b>Al</b>"), std::string::npos) << page;
  // The global sender when the switch says so; nothing without an address.
  store_setting(setting::email_global, str("true"));
  // With email_global on, this sender replaces the domain's own, which is still set.
  store_setting(setting::email_from, str("Global <global@example.com>"));
  ASSERT_TRUE(send_welcome_email(caller));
  mails = spooled();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(text_of(mails[0].from), "Global<global@example.com>");
  // TearDown does not reset these two settings, so the test has to do it.
  store_setting(setting::email_global, str());
  store_setting(setting::email_from, str());
  extensions.set(row, str("email_address"), str());
  EXPECT_FALSE(send_welcome_email(caller));
  EXPECT_TRUE(spooled().empty());
}

// Registration rows: one per live plain binding, its contact escaped; expired bindings and
// subscriptions are left out.
TEST_F(account_mail, status_mail_lists_live_registrations_and_counts) {
  // A fixed time makes the seconds left exact: the first binding is stored with 5120 and must show
  // 120.
  rtimestamp now = rtimestamp::from_seconds(5000);
  struct binding {
    char const* contact;
    char const* event;
    int64_t expires;  // seconds from now; 0: no expiry stored
  } const bindings[] = {{"<sip:100@192.0.2.1>;x=\"<b>\"", "", 120},
                        {"<sip:100@192.0.2.2>", "", 3600},
                        {"<sip:100@192.0.2.3>", "", -5},
                        {"<sip:100@192.0.2.4>", "message-summary", 600}};
  // The set is walked by ascending row number, so the table lists the bindings in the order they
  // were created.
  std::set<int> rows;
  for (binding const& b : bindings) {
    int r = registrations.new_row(false);
    // Ties the binding to the account, which is how the status variables below find its rows.
    registrations.set(r, str("tuser"), str(callee, 0));
    registrations.set(r, str("contact"), str(b.contact));
    registrations.set(r, str("event"), str(b.event));
    registrations.set(r, str("user_agent"), str("Phone 1.0"));
    if (b.expires != 0)
      registrations.set(r, str("date"), (now + rtimestamp::from_seconds(b.expires)).to_hex());
    rows.insert(r);
  }
  // Two of four rows remain. The third ran out five seconds before now, and the fourth has an
  // event and is therefore a subscription. The last column is the time left and not the stored
  // date.
  EXPECT_EQ(text_of(registration_rows(rows, now)),
            "<TR><TD>&#60;sip:100@192.0.2.1&#62;;x=\"&#60;b&#62;\"</TD><TD>Phone 1.0</TD>"
            "<TD>120</TD></TR>\r\n"
            "<TR><TD>&#60;sip:100@192.0.2.2&#62;</TD><TD>Phone 1.0</TD><TD>3600</TD></TR>\r\n");
  int row = users.get(callee, str("id")).to_int();
  extensions.set(row, str("dnd"), str("true"));
  extensions.set(row, str("cfa"), str("<script>"));
  mailbox_counts_source = mailbox_of;
  mailbox_timeout_source = [](int) { return 25; };
  cfn_timeout_source = [](int) { return 15; };
  // Without the presence service every row of the account counts.
  mail_variables v = extension_status_variables(callee, now);
  EXPECT_EQ(text_of(v[str("messages")]), "3/12");
  EXPECT_EQ(text_of(v[str("mb_timeout")]), "25");
  EXPECT_EQ(text_of(v[str("cfn_timeout")]), "15");
  EXPECT_EQ(text_of(v[str("cfa")]), "&#60;script&#62;");
  // This is the account's row number and not its alias 101.
  EXPECT_EQ(text_of(v[str("user")]), std::to_string(callee));
  // Once the hook is there, its answer decides: the two rows it names are counted and listed,
  // whatever other rows the account has.
  call_apps.find_registrations = [](int, str const&) { return std::set<int>{1, 2}; };
  v = extension_status_variables(callee, now);
  call_apps.find_registrations = nullptr;
  EXPECT_EQ(text_of(v[str("registrations")]), "2");
  EXPECT_EQ(text_of(v[str("regtable")]), text_of(registration_rows({1, 2}, now)));
  mailbox_counts_source = nullptr;
  mailbox_timeout_source = nullptr;
  cfn_timeout_source = nullptr;
}

// Only the exact "false" switches the status mail off; the other mails ignore its switch.
TEST_F(account_mail, status_mail_switch_and_subject) {
  int row = users.get(callee, str("id")).to_int();
  struct row_case {
    // The comparison is exact and respects case, so "False" and an empty value leave the mail
    // switched on.
    char const* value;
    bool sent;
  } const switches[] = {{"false", false}, {"False", true}, {"", true}, {"true", true}};
  for (row_case const& c : switches) {
    extensions.set(row, str("email_status"), str(c.value));
    EXPECT_EQ(send_extension_status_email(callee), c.sent) << c.value;
    std::vector<mail_message> mails = spooled();
    // One status mail goes to both addresses of account 101, hence two messages.
    ASSERT_EQ(mails.size(), c.sent ? 2u : 0u) << c.value;
    if (!c.sent) continue;
    EXPECT_EQ(text_of(mails[0].subject), "Status of extension 101");
    std::string page = text_of(base64_decode(mails[0].body));
    EXPECT_NE(page.find("Do not disturb"), std::string::npos) << page;
  }
  // The status switch is off while the missed-call switch holds "False", which is not the exact
  // word. The missed-call mail must therefore still go out.
  extensions.set(row, str("email_status"), str("false"));
  extensions.set(row, str("email_missed"), str("False"));
  // Both accounts stop wanting every call, so write_cdr sends nothing by itself and the direct
  // trace call below accounts for all the trace mails.
  extensions.set(row, str("email_all"), str());
  extensions.set(users.get(caller, str("id")).to_int(), str("email_all"), str());
  int call = calls.new_row(false);
  calls.set(call, str("from"), str("<sip:555@example.org>"));
  EXPECT_TRUE(send_missed_call_email(callee, call));
  send_call_trace_email(write_cdr(record("<sip:555@example.org>", 1000)), callee);
  EXPECT_EQ(spooled().size(), 4u);  // the missed call and the trace, to both addresses
  extensions.set(row, str("email_address"), str());
  // The switch is back to a value that sends, which leaves the missing address as the one reason
  // for false.
  extensions.set(row, str("email_status"), str());
  EXPECT_FALSE(send_extension_status_email(callee));
}

// A caller's display name of 1 KB with markup and a line end: escaped in the page, and the
// subject made from the page title stays one header line however the SMTP client folds it.
TEST_F(account_mail, hostile_caller_name_stays_out_of_the_headers) {
  // If the line end got into the subject, the rest of the name would become a Bcc header of its
  // own.
  std::string name = "<b>" + std::string(1024, 'x') + "\r\nBcc: evil@example.org";
  int call = calls.new_row(false);
  calls.set(call, str("from"), str(("\"" + name + "\" <sip:555@example.org>").c_str()));
  calls.set(call, str("to"), str("<sip:101@localhost>"));
  ASSERT_TRUE(send_missed_call_email(callee, call));
  std::vector<mail_message> mails = spooled();
  ASSERT_EQ(mails.size(), 2u);
  std::string subject = text_of(mails[0].subject);
  EXPECT_EQ(subject.find('\r'), std::string::npos);
  EXPECT_EQ(subject.find('\n'), std::string::npos);
  // The page title holds entities, but a header is plain text, so they are turned back into the
  // characters they stand for.
  EXPECT_NE(subject.find("<b>xxx"), std::string::npos) << subject;  // shown as text
  EXPECT_EQ(subject.find("<br>"), std::string::npos) << subject;
  smtp_session session;
  session.mail = mails[0];
  std::string wire = text_of(session.message_text(now_seconds()));
  // The check is made on the finished message text, because folding a subject of over 1000
  // characters adds line breaks of its own, and none of them may put Bcc at the start of a line.
  EXPECT_EQ(wire.find("\r\nBcc:"), std::string::npos) << wire.substr(0, 2000);
  std::string page = text_of(base64_decode(mails[0].body));
  // This works as a test of the escaping because the missed-call page has no bold text of its own.
  EXPECT_EQ(page.find("<b>"), std::string::npos);
}

}  // namespace
