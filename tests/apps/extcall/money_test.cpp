/*
 * Checks decimal money arithmetic on text amounts, first with fixed tables and then against
 * Python's decimal module, and after that the credit functions that use such amounts on account
 * and domain rows. Unreadable input shows up as an empty result or a refusal, never as a number.
 * The credit tests run on a store fixture and read the rows back as text, so the number of decimal
 * places matters as well as the value.
 */
#include "apps/extcall/money.h"

#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>

#include "store/domain_names.h"
#include "store/schema.h"
#include "tests/store/admin_fixture.h"
#include "tests/support/test_support.h"

namespace {

using store_test::s;
using store_test::text_of;

struct pair_case {
  char const* a;
  char const* b;
  char const* result;
};

TEST(money, sums) {
  // The result keeps the places of the longer operand, so -1.2 + 1.2 is "0.0" and 1.50 + 1.50 is
  // "3.00". An empty amount counts as zero, but a lone sign or a second point makes the result
  // empty. Nine places are the most that is accepted.
  pair_case const cases[] = {
      {"0.5", "0.75", "1.25"}, {"1", "2", "3"},         {"1.5", "2", "3.5"},
      {"", "0.10", "0.10"},    {"0.10", "", "0.10"},    {"1.50", "1.50", "3.00"},
      {"-1.2", "1.2", "0.0"},  {"-1.25", "0.5", "-0.75"}, {".5", "1", "1.5"},
      {"5.", "1", "6"},        {" 2 ", "+1", "3"},      {"0.000000001", "1", "1.000000001"},
      {"abc", "1", ""},        {"1.2.3", "1", ""},      {"1", "-", ""},
      {"0.0000000001", "1", ""},  // ten places: refused
      {"9223372036854775807", "1", ""},  // past 64 bits
  };
  for (pair_case const& c : cases)
    EXPECT_EQ(text_of(add_money_amounts(s(c.a), s(c.b))), c.result) << c.a << " + " << c.b;
}

TEST(money, differences_are_ordinary_signed_decimals) {
  // The older form wrote 1.5 - 2.7 as "-2.8" (-2 + 0.8); it is -1.2.
  pair_case const cases[] = {
      {"1.5", "2.7", "-1.2"}, {"0.5", "0.7", "-0.2"}, {"2", "0.25", "1.75"},
      {"5", "", "5"},         {"", "0.10", "-0.10"},  {"", "", ""},
      {"1.20", "1.2", "0.00"}, {"-1", "-1.5", "0.5"}, {"x", "1", ""},
  };
  for (pair_case const& c : cases)
    EXPECT_EQ(text_of(subtract_money_amounts(s(c.a), s(c.b))), c.result) << c.a << " - " << c.b;
  // Amounts compare by value, not as text, so 1.20 and 1.2 are equal. An unreadable amount is not
  // less than anything.
  EXPECT_FALSE(money_less_than(s("1.20"), s("1.2")));
  EXPECT_TRUE(money_less_than(s("1.19"), s("1.2")));
  EXPECT_FALSE(money_less_than(s("x"), s("1.2")));
}

TEST(money, advice_of_charge_follows_the_digit_count) {
  struct {
    char const* cost;
    char const* value;
  } const cases[] = {
      {"1.25", "amount=125;multiplier=0.01"},
      {"3", "amount=3"},
      {"10", "amount=10"},
      {"-1.2", "amount=-12;multiplier=0.1"},
      {"3.00", "amount=300;multiplier=0.01"},
      {"0.123456", "amount=123456;multiplier=0.000001"},
      {"0.1234567", "amount=123456;multiplier=0.000001"},
      {"junk", "amount=0"},
  };
  for (auto const& c : cases)
    EXPECT_EQ(text_of(aoc_charging_text(s(c.cost))),
              std::string("charging;type=active;charging-info=currency;") + c.value)
        << c.cost;
}

TEST(money, legacy_negative_credits_read_once) {
  struct {
    char const* stored;
    // The old form is a negative whole part plus a positive fraction: -1.90 means -1 + 0.90, which
    // is -0.10. Converting twice would damage a value, as -1.2 would be read as -0.8.
    char const* value;
  } const cases[] = {{"-2.8", "-1.2"}, {"-1.8", "-0.2"}, {"-3", "-3"},
                     {"2.8", "2.8"},   {"", ""},         {"-1.90", "-0.10"}};
  for (auto const& c : cases)
    EXPECT_EQ(text_of(legacy_credit_text(s(c.stored))), c.value) << c.stored;
}

// Random amounts against python3's exact decimal arithmetic.
TEST(money, agrees_with_python_decimal) {
  if (!test_support::have_program("python3")) GTEST_SKIP() << "python3 missing";
  // The fixed seed gives the same amounts on each run, so a failure can be repeated.
  std::mt19937_64 random(7);
  auto amount = [&random]() {
    std::ostringstream o;
    if (random() % 3 == 0) o << '-';
    o << random() % 1000000000ull;
    // Up to nine digits before the point and nine after keep the sums below 2 * 10^18, within 64
    // bits, so no pair is refused.
    int places = int(random() % 10);
    if (places > 0) {
      o << '.';
      for (int i = 0; i < places; i++) o << char('0' + random() % 10);
    }
    return o.str();
  };
  std::string input, ours;
  for (int i = 0; i < 2000; i++) {
    std::string a = amount(), b = amount();
    input += a + " " + b + "\n";
    ours += text_of(add_money_amounts(s(a), s(b))) + " " +
            text_of(subtract_money_amounts(s(a), s(b))) + "\n";
  }
  std::string dir = test_support::scratch_dir("money_python");
  test_support::write_file(dir + "/in.txt", input);
  // With 60 digits of precision Python does not round here, and the 'f' format avoids exponents
  // and keeps trailing zeros, so both outputs can be compared as text.
  test_support::write_file(dir + "/check.py",
                           "import sys, decimal\n"
                           "decimal.getcontext().prec = 60\n"
                           "for line in open(sys.argv[1]):\n"
                           "    a, b = (decimal.Decimal(x) for x in line.split())\n"
                           "    print(format(a + b, 'f'), format(a - b, 'f'))\n");
  std::string theirs;
  ASSERT_EQ(test_support::run_command("python3 " + dir + "/check.py " + dir + "/in.txt", &theirs),
            0);
  EXPECT_EQ(ours, theirs);
}

class credit : public store_test::admin_store {};

TEST_F(credit, comes_from_the_account_or_its_domain) {
  int d = domains.new_row(false);
  domains.set(d, s("credit"), s("10"), true);
  int account = users.new_row(false);
  users.set(account, s("domain"), id_text(d), true);
  // The account has no credit of its own, so the domain pays: 10 - 0.06 = 9.94, and the account's
  // field stays empty.
  EXPECT_TRUE(has_credit(account, s("0.06")));
  EXPECT_TRUE(deduct_credit(account, s("0.06")));
  EXPECT_EQ(cell(domains, d, "credit"), "9.94");
  EXPECT_EQ(cell(users, account, "credit"), "");

  // From here the account's own credit counts and the domain's is left alone. A price equal to the
  // credit is covered, but deducting does not ask first: 0.05 - 0.06 leaves -0.01.
  users.set(account, s("credit"), s("0.05"), true);
  EXPECT_FALSE(has_credit(account, s("0.06")));
  EXPECT_TRUE(has_credit(account, s("0.05")));
  EXPECT_TRUE(deduct_credit(account, s("0.06")));
  EXPECT_EQ(cell(users, account, "credit"), "-0.01");
  EXPECT_EQ(cell(domains, d, "credit"), "9.94");

  // Unreadable amounts cover nothing and change nothing.
  EXPECT_FALSE(has_credit(account, s("1,5")));
  EXPECT_FALSE(deduct_credit(account, s("1,5")));
  EXPECT_EQ(cell(users, account, "credit"), "-0.01");
}

TEST_F(credit, empty_everywhere_covers_only_no_price) {
  int d = domains.new_row(true);
  int account = users.new_row(false);
  users.set(account, s("domain"), id_text(d), true);
  EXPECT_FALSE(has_credit(account, s("0.06")));
  EXPECT_TRUE(has_credit(account, s("")));
}

TEST_F(credit, legacy_upgrade_rewrites_negative_credits) {
  int d = domains.new_row(false);
  domains.set(d, s("credit"), s("-2.8"), true);
  int account = users.new_row(false);
  users.set(account, s("credit"), s("-1.90"), true);
  int other = users.new_row(false);
  users.set(other, s("credit"), s("4.5"), true);
  // Both tables are rewritten, and an amount that is not negative keeps its text.
  upgrade_legacy_credits();
  EXPECT_EQ(cell(domains, d, "credit"), "-1.2");
  EXPECT_EQ(cell(users, account, "credit"), "-0.10");
  EXPECT_EQ(cell(users, other, "credit"), "4.5");
}

}  // namespace
