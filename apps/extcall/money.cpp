/*
 * Turns decimal texts into integers with a scale, computes on those and writes the result back as
 * text. Sums and differences share combine, which parses, brings the operands to equal places and
 * checks for overflow. The credit functions first let credit_source choose the table and row, then
 * use the same subtraction, and comparisons look at the sign of the resulting text.
 */
#include "apps/extcall/money.h"

#include "core/log.h"
#include "core/str_format.h"
#include "store/account_lookup.h"
#include "store/schema.h"
#include "store/table.h"

namespace {

// Indexed by a number of places, so the table has to reach money_max_places.
int64_t const powers_of_ten[] = {1,         10,         100,         1000,       10000,
                                 100000,    1000000,    10000000,    100000000,  1000000000};

bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }

// Brings both amounts to the same number of places; false on overflow.
bool align(money_amount& a, money_amount& b) {
  // 1.5 and 0.25 become 150 and 25 units at two places. After a failure the operands may be half
  // changed, and combine drops them.
  int places = a.places > b.places ? a.places : b.places;
  for (money_amount* m : {&a, &b}) {
    if (__builtin_mul_overflow(m->units, powers_of_ten[places - m->places], &m->units))
      return false;
    m->places = places;
  }
  return true;
}

void log_unreadable(str const& a, str const& b) {
  if (log_enabled(log_general, 4))
    log_message(log_general, 4,
                str_format("Money: cannot compute with the amounts \"%s\" and \"%s\"", str_arg(a),
                           str_arg(b)));
}

// a + sign * b into `out`; the empty-operand rules are the callers'.
bool combine(str const& a, str const& b, int sign, str& out) {
  money_amount x, y;
  if (a.is_empty()) {
    x = money_amount();
  } else if (!parse_money_amount(a, x)) {
    log_unreadable(a, b);
    return false;
  }
  if (!parse_money_amount(b, y) || !align(x, y)) {
    log_unreadable(a, b);
    return false;
  }
  int64_t result;
  bool overflow = sign > 0 ? __builtin_add_overflow(x.units, y.units, &result)
                           : __builtin_sub_overflow(x.units, y.units, &result);
  if (overflow) {
    log_unreadable(a, b);
    return false;
  }
  out = money_text({result, x.places});
  return true;
}

bool subtract(str const& a, str const& b, str& out) {
  if (b.is_empty()) {
    out = a;
    return true;
  }
  return combine(a, b, -1, out);
}

// The row and table that hold the account's credit: its own column, or its domain's.
table& credit_source(int account, int& row) {
  // An own credit of "0" is not empty, so it counts and the domain's is not consulted.
  if (!users.get(account, str("credit")).is_empty()) {
    row = account;
    return users;
  }
  row = user_domain(account);
  return domains;
}

}  // namespace

