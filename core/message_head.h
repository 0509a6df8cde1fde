// Text message heads: SIP, HTTP and mail texts are a head of "Name: value" lines ended by an
// empty line, then a body. These find the end of a head, cut a message into head and body, cut
// the first complete message out of a receive buffer using its Content-Length, and look up a
// header line or value by name. Every result is a view sharing the text's block.
//
// All functions read only their arguments and may be called from any thread.
#pragma once

#include <stdint.h>

#include "core/str.h"

// Offset just past the empty line that ends the head (CRLF CRLF, CR CR or LF LF, searched from
// `text_start`), or 0 when the text holds no complete head.
int32_t head_end(str const& text);

// The head from `text_start` up to and including the empty line; `str::null` without a
// complete head.
str message_head(str const& text);

// Everything after the empty line; `str::null` without a complete head or without a body.
str message_body(str const& text);

// Default largest body a message may announce (bytes); a bigger Content-Length is refused.
constexpr int32_t max_message_body = 16 * 1024 * 1024;
// Largest head: a buffer this long without an empty line cannot become a message.
constexpr int32_t max_message_head = 64 * 1024;

// Outcome of reading the first message of a receive buffer.
enum class message_cut {
  complete,    // `message` holds head, empty line and body
  incomplete,  // wait for more bytes
  malformed,   // the head announces a body length that is not a plain non-negative decimal
               // number within the limit (or two that differ), or no head ends within
               // max_message_head bytes: the stream cannot be framed and must be dropped
};

// Cuts the first complete message (head, empty line and Content-Length bytes of body) out of a
// receive buffer, without the blank bytes before it. `consumed` is set to the number of buffer
// bytes that message and the blanks before it take (0 unless complete); the rest of the buffer
// belongs to the next message. The body length comes from "Content-Length" or its compact form
// "l"; a head without either has no body.
[[nodiscard]] message_cut cut_first_message(str const& buffer, str& message, int32_t& consumed,
                                            int32_t max_body = max_message_body);

// The first complete message of a receive buffer, or `str::null` while there is none or when
// the head is malformed (see cut_first_message, which tells the two apart).
str first_complete_message(str const& buffer);

// The first line whose name (the text before `separator`, trimmed with `trim_set`) equals
// `name` or, when not empty, `compact_name`, ignoring ASCII case; the whole line without its
// line end, folded continuation lines included. `str::null` when no line matches. Lines after
// the empty line are searched too: pass the head when the body must not be searched.
str find_header_line(str const& text, str const& name, str const& compact_name, char separator,
                     str const& trim_set);

// The value of that line: what follows the separator, trimmed at both ends with `trim_set`;
// `str::null` when no line matches, empty when the line has no separator.
str header_value_compact(str const& text, str const& name, str const& compact_name, char separator,
                         str const& trim_set);

// header_value_compact without a compact name.
str header_value(str const& text, str const& name, char separator, str const& trim_set);
