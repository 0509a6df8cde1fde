#include "system/time_zone_variables.h"

#include <algorithm>
#include <vector>

#include "core/html_text.h"
#include "core/encoding.h"
#include "core/ip_text.h"
#include "core/str_format.h"
#include "net/network_config.h"
#include "store/schema.h"
#include "core/setting_values.h"
#include "system/time_zone.h"

str (*time_zone_translator)(str const& section, str const& item, str const& language) = nullptr;
str (*time_zone_cell_reader)(web_session const& session, str const& reference) = nullptr;

namespace {

str const blanks(" \t");

str number(int value) { return str(value, 0); }
str two_digits(int value) { return str(value, 2); }

// One rule of a zone (start or stop) as the variables read it.
struct dst_rule {
  int month, day, weekday, week, time;
  int hour() const { return time / 3600; }
  int minute() const { return (time / 60) % 60; }
  int second() const { return time % 60; }
};

dst_rule start_rule(time_zone const& z) {
  return {z.start_month, z.start_day, z.start_day_of_week, z.start_week_of_month, z.start_time};
}
dst_rule stop_rule(time_zone const& z) {
  return {z.stop_month, z.stop_day, z.stop_day_of_week, z.stop_week_of_month, z.stop_time};
}

// "dst-start-..." and "dst-stop-..." forms; `suffix` is the text after the rule's prefix.
bool rule_variable(dst_rule const& r, str const& suffix, str& out) {
  if (suffix == "month")
    out = number(r.month);
  else if (suffix == "day")
    out = r.day >= 1 ? number(r.day) : str();
  else if (suffix == "day0")
    out = number(r.day);
  else if (suffix == "dayp")
    out = r.day >= 1 && r.day <= 5 ? number(7 * r.day - 6) : str();
  else if (suffix == "hour")
    out = number(r.hour());
  else if (suffix == "time")
    out = two_digits(r.hour()) + ":" + two_digits(r.minute());
  else if (suffix == "wday")
    out = number(r.weekday);
  else if (suffix == "last")
    out = number(r.week > 5 ? 1 : 0);
  else if (suffix == "week")
    out = number(r.week);
  else
    return false;
  return true;
}

// The offset's hours (towards zero) and minutes. A negative offset that is not a whole number
// of hours keeps its sign in front: -3:30, not -3:-30 (and -0:30 stays negative).
str hour_minute_text(int offset) {
  int64_t magnitude = offset < 0 ? -int64_t(offset) : offset;
  str text = offset < 0 ? str("-") : str();
  return text + number(int(magnitude / 3600)) + ":" + two_digits(int((magnitude % 3600) / 60));
}

str gmt_string(int offset) {
  int64_t magnitude = offset < 0 ? -int64_t(offset) : offset;
  return str(offset < 0 ? "GMT-" : "GMT+") + two_digits(int(magnitude / 3600)) + ":" +
         two_digits(int((magnitude % 3600) / 60));
}

str kestrel_rules(time_zone const& z) {
  if (z.dst_offset == 0) return str();
  dst_rule a = start_rule(z), b = stop_rule(z);
  if (a.day >= 1)
    return str_format("%d %d.%d %d:%d:%d %d.%d %d:%d:%d", z.dst_offset, a.day, a.month, a.hour(),
                      a.minute(), a.second(), b.day, b.month, b.hour(), b.minute(), b.second());
  return str_format("%d %d.%d.%d %d:%d:%d %d.%d.%d %d:%d:%d", z.dst_offset, a.month,
                    week_of_month_capped(a.week), iso_weekday(a.weekday), a.hour(), a.minute(),
                    a.second(), b.month, week_of_month_capped(b.week), iso_weekday(b.weekday),
                    b.hour(), b.minute(), b.second());
}

str spa_rules(time_zone const& z) {
  if (z.dst_offset == 0) return str();
  dst_rule a = start_rule(z), b = stop_rule(z);
  if (a.day >= 1)
    return str_format("start=%d/%d/0/%d:%d;end=%d/%d/0/%d:%d;save=%d", a.month, a.day, a.hour(),
                      a.minute(), b.month, b.day, b.hour(), b.minute(), z.dst_offset / 3600);
  auto week = [](int w) { return w > 5 ? -1 : w; };
  return str_format("start=%d/%d/%d/%d:%d;end=%d/%d/%d/%d:%d;save=%d", a.month, week(a.week),
                    iso_weekday(a.weekday), a.hour(), a.minute(), b.month, week(b.week),
                    iso_weekday(b.weekday), b.hour(), b.minute(), z.dst_offset / 3600);
}

// The exchange's own SNTP server as seen from the phone, or the configured time server.
str ntp_address(str const& phone_address) {
  str port = get_setting(setting::ip_ntp_port);
  if (!port.is_number()) return get_setting(setting::ntp_host);
  str local = phone_address.is_empty() ? str() : get_local_address(phone_address);
  // Without a route to the phone there is no address of ours to give; "0.0.0.0" would leave
  // the phone without time, so it gets the configured server instead.
  if (local.is_empty()) return get_setting(setting::ntp_host);
  if (port.to_int() == 123) return ip_address_text(local, false);
  return str_format("%s:%s", ip_address_text(local, true), port.trim(blanks));
}

// The variables whose whole (lowered) text is their name.
bool whole_name_variable(time_zone const& z, str const& name, str const& phone_address, str& out) {
  if (name.starts_with("dst-start-"))
    return rule_variable(start_rule(z), name.substr_from(10), out);
  if (name.starts_with("dst-stop-")) return rule_variable(stop_rule(z), name.substr_from(9), out);
  if (name == "ntp-adr")
    out = ntp_address(phone_address);
  else if (name == "gmt-offset")
    out = number(z.gmt_offset);
  else if (name == "gmt-hourminute")
    out = hour_minute_text(z.gmt_offset);
  else if (name == "gmt-string")
    out = gmt_string(z.gmt_offset);
  else if (name == "dst-fixed")
    out = number(z.start_day >= 1 ? 1 : 0);
  else if (name == "dst-kestrel")
    out = kestrel_rules(z);
  else if (name == "dst-spa")
    out = spa_rules(z);
  else
    return false;
  return true;
}

// A vendor's zone index by offset; offsets not listed give 15 (GMT). Between -4 and -1 hours
// the half-hour offsets come before the whole hours, as that vendor numbers them.
int zone_index_m3(int offset) {
  static int const offsets[] = {
      -43200, -39600, -36000, -32400, -28800, -25200, -21600, -18000, -12600, -14400, -9000, -10800,
      -5400,  -7200,  -3600,  0,      3600,   7200,   10800,  12600,  14400,  16200,  18000, 19800,
      20700,  21600,  23400,  25200,  28800,  32400,  34200,  36000,  39600,  43200,  46800};
  for (int i = 0; i < int(sizeof offsets / sizeof offsets[0]); i++)
    if (offsets[i] == offset) return i;
  return 15;
}

str enum_choice(str const& zone_name, str const& original) {
  for (int n = 2;; n++) {
    str pair = original.word(n, blanks);
    if (pair.is_empty()) break;
    int eq = pair.find_char('=');
    if (eq < 0) continue;
    if (pair.left(eq).equals_nocase(zone_name)) return decode_form_value(pair.substr_from(eq + 1));
  }
  return decode_form_value(original.word(1, blanks));
}

// The variables chosen by their first word.
bool first_word_variable(time_zone const& z, str const& zone_name, str const& lowered,
                         str const& original, str& out) {
  str first = lowered.word(0, blanks);
  str second = lowered.word(1, blanks);
  if (first == "dst-enable") {
    out = z.dst_offset == 0 ? str("0") : second.is_empty() ? str("1") : second;
  } else if (first == "gmt-hour") {
    // 64-bit sum: the added hours come from a template and may be any number.
    out = str_format("%d", int64_t(z.gmt_offset / 3600) + second.to_int());
  } else if (first == "gmt-hour-m3") {
    out = number(zone_index_m3(z.gmt_offset));
  } else if (first == "enum") {
    out = enum_choice(zone_name, original);
  } else {
    return false;
  }
  return true;
}

// Keeps markup out of an attribute value.
str attribute_text(str const& text) {
  str out;
  for (int i = 0; i < text.length(); i++) {
    char c = char(text.char_at(i));
    if (c == '"')
      out += "&quot;";
    else if (c == '&')
      out += "&amp;";
    else if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else
      out += c;
  }
  return out;
}

str translate(str const& item, str const& language) {
  if (!time_zone_translator) return item;
  return time_zone_translator(time_zones_dictionary, item, language);
}

// "table:column:variable": the cell of the row whose id the session variable holds.
str cell_by_session_variable(web_session const& session, str const& reference) {
  str table_name = reference.field(0, ':');
  str column = reference.field(1, ':');
  str variable = reference.field(2, ':');
  if (variable.is_empty() || !is_table_name(table_name)) return str();
  auto it = session.vars.find(variable);
  if (it == session.vars.end()) return str();
  int row = it->second.to_int();
  return row > 0 ? find_table(table_name).get(row, column) : str();
}

str current_field_value(web_session const& session, str const& field) {
  int n = find_setting(field);
  if (n >= 0 && n < setting_count) return get_setting(setting(n));
  if (time_zone_cell_reader) return time_zone_cell_reader(session, field);
  return cell_by_session_variable(session, field);
}

}  // namespace

