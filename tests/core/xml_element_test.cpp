// xml_element: the reader and writer of every XML file and message.
#include "core/xml_element.h"

#include <expat.h>
#include <gtest/gtest.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Both conversions pass the length along, so a zero byte inside a text survives the way in and
// out.
std::string s(str const& v) { return std::string(v.data(), size_t(v.length())); }
str v(std::string const& text) { return str(text.data(), int(text.size())); }

std::string trim(std::string t) {
  size_t a = t.find_first_not_of(" \t\r\n");
  // Without this return a blank text would reach substr with npos, which throws.
  if (a == std::string::npos) return "";
  size_t b = t.find_last_not_of(" \t\r\n");
  return t.substr(a, b - a + 1);
}

// A canonical form of a document tree: name{sorted attributes}[trimmed text](children...).
// Namespace declarations are left out: libxml2 keeps them apart from the attributes.
struct node {
  std::string name;
  std::vector<std::string> attributes;
  std::string text;
  std::vector<node> children;
  // Attributes are sorted in a copy, so their order does not count while the order of children
  // does. Text from around the children is one string, so where it stood between them is not
  // compared. For example <a y="2" x="1">t<b/></a> gives a{x=1,y=2,}[t](b{}[]).
  std::string canonical() const {
    std::vector<std::string> sorted = attributes;
    std::sort(sorted.begin(), sorted.end());
    std::string out = name + "{";
    for (auto const& a : sorted) out += a + ",";
    out += "}[" + trim(text) + "]";
    for (auto const& c : children) out += "(" + c.canonical() + ")";
    return out;
  }
};

bool namespace_declaration(std::string const& name) {
  // Searching backwards from position 0 can only find a match at the start, which makes this a
  // prefix test.
  return name == "xmlns" || name.rfind("xmlns:", 0) == 0;
}

// Our reader, level by level, as its callers use it.
node read_ours(xml_element const& element, int depth = 0) {
  node n;
  n.name = s(element.name());
  // An entry is the raw "name=value" text. Only the name is cut from it; the value is fetched
  // through attribute(), so that the lookup, unquoting and decoding are tested too. The trim is
  // for names written with a blank before the '='.
  for (str const& entry : element.attributes) {
    std::string e = s(entry);
    std::string name = trim(e.substr(0, e.find('=')));
    if (!namespace_declaration(name))
      n.attributes.push_back(name + "=" + s(element.attribute(v(name))));
  }
  // This helper recurses once per level, so the limit bounds its own stack use. An element past
  // the limit keeps its name and attributes but gets no text or children.
  if (depth > 50) return n;
  str rest = element.body();
  while (!rest.is_empty()) {
    // Each call takes one piece off the front of rest, which is what ends the loop. A piece may
    // carry the text in front of its markup: in "one<b/>" the '<' is at 3, so "one" is text and
    // "<b/>" is the child.
    std::string piece = s(xml_next_element(rest));
    size_t lt = piece.find('<');
    xml_element text_part;
    // Setting the raw body directly sends the still encoded text through the decoder under test.
    text_part.raw_body = v(piece.substr(0, lt));
    n.text += s(text_part.decoded_body());
    // A piece without '<' is plain text, such as what follows the last child, and has been added
    // already.
    if (lt == std::string::npos) continue;
    std::string markup = piece.substr(lt);
    // CDATA, comments and processing instructions are not children. Their markup goes through
    // decoded_body(), which must yield the content of CDATA and nothing for the others, or the
    // tree would differ from that of libxml2.
    if (markup.rfind("<!", 0) == 0 || markup.rfind("<?", 0) == 0) {
      xml_element special;
      special.raw_body = v(markup);
      n.text += s(special.decoded_body());
      continue;
    }
    xml_element child(v(markup), 0);
    // A nameless piece is no element, for example a stray end tag, and is dropped.
    if (!child.name().is_empty()) n.children.push_back(read_ours(child, depth + 1));
  }
  return n;
}

