/*
 * Turns one finished call record into the text each destination wants: a separated file line, a
 * stream line, an SQL statement or a SOAP element. The three template formats share one path:
 * next_item cuts the next "$" item out of the template, field_value fetches its text from the
 * record, and each format then adds its own padding, quoting or escaping. Each first runs the
 * record through padded, so the r_ positions can be read without a length check. The SOAP body
 * uses no template but borrows some derived values from field_value. Nothing is kept between
 * calls.
 */
#include "records/cdr_format.h"

#include <time.h>

#include <string>

#include "callctl/call_applications.h"
#include "core/file.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "core/xml_element.h"
#include "sip/syntax/name_addr.h"
#include "store/account_lookup.h"
#include "store/schema.h"

namespace {

// Positions of the delivered fields.
enum { r_call_id, r_y, r_d, r_l, r_f, r_t, r_fu, r_tu, r_iu, r_ft, r_tt, r_ca, r_cn, r_ts, r_dw,
       // The order is that of the list built by cdr_record_for_delivery, so a field added there
       // needs its place here too. r_count, 23, is the size padded gives a record.
       r_dr, r_dt, r_dh, r_sf, r_sr, r_cmc, r_rec, r_src, r_count };

// One thing a template can ask for. The name serves twice: as the long form $(name) and as the
// column name in the SQL statement. Without `padded` a width in the template is read but has no
// effect.
struct cdr_field {
  char letter;  // 0: selected by name only
  char const* name;
  bool padded;
};

// Tried in this order; the first match wins (so $(d) is the domain, not the duration).
cdr_field const cdr_fields[] = {
    {'$', "$", false},           {'i', "call_id", true},         {'v', "call_type", true},
    {'m', "domain", true},       {'l', "lang", true},            {'f', "sip_from", true},
    {'t', "sip_to", true},       {'F', "calling", true},         {'T', "called", true},
    {'I', "ivr_user", true},     {'x', "orig_trunk", true},      {'y', "dest_trunk", true},
    {'R', "account", true},      {'r', "redirect_dest", true},   {'S', "start_time", true},
    {'C', "talk_duration", true}, {'A', "ring_duration", true},  {'E', "hold_duration", true},
    {'W', "wait_duration", true}, {'M', "cmc", true},            {0, "record_location", true},
    {'w', "start_date_time", false}, {'b', "date", false},       {'B', "time", false},
    {'e', "extension", true},    {'o', "direction", true},       {'c', "remote_call_id", true},
    {'d', "duration", true},     {'s', "extn_duration", true}};
int const field_count = int(sizeof cdr_fields / sizeof cdr_fields[0]);

// One "$" item as found in a template, e.g. "$10f": width 10 and the index of sip_from. An unknown
// item still has its byte range, so the callers step over it.
struct cdr_item {
  int32_t start = 0, next = 0;  // the item's bytes [start, next)
  int width = 0;
  int field = -1;  // index in cdr_fields, -1 when nothing matches
};

// The next item at or after `from`; false when no "$" is left.
bool next_item(str const& t, int32_t from, cdr_item& item) {
  int32_t p = t.find_char('$', from);
  if (p < 0) return false;
  item = cdr_item();
  item.start = p;
  // Digits between "$" and the letter are the width. The limit ends the loop once the width has
  // reached 100000, so the number cannot overflow an int however many digits follow.
  int32_t q = p + 1, end = t.length();
  while (q < end && t[q] >= '0' && t[q] <= '9' && item.width < 100000)
    item.width = item.width * 10 + (t[q++] - '0');
  char letter = 0;
  str name;
  if (q >= end) {
    item.next = end;  // a "$" at the end: letter NUL, matches nothing
    return true;
  }
  letter = char(t[q]);
  item.next = q + 1;
  if (letter == '(') {
    // Without a closing bracket the letter stays "(", which no entry has, so the item matches
    // nothing and the text after the bracket is read as ordinary template.
    int32_t close = t.find_char(')', q + 1);
    if (close >= 0) {
      name = t.substr(q + 1, close - q - 1);
      letter = 0;
      item.next = close + 1;
    }
  }
  for (int i = 0; i < field_count && item.field < 0; i++) {
    cdr_field const& f = cdr_fields[i];
    // A letter of 0 means the item was given by name; the test keeps it from matching the entry
    // that has no letter.
    if (letter != 0 && f.letter == letter) item.field = i;
    // The start of a name is enough, and table order decides: $(re) is redirect_dest, while $(rec)
    // is record_location. A new entry placed early can therefore change what a short name selects.
    if (!name.is_empty() && str(f.name).starts_with(name.c_str())) item.field = i;
  }
  return true;
}

// Record fields hold table rows as decimal text; an empty one becomes row 0, meaning no row.
int row_of(str const& id) { return id.is_empty() ? 0 : id.to_int(); }

str address_of(str const& id) { return id.is_empty() ? str() : user_address(row_of(id)); }

str trunk_name(str const& id) {
  return id.is_empty() ? str() : trunks.get(row_of(id), "name");
}

// "yyyy mm dd hh:mm:ss weekday" of a moment in `zone` (empty: the system's); UTC until start-up
// has filled the hook.
str local_fields(int64_t seconds, str const& zone) {
  if (call_apps.zone_local_time != nullptr) return call_apps.zone_local_time(seconds, zone);
  time_t t = time_t(seconds);
  struct tm tm;
  gmtime_r(&t, &tm);
  char text[48];
  snprintf(text, sizeof text, "%04d %02d %02d %02d:%02d:%02d %d", tm.tm_year + 1900,
           tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_wday + 1);
  return str(text);
}

// The call's start in the system's zone, whatever the domain; only the file name is made with a
// zone of the caller's choice.
str start_local_fields(std::vector<str> const& r) { return local_fields(r[r_ts].to_int(), str()); }

str local_date(str const& fields) {
  // Formatted into a fresh text: the words share the block of `fields`, and appending one
  // shared view to another would copy between overlapping bytes.
  str sp(" ");
  return str_format("%s%s%s", fields.word(0, sp), fields.word(1, sp), fields.word(2, sp));
}

// "09:05:30" becomes "090530".
str local_time_digits(str const& fields) {
  str clock = fields.word(3, str(" ")), d;
  for (int32_t i = 0; i < clock.length(); i++)
    if (clock[i] != ':') d += char(clock[i]);
  return d;
}

str uri_user(str const& header) { return name_addr(header).uri().user(); }

// The case numbers are indexes in cdr_fields, not record positions. Moving or inserting a table
// entry shifts them, and format_cdr_soap_body also asks for 21, 24 and 26 by number.
str field_value(int field, std::vector<str> const& r) {
  switch (field) {
    case 0: return str("$");
    case 1: return r[r_call_id];
    case 2: return r[r_y];
    case 3: return domain_name(row_of(r[r_d]));
    case 4: return r[r_l];
    case 5: return r[r_f];
    case 6: return r[r_t];
    case 7: return address_of(r[r_fu]);
    case 8: return address_of(r[r_tu]);
    case 9: return address_of(r[r_iu]);
    case 10: return trunk_name(r[r_ft]);
    case 11: return trunk_name(r[r_tt]);
    case 12: return address_of(r[r_ca]);
    case 13: return r[r_cn];
    case 14: return r[r_ts];
    case 15: return r[r_dt];
    case 16: return r[r_dr];
    case 17: return r[r_dh];
    case 18: return r[r_dw];
    case 19: return r[r_cmc];
    case 20: return r[r_rec];
    case 21: { str f = start_local_fields(r); return local_date(f) + local_time_digits(f); }
    case 22: return local_date(start_local_fields(r));
    case 23: return local_time_digits(start_local_fields(r));
    // The calling account decides first. A call between two accounts thus counts as outgoing: its
    // extension is the caller, its direction "O", and its remote number the user part of the To
    // header. Only without a calling account do the called account, "I" and the From header apply.
    case 24:
      if (!r[r_fu].is_empty()) return user_name(row_of(r[r_fu]));
      return r[r_tu].is_empty() ? str() : user_name(row_of(r[r_tu]));
    case 25: return !r[r_fu].is_empty() ? str("O") : !r[r_tu].is_empty() ? str("I") : str();
    case 26:
      if (!r[r_fu].is_empty()) return uri_user(r[r_t]);
      return r[r_tu].is_empty() ? str() : uri_user(r[r_f]);
    case 27: return str(r[r_dt].to_int(), 0);
    // Talk time less hold time: 75 s of talk with 15 s on hold gives 60.
    case 28: return str(r[r_dt].to_int() - r[r_dh].to_int(), 0);
    default: return str();
  }
}

// An item that matches nothing gives an empty text, which leaves an empty column in the file line
// and simply vanishes from the stream line.
str item_text(cdr_item const& item, std::vector<str> const& r) {
  if (item.field < 0) return str();
  str v = field_value(item.field, r);
  return cdr_fields[item.field].padded ? pad_cdr_field(v, item.width) : v;
}

// CR, LF and NUL as blanks: a record stays one line whatever a SIP header carried.
str one_line(str const& text) {
  str out;
  for (int32_t i = 0; i < text.length(); i++) {
    unsigned char c = text[i];
    out += (c == '\r' || c == '\n' || c == 0) ? ' ' : char(c);
  }
  return out;
}

// RFC 4180 2.6 and 2.7: a field holding the separator or a double quote goes between double
// quotes, with its double quotes doubled.
str csv_field(str const& value, str const& separator) {
  str v = one_line(value);
  // Checked after line ends have become blanks, so those alone cause no quoting. With separator
  // ";" the value a;"b becomes "a;""b". With an empty separator only a double quote matters.
  bool quote = v.contains_char('"') || (!separator.is_empty() && v.find(separator) >= 0);
  if (!quote) return v;
  str out("\"");
  for (int32_t i = 0; i < v.length(); i++) {
    if (v[i] == '"') out += '"';
    out += char(v[i]);
  }
  out += '"';
  return out;
}

// A shorter record gets empty texts for its missing fields and a longer one loses the surplus.
std::vector<str> padded(std::vector<str> const& record) {
  std::vector<str> r = record;
  r.resize(r_count);
  return r;
}

// The value as a MariaDB quoted-string body: NUL, quotes, backslash, CR, LF and ^Z escaped.
str sql_escape(str const& value) {
  str out;
  for (int32_t i = 0; i < value.length(); i++) {
    unsigned char c = value[i];
    switch (c) {
      case 0: out += "\\0"; break;
      case '\'': out += "\\'"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case 26: out += "\\Z"; break;
      default: out += char(c);
    }
  }
  return out;
}

// Text fit for an XML 1.0 body: control bytes other than tab, LF and CR dropped, each byte of an
// invalid UTF-8 sequence replaced by "?", then escaped.
str soap_text(str const& value) {
  str clean;
  int32_t n = value.length();
  for (int32_t i = 0; i < n;) {
    unsigned char c = value[i];
    if (c < 0x80) {
      if (c >= 0x20 || c == '\t' || c == '\n' || c == '\r') clean += char(c);
      i++;
      continue;
    }
    // Length by lead byte; 0 marks bytes that can never start a sequence: stray continuation
    // bytes, C0 and C1 (overlong) and F5 upwards (beyond U+10FFFF).
    int len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    // The length is checked first, so the loop never reads past the end of a sequence cut short.
    bool ok = len > 0 && i + len <= n;
    for (int k = 1; ok && k < len; k++) ok = (value[i + k] & 0xC0) == 0x80;
    if (ok && len == 3) {
      unsigned char d = value[i + 1];
      ok = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d >= 0xA0);  // overlong, surrogate
    }
    if (ok && len == 4) {
      unsigned char d = value[i + 1];
      // F0 followed by less than 90 is overlong, F4 followed by 90 or more lies above U+10FFFF.
      ok = !(c == 0xF0 && d < 0x90) && !(c == 0xF4 && d >= 0x90);
    }
    if (!ok) {
      clean += '?';
      i++;
      continue;
    }
    clean.append_bytes(value.data() + i, len);
    i += len;
  }
  return xml_escape(clean);
}

