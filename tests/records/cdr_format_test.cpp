// The call record texts: file and stream lines of the template, the SQL statement, the file
// name, the SOAP body, and hostile values in each of them.
#include <gtest/gtest.h>

#include <cstdio>

#include "callctl/call_applications.h"
#include "core/setting_values.h"
#include "records/cdr_format.h"
#include "tests/support/test_support.h"
#include "store/account_lookup.h"
#include "store/schema.h"
#include "system/time_zone.h"
#include "tests/store/admin_fixture.h"

namespace {

using store_test::s;
using store_test::text_of;

// Returns what the command printed, with its final line end, and ignores the exit status. Callers
// that need the bare value remove the last character.
std::string run(std::string const& command) {
  std::string out;
  (void)test_support::run_command(command, &out);
  return out;
}

// One domain and one account with the alias 201, so that the formatter can turn row numbers into
// names.
class cdr_format : public store_test::admin_store {
protected:
  int domain = 0, account = 0;
  void SetUp() override {
    admin_store::SetUp();
    load_time_zones();
    // A record without a zone of its own falls back to the timezone setting, which the tests
    // change to move the local time.
    call_apps.zone_local_time = [](int64_t seconds, str const& zone) {
      return local_time_text(uint32_t(seconds), zone.is_empty() ? system_timezone() : zone);
    };
    domain = domains.new_row(false);
    domains.set(domain, s("name"), s("localhost"));
    // Account and alias point at each other. The account row has to exist before the alias can
    // name it, and it gets its alias afterwards.
    account = users.new_row(false);
    int alias = user_alias.new_row(false);
    user_alias.set(alias, s("user"), str(account, 0));
    user_alias.set(alias, s("domain"), str(domain, 0));
    user_alias.set(alias, s("name"), s("201"));
    users.set(account, s("alias"), str(alias, 0));
    users.set(account, s("domain"), str(domain, 0));
    store_setting(setting::timezone, s("GMT"));
  }
  void TearDown() override {
    // The settings outlive the test, so each one that a test here may change is cleared.
    for (setting n : {setting::cdr_format, setting::cdr_field_seperator, setting::timezone,
                      setting::mysql_table_name})
      store_setting(n, str());
    call_apps.zone_local_time = nullptr;
    admin_store::TearDown();
  }
  // An outgoing call of account 201 to a ten-digit number, 42 s of talk, 2024-03-15 12:34:56.
  std::vector<str> record() {
    // This is the delivered shape of a record with 23 columns, its times already in whole seconds,
    // and not the 25 columns that write_cdr takes.
    std::vector<str> r(23);
    r[0] = s("abcdef");
    r[1] = s("hunt");
    r[2] = str(domain, 0);
    r[4] = s("\"Ann\" <sip:201@localhost>");
    r[5] = s("<sip:0301234567@localhost>");
    // The account stands on the caller's side and the callee's column stays empty. The direction
    // item $o gives O for such a call.
    r[6] = str(account, 0);
    r[13] = s("1710506096");
    r[16] = s("42");
    return r;
  }
  // Sets template and separator together, so no case inherits the separator of the one before.
  // Only the file line uses it.
  void format(char const* t, char const* separator = ",") {
    store_setting(setting::cdr_format, s(t));
    store_setting(setting::cdr_field_seperator, s(separator));
  }
};

TEST_F(cdr_format, default_template_lines_and_statement) {
  format("$w$5e$10c$5d");
  // The number in an item is its width: $5e turns 201 into two blanks and 201. The file line puts
  // the separator between items and ends with a line end, while the stream line has neither.
  EXPECT_EQ(text_of(format_cdr_line(record())), "20240315123456,  201,0301234567,   42\n");
  EXPECT_EQ(text_of(format_cdr_stream_line(record())), "20240315123456  2010301234567   42");
  store_setting(setting::mysql_table_name, s("cdr"));
  // Each item becomes a column name and a quoted value. The widths do not count here, so the
  // values have no padding.
  EXPECT_EQ(text_of(format_cdr_insert(record())),
            "INSERT INTO cdr (`start_date_time`,`extension`,`remote_call_id`,`duration`) VALUES "
            "('20240315123456','201','0301234567','42')");
}

TEST_F(cdr_format, items) {
  // A width below the length keeps the end of the value: $3i of abcdef is def. $(d) is the domain
  // although $d is the duration. An unknown item such as $q and a lone $ at the end are empty
  // fields, so "$$$q$" gives "$,," in the file. Fixed text such as "Calls: " appears in the stream
  // line but not in the file line.
  struct case_ {
    char const* t;
    char const* line;
    char const* stream;
  } const cases[] = {
      {"$3i", "def\n", "def"},
      {"$8v", "    hunt\n", "    hunt"},
      {"$(call_id)$(call)$i", "abcdef,abcdef,abcdef\n", "abcdefabcdefabcdef"},
      {"$(d)", "localhost\n", "localhost"},
      {"$$", "$\n", "$"},
      {"$$$q$", "$,,\n", "$"},
      {"Calls: $d s", "42\n", "Calls: 42 s"},
      {"$C|$d|$s|$o|$F", "42,42,42,O,201@localhost\n", "42|42|42|O|201@localhost"},
      {"$(", "\n", ""},
      {"$b $B", "20240315,123456\n", "20240315 123456"},
  };
  for (auto const& c : cases) {
    format(c.t);
    EXPECT_EQ(text_of(format_cdr_line(record())), c.line) << c.t;
    EXPECT_EQ(text_of(format_cdr_stream_line(record())), c.stream) << c.t;
  }
  std::vector<str> unanswered = record();
  // Without talk time $C is empty, but $d still gives 0.
  unanswered[16] = str();
  format("$C$d");
  EXPECT_EQ(text_of(format_cdr_line(unanswered)), ",0\n");
}

// Exactly the separator goes between fields, whatever its length.
TEST_F(cdr_format, separators) {
  struct case_ {
    char const* separator;
    char const* line;
  } const cases[] = {{",", "hunt,201\n"}, {"", "hunt201\n"}, {" ; ", "hunt ; 201\n"}};
  for (auto const& c : cases) {
    format("$v$e", c.separator);
    EXPECT_EQ(text_of(format_cdr_line(record())), c.line) << c.separator;
  }
}

// Hostile From and To: a file line still reads back as the same fields with python3's csv, and
// the stream line stays one line.
TEST_F(cdr_format, hostile_values_stay_one_record) {
  std::vector<str> r = record();
  r[4] = s("\"A,\"\"b\" <sip:a,b@x>\r\nX-Evil: 1");
  // The length is given because a C string would end before the NUL that belongs to the value.
  r[5] = str("<sip:1\n2@x>\0", 12);
  format("$f$t$v");
  str line = format_cdr_line(r);
  std::string l = text_of(line);
  // The one line end allowed is the last character. Another one would split the record in two.
  ASSERT_EQ(l.find('\n'), l.size() - 1) << l;
  EXPECT_EQ(l.find('\r'), std::string::npos);
  FILE* f = fopen("line.csv", "w");
  fwrite(l.data(), 1, l.size(), f);
  fclose(f);
  // The empty newline argument hands the line ends to the csv reader as they are. It must see one
  // record of three fields, with the quotes restored and CR and LF turned into two blanks.
  EXPECT_EQ(run("python3 -c 'import csv,sys; r=list(csv.reader(open(\"line.csv\", newline=\"\")));"
                "print(len(r), len(r[0]), repr(r[0][0]), r[0][2])'"),
            "1 3 '\"A,\"\"b\" <sip:a,b@x>  X-Evil: 1' hunt\n");
  std::string stream = text_of(format_cdr_stream_line(r));
  // The length of 3 brings the NUL into the set of characters looked for.
  EXPECT_EQ(stream.find_first_of(std::string("\r\n\0", 3)), std::string::npos) << stream;
}

TEST_F(cdr_format, statement_escapes_values) {
  std::vector<str> r = record();
  // Holds each character that needs an escape in the statement: quote, backslash, NUL, the byte
  // 0x1a and double quote. They come out as \', \\, \0, \Z and \".
  r[4] = str("'); DROP TABLE x; --\\\0\x1a\"", 24);
  format("$f");
  store_setting(setting::mysql_table_name, s("cdr"));
  EXPECT_EQ(text_of(format_cdr_insert(r)),
            "INSERT INTO cdr (`sip_from`) VALUES ('\\'); DROP TABLE x; --\\\\\\0\\Z\\\"')");
}

TEST_F(cdr_format, file_name) {
  std::string today = run("TZ=UTC date +%Y%m%d");
  today.pop_back();
  // The letters mean something else here than in a record template: $c is the word cdr, $m the
  // domain's name and $d the date.
  EXPECT_EQ(text_of(cdr_file_name(s("$c/$m/$d.csv"), domain, s("GMT"))),
            "cdr/localhost/" + today + ".csv");
  // Capital letters work too, an unknown letter gives nothing and $$ is a dollar sign.
  EXPECT_EQ(text_of(cdr_file_name(s("$C-$x$$.txt"), domain, s("GMT"))), "cdr-$.txt");
  domains.set(domain, s("name"), s("../a/b\\c"));
  // The domain's name must stay a single folder. Its slashes and backslash become underscores and
  // the leading dots go, so the path cannot leave cdr.
  EXPECT_EQ(text_of(cdr_file_name(s("$c/$m/x"), domain, s("GMT"))), "cdr/__a_b_c/x");
  // Nothing is left of this name once blanks and line ends are trimmed, so no file is written.
  EXPECT_FALSE(append_cdr_file(s(" \r\n"), s("x\n")));
  // The line end after the name is trimmed and the missing folders are made. The next call
  // therefore finds the same file and adds to it.
  ASSERT_TRUE(append_cdr_file(s("cdr/d/1.csv\n"), s("a\n")));
  ASSERT_TRUE(append_cdr_file(s("cdr/d/1.csv"), s("b\n")));
  EXPECT_EQ(run("cat cdr/d/1.csv"), "a\nb\n");
}

// The local times agree with date(1) on both sides of the change to summer time in Berlin.
TEST_F(cdr_format, local_time_follows_the_zone) {
  store_setting(setting::timezone, s("Europe/Berlin"));
  format("$w$b$B");
  // Two pairs of neighbouring seconds. In spring the clock goes from 01:59:59 to 03:00:00, in
  // autumn from 02:59:59 back to 02:00:00.
  for (long ts : {1711846799L, 1711846800L, 1729990799L, 1729990800L}) {
    std::vector<str> r = record();
    r[13] = str(std::to_string(ts).c_str());
    std::string expected = run("TZ=Europe/Berlin date -d @" + std::to_string(ts) + " +%Y%m%d%H%M%S");
    expected.pop_back();
    std::string stream = text_of(format_cdr_stream_line(r));
    // $w is date and time in 14 digits, $b its first eight and $B the other six.
    EXPECT_EQ(stream, expected + expected.substr(0, 8) + expected.substr(8)) << ts;
    EXPECT_NE(text_of(format_cdr_soap_body(r)).find("<LocalTime>" + expected + "</LocalTime>"),
              std::string::npos);
  }
}

TEST_F(cdr_format, soap_body) {
  std::vector<str> r = record();
  r[4] = str("\"A & <B>\" \x01\xff\xc3\xa4 <sip:201@localhost>\0", 36);
  r[16] = s("3725");
  r[17] = s("25");
  r[11] = str(account, 0);
  std::string body = text_of(format_cdr_soap_body(r));
  // The markup is escaped and the valid two-byte letter stays. The control byte and the stray byte
  // leave one question mark between them, and the NULs at the end vanish.
  EXPECT_NE(body.find("<From>&quot;A &amp; &lt;B&gt;&quot; ?\xc3\xa4 &lt;sip:201@localhost&gt;</From>"),
            std::string::npos) << body;
  // The answered time is the difference of the two columns, 3725 - 25 = 3700. The clock form is
  // 3600 + 2 * 60 + 5, so 1:02:05.
  EXPECT_NE(body.find("<TimeConnected>3725</TimeConnected><TimeAnswered>3700</TimeAnswered>"
                      "<DurationHHMMSS>1:02:05</DurationHHMMSS><Duration>3725</Duration>"),
            std::string::npos);
  EXPECT_NE(body.find("<ChargeAccount>201@localhost</ChargeAccount><ChargeNumber></ChargeNumber>"),
            std::string::npos);
  EXPECT_NE(body.find("<Extension>201</Extension><Number>0301234567</Number>"), std::string::npos);
  r[16] = str();
  body = text_of(format_cdr_soap_body(r));
  // Without talk time the duration elements are left out and not written empty.
  EXPECT_EQ(body.find("Duration"), std::string::npos);
  FILE* f = fopen("body.xml", "w");
  // The body is a fragment. The wrapper gives it a single root and declares the sns prefix,
  // without which xmllint could not accept it.
  std::string doc = "<x xmlns:sns=\"urn:x\">" + body + "</x>";
  fwrite(doc.data(), 1, doc.size(), f);
  fclose(f);
  // The error output is merged in, so a mere warning fails the test as well as an exit status
  // other than 0.
  EXPECT_EQ(run("xmllint --noout body.xml 2>&1; echo $?"), "0\n");
}

TEST(cdr_text, duration_and_padding) {
  // Below an hour the minutes have two digits. From 3600 seconds on an hour without padding comes
  // first. An empty duration stays empty.
  struct case_ {
    char const* in;
    char const* out;
  } const cases[] = {{"75", "01:15"}, {"3725", "1:02:05"}, {"59", "00:59"}, {"3600", "1:00:00"},
                     {"", ""}};
  for (auto const& c : cases) EXPECT_EQ(text_of(duration_text(s(c.in))), c.out) << c.in;
  // A field that is too long loses its beginning, a short one is filled with blanks on the left,
  // and the width 0 leaves it alone.
  EXPECT_EQ(text_of(pad_cdr_field(s("abcdef"), 3)), "def");
  EXPECT_EQ(text_of(pad_cdr_field(s("ab"), 4)), "  ab");
  EXPECT_EQ(text_of(pad_cdr_field(s("ab"), 0)), "ab");
}

}  // namespace