// The 1 is for a whole document, which may have a declaration, a DOCTYPE or comments before its
// root; a single element is read with 0.
node read_ours(std::string const& document) { return read_ours(xml_element(v(document), 1)); }

// libxml2 splits a prefix from the name. Joining them again gives "soap:Body", as our reader and
// expat report it. A default namespace has no prefix and leaves the name bare.
std::string qualified(xmlNs const* ns, xmlChar const* name) {
  std::string n = reinterpret_cast<char const*>(name);
  return ns && ns->prefix ? std::string(reinterpret_cast<char const*>(ns->prefix)) + ":" + n : n;
}

node from_libxml2(xmlNode const* e) {
  node n;
  n.name = qualified(e->ns, e->name);
  for (xmlAttr const* a = e->properties; a; a = a->next) {
    // The returned string belongs to the caller and is freed below once copied; it is null for an
    // empty value, which is recorded as "".
    xmlChar* value = xmlNodeListGetString(e->doc, a->children, 1);
    n.attributes.push_back(qualified(a->ns, a->name) + "=" +
                           (value ? reinterpret_cast<char*>(value) : ""));
    xmlFree(value);
  }
  for (xmlNode const* c = e->children; c; c = c->next) {
    // Comments and processing instructions match neither branch. The text nodes on either side of
    // them are appended in turn, so "one<!-- skip -->two" gives "onetwo".
    if (c->type == XML_ELEMENT_NODE)
      n.children.push_back(from_libxml2(c));
    else if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
      n.text += reinterpret_cast<char const*>(c->content);
  }
  return n;
}