// The name is written as it stands, so it must be a valid element name. `escape` is false only for
// digits and colons formatted here.
void soap_element(str& body, char const* name, str const& value, bool escape = true) {
  body += '<';
  body += name;
  body += '>';
  body += escape ? soap_text(value) : value;
  body += "</";
  body += name;
  body += '>';
}

// $m of the file name: a domain name must not climb out of the CDR folder or name another one.
str safe_path_part(str const& name) {
  str out;
  for (int32_t i = 0; i < name.length(); i++) {
    unsigned char c = name[i];
    // Two dots become one "_" and are both consumed, while a single dot stays: "../x" gives "__x".
    if (c == '.' && i + 1 < name.length() && name[i + 1] == '.') {
      out += '_';
      i++;
    } else {
      out += (c == '/' || c == '\\' || c < 0x20) ? '_' : char(c);
    }
  }
  return out;
}

}  // namespace

str pad_cdr_field(str const& value, int width) {
  if (width <= 0) return value;
  if (value.length() >= width) return value.right(width);
  return str(' ', width - value.length()) + value;
}

str format_cdr_line(std::vector<str> const& record) {
  std::vector<str> r = padded(record);
  str t = get_setting(setting::cdr_format), separator = get_setting(setting::cdr_field_seperator);
  str line;
  // A flag rather than a test for an empty line: when the first item's text is empty, its
  // separator must still be written or the later columns would shift.
  bool first = true;
  cdr_item item;
  for (int32_t at = 0; next_item(t, at, item); at = item.next) {
    if (!first) line += separator;
    first = false;
    line += csv_field(item_text(item, r), separator);
  }
  line += '\n';
  return line;
}

