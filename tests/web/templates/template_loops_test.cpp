// The loops of the page templates: "missed" with its 25 newest calls and "adrbook" with keypad
// digits over the address books and extensions, the variables of each row, and hostile names
// printed through the escaping commands.
#include "web/templates/template_loops.h"

#include <gtest/gtest.h>

#include "callctl/call_applications.h"
#include "core/str_format.h"
#include "tests/web/forms/list_fixture.h"
#include "web/templates/template_processor.h"

using list_test::s;
using list_test::text;

namespace {

int64_t const noon = 1797681600;  // 2026-12-19 12:00:00 UTC

str utc_fields(int64_t seconds, str const&) {
  time_t t = time_t(seconds);
  struct tm tm;
  gmtime_r(&t, &tm);
  return str_format("%d %s %s %s:%s:%s %d", tm.tm_year + 1900, str(tm.tm_mon + 1, 2),
                    str(tm.tm_mday, 2), str(tm.tm_hour, 2), str(tm.tm_min, 2), str(tm.tm_sec, 2),
                    tm.tm_wday + 1);
}

class template_loops : public list_test::store_fixture {
public:
  void SetUp() override {
    list_test::store_fixture::SetUp();
    register_template_loops();
    call_apps.zone_local_time = utc_fields;
    session.access = web_session::access_user;
    session.set_var("id", str(alice, 0));
  }
  void TearDown() override { call_apps.zone_local_time = nullptr; }

