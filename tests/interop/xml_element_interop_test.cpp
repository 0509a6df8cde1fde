// Documents written by xml_element are well-formed XML for xmllint, which reads back the same
// attribute values and texts.
#include "core/xml_element.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"

namespace {

// Checks the XML writer and reader against xmllint in both directions, using one list of awkward
// values. build_document puts each value into a numbered item; the first test has xmllint read the
// items back, the second has xml_element parse what xmllint reformatted. The two small converters
// pass lengths explicitly, so the text is not cut at a zero byte.
str v(std::string const& text) { return str(text.data(), int(text.size())); }
std::string s(str const& value) { return std::string(value.data(), size_t(value.length())); }

// Values that stress escaping; each must come back unchanged.
std::string const tricky[] = {
    "plain", "a & b",      "x < y > z", "say \"hi\"", "it's",
    "/>",    "a/>b</c>",   "&amp;",     "]]>",        "caf\xc3\xa9 \xe2\x82\xac",
    "",      "two  blanks"};

std::string build_document(bool pretty) {
  xml_element root(pretty);
  root.set_name(v("pbx-config"));
  int i = 0;
  for (auto const& value : tricky) {
    // Each value goes in twice, as text and as an attribute. The value "&amp;" must have its
    // ampersand escaped again, or it would come back as "&".
    xml_element leaf(v("item"), v(value));
    // The index becomes the attribute n, by which the XPath queries find the item again.
    leaf.add_attribute(v("n"), str(i++, 0));
    leaf.add_attribute(v("value"), v(value));
    root.add_child(leaf);
  }
  xml_element nested(pretty);
  nested.set_name(v("nested"));
  nested.add_child(xml_element(v("inner"), v("1 < 2")));
  root.add_child(nested);
  return s(root.to_text(true));
}

}  // namespace

TEST(xml_element_interop, xmllint_accepts_and_reads_written_documents) {
  if (!test_support::have_program("xmllint")) GTEST_SKIP() << "xmllint is not installed";
  std::string dir = test_support::scratch_dir("xmllint");
  // Both layouts must give the same values, so added white space must not reach an item's text.
  for (bool pretty : {false, true}) {
    std::string path = dir + (pretty ? "/pretty.xml" : "/plain.xml");
    test_support::write_file(path, build_document(pretty));
    std::string output;
    EXPECT_EQ(test_support::run_command("xmllint --noout '" + path + "' 2>&1", &output), 0)
        << output;
    for (int i = 0; i < int(std::size(tricky)); i++) {
      std::string n = std::to_string(i);
      std::string attribute, text;
      ASSERT_EQ(test_support::run_command("xmllint --xpath 'string(/pbx-config/item[@n=\"" + n +
                                              "\"]/@value)' '" + path + "' 2>/dev/null",
                                          &attribute),
                0);
      ASSERT_EQ(test_support::run_command("xmllint --xpath 'string(/pbx-config/item[@n=\"" + n +
                                              "\"])' '" + path + "' 2>/dev/null",
                                          &text),
                0);
      // xmllint ends its answer with a line end (older versions add none).
      if (!attribute.empty() && attribute.back() == '\n') attribute.pop_back();
      // Removes one line end at most; no value in the list ends in one, so nothing of the value is
      // lost.
      if (!text.empty() && text.back() == '\n') text.pop_back();
      EXPECT_EQ(attribute, tricky[i]) << i;
      EXPECT_EQ(text, tricky[i]) << i;
    }
  }
}

TEST(xml_element_interop, reads_what_xmllint_reformats) {
  if (!test_support::have_program("xmllint")) GTEST_SKIP() << "xmllint is not installed";
  std::string dir = test_support::scratch_dir("reformat");
  test_support::write_file(dir + "/in.xml", build_document(false));
  std::string formatted;
  ASSERT_EQ(test_support::run_command("xmllint --format '" + dir + "/in.xml'", &formatted), 0);
  xml_element root(v(formatted), 1);
  EXPECT_EQ(s(root.name()), "pbx-config");
  str rest = root.body();
  int i = 0;
  while (!rest.is_empty()) {
    // This call has to take the element off the front of rest, since nothing else moves the loop
    // towards its end.
    xml_element child(xml_next_element(rest), 0);
    // Passes over the "nested" element, which is not counted.
    if (s(child.name()) != "item") continue;
    ASSERT_LT(i, int(std::size(tricky)));
    EXPECT_EQ(s(child.attribute("value")), tricky[i]) << i;
    EXPECT_EQ(s(child.decoded_body()), tricky[i]) << i;
    i++;
  }
  // Catches lost items: without it, a body with no items would pass.
  EXPECT_EQ(i, int(std::size(tricky)));
}
