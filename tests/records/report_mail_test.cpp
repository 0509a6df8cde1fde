// The report mails: the report day around midnight in two zones, the call report's rows, row
// limit, subject prefixes and recipients, the hand-over of an agent group to its queue report,
// and the performance mail's parts, also as the usage sampler sends it when its day wraps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "callctl/call_applications.h"
#include "core/encoding.h"
#include "core/file.h"
#include "core/setting_values.h"
#include "records/cdr_history.h"
#include "records/mail_mime.h"
#include "records/mail_spool.h"
#include "records/report_mail.h"
#include "store/schema.h"
#include "store/service_hooks.h"
#include "system/time_zone.h"
#include "system/usage_statistics.h"
#include "tests/net/log_capture.h"
#include "tests/records/records_fixture.h"
#include "web/forms/call_history.h"
#include "web/server/web_files.h"
#include "web/templates/dictionary.h"

namespace {

std::string text_of(str const& s) { return std::string(s.data(), size_t(s.length())); }

// The clock hooks take a plain function, so the time lives in a global that fixed_clock reads at
// each call. Assigning fixed_now moves the time for every hook that uses it.
int64_t fixed_now = 0;
int64_t fixed_clock() { return fixed_now; }

// What the stand-in of the web lists was asked, and the rows it answers.
struct history_request {
  bool scoped = false, one_day = false, queue = false;
  int domain = -1, account = -1, limit = -1;
};
history_request last_history;
str history_rows(bool scoped, int domain, int account, bool one_day, int limit, str& count,
                 str& total, bool queue) {
  // The braces follow the member order of history_request, three flags and then three numbers, not
  // the order of the parameters. Reordering the struct would silently mix up the values.
  last_history = {scoped, one_day, queue, domain, account, limit};
  count = str("2");
  total = str("0:02:05");
  // The caller text is already escaped here. The domain report test looks for exactly these
  // character references, so a second escaping on the way into the page would show up.
  return str("<tr class=\"odd\"><td class=\"dual_row_left\">2024/03/15 09:00:00</td>"
             "<td class=\"dual_row_left\">Eve &#60;b&#62; (555)</td></tr>\r\n");
}

// Counts over the whole process and is not reset by SetUp; a test that relies on it sets it to 0
// first.
int acd_fills = 0;
void acd_report(int, std::map<str, str>& v, bool daily, bool rows) {
  acd_fills++;
  EXPECT_TRUE(daily);
  EXPECT_TRUE(rows);
  v[str("date")] = str("2024/03/15");
  v[str("total_calls")] = str("7");
  v[str("agents")] = str("<tr><td class=\"header2\">201</td></tr>\r\n");
}

class report_mail : public ::testing::Test {
protected:
  int domain = 0, account = 0, group = 0;
  int add_account(char const* type, char const* alias, int type_row) {
    return records_test::add_account(domain, type, type_row, alias);
  }
  void SetUp() override {
    // Comes first because the rows added below go into tables loaded from the fresh folder. When
    // the folder cannot be entered the ASSERT leaves SetUp, and the test does not run.
    ASSERT_FALSE(records_test::enter_fresh_store().empty());
    records_test::use_built_in_mail_files();
    records_test::use_time_zone_sources();
    report_mail_clock = fixed_clock;
    // Twelve hours earlier it is 12:05 on 15 March in Berlin, so the reports in these tests carry
    // the date 2024/03/15 unless a test moves the clock.
    fixed_now = 1710543900;  // 2024-03-16 00:05 in Berlin
    cdr_history_rows_source = history_rows;
    acd_report_source = acd_report;
    domain = domains.new_row(false);
    domains.set(domain, str("name"), str("localhost"));
    domains.set(domain, str("tz"), str("Europe/Berlin"));
    domains.set(domain, str("email_from"), str("PBX <pbx@example.com>"));
    int alias = domain_alias.new_row(false);
    domain_alias.set(alias, str("name"), str("localhost"));
    // References between tables are row numbers stored as decimal text, here from the alias to its
    // domain.
    domain_alias.set(alias, str("domain"), str(domain, 0));
    // The extension row is created first, as its number goes into the `id` column of the users
    // row. Tests that set a zone or language read `id` back to reach the extension.
    account = add_account("extensions", "100", extensions.new_row(false));
    int queue_row = acds.new_row(false);
    acds.set(queue_row, str("display"), str("Sales & <Support>"));
    group = add_account("acds", "300", queue_row);
  }
  void TearDown() override {
    records_test::clear_time_zone_sources();
    web_file_reader = nullptr;
    // The hooks and settings are global and outlive the test. The clock goes back to the real one
    // instead of to null, while the row sources are emptied.
    report_mail_clock = now_seconds;
    cdr_history_rows_source = nullptr;
    acd_report_source = nullptr;
    for (setting s : {setting::cdr_email_size, setting::email_from, setting::sys_name,
                      setting::timezone, setting::email_list_performance,
                      setting::email_cpu_report})
      store_setting(s, str());
  }
  std::vector<mail_message> spooled() { return records_test::take_spooled_mails(); }
};

TEST_F(report_mail, report_day_is_the_day_of_twelve_hours_ago_in_the_reports_zone) {
  int ny_domain = domains.new_row(false);
  domains.set(ny_domain, str("tz"), str("America/New_York"));
  // Set from the start, yet it only counts in the row that passes the account; the other rows pass
  // account 0 and get the domain's or the system's zone.
  extensions.set(users.get(account, str("id")).to_int(), str("tz"), str("America/New_York"));
  store_setting(setting::timezone, str("America/New_York"));
  struct row {
    int64_t now;
    // A selector, not a row number: 1 stands for the Berlin domain and 2 for the New York one,
    // whose row numbers are known only at run time.
    int domain;  // 0: the system zone
    bool own_zone;
    char const* day;
  } const rows[] = {
      {1710543480, 1, false, "2024/03/15"},  // 23:58 in Berlin: the day that is ending
      {1710543900, 1, false, "2024/03/15"},  // 00:05 in Berlin: the day that just ended
      {1710561480, 2, false, "2024/03/15"},  // 23:58 in New York
      {1710561900, 2, false, "2024/03/15"},  // 00:05 in New York
      {1710561900, 0, false, "2024/03/15"},  // the system zone is New York's
      {1710543900 + 86400, 1, false, "2024/03/16"},
      // 13:00 in Berlin is 08:00 in New York: the extension's own zone decides.
      {1710590400, 1, false, "2024/03/16"},
      {1710590400, 1, true, "2024/03/15"},
  };
  // Worked example for 1710590400, which is 12:00 UTC on 16 March: twelve hours earlier it is
  // 01:00 on the 16th in Berlin but 20:00 on the 15th in New York, hence the two different days
  // for the same moment.
  for (row const& r : rows) {
    int d = r.domain == 0 ? 0 : r.domain == 1 ? domain : ny_domain;
    EXPECT_EQ(text_of(report_day(r.now, d, r.own_zone ? account : 0)), r.day)
        << r.now << " " << r.domain << " " << r.own_zone;
  }
}

TEST_F(report_mail, row_limit_follows_cdr_email_size) {
  struct row {
    char const* setting;
    // An empty setting gives the default of 1000 and blanks around a number are ignored. Text that
    // is no number and negative values give 0, and large values are held to 5000.
    int limit;
  } const rows[] = {{"", 1000}, {"10", 10}, {" 25 ", 25}, {"abc", 0}, {"-5", 0},
                    {"99999999", 5000}};
  for (row const& r : rows) {
    store_setting(setting::cdr_email_size, str(r.setting));
    EXPECT_EQ(cdr_report_row_limit(), r.limit) << r.setting;
  }
  // The second half checks that the limit reaches the row source, together with the domain, the
  // account and the one-day flag.
  store_setting(setting::cdr_email_size, str("10"));
  (void)cdr_report_variables(domain, account);
  EXPECT_TRUE(last_history.scoped);
  EXPECT_TRUE(last_history.one_day);
  EXPECT_FALSE(last_history.queue);
  EXPECT_EQ(last_history.domain, domain);
  EXPECT_EQ(last_history.account, account);
  EXPECT_EQ(last_history.limit, 10);
}

TEST_F(report_mail, domain_report_goes_to_each_address_with_the_same_body) {
  domains.set(domain, str("display"), str("Example Ltd"));
  // Semicolons separate the addresses. The comma stands inside quotes and does not split the name,
  // and the empty entry and the one without an address are skipped, so four entries give two
  // mails.
  send_cdr_email(domain, 0, str("ops@example.org;  \"Boss, Big\" <boss@example.org> ;;no address"));
  std::vector<mail_message> mails = spooled();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(text_of(mails[0].to), "<ops@example.org>");
  // The name comes back without its quotes and without the blank before the angle bracket; the
  // sender below is rewritten the same way.
  EXPECT_EQ(text_of(mails[1].to), "Boss, Big<boss@example.org>");
  EXPECT_EQ(text_of(mails[0].body), text_of(mails[1].body));
  EXPECT_EQ(text_of(mails[0].subject), "Example Ltd: Call report 2024/03/15");
  EXPECT_EQ(text_of(mails[0].from), "PBX<pbx@example.com>");
  EXPECT_EQ(text_of(mails[0].content_type), "text/html;charset=\"utf-8\"");
  EXPECT_EQ(text_of(mails[0].transfer_encoding), "base64");
  EXPECT_EQ(mails[0].domain, domain);
  std::string page = text_of(base64_decode(mails[0].body));
  EXPECT_NE(page.find("Eve &#60;b&#62; (555)"), std::string::npos) << page;
  EXPECT_NE(page.find("0:02:05"), std::string::npos) << page;
  EXPECT_NE(page.find("(2 calls)"), std::string::npos) << page;
  EXPECT_EQ(last_history.account, 0);
  // Without a display name the subject is the bare title.
  domains.set(domain, str("display"), str());
  // Reading the spool also empties it, so the one mail found next can only come from this second
  // call.
  send_cdr_email(domain, 0, str("ops@example.org"));
  mails = spooled();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(text_of(mails[0].subject), "Call report 2024/03/15");
}

TEST_F(report_mail, account_report_is_prefixed_by_its_address_and_arrives_as_ascii) {
  // The language is a column of the extension, and it turns both the subject's title and the
  // page's labels into German.
  extensions.set(users.get(account, str("id")).to_int(), str("lang_web"), str("de"));
  send_cdr_email(domain, account, str("me@example.org"));
  std::vector<mail_message> mails = spooled();
  ASSERT_EQ(mails.size(), 1u);
  // The prefix is made of the account's primary name and its domain's name, where the domain
  // report uses the domain's display name.
  EXPECT_EQ(text_of(mails[0].subject), "100@localhost: Anrufbericht 2024/03/15");
  std::string body = text_of(mails[0].body);
  // Lines of 72 base64 characters; the page decodes to ASCII with character references.
  size_t end = body.find("\r\n");
  ASSERT_NE(end, std::string::npos);
  // The position of the first line end equals the length of the first line.
  EXPECT_EQ(end, 72u);
  std::string page = text_of(base64_decode(mails[0].body));
  // The unsigned type matters: with a signed char, bytes above 127 would be negative and pass the
  // comparison.
  for (unsigned char c : page) ASSERT_LT(c, 128) << page;
  EXPECT_NE(page.find("Gespr&#228;chsdauer"), std::string::npos) << page;
  EXPECT_EQ(last_history.account, account);
}

TEST_F(report_mail, no_sender_or_no_address_spools_nothing) {
  send_cdr_email(domain, 0, str());
  send_cdr_email(domain, 0, str("not an address;;"));
  EXPECT_TRUE(spooled().empty());
  net_test::log_capture log;
  // The sender is removed only now, so the two sends above fail because of their address lists and
  // this one because of the sender alone.
  domains.set(domain, str("email_from"), str());
  send_cdr_email(domain, 0, str("ops@example.org"));
  EXPECT_TRUE(spooled().empty());
  EXPECT_TRUE(log.has("No valid source address for sending email to user"));
}

TEST_F(report_mail, an_agent_group_gets_its_queue_report) {
  domains.set(domain, str("display"), str("Example"));
  net_test::log_capture log;
  acd_fills = 0;
  // The same entry point as for an extension; the account's type `acds` makes it a queue report.
  // The log shows which way was taken: the queue line is there and the CDR line is not.
  send_cdr_email(domain, group, str("queue@example.org"));
  EXPECT_EQ(acd_fills, 1);
  EXPECT_TRUE(log.has("Sending queue email to <queue@example.org>"));
  EXPECT_FALSE(log.has("Sending CDR email"));
  std::vector<mail_message> mails = spooled();
  ASSERT_EQ(mails.size(), 1u);
  // The group's display name is escaped in the page and reads as itself in the subject.
  EXPECT_EQ(text_of(mails[0].subject), "Example: Queue report Sales & <Support> 2024/03/15");
  std::string page = text_of(base64_decode(mails[0].body));
  EXPECT_NE(page.find("<td class=\"header2\">201</td>"), std::string::npos) << page;
  EXPECT_NE(page.find("Sales &#38; &#60;Support&#62;"), std::string::npos) << page;
  // The number is searched together with the brackets around it, since a bare 7 could match
  // elsewhere in the page.
  EXPECT_NE(page.find(">7<"), std::string::npos) << page;
  // An empty list: nothing, not even the report.
  send_queue_email(group, str());
  EXPECT_EQ(acd_fills, 1);
}

// The bytes of each leaf of a multipart body: {content id, type, decoded payload}.
struct mime_leaf {
  std::string id, type, payload;
};
std::vector<mime_leaf> leaves(mail_message const& mail) {
  std::string type = text_of(mail.content_type);
  // Skips the 10 characters of the search text. The closing quote is then cut off as the last
  // character, which requires the boundary to be the last parameter of the content type.
  std::string boundary = type.substr(type.find("boundary=\"") + 10);
  boundary.pop_back();
  std::vector<mime_leaf> out;
  for (str const& part : split_multipart(mail.body, str(boundary.c_str()))) {
    std::string text = text_of(part);
    size_t head_end = text.find("\r\n\r\n");
    if (head_end == std::string::npos) continue;  // the preamble
    std::string head = text.substr(0, head_end);
    mime_leaf leaf;
    size_t at = head.find("Content-Id: ");
    // The id is optional, as the HTML part has none, while a type is expected in each leaf. On the
    // last header line there is no line end left to find; the length then becomes huge and substr
    // takes the rest of the head.
    if (at != std::string::npos) leaf.id = head.substr(at + 12, head.find("\r\n", at) - at - 12);
    at = head.find("Content-Type: ");
    leaf.type = head.substr(at + 14, head.find("\r\n", at) - at - 14);
    EXPECT_NE(head.find("Content-Transfer-Encoding: base64"), std::string::npos) << head;
    leaf.payload = text_of(base64_decode(str(text.substr(head_end + 4).c_str())));
    out.push_back(leaf);
  }
  return out;
}

TEST_F(report_mail, performance_mail_is_related_with_three_bmp_parts) {
  // The system-wide sender is still unset here. The domain's own email_from does not help, as this
  // mail belongs to no domain, and the call reports the failure by its result.
  EXPECT_FALSE(send_performance_email(str("ops@example.org"), str("A"), str("B"), str("C")));
  EXPECT_TRUE(spooled().empty());
  store_setting(setting::email_from, str("pbx@example.com"));
  store_setting(setting::sys_name, str("Berlin PBX"));
  store_setting(setting::timezone, str("Europe/Berlin"));
  // The length is given because the text holds control bytes: 2 + 2 + 11 = 15. The second escape
  // ends at the `p`, which is no hex digit; a word starting with a to f would be swallowed by it.
  str cpu("BM\x01\x02performance", 15), calls_graph("BMcalls"), regs("BMregistrations");
  ASSERT_TRUE(send_performance_email(str("a@example.org;b@example.org"), cpu, calls_graph, regs));
  std::vector<mail_message> mails = spooled();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(text_of(mails[0].body), text_of(mails[1].body));
  EXPECT_EQ(text_of(mails[0].subject), "Berlin PBX: Performance report 2024/03/15");
  EXPECT_EQ(mails[0].domain, 0);
  // The multipart as a whole names no transfer encoding; each leaf carries its own, which leaves()
  // checks.
  EXPECT_TRUE(mails[0].transfer_encoding.is_empty());
  EXPECT_EQ(text_of(mails[0].content_type).rfind("multipart/related;boundary=\"", 0), 0u);
  std::vector<mime_leaf> parts = leaves(mails[0]);
  ASSERT_EQ(parts.size(), 4u);
  EXPECT_EQ(parts[0].type, "text/html;charset=\"utf-8\"");
  // The page refers to a graph by its content id without the angle brackets, so the ids checked
  // below have to match these references.
  EXPECT_NE(parts[0].payload.find("src=\"cid:calls.bmp\""), std::string::npos);
  char const* ids[] = {"<performance.bmp>", "<calls.bmp>", "<registrations.bmp>"};
  str const* graphs[] = {&cpu, &calls_graph, &regs};
  for (int i = 0; i < 3; i++) {
    // Part 0 is the page, so graph i is part i + 1, in the order of the arguments.
    EXPECT_EQ(parts[i + 1].id, ids[i]);
    EXPECT_EQ(parts[i + 1].type, "image/bmp");
    EXPECT_EQ(parts[i + 1].payload, text_of(*graphs[i]));
  }
}

// The sampler's day wraps: its mail carries the graphs it drew, unless the report switch holds
// exactly "false".
TEST_F(report_mail, sampler_wrap_mails_the_drawn_graphs_unless_switched_off) {
  store_setting(setting::email_from, str("pbx@example.com"));
  // The hook returns nothing, so the lambda drops the result of the send.
  performance_mail_sender = [](str const& addresses, str const& a, str const& b, str const& c) {
    (void)send_performance_email(addresses, a, b, c);
  };
  media_load_reader = [] { return 40; };
  store_setting(setting::email_list_performance, str("ops@example.org"));
  struct row {
    // Only the exact lower-case "false" stops the mail; an empty value and "False" both leave it
    // on.
    char const* value;
    size_t mails;
  } const switches[] = {{"false", 0}, {"False", 1}, {"", 1}, {"true", 1}};
  for (row const& r : switches) {
    store_setting(setting::email_cpu_report, str(r.value));
    // Puts the sampler in the last slot of the day, one sample short of completing it, so that a
    // single tick wraps the slot to 0 and triggers the mail.
    media_load_slot = usage_slots - 1;
    media_load_sample_count = 119;
    media_load_tick();
    EXPECT_EQ(media_load_slot, 0);
    std::vector<mail_message> mails = spooled();
    ASSERT_EQ(mails.size(), r.mails) << r.value;
    if (mails.empty()) continue;
    std::vector<mime_leaf> parts = leaves(mails[0]);
    ASSERT_EQ(parts.size(), 4u);
    // The graphs are drawn again after the tick and have to match the mailed ones byte for byte,
    // so nothing may take another sample in between.
    EXPECT_EQ(parts[1].payload, text_of(performance_graph_bmp()));
    EXPECT_EQ(parts[2].payload, text_of(calls_graph_bmp(str())));
    EXPECT_EQ(parts[3].payload, text_of(registrations_graph_bmp()));
    EXPECT_EQ(parts[1].payload.substr(0, 2), "BM");
  }
  // Leaves no sampler timer pending once the hooks it would use are cleared.
  media_load_timer.cancel();
  performance_mail_sender = nullptr;
  media_load_reader = nullptr;
}

// A finished call in the cdr table only (no row file): domain, caller account, start, talk.
int add_record(int domain, int caller, int64_t start, int talk, str const& from) {
  int row = cdr.new_row(false);
  cdr.set(row, str("d"), str(domain, 0));
  // Caller 0 leaves the column empty: the call belongs to the domain but to no account, so an
  // account's own report does not list it.
  cdr.set(row, str("fu"), caller ? str(caller, 0) : str());
  cdr.set(row, str("f"), from);
  cdr.set(row, str("t"), str("<sip:101@localhost>"));
  cdr.set(row, str("ts"), str((std::to_string(start) + ".000").c_str()));
  cdr.set(row, str("dt"), str(talk, 0));
  return row;
}

// With the web lists' own rows: at 23:58 and at 00:05 the report lists the day that is ending
// or has just ended, in the domain's zone and in an extension's own.
TEST_F(report_mail, report_lists_the_calls_of_the_report_day_in_its_zone) {
  register_call_history();
  // Report and history have separate clocks. Both must give the same time, or the day named in the
  // mail and the day of the listed calls could differ.
  history_clock = fixed_clock;
  extensions.set(users.get(account, str("id")).to_int(), str("tz"), str("America/New_York"));
  // Berlin: 14 March 23:50, 15 March 23:50, 16 March 00:02; New York: 15 March 23:50 and
  // 16 March 00:02.
  add_record(domain, 0, 1710456600, 11, str("<sip:711@example.org>"));
  add_record(domain, 0, 1710543000, 22, str("<sip:722@example.org>"));
  add_record(domain, 0, 1710543720, 33, str("<sip:733@example.org>"));
  add_record(domain, account, 1710561000, 44, str("<sip:100@localhost>"));
  add_record(domain, account, 1710561720, 55, str("<sip:100@localhost>"));
  struct row {
    int64_t now;
    bool own;
    char const* date;
    char const* count;
    char const* total;
  } const rows[] = {
      {1710543480, false, "2024/03/15", "1", "0:00:22"},  // 23:58 in Berlin
      {1710543900, false, "2024/03/15", "1", "0:00:22"},  // 00:05 in Berlin
      {1710561480, true, "2024/03/15", "1", "0:00:44"},   // 23:58 in New York
      {1710561900, true, "2024/03/15", "1", "0:00:44"},   // 00:05 in New York
  };
  for (row const& r : rows) {
    // At 23:58 in Berlin the later records still lie in the future, and at 00:05 the third is
    // three minutes old; the day's bounds leave them out in both cases.
    fixed_now = r.now;
    mail_variables v = cdr_report_variables(domain, r.own ? account : 0);
    EXPECT_EQ(text_of(v[str("date")]), r.date) << r.now;
    EXPECT_EQ(text_of(v[str("total_calls")]), r.count) << r.now;
    EXPECT_EQ(text_of(v[str("total_duration")]), r.total) << r.now;
  }
  history_clock = nullptr;
}

// 20,000 records of one day (four times the cap), callers with markup, line ends and 1 KB
// names: the mail holds the newest 5,000 rows, every caller text escaped on one line.
TEST_F(report_mail, a_huge_day_gives_a_bounded_mail) {
  register_call_history();
  history_clock = fixed_clock;
  std::string name(1024, 'x');
  // The quoted name carries a tag and a line end followed by what looks like a mail header, so
  // both escaping and line joining are tested in each row.
  str from(("\"<script>" + name + "\r\nBcc: x@y\" <sip:9@example.org>").c_str());
  // In memory only: no index file written per row.
  cdr.persistent = false;
  // The start times repeat over one hour, from 23:50 back to 22:50:01 in Berlin, so all records
  // stay within the report day of 15 March.
  for (int i = 0; i < 20000; i++) add_record(domain, 0, 1710543000 - i % 3600, 1, from);
  cdr.persistent = true;
  store_setting(setting::cdr_email_size, str("99999999"));
  send_cdr_email(domain, 0, str("ops@example.org"));
  std::vector<mail_message> mails = spooled();
  ASSERT_EQ(mails.size(), 1u);
  // If each of the 5000 rows holds the 1024-byte name once, that is 5.12 million bytes, or about
  // 6.8 million in base64. The bound leaves room for the markup around them.
  EXPECT_LT(mails[0].body.length(), 10 * 1024 * 1024);
  std::string page = text_of(base64_decode(mails[0].body));
  EXPECT_NE(page.find("(5000 calls)"), std::string::npos);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  EXPECT_EQ(page.find("\r\nBcc"), std::string::npos);
  history_clock = nullptr;
}

}  // namespace
