// concat_text against the formatter it replaces.
#include "core/text_concat.h"

#include <gtest/gtest.h>

#include <string>

#include "core/str_format.h"

namespace {
std::string s_of(str const& s) { return std::string(s.peek(), static_cast<size_t>(s.length())); }
}  // namespace

// concat_text gives what the format it replaces gave, byte for byte.
TEST(text_concat, gives_what_the_format_gave) {
  str const empty, udp("udp"), host("192.0.2.1"), v6("[2001:db8::1]"), port("5060");
  // The length is passed both times, so the zero byte in the middle stays part of the value.
  str const binary(std::string("a\0b", 3).data(), 3);
  // A null C string, paired with %S in the formatted column, where the str values use %s.
  char const* none = nullptr;
  struct {
    str made;
    str formatted;
  } const cases[] = {
      {concat_text({"a ", udp, " ", host, " ", port}), str_format("a %s %s %s", udp, host, port)},
      {concat_text({udp, " ", v6, " ", 5061}), str_format("%s %s %d", udp, v6, 5061)},
      {concat_text({host, ":", 0}), str_format("%s:%d", host, 0)},
      {concat_text({"[", host, "]:", 65535}), str_format("[%s]:%d", host, 65535)},
      {concat_text({udp, ":", -1}), str_format("%s:%d", udp, -1)},
      {concat_text({2147483647, " ", -2147483647 - 1}),
       str_format("%d %d", 2147483647, -2147483647 - 1)},
      {concat_text({10, 9, 100, 99}), str_format("%d%d%d%d", 10, 9, 100, 99)},
      {concat_text({none, empty, binary, none}), str_format("%S%s%s%S", none, empty, binary, none)},
      {concat_text({}), str()},
      {concat_text({empty, ""}), str()},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(c.made.length(), c.formatted.length()) << s_of(c.formatted);
    EXPECT_EQ(s_of(c.made), s_of(c.formatted));
  }
  // Steps of 7 from -100000 pass from -5 to 2 and so skip zero, which the table covers with host
  // and 0. The run takes in both signs and numbers of one to five digits, plus six digits at its
  // very start.
  for (int v = -100000; v <= 100000; v += 7)
    EXPECT_EQ(s_of(concat_text({"x", v})), s_of(str_format("x%d", v)));
}