  std::string run_page(std::string const& page_text) {
    request.output = str();
    process_template(request, s(page_text), "pac_missed.htm");
    return text(request.output);
  }
  int book(int owner, char const* first, char const* last, char const* number,
           char const* display = "") {
    int row = adrbook.new_row(false);
    adrbook.set(row, "domain", str(domain, 0));
    adrbook.set(row, "user", owner == 0 ? str() : str(owner, 0));
    adrbook.set(row, "first", first);
    adrbook.set(row, "name", last);
    adrbook.set(row, "number", number);
    adrbook.set(row, "display_number", display);
    return row;
  }
};

TEST_F(template_loops, keypad_digits_of_names) {
  struct {
    char const* in;
    char const* out;
  } const cases[] = {{"Jo", "56"}, {"jo", "56"}, {"ABC", "222"}, {"wxyz", "9999"},
                     {"pqrs", "7777"}, {"tuv", "888"}, {"1a", "02"}, {"@[`{\x7f", "00000"},
                     {"\xc3\xa9", "00"}, {"", ""}, {"Mo N", "6606"}};
  for (auto const& c : cases) EXPECT_EQ(text(keypad_digits(str(c.in))), c.out) << c.in;
}

TEST_F(template_loops, missed_shows_the_25_newest_oldest_first) {
  for (int i = 0; i < 30; i++) {
    int row = add_cdr({{"f", "\"Caller " + std::to_string(i) + "\" <sip:" +
                                 std::to_string(100 + i) + "@localhost>"},
                       {"ts", std::to_string(noon + 60 * i)},
                       {"tu", std::to_string(alice)}});
    (void)row;
  }
  add_cdr({{"f", "<sip:999@localhost>"}, {"ts", std::to_string(noon)}, {"tu", std::to_string(bob)}});
  std::string out = run_page("<ul>{loop start missed}<li>{ssi varh name}/{ssi varv number}/"
                        "{ssi varh time}</li>{loop end}</ul>");
  EXPECT_EQ(out.find("<ul><li>Caller 5/105/12/19 12:05:00</li><li>Caller 6/"), 0u);
  EXPECT_NE(out.find("<li>Caller 29/129/12/19 12:29:00</li></ul>"), std::string::npos);
  EXPECT_EQ(out.find("Caller 4/"), std::string::npos);
  EXPECT_EQ(out.find("999"), std::string::npos);
  // The variables of the last row stay behind.
  EXPECT_EQ(text(session.var("number")), "129");
  // A caller without a display name shows its user part as the name; a session without an
  // account shows nothing, not the records that have no called account.
  add_cdr({{"f", "<sip:777@x>"}, {"ts", std::to_string(noon + 9999)}, {"tu", std::to_string(alice)}});
  EXPECT_NE(run_page("{loop start mis}{ssi var name}={ssi var number};{loop end}").find("777=777;"),
            std::string::npos);
  add_cdr({{"f", "<sip:555@x>"}, {"ts", std::to_string(noon)}});
  session.erase_var("id");
  EXPECT_EQ(run_page("{loop start missed}row{loop end}"), "");
}

TEST_F(template_loops, missed_leaves_out_answered_calls) {
  // As the user's missed-calls page: a call with talk time was answered.
  add_cdr({{"f", "<sip:301@localhost>"}, {"ts", std::to_string(noon)}, {"tu", std::to_string(alice)}});
  add_cdr({{"f", "<sip:302@localhost>"}, {"ts", std::to_string(noon + 60)}, {"dt", "42"},
           {"tu", std::to_string(alice)}});
  add_cdr({{"f", "<sip:303@localhost>"}, {"ts", std::to_string(noon + 120)}, {"tu", std::to_string(alice)}});
  EXPECT_EQ(run_page("{loop start missed}{ssi var number};{loop end}"), "301;303;");
}

TEST_F(template_loops, hostile_callers_are_escaped_by_the_body) {
  add_cdr({{"f", "\"\\\"><img src=x onerror=alert(1)> & \" <sip:6@evil.example>"},
           {"ts", std::to_string(noon)}, {"tu", std::to_string(alice)}});
  add_cdr({{"f", std::string("\"a\0b\r\nc\xff\" <sip:7@evil.example>", 31)},
           {"ts", std::to_string(noon + 1)}, {"tu", std::to_string(alice)}});
  std::string out = run_page("{loop start missed}<a title=\"{ssi varv name}\">{ssi varh name}</a>"
                        "{loop end}");
  EXPECT_EQ(out,
            "<a title=\"&#34;&#62;&#60;img src=x onerror=alert(1)&#62; &#38; \">\"&#62;&#60;img "
            "src=x onerror=alert(1)&#62; &#38; </a><a title=\"a b  c\xef\xbf\xbd\">a b  "
            "c\xef\xbf\xbd</a>");
}

TEST_F(template_loops, adrbook_matches_keypad_digits_with_its_limits) {
  int shared_jones = book(0, "Mary", "Jones", "100");
  book(0, "John", "Smith", "101");
  book(0, "Joe", "Adams", "102");
  book(0, "Zed", "Jolly", "");  // no number: never shown
  book(alice, "Jo", "Kim", "200", "+1 200");
  book(alice, "Jonas", "Lee", "201");
  book(alice, "Jon", "Moe", "202");
  book(bob, "Joan", "Bobs", "300");  // Bob's own book
  book(0, "John", "Smith", "101");   // the same key: listed once
  extensions.set(users.get(alice, "id").to_int(), "first_name", "Josh", true);
  std::string const body = "{loop start adrbook 2}[{ssi varh name}|{ssi varh number}|"
                           "{ssi varh display}]{loop end}";
  session.args[str("match")] = "56";
  // Shared: the first two matches (Jones, Smith); personal: Kim, Lee; the extension Josh
  // Archer (41). In key order the first two are shown.
  EXPECT_EQ(run_page(body), "[Josh Archer|41|41][Mary Jones|100|]");
  EXPECT_EQ(run_page("{loop start adrbook 9}{ssi var last_name},{loop end}"),
            "Adams,Archer,Jones,Kim,Lee,Moe,Smith,");
  EXPECT_EQ(text(session.var("first_name")), "John");  // the last row's stay behind
  // An empty match takes every name; count 0 means 20; a negative count shows nothing.
  session.args[str("match")] = "";
  for (int i = 0; i < 30; i++) book(0, "Al", str_format("N%s", str(i, 2)).c_str(), "1");
  std::string all = run_page("{loop start adrbook 0}x{loop end}");
  EXPECT_EQ(all, std::string(20, 'x'));
  EXPECT_EQ(run_page("{loop start adrbook -1}x{loop end}"), "");
  adrbook.remove_row(shared_jones);
  // A name shorter than the digits never matches; a digit or accented letter needs "0".
  book(0, "J", "", "400");
  book(0, "\xc3\x89mile", "", "401");
  session.args[str("match")] = "56";
  EXPECT_EQ(run_page(body).find("|400|"), std::string::npos);
  session.args[str("match")] = "00";
  EXPECT_NE(run_page("{loop start adrbook 50}{ssi varh number},{loop end}").find("401,"),
            std::string::npos);
}

// The domain's extensions by name, never those of another domain, and their values escaped by
// the body.
TEST_F(template_loops, extensions_of_the_session_domain_only) {
  session.set_var("domain", str(domain, 0));
  extensions.set(users.get(bob, "id").to_int(), "cell_dis", "0170 0171", true);
  extensions.set(users.get(alice, "id").to_int(), "first_name", "<b>Al</b>", true);
  std::string const body = "{loop start extensions}[{ssi varh number}|{ssi varh first_name}|"
                           "{ssi varh last_name}|{ssi varh cell}]{loop end}";
  EXPECT_EQ(run_page(body), "[41|&#60;b&#62;Al&#60;/b&#62;|Archer|][42|Bob|Baker|0170 0171]");
  session.set_var("domain", str(other, 0));
  EXPECT_EQ(run_page(body), "[43|Dave|Dunn|]");
  session.set_var("domain", str());
  EXPECT_EQ(run_page(body), "");
}

TEST_F(template_loops, unknown_types_and_no_session_give_nothing) {
  EXPECT_EQ(run_page("a{loop start bogus}x{loop end}b"), "ab");
  EXPECT_EQ(run_page("a{loop start }x{loop end}b"), "ab");
  request.page_session = nullptr;
  EXPECT_EQ(run_page("a{loop start missed}x{loop end}b"), "ab");
}

}  // namespace
