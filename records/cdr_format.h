// Call record texts: the line template of setting cdr_format (file line, stream line, SQL
// statement), the file-name template of setting cdr_file_name, the SOAP request body, and the
// small display helpers of stored rows.
//
// Every function takes the 23 delivered fields of a record (the order of send_cdr) and reads the
// settings, domains, accounts and trunks; control half, pbx_mutex held.
#pragma once

#include <vector>

#include "core/str.h"

// The value right-aligned in `width` blanks, or its last `width` characters; width 0: unchanged.
str pad_cdr_field(str const& value, int width);

// The file line: the items' texts joined by setting cdr_field_seperator, followed by LF. A value
// holding the separator, a double quote or a line end is quoted as RFC 4180 does (line ends
// become blanks, so one record is one line); literal template text is dropped.
str format_cdr_line(std::vector<str> const& record);

// The stream line without line end: the template's literal text with each item replaced. CR,
// LF and NUL become blanks, so a value can never split a record into two lines.
str format_cdr_stream_line(std::vector<str> const& record);

// The statement "INSERT INTO table (`column`,...) VALUES ('value',...)" for the template's items
// (setting mysql_table_name). Values are escaped as MariaDB reads quoted strings: a quote,
// backslash, NUL or ^Z inside a value can never end its quotes.
str format_cdr_insert(std::vector<str> const& record);

// The file name of the template for domain row `domain`: $c "cdr", $m the domain's name (with
// "/", "\" and ".." replaced, so a domain name never leads out of the folder), $d today's date
// and $h the hour in `zone`, $$ "$"; any other "$x" disappears.
str cdr_file_name(str const& template_text, int domain, str const& zone);

// Appends the line to the file (name trimmed of blanks and line ends; empty: nothing, false).
bool append_cdr_file(str const& name, str const& line);

// The "<sns:CDR>" element of the SOAP delivery (not yet wrapped in the envelope). Control bytes
// and invalid UTF-8 of the values are dropped or replaced, so the body stays well-formed XML.
str format_cdr_soap_body(std::vector<str> const& record);

// "h:mm:ss" under the hour as "mm:ss": 75 gives "01:15", 3725 "1:02:05"; "" stays "".
str duration_text(str const& seconds);

// A stored time stamp (seconds, optional ".ms") as "yyyy/mm/dd hh:mm:ss" in `zone`.
str local_date_time_text(str const& stamp, str const& zone);

// The columns "ts" and "dt" of cdr row `row` (empty when the row does not exist).
void cdr_start_and_talk_time(int row, str& start, str& talk);
