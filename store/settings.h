// The 201 global settings: their names and defaults, the settings file "pbx.xml", writes with
// their immediate side effects, and the configuration export.
//
// Values live in `setting_values` (core/setting_values.h), guarded by `settings_mutex`; readers
// use get_setting. The names are set once by the first load_settings and never change, so
// find_setting and get_setting_name read them without a lock.
#pragma once

#include <map>
#include <set>

#include "core/str.h"
#include "core/setting_values.h"

// Default texts and names, by number; an empty name marks the four numbers without a name
// (22, 34, 50, 175), which the settings file cannot reach.
struct setting_definition {
  char const* name;
  char const* default_value;
};
extern setting_definition const setting_definitions[setting_count];

// Name of the settings file ("pbx.xml"; --config replaces it) and of the default archive
// ("default.tar"; --default replaces it). Set at start-up before any thread exists.
extern str config_file_name;
extern str default_archive_name;

// Values of three old names that are no longer settings, kept for the start-up upgrade step.
// Written by load_settings only.
extern str record_start_setting, record_end_setting, mailbox_call_setting;
extern unsigned char record_setting_found;

// Paths "audio_<lang>/<prompt>.wav" of the optional prompts found by load_settings; only grows.
// Guarded by pbx_mutex (written by load_settings on the control half).
extern std::set<str> audio_files;

// Puts every setting back to its default, reads the settings file and scans the "audio_*"
// directories for the language lists. The new values are built aside and swapped in under
// settings_mutex, so concurrent readers see either the old or the new value of each setting.
void load_settings();

// Stores a setting; when its value changed, applies the side effect of the number (log level,
// log file, log length, log categories, server certificate, codec list) after settings_mutex is
// released. With save, writes the settings file even when nothing changed. Numbers outside
// 0..200 are ignored. False only when saving was asked for and failed.
bool set_setting(setting n, str const& value, bool save);

// Writes the settings file through a temporary file, fsync and rename under settings_mutex.
// False (logged) when the file could not be written; the old file is then intact.
[[nodiscard]] bool save_settings();

// The text of the settings file as save_settings writes it.
str settings_file_text();

// The Config document: every setting as SetSetting, then the change records of the
// configuration tables. The caller holds pbx_mutex.
str export_configuration();

// Applies a Config document (DeleteTable, SetSetting, DeleteDirectory, SetEntry; element names
// in any letter case) to the settings and tables; records naming unknown tables, settings or row
// ids, and directories outside the working directory, are skipped. A document with SetSetting
// records saves the settings file once, at its end. The caller holds pbx_mutex. Returns the number of records applied.
int apply_config_document(str const& document);
// The completion of a configuration document fetched over HTTP: a 2xx document is applied,
// anything else is logged. The parameters are those of an HTTP client completion.
void apply_config_response(str const& key, str const& host_port, str const& path, int status,
                           str const& document, str const& content_type);

// The music-on-hold source text of a domain; "moh.wav" when the domain has none.
str domain_moh_source(int domain_id);

// The source text of a music-on-hold row from its type and file columns.
str join_name_value(str const& name, str const& value);

// Copies every named setting into a web session's variables, keyed by the setting's name.
void add_setting_variables(std::map<str, str>& vars);

// True when the optional prompt `name` (a bare name, or a path whose second '/'-field names the
// prompt file) was found for `language`.
bool audio_file_exists(str const& name, str const& language);
