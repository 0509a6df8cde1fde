// The escapers of pages, scripts and URLs: their cases, and url_encode and escape_html against
// python3's urllib.parse and html modules.
#include "core/html_text.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "core/xml_element.h"
#include "support/test_support.h"

namespace {

std::string text(str const& v) { return std::string(v.data(), size_t(v.length())); }
str s(std::string const& t) { return str(t.data(), int32_t(t.size())); }

struct escape_case {
  std::string input, expected;
};

TEST(html_text, escape_html_replaces_five_characters_by_their_codes) {
  escape_case const cases[] = {
      {"", ""},
      {"plain text", "plain text"},
      {"a\"b'c&d", "a&#34;b&#39;c&#38;d"},
      {"<script>", "&#60;script&#62;"},
      {"line\r\nbreak", "line\r\nbreak"},
      {"\xe9t\xe9", "\xe9t\xe9"},
  };
  for (auto const& c : cases) EXPECT_EQ(text(escape_html(s(c.input))), c.expected) << c.input;
  EXPECT_EQ(text(char_entity('"')), "&#34;");
}

TEST(html_text, text_to_html_lays_out_lines_and_leading_blanks) {
  escape_case const cases[] = {
      {"  word\n", "&nbsp;&nbsp;word<br>\n"},
      {"a  b", "a  b"},
      {"x\r\ny\n\rz", "x<br>\ny<br>\nz"},
      {"a\n\nb", "a<br>\nb"},
      {"a\n\n\nb", "a<br>\n<br>\nb"},
      {"end\r", "end<br>\n"},
      {"<a href=\"x\">&</a>", "&#60;a href=\"x\"&#62;&#38;&#60;/a&#62;"},
      {"\n  indented", "<br>\n&nbsp;&nbsp;indented"},
  };
  for (auto const& c : cases) EXPECT_EQ(text(text_to_html(s(c.input))), c.expected) << c.input;
}

// A script string must not end early: neither at a quote, nor at a line end, nor at the end
// tag of the script element the string stands in.
TEST(html_text, backslash_escape_keeps_the_string_and_the_script_whole) {
  escape_case const cases[] = {
      {"\\\"", "\\\\\\\""},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"two\r\nlines", "two\\r\\nlines"},
      {"</script><script>alert(1)", "<\\/script><script>alert(1)"},
      {"a/b", "a/b"},
  };
  for (auto const& c : cases)
    EXPECT_EQ(text(backslash_escape(s(c.input))), c.expected) << c.input;
}

TEST(html_text, url_encode_cases) {
  escape_case const cases[] = {
      {" ", "+"},        {"+%", "%2b%25"},  {"\xe9", "%e9"},         {"a/b", "a%2fb"},
      {"~", "%7e"},      {"_.-", "_.-"},    {"AZaz09", "AZaz09"},    {"", ""},
      {"a=b&c", "a%3db%26c"},
  };
  for (auto const& c : cases) EXPECT_EQ(text(url_encode(s(c.input))), c.expected) << c.input;
}

// "%" without two hex digits stays as it is (it used to become a zero byte for "%zz").
TEST(html_text, decode_form_value_takes_only_hex_pairs) {
  escape_case const cases[] = {
      {"a+b", "a b"}, {"%41%62", "Ab"}, {"%zz", "%zz"}, {"%4", "%4"}, {"x%", "x%"},
      {"%4g", "%4g"}, {"%e9", "\xe9"},
  };
  for (auto const& c : cases)
    EXPECT_EQ(text(decode_form_value(s(c.input))), c.expected) << c.input;
}

std::string hex(std::string const& t) {
  static char const digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : t) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The hex digits of every "%XX" in lower case.
std::string lower_hex(std::string t) {
  for (size_t i = 0; i < t.size(); i++)
    if (t[i] == '%')
      for (size_t k = i + 1; k <= i + 2 && k < t.size(); k++)
        if (t[k] >= 'A' && t[k] <= 'F') t[k] = char(t[k] + 32);
  return t;
}

