// Query and form decoding: the parameter map and the single-value decoder.
#include "web/server/request_parameters.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string text(str const& v) { return std::string(v.data(), size_t(v.length())); }

std::string map_text(parameter_map const& m) {
  std::string out;
  for (auto const& [k, v] : m) out += text(k) + "=" + text(v) + ";";
  return out;
}

TEST(request_parameters, parses_query_texts) {
  struct row {
    char const* in;
    char const* out;
  } const rows[] = {
      {"Name=Value", "name=Value;"},
      {"NAME=", "name=;"},
      {"x=%41%4a", "x=AJ;"},
      {"x=A%zzB", "x=A B;"},  // two non-digits make a blank
      {"x=50%", "x=50%;"},
      {"x=%4", "x=%4;"},
      {"&&a=1&", "a=1;"},
      {"flag&b=2", "b=2;"},
      {"a=+1+", "a=1;"},
      {"a=b=c", "b=c;"},
      {"a=1&a=2", "a=2;"},          // a later name replaces an earlier one
      {"a%3Db=c%26d", "a=b=c&d;"},  // escapes belong to names and values
      {"", ""},
  };
  for (auto const& r : rows) {
    parameter_map m;
    parse_url_parameters(r.in, m);
    EXPECT_EQ(map_text(m), r.out) << r.in;
  }
}

TEST(request_parameters, decodes_single_values) {
  EXPECT_EQ(text(decode_form_urlencoded("")), "");
  EXPECT_EQ(text(decode_form_urlencoded("%2B")), "+");
  EXPECT_EQ(text(decode_form_urlencoded("a%3Db")), "a=b");
  EXPECT_EQ(text(decode_form_urlencoded("a=1&b=x+y")), "a:1\nb:x y");
  EXPECT_EQ(text(decode_form_urlencoded("50%")), "50%");
}

TEST(request_parameters, copies_only_present_names) {
  parameter_map from{{"id", ""}}, to{{"trunk", "7"}};
  copy_parameter(from, to, "id");
  copy_parameter(from, to, "trunk");
  EXPECT_EQ(map_text(to), "id=;trunk=7;");
}

}  // namespace
