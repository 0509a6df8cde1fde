/*
 * Every function here builds a blank-separated list of file names, the larger forms from the
 * smaller: dates use times, times and decimals use speak_number, and phone numbers use the digit
 * speller. speak_number takes off the highest group and calls itself for the remainder; its empty
 * list means that the number is too large to speak. The language argument picks the clock or the
 * audio directory, while the order of tens and units follows the global setting, so the two are
 * independent within one list.
 */
#include "apps/attendant/spoken_values.h"

#include "core/setting_names.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "core/time_value.h"
#include "sip/syntax/sip_keywords.h"

namespace {

// The callers pass values from 0 to 90, so the narrowing cast loses nothing.
str number_file(int64_t n) { return str_format("$a/bi_%d.wav", static_cast<int>(n)); }

// Joins two lists with one blank; an empty side leaves the other alone.
str join(str const& a, str const& b) {
  if (a.is_empty()) return b;
  if (b.is_empty()) return a;
  return a + str(" ") + b;
}

bool german_order() { return get_setting(setting::language_audio) == lang_de; }

// With 42 the parts are t = 40 and u = 2: bi_40 then bi_2, or in German order bi_2, mb_and, bi_40.
// speak_number calls this only for 24 to 99, so t is at least 20.
str tens(int64_t n) {
  int64_t u = n % 10, t = n - u;
  if (!german_order()) return u > 0 ? join(number_file(t), number_file(u)) : number_file(t);
  if (u == 0) return number_file(t);
  // A one before "and" has its own recording: 31 in German order is bi_1n, mb_and, bi_30, not
  // bi_1.
  str unit = u == 1 ? str("$a/bi_1n.wav") : number_file(u);
  return unit + str(" $a/mb_and.wav ") + number_file(t);
}

// The leading decimal digits of a text as a number, held below ten million so that a longer text
// stays too large to speak without overflowing.
int64_t leading_number(str const& text) {
  int64_t n = 0;
  bool negative = text.starts_with("-");
  for (int32_t i = negative ? 1 : 0; i < text.length(); i++) {
    int c = text.char_at(i);
    if (c < '0' || c > '9') break;
    // The limit is tested before the multiplication, so n may grow to eight digits, at most
    // 99,999,999, and then stays there. That is still above the 999,999 speak_number accepts, so
    // further digits change nothing.
    if (n < 10000000) n = n * 10 + (c - '0');
  }
  return negative ? -n : n;
}

}  // namespace

bool is_dial_char(char c) {
  return (c >= '0' && c <= '9') || c == '#' || c == '*' || c == '+' || c == '-' || c == '.';
}

bool is_dial_string(str const& text) {
  if (text.is_empty()) return false;
  for (int32_t i = 0; i < text.length(); i++)
    if (!is_dial_char(static_cast<char>(text.char_at(i)))) return false;
  return true;
}

// The table holds the addresses of the c_press strings, not copies, and is indexed by the digit
// itself, so its order must stay 0 to 9.
str press_digit_file(int digit) {
  static str const* files[] = {&c_press0, &c_press1, &c_press2, &c_press3, &c_press4,
                               &c_press5, &c_press6, &c_press7, &c_press8, &c_press9};
  if (digit < 0 || digit > 9) return str();
  return *files[digit];
}

// Only "#" and "*" are renamed; any other key goes into the file name unchanged. "#" with language
// "de" gives audio_de/bi_press_pound.wav, "5" without a language $a/bi_press_5.wav.
str press_key_file_lang(str const& key, str const& language) {
  str name = key == "#" ? str("pound") : key == "*" ? str("star") : key;
  if (language.is_empty()) return str_format("$a/bi_press_%s.wav", name);
  return str_format("audio_%s/bi_press_%s.wav", language, name);
}

str press_key_file(str const& key) { return press_key_file_lang(key, str()); }

// In English order 1234 splits into k = 1 and r = 234, giving bi_1, bi_1000, then bi_2, bi_100,
// bi_30, bi_4. A remainder of zero is not spoken, since the recursion would otherwise add bi_0 to
// round numbers.
str speak_number(int64_t n) {
  if (n < 0) {
    // A number too large to speak stays silent as a whole, not as a lone "minus".
    str rest = speak_number(-n);
    return rest.is_empty() ? str() : bi_minus + str(" ") + rest;
  }
  if (n <= 23) return number_file(n);
  if (n <= 99) return tens(n);
  if (n <= 999) {
    int64_t h = n / 100, r = n - 100 * h;
    // 100 to 199 start with bi_100 alone, whereas a thousand is always preceded by its count, so
    // 1000 is bi_1, bi_1000.
    str list = h == 1 ? str("$a/bi_100.wav") : number_file(h) + str(" $a/bi_100.wav");
    return r > 0 ? join(list, speak_number(r)) : list;
  }
  // "two thousand" is one word up to 2098; 2099 is read as two thousand ninety-nine by rule.
  if (n >= 2000 && n <= 2098) {
    int64_t r = n - 2000;
    return r > 0 ? join(str("$a/bi_2000.wav"), speak_number(r)) : str("$a/bi_2000.wav");
  }
  if (n <= 999999) {
    int64_t k = n / 1000, r = n - 1000 * k;
    str list = speak_number(k) + str(" $a/bi_1000.wav");
    return r > 0 ? join(list, speak_number(r)) : list;
  }
  return str();
}

