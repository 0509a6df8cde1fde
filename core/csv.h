// The CSV dialect of the exchange's lists (rate tables, account imports and exports): fields
// separated by one byte, a field that holds the separator, a double quote, CR or LF enclosed in
// double quotes with inner quotes doubled, lines ending in CR LF on output and LF (a CR before
// it dropped) on input.
//
// Pure text functions; any thread.
#pragma once

#include "core/str.h"

// The value as one field: unchanged, or quoted when it holds the separator, a double quote, CR
// or LF (a line break inside an unquoted field would split the record when read back).
str csv_quote_field(str const& value, char separator);

// Cuts the next line off `text`: up to a LF outside double quotes, without the LF and without a
// CR before it; the last line takes the rest. `text` keeps what follows.
str csv_take_line(str& text);

// Cuts the next field off `line` at the separator. A quoted field loses its quotes and two inner
// double quotes become one; anything between the closing quote and the separator is dropped. An
// exhausted line gives empty fields.
str csv_take_field(str& line, char separator);

// The separator a CSV text uses: the first semicolon, comma or tab of its first line; for a
// text that begins with a quoted field, the byte right after that field's closing quote when
// it is one of the three. Semicolon by default (one field per line, an empty text).
char csv_detect_separator(str const& text);
