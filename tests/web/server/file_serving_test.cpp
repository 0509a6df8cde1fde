// Content types, template names, entity tags, dates and the bar graph.
#include "web/server/file_serving.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "web/server/http_request.h"

namespace {

// Copies by length and not up to a zero byte, which matters for the bitmaps below, whose bytes
// include zeros.
std::string text(str const& v) { return std::string(v.data(), size_t(v.length())); }

TEST(file_serving, types_by_last_four_bytes) {
  // The comparison is exact and includes the dot, so "LOGO.GIF" and the three-byte "gif" fall back
  // to the default type, as an unknown ending does.
  struct row {
    char const* name;
    char const* type;
  } const rows[] = {{"a.gif", "image/gif"},
                    {"b.jpg", "image/jpg"},
                    {"c.tif", "image/tiff"},
                    {"d.bmp", "image/bmp"},
                    {"e.ico", "image/x-icon"},
                    {"f.css", "text/css"},
                    {"g.wav", "audio/wav"},
                    {"LOGO.GIF", "application/octet-stream"},
                    {"gif", "application/octet-stream"},
                    {"x.png", "application/octet-stream"}};
  for (auto const& r : rows) EXPECT_EQ(text(mime_type_of(r.name)), r.type) << r.name;
}

TEST(file_serving, decides_templates_by_second_field) {
  // The name is split at its dots and the part after the first one decides: "logo.gif.htm" counts
  // as gif and is not templated, "app.min.js" counts as min and is. An empty second field, as in
  // "..htm", or none at all means no template.
  struct row {
    char const* name;
    bool templated;
  } const rows[] = {{"login.htm", true},     {"a.html", true},     {"a.h", true},
                    {"a.tx", true},          {"feed.xml", true},   {"app.min.js", true},
                    {"list.csv", true},      {"style.css", false}, {"logo.gif", false},
                    {"logo.gif.htm", false}, {"..htm", false},     {"plain", false}};
  for (auto const& r : rows) EXPECT_EQ(is_templated_name(r.name), r.templated) << r.name;
}

TEST(file_serving, entity_tag_follows_content) {
  str a = entity_tag_of("one"), b = entity_tag_of("two");
  EXPECT_EQ(a.length(), 20);
  EXPECT_NE(text(a), text(b));
  EXPECT_EQ(text(a), text(entity_tag_of("one")));
}

TEST(file_serving, matches_if_none_match_forms) {
  str tag = entity_tag_of("x");
  std::string t = text(tag);
  // The tag may come bare, quoted, weak or in a list, but must be equal as a whole: one extra
  // character inside the quotes is no match.
  struct row {
    std::string value;
    bool match;
  } const rows[] = {{t, true},
                    {"\"" + t + "\"", true},
                    {"W/\"" + t + "\"", true},
                    {"\"aaa\", \"" + t + "\"", true},
                    {"*", true},
                    {"", false},
                    {"\"" + t + "x\"", false}};
  for (auto const& r : rows)
    EXPECT_EQ(entity_tag_matches(str(r.value.data(), int32_t(r.value.size())), tag), r.match)
        << r.value;
  EXPECT_EQ(text(get_if_none_match("GET / HTTP/1.1\r\nIf-None-Match: \"abc\"\r\n\r\n")), "abc");
}

TEST(file_serving, dates_are_imf_fixdate_with_the_real_time) {
  EXPECT_EQ(text(http_date_text_at(1234567890, false)), "Fri, 13 Feb 2009 23:31:30 GMT");
  // The flag changes only the separators within the date, from spaces to hyphens.
  EXPECT_EQ(text(http_date_text_at(1234567890, true)), "Fri, 13-Feb-2009 23:31:30 GMT");
  std::regex fixdate(
      "(Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} [A-Z][a-z]{2} [0-9]{4} "
      "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT");
  // These two values are not fixed, so only their shape can be checked.
  EXPECT_TRUE(std::regex_match(text(http_date_text(0)), fixdate));
  EXPECT_TRUE(std::regex_match(text(build_date_text()), fixdate));
}

// BMP rows are stored bottom-up after the 54 header bytes and 64 palette bytes.
int pixel(std::string const& bmp, int width, int x, int y) {
  // Four bits per pixel, with rows padded to a multiple of four bytes: width 3 gives 12 bits, (12
  // + 31) / 32 = 1, so 4 bytes.
  int stride = ((width * 4 + 31) / 32) * 4;
  // Unsigned, because a negative char would be sign-extended and the shift below would not give 0
  // to 15. Two pixels share a byte, the left one in the high half.
  unsigned char b = static_cast<unsigned char>(bmp[54 + 64 + y * stride + x / 2]);
  return x % 2 == 0 ? b >> 4 : b & 15;
}

TEST(file_serving, bar_graph_columns) {
  // Each letter is one column and its height counts from a = 0, so "abc" gives bars of 0, 1 and 2
  // pixels in a bitmap 3 wide and 2 high.
  std::string bmp = text(bar_graph_bmp("abc"));
  // Stops here when there is no bitmap, since the header bytes below are read by index.
  ASSERT_GT(bmp.size(), 54u);
  EXPECT_EQ(bmp[18], 3);              // width
  EXPECT_EQ(bmp[22], 2);              // height
  EXPECT_EQ(pixel(bmp, 3, 0, 0), 0);  // column of value 0 stays white
  EXPECT_EQ(pixel(bmp, 3, 1, 0), 3);  // one green pixel at the bottom
  EXPECT_EQ(pixel(bmp, 3, 1, 1), 0);
  EXPECT_EQ(pixel(bmp, 3, 2, 1), 3);
  std::string b = text(bar_graph_bmp("b"));
  // In "abc" the first column has no height, so its own colour cannot be seen there; "b" alone
  // gives it one pixel.
  EXPECT_EQ(pixel(b, 1, 0, 0), 2);  // the first column is red
}

}  // namespace
