#include "apps/extcall/co_lines.h"

#include "core/time_value.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "store/table.h"

namespace {

bool hold_expired(int line, int64_t now) {
  str ts = colines.get(line, str("ts"));
  if (ts.is_empty()) return true;
  return now - int64_t(ts.to_int()) >= co_line_hold_seconds;
}

}  // namespace

bool allocate_co_line(int trunk, str const& excluded_type, int& line, int account) {
  line = 0;
  std::set<int> lines = colines.select(str("trunk"), id_text(trunk), no_limit, 0, false);
  if (lines.empty()) return true;
  int64_t now = now_seconds();
  if (account != 0) {
    for (int l : lines) {
      if (colines.get(l, str("user")) == id_text(account) && !hold_expired(l, now) &&
          colines.get(l, str("call")).is_empty()) {
        line = l;
        return true;
      }
    }
  }
  for (int l : lines) {
    if (!colines.get(l, str("call")).is_empty()) continue;
    if (!colines.get(l, str("user")).is_empty() && !hold_expired(l, now)) continue;
    if (colines.get(l, str("type")) == excluded_type) continue;
    line = l;
    return true;
  }
  return false;
}

str number_to_dialable(int domain, str const& number) {
  if (!number.starts_with("+") || number.length() < 2) return number;
  str country = domains.get(domain, str("country_code"));
  str area = domains.get(domain, str("area_code"));
  if (area.starts_with("0")) area = area.substr_from(1);
  bool nanpa = country == "1";
  str national_prefix = nanpa ? str("1") : str("0");
  str international_prefix = nanpa ? str("011") : str("00");
  if (country.is_empty()) return number;
  str own_country = str("+") + country;
  if (!number.starts_with(own_country.c_str())) return international_prefix + number.substr_from(1);
  str rest = number.substr_from(own_country.length());
  if (!area.is_empty() && !nanpa && rest.starts_with(area.c_str()) && rest.length() > area.length())
    return rest.substr_from(area.length());
  return national_prefix + rest;
}
