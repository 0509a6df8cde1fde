#include "core/setting_values.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string text_of(str const& s) { return std::string(s.data(), size_t(s.length())); }

TEST(setting_values, held_and_read_by_number) {
  store_setting(0, str("zero"));
  store_setting(200, str("last"));
  EXPECT_EQ(text_of(get_setting(0)), "zero");
  EXPECT_EQ(text_of(get_setting(200)), "last");
  store_setting(17, str("42"));
  EXPECT_EQ(get_setting_int(17), 42);
  store_setting(18, str("false"));
  EXPECT_FALSE(get_setting_switch(18));
  store_setting(18, str("False"));
  EXPECT_TRUE(get_setting_switch(18));
  store_setting(18, str());
  EXPECT_TRUE(get_setting_switch(18));
}

TEST(setting_values, numbers_outside_the_range_are_ignored) {
  for (int n : {-1, 201, 100000, -2147483647 - 1}) {
    store_setting(n, str("x"));
    EXPECT_TRUE(get_setting(n).is_empty()) << n;
    EXPECT_TRUE(get_setting_name(n).is_empty()) << n;
    set_setting_name(n, str("ghost"));
  }
  EXPECT_EQ(find_setting(str("ghost")), 201);
}

TEST(setting_values, found_by_name_without_regard_to_case) {
  set_setting_name(163, str("html_urgent_transparent"));
  set_setting_name(164, str("html_private_transparent"));
  set_setting_name(165, str("html_private_transparent"));  // the lowest number wins
  EXPECT_EQ(find_setting(str("html_private_transparent")), 164);
  EXPECT_EQ(find_setting(str("HTML_Urgent_Transparent")), 163);
  EXPECT_EQ(find_setting(str("html_urgent")), 201);  // equal lengths only
  EXPECT_EQ(find_setting(str("record_start")), 201);
  EXPECT_EQ(find_setting(str()), 201);
  EXPECT_EQ(text_of(get_setting_name(164)), "html_private_transparent");
  EXPECT_TRUE(get_setting_name(22).is_empty());
  set_setting_name(165, str());
}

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
    store_setting(setting_codec_preference, str(c.stored));
    EXPECT_EQ(text_of(get_setting(setting_codec_preference)), c.read) << c.stored;
  }
  store_setting(setting_codec_preference, str("0 8 9 18 2 3"));
  EXPECT_EQ(text_of(normalize_codec_list(str("18"), str())), "18 0 8 9 2 3");
  EXPECT_EQ(text_of(normalize_codec_list(str("8"), str("alaw ulaw alaw"))), "8 8 0");
  EXPECT_EQ(text_of(normalize_codec_list(str(), str("gsm"))), "3");
}

}  // namespace
