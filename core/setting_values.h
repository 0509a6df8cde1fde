// The in-memory values of the numbered global settings and the operations through which
// every part of the system reads them. Names and defaults, loading and saving belong to the
// global settings (store/settings.*); this file only holds and hands out the values. It sits in
// core because both halves of the process read the settings, and the server half never includes
// the store.
//
// Any thread. get_setting and store_setting take settings_mutex for one copy; the names are
// written only while the settings load (single-threaded start-up) and read without a lock.
#pragma once

#include "core/lock.h"
#include "core/setting_names.h"
#include "core/str.h"

int const setting_count = 202;

// Guards setting_values. A leaf for readers; the settings file writer holds it for a whole save.
extern mutex settings_mutex;
// Values by number, 0..200; every value is text. Guarded by settings_mutex.
extern str setting_values[setting_count] GUARDED_BY(settings_mutex);
// Names by number, empty for numbers without a name. Written by the settings loader only.
extern str setting_names[setting_count];

// Settings are named by `setting` (core/setting_names.h); code that walks all of them by number
// (the settings file, the configuration export) converts with `setting(n)`.
//
// A copy of setting n; the codec preference list comes normalised. Empty outside 0..200.
str get_setting(setting n);
// Setting n read as a decimal number (str::to_int).
int get_setting_int(setting n);
// Setting n as a switch: off only when its value is exactly "false".
bool get_setting_switch(setting n);
// Whether setting n holds nothing but blanks, tabs and line ends (read in place; an unset one
// is blank).
bool get_setting_blank(setting n);
// Stores a value without side effects or saving; numbers outside 0..200 are ignored.
void store_setting(setting n, str const& value);
// Sets the name of setting n (the settings loader calls it); outside 0..200 ignored.
void set_setting_name(setting n, str const& name);
// The lowest number whose name equals `name` ignoring case, or setting_count when none does.
int find_setting(str const& name);
// The name of setting n; empty outside 0..200 or for unnamed numbers.
str get_setting_name(setting n);

// The codec list as static payload type numbers 0, 2, 3, 8, 9 and 18 separated by blanks:
// decimal words and the names ulaw, alaw, gsm, g729, g726 and g722 count, anything else is
// skipped. `preferred` (a number text, may be empty) goes first. An empty `list` means the
// stored codec_preference setting.
str normalize_codec_list(str const& preferred, str const& list);