str format_cdr_stream_line(std::vector<str> const& record) {
  std::vector<str> r = padded(record);
  str t = get_setting(setting::cdr_format), line;
  cdr_item item;
  int32_t at = 0;
  for (; next_item(t, at, item); at = item.next) {
    line += t.substr(at, item.start - at);
    line += item_text(item, r);
  }
  // `at` stands behind the last item, or at 0 when there was none, so the rest of the template is
  // kept.
  line += t.substr_from(at);
  return one_line(line);
}

str format_cdr_insert(std::vector<str> const& record) {
  std::vector<str> r = padded(record);
  str t = get_setting(setting::cdr_format);
  // Built as std::string: appending texts that share one block is not safe for str.
  std::string columns, values;
  cdr_item item;
  for (int32_t at = 0; next_item(t, at, item); at = item.next) {
    if (item.field <= 0) continue;  // $$ and items that match nothing
    // Tested on the text built so far, so skipped items leave no stray comma.
    if (!columns.empty()) {
      columns += ',';
      values += ',';
    }
    columns += '`';
    columns += cdr_fields[item.field].name;
    columns += '`';
    // Taken from field_value, not item_text: a width in the template pads the text lines but never
    // the database value.
    str v = sql_escape(field_value(item.field, r));
    values += '\'';
    values.append(v.data(), size_t(v.length()));
    values += '\'';
  }
  str table = get_setting(setting::mysql_table_name);
  std::string statement = "INSERT INTO ";
  statement.append(table.data(), size_t(table.length()));
  statement += " (" + columns + ") VALUES (" + values + ")";
  return str(statement.data(), int32_t(statement.size()));
}