// libxml2's reading of a document; "!error" when it refuses it.
std::string libxml2_reading(std::string const& document) {
  // XML_PARSE_NOENT makes the parser replace entities by their text, and XML_PARSE_NONET keeps it
  // from fetching anything over the network.
  xmlDoc* doc =
      xmlReadMemory(document.data(), int(document.size()), "doc.xml", nullptr,
                    XML_PARSE_NOENT | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  if (!doc) return "!error";
  // The canonical form is a copy of its own, so the document can be freed before it is returned.
  std::string out = from_libxml2(xmlDocGetRootElement(doc)).canonical();
  xmlFreeDoc(doc);
  return out;
}

// Builds the tree from expat's callbacks. The stack holds the elements still open, innermost last:
// start pushes one, text adds to the top, and end pops one and hands it to its parent. The element
// whose end empties the stack becomes the root.
struct expat_reader {
  std::vector<node> stack;
  node root;
  static void start(void* data, XML_Char const* name, XML_Char const** attributes) {
    auto* r = static_cast<expat_reader*>(data);
    node n;
    n.name = name;
    // The array alternates names and values and ends with a null name. This parser is created
    // without namespace handling, so declarations arrive as plain attributes and are filtered
    // here.
    for (int i = 0; attributes[i]; i += 2)
      if (!namespace_declaration(attributes[i]))
        n.attributes.push_back(std::string(attributes[i]) + "=" + attributes[i + 1]);
    r->stack.push_back(n);
  }
  static void end(void* data, XML_Char const*) {
    auto* r = static_cast<expat_reader*>(data);
    node n = r->stack.back();
    r->stack.pop_back();
    if (r->stack.empty())
      r->root = n;
    else
      r->stack.back().children.push_back(n);
  }
  static void text(void* data, XML_Char const* t, int length) {
    auto* r = static_cast<expat_reader*>(data);
    // Expat may deliver one run of text in several calls, so the text is appended, not assigned.
    if (!r->stack.empty()) r->stack.back().text.append(t, size_t(length));
  }
};

std::string expat_reading(std::string const& document) {
  XML_Parser parser = XML_ParserCreate(nullptr);
  expat_reader reader;
  XML_SetUserData(parser, &reader);
  XML_SetElementHandler(parser, expat_reader::start, expat_reader::end);
  XML_SetCharacterDataHandler(parser, expat_reader::text);
  // The last argument marks the input as complete, so an element left open is an error. The
  // "!error" returned then can never equal a canonical form, which always has braces and brackets.
  bool ok = XML_Parse(parser, document.data(), int(document.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok ? reader.root.canonical() : "!error";
}

}  // namespace

TEST(xml_element, parses_and_writes_the_basic_cases) {
  xml_element empty(v("<a/>"), 0);
  EXPECT_EQ(s(empty.name()), "a");
  EXPECT_TRUE(empty.attributes.empty());
  EXPECT_TRUE(empty.body().is_empty());
  EXPECT_EQ(s(empty.to_text(false)), "<a/>");

  xml_element doc(v("<?xml version=\"1.0\"?>\r\n<!-- note -->\r\n<root x=\"1\"><b>2</b></root>"),
                  1);
  EXPECT_EQ(s(doc.name()), "root");
  EXPECT_EQ(s(doc.attribute("x")), "1");
  EXPECT_EQ(s(doc.body()), "<b>2</b>");

  EXPECT_EQ(s(xml_element(v("<a>x</b>"), 0).body()), "x");  // end-tag names are not compared
  // An unquoted value ends at the slash: k=v/w leaves the single entry k=v and the w is dropped.
  xml_element slash(v("<a k=v/w>"), 0);
  ASSERT_EQ(slash.attributes.size(), 1u);
  EXPECT_EQ(s(slash.attributes[0]), "k=v");
  // Text before the first element of a document leaves the result nameless.
  EXPECT_TRUE(xml_element(v("junk<a/>"), 1).name().is_empty());
  // An attribute without a value reads as empty, just like a missing one on the next line, so
  // attribute() cannot tell the two apart.
  EXPECT_TRUE(xml_element(v("<a bare/>"), 0).attribute("bare").is_empty());
  EXPECT_TRUE(xml_element(v("<a/>"), 0).attribute("missing").is_empty());
  // Writing puts one blank between attributes, so a text that was read and written again may
  // differ in its spacing.
  EXPECT_EQ(s(xml_element(v("<a  x=\"1\"   y=\"2\" >t</a>"), 0).to_text(false)),
            "<a x=\"1\" y=\"2\">t</a>");

  xml_element nameless;
  // An element without a name writes nothing, not even the XML declaration asked for with true.
  EXPECT_TRUE(nameless.to_text(true).is_empty());
  nameless.set_name(v("x"));
  EXPECT_EQ(s(nameless.to_text(false)), "<x/>");
}

TEST(xml_element, reads_apostrophe_quoted_and_spaced_attributes) {
  xml_element a(v("<a t='p q' u = \"r s\" w=\"x'y\"/>"), 0);
  EXPECT_EQ(s(a.attribute("t")), "p q");
  EXPECT_EQ(s(a.attribute("u")), "r s");
  // The other kind of quote is ordinary content inside a value.
  EXPECT_EQ(s(a.attribute("w")), "x'y");
}

TEST(xml_element, cuts_elements_off_a_text) {
  str text = v("<a><b/></a><c/>");
  EXPECT_EQ(s(xml_next_element(text)), "<a><b/></a>");
  EXPECT_EQ(s(text), "<c/>");

  // The two cutters differ on an element that is never closed: xml_next_element hands out all that
  // is left and empties the text, while xml_cut_element returns nothing and leaves the text as it
  // was.
  str open = v("<a>");
  EXPECT_EQ(s(xml_next_element(open)), "<a>");
  EXPECT_TRUE(open.is_empty());
  open = v("<a>");
  EXPECT_TRUE(xml_cut_element(open).is_empty());
  EXPECT_EQ(s(open), "<a>");

  // Children of a body: the line end after the last child is one more, nameless, piece.
  str body = v("<b/>\r\n");
  EXPECT_EQ(s(xml_element(xml_next_element(body), 0).name()), "b");
  ASSERT_FALSE(body.is_empty());
  EXPECT_TRUE(xml_element(xml_next_element(body), 0).name().is_empty());
  EXPECT_TRUE(body.is_empty());

  // Comments, CDATA and DOCTYPE are pieces of their own; '>' inside quotes or a comment and
  // "/>" inside an attribute value end nothing.
  str mixed =
      v("<!DOCTYPE r [<!ENTITY e \"x>\">]><!-- a > b --><r a=\"1/>2\"><![CDATA[</r>]]></r>tail");
  EXPECT_EQ(s(xml_next_element(mixed)), "<!DOCTYPE r [<!ENTITY e \"x>\">]>");
  EXPECT_EQ(s(xml_next_element(mixed)), "<!-- a > b -->");
  EXPECT_EQ(s(xml_next_element(mixed)), "<r a=\"1/>2\"><![CDATA[</r>]]></r>");
  EXPECT_EQ(s(mixed), "tail");
  EXPECT_TRUE(xml_element(v("<!-- c -->"), 0).name().is_empty());

  // A stream reader waits while the element is incomplete.
  str stream = v("  <m a=\"x>");
  EXPECT_TRUE(xml_cut_element(stream).is_empty());
  // The first '>' was inside an open quote. The added text closes the quote and the element, and
  // the cut then returns it with the two blanks that stood before it.
  stream += "\"><n/></m><m/>";
  EXPECT_EQ(s(xml_cut_element(stream)), "  <m a=\"x>\"><n/></m>");
  EXPECT_EQ(s(xml_cut_element(stream)), "<m/>");
}

TEST(xml_element, decodes_entities_and_character_references) {
  // The expected text is a std::string because one result holds a zero byte. Decoding is done once
  // only: "&amp;lt;" gives "&lt;" and not "<". A surrogate, a number above 0x10FFFF and an unknown
  // name stay as written.
  struct {
    char const* in;
    std::string out;
  } const cases[] = {
      {"plain", "plain"},
      {"&amp;lt;", "&lt;"},
      {"&aquot;", "\""},
      {"&apos;&quot;&amp;&lt;&gt;", "'\"&<>"},
      {"&#65;&#x42;&#X43;", "ABC"},
      {"&#228;&#x20AC;&#x1F600;", "\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80"},
      // The references whose text comes closest to their own length.
      {"&#9;&#x9;&#128;&#x80;&#2048;&#x800;&#65536;",
       "\t\t\xc2\x80\xc2\x80\xe0\xa0\x80\xe0\xa0\x80\xf0\x90\x80\x80"},
      {"x&#x10FFFF;", "x\xf4\x8f\xbf\xbf"},
      {"&nbsp;", "&nbsp;"},
      {"&amp", "&amp"},          // no ';': left alone
      {"&lt\r\nx", "&lt\r\nx"},  // a line end is no ';'
      {"&#xD800;&#x110000;&#;&#x;&#123456789;", "&#xD800;&#x110000;&#;&#x;&#123456789;"},
      {"a&#0;b", std::string("a\0b", 3)},
      {"a&b&&c;", "a&b&&c;"},
      {"&", "&"},
      // Cut short after each first letter, and names that only begin like one.
      {"&l&g&q&a&ap&aquot&lt&gt", "&l&g&q&a&ap&aquot&lt&gt"},
      {"&lg;&gl;&quo;&amq;&apo;&aquo;", "&lg;&gl;&quo;&amq;&apo;&aquo;"},
  };
  for (auto const& c : cases) EXPECT_EQ(s(xml_decode_entities(v(c.in))), c.out) << c.in;
  // Short and long texts alike, the references at their ends.
  for (int n : {0, 1, 200, 243, 244, 245, 256, 300, 5000}) {
    // The references add 4 + 9 = 13 characters, so the lengths 243, 244 and 245 give texts of 256,
    // 257 and 258. The second check puts a reference at the front as well.
    std::string raw(size_t(n), 'x'), decoded(size_t(n), 'x');
    raw += "&lt;&#x1F600;";
    decoded += "<\xf0\x9f\x98\x80";
    EXPECT_EQ(s(xml_decode_entities(v(raw))), decoded) << n;
    EXPECT_EQ(s(xml_decode_entities(v("&amp;" + raw))), "&" + decoded) << n;
  }
}

// A writer that sizes its buffer first gets the bytes xml_escape gives, and exactly as many.
TEST(xml_element, escaping_into_a_sized_buffer_matches_xml_escape) {
  // All 256 byte values, the zero byte included, so a writer that stopped at a zero would come out
  // short.
  std::string every_byte;
  for (int c = 0; c < 256; c++) every_byte += char(c);
  for (std::string const& text : {std::string(), std::string("plain"), std::string("a<b&c>d"),
                                  std::string("'\"\t\n\r\x01\xe4"), every_byte}) {
    std::string const want = s(xml_escape(v(text)));
    int32_t const n = int32_t(text.size());
    ASSERT_EQ(xml_escaped_length(text.data(), n), int64_t(want.size())) << text;
    // The buffer has one byte more than needed. The '#' in it must survive, which also catches a
    // writer that adds a closing zero.
    std::string out(want.size() + 1, '#');
    char* end = xml_escape_to(out.data(), text.data(), n);
    EXPECT_EQ(end - out.data(), int64_t(want.size())) << text;
    EXPECT_EQ(out.substr(0, want.size()), want) << text;
    EXPECT_EQ(out.back(), '#') << text;  // nothing past the measured length
  }
}

TEST(xml_element, escapes_and_quotes) {
  // Escaping is not idempotent: an "&amp;" that is already escaped becomes "&amp;amp;", so a text
  // must be escaped exactly once.
  EXPECT_EQ(s(xml_escape(v("&amp;"))), "&amp;amp;");
  EXPECT_EQ(s(xml_escape(v("'\"&<>\t\n\xe4"))), "&apos;&quot;&amp;&lt;&gt;\t\n\xe4");
  // A raw carriage return would be turned into a line feed by an XML parser, so it is written as a
  // reference.
  EXPECT_EQ(s(xml_escape(v("a\rb\x01"))), "a&#13;b&#1;");
  // Attribute values are always escaped: "a<b" unescaped would make the file unreadable.
  EXPECT_EQ(s(xml_quote(v("a<b"))), "\"a&lt;b\"");
  EXPECT_EQ(s(xml_quote(v("say \"hi\" & go"))), "\"say &quot;hi&quot; &amp; go\"");
  // XML parsers turn a raw tab or line feed in an attribute value into a blank, so quoting writes
  // them as references, while xml_escape leaves them alone.
  EXPECT_EQ(s(xml_quote(v("l1\nl2\tx"))), "\"l1&#10;l2&#9;x\"");
  EXPECT_EQ(s(xml_unquote(v("'x&amp;y'"))), "x&y");
  // Quotes are removed only as a pair. A lone quote is not taken for its own partner and stays.
  EXPECT_EQ(s(xml_unquote(v("\"x"))), "\"x");
  EXPECT_EQ(s(xml_unquote(v("\""))), "\"");
  EXPECT_TRUE(xml_unquote(v("")).is_empty());
  EXPECT_EQ(s(xml_unquote(v("\"\""))), "");
}

TEST(xml_element, escaping_onto_a_text_appends_what_xml_escape_gives) {
  char const* const cases[] = {
      "", "plain", "<sip:1@h>;tag=a", "&amp;", "'\"&<>\t\n\xe4", "a\rb\x01", "<<<>>>", "tail&"};
  for (char const* c : cases) {
    // The text already there must stay as it is; the second half of the loop appends to an empty
    // one.
    str out(v("head "));
    xml_escape_append(out, v(c));
    EXPECT_EQ(s(out), "head " + s(xml_escape(v(c)))) << c;
    str empty;
    xml_escape_append(empty, v(c));
    EXPECT_EQ(s(empty), s(xml_escape(v(c)))) << c;
  }
}

TEST(xml_element, attribute_values_survive_a_round_trip) {
  std::string const values[] = {
      "&",     "<",     "\"",    "/>",        "a/>b",          "'",
      "x > y", "&amp;", "&#65;", "tab\there", "line\r\nbreak", "\xc3\xa4\xe2\x82\xac",
      " lead", ""};
  xml_element root;
  root.set_name(v("pbx-config"));
  for (size_t i = 0; i < std::size(values); i++) {
    // Each value goes in both as the body and as an attribute, since the two are escaped by
    // different rules.
    xml_element leaf(v("item"), v(values[i]));
    leaf.add_attribute(v("value"), v(values[i]));
    root.add_child(leaf);
  }
  std::string text = s(root.to_text(true));
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<pbx-config><item", 0), 0u);

  xml_element back(v(text), 1);
  // xml_next_element shortens rest, so the children come back in the order they were added and
  // rest must be empty after the last.
  str rest = back.body();
  for (size_t i = 0; i < std::size(values); i++) {
    xml_element child(xml_next_element(rest), 0);
    EXPECT_EQ(s(child.name()), "item");
    EXPECT_EQ(s(child.attribute("value")), values[i]) << i;
    EXPECT_EQ(s(child.decoded_body()), values[i]) << i;
  }
  EXPECT_TRUE(rest.is_empty());
  // libxml2 reads the same values.
  xmlDoc* doc = xmlReadMemory(text.data(), int(text.size()), "w.xml", nullptr,
                              XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
  ASSERT_NE(doc, nullptr);
  size_t i = 0;
  // The root is not pretty-printed, so there are no white-space nodes between the items and the
  // index follows the values one to one.
  for (xmlNode* c = xmlDocGetRootElement(doc)->children; c; c = c->next, i++) {
    // Stops the test before an extra child could index past the end of the values.
    ASSERT_LT(i, std::size(values));
    xmlChar* value = xmlGetProp(c, BAD_CAST "value");
    xmlChar* content = xmlNodeGetContent(c);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(value)), values[i]) << i;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(content)), values[i]) << i;
    xmlFree(value);
    xmlFree(content);
  }
  EXPECT_EQ(i, std::size(values));
  xmlFreeDoc(doc);
}