// Python's quote_plus writes hex in upper case and leaves "~" alone (RFC 3986 unreserved); we
// write lower case and encode "~", as the pages' scripts and stored links expect. Apart from
// those two, both must agree on every byte, and html.unescape must undo escape_html exactly.
TEST(html_text, agrees_with_python_on_every_byte) {
  if (!test_support::have_program("python3")) GTEST_SKIP() << "python3 missing";
  std::vector<std::string> inputs;
  for (int b = 0; b < 256; b++) inputs.push_back(std::string(1, char(b)) + "x y");
  inputs.push_back("Grüße & <Tschüss> \"quoted\" 'single'");
  inputs.push_back("user@example.com/path?q=1&r=2#frag");
  std::string lines;
  for (auto const& in : inputs) lines += hex(in) + " " + hex(text(escape_html(s(in)))) + "\n";
  std::string dir = test_support::scratch_dir("escaping_reference");
  test_support::write_file(dir + "/in.txt", lines);
  std::string out;
  ASSERT_EQ(test_support::run_command("python3 " +
                                          test_support::source_path("core/data/escaping_reference.py") +
                                          " < " + dir + "/in.txt",
                                      &out),
            0);
  std::istringstream answers(out);
  for (auto const& in : inputs) {
    std::string quoted, unescaped;
    answers >> quoted >> unescaped;
    std::string theirs = lower_hex(quoted);
    for (size_t at; (at = theirs.find('~')) != std::string::npos;) theirs.replace(at, 1, "%7e");
    EXPECT_EQ(text(url_encode(s(in))), theirs) << hex(in);
    EXPECT_EQ(unescaped, hex(in)) << in;
  }
}

TEST(html_text, cleaners_of_outside_texts) {
  struct {
    std::string in, utf8, xml, line;
  } const cases[] = {
      {"plain", "plain", "plain", "plain"},
      {"Gr\xc3\xbc\xc3\x9f", "Gr\xc3\xbc\xc3\x9f", "Gr\xc3\xbc\xc3\x9f", "Gr\xc3\xbc\xc3\x9f"},
      {std::string("a\0b\x01\tc\r\n\x7f", 10), std::string("a\0b\x01\tc\r\n\x7f", 10),
       "ab\tc\r\n\x7f", "a b  c    "},
      // A lone continuation byte, a cut sequence, an overlong form, a surrogate, above U+10FFFF.
      {"\x80x", "\xef\xbf\xbdx", "\xef\xbf\xbdx", "\xef\xbf\xbdx"},
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd", "\xef\xbf\xbd\xef\xbf\xbd", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd", "\xef\xbf\xbd\xef\xbf\xbd", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xed\xa0\x80", std::string(9, 'R'), std::string(9, 'R'), std::string(9, 'R')},
      {"\xf4\x90\x80\x80", std::string(12, 'R'), std::string(12, 'R'), std::string(12, 'R')},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
  };
  auto replacements = [](std::string t) {
    for (size_t at; (at = t.find(std::string(3, 'R'))) != std::string::npos;)
      t.replace(at, 3, "\xef\xbf\xbd");
    return t;
  };
  for (auto const& c : cases) {
    EXPECT_EQ(text(valid_utf8(s(c.in))), replacements(c.utf8)) << c.in;
    EXPECT_EQ(text(xml_char_data(s(c.in))), replacements(c.xml)) << c.in;
    EXPECT_EQ(text(single_line_text(s(c.in))), replacements(c.line)) << c.in;
  }
}

// Whatever bytes come in, xml_char_data and xml_escape give element content that xmllint
// reads as well-formed XML.
TEST(html_text, xml_char_data_is_always_well_formed) {
  if (!test_support::have_program("xmllint")) GTEST_SKIP() << "xmllint missing";
  std::string all;
  for (int b = 0; b < 256; b++) all += char(b);
  for (int b = 0x80; b < 256; b++) all += std::string("\xe2") + char(b) + "\xf0\x9f" + char(b);
  std::string doc = "<?xml version=\"1.0\"?>\n<a>" + text(xml_escape(xml_char_data(s(all)))) +
                    "</a>\n";
  std::string dir = test_support::scratch_dir("xml_char_data");
  test_support::write_file(dir + "/doc.xml", doc);
  EXPECT_EQ(test_support::run_command("xmllint --noout " + dir + "/doc.xml 2>&1"), 0);
}

}  // namespace
