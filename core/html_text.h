// Small escapers that make stored texts safe in one setting each: an HTML attribute or
// element, a block of plain text shown as HTML, a double-quoted script string and a URL query
// parameter (a CSV field: core/csv.h). They work on bytes, know no character set, never fail
// and never change their input; every byte they do not name is copied. Any thread.
#pragma once

#include "core/str.h"

// "&#<decimal code>;" of one byte, such as "&#34;" for a double quote.
str char_entity(unsigned char c);

// The text with each double quote, "<", ">", "&" and apostrophe written as its char_entity
// (codes 34, 60, 62, 38, 39): safe inside an element and inside a quoted attribute of either
// quote. CR and LF are copied.
str escape_html(str const& text);

// Plain text laid out as HTML: a line end (CR, LF, or a pair of them) becomes "<br>\n", blanks
// at the start of a line "&nbsp;", and "<", ">", "&" their char_entity.
str text_to_html(str const& text);

// The text for the inside of a double-quoted script string: a backslash before each double
// quote and backslash, CR and LF as "\r" and "\n", and the "/" of "</" as "\/", so that the
// text can neither end the string nor the <script> element it stands in.
str backslash_escape(str const& text);

// The text for a URL query: letters, digits, "_", "." and "-" copied, a blank as "+", every
// other byte as "%" and two lower-case hex digits ("~" is "%7e").
str url_encode(str const& text);

// The text with every byte that is not part of a valid UTF-8 sequence (RFC 3629 4: no overlong
// forms, surrogates or codes above U+10FFFF) replaced by U+FFFD.
str valid_utf8(str const& text);
// valid_utf8 without the control bytes that XML 1.0 forbids (all below 32 but tab, LF and CR):
// text that xml_escape then makes well-formed element content, whatever came in.
str xml_char_data(str const& text);
// A name or address shown on one line (a caller's display name, a party in a list): valid_utf8
// with every control byte (below 32, and DEL) written as a blank, so that it can break neither
// a line of the page nor the document around it.
str single_line_text(str const& text);

// A form-encoded value: "+" a blank, "%" and two hex digits the byte they give; anything else,
// a "%" without two digits included, as it is.
str decode_form_value(str const& text);
