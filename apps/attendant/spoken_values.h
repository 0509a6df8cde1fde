// Spoken values: numbers, times of day, dates, phone numbers, spelled digits and press-key
// instructions as prompt lists (file names separated by single blanks, "$a/" for the call's
// audio directory). The applications put these lists into what they play.
//
// Pure functions: no state, no messages, no logging. They read the global setting
// language_audio (German order of the tens) and, for dates, the local-time entry of call_apps.
// Any thread may call them; the applications call them on the control half.
#pragma once

#include <cstdint>

#include "core/str.h"

// '0'..'9', '#', '*', '+', '-', '.'.
bool is_dial_char(char c);
// Not empty and every character a dial character.
bool is_dial_string(str const& text);
// "$a/bi_press_<d>.wav" for 0..9; empty for anything else.
str press_digit_file(int digit);
// One file that says press and the key ("#" pound, "*" star); with a language the file of that
// language's directory ("audio_<lang>/..."), else "$a/...".
str press_key_file_lang(str const& key, str const& language);
str press_key_file(str const& key);
// Numbers from -999,999 to 999,999; anything larger in size is the empty list. Computed in 64
// bits, so the smallest int is bounded like any other too large a number.
str speak_number(int64_t n);
// "hh:mm" or "hh:mm:ss": German ("de") as a 24-hour clock, every other language as 12 hours
// with am/pm.
str speak_time(str const& time, str const& language);
// The time field of a local time text "yyyy mm dd hh:mm:ss weekday".
str speak_time_of_local_text(str const& local, str const& language);
// The moment `event` (seconds since the epoch) relative to `now` in the time zone: today,
// yesterday, month and day, or month, day and year; then the time. `local_time` gives the local
// time text of a moment in a zone; null: the UTC form of that text.
str speak_date(int64_t event, int64_t now, str const& language, str const& zone,
               str (*local_time)(int64_t seconds, str const& zone));
// Each dial character of the text spelled; others skipped.
str spell_digits_lang(str const& text, str const& language);
str spell_digits(str const& text);
// "12.50": twelve dot fifty. A fraction with leading zeros is read digit by digit ("3.05":
// three dot zero five), since read as a number it would sound like "3.5".
str speak_decimal(str const& text);
// A phone number in groups of three with pauses; 11 characters beginning with 1 as 4-3-4.
str speak_phone_number(str const& number);

// The local time text of a moment in UTC ("yyyy mm dd hh:mm:ss weekday", 1 = Sunday).
str utc_time_text(int64_t seconds);