// Control bytes have no place in XML, but a stored value holding one must not be lost.
TEST(xml_element, control_bytes_survive_our_own_round_trip) {
  // The explicit length keeps the text from ending at the zero after "zero". It counts 12
  // characters and the literal's closing zero, so the value ends in a zero byte too.
  std::string value("zero\0byte\x01\x1f\x7f", 13);
  xml_element leaf(v("item"), v(value));
  leaf.add_attribute(v("value"), v(value));
  // Only our own reader is asked here, because XML 1.0 parsers refuse references such as &#1;.
  xml_element back(leaf.to_text(true), 1);
  EXPECT_EQ(s(back.attribute("value")), value);
  EXPECT_EQ(s(back.decoded_body()), value);
}

TEST(xml_element, pretty_children_go_on_indented_lines) {
  // The true asks for each child on its own line, indented by two blanks.
  xml_element root(true);
  root.set_name(v("r"));
  root.add_child(xml_element(v("a"), v("1")));
  xml_element b(v("b"), v(""));
  b.add_attribute(v("x"), v("y"));
  root.add_child(b);
  EXPECT_EQ(s(root.to_text(false)), "<r>\r\n  <a>1</a>\r\n  <b x=\"y\"/>\r\n</r>");
  // Text added after a child is escaped and follows it directly, and the line break before the end
  // tag is gone: a break there would become part of the text.
  root.append_text(v("t<"));
  EXPECT_EQ(s(root.to_text(false)), "<r>\r\n  <a>1</a>\r\n  <b x=\"y\"/>t&lt;</r>");
  xml_element plain;
  plain.set_name(v("r"));
  plain.add_child(xml_element(v("a"), v("1")));
  // A nameless child adds nothing to the output.
  plain.add_child(xml_element());
  EXPECT_EQ(s(plain.to_text(false)), "<r><a>1</a></r>");
}

