// Recent and missed calls with their click-to-dial and address-book links, and the voicemail
// rows with their icons, of the administration and the personal pages.
#include "web/forms/call_logs.h"

#include <gtest/gtest.h>

#include <sstream>

#include "core/setting_values.h"
#include "store/settings.h"
#include "tests/web/forms/list_fixture.h"

using list_test::s;
using list_test::text;

namespace {

int64_t const noon = 1797681600;  // 2026-12-19 12:00:00 UTC (no zone service: UTC)
std::string const front_desk = "\"Front Desk\" <sip:12345@provider.example>";
std::string const token = "tok/1+2";

class call_logs : public list_test::store_fixture {
public:
  std::string alice_uri() const { return "<sip:41@localhost>"; }
  int to_alice(std::string const& from, int64_t at, std::string const& talk) {
    return add_cdr({{"f", from}, {"t", alice_uri()}, {"ts", std::to_string(at)}, {"dt", talk},
                    {"tu", std::to_string(alice)}, {"d", std::to_string(domain)}});
  }
  int from_alice(std::string const& to, int64_t at, std::string const& talk) {
    return add_cdr({{"f", alice_uri()}, {"t", to}, {"ts", std::to_string(at)}, {"dt", talk},
                    {"fu", std::to_string(alice)}, {"d", std::to_string(domain)}});
  }
  int message(char const* is_new, char const* urgent, char const* type) {
    int row = messages.new_row(false);
    messages.set(row, "user", str(alice, 0));
    messages.set(row, "from", s(front_desk));
    messages.set(row, "start", str(int(noon), 0));
    messages.set(row, "duration", "65");
    messages.set(row, "new", is_new);
    messages.set(row, "urgent", urgent);
    messages.set(row, "type", type);
    return row;
  }
  static int rows_in(std::string const& html) {
    int n = 0;
    for (size_t at = html.find("<tr"); at != std::string::npos; at = html.find("<tr", at + 1)) n++;
    return n;
  }
};

// The party cell of an outside caller, administration layout.
std::string const front_desk_cell =
    "Front Desk (12345) <A href=\"remote_call.htm?dest=12345&#38;form_token="
    "tok%2f1%2b2\" target=\"_blank\"><img class=\"multi\" src=\"img/call.png\" alt=\"call\" />"
    "</A>                                    <A href=\"usr_adrbook.htm?first=Front&#38;last=Desk"
    "&#38;number=12345&#38;speed=&#38;cmc=&#38;addadrbook=Create&#38;form_token=tok%2f1%2b2\">"
    "<img class=\"multi\" src=\"img/save.png\" alt=\"add to address book\" /></A>";

TEST_F(call_logs, golden_missed_call_rows) {
  to_alice(front_desk, noon, "");
  to_alice(front_desk, noon + 1, "30");  // answered: not missed
  to_alice("<sip:42@localhost>", noon + 2, "");
  std::string rows = text(html_recent_calls(alice, "usr_missed.htm", false, s(token)));
  EXPECT_EQ(rows,
            "<tr class=\"dual_row1\"><TD class=\"dual_row_left\">2026/12/19 12:00:00</TD>"
            "<TD class=\"dual_row_left\">" + front_desk_cell +
            "</TD><TD class=\"dual_row_left\">41</TD></tr>\r\n"
            "<tr class=\"dual_row2\"><TD class=\"dual_row_left\">2026/12/19 12:00:02</TD>"
            "<TD class=\"dual_row_left\">42 <A href=\"remote_call.htm?dest=42&#38;form_token="
            "tok%2f1%2b2\" target=\"_blank\"><img class=\"multi\" src=\"img/call.png\" alt=\"call\""
            " /></A>                                    <A href=\"usr_adrbook.htm?first=42&#38;"
            "last=&#38;number=42&#38;speed=&#38;cmc=&#38;addadrbook=Create&#38;form_token="
            "tok%2f1%2b2\"><img class=\"multi\" src=\"img/save.png\" alt=\"add to address book\" />"
            "</A></TD><TD class=\"dual_row_left\">41</TD></tr>\r\n");
  // The personal layout: plain cells, the personal pages, no new window.
  std::string plain = text(html_recent_calls_plain(alice, "pac_missed.htm", false, s(token)));
  EXPECT_EQ(plain.substr(0, plain.find("?dest")),
            "<tr class=\"dual_row1\"><TD>2026/12/19 12:00:00</TD><TD>Front Desk "
            "(12345) <A href=\"pac_remote_call.htm");
  EXPECT_NE(plain.find("dest=12345&#38;form_token=tok%2f1%2b2\"><img"), std::string::npos);
  EXPECT_NE(plain.find("<A href=\"pac_adrbook.htm?first=Front&#38;"), std::string::npos);
  EXPECT_EQ(plain.find("_blank"), std::string::npos);
  EXPECT_EQ(text(html_recent_calls(bob, "x", false, s(token))), "");
}

TEST_F(call_logs, missed_calls_come_from_the_25_newest_calls_only) {
  to_alice(front_desk, noon - 100, "");  // missed, but older than the 25 newest calls
  for (int i = 0; i < 30; i++) to_alice("<sip:42@localhost>", noon + i, i < 28 ? "5" : "");
  std::string rows = text(html_recent_calls(alice, "", false, str()));
  EXPECT_EQ(rows_in(rows), 2);
  EXPECT_EQ(rows.find("Front Desk"), std::string::npos);
  EXPECT_LT(rows.find("12:00:28"), rows.find("12:00:29"));  // oldest first
}

TEST_F(call_logs, all_calls_are_the_25_newest_in_and_out_with_talk_times) {
  for (int i = 0; i < 20; i++) {
    to_alice(front_desk, noon + 2 * i, i == 19 ? "3725" : "65");
    from_alice("<sip:42@localhost>", noon + 2 * i + 1, i == 19 ? "" : "65");
  }
  std::string rows = text(html_recent_calls(alice, "", true, str()));
  EXPECT_EQ(rows_in(rows), 25);
  EXPECT_EQ(rows.find("2026/12/19 12:00:14<"), std::string::npos);  // the 26th newest
  EXPECT_NE(rows.find("2026/12/19 12:00:15<"), std::string::npos);
  EXPECT_NE(rows.find("<TD align=right>01:05</TD></tr>"), std::string::npos);
  EXPECT_NE(rows.find("<TD align=right>1:02:05</TD></tr>"), std::string::npos);
  EXPECT_NE(rows.find("<TD align=right></TD></tr>"), std::string::npos);
  EXPECT_LT(rows.find("12:00:15"), rows.find("12:00:39"));
}

TEST_F(call_logs, golden_message_rows_with_their_icons) {
  int first = message("true", "urgent", "");
  int second = message("false", "private", "rec");
  int third = message("", "", "");
  (void)first;
  std::string rows = text(html_mailbox_messages(alice, "usr_mailbox.htm", s(token)));
  std::string const cells =
      "<TD>2026/12/19 12:00:00</TD><TD>Front Desk (12345)</TD>"
      "<TD align=right>01:05</TD><TD> <A href=\"usr_mailbox.htm?msgdel=";
  EXPECT_EQ(rows,
            "<tr class=\"dual_row1\">" + cells + "1&#38;form_token=tok%2f1%2b2\" onclick=\"return "
            "confirm_delete();\"><IMG src=\"img/delete_trans.gif\"></A> <A href=\"message.wav?msg=1"
            "\"><IMG src=\"img/speaker_trans.gif\"></A> <IMG src=\"img/new_trans.gif\"> <IMG src=\""
            "img/urgent_trans.gif\"></TD></tr>\r\n"
            "<tr class=\"dual_row2\">" + cells + std::to_string(second) +
            "&#38;form_token=tok%2f1%2b2\" onclick=\"return confirm_delete();\"><IMG src=\""
            "img/delete_trans.gif\"></A> <A href=\"message.wav?msg=" + std::to_string(second) +
            "\"><IMG src=\"img/speaker_trans.gif\"></A> <IMG src=\"img/private_trans.gif\"> <IMG "
            "src=\"img/record_trans.gif\"></TD></tr>\r\n"
            "<tr class=\"dual_row1\">" + cells + std::to_string(third) +
            "&#38;form_token=tok%2f1%2b2\" onclick=\"return confirm_delete();\"><IMG src=\""
            "img/delete_trans.gif\"></A> <A href=\"message.wav?msg=" + std::to_string(third) +
            "\"><IMG src=\"img/speaker_trans.gif\"></A></TD></tr>\r\n");
  std::string pac = text(html_mailbox_messages_pac(alice, "pac_mailbox.htm", s(token)));
  EXPECT_NE(pac.find("<A href=\"pac_mailbox.htm?msgdel=1&#38;form_token=tok%2f1%2b2\" onclick=\""
                     "return confirm_delete();\"><IMG class=\"multi\" alt=\"delete\" src=\"img/"
                     "pac_del_adr.png\"></A> <A href=\"message.wav?msg=1\"><IMG class=\"multi\" "
                     "alt=\"Play\" src=\"img/pac_speaker.png\"></A> <IMG class=\"multi\" alt=\"New\""
                     " src=\"img/pac_new_vm.png\"> <IMG class=\"multi\" alt=\"Urgent\" src=\"img/"
                     "urgent_trans.gif\"></TD>"),
            std::string::npos)
      << pac;
  // Every src is closed by one quote, straight before ">" or "></A>".
  for (size_t at = pac.find("src=\""); at != std::string::npos; at = pac.find("src=\"", at + 1)) {
    size_t close = pac.find('"', at + 5);
    EXPECT_EQ(pac[close + 1], '>') << pac.substr(at, 60);
  }
  EXPECT_EQ(text(html_mailbox_messages(bob, "x", s(token))), "");
}

// A hostile caller cannot leave the text of its cell or attribute, and the links decode, by
// python3's urllib.parse, to the caller's words and number exactly.
TEST_F(call_logs, hostile_callers_stay_inside_their_values) {
  if (!test_support::have_program("python3")) GTEST_SKIP() << "python3 missing";
  std::string const hostile[] = {
      "\" \\\"><img src=x onerror=alert(1)>\" <sip:6%26x=1@evil.example>",
      "\"A&B C\\\"D\" <sip:+1%20555@evil.example>",
      std::string("\"N\0L \xff\xfe\" <sip:77@evil.example>", 31),
  };
  for (auto const& from : hostile) to_alice(from, noon, "");
  std::string rows = text(html_recent_calls(alice, "", false, s(token)));
  EXPECT_EQ(rows.find("<img src=x"), std::string::npos);
  EXPECT_EQ(rows.find('\0'), std::string::npos);
  std::string dir = test_support::scratch_dir("decode");
  test_support::write_file(dir + "/rows.html", rows);
  test_support::write_file(
      dir + "/decode.py",
      "import html.parser, urllib.parse, sys\n"
      "class P(html.parser.HTMLParser):\n"
      "  def handle_starttag(self, tag, attrs):\n"
      "    if tag.lower() == 'img' and dict(attrs).get('src') not in ('img/call.png', 'img/save.png'):\n"
      "      print('INJECTED', attrs)\n"
      "    if tag.lower() != 'a': return\n"
      "    u = urllib.parse.urlsplit(dict(attrs)['href'])\n"
      "    q = urllib.parse.parse_qs(u.query, keep_blank_values=True)\n"
      "    print(u.path, '|'.join(q.get('dest', q.get('number', ['?']))), '|'.join(q.get('first', [''])),"
      " '|'.join(q.get('last', [''])), q['form_token'][0], sep='\\t')\n"
      "P().feed(open(sys.argv[1], encoding='utf-8').read())\n");
  std::string out;
  ASSERT_EQ(test_support::run_command("python3 " + dir + "/decode.py " + dir + "/rows.html", &out),
            0);
  EXPECT_EQ(out,
            "remote_call.htm\t6&x=1\t\t\ttok/1+2\n"
            "usr_adrbook.htm\t6&x=1\t\"><img\tsrc=x\ttok/1+2\n"
            "remote_call.htm\t+1 555\t\t\ttok/1+2\n"
            "usr_adrbook.htm\t+1 555\tA&B\tC\"D\ttok/1+2\n"
            "remote_call.htm\t77\t\t\ttok/1+2\n"
            "usr_adrbook.htm\t77\tN\tL\ttok/1+2\n");
}

}  // namespace
