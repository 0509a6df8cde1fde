// Small text tools shared by many subsystems: splitting and joining words, random numbers and
// texts, number-text increments, text-message start, iCalendar folding and e-mail wrapping.
// All are free functions; results that are pieces of an argument share its block.
// Every function may be called from any thread.
#pragma once

#include <stdint.h>

#include <initializer_list>
#include <set>
#include <vector>

#include "core/str.h"

// Index of the first byte that is not a zero byte, tab, LF, CR or blank; the length when there
// is none. Skips keep-alive line ends in front of a message.
int32_t text_start(str const& text);

// The maximal runs of bytes other than `separator`, in text order (duplicates kept); no empty
// pieces.
std::vector<str> split_to_list(str const& text, char separator);
// The distinct pieces, in `str::operator<` order.
std::set<str> split_to_set(str const& text, char separator);
// The items with one blank before each item whenever the text built so far is not empty.
str join_list(std::vector<str> const& items);
str join_set(std::set<str> const& items);

// Texts kept for long (a binding, a table cell) out of a received message or bus envelope: a
// view would keep the whole message's block alive for as long as the text lives, and once
// worker threads run nothing moves it out. own_text is a private copy sized to the text;
// pack_texts puts several texts into one such copy, each field becoming a view of it (one
// block instead of one per field). Empty texts stay without a block.
str own_text(str const& text);
void pack_texts(std::initializer_list<str*> fields);

// Random values from the kernel's generator (getrandom): fit for tags, Call-IDs, nonces, keys.
// 0 to 2147483647 (RAND_MAX).
int random_number();
// n random bytes (n <= 0: empty). Kept in its own inline namespace so that its link name
// stays apart from the crypto library's word-count random_bytes.
inline namespace core_text {
str random_bytes(int32_t n);
}
str random_text(int32_t n);  // n characters of "0123456789abcdefghijklmnopqrstuvwxyz"

// The text with its final decimal number increased by 1 ("199" -> "200", "" -> "1",
// "x19" -> "x20"); a text whose last byte is not a digit, or whose carry runs into a non-digit
// ("x9"), comes back unchanged.
str increment_number_text(str const& text);

// Folds one long line for iCalendar: lines of at most `width` bytes joined by CR LF and a
// blank. Widths below 3 are taken as 3.
str fold_long_lines(str const& text, int width);

// Word-wraps a plain-text e-mail body to `width` columns; every output line ends with CR LF.
// Indentation is kept, and continuation lines of "- " and "o " bullets are indented by two
// more. A word longer than the room stands alone on its line (logged at level 9).
str wrap_text(str const& text, int width);

// The text without one final '/' or '\'.
str strip_trailing_slash(str const& text);

// The decimal number at the start of the bytes p..end: blanks and tabs, an optional '+', an
// optional '-', digits (wrapping around on overflow); 0 without digits. Reads nothing past end.
int decimal_in(unsigned char const* p, unsigned char const* end);