// Documents written by other programs: every reader must see the same tree.
TEST(xml_element, reads_documents_like_libxml2_and_expat) {
  std::string const documents[] = {
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE pbx [\n<!ELEMENT pbx ANY>\n]>\n"
      "<!-- exported -->\n<pbx version='1.0' name=\"a &amp; b\">\n"
      "  <user id=\"7\" note=\"x &gt; y &lt;z&gt; /&gt; &quot;q&quot; &#228;\">Al &amp; Bo</user>\n"
      "  <script><![CDATA[if (a < b && c > d) { x = \"</script>\"; }]]></script>\n"
      "  <mixed>one<!-- skip -->two<?pi data?>three&#x20AC;</mixed>\n"
      "  <empty/><empty2></empty2>\n"
      "  <quoted a='it&apos;s' b=\"say &quot;hi&quot;\" c=\"&lt;tag/&gt;\"/>\n"
      "</pbx>\n",
      "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body>"
      "<Notify call=\"12\"><from>&quot;Al&quot; "
      "&lt;sip:al@x&gt;</from></Notify></soap:Body></soap:Envelope>",
      "<a>\r\n<b c=\"tab&#9;nl&#10;\">t</b>\r\n</a>",
  };
  // The canonical form trims text, so it does not matter here that parsers turn the "\r\n" between
  // elements into "\n".
  for (auto const& d : documents) {
    std::string ours = read_ours(d).canonical();
    EXPECT_EQ(ours, libxml2_reading(d)) << d;
    EXPECT_EQ(ours, expat_reading(d)) << d;
  }
}

