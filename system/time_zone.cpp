#include "system/time_zone.h"

#include "core/file.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/xml_element.h"
#include "store/schema.h"
#include "core/setting_values.h"
#include "store/table.h"
#include "system/web_connection.h"

std::map<str, time_zone> time_zones;
str time_zones_dictionary("timezones.xml");
bool time_zones_loaded = false;
mutex time_zone_marks_mutex;

namespace {

// Days before each month, for common and leap years; the 13th entry is the year's length.
int const days_before_month[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366},
};

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Days from 1970-01-01 to January 1 of the year (Gregorian rule).
int64_t days_to_year(int year) {
  return int64_t(year) * 365 + (year - 1969) / 4 + (year - 1601) / 400 - (year - 1901) / 100 -
         719050;
}

// Reads "last" (any case) as 9, else a number.
int read_week(str const& text) {
  str trimmed = text.trim(str::lws);
  if (trimmed.equals_nocase_cstr("last")) return 9;
  return trimmed.to_int();
}

// "hh:mm" as seconds after midnight.
int read_clock(str const& text) {
  int colon = text.find_char(':');
  int64_t hours = text.to_int();
  int64_t minutes = colon < 0 ? 0 : text.substr_from(colon + 1).to_int();
  int64_t seconds = hours * 3600 + minutes * 60;
  // A file's nonsense must not overflow the day arithmetic; real rules lie within a day.
  return int(seconds < -172800 ? -172800 : seconds > 172800 ? 172800 : seconds);
}

// Offsets beyond a day are no zone's; keeping them within one keeps the conversions' shift
// of the local day (at most one day forward) and their sums in range.
int read_offset(str const& text) {
  int value = text.to_int();
  return value < -86400 ? -86400 : value > 86400 ? 86400 : value;
}

void set_zone_field(time_zone& zone, str const& name, str const& value) {
  // kind 1 week, 2 clock, 3 offset
  struct field {
    char const* name;
    int time_zone::*member;
    int kind;
  };
  static field const fields[] = {
      {"gmt_offset", &time_zone::gmt_offset, 3},
      {"dst_offset", &time_zone::dst_offset, 3},
      {"dst_start_month", &time_zone::start_month, 0},
      {"dst_start_day", &time_zone::start_day, 0},
      {"dst_start_day_of_week", &time_zone::start_day_of_week, 0},
      {"dst_start_week_of_month", &time_zone::start_week_of_month, 1},
      {"dst_start_time", &time_zone::start_time, 2},
      {"dst_stop_month", &time_zone::stop_month, 0},
      {"dst_stop_day", &time_zone::stop_day, 0},
      {"dst_stop_day_of_week", &time_zone::stop_day_of_week, 0},
      {"dst_stop_week_of_month", &time_zone::stop_week_of_month, 1},
      {"dst_stop_time", &time_zone::stop_time, 2},
  };
  for (field const& f : fields) {
    if (name != f.name) continue;
    zone.*f.member = f.kind == 1   ? read_week(value)
                     : f.kind == 2 ? read_clock(value)
                     : f.kind == 3 ? read_offset(value)
                                   : value.to_int();
    return;
  }
  zone.properties[name] = value;
}

void read_zone(xml_element const& element, int position) {
  str name = element.attribute("name");
  time_zone& zone = time_zones[name];
  zone.position = position;
  zone.marks.clear();
  str rest = element.body();
  while (!rest.is_empty()) {
    xml_element child(xml_next_element(rest), 0);
    if (child.name().is_empty()) continue;
    set_zone_field(zone, child.name(), child.decoded_body());
  }
}

// The day of the year (from 0) that a rule picks; `chosen` when the walk picks none.
int rule_day(int year, int month, int day, int day_of_week, int week, int chosen) {
  int leap = is_leap(year) ? 1 : 0;
  if (month < 1 || month > 12) return chosen;
  int first = days_before_month[leap][month - 1];
  int length = days_before_month[leap][month] - first;
  int weekday = int((days_to_year(year) + first + 4) % 7) + 1;  // 1 = Sunday
  int countdown = week;
  for (int d = 0; d < length; d++, weekday = weekday % 7 + 1) {
    if (day > 0) {
      if (d + 1 == day) return first + d;
      continue;
    }
    if (weekday != day_of_week) continue;
    chosen = first + d;
    if (--countdown == 0) break;
  }
  return chosen;
}

