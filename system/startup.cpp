// Command line, configuration load and the first-start domain.
#include "system/startup.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <set>

#include "core/log.h"
#include "core/str_format.h"
#include "core/version.h"
#include "crypto/tls.h"
#include "media/audio_files.h"
#include "net/http_client.h"
#include "store/config_archive.h"
#include "store/domain_admin.h"
#include "store/web_session.h"
#include "store/schema.h"
#include "store/settings.h"
#include "system/call_recovery.h"
#include "system/database_check.h"
#include "system/listening_ports.h"

char const velmora_version_text[] = VELMORA_VERSION;

command_line_options startup_options;

bool (*default_archive_restorer)(str const& file_name) = nullptr;
str loaded_http_port, loaded_https_port;

namespace {

enum class option_kind {
  http_port,
  https_port,
  clock_offset,
  http_dir,
  log,
  config,
  pidfile,
  deflt,
  dir,
  no_daemon,
  no_check_ports,
  flash,
  ipv4,
  ipv6,
  version
};

struct option_name {
  char const* name;
  option_kind kind;
  bool takes_value;
};

option_name const option_table[] = {
    {"--http-port", option_kind::http_port, true},
    {"--https-port", option_kind::https_port, true},
    {"--http-dir", option_kind::http_dir, true},
    {"--clock-offset", option_kind::clock_offset, true},
    {"--log", option_kind::log, true},
    {"--config", option_kind::config, true},
    {"--pidfile", option_kind::pidfile, true},
    {"--default", option_kind::deflt, true},
    {"--dir", option_kind::dir, true},
    {"--no-daemon", option_kind::no_daemon, false},
    {"--no-check-ports", option_kind::no_check_ports, false},
    {"--flash", option_kind::flash, false},
    {"--ipv4", option_kind::ipv4, true},
    {"--ipv6", option_kind::ipv6, true},
    {"--version", option_kind::version, false},
};

option_name const* find_option(char const* argument) {
  for (option_name const& o : option_table)
    if (std::strcmp(o.name, argument) == 0) return &o;
  return nullptr;
}

// Applies one option; false only for --version, which ends the parse successfully.
bool apply_option(option_kind kind, str const& value, command_line_options& options) {
  switch (kind) {
    case option_kind::http_port: options.http_port = value.to_int(); break;
    case option_kind::https_port: options.https_port = value.to_int(); break;
    case option_kind::clock_offset: options.clock_offset = value.to_int(); break;
    case option_kind::http_dir: options.http_dir = normalize_http_dir(value); break;
    case option_kind::log: options.log_level = value.to_int(); break;
    case option_kind::config: options.config_file = value; break;
    case option_kind::pidfile: options.pid_file = value; break;
    case option_kind::deflt: options.default_archive = value; break;
    case option_kind::dir: {
      // Ignored when it cannot be entered: the log is not up yet, so nothing is reported.
      str path = value;
      if (!path.is_empty() && ::chdir(path.c_str()) != 0) {}
      break;
    }
    case option_kind::no_daemon: options.daemon_mode = false; break;
    case option_kind::no_check_ports: options.check_ports = false; break;
    case option_kind::flash: options.flash_operation = true; break;
    case option_kind::ipv4: options.ipv4 = value.equals_nocase_cstr("true"); break;
    case option_kind::ipv6: options.ipv6 = value.equals_nocase_cstr("true"); break;
    case option_kind::version: options.show_version = true; return false;
  }
  return true;
}

char const* const usage_lines[] = {
    "usage: hadrune",
    "--no-daemon: Do not detach from tty",
    "--dir <dir>: Set root directory",
    "--http-port <n>: set http port",
    "--https-port <n>: set https port",
    "--http-dir <dir>: Set http dir",
    "--version: report version",
    "--log: Set log level",
    "--no-check-ports: Don't check ports during startup",
    "--flash: Assume slow file system",
    "--ipv4 <true|false>: Use IPv4",
    "--ipv6 <true|false>: Use IPv6",
    "--config <f>: read configuration from file f",
    "--pidfile <f>: Write PID to file f",
    "--default <f>: read default config from file f",
};

void apply_log_settings() {
  set_log_level(get_setting_int(setting::log_level));
  set_log_file_name(get_setting(setting::log_filename));
  set_log_entries_limit(get_setting_int(setting::log_length));
  // Categories 0..13 follow log_event_general..log_event_sql; unnamed_22 stays empty (on).
  for (int category = 0; category < log_category_count; category++)
    set_log_category(category, get_setting(setting(setting_number(setting::log_event_general) +
                                                   category)) != "false");
}

// The calls of a previous run cannot go on: their rows are dropped.
void end_previous_calls() {
  std::set<int> ids = calls.select_all(no_limit, 0, false);
  calls.clear();
  (void)ids;  // CO lines held by these calls are released by the database check
}

// The fallback domain, made like any domain an administrator creates: with its alias row, star
// codes and mailbox defaults, by a temporary acting user without rights (access level none).
void create_localhost_domain() {
  web_session session;
  (void)create_domain(session, "localhost", str());
}

}  // namespace

