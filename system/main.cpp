// The daemon's entry: command line, detaching, configuration load, threads and the main loop.
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/str_format.h"
#include "core/time_value.h"
#include "net/network_config.h"
#include "net/tcp_socket.h"
#include "net/udp.h"
#include "crypto/aes.h"
#include "crypto/certificate.h"
#include "store/extension_settings.h"
#include "store/schema.h"
#include "store/service_hooks.h"
#include "store/settings.h"
#include "store/trunk_rows.h"
#include "sip/registrar/trunk.h"
#include "sip/transport/listening_ports.h"
#include "sip/transport/sip_threads.h"
#include "apps/extcall/number_formats.h"
#include "bus/bus.h"
#include "codecs/codec_registry.h"
#include "sip/transport/server_lock.h"
#include "system/call_recovery.h"
#include "system/database_check.h"
#include "system/listening_ports.h"
#include "system/main_loop.h"
#include "system/housekeeping.h"
#include "system/restart.h"
#include "system/sntp_server.h"
#include "system/startup.h"
#include "system/system_services.h"
#include "system/transport_services.h"
#include "system/web_connection.h"
#include "system/worker_threads.h"
#include "system/usage_statistics.h"
#include "presence/event_delivery.h"
#include "records/admin_mail.h"
#include "records/cdr_record_writer.h"
#include "web/server/http_request.h"
#include "web/server/web_files.h"
#include "web/templates/dictionary.h"
#include "web/templates/page_commands.h"
#include "web/forms/form_actions.h"
#include "web/forms/option_lists.h"
#include "web/forms/save_handlers.h"
#include "web/forms/table_reference.h"
#include "web/forms/web_lists.h"
#include "system/time_zone.h"
#include "apps/features/timed_calls.h"
#include "system/time_zone_variables.h"
#include "provisioning/pnp_config.h"
#include "provisioning/provisioning_startup.h"
#include "web/forms/status_commands.h"
#include "web/forms/system_actions.h"
#include "provisioning/ringtones.h"
#include "provisioning/template_variables.h"
#include "provisioning/ua_profile.h"
#include "system/statistics_dump.h"
#include "system/system_state.h"

namespace {

// The TFTP port phones are told of: from the setting (the SIP thread asks, and the socket list
// belongs to the main thread). The last word of "address:port", or the whole text.
int first_tftp_port() {
  str text = get_setting(setting::ip_tftp_port).trim(str::lws);
  str first = text.word(0, " ,");
  int colon = -1;
  for (int i = 0; i < first.length(); i++)
    if (first[i] == ':') colon = i;
  return (colon >= 0 ? first.substr_from(colon + 1) : first).to_int();
}

void log_line(int level, str const& text) {
  if (log_enabled(log_general, level)) log_message(log_general, level, text);
}

void write_stderr(str const& text) {
  ssize_t n = ::write(2, text.data(), static_cast<size_t>(text.length()));
  (void)n;
}

void on_stop_signal(int) { request_main_loop_stop(); }

void install_signal_handlers() {
  ::signal(SIGHUP, SIG_IGN);
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction stop = {};
  stop.sa_handler = on_stop_signal;
  sigemptyset(&stop.sa_mask);
  ::sigaction(SIGTERM, &stop, nullptr);
  ::sigaction(SIGINT, &stop, nullptr);
}

// Points the standard descriptors at /dev/null instead of closing them, so that no socket or
// file opened later takes descriptor 0, 1 or 2 and receives stray output.
void detach_standard_descriptors() {
  int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd < 0) return;
  for (int fd = 0; fd <= 2; fd++) ::dup2(null_fd, fd);
  if (null_fd > 2) ::close(null_fd);
}

void become_daemon() {
  detach_standard_descriptors();
  pid_t child = ::fork();
  if (child < 0) std::exit(2);
  if (child > 0) {
    if (!startup_options.pid_file.is_empty()) write_pid_file(startup_options.pid_file, child);
    ::_exit(0);
  }
}

void test_ipv6() {
  if (!system_ipv6) return;
  udp probe;
  system_ipv6 = probe.open(0, str('\0', 16), false);
  probe.close();
}

// Clears the reboot mark in the settings file. The command-line ports are for this run only:
// the file keeps the ports it was loaded with.
void clear_reboot_setting() {
  store_setting(setting::ip_http_port, loaded_http_port);
  store_setting(setting::ip_https_port, loaded_https_port);
  (void)set_setting(setting::reboot, str(), true);
  apply_command_line_overrides();
}