str build_marks(time_zone const& zone, int year) {
  int n = days_before_month[is_leap(year) ? 1 : 0][12];
  str marks('0', n);
  if (zone.dst_offset == 0) return marks;
  char* m = marks.writable_data();
  int start = rule_day(year, zone.start_month, zone.start_day, zone.start_day_of_week,
                       zone.start_week_of_month, 0);
  int stop = rule_day(year, zone.stop_month, zone.stop_day, zone.stop_day_of_week,
                      zone.stop_week_of_month, start);
  if (stop < start) {
    // Southern hemisphere: daylight time runs over the new year, from January 1 up to the
    // stop day and again from the start day to December 31.
    for (int d = 0; d < stop; d++) m[d] = '1';
    m[stop] = '3';
    m[start] = '2';
    for (int d = start + 1; d < n; d++) m[d] = '1';
    return marks;
  }
  m[start] = '2';
  for (int d = start + 1; d < n; d++) m[d] = '1';
  m[stop] = '3';
  for (int d = stop + 1; d < n; d++) m[d] = '0';
  return marks;
}

// The mark of one day; builds the year's marks on first use.
char day_mark(time_zone& zone, int year, int day_of_year) {
  mutex_guard guard(time_zone_marks_mutex);
  auto it = zone.marks.find(year);
  if (it == zone.marks.end()) it = zone.marks.emplace(year, build_marks(zone, year)).first;
  return char(it->second.char_at(day_of_year));
}

time_zone* find_zone(str const& name) {
  auto it = time_zones.find(name);
  return it == time_zones.end() ? nullptr : &it->second;
}

str two_digits(int value) { return str(value, 2); }

}  // namespace

void clear_time_zones() {
  time_zones.clear();
  time_zones_dictionary = str("timezones.xml");
  time_zones_loaded = false;
}

void load_time_zones_from_text(str const& text) {
  if (time_zones_loaded) return;
  time_zone& gmt = time_zones[str("GMT")];
  gmt.position = 999999;
  gmt.gmt_offset = gmt.dst_offset = 0;
  str list;
  xml_element root(text, 1);
  if (root.name() == "timezones") {
    str dict = root.attribute("dict");
    if (!dict.is_empty()) time_zones_dictionary = dict;
    str rest = root.body();
    int position = 0;
    while (!rest.is_empty()) {
      xml_element child(xml_next_element(rest), 0);
      if (child.name() != "zone") continue;
      list += " ";
      list += child.attribute("name");
      read_zone(child, ++position);
    }
  } else {
    log_message(log_general, 3, str("TZ: time zone file has no timezones root; only GMT is known"));
  }
  if (!list.is_empty() && log_enabled(log_general, 7))
    log_message(log_general, 7, str_format("Found time zones%s", list));
  time_zones_loaded = true;
}

void load_time_zones() {
  if (time_zones_loaded) return;
  // The web directory's copy (--http-dir) overrides the built-in one.
  str path = web_file_directory + "timezones.xml";
  str text;
  if (file_exists(path)) text = read_file(path, true);
  if (text.is_empty()) text = str(built_in_time_zones_xml);
  load_time_zones_from_text(text);
}

str dst_day_marks(time_zone& zone, int year) {
  mutex_guard guard(time_zone_marks_mutex);
  auto it = zone.marks.find(year);
  if (it == zone.marks.end()) it = zone.marks.emplace(year, build_marks(zone, year)).first;
  return it->second;
}

local_time local_time_fields(uint32_t value, str const& zone_name) {
  local_time out;
  time_zone* zone = find_zone(zone_name);
  if (zone == nullptr) zone = find_zone(str("GMT"));
  int gmt = zone ? zone->gmt_offset : 0;
  int dst = zone ? zone->dst_offset : 0;
  out.offset = gmt;
  uint32_t s = value + uint32_t(gmt);
  uint32_t days = s / 86400;
  out.weekday = int((days + 4) % 7);
  int t = int(s % 86400);
  uint32_t q = days / 1461, r = days % 1461;
  out.year = 1970 + int(4 * q);
  int yday = int(r);
  if (r >= 1096)
    out.year += 3, yday = int(r) - 1096;
  else if (r >= 730)
    out.year += 2, yday = int(r) - 730;
  else if (r >= 365)
    out.year += 1, yday = int(r) - 365;
  if (dst != 0) {
    char mark = day_mark(*zone, out.year, yday);
    bool applies = mark == '1' || (mark == '2' && t >= zone->start_time) ||
                   (mark == '3' && t < zone->stop_time - dst);
    if (applies) {
      t += dst;
      out.offset += dst;
      if (t >= 86400) {
        t -= 86400;
        out.weekday = (out.weekday + 1) % 7;
        if (++yday >= days_before_month[is_leap(out.year) ? 1 : 0][12]) out.year++, yday = 0;
      }
    }
  }
  int const* table = days_before_month[is_leap(out.year) ? 1 : 0];
  out.month = 1;
  while (out.month < 12 && yday >= table[out.month]) out.month++;
  out.day = yday - table[out.month - 1] + 1;
  out.hour = t / 3600;
  out.minute = t % 3600 / 60;
  out.second = t % 60;
  return out;
}