TEST(xml_element, reads_what_libxml2_writes) {
  xmlDoc* doc = xmlNewDoc(BAD_CAST "1.0");
  xmlNode* root = xmlNewNode(nullptr, BAD_CAST "config");
  xmlDocSetRootElement(doc, root);
  xmlAddChild(root, xmlNewComment(BAD_CAST " generated <by> test "));
  // xmlNewTextChild escapes its content, whereas xmlNewChild expects '&' to be escaped already and
  // would misread this text.
  xmlNode* row = xmlNewTextChild(root, nullptr, BAD_CAST "row", BAD_CAST "a < b & \"c\" > d");
  xmlNewProp(row, BAD_CAST "id", BAD_CAST "1&2<3>\"4\"/>'5'");
  xmlNewProp(row, BAD_CAST "lines", BAD_CAST "one\ntwo\tthree");
  xmlNode* code = xmlNewChild(root, nullptr, BAD_CAST "code", nullptr);
  // The 17 is the byte length of the content. Inside CDATA nothing is decoded, so "&amp;" must
  // come back as five characters.
  xmlAddChild(code, xmlNewCDataBlock(doc, BAD_CAST "x</code><y/>&amp;", 17));
  xmlNewTextChild(root, nullptr, BAD_CAST "utf8", BAD_CAST "M\xc3\xbcller \xe2\x82\xac");
  for (int pretty = 0; pretty < 2; pretty++) {
    xmlChar* buffer = nullptr;
    int size = 0;
    xmlDocDumpFormatMemoryEnc(doc, &buffer, &size, "UTF-8", pretty);
    // The dump is copied here because its buffer belongs to libxml2 and is freed next.
    std::string text(reinterpret_cast<char*>(buffer), size_t(size));
    xmlFree(buffer);
    EXPECT_EQ(read_ours(text).canonical(), libxml2_reading(text)) << text;
    xml_element back(v(text), 1);
    str rest = back.body();
    xml_element first(xml_next_element(rest), 0);
    // The comment comes before the row, and the indented form adds line ends, so nameless pieces
    // are skipped first. The check on rest ends the loop if no named element turns up; the
    // expectations below then fail.
    while (first.name().is_empty() && !rest.is_empty())
      first = xml_element(xml_next_element(rest), 0);
    EXPECT_EQ(s(first.attribute("id")), "1&2<3>\"4\"/>'5'");
    EXPECT_EQ(s(first.attribute("lines")), "one\ntwo\tthree");
    EXPECT_EQ(s(first.decoded_body()), "a < b & \"c\" > d");
  }
  xmlFreeDoc(doc);
}

