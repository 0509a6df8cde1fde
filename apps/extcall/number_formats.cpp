/*
 * Converts telephone numbers between a global form with a leading "+" and the forms that phones,
 * trunks and people use. global_number_by_plan leads into that form; number_to_dialable,
 * display_number_by_plan and format_number_for_trunk lead out of it and hand back a text without
 * the "+" as it is. The rules are chosen by country code, with "1" going a way of its own, or by
 * the trunk's style. dial_number_completion works on digits still being typed and converts
 * nothing.
 */
#include "apps/extcall/number_formats.h"

#include "core/log.h"
#include "core/str_format.h"
#include "store/schema.h"
#include "store/service_hooks.h"
#include "store/table.h"

namespace {

bool all_digits(str const& text) {
  for (int32_t i = 0; i < text.length(); i++)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

bool begins_with(str const& text, str const& prefix) {
  return text.length() >= prefix.length() && text.left(prefix.length()) == prefix;
}

// Takes off one zero at most, so an area code of "030" and one of "30" give the same result.
str drop_leading_zero(str const& text) {
  return text.starts_with("0") ? text.substr_from(1) : text;
}

// Whether `style` names `name`: the name itself or a non-empty leading part of it.
bool style_is(str const& style, char const* name) {
  return !style.is_empty() && style.equals_cstr(name);
}

str cannot_convert(str const& number) {
  if (log_enabled(log_general, 7))
    log_message(log_general, 7,
                str_format("Cannot convert number %s into global format", str_arg(number)));
  return number;
}

// North American numbering plan: 011 international, 1 + ten digits, ten digits, the 555
// directory numbers, seven-digit local numbers of a three-digit area.
str nanpa_to_global(str const& area, str const& number) {
  // The order of the rules matters: the 555 test comes before the area rule, so "5551234" becomes
  // "+15551234" and gets no area code. "15551234" ends in the same global number.
  int32_t n = number.length();
  if (number.starts_with("011") && n >= 7) return str("+") + number.substr_from(3);
  if (n == 11 && number.starts_with("1")) return str("+") + number;
  if (n == 10) return str("+1") + number;
  if (n == 7 && number.starts_with("555")) return str("+1") + number;
  if (n == 8 && number.starts_with("1555")) return str("+") + number;
  if (n == 7 && area.length() == 3) return str("+1") + area + number;
  return cannot_convert(number);
}

str domain_cell(int domain, char const* column) { return domains.get(domain, column); }

// "+cc" followed by the rest, or the empty text when `number` is not of that country.
str rest_after_country(str const& number, str const& country) {
  str prefix = str("+") + country;
  // An empty country would leave a bare "+" as the prefix, which fits every global number, so it
  // is ruled out first.
  if (country.is_empty() || !begins_with(number, prefix)) return str();
  return number.substr_from(prefix.length());
}

// The trunk style "row": numbers of the trunk domain's own country and area as dialled there.
str row_style(str const& country, str const& area, str const& number) {
  // For country 49 and area 30, "+4930123456" becomes "123456"; with an empty area it becomes
  // "030123456". The foreign "+33123456" becomes "0033123456".
  str prefix = str("+") + country;
  if (!country.is_empty() && begins_with(number, prefix)) {
    str rest = number.substr_from(prefix.length());
    if (!area.is_empty() && begins_with(rest, area)) return rest.substr_from(area.length());
    return str("0") + rest;
  }
  return str("00") + number.substr_from(1);
}

str nanpa_style(str const& number, bool keep_one) {
  // "+12125550100" becomes "2125550100", or "12125550100" with keep_one.
  if (number.starts_with("+1")) return number.substr_from(keep_one ? 1 : 2);
  return str("011") + number.substr_from(1);
}

}  // namespace

str global_number_by_plan(str const& country_code, str const& area_code, str const& number) {
  if (number.length() <= 5 || !all_digits(number)) return number;
  if (country_code == "1") return nanpa_to_global(area_code, number);
  if (!country_code.is_number()) return number;
  // "00" must be tested before "0": otherwise the international "0033123456" would be taken for a
  // national number and get the domain's country code.
  if (number.starts_with("00")) return str("+") + number.substr_from(2);
  if (number.starts_with("0")) return str("+") + country_code + number.substr_from(1);
  // With country 49 and area "030", the local "123456" becomes "+4930123456".
  if (!area_code.is_empty())
    return str("+") + country_code + drop_leading_zero(area_code) + number;
  return cannot_convert(number);
}

str number_to_dialable(int domain, str const& number) {
  if (number.length() <= 5 || !number.starts_with("+")) return number;
  str country = domain_cell(domain, "country_code");
  if (country == "1") {
    // Length 12 is "+1" and ten digits. The shorter "+15551234" is caught by the next test and
    // dialled as "5551234".
    if (number.length() == 12 && number.starts_with("+1")) return number.substr_from(2);
    if (number.starts_with("+1555")) return number.substr_from(2);
    return str("011") + number.substr_from(1);
  }
  if (!country.is_number()) return number;
  str prefix = str("+") + country;
  if (begins_with(number, prefix)) {
    // One leading zero is dropped from the rest and from the area code, so that an area stored as
    // "030" matches "30123456".
    str rest = drop_leading_zero(number.substr_from(prefix.length()));
    str area = drop_leading_zero(domain_cell(domain, "area_code"));
    if (!area.is_empty() && begins_with(rest, area)) return rest.substr_from(area.length());
    return str("0") + rest;
  }
  return str("00") + number.substr_from(1);
}

str display_number_by_plan(int domain, str const& number) {
  if (number.length() <= 5 || !number.starts_with("+")) return number;
  str country = domain_cell(domain, "country_code");
  int cc_length = country_code_length(number);
  bool north_american = number.starts_with("+1") && number.length() == 12;
  if (country == "1") {
    if (north_american)
      return str_format("(%s)%s-%s", str_arg(number.substr(2, 3)), str_arg(number.substr(5, 3)),
                        str_arg(number.substr(8, 4)));
    if (number.starts_with("+1555")) return str("555-") + number.substr(5, 4);
    return str_format("011-%s-%s", str_arg(number.substr(1, cc_length)),
                      str_arg(number.substr_from(1 + cc_length)));
  }
  if (!country.is_number()) return number;
  str rest = rest_after_country(number, country);
  if (!rest.is_empty()) return str("0") + rest;
  if (north_american)
    return str_format("+1-%s-%s-%s", str_arg(number.substr(2, 3)), str_arg(number.substr(5, 3)),
                      str_arg(number.substr_from(8)));
  return str_format("%s-%s", str_arg(number.substr(0, cc_length + 1)),
                    str_arg(number.substr_from(cc_length + 1)));
}

str format_number_for_trunk(int trunk, str const& number) {
  if (!number.starts_with("+")) return number;
  str style = trunks.get(trunk, str("glob"));
  // Earlier names win: "n" is "nanpa", "no" is "noplus".
  if (style_is(style, "nanpa")) return nanpa_style(number, false);
  if (style_is(style, "nanpa2")) return nanpa_style(number, true);
  // The plan of the trunk's own domain applies, which need not be the domain of the call.
  int domain = trunks.get(trunk, str("domain")).to_int();
  str country = domain_cell(domain, "country_code");
  if (style_is(style, "row")) return row_style(country, domain_cell(domain, "area_code"), number);
  if (style_is(style, "plus")) return number;
  if (style_is(style, "noplus")) return number.substr_from(1);
  if (country == "1") return nanpa_style(number, false);
  // Passing no area keeps the area code in the number: "030123456" rather than "123456".
  return row_style(country, str(), number);
}

char dial_number_completion(str const& digits, str const& style) {
  if (style_is(style, "nanpa")) {
    // "0" and "01" may still grow into "011", and numbers after "011" have no fixed length, so a
    // pause has to decide.
    if (digits.starts_with("011") || digits == "0" || digits == "01") return 'T';
    int32_t n = digits.length();
    if (digits.starts_with("1"))
      return (n == 8 && digits.starts_with("1555")) || n == 11 ? '#' : ' ';
    // Three digits from 211 to 911 that end in 11 are complete at once. Testing n first keeps the
    // index accesses within the text.
    bool service_code = n == 3 && digits[0] >= '2' && digits[0] <= '9' && digits[1] == '1' &&
                        digits[2] == '1';
    return n == 10 || service_code ? '#' : ' ';
  }
  if (style_is(style, "row")) return 'T';
  return ' ';
}

int country_code_length(str const& number) {
  // Rows: the first digit after "+"; columns: the second.
  static char const lengths[10][11] = {"0000000000", "1111111111", "2333333223", "2222232332",
                                       "2232222222", "3222222223", "2222222333", "1111111111",
                                       "3222232332", "2222223323"};
  if (number.length() <= 2 || !number.starts_with("+")) return 0;
  int first = number[1] - '0';
  int second = number[2] - '0';
  if (first < 0 || first > 9 || second < 0 || second > 9) return 0;
  // For "+44" row 4, column 4 holds '2', so the country code has two digits.
  return lengths[first][second] - '0';
}

void register_number_formats() {
  // number_to_dialable is not set here; extcall_register hands it to call control.
  number_globaliser = global_number_by_plan;
  number_display_formatter = display_number_by_plan;
}