uint32_t local_time_to_utc(str const& zone_name, int year, int month, int day, int hour, int minute,
                           int second) {
  if (year < 2000 || year > 2099 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 ||
      hour > 23 || minute < 0 || minute > 59 || second < 0 || second > 59)
    return 0;
  int leap = is_leap(year) ? 1 : 0;
  int yday = days_before_month[leap][month - 1] + day - 1;
  int local_seconds = hour * 3600 + minute * 60 + second;
  int64_t v = (days_to_year(year) + yday) * 86400 + local_seconds;
  time_zone* zone = find_zone(zone_name);
  if (zone != nullptr) {
    v -= zone->gmt_offset;
    int dst = zone->dst_offset;
    // The 31st of a shorter month counts on, possibly past December 31.
    if (dst != 0 && yday < days_before_month[leap][12]) {
      char mark = day_mark(*zone, year, yday);
      if (mark == '1' || (mark == '2' && local_seconds >= zone->start_time) ||
          (mark == '3' && local_seconds < zone->stop_time - dst))
        v -= dst;
    }
  }
  return uint32_t(v);
}

uint32_t local_day_start(uint32_t value, str const& zone_name, int* year, int* month, int* day) {
  local_time f = local_time_fields(value, zone_name);
  if (year) *year = f.year;
  if (month) *month = f.month;
  if (day) *day = f.day;
  return local_time_to_utc(zone_name, f.year, f.month, f.day, 0, 0, 0);
}

str month_name(int month) {
  static char const* const names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return str(month >= 1 && month <= 12 ? names[month - 1] : "Dec");
}

str weekday_name(int weekday) {
  static char const* const names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  return str(weekday >= 1 && weekday <= 7 ? names[weekday - 1] : "Sun");
}

namespace {

// "Thu, 01 Jan 1970 00:00:00" in GMT; both date headers share it.
str gmt_date_head(uint32_t value) {
  local_time f = local_time_fields(value, str());
  str clock =
      str_format("%s:%s:%s", two_digits(f.hour), two_digits(f.minute), two_digits(f.second));
  return str_format("%s, %s %s %s %s", weekday_name(f.weekday + 1), two_digits(f.day),
                    month_name(f.month), str(f.year, 4), clock);
}

}  // namespace

str mail_date_text(uint32_t value) {
  // RFC 5322 3.3: "-0000" says the time is UTC with no claim about the local zone.
  return gmt_date_head(value) + " -0000";
}

str sip_date_text(uint32_t value) {
  // RFC 3261 20.17: the Date header is always in GMT.
  return gmt_date_head(value) + " GMT";
}

str local_time_text_with_offset(uint32_t value, str const& zone_name, int* offset) {
  local_time f = local_time_fields(value, zone_name);
  if (offset) *offset = f.offset;
  return str_format("%d %s %s %s:%s:%s %d", f.year, two_digits(f.month), two_digits(f.day),
                    two_digits(f.hour), two_digits(f.minute), two_digits(f.second), f.weekday + 1);
}

str local_time_text(uint32_t value, str const& zone_name) {
  return local_time_text_with_offset(value, zone_name, nullptr);
}

str system_timezone() {
  str zone = get_setting(setting::timezone);
  return zone.is_empty() ? str("GMT") : zone;
}

str domain_timezone(int domain_id) {
  str zone = domain_id > 0 ? domains.get(domain_id, str("tz")) : str();
  return zone.is_empty() ? system_timezone() : zone;
}

int64_t next_zone_time_of_day(str const& zone, int64_t now, int minute_of_day) {
  local_time const current = local_time_fields(uint32_t(now), zone);
  uint32_t const today = local_day_start(uint32_t(now), zone);
  for (int days = 0; today != 0 && days < 3; days++) {
    // Noon of each day keeps clear of the daylight-saving changes when stepping from day to day.
    local_time const d = local_time_fields(today + uint32_t(days) * 86400 + 43200, zone);
    uint32_t const t = local_time_to_utc(zone, d.year, d.month, d.day, minute_of_day / 60,
                                         minute_of_day % 60, current.second);
    if (t != 0 && int64_t(t) >= now) return t;
  }
  // Outside the years the zone rules cover: the minutes from the current wall-clock time.
  int minutes = minute_of_day - (current.hour * 60 + current.minute);
  if (minutes < 0) minutes += 1440;
  return now + int64_t(minutes) * 60;
}

str user_timezone(int account_id) {
  if (account_id <= 0) return system_timezone();
  str zone;
  if (users.get(account_id, str("type")) == "extensions")
    zone = extensions.get(users.get(account_id, str("id")).to_int(), str("tz"));
  if (!zone.is_empty()) return zone;
  return domain_timezone(users.get(account_id, str("domain")).to_int());
}