bool parse_money_amount(str const& text, money_amount& out) {
  int32_t i = 0, n = text.length();
  while (i < n && is_blank(text[i])) i++;
  while (n > i && is_blank(text[n - 1])) n--;
  bool negative = false;
  if (i < n && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  money_amount value;
  int digits = 0;
  bool fraction = false;
  for (; i < n; i++) {
    unsigned char c = text[i];
    if (c == '.' && !fraction) {
      fraction = true;
      continue;
    }
    if (c < '0' || c > '9') return false;
    // Trailing zeros count as places too; a tenth fraction digit is refused.
    if (fraction && ++value.places > money_max_places) return false;
    if (__builtin_mul_overflow(value.units, 10, &value.units) ||
        __builtin_add_overflow(value.units, c - '0', &value.units))
      return false;
    digits++;
  }
  if (digits == 0) return false;
  // The digits were collected as a positive value, so the sign change cannot overflow.
  if (negative) value.units = -value.units;
  out = value;
  return true;
}

str money_text(money_amount const& amount) {
  // Negated as unsigned, because a difference can be the lowest int64_t, whose positive value does
  // not fit the signed type.
  uint64_t magnitude = amount.units < 0 ? 0 - uint64_t(amount.units) : uint64_t(amount.units);
  uint64_t scale = uint64_t(powers_of_ten[amount.places]);
  str text = amount.units < 0 ? str("-") : str();
  text += str_format("%llu", static_cast<unsigned long long>(magnitude / scale));
  if (amount.places > 0) {
    str fraction = str_format("%llu", static_cast<unsigned long long>(magnitude % scale));
    text += '.';
    // Restores the zeros a plain number loses: 105 units at two places leave the fraction 5,
    // padded to "05" for "1.05".
    text += str('0', amount.places - fraction.length());
    text += fraction;
  }
  return text;
}

str add_money_amounts(str const& a, str const& b) {
  if (a.is_empty()) return b;
  if (b.is_empty()) return a;
  str out;
  return combine(a, b, 1, out) ? out : str();
}

str subtract_money_amounts(str const& a, str const& b) {
  str out;
  return subtract(a, b, out) ? out : str();
}

bool money_less_than(str const& a, str const& b) {
  str out;
  return subtract(a, b, out) && out.starts_with("-");
}

bool has_credit(int account, str const& price) {
  int row = 0;
  table& source = credit_source(account, row);
  str rest;
  if (!subtract(source.get(row, str("credit")), price, rest)) return false;
  // A rest of exactly zero has no minus sign, so a credit of 1.00 covers a price of 1.00.
  return !rest.starts_with("-");
}

bool deduct_credit(int account, str const& amount) {
  int row = 0;
  table& source = credit_source(account, row);
  str rest;
  // An empty credit counts as 0, so taking 0.25 from it writes "-0.25".
  if (!subtract(source.get(row, str("credit")), amount, rest)) return false;
  source.set(row, str("credit"), rest, true, true);
  return true;
}

str aoc_charging_text(str const& amount) {
  static char const* const multipliers[] = {
      "",
      ";multiplier=0.1",
      ";multiplier=0.01",
      ";multiplier=0.001",
      ";multiplier=0.0001",
      ";multiplier=0.00001",
      ";multiplier=0.000001"};
  money_amount value;
  if (!parse_money_amount(amount, value)) value = money_amount();
  // Past six places there is no multiplier to say it: round towards zero to six.
  if (value.places > 6) {
    // 1.2345678 has 12345678 units at seven places; division by 10 leaves 1234567 at six.
    value.units /= powers_of_ten[value.places - 6];
    value.places = 6;
  }
  return str_format("charging;type=active;charging-info=currency;amount=%lld%S",
                    static_cast<long long>(value.units), multipliers[value.places]);
}

str legacy_credit_text(str const& text) {
  money_amount value;
  // A negative amount without a fraction reads the same in both forms, so it is left alone.
  if (!text.trim(str(" \t")).starts_with("-") || !parse_money_amount(text, value) ||
      value.places == 0)
    return text;
  // The older form wrote floor(v) and the positive rest: "-2.8" meant -2 + 0.8.
  int64_t scale = powers_of_ten[value.places];
  // "-2.8" is -28 units: whole 2 and rest 8 give -20 + 8 = -12, written "-1.2".
  int64_t magnitude = -value.units;
  int64_t whole = magnitude / scale, rest = magnitude % scale;
  return money_text({-whole * scale + rest, value.places});
}

// Running this twice would damage the values: the "-1.2" from the first pass would be read as the
// older form again and become "-0.8".
void upgrade_legacy_credits() {
  for (table* t : {&users, &domains}) {
    for (int row = t->first_row(); row != 0; row = t->next_row(row)) {
      str credit = t->get(row, str("credit"));
      str upgraded = legacy_credit_text(credit);
      if (upgraded != credit) t->set(row, str("credit"), upgraded, true, false);
    }
  }
}
