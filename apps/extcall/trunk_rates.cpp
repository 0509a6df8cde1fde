/*
 * Keeps and searches the rate rows of a trunk. Import and export work on the same five CSV
 * columns, so a change to their order in one needs the same change in the other. find_rate needs
 * no sorted list, since it shortens the number until a stored prefix equals it.
 */
#include "apps/extcall/trunk_rates.h"

#include "apps/extcall/money.h"
#include "core/csv.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "store/table.h"

namespace {

bool valid_prefix(str const& prefix) {
  if (prefix == "*") return true;
  str digits = prefix.starts_with("+") ? prefix.substr_from(1) : prefix;
  return digits.is_number() && !digits.trim(str(" \t")).starts_with("-");
}

bool valid_price(str const& price) {
  money_amount amount;
  // Zero passes, so a free prefix can be listed.
  return parse_money_amount(price, amount) && amount.units >= 0;
}

int first_rate(int trunk, str const& prefix) {
  std::set<int> rows =
      rates.select_pair(str("prefix"), prefix, str("trunk"), id_text(trunk), no_limit, 0, false);
  // The set is ordered, so its first element is the lowest row id.
  return rows.empty() ? 0 : *rows.begin();
}

}  // namespace

bool trunk_has_rates(int trunk) { return rates.find(str("trunk"), id_text(trunk)) != 0; }

int find_rate(int trunk, str const& number) {
  // With rates for +49 and +4930, the number +4930123 is cut from eight characters to five, where
  // +4930 hits before +49 is tried. An empty number goes straight to "*".
  for (int32_t n = number.length(); n >= 1; n--) {
    int row = first_rate(trunk, number.left(n));
    if (row != 0) return row;
  }
  return first_rate(trunk, str("*"));
}

void import_trunk_rates(int trunk, str const& text) {
  str rest = text;
  while (!rest.is_empty()) {
    str line = csv_take_line(rest);
    str name = csv_take_field(line, ',');
    str prefix = csv_take_field(line, ',');
    str price = csv_take_field(line, ',');
    // Checked before new_row, so a refused line leaves no half-filled row; period and upfront take
    // no part in the check.
    if (!valid_prefix(prefix) || !valid_price(price)) continue;
    str period = csv_take_field(line, ',');
    str upfront = csv_take_field(line, ',');
    int row = rates.new_row(false);
    if (row == 0) return;
    rates.set(row, str("trunk"), id_text(trunk));
    rates.set(row, str("name"), name);
    rates.set(row, str("prefix"), prefix);
    rates.set(row, str("price"), price);
    rates.set(row, str("period"), period);
    rates.set(row, str("upfront"), upfront, true);
  }
}

void delete_trunk_rates(int trunk) { rates.remove_where(str("trunk"), id_text(trunk)); }

str trunk_rates_text(int trunk) {
  str out;
  for (int row : rates.select(str("trunk"), id_text(trunk), no_limit, 0, false)) {
    str period = rates.get(row, str("period"));
    str upfront = rates.get(row, str("upfront"));
    out += csv_quote_field(rates.get(row, str("name")), ',');
    out += ',';
    out += csv_quote_field(rates.get(row, str("prefix")), ',');
    out += ',';
    out += csv_quote_field(rates.get(row, str("price")), ',');
    // Period 60 without an upfront amount writes four fields; upfront 0.10 without a period writes
    // five, the fourth one empty.
    if (!period.is_empty() || !upfront.is_empty()) {
      out += ',';
      out += csv_quote_field(period, ',');
    }
    if (!upfront.is_empty()) {
      out += ',';
      out += csv_quote_field(upfront, ',');
    }
    out += "\r\n";
  }
  return out;
}
