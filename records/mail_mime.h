// MIME pieces of the mails the exchange writes: header lines with RFC 2047 encoded words, part
// boundaries, text parts, splitting a multipart body, and the title of an HTML mail page that
// becomes its subject.
//
// Pure functions on their arguments (new_mime_boundary draws from getrandom); any thread.
#pragma once

#include <vector>

#include "core/str.h"

// True when the value holds a byte that may not stand as it is in a header value: a control
// byte or blank, a byte from 127 up, "=", "?" or "_".
[[nodiscard]] bool needs_encoded_word(str const& value);

// The header line (without its CR LF) of `name` (with its colon, "Subject:") and `value`. A
// value that needs no encoding and fits 71 columns follows the name directly. Otherwise the
// text, or with `mailbox` the display name before the last "<", goes as RFC 2047 "Q" encoded
// words in UTF-8, folded onto continuation lines (CR LF and a blank) so that no line passes 71
// columns; a fold always falls between two UTF-8 characters, so every encoded word decodes on
// its own. A mailbox's address follows the words after a blank. A display name holding an
// RFC 5322 special ("," or "." for instance) is encoded too: as it stands it would split the
// address list.
[[nodiscard]] str encode_mime_header(str const& name, str const& value, bool mailbox);

// Appends "--" boundary CR LF, and the closing "--" boundary "--" CR LF.
void mime_boundary_line(str& out, str const& boundary);
void mime_end_boundary(str& out, str const& boundary);
// Appends name ": " value CR LF.
void mime_header_line(str& out, str const& name, str const& value);
// Appends "Content-Type: " type, an empty line, the body and a final CR LF. With `crlf_lines`
// the body's lines (ended by CR, LF, CR LF or LF CR) each end in CR LF. Lines beginning with a
// dot are left as they are: the SMTP client stuffs them when it sends (RFC 5321 4.5.2).
void mime_text_part(str& out, str const& content_type, str const& body, bool crlf_lines);
// "b-" and 26 random digits and lower-case letters.
[[nodiscard]] str new_mime_boundary();

// The texts of a multipart body cut at "--" boundary: the preamble (when not empty), then each
// part in order with the CR LF before the next delimiter. A closing delimiter ends the list; a
// body cut short before it keeps its last part. Empty parts are not listed.
[[nodiscard]] std::vector<str> split_multipart(str const& body, str const& boundary);

// The text between the last "<title>" before the first "</title>" (tags in any letter case);
// empty, with the log line "Could not find title tag in html document", when there is none.
[[nodiscard]] str html_title(str const& html);
// The subject of a mail page: its title with character references decoded, so that a name the
// page shows escaped ("&#60;" for "<") reads as itself in the mail list.
[[nodiscard]] str html_mail_subject(str const& html);

// An expanded HTML page as a mail body: UTF-8 characters as numeric character references (the
// page is then plain ASCII), base64 in lines of 72 characters. Spool it with the content type
// html_mail_type and the transfer encoding "base64".
[[nodiscard]] str html_mail_body(str const& page);
inline constexpr char const* html_mail_type = "text/html;charset=\"utf-8\"";

// "scheme://host:port" of an http or https URL (the port 80 or 443 when it has none).
[[nodiscard]] str url_origin(str const& url);

// RFC 5322 3.3 date of a wall-clock time in UTC: "Sat, 19 Dec 2026 18:24:10 -0000".
[[nodiscard]] str mail_date(int64_t seconds);