str cdr_file_name(str const& template_text, int domain, str const& zone) {
  // The time of writing, not the call's start: a call that runs past midnight goes into the new
  // day's file.
  str fields = local_fields(time(nullptr), zone);
  str name;
  int32_t n = template_text.length();
  for (int32_t i = 0; i < n; i++) {
    char c = char(template_text[i]);
    if (c != '$') {
      name += c;
      continue;
    }
    // Exactly one character after "$" is consumed, and widths are unknown here: "$10d" leaves "0d"
    // in the name. A "$" at the very end is dropped.
    if (++i >= n) break;
    switch (template_text[i]) {
      case '$': name += '$'; break;
      case 'c': case 'C': name += "cdr"; break;
      case 'm': case 'M': name += safe_path_part(domain_name(domain)); break;
      case 'd': case 'D': name += local_date(fields); break;
      case 'h': case 'H': name += fields.word(3, str(" ")).left(2); break;
      default: break;
    }
  }
  return name;
}

bool append_cdr_file(str const& name, str const& line) {
  str path = name.trim(str(" \t\r\n"));
  if (path.is_empty()) return false;
  return append_file(line, path, 0644);
}

str format_cdr_soap_body(std::vector<str> const& record) {
  std::vector<str> r = padded(record);
  str body("<sns:CDR>");
  soap_element(body, "CallID", r[r_call_id]);
  soap_element(body, "Type", r[r_y]);
  soap_element(body, "Domain", domain_name(row_of(r[r_d])));
  if (!r[r_l].is_empty()) soap_element(body, "Language", r[r_l]);
  soap_element(body, "From", r[r_f]);
  soap_element(body, "To", r[r_t]);
  str extension = field_value(24, r), number = field_value(26, r);
  if (!extension.is_empty()) soap_element(body, "Extension", extension);
  if (!number.is_empty()) soap_element(body, "Number", number);
  if (!r[r_fu].is_empty()) soap_element(body, "FromUser", address_of(r[r_fu]));
  if (!r[r_tu].is_empty()) soap_element(body, "ToUser", address_of(r[r_tu]));
  if (!r[r_iu].is_empty()) soap_element(body, "IvrUser", address_of(r[r_iu]));
  if (!r[r_ft].is_empty()) soap_element(body, "FromTrunk", trunk_name(r[r_ft]));
  if (!r[r_tt].is_empty()) soap_element(body, "ToTrunk", trunk_name(r[r_tt]));
  if (!r[r_ca].is_empty()) {
    soap_element(body, "ChargeAccount", address_of(r[r_ca]));
    soap_element(body, "ChargeNumber", r[r_cn]);
  }
  soap_element(body, "TimeStart", r[r_ts]);
  soap_element(body, "LocalTime", field_value(21, r));
  // An empty talk time, as for an unanswered call, leaves out all four elements; "0" still writes
  // them. With 3725 s of talk and 25 s on hold they read 3725, 3700, "1:02:05" and 3725.
  if (!r[r_dt].is_empty()) {
    int talk = r[r_dt].to_int();
    soap_element(body, "TimeConnected", str(talk, 0), false);
    soap_element(body, "TimeAnswered", str(talk - r[r_dh].to_int(), 0), false);
    soap_element(body, "DurationHHMMSS",
                 str_format("%d:%s:%s", talk / 3600, str(talk % 3600 / 60, 2), str(talk % 60, 2)),
                 false);
    soap_element(body, "Duration", str(talk, 0), false);
  }
  if (!r[r_sf].is_empty()) soap_element(body, "StatisticsForward", r[r_sf]);
  if (!r[r_sr].is_empty()) soap_element(body, "StatisticsReverse", r[r_sr]);
  if (!r[r_cmc].is_empty()) soap_element(body, "CMC", r[r_cmc]);
  if (!r[r_rec].is_empty()) soap_element(body, "RecordLocation", r[r_rec]);
  body += "</sns:CDR>";
  return body;
}

str duration_text(str const& seconds) {
  if (seconds.is_empty()) return str();
  int s = seconds.to_int();
  // The hour part appears only from 3600 s on, unlike DurationHHMMSS of the SOAP body, which
  // writes 75 s as "0:01:15".
  str text = s >= 3600 ? str_format("%d:", s / 3600) : str();
  text += str_format("%s:%s", str(s % 3600 / 60, 2), str(s % 60, 2));
  return text;
}

str local_date_time_text(str const& stamp, str const& zone) {
  str fields = local_fields(stamp.to_int(), zone);
  str sp(" ");
  return str_format("%s/%s/%s %s", fields.word(0, sp), fields.word(1, sp), fields.word(2, sp),
                    fields.word(3, sp));
}

// Both are handed out as stored, in the form local_date_time_text and duration_text take.
void cdr_start_and_talk_time(int row, str& start, str& talk) {
  start = cdr.get(row, "ts");
  talk = cdr.get(row, "dt");
}
