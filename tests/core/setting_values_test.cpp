/*
 * Stores settings by number, reads them back as text, int, switch and blank test, and checks
 * lookup by name and the rewriting of codec lists. The tests share one table of values and names
 * that outlives a single test, so what one stores stays until it is overwritten. Numbers outside
 * the table must be ignored on writing and give empty text, 0 or true on reading. setting_count
 * doubles as the "not found" result of the name lookup.
 */
#include "core/setting_values.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string text_of(str const& s) { return std::string(s.data(), size_t(s.length())); }

TEST(setting_values, held_and_read_by_number) {
  store_setting(setting::log_level, str("zero"));
  store_setting(setting::max_tcp_length, str("last"));
  EXPECT_EQ(text_of(get_setting(setting::log_level)), "zero");
  EXPECT_EQ(text_of(get_setting(setting::max_tcp_length)), "last");
  store_setting(setting::log_event_register, str("42"));
  EXPECT_EQ(get_setting_int(setting::log_event_register), 42);
  // "false" in lower case reads as off, while "False" and an empty value read as on.
  store_setting(setting::log_event_snmp, str("false"));
  EXPECT_FALSE(get_setting_switch(setting::log_event_snmp));
  store_setting(setting::log_event_snmp, str("False"));
  EXPECT_TRUE(get_setting_switch(setting::log_event_snmp));
  store_setting(setting::log_event_snmp, str());
  EXPECT_TRUE(get_setting_switch(setting::log_event_snmp));
}

// A blank setting, read in place, is what a copy trimmed of blanks would call empty.
TEST(setting_values, blank_as_the_trimmed_copy_says) {
  for (char const* value : {"", " ", "\t\r\n ", "x", " 10.0.0.1 ", "\t-"}) {
    store_setting(setting::log_sip_watchlist, str(value));
    EXPECT_EQ(get_setting_blank(setting::log_sip_watchlist),
              get_setting(setting::log_sip_watchlist).trim(str::lws).is_empty())
        << value;
  }
  store_setting(setting::log_sip_watchlist, str());
  EXPECT_TRUE(get_setting_blank(setting(setting_count)));
}

TEST(setting_values, numbers_outside_the_range_are_ignored) {
  // The smallest int is written as a subtraction because 2147483648 does not fit an int; its
  // negation would be a long and the list would mix types.
  for (int n : {-1, setting_count, 100000, -2147483647 - 1}) {
    store_setting(setting(n), str("x"));
    EXPECT_TRUE(get_setting(setting(n)).is_empty()) << n;
    EXPECT_EQ(get_setting_int(setting(n)), 0) << n;
    EXPECT_TRUE(get_setting_switch(setting(n))) << n;
    EXPECT_TRUE(get_setting_name(setting(n)).is_empty()) << n;
    // Four attempts to name a setting that does not exist. The lookup after the loop must find
    // none of them.
    set_setting_name(setting(n), str("ghost"));
  }
  EXPECT_EQ(find_setting(str("ghost")), setting_count);
}

TEST(setting_values, found_by_name_without_regard_to_case) {
  set_setting_name(setting::html_urgent_transparent, str("html_urgent_transparent"));
  set_setting_name(setting::html_private_transparent, str("html_private_transparent"));
  set_setting_name(setting::html_record_transparent,
                   str("html_private_transparent"));  // the lowest number wins
  EXPECT_EQ(find_setting(str("html_private_transparent")), 164);
  EXPECT_EQ(find_setting(str("HTML_Urgent_Transparent")), 163);
  EXPECT_EQ(find_setting(str("html_urgent")), setting_count);  // equal lengths only
  EXPECT_EQ(find_setting(str("record_start")), setting_count);
  EXPECT_EQ(find_setting(str()), setting_count);
  EXPECT_EQ(text_of(get_setting_name(setting::html_private_transparent)),
            "html_private_transparent");
  EXPECT_TRUE(get_setting_name(setting::unnamed_22).is_empty());
  // Takes the duplicate name out again, as the table keeps it beyond this test.
  set_setting_name(setting::html_record_transparent, str());
}

// Names become numbers without regard to case, and unknown entries go: "g722 g729 foo 4 ULAW"
// reads as "9 18 0". Repeats stay, so "-8 8 8" loses just the "-8".
TEST(setting_values, codec_list_is_normalised) {
  struct {
    char const* stored;
    char const* read;
  } const cases[] = {{"0 8 9 18 2 3", "0 8 9 18 2 3"},
                     {"g722 g729 foo 4 ULAW", "9 18 0"},
                     {"alaw PCMU g729 gsm 101", "8 18 3"},
                     {"-8 8 8", "8 8"},
                     {"", ""},
                     {"foo", ""}};
  for (auto const& c : cases) {
    store_setting(setting::codec_preference, str(c.stored));
    EXPECT_EQ(text_of(get_setting(setting::codec_preference)), c.read) << c.stored;
  }
  store_setting(setting::codec_preference, str("0 8 9 18 2 3"));
  // With no list given, 18 is followed by the stored order less its own 18. With "alaw ulaw alaw",
  // which is 8 0 8, one 8 gives way to the preferred one, hence "8 8 0".
  EXPECT_EQ(text_of(normalize_codec_list(str("18"), str())), "18 0 8 9 2 3");
  EXPECT_EQ(text_of(normalize_codec_list(str("8"), str("alaw ulaw alaw"))), "8 8 0");
  EXPECT_EQ(text_of(normalize_codec_list(str(), str("gsm"))), "3");
}

}  // namespace
