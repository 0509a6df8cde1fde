// The XML element: the one reader and writer of every XML text the exchange handles (row files,
// the settings file, domain archives, bus messages, SOAP and CSTA documents).
//
// It is a small forgiving reader, not a validating parser, and it parses one level at a time: an
// element keeps its name, its attribute texts and its raw body, and children stay text inside the
// body until a caller cuts them out with xml_next_element. No tree is built, and the name, the
// attribute entries and the body of a parsed element are views sharing the source text's buffer.
//
// Reading:
//   xml_element doc(text, 1);                  // skips declarations and comments
//   str rest = doc.body();
//   while (!rest.is_empty()) {
//     xml_element child(xml_next_element(rest), 0);
//     ... child.name(), child.decoded_body(), child.attribute("x") ...
//   }
// Writing:
//   xml_element root;  root.set_name("pbx-config");
//   xml_element leaf("name", value);  leaf.add_attribute("x", "1");  root.add_child(leaf);
//   str file = root.to_text(true);
//
// Malformed input never fails loudly: an element without a name means the text held no element
// (or other text came first); a missing attribute reads as str::null. Callers test those and
// report in their own words.
//
// Elements are plain values used by one thread at a time; they have no lock of their own.
#pragma once

#include <vector>

#include "core/str.h"

class xml_element {
public:
  // An empty element. With `pretty`, add_child puts each child line on a line of its own,
  // indented by two blanks.
  explicit xml_element(bool pretty = false);
  // Parses one element of `text`. With `document` 1 the text is a whole document: leading
  // declarations, comments and processing instructions are passed over. With 0 it is one
  // element (as cut by xml_next_element), trimmed of white space first.
  xml_element(str const& text, int document);
  // A leaf element whose body is `text`, escaped.
  xml_element(str const& name, str const& text);

  str name() const { return tag; }
  void set_name(str const& name) { tag = name; }
  // The raw body: child elements stay in it as text, entities are not decoded.
  str body() const { return raw_body; }
  // The body as text: entities and character references decoded, CDATA sections unwrapped,
  // comments and processing instructions dropped.
  str decoded_body() const;
  // The attribute's value, unquoted and decoded; str::null when absent (or a bare word).
  str attribute(str const& attribute_name) const;
  str attribute(char const* attribute_name) const { return attribute(str(attribute_name)); }

  // Appends an attribute; the value is always escaped, so any bytes survive a round trip.
  void add_attribute(str const& attribute_name, str const& value);
  void add_child(xml_element const& child);
  // Appends escaped text to the body.
  void append_text(str const& text);
  // The element's XML text, optionally preceded by the declaration line. str::null when the
  // element has no name.
  str to_text(bool declaration) const;
  // Internal step of the text constructor; public for callers that reuse one element.
  void parse(str const& text);

  str tag;                      // the element name as written; empty when no element was read
  std::vector<str> attributes;  // whole attribute texts as written (name="value"), trimmed
  str raw_body;                 // text between the start tag and the element's last '<'
  bool pretty = false;
  bool has_children = false;
};

// Cuts the first complete element (with any text before it) off the front of `text` and returns
// it; the rest stays in `text`, untrimmed. A declaration, comment, CDATA section or DOCTYPE at the
// top level is cut as a piece of its own. When no element is complete, the whole text is
// returned and `text` becomes empty.
str xml_next_element(str& text);
// The same for streams: str::null with `text` unchanged while no element is complete yet.
str xml_cut_element(str& text);
// The length of the piece xml_next_element would cut off the front of the `length` bytes at
// `text`; -1 when no element is complete. For readers that walk raw bytes without making a
// `str` per piece (the bus dispatcher).
int xml_element_length(char const* text, int length);

// Replaces the five predefined entities, "&aquot;" (a double quote) and numeric character
// references. Returns the input itself (sharing its buffer) when it holds no '&'.
str xml_decode_entities(str const& text);
// Removes one pair of surrounding double quotes or apostrophes and decodes what was inside;
// other texts come back unchanged. str::null for an empty text.
str xml_unquote(str const& text);
// Escapes apostrophe, double quote, '&', '<', '>' and control bytes other than tab and LF.
str xml_escape(str const& text);
// Appends xml_escape(text) to `out` without making the escaped text on its own; `text` must not
// share `out`'s bytes.
void xml_escape_append(str& out, str const& text);
// For writers that size their buffer first: the length of bytes [p, p + n) once escaped as
// xml_escape escapes them, and the escaped bytes written at `out`, which has room for that
// length (the end of what was written is returned).
int64_t xml_escaped_length(char const* p, int32_t n);
char* xml_escape_to(char* out, char const* p, int32_t n);
// The value in double quotes, escaped for an attribute (tab, LF and CR too, which readers would
// otherwise turn into blanks).
str xml_quote(str const& value);
bool xml_is_space(unsigned char c);
// Inline: the readers of markup ask it for every byte of every name.
constexpr bool xml_is_name_char(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == ':' || c == '_' || c == '.' || c >= 0x80;
}

// Builds the entity constants below; called once by start-up before any thread runs.
void xml_static_init();
extern str xml_entity_apos;  // "&apos;" - built by xml_static_init, read-only afterwards
extern str xml_entity_quot;  // "&quot;"
extern str xml_entity_amp;   // "&amp;"
extern str xml_entity_lt;    // "&lt;"
extern str xml_entity_gt;    // "&gt;"
