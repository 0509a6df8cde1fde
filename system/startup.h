// Process start-up: the command line, the configuration load and the first-start domain.
//
// Everything here runs on the main thread. The command line is parsed before the log is up;
// `load_configuration` runs single-threaded at start-up and again, with pbx_mutex held, when
// the configuration is restarted after a restore.
#pragma once

#include "core/str.h"

// The version text that --version prints and the start-up log line names (core/version.h).
extern char const velmora_version_text[];

// Values taken from the command line. Written by `main` before any thread exists; read-only
// afterwards.
struct command_line_options {
  bool daemon_mode = true;       // --no-daemon clears it
  bool check_ports = true;       // --no-check-ports clears it: an unusable port is not fatal
  bool flash_operation = false;  // --flash: keep closed audio files in the read cache
  bool ipv4 = true;
  bool ipv6 = true;
  bool show_version = false;  // --version was given (parsing stops there)
  int log_level = -1;         // --log; below 0: keep the level of the settings
  int http_port = 0;          // --http-port; 0: keep setting `ip_http_port`
  int https_port = 0;         // --https-port; 0: keep setting `ip_https_port`
  // --clock-offset: seconds the clock of the timed actions runs ahead (time_of_day_offset), so
  // a test daemon reaches a chosen time of day at once. Not in the usage text: tests only.
  int clock_offset = 0;
  str config_file = "pbx.xml";
  str default_archive = "default.tar";
  str http_dir = "html/";
  str pid_file;      // empty: no pid file
  str bad_argument;  // the argument that ended a failed parse
};

extern command_line_options startup_options;

// Parses argv[1..argc-1] into `options`. --dir changes the working directory at once (a
// directory that cannot be entered is ignored). False when an argument is unknown or an
// option lacks its value; `options.bad_argument` then names it.
[[nodiscard]] bool parse_command_line(int argc, char const* const* argv,
                                      command_line_options& options);

// The web directory as the server joins file names to it: a separator is appended when the
// text does not end in one (a backslash when the text holds one anywhere, else a slash).
str normalize_http_dir(str const& dir);

// The usage text, and its one write to standard error.
str usage_text();
void print_usage();

// Seeds rand() from getrandom; rand() is never used for security values, which come from
// getrandom themselves (random_bytes).
void seed_random_generator();

// Loads the settings and every table and applies them: log switches, the end of the calls of a
// previous run, the database check, the registration reset, the per-domain state, the server
// certificate and, last, the command-line overrides. At start-up single-threaded; in a restart
// with pbx_mutex held.
void load_configuration();

// Settings `ip_http_port` and `ip_https_port` as the last configuration load read them from the
// settings file, before the command line replaced them. Written by load_configuration only.
extern str loaded_http_port, loaded_https_port;

// Puts the --log level and the --http-port and --https-port values in place of the settings,
// in memory only (store_setting).
void apply_command_line_overrides();

// First start: when no domain exists, restores the default archive when one is named and
// usable, else creates the domain "localhost". Single-threaded start-up only.
void ensure_default_domain();

// With an empty text: restores the default archive when one is named and usable, else creates
// "localhost". A non-empty text is a provisioning address: the configuration document there is
// fetched through the HTTP client and applied when it arrives (apply_config_response). Called
// with pbx_mutex held once threads run.
void create_default_domain(str const& text);

// Restores a configuration archive from a file; registered by the archive code at start-up.
// Null, or a false result: the default domain is created instead.
extern bool (*default_archive_restorer)(str const& file_name);
// The restorer main registers: restore_default_configuration of the configuration archive,
// which reads `default_archive_name` (the built-in configuration for "default.tar").
bool restore_default_archive(str const& file_name);

// Writes the pid file of the background process (decimal, no line end); errors are ignored.
void write_pid_file(str const& file_name, int pid);