// A change of the codec preference setting rebuilds the system codec list; the settings code
// holds pbx_mutex, so srv_run_mutex comes second as the lock order wants.
void reload_codec_preferences() {
  mutex_guard guard(srv_run_mutex);
  load_codec_preferences(get_setting(setting::codec_preference));
}

// The services of this folder that the store calls upward.
// The usage graphs of the administrator's downloads.
str usage_graph(str const& name) {
  if (name == "performance.bmp") return performance_graph_bmp();
  if (name == "calls.bmp") return calls_graph_bmp(str());
  return registrations_graph_bmp();
}

void register_store_hooks() {
  server_certificate_loader = load_server_certificate;
  codec_preferences_loader = reload_codec_preferences;
  system_restart_hook = system_restart;
  default_archive_restorer = restore_default_archive;
  register_number_formats();
  bus_start();
}

// Writes every row still waiting for its file, so that a stop loses nothing.
void commit_tables() {
  for (table_declaration const& d : table_catalogue) {
    table& t = *d.object;
    for (auto& [id, row] : t.rows)
      if (row.dirty) (void)t.write_row(id, false);
    (void)t.retry_failed_writes();
    (void)t.write_next_id();
  }
}

// The dictionary, read-only once the threads run, and the services of the page templates that
// lower folders call.
void register_page_templates() {
  load_dictionary();
  // Zone names the dictionary does not translate are shown as they are, without a log line.
  time_zone_translator = dictionary_translate_or_item;
  time_zone_cell_reader = table_cell_by_reference;
  time_zone_select_source = time_zone_select_html;
}

void start_up() {
  log_line(1, str_format("Starting up version %S", velmora_version_text));
  if (time_of_day_offset != 0)
    log_line(1, str_format("The clock of timed actions is %d s off the system clock",
                           int(time_of_day_offset)));
  register_page_templates();
  read_network_configuration();
  ensure_default_domain();
  init_codecs(get_setting(setting::codec_preference));
  start_provisioning();
  pnp_web_port_text = web_listen_port_text;
  pnp_tftp_port = first_tftp_port;
  pnp_time_zone_hook = [](int account, str const& variable, str const& phone_address) {
    return time_zone_variable(account != 0 ? user_timezone(account) : str(), variable,
                              phone_address);
  };
  ringtone_cell_reader = table_cell_by_reference;
  container_size_sources[size_pnp_entries] = [] { return int(pnp_snapshot()->entries.size()); };
  container_size_sources[size_pnp_ua] = [] { return int(pnp_snapshot()->user_agents.size()); };
  container_size_sources[size_ringtone_entries] = [] {
    return int(ringtone_snapshot()->tones.size());
  };
  aes_init_tables();  // already built before main; once only
  refresh_address_book_numbers();
  log_scheduler_precision();
  char directory[1024];
  if (::getcwd(directory, sizeof directory) != nullptr)
    log_line(1, str_format("Working Directory is %S", directory));
  clear_reboot_setting();
}

}  // namespace