// An uploaded zone file may hold any number here; what is not a weekday becomes 0.
int iso_weekday(int weekday) {
  if (weekday < 1 || weekday > 7) return 0;
  return weekday == 1 ? 7 : weekday - 1;
}

int week_of_month_capped(int week) { return week < 5 ? week : 5; }

str time_zone_variable(str const& zone_name, str const& variable, str const& phone_address) {
  auto found = time_zones.find(zone_name);
  if (found == time_zones.end()) return str();
  time_zone const& zone = found->second;
  str original = variable.trim(str::lws);
  str lowered = original.to_lower();
  str out;
  if (whole_name_variable(zone, lowered, phone_address, out)) return out;
  if (first_word_variable(zone, zone_name, lowered, original, out)) return out;
  auto property = zone.properties.find(lowered);
  return property == zone.properties.end() ? str() : property->second;
}

str time_zone_select_html(web_session const& session, str const& field, str const& empty_label,
                          str const& language) {
  str current = current_field_value(session, field);
  str out = str_format("<SELECT id=\"%s\" name=\"%s\" class=\"cselectText\">", field, field);
  if (!empty_label.is_empty())
    out += str_format("<OPTION value=\"\">%s</OPTION>\r\n", translate(empty_label, language));
  // File order; equal positions (a file listing a name twice) keep their name order.
  std::vector<std::pair<int, str>> order;
  for (auto const& [name, zone] : time_zones) order.emplace_back(zone.position, name);
  std::stable_sort(order.begin(), order.end(),
                   [](auto const& a, auto const& b) { return a.first < b.first; });
  for (auto const& entry : order) {
    str const& name = entry.second;
    out += str_format("<OPTION value=\"%s\"%S>%s</OPTION>\r\n", attribute_text(name),
                      name == current ? " selected" : "", translate(name, language));
  }
  out += "</SELECT>";
  return out;
}
