// Strict readers of the numbers in SIP headers and start lines, and the tests of what a start
// line must look like (RFC 3261 7.1, 7.2, 25.1).
//
// `str::to_int` and friends read any text (blanks, signs, trailing junk) and wrap modulo 2^32,
// which suits settings and configuration files. A received message is held to the grammar
// instead: a number is 1*DIGIT, nothing else, and must fit its range; these readers say false
// for anything else, so that the receive path can refuse the message rather than act on a
// wrapped or guessed value. Pure functions; safe on any thread.
#pragma once

#include <cstdint>

#include "core/str.h"

// 1*DIGIT (leading zeros allowed) of at most `max`; false for an empty text, any other byte,
// or a larger value.
[[nodiscard]] bool read_sip_number(char const* p, char const* end, uint64_t max, uint64_t& value);
[[nodiscard]] bool read_sip_number(str const& text, uint64_t max, uint64_t& value);

// CSeq: 1*DIGIT LWS Method (RFC 3261 20.16), the number a 32-bit unsigned value (8.1.1.5). The
// value may hold folded line ends (LWS). False when the number or the method is missing or
// malformed, or something follows the method.
[[nodiscard]] bool read_sip_cseq(str const& value, uint32_t& number, str& method);
// The second word of a CSeq value that read_sip_cseq refused, the words cut at any LWS (blanks,
// tabs and folded line ends), so that the method written out again reads back the same.
str sip_cseq_second_word(str const& value);
// read_sip_cseq on the bytes [p, end): the method is [method, method_end) of them.
[[nodiscard]] bool read_sip_cseq(char const* p, char const* end, uint32_t& number,
                                 char const*& method, char const*& method_end);
// Max-Forwards: 1*DIGIT, 0 to 255 (RFC 3261 20.22).
[[nodiscard]] bool read_sip_max_forwards(str const& value, int& hops);
// Status-Code: exactly three digits, 100 to 699 (RFC 3261 7.2, 21).
[[nodiscard]] bool read_sip_status(str const& word, int& status);
// Content-Length: 1*DIGIT that fits a signed 32-bit length (RFC 3261 20.14).
[[nodiscard]] bool read_sip_content_length(str const& value, int32_t& length);

// "SIP/2.0", compared ignoring case (RFC 3261 7.1).
[[nodiscard]] bool is_sip_2_0(str const& word);
// A word of the form SIP/digits.digits ("SIP" in any case): a SIP-Version of any number.
[[nodiscard]] bool is_sip_version_word(str const& word);

// Whether the first line of a stream looks like a SIP start line: a Request-Line (a token, a
// Request-URI, and a SIP-Version as last word) or a Status-Line (a SIP-Version, then three
// digits). Runs of blanks count as one; the receive path judges the finer faults. The line is
// given without its line end.
[[nodiscard]] bool is_sip_start_line(char const* p, char const* end);

// The sent-protocol of a Via value as one word without blanks ("SIP/2.0/UDP"; RFC 3261 25.1's
// SLASH allows blanks around each "/", RFC 4475 3.1.1.1), and in `rest` the text after it: the
// sent-by and the parameters, leading blanks removed. Without two slashes the protocol is the
// first word and `rest` the text after it.
[[nodiscard]] str via_sent_protocol(str const& via, str* rest);