int main(int argc, char** argv) {
  // One malloc arena for every thread. With one arena per thread, what the SIP threads, the
  // control thread and the media thread allocate for a call and free on another thread was not
  // taken up again: under a steady 150 calls a second the process grew by about 40 KB per call
  // without end (760 MB after 24,000 calls), where with one arena it levels off once the
  // transactions of the last 32 s are kept. The halves work under their own locks, and the
  // per-thread caches serve most small blocks without the arena's lock.
  (void)mallopt(M_ARENA_MAX, 1);
  // The heap grows and shrinks by a few megabytes at a time, not by what each call frees: with
  // the defaults (128 KB) the top of the heap went back to the system and was asked for again
  // about once every three calls (a brk each way, and the pages faulted in anew), where with
  // these it is once every hundred calls or so; at most 16 MB stays unused on top.
  (void)mallopt(M_TOP_PAD, 4 << 20);
  (void)mallopt(M_TRIM_THRESHOLD, 16 << 20);
  if (!parse_command_line(argc, argv, startup_options)) {
    write_stderr(str_format("Error parsing %S\n", startup_options.bad_argument.c_str()));
    print_usage();
    return 1;
  }
  if (startup_options.show_version) {
    write_stderr(str_format("Version: %S\n", velmora_version_text));
    return 0;
  }
  config_file_name = startup_options.config_file;
  default_archive_name = startup_options.default_archive;
  web_file_directory = startup_options.http_dir;
  time_of_day_offset = startup_options.clock_offset;
  if (!startup_options.daemon_mode) write_stderr("Starting up\n");
  syslog_open();
  syslog_write("Starting up");
  seed_random_generator();
  if (startup_options.daemon_mode)
    become_daemon();
  else if (!startup_options.pid_file.is_empty())
    // In the foreground too: a supervisor that keeps the process in the foreground still
    // finds it by the file it asked for.
    write_pid_file(startup_options.pid_file, int(::getpid()));
  rtimestamp_init_clock();
  empty_hook();
  check_ports = startup_options.check_ports ? 1 : 0;
  system_ipv4 = startup_options.ipv4;
  system_ipv6 = startup_options.ipv6;
  install_signal_handlers();
  test_ipv6();
  set_log_up(true);
  register_store_hooks();
  register_web_server();
  register_form_handlers();
  register_web_lists();
  // The status pages' check-sync link reaches one binding of the session's account.
  (void)set_form_action("checksync", [](form_context& c) {
    (void)send_check_sync(c.session.var("id").to_int(), c.row);
  });
  (void)set_form_action("loadcore", [](form_context& c) {
    store_provisioning_texts(c.fields["pnp"], c.fields["ringtones"]);
  });
  (void)set_form_action("savepnp", [](form_context& c) { save_pnp_parameters(c.fields); });
  (void)set_form_action("restart", [](form_context&) { reboot_system(); });
  (void)set_form_action("midnight_event", [](form_context&) { midnight_reboot_step(); });
  (void)set_form_action("getconfig", [](form_context& c) {
    str address = c.fields["pnp_uri"];
    syslog_write(str_format("Request config from %s (session=%s)", address,
                            session_log_name(c.request.session_key)));
    create_default_domain(address);
  });
  registration_usage_recorder = record_registration_usage;
  page_local_time_source = [](uint32_t seconds) {
    return local_time_text(seconds, system_timezone());
  };
  // Before the configuration loads: loading it reads built-in files (the phone dial plans).
  register_web_files();
  usage_graph_source = usage_graph;
  status_source.trunk_usage_peak = trunk_usage_peak;
  status_source.registration_usage_peak = registration_usage_peak;
  status_source.statistics_dump = statistics_dump;
  status_source.uptime_milliseconds = [] {
    return int64_t(now_milliseconds()) - int64_t(start_time.value);
  };
  load_root_certificates();
  prepare_default_certificate();
  (void)prepare_trunk_line_key(trunk_line_key_file);
  load_configuration();
  prepare_system_services();
  // The TFTP server serves this folder: it exists from the first start, for the administrator
  // to put the phones' files into.
  if (::mkdir("tftp", 0755) != 0 && errno != EEXIST)
    log_line(0, str_format("Could not create the tftp folder: %S", std::strerror(errno)));
  start_up();
  register_transport_services();
  // Wake-ups set before the restart ring again; waiting callbacks are gone.
  load_wakeup_calls();
  if (start_threads() != 0) log_line(0, "Some threads could not be started");
  recover_cut_calls();
  // Every trunk row goes to the server half as SetupTrunk, which starts the trunk there.
  start_trunks();
  if (!start_system_services()) log_line(0, "Some threads could not be started");
  start_sntp_server();
  pbx_mutex.lock();
  send_admin_email(setting::email_restart_system, "Start", "System start");
  pbx_mutex.unlock();
  main_loop();
  log_line(0, "Shutting down");
  // No SIP thread may touch a table while they are written and the process ends. Lock order:
  // the stop waits for threads that take srv_run_mutex, so pbx_mutex is not held yet.
  (void)stop_sip_threads();
  // The records of the calls that ended are written and leave the journal; the calls still up
  // stay in it for the next start.
  (void)wait_for_cdr_writer(5000);
  pbx_mutex.lock();
  // The calls end with the process: the journals keep them for the next start.
  reset_live_call_counts();
  commit_tables();
  pbx_mutex.unlock();
  // The pending log lines are written, and the process ends without running exit handlers.
  housekeeping_exit(0);
}
