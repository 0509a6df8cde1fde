#include "apps/extcall/trunk_rates.h"

#include <gtest/gtest.h>

#include <string>

#include "core/csv.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "tests/store/admin_fixture.h"
#include "tests/support/test_support.h"

namespace {

using store_test::s;
using store_test::text_of;

TEST(csv, quotes_only_what_needs_it) {
  struct {
    char const* value;
    char separator;
    char const* field;
  } const cases[] = {
      {"plain", ',', "plain"},       {"a,b", ',', "\"a,b\""},   {"a;b", ';', "\"a;b\""},
      {"a,b", ';', "a,b"},           {"say \"hi\"", ',', "\"say \"\"hi\"\"\""},
      {"two\nlines", ',', "\"two\nlines\""}, {"cr\r", ',', "\"cr\r\""}, {"", ',', ""},
  };
  for (auto const& c : cases)
    EXPECT_EQ(text_of(csv_quote_field(s(c.value), c.separator)), c.field) << c.value;
}

TEST(csv, takes_lines_and_fields) {
  str text = s("a,\"b,\"\"c\"\"\",d\r\n\"multi\nline\",x junk,\nlast");
  str line = csv_take_line(text);
  EXPECT_EQ(text_of(csv_take_field(line, ',')), "a");
  EXPECT_EQ(text_of(csv_take_field(line, ',')), "b,\"c\"");
  EXPECT_EQ(text_of(csv_take_field(line, ',')), "d");
  EXPECT_EQ(text_of(csv_take_field(line, ',')), "");
  line = csv_take_line(text);
  EXPECT_EQ(text_of(csv_take_field(line, ',')), "multi\nline");
  EXPECT_EQ(text_of(csv_take_field(line, ',')), "x junk");
  EXPECT_EQ(text_of(csv_take_field(line, ',')), "");
  EXPECT_EQ(text_of(csv_take_line(text)), "last");
  EXPECT_TRUE(text.is_empty());
  str quoted = s("\"unclosed,field");
  EXPECT_EQ(text_of(csv_take_field(quoted, ',')), "unclosed,field");
}

class trunk_rates : public store_test::admin_store {
protected:
  int trunk = 0, other = 0;
  void SetUp() override {
    admin_store::SetUp();
    trunk = trunks.new_row(true);
    other = trunks.new_row(true);
  }
  std::string rate_cell(int row, char const* column) { return cell(rates, row, column); }
};

TEST_F(trunk_rates, longest_prefix_then_wildcard) {
  import_trunk_rates(trunk, s("Germany,49,0.10\nBerlin,4930,0.05\nWorld,*,1.00\n"));
  import_trunk_rates(other, s("Other,4930123,9.99\n"));
  EXPECT_TRUE(trunk_has_rates(trunk));
  EXPECT_EQ(rate_cell(find_rate(trunk, s("4930123456")), "name"), "Berlin");
  EXPECT_EQ(rate_cell(find_rate(trunk, s("4940123456")), "name"), "Germany");
  EXPECT_EQ(rate_cell(find_rate(trunk, s("33123456")), "name"), "World");
  EXPECT_EQ(rate_cell(find_rate(other, s("4930123456")), "name"), "Other");
  EXPECT_EQ(find_rate(other, s("4940123456")), 0);
  // Exact bytes: "+49" and "0049" are different prefixes.
  import_trunk_rates(other, s("Plus,+49,0.2\n"));
  EXPECT_EQ(rate_cell(find_rate(other, s("+4930")), "name"), "Plus");
  EXPECT_EQ(find_rate(other, s("004930")), 0);
  int empty = trunks.new_row(true);
  EXPECT_FALSE(trunk_has_rates(empty));
  EXPECT_EQ(find_rate(empty, s("49")), 0);
}

TEST_F(trunk_rates, import_skips_invalid_lines) {
  import_trunk_rates(trunk, s("name,prefix,price,period\r\n"
                              "Bad,49a,0.1\n"
                              "Bad2,49,abc\n"
                              "Negative,49,-0.10\n"
                              "Dotted,49,1.2.3\n"
                              "\n"
                              "Mobile,+4917,0.19,60\n"
                              "Ok,49,0.10,60,0.50\n"
                              "Twice,49,0.20\n"));
  std::set<int> rows = rates.select(s("trunk"), id_text(trunk), no_limit, 0, false);
  ASSERT_EQ(rows.size(), 3u);
  int mobile = *rows.begin();
  EXPECT_EQ(rate_cell(mobile, "prefix"), "+4917");
  EXPECT_EQ(rate_cell(mobile, "period"), "60");
  EXPECT_EQ(rate_cell(mobile, "upfront"), "");
  // Duplicate prefixes: the earlier line wins.
  EXPECT_EQ(rate_cell(find_rate(trunk, s("4930")), "name"), "Ok");
  delete_trunk_rates(trunk);
  EXPECT_FALSE(trunk_has_rates(trunk));
}

TEST_F(trunk_rates, export_reads_back_and_keeps_column_places) {
  import_trunk_rates(trunk, s("A,49,0.1\nB,48,0.2,30\nC,47,0.3,,1.00\n"));
  EXPECT_EQ(text_of(trunk_rates_text(trunk)), "A,49,0.1\r\nB,48,0.2,30\r\nC,47,0.3,,1.00\r\n");
  EXPECT_EQ(text_of(trunk_rates_text(other)), "");
}

// Names with separators, quotes and line breaks, checked against python3's csv module both ways.
TEST_F(trunk_rates, round_trip_with_python_csv) {
  if (!test_support::have_program("python3")) GTEST_SKIP() << "python3 missing";
  std::string dir = test_support::scratch_dir("rates_python");
  test_support::write_file(dir + "/write.py",
                           "import csv, sys\n"
                           "w = csv.writer(open(sys.argv[1], 'w', newline=''))\n"
                           "w.writerow(['Comma, Inc', '49', '0.10', '60'])\n"
                           "w.writerow(['Say \"hi\"', '4930', '0.05', '', '1.00'])\n"
                           "w.writerow(['Two\\nlines', '*', '1.5'])\n");
  ASSERT_EQ(test_support::run_command("python3 " + dir + "/write.py " + dir + "/in.csv"), 0);
  import_trunk_rates(trunk, s(test_support::read_file(dir + "/in.csv")));
  std::set<int> rows = rates.select(s("trunk"), id_text(trunk), no_limit, 0, false);
  ASSERT_EQ(rows.size(), 3u);
  auto it = rows.begin();
  EXPECT_EQ(rate_cell(*it++, "name"), "Comma, Inc");
  EXPECT_EQ(rate_cell(*it, "name"), "Say \"hi\"");
  EXPECT_EQ(rate_cell(*it++, "upfront"), "1.00");
  EXPECT_EQ(rate_cell(*it, "name"), "Two\nlines");

  test_support::write_file(dir + "/out.csv", text_of(trunk_rates_text(trunk)));
  test_support::write_file(dir + "/read.py",
                           "import csv, sys\n"
                           "for row in csv.reader(open(sys.argv[1], newline='')):\n"
                           "    print('|'.join(row).replace('\\n', '<LF>'))\n");
  std::string read;
  ASSERT_EQ(test_support::run_command("python3 " + dir + "/read.py " + dir + "/out.csv", &read),
            0);
  EXPECT_EQ(read, "Comma, Inc|49|0.10|60\nSay \"hi\"|4930|0.05||1.00\nTwo<LF>lines|*|1.5\n");
}

TEST_F(trunk_rates, large_lists_stay_linear) {
  std::string text;
  for (int i = 0; i < 2000; i++) text += "Rate " + std::to_string(i) + ",49" + std::to_string(i) + ",0.01\n";
  import_trunk_rates(trunk, s(text));
  EXPECT_EQ(rates.count(s("trunk"), id_text(trunk)), 2000);
  EXPECT_EQ(rate_cell(find_rate(trunk, s("4912345")), "name"), "Rate 1234");
}

TEST_F(trunk_rates, a_megabyte_of_junk_imports_nothing) {
  std::string junk = "\"unclosed," + std::string(1 << 20, 'x') + "\n";
  for (int i = 0; i < 20000; i++) junk += "Name,49x" + std::to_string(i) + ",0.1\n";
  import_trunk_rates(trunk, s(junk));
  EXPECT_FALSE(trunk_has_rates(trunk));
}

}  // namespace