TEST(xml_element, malformed_input_gives_empty_results_not_crashes) {
  struct {
    // A std::string, since the last case has zero bytes inside and would be cut short as a C
    // string.
    std::string text;
    char const* name;  // of the document element
  } const cases[] = {
      {"", ""},
      {"<", ""},
      {"<a", "a"},
      {"<a x=\"1", "a"},
      {"<a x='1>", "a"},
      {"<a><b><c>", "a"},
      {"</a>", ""},
      {"<a>&bogus;&#xZZ;&#99999999999;&</a>", "a"},
      {"<!-- never closed", ""},
      {"<![CDATA[ never closed", ""},
      {"<?xml ", ""},
      {"<!DOCTYPE [[[", ""},
      {"text only", ""},
      {"<>", ""},
      {"< a/>", "a"},
      {"<a/><b/>", "a"},
      {std::string("<a\0b>\0</a>", 10), "a"},
  };
  for (auto const& c : cases) {
    // Only the name of the document element is checked. For the rest it is enough that reading
    // comes to an end.
    node n = read_ours(c.text);
    EXPECT_EQ(n.name, c.name) << c.text;
  }

  // Deep nesting costs no stack: cutting and parsing are iterative, one level at a time.
  std::string deep;
  for (int i = 0; i < 10000; i++) deep += "<a>";
  for (int i = 0; i < 10000; i++) deep += "</a>";
  str text = v(deep + "<b/>");
  // The cut must pair 10000 start tags with their end tags and stop just before <b/>.
  EXPECT_EQ(s(xml_next_element(text)), deep);
  xml_element level(v(deep), 1);
  for (int i = 0; i < 20; i++) {
    EXPECT_EQ(s(level.name()), "a");
    str body = level.body();
    // Each round cuts the single child out of the body and goes one level down.
    level = xml_element(xml_next_element(body), 0);
  }
  std::string unclosed(10000, '<');
  EXPECT_TRUE(read_ours(unclosed).name.empty());

  // A huge attribute and a huge text.
  std::string big(1 << 20, 'x');
  xml_element huge(v("<a v=\"" + big + "&amp;\">" + big + "</a>"), 0);
  // The "&amp;" at the end decodes to one character, hence the + 1.
  EXPECT_EQ(huge.attribute("v").length(), (1 << 20) + 1);
  EXPECT_EQ(huge.decoded_body().length(), 1 << 20);
  // The quote is never closed, so the name is known but there is no body.
  xml_element truncated(v("<a v=\"" + big), 0);
  EXPECT_EQ(s(truncated.name()), "a");
  EXPECT_TRUE(truncated.body().is_empty());

  // Every truncation of a real document reads without harm.
  std::string document =
      "<?xml version=\"1.0\"?>\r\n<r a=\"1&amp;2\"><b "
      "c='x'>t&lt;<![CDATA[<z>]]><!--c--></b><d/></r>";
  // The lengths run from the empty text to the whole document, so the cuts fall inside the
  // declaration, tags, quotes, a reference, CDATA and the comment. The results are not looked at.
  for (size_t n = 0; n <= document.size(); n++) read_ours(document.substr(0, n));
}
