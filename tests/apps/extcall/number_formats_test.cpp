#include "apps/extcall/number_formats.h"

#include <gtest/gtest.h>

#include "store/account_lookup.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "tests/store/admin_fixture.h"

namespace {

using store_test::s;
using store_test::text_of;

class number_formats : public store_test::admin_store {
protected:
  int us = 0, de = 0, none = 0;

  void SetUp() override {
    admin_store::SetUp();
    register_number_formats();
    us = plan("1", "212");
    de = plan("49", "030");
    none = plan("", "");
  }
  void TearDown() override {
    number_globaliser = nullptr;
    number_display_formatter = nullptr;
    admin_store::TearDown();
  }
  static int plan(char const* country, char const* area) {
    int d = domains.new_row(false);
    domains.set(d, s("country_code"), s(country));
    domains.set(d, s("area_code"), s(area), true);
    return d;
  }
  int trunk(char const* glob, int domain) {
    int t = trunks.new_row(false);
    trunks.set(t, s("glob"), s(glob));
    trunks.set(t, s("domain"), id_text(domain), true);
    return t;
  }
};

struct global_case {
  char const* country;
  char const* area;
  char const* number;
  char const* global;
};

TEST_F(number_formats, number_to_global_by_plan) {
  global_case const cases[] = {
      {"1", "", "2125550100", "+12125550100"},
      {"1", "", "12125550100", "+12125550100"},
      {"1", "212", "5551234", "+15551234"},  // the 555 rule comes before the area code
      {"1", "", "15551234", "+15551234"},
      {"1", "212", "4561234", "+12124561234"},
      {"1", "", "01149301234", "+49301234"},
      {"1", "", "911", "911"},
      {"1", "", "123456", "123456"},  // fits no rule: logged, unchanged
      {"1", "", "4561234", "4561234"},  // seven digits without a three-digit area
      {"49", "030", "030123456", "+4930123456"},
      {"49", "030", "123456", "+4930123456"},
      {"49", "30", "123456", "+4930123456"},
      {"49", "030", "0044201234", "+44201234"},
      {"49", "", "123456", "123456"},
      {"49", "030", "+4930123456", "+4930123456"},
      {"49", "030", "12a456", "12a456"},
      {"", "030", "030123456", "030123456"},
      {"x1", "030", "030123456", "030123456"},
  };
  for (global_case const& c : cases)
    EXPECT_EQ(text_of(number_to_global(s(c.country), s(c.area), s(c.number))), c.global)
        << c.country << " " << c.area << " " << c.number;
  EXPECT_EQ(text_of(domain_number_to_global(de, s("030123456"))), "+4930123456");
  EXPECT_EQ(text_of(domain_number_to_global(de, s("00441234567"))), "+441234567");
  EXPECT_EQ(text_of(domain_number_to_global(de, s("+4930123"))), "+4930123");
}

struct domain_case {
  char const* number;
  char const* us;
  char const* de;
};

TEST_F(number_formats, dialable_form) {
  domain_case const cases[] = {
      {"+4930123456", "01149301234" "56", "123456"},
      {"+4940123456", "0114940123456", "040123456"},
      {"+44201234", "01144201234", "0044201234"},
      {"+12125550100", "2125550100", "0012125550100"},
      {"+15551234", "5551234", "0015551234"},
      {"+490301234", "011490301234", "1234"},  // one leading 0 of the national part dropped
      {"12345", "12345", "12345"},
      {"4930123456", "4930123456", "4930123456"},
  };
  for (domain_case const& c : cases) {
    EXPECT_EQ(text_of(number_to_dialable(us, s(c.number))), c.us) << c.number;
    EXPECT_EQ(text_of(number_to_dialable(de, s(c.number))), c.de) << c.number;
    EXPECT_EQ(text_of(number_to_dialable(none, s(c.number))), c.number) << c.number;
  }
}

TEST_F(number_formats, display_form) {
  domain_case const cases[] = {
      {"+12125550100", "(212)555-0100", "+1-212-555-0100"},
      {"+15551234", "555-1234", "+1-5551234"},
      {"+44201234567", "011-44-201234567", "+44-201234567"},
      {"+35312345678", "011-353-12345678", "+353-12345678"},
      {"+33123456789", "011-33-123456789", "+33-123456789"},
      {"+4930123456", "011-49-30123456", "030123456"},
      {"+7495123456", "011-7-495123456", "+7-495123456"},
      {"+x1234567", "011--x1234567", "+-x1234567"},
      {"+1234", "+1234", "+1234"},
      {"030123456", "030123456", "030123456"},
  };
  for (domain_case const& c : cases) {
    EXPECT_EQ(text_of(format_number_for_display(us, s(c.number))), c.us) << c.number;
    EXPECT_EQ(text_of(format_number_for_display(de, s(c.number))), c.de) << c.number;
    EXPECT_EQ(text_of(format_number_for_display(none, s(c.number))), c.number) << c.number;
  }
}

struct trunk_case {
  char const* glob;
  int plan;  // 0 Germany (49 / 30), 1 North America
  char const* number;
  char const* sent;
};

TEST_F(number_formats, trunk_styles) {
  int de30 = plan("49", "30");
  trunk_case const cases[] = {
      {"nanpa", 0, "+12125550100", "2125550100"},
      {"nanpa", 0, "+4930123", "0114930123"},
      {"n", 0, "+12125550100", "2125550100"},
      {"nanpa2", 0, "+12125550100", "12125550100"},
      {"nanpa2", 0, "+4930123", "0114930123"},
      {"noplus", 0, "+4930123", "4930123"},
      {"no", 0, "+4930123", "4930123"},
      {"plus", 0, "+4930123", "+4930123"},
      {"row", 0, "+4930123456", "123456"},
      {"row", 0, "+4940123456", "040123456"},
      {"row", 0, "+44201234", "0044201234"},
      {"", 0, "+4930123456", "030123456"},
      {"", 0, "+44201234", "0044201234"},
      {"", 1, "+12125550100", "2125550100"},
      {"", 1, "+4930123", "0114930123"},
      {"other", 0, "+4930123456", "030123456"},
      {"nanpa", 0, "2125550100", "2125550100"},
      {"row", 0, "", ""},
  };
  for (trunk_case const& c : cases) {
    int t = trunk(c.glob, c.plan == 0 ? de30 : us);
    EXPECT_EQ(text_of(format_number_for_trunk(t, s(c.number))), c.sent)
        << c.glob << " " << c.number;
  }
}

TEST_F(number_formats, dial_completion) {
  struct {
    char const* digits;
    char const* style;
    char completion;
  } const cases[] = {
      {"2125550100", "nanpa", '#'}, {"411", "nanpa", '#'},         {"911", "n", '#'},
      {"111", "nanpa", ' '},        {"0", "nanpa", 'T'},           {"01", "nanpa", 'T'},
      {"011", "nanpa", 'T'},        {"01149", "nanpa", 'T'},       {"15551234", "nanpa", '#'},
      {"121255501", "nanpa", ' '},  {"12125550100", "nanpa", '#'}, {"212555010", "nanpa", ' '},
      {"2125550100", "row", 'T'},   {"1", "r", 'T'},               {"2125550100", "", ' '},
      {"2125550100", "x", ' '},
  };
  for (auto const& c : cases)
    EXPECT_EQ(dial_number_completion(s(c.digits), s(c.style)), c.completion)
        << c.digits << " " << c.style;
}

TEST_F(number_formats, country_code_lengths) {
  struct {
    char const* number;
    int length;
  } const cases[] = {{"+1212", 1}, {"+4930", 2}, {"+35312", 3}, {"+7495", 1}, {"+0123", 0},
                     {"+42", 3},   {"+4", 0},    {"4930", 0},   {"+x1", 0},   {"+2x", 0},
                     {"+420", 3},  {"+599", 3},  {"+6712", 3},  {"+8812", 3}, {"+9971", 3}};
  for (auto const& c : cases) EXPECT_EQ(country_code_length(s(c.number)), c.length) << c.number;
}

}  // namespace
