// Call history rows: the system, a domain, an extension and an agent group, with the count and
// total talk time, the day filter of the report mails, the limit of the pages and hostile texts.
#include "web/forms/call_history.h"

#include <gtest/gtest.h>

#include "core/setting_values.h"
#include "records/cdr_history.h"
#include "store/settings.h"
#include "tests/web/forms/list_fixture.h"
#include "web/forms/list_commands.h"

using list_test::text;

namespace {

// 2026-12-19 10:00:00 UTC; the fixture has no time zone service, so every time is UTC.
int64_t const morning = 1797674400;
int64_t fixed_clock() { return morning; }

class call_history : public list_test::store_fixture {
public:
  str count, total;

  std::string rows(bool scoped, int d, int account, int limit, bool queue_columns = false,
                   bool one_day = false) {
    return text(html_cdr_history_rows(scoped, d, account, one_day, limit, count, total,
                                      queue_columns));
  }
  // A call between two parties of the fixture's domain.
  int call(std::string const& from, std::string const& to, int64_t start, std::string talk,
           int d = 0) {
    return add_cdr({{"f", from}, {"t", to}, {"ts", std::to_string(start)}, {"dt", talk},
                    {"d", std::to_string(d == 0 ? domain : d)}});
  }
  static int rows_in(std::string const& html) {
    int n = 0;
    for (size_t at = html.find("<tr"); at != std::string::npos; at = html.find("<tr", at + 1)) n++;
    return n;
  }
};

std::string const alice_uri = "\"Alice\" <sip:41@localhost>";
std::string const bob_uri = "\"Bob\" <sip:42@localhost>";

TEST_F(call_history, golden_rows_of_a_domain_with_count_and_total) {
  call(alice_uri, bob_uri, morning - 3600, "65");
  int mailbox = call("<sip:+15551234@localhost;user=phone>", alice_uri, morning - 60, "4000");
  cdr.set(mailbox, "y", "mailbox");
  call(bob_uri, alice_uri, morning, "", other);  // another domain's record: left out
  EXPECT_EQ(rows(true, domain, 0, 30),
            "<tr class=\"dual_row1\"><td class=\"dual_row_left\">2026/12/19 09:00:00</td>"
            "<td class=\"dual_row_left\">Alice (41)</td><td class=\"dual_row_left\">Bob (42)</td>"
            "<td class=\"dual_row_left\">01:05</td></tr>\r\n"
            "<tr class=\"dual_row2\"><td class=\"dual_row_left\">2026/12/19 09:59:00</td>"
            "<td class=\"dual_row_left\">+15551234</td><td class=\"dual_row_left\">Alice (41)</td>"
            "<td class=\"dual_row_left\">1:06:40 M</td></tr>\r\n");
  EXPECT_EQ(text(count), "2");
  EXPECT_EQ(text(total), "1:07:45");
  // The system history shows all three, in the system zone.
  EXPECT_EQ(rows_in(rows(false, 0, 0, 30)), 3);
  EXPECT_EQ(text(count), "3");
}

TEST_F(call_history, nothing_gives_count_zero_and_total_zero) {
  EXPECT_EQ(rows(true, domain, 0, 30), "");
  EXPECT_EQ(text(count), "0");
  EXPECT_EQ(text(total), "0:00:00");
  // The records' hook, unset, answers the same.
  cdr_history_rows_source = nullptr;
  str c, t;
  EXPECT_EQ(text(cdr_history_rows(true, domain, 0, false, 30, c, t, false)), "");
  EXPECT_EQ(text(c), "0");
  EXPECT_EQ(text(t), "0:00:00");
  register_call_history();
  call(alice_uri, bob_uri, morning, "3600");
  EXPECT_NE(text(cdr_history_rows(true, domain, 0, false, 30, c, t, false)), "");
  EXPECT_EQ(text(t), "1:00:00");
}

TEST_F(call_history, an_extension_merges_its_calls_in_and_out_up_to_twice_the_limit) {
  for (int i = 0; i < 5; i++) {
    int out = call(alice_uri, bob_uri, morning + i, "1");
    cdr.set(out, "fu", str(alice, 0));
    int in = call(bob_uri, alice_uri, morning + 100 + i, "1");
    cdr.set(in, "tu", str(alice, 0));
  }
  int foreign = call(alice_uri, bob_uri, morning + 200, "1", other);
  cdr.set(foreign, "fu", str(alice, 0));
  // Three of each selection, the foreign one taking one place among the outgoing.
  std::string html = rows(true, domain, alice, 3);
  EXPECT_EQ(rows_in(html), 5);
  EXPECT_EQ(text(count), "5");
  EXPECT_EQ(html.find("2026/12/19 10:00:02"), std::string::npos);  // older than the newest 3
  EXPECT_NE(html.find("2026/12/19 10:00:03"), std::string::npos);
  // Bob's history has none of them: he is in no fu or tu.
  EXPECT_EQ(rows(true, domain, bob, 3), "");
}

TEST_F(call_history, an_agent_group_shows_agent_and_the_four_times) {
  int row = add_cdr({{"f", alice_uri}, {"t", "<sip:50@localhost>"}, {"ts", std::to_string(morning)},
                     {"d", std::to_string(domain)}, {"iu", std::to_string(queue)},
                     {"tu", std::to_string(bob)}, {"dw", "12"}, {"dr", "5"}, {"dt", "75"},
                     {"dh", "3725"}, {"ca", "41"}, {"cn", "Billing"}, {"cc", "0.12"}});
  int gone = add_cdr({{"f", alice_uri}, {"t", "<sip:50@localhost>"},
                      {"ts", std::to_string(morning + 1)}, {"d", std::to_string(domain)},
                      {"iu", std::to_string(queue)}, {"tu", "0"}});
  (void)gone;
  EXPECT_EQ(rows(true, domain, queue, 30, true),
            "<tr class=\"dual_row1\"><td class=\"dual_row_left\">2026/12/19 10:00:00</td>"
            "<td class=\"dual_row_left\">Alice (41)</td><td class=\"dual_row_left\">50 - Billing"
            " [0.12]</td><td class=\"dual_row_left\">42</td><td class=\"dual_row_left\">00:12</td>"
            "<td class=\"dual_row_left\">00:05</td><td class=\"dual_row_left\">01:15</td>"
            "<td class=\"dual_row_left\">1:02:05</td></tr>\r\n"
            "<tr class=\"dual_row2\"><td class=\"dual_row_left\">2026/12/19 10:00:01</td>"
            "<td class=\"dual_row_left\">Alice (41)</td><td class=\"dual_row_left\">50</td>"
            "<td class=\"dual_row_left\"></td><td class=\"dual_row_left\"></td>"
            "<td class=\"dual_row_left\"></td><td class=\"dual_row_left\"></td>"
            "<td class=\"dual_row_left\"></td></tr>\r\n");
  EXPECT_EQ(text(total), "0:01:15");
  // The charged name equal to the called party is not repeated; without talk time it is not
  // shown at all.
  cdr.set(row, "cn", "50");
  EXPECT_EQ(rows(true, domain, queue, 30, true).find(" - "), std::string::npos);
}

TEST_F(call_history, the_limit_of_setting_100) {
  struct {
    char const* value;
    int length;
  } const cases[] = {{"7", 7}, {"", 30}, {"abc", 30}, {"12x", 30}, {"0", 0}};
  for (auto const& c : cases) {
    ASSERT_TRUE(set_setting(setting::cdr_list_size, c.value, false));
    EXPECT_EQ(call_history_length(), c.length) << c.value;
  }
  for (int i = 0; i < 12; i++) call(alice_uri, bob_uri, morning + i, "1");
  EXPECT_EQ(rows_in(rows(false, 0, 0, 7)), 7);
  EXPECT_NE(rows(false, 0, 0, 7).find("10:00:11"), std::string::npos);  // the newest are kept
  EXPECT_EQ(rows(false, 0, 0, 0), "");
  EXPECT_EQ(rows(false, 0, 0, -5), "");
}

TEST_F(call_history, the_day_filter_takes_the_day_that_was_current_12_hours_ago) {
  history_clock = fixed_clock;  // 10:00: the mail covers the day before
  call(alice_uri, bob_uri, morning - 11 * 3600, "10");  // 2026/12/18 23:00
  call(alice_uri, bob_uri, morning - 1800, "20");       // 2026/12/19 09:30
  call(alice_uri, bob_uri, morning - 35 * 3600, "40");  // 2026/12/17
  std::string html = rows(true, domain, 0, 1000, false, true);
  EXPECT_EQ(text(count), "1");
  EXPECT_NE(html.find("2026/12/18 23:00:00"), std::string::npos);
  history_clock = [] { return morning + 3 * 3600; };  // 13:00: today's
  html = rows(true, domain, 0, 1000, false, true);
  EXPECT_EQ(text(count), "1");
  EXPECT_NE(html.find("2026/12/19 09:30:00"), std::string::npos);
  history_clock = nullptr;
}

TEST_F(call_history, hostile_names_stay_escaped_text_on_one_line) {
  std::string nul("\"A\0B\" <sip:9@evil.example>", 26);
  call("\" <img src=x onerror=alert(1)>\" <sip:6@evil.example>", "\"\xff\xfe&\r\" <sip:7@x>",
       morning, "1");
  call(nul, std::string(1024, 'n') + " <sip:8@x>", morning + 1, "1");
  call("\"$e $d\" <sip:5@x>", bob_uri, morning + 2, "1");
  std::string html = rows(false, 0, 0, 30);
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_NE(html.find("&nbsp;&#60;img src=x onerror=alert(1)&#62; (6@evil.example)"),
            std::string::npos)
      << html;
  EXPECT_NE(html.find("\xef\xbf\xbd\xef\xbf\xbd&#38;  (7@x)"), std::string::npos) << html;
  EXPECT_EQ(html.find('\0'), std::string::npos);
  EXPECT_EQ(html.find('\r'), html.find("</tr>\r\n") + 5);
  EXPECT_NE(html.find("A B (9@evil.example)"), std::string::npos);
  EXPECT_NE(html.find("&#36;e &#36;d (5@x)"), std::string::npos);  // no icon names
}

TEST_F(call_history, a_long_history_costs_no_more_than_the_limit) {
  // Filled from the highest id down, so that the store writes its next id once, not per row.
  int base = cdr.next_id();
  for (int i = 99999; i >= 0; i--) {
    cdr.set(base + i, "d", str(i % 2 == 0 ? domain : other, 0));
    cdr.set(base + i, "ts", str(int(morning) + i, 0));
    cdr.set(base + i, "f", "<sip:41@localhost>");
  }
  ASSERT_EQ(cdr.size(), 100000);
  EXPECT_EQ(rows_in(rows(true, domain, 0, 30)), 30);
  // A limit far above any page is held at history_row_limit.
  EXPECT_EQ(rows_in(rows(false, 0, 0, 1000000000)), history_row_limit);
}

}  // namespace