// Seconds are ignored. "13:05" becomes 13, oclock, 5 in German and 1, 0, 5, pm otherwise; the
// added zero keeps minutes below ten from sounding like a bare number.
str speak_time(str const& time, str const& language) {
  int hour = time.field(0, ':').to_int();
  int minute = time.field(1, ':').to_int();
  if (language == lang_de) {
    str list = speak_number(hour) + str(" $a/bi_oclock.wav");
    return minute > 0 ? join(list, speak_number(minute)) : list;
  }
  // Hours 0 and 12 are both spoken as 12, so am or pm must be chosen from `hour` and not from
  // `shown`: 0 gives am, 12 gives pm.
  int shown = hour == 0 ? 12 : hour > 12 ? hour - 12 : hour;
  str list = speak_number(shown) + str(" ");
  if (minute == 0)
    list += str("$a/bi_oclock.wav");
  else if (minute < 10)
    list += speak_number(0) + str(" ") + speak_number(minute);
  else
    list += speak_number(minute);
  return list + (hour > 11 ? str(" $a/bi_pm.wav") : str(" $a/bi_am.wav"));
}

str speak_time_of_local_text(str const& local, str const& language) {
  return speak_time(local.field(3, ' '), language);
}

str utc_time_text(int64_t seconds) {
  // The field order matters to speak_date, which reads year, month, day and time as fields 0 to 3.
  calendar_time t = utc_calendar(seconds);
  return str_format("%04d %02d %02d %02d:%02d:%02d %d", t.year, t.month, t.day, t.hour, t.minute,
                    t.second, t.weekday + 1);
}

// Days are compared by their calendar fields in the zone, not by elapsed seconds: an event at
// 23:59 heard at 00:01 is "yesterday" although only two minutes have passed.
str speak_date(int64_t event, int64_t now, str const& language, str const& zone,
               str (*local_time)(int64_t seconds, str const& zone)) {
  static char const* const months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
  auto local = [&](int64_t t) { return local_time != nullptr ? local_time(t, zone) : utc_time_text(t); };
  str a = local(event), b = local(now);
  int month = a.field(1, ' ').to_int() - 1;
  // A month outside 1 to 12 falls back to the first entry, which keeps the index inside the table.
  str month_file = str_format("$a/bi_%S.wav", months[month >= 0 && month < 12 ? month : 0]);
  str day_file = str_format("$a/bi_%dth.wav", a.field(2, ' ').to_int());
  str time = speak_time_of_local_text(a, language);
  auto same_day = [](str const& x, str const& y) {
    for (int i = 0; i < 3; i++)
      if (x.field(i, ' ').to_int() != y.field(i, ' ').to_int()) return false;
    return true;
  };
  if (same_day(a, b)) return str("$a/bi_today.wav ") + time;
  // The previous calendar day is "yesterday" also across a year end (31 December heard on
  // 1 January), so this test comes before the one for another year.
  if (same_day(a, local(now - 86400))) return str("$a/bi_yesterday.wav ") + time;
  // Reached for days before yesterday and for days still to come. The year is spoken only when it
  // differs from the current one; 2023 is bi_2000, bi_23.
  if (a.field(0, ' ').to_int() != b.field(0, ' ').to_int())
    return str_format("%s %s %s %s %s", month_file, day_file,
                      speak_number(a.field(0, ' ').to_int()), bi_space, time);
  return str_format("%s %s %s %s", month_file, day_file, bi_space, time);
}

str spell_digits_lang(str const& text, str const& language) {
  str prefix = language.is_empty() ? str("$a") : str("audio_") + language;
  str list;
  for (int32_t i = 0; i < text.length(); i++) {
    char c = static_cast<char>(text.char_at(i));
    if (!is_dial_char(c)) continue;
    str item = c == '*'   ? str("/bi_star.wav")
               : c == '#' ? str("/bi_pound.wav")
               : c == '+' ? str("/bi_plus.wav")
               : c == '-' ? str("/bi_minus.wav")
               : c == '.' ? str("/bi_dot.wav")
                          : str("/bi_") + str(c, 1) + c_wav;
    // The test looks at the list and not at i, so skipped characters, even at the start, leave no
    // stray blanks.
    if (!list.is_empty()) list += str(" ");
    list += prefix + item;
  }
  return list;
}

str spell_digits(str const& text) { return spell_digits_lang(text, str()); }

str speak_decimal(str const& text) {
  str whole = speak_number(leading_number(text.field(0, '.')));
  str fraction = text.field(1, '.');
  if (fraction.is_empty()) return whole;
  // The length test sends a lone "0" to speak_number, so "3.0" ends in bi_0, while "3.00" is
  // spelled as two zeros.
  str spoken = fraction.starts_with("0") && fraction.length() > 1 ? spell_digits(fraction)
                                                                  : speak_number(leading_number(fraction));
  return str_format("%s %s %s", whole, str("$a/bi_dot.wav"), spoken);
}

str speak_phone_number(str const& number) {
  if (number.length() == 11 && number.starts_with("1"))
    return str_format("%s %s %s %s %s", spell_digits(number.left(4)), bi_space,
                      spell_digits(number.substr(4, 3)), bi_space, spell_digits(number.substr_from(7)));
  str list, rest = number;
  while (!rest.is_empty()) {
    if (!list.is_empty()) list += str(" ");
    // A rest of four stays whole so that no single digit is left at the end: 5551234567 is read as
    // 555, 123, 4567.
    if (rest.length() > 4) {
      list += spell_digits(rest.left(3)) + str(" ") + bi_space;
      rest = rest.substr_from(3);
    } else {
      list += spell_digits(rest);
      rest = str();
    }
  }
  return list;
}
