// Spoken values as prompt lists: numbers in English and German order, times, dates (checked
// against python3's zoneinfo in two zones across a change to daylight time), spelled digits,
// phone numbers, decimals and press-key files.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "apps/attendant/spoken_values.h"
#include "core/setting_values.h"
#include "system/time_zone.h"
#include "tests/store/admin_fixture.h"

namespace {

using store_test::s;
using store_test::text_of;

// Files without the "$a/bi_" prefix and ".wav", so a row of the table stays readable.
std::string short_form(str const& list) {
  std::string out, text = text_of(list);
  std::istringstream words(text);
  std::string w;
  while (words >> w) {
    if (w.rfind("$a/bi_", 0) == 0 && w.size() > 10) w = w.substr(6, w.size() - 10);
    else if (w == "$a/mb_and.wav") w = "and";
    if (!out.empty()) out += " ";
    out += w;
  }
  return out;
}

TEST(spoken_values, numbers_in_english_and_german_order) {
  struct case_ {
    int64_t n;
    char const *english, *german;
  } const cases[] = {
      {0, "0", "0"},
      {23, "23", "23"},
      {24, "20 4", "4 and 20"},
      {21, "21", "21"},
      {31, "30 1", "1n and 30"},
      {45, "40 5", "5 and 40"},
      {30, "30", "30"},
      {100, "100", "100"},
      {115, "100 15", "100 15"},
      {342, "3 100 40 2", "3 100 2 and 40"},
      {1000, "1 1000", "1 1000"},
      {1001, "1 1000 1", "1 1000 1"},
      {2000, "2000", "2000"},
      {2024, "2000 20 4", "2000 4 and 20"},
      {2098, "2000 90 8", "2000 8 and 90"},
      {2099, "2 1000 90 9", "2 1000 9 and 90"},
      {999999, "9 100 90 9 1000 9 100 90 9", "9 100 9 and 90 1000 9 100 9 and 90"},
      {1000000, "", ""},
      {-7, "minus 7", "minus 7"},
      // Too large a number to speak stays silent, with or without a sign, in 64 bits.
      {INT_MIN, "", ""},
      {-1000000, "", ""},
  };
  for (char const* order : {"en", "de"}) {
    store_setting(setting::language_audio, s(order));
    for (auto const& c : cases) {
      SCOPED_TRACE(std::string(order) + " " + std::to_string(c.n));
      EXPECT_EQ(short_form(speak_number(c.n)), order[0] == 'e' ? c.english : c.german);
    }
  }
  store_setting(setting::language_audio, str());
}

TEST(spoken_values, times_of_day) {
  struct case_ {
    char const *time, *language, *expected;
  } const cases[] = {
      {"00:00", "en", "12 oclock am"},  {"12:30", "en", "12 30 pm"},
      {"13:05", "en", "1 0 5 pm"},      {"11:59:30", "en", "11 50 9 am"},
      {"13:00", "de", "13 oclock"},     {"07:05", "de", "7 oclock 5"},
      {"23:45:10", "de", "23 oclock 40 5"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.time);
    EXPECT_EQ(short_form(speak_time(s(c.time), s(c.language))), c.expected);
  }
  EXPECT_EQ(short_form(speak_time_of_local_text(s("2026 03 29 13:05:00 1"), s("en"))), "1 0 5 pm");
}

TEST(spoken_values, spelling_phone_numbers_decimals_and_keys) {
  EXPECT_EQ(short_form(spell_digits(s("+49-30.5*#"))), "plus 4 9 minus 3 0 dot 5 star pound");
  EXPECT_EQ(text_of(spell_digits(s("a1 b"))), "$a/bi_1.wav");
  EXPECT_EQ(text_of(spell_digits(s("xyz"))), "");
  EXPECT_EQ(text_of(spell_digits_lang(s("7"), s("de"))), "audio_de/bi_7.wav");
  struct case_ {
    char const *number, *expected;
  } const phones[] = {
      {"18005551234", "1 8 0 0 space10 5 5 5 space10 1 2 3 4"},
      {"5551234", "5 5 5 space10 1 2 3 4"},
      {"12345", "1 2 3 space10 4 5"},
      {"1234", "1 2 3 4"},
      {"", ""},
  };
  for (auto const& c : phones) EXPECT_EQ(short_form(speak_phone_number(s(c.number))), c.expected) << c.number;
  struct decimal {
    char const *text, *expected;
  } const decimals[] = {
      {"7", "7"}, {"12.50", "12 dot 50"}, {"3.5", "3 dot 5"},
      // A fraction with leading zeros is read digit by digit: 3.05 is not 3.5.
      {"3.05", "3 dot 0 5"}, {"0.007", "0 dot 0 0 7"}, {"-2.25", "minus 2 dot 20 5"},
  };
  for (auto const& c : decimals) EXPECT_EQ(short_form(speak_decimal(s(c.text))), c.expected) << c.text;
  EXPECT_EQ(text_of(press_digit_file(10)), "");
  EXPECT_EQ(text_of(press_digit_file(-1)), "");
  EXPECT_EQ(text_of(press_digit_file(3)), "$a/bi_press_3.wav");
  EXPECT_EQ(text_of(press_key_file(s("#"))), "$a/bi_press_pound.wav");
  EXPECT_EQ(text_of(press_key_file_lang(s("*"), s("fr"))), "audio_fr/bi_press_star.wav");
  EXPECT_FALSE(is_dial_string(str()));
  EXPECT_TRUE(is_dial_string(s("*97")));
  EXPECT_FALSE(is_dial_string(s("12a")));
}

str zone_time(int64_t seconds, str const& zone) {
  return local_time_text(static_cast<uint32_t>(seconds), zone);
}

// The local dates of python3's zoneinfo for the moments of each case.
std::vector<std::string> python_local_dates(std::vector<int64_t> const& moments, char const* zone) {
  std::string script = "from datetime import datetime; from zoneinfo import ZoneInfo; z = ZoneInfo('";
  script += zone;
  script += "')\nfor t in [";
  for (int64_t m : moments) script += std::to_string(m) + ",";
  script += "]: print(datetime.fromtimestamp(t, z).strftime('%Y %m %d %H:%M'))";
  std::string command = "python3 -c \"" + script + "\"";
  std::vector<std::string> out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return out;
  char line[64];
  while (fgets(line, sizeof line, p) != nullptr) out.push_back(std::string(line, 16));
  (void)pclose(p);
  return out;
}

TEST(spoken_values, dates_against_zoneinfo) {
  load_time_zones();
  static char const* const months[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
  // Pairs (event, now): across the change to daylight time of 2026 (29 March in Berlin,
  // 8 March in New York), a month end and a year end.
  struct case_ {
    int64_t event, now;
  } const cases[] = {
      {1774742400 - 3600, 1774742400 + 7200},     // 28/29 March around 00:00 UTC
      {1774746000, 1774789200},                   // 29 March, after the change
      {1772935200 - 86400, 1772935200 + 3600},    // 7/8 March
      {1772978400, 1773050400},                   // 8 and 9 March in New York
      {1775001600 - 3600, 1775001600 + 36000},    // 31 March / 1 April
      {1798761600 - 7200, 1798761600 + 3600 * 5},  // 31 Dec 2026 / 1 Jan 2027
      {1798761600 - 86400 * 3, 1798761600 + 3600 * 12},
      {1767225600 - 86400 * 40, 1772935200},       // November 2025 against March 2026
      {1772935200 - 86400, 1772935200 + 86400 * 2},  // 7 March heard on 10 March
  };
  std::set<std::string> kinds;
  for (char const* zone : {"Europe/Berlin", "America/New_York"}) {
    std::vector<int64_t> moments;
    for (auto const& c : cases) {
      moments.push_back(c.event);
      moments.push_back(c.now);
      moments.push_back(c.now - 86400);
    }
    auto dates = python_local_dates(moments, zone);
    ASSERT_EQ(dates.size(), moments.size()) << "python3 zoneinfo";
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
      SCOPED_TRACE(std::string(zone) + " " + std::to_string(cases[i].event));
      std::string event = dates[3 * i], now = dates[3 * i + 1], day_before = dates[3 * i + 2];
      std::string time = short_form(speak_time(s(event.substr(11)), s("en")));
      std::string expected;
      if (event.substr(0, 10) == now.substr(0, 10)) {
        expected = "today " + time;
      } else if (event.substr(0, 10) == day_before.substr(0, 10)) {
        expected = "yesterday " + time;
      } else if (event.substr(0, 4) != now.substr(0, 4)) {
        expected = std::string(months[std::stoi(event.substr(5, 2)) - 1]) + " " +
                   std::to_string(std::stoi(event.substr(8, 2))) + "th " +
                   short_form(speak_number(std::stoi(event.substr(0, 4)))) + " space10 " + time;
      } else {
        expected = std::string(months[std::stoi(event.substr(5, 2)) - 1]) + " " +
                   std::to_string(std::stoi(event.substr(8, 2))) + "th space10 " + time;
      }
      kinds.insert(expected.substr(0, expected.find(' ')));
      EXPECT_EQ(short_form(speak_date(cases[i].event, cases[i].now, s("en"), s(zone), zone_time)),
                expected);
    }
  }
  // The moments reach every form: today, yesterday, another day, another year.
  EXPECT_EQ(kinds, (std::set<std::string>{"today", "yesterday", "mar", "nov", "dec"}));
}

// 31 December heard on 1 January is yesterday, not a date of another year.
TEST(spoken_values, yesterday_across_the_year_end) {
  EXPECT_EQ(short_form(speak_date(1798761599, 1798761600 + 60, s("en"), str(), nullptr)),
            "yesterday 11 50 9 pm");
  EXPECT_EQ(short_form(speak_date(1798761599 - 86400, 1798761600 + 60, s("en"), str(), nullptr)),
            "dec 30th 2000 20 6 space10 11 50 9 pm");
}

TEST(spoken_values, utc_texts_without_a_zone_service) {
  EXPECT_EQ(text_of(utc_time_text(0)), "1970 01 01 00:00:00 5");
  EXPECT_EQ(text_of(utc_time_text(1798761599)), "2026 12 31 23:59:59 5");
}

}  // namespace