bool parse_command_line(int argc, char const* const* argv, command_line_options& options) {
  for (int i = 1; i < argc; i++) {
    option_name const* o = find_option(argv[i]);
    if (o == nullptr || (o->takes_value && i + 1 >= argc)) {
      options.bad_argument = argv[i];
      return false;
    }
    str value;
    if (o->takes_value) value = argv[++i];
    if (!apply_option(o->kind, value, options)) return true;
  }
  return true;
}

str normalize_http_dir(str const& dir) {
  str result = dir;
  int last = result.is_empty() ? 0 : result[result.length() - 1];
  if (result.is_empty() || (last != '/' && last != '\\'))
    result += result.contains_char('\\') ? '\\' : '/';
  return result;
}

str usage_text() {
  str text;
  for (char const* line : usage_lines) {
    text += line;
    text += "\r\n";
  }
  return text;
}

void print_usage() {
  str text = usage_text();
  ssize_t written = ::write(2, text.data(), static_cast<size_t>(text.length()));
  (void)written;
}

void seed_random_generator() {
  unsigned char bytes[4];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return;
  std::srand((unsigned(bytes[0]) << 24) | (unsigned(bytes[1]) << 16) | (unsigned(bytes[2]) << 8) |
             unsigned(bytes[3]));
}

void load_configuration() {
  load_settings();
  loaded_http_port = get_setting(setting::ip_http_port);
  loaded_https_port = get_setting(setting::ip_https_port);
  load_database();
  apply_log_settings();
  if (!startup_options.daemon_mode) set_log_to_stderr(true);
  end_previous_calls();
  // The calls the last run left are in the journals until they are recovered after the
  // threads start; no extension has a live call now.
  open_call_journals();
  reset_live_call_counts();
  database_sanity_check();
  prepare_registrations_and_access_list();
  refresh_all_domains();
  str pem = get_setting(setting::http_cert_file);
  load_server_certificate(pem.is_empty() ? default_server_pem : pem, true);
  tls_legacy_phones = get_setting(setting::tls_legacy_phones).equals_bytes_cstr("true");
  // The command line wins over every configuration loaded in this run, a restored one too.
  apply_command_line_overrides();
}

void apply_command_line_overrides() {
  if (startup_options.log_level >= 0) set_log_level(startup_options.log_level);
  // --flash: the audio read cache keeps every file it read (before the audio thread starts).
  if (startup_options.flash_operation) flash_operation = true;
  if (startup_options.http_port != 0)
    store_setting(setting::ip_http_port, str_format("%d", startup_options.http_port));
  if (startup_options.https_port != 0)
    store_setting(setting::ip_https_port, str_format("%d", startup_options.https_port));
}

bool restore_default_archive(str const&) { return restore_default_configuration(); }

void ensure_default_domain() {
  if (domains.size() > 0) return;
  if (!default_archive_name.is_empty() && get_setting(setting::sys_name).is_empty() &&
      default_archive_restorer != nullptr && default_archive_restorer(default_archive_name))
    return;
  if (log_enabled(log_general, 0))
    log_message(log_general, 0, "No domain found, creating default domain");
  create_localhost_domain();
}

void create_default_domain(str const& text) {
  if (!text.is_empty()) {
    // The provisioning address names a Config document: applied when the HTTP client's answer
    // arrives, on the control timer thread.
    http_get_url(str("config"), text, apply_config_response);
    return;
  }
  if (!default_archive_name.is_empty() && default_archive_restorer != nullptr &&
      default_archive_restorer(default_archive_name))
    return;
  if (log_enabled(log_general, 0)) log_message(log_general, 0, "Creating default domain");
  create_localhost_domain();
}

void write_pid_file(str const& file_name, int pid) {
  str name = file_name;
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return;
  str text = str_format("%d", pid);
  ssize_t written = ::write(fd, text.data(), static_cast<size_t>(text.length()));
  (void)written;
  ::close(fd);
}
