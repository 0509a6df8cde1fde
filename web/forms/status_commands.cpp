/*
 * Fills the status tags of page templates with figures of the running server, its host and the
 * session's account or domain. register_status_commands binds the tag names to handlers; a handler
 * here takes its arguments from the command's words, appends any text to r.output and returns 0,
 * even when it has nothing to show. Server statistics come through the hooks in status_source,
 * which are tested before use, so an unset hook gives a zero or no text.
 */
#include "web/forms/status_commands.h"

#include <sys/statfs.h>
#include <unistd.h>

#include "apps/attendant/attendant_call.h"
#include "core/html_text.h"
#include "core/ip_text.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "media/audio_files.h"
#include "net/network_config.h"
#include "presence/registration_lookup.h"
#include "sip/registrar/registrations.h"
#include "sip/transport/receive_path.h"
#include "sip/transport/server_lock.h"
#include "sip/transport/transport_steps.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "store/settings.h"
#include "web/forms/configuration_check.h"
#include "web/forms/dhcp_options.h"
#include "web/forms/home_figures.h"
#include "web/forms/trunk_failover.h"
#include "web/templates/dictionary.h"
#include "web/templates/page_commands.h"
#include "web/templates/template_processor.h"

status_sources status_source;

namespace {

// Word 0 is the command's own name, so the arguments start at 1.
str word(str const& command, int n) { return command.field(n, ' '); }

web_session* session_of(template_request& r) { return r.page_session; }

// 0 stands both for no session and for no account; the handlers then print nothing.
int session_account(template_request& r) {
  web_session* s = session_of(r);
  return s == nullptr ? 0 : s->var("id").to_int();
}

str two(int64_t v) { return str_format("%02d", int(v)); }

// "2026 12 19 21:05:09 7" of the system's time zone.
str local_time_of(int64_t seconds) {
  return page_local_time(uint32_t(seconds));
}

int command_max_calls(template_request& r, str const& command, str const&) {
  int peak = status_source.trunk_usage_peak ? status_source.trunk_usage_peak(word(command, 1)) : 0;
  r.output += str_format("%d", peak);
  return 0;
}

int command_max_registrations(template_request& r, str const&, str const&) {
  int peak = status_source.registration_usage_peak ? status_source.registration_usage_peak() : 0;
  r.output += str_format("%d", peak);
  return 0;
}

int command_cwd(template_request& r, str const&, str const&) {
  r.output += working_directory_text();
  return 0;
}

int command_mac(template_request& r, str const&, str const&) {
  r.output += mac_address_list();
  return 0;
}

int command_fsstat(template_request& r, str const&, str const&) {
  str dir = working_directory_text();
  struct statfs fs;
  // fs is filled only when statfs succeeds, so an unknown directory or a failed call ends here
  // with no output.
  if (dir.is_empty() || statfs(dir.c_str(), &fs) != 0) return 0;
  // Both counts are in the same block unit, so their ratio needs no block size. f_bavail leaves
  // out the blocks reserved for privileged users.
  r.output += free_space_text(uint64_t(fs.f_bavail), uint64_t(fs.f_blocks));
  return 0;
}

int command_uptime(template_request& r, str const&, str const&) {
  int64_t ms = status_source.uptime_milliseconds ? status_source.uptime_milliseconds() : 0;
  ms_timestamp now;
  now.now();
  str local = local_time_of(now.to_seconds());
  // "year month day hh:mm:ss weekday": the date without padding, the time as it stands.
  r.output += str_format("%d/%d/%d %s ", local.field(0, ' ').to_int(), local.field(1, ' ').to_int(),
                         local.field(2, ' ').to_int(), local.field(3, ' '));
  // Adding 500 rounds to the nearest second: 1499 ms shows as 1 second, 1500 ms as 2.
  r.output += uptime_span_text((ms + 500) / 1000);
  // The three counters are copied under one lock so that they belong to the same moment; the lock
  // is released before the text is built from the copies.
  str_lock();
  int64_t held = str::allocated_size, obtained = allocated_memory, freed = freed_memory;
  str_unlock();
  r.output += str_format(" (%u %d-%d) ", uint64_t(held) / 1024, obtained, freed);
  r.output += wav_cache_status();
  // "true" selects the statistics dump; other text selects a listing by prefix, so "reg" gives the
  // registrations and "pend" the pending packets. Empty text must be excluded explicitly, because
  // it is a prefix of every name.
  str detail = get_setting(setting::extended_status);
  if (detail == "true") {
    if (status_source.statistics_dump != nullptr)
      r.output += str_format("<br><pre>%s</pre>\r\n", status_source.statistics_dump());
  } else if (!detail.is_empty() && str("reg_ins").left(detail.length()) == detail) {
    // Lock order: pbx_mutex (held by the page) before srv_run_mutex.
    mutex_guard hold(srv_run_mutex);
    r.output += str_format("<br>%s\r\n", registration_list_text());
  } else if (!detail.is_empty() && str("pending_packets").left(detail.length()) == detail) {
    // Held to the end of this branch, so the listing is built and appended under the lock.
    mutex_guard hold(srv_run_mutex);
    r.output += str_format("<br>%s\r\n", pending_packets_text());
  }
  return 0;
}

int command_rlog(template_request& r, str const&, str const&) {
  r.output += log_rows();
  return 0;
}

int command_num_regs(template_request& r, str const&, str const&) {
  int account = session_account(r);
  // Without an account the output stays empty; a "0" means an account with no registration.
  if (account != 0) r.output += str_format("%d", int(find_registrations(account, str()).size()));
  return 0;
}

// {registrations L1 L2 L3 L4 L5 [L6]}: the account's registration table with the translated
// headings (the sixth, only when given, adds the check-sync links).
int command_registrations(template_request& r, str const& command, str const& page) {
  int account = session_account(r);
  if (account == 0) return 0;
  str words[6];
  for (int i = 0; i < 6; i++) {
    str w = word(command, i + 1);
    // Index 5 is the optional heading and stays empty without passing through the translator;
    // indexes 0 to 4 are translated even when their word is absent.
    words[i] = i == 5 && w.is_empty() ? str() : translate_for_session(r, page, w);
  }
  r.output += html_registrations_table(account, page, words);
  return 0;
}

// {domain_status ACCOUNTS EXTENSIONS CALLS PHONES NO_LIMIT}: the session domain's figures
// beside its limits, one table row each, with the translated labels of the page.
int command_domain_status(template_request& r, str const& command, str const& page) {
  web_session* s = session_of(r);
  if (s == nullptr) return 0;
  int domain = s->var("domain").to_int();
  if (domain <= 0 || !domains.has_row(domain)) return 0;
  str id = id_text(domain);
  int phones = 0;
  std::set<int> extensions = users.select_pair(str("type"), str("extensions"), str("domain"), id,
                                               2147483647, 0, false);
  // Counts registrations, not extensions: one extension registered from three phones and another
  // from none add up to 3.
  for (int account : extensions) phones += int(find_registrations(account, str()).size());
  // The position of a figure selects its label, words 1 to 4 of the command; key completes the
  // cell's id, as in "status_calls", and limit names the domain column, null where there is no
  // limit to show. Calls count only with an empty "reference".
  struct figure {
    char const* key;
    int count;
    char const* limit;
  } const figures[] = {
      {"accounts", users.count(str("domain"), id), "max_accounts"},
      {"extensions", int(extensions.size()), "max_extensions"},
      {"calls", calls.count_pair(str("domain"), id, str("reference"), str()), "max_calls"},
      {"phones", phones, nullptr},
  };
  str no_limit = translate_for_session(r, page, word(command, 5));
  // The bound must follow the size of figures, and a fifth figure would also need another label
  // position, since word 5 is the "no limit" text.
  for (int i = 0; i < 4; i++) {
    figure const& f = figures[i];
    str limit = f.limit != nullptr ? domains.get(domain, str(f.limit)) : str();
    // A count of 7 shows as "7" for phones, as "7 (no limit)" when the domain's cell is empty and
    // that is the translated word 5, and as "7 / 20" when the cell holds 20.
    str shown = f.limit == nullptr ? str()
                : limit.is_empty() ? str_format(" (%s)", no_limit)
                                   : str_format(" / %s", text_to_html(limit));
    r.output += str_format("<tr><th>%s</th><td id=\"status_%s\">%d%s</td></tr>\r\n",
                           translate_for_session(r, page, word(command, i + 1)), str(f.key),
                           f.count, shown);
  }
  return 0;
}

int command_packet_stat(template_request& r, str const&, str const&) {
  // The counters are loaded one after the other, so under traffic the two numbers may be slightly
  // apart in time.
  r.output += str_format("Tx: %d Rx: %d", int(sip_transmit.load()), int(sip_receive.load()));
  return 0;
}

int command_reset_ip_cache(template_request&, str const&, str const&) {
  // The tag works by its side effect alone and adds nothing to the page.
  clear_local_address_cache();
  return 0;
}

int command_dnd(template_request& r, str const& command, str const&) {
  int account = session_account(r);
  // Word 1 is printed while do-not-disturb is on, word 2 otherwise, both exactly as the template
  // gives them.
  if (account != 0) r.output += word(command, is_dnd(account, 0) ? 1 : 2);
  return 0;
}


}  // namespace

// The percentage is truncated, so 999 available of 1000 gives "99%". A total of 0 gives empty text
// instead of a division by zero.
str free_space_text(uint64_t available, uint64_t total) {
  if (total == 0) return str();
  // Keeps the result at 100% or below when the counts disagree.
  if (available > total) available = total;
  // available <= total < 2^64 / 100 for any real file system; a larger count is scaled down.
  uint64_t percent = total > UINT64_MAX / 100 ? available / (total / 100) : available * 100 / total;
  return str_format("%u%%", unsigned(percent));
}

str working_directory_text() {
  char buffer[4096];
  // getcwd also fails when the path and its terminator do not fit the buffer; the empty text then
  // makes command_fsstat print nothing.
  if (getcwd(buffer, sizeof buffer) == nullptr) return str();
  return str(buffer);
}

str uptime_span_text(int64_t seconds) {
  // A negative span would give negative remainders in the fields below, so it counts as 0.
  if (seconds < 0) seconds = 0;
  // 93784 seconds are 1 day and a rest of 7384, which splits into 02:03:04.
  int64_t days = seconds / 86400, rest = seconds % 86400;
  return str_format("(uptime: %d days %s:%s:%s)", int(days), two(rest / 3600),
                    two(rest % 3600 / 60), two(rest % 60));
}

str log_rows() {
  str out;
  // Held for the whole walk, so that no entry is added or removed under the loop by code that
  // takes the same mutex.
  mutex_guard hold(log_mutex);
  for (log_entry const& e : log_entries) {
    str local = local_time_of(e.time.to_seconds());
    out += str_format("<tr><td>[%d]&nbsp;%s/%s/%s&nbsp;%s:</td><td class=\"cinfoText\">%s</td></tr>\r\n",
                      int(e.level), local.field(0, ' '), local.field(1, ' '), local.field(2, ' '),
                      local.field(3, ' '), text_to_html(e.text));
    // The extra text gets a row of its own across both columns, and entries without it take one
    // row only.
    if (!e.extra.is_empty())
      out += str_format("<tr><td colspan=2 class=\"attachmentText\">%s</td></tr>\r\n",
                        text_to_html(e.extra));
  }
  return out;
}

// Runs at start-up from register_form_handlers, before pages can use these tags. A new command
// needs one row in the table; its handler may live elsewhere, as command_live_figures does.
void register_status_commands() {
  struct {
    char const* name;
    template_command command;
  } const commands[] = {
      {"max_calls", command_max_calls},     {"max_registrations", command_max_registrations},
      {"cwd", command_cwd},                 {"mac", command_mac},
      {"fsstat", command_fsstat},           {"uptime", command_uptime},
      {"rlog", command_rlog},               {"num_regs", command_num_regs},
      {"registrations", command_registrations},
      {"packet_stat", command_packet_stat}, {"reset_ip_cache", command_reset_ip_cache},
      {"dnd", command_dnd},                 {"domain_status", command_domain_status},
      {"dhcp_options", command_dhcp_options}, {"dhcp_dnsmasq", command_dhcp_dnsmasq},
      {"failover_list", command_failover_list},
      {"configuration_checks", command_configuration_checks},
      {"live_figures", command_live_figures},
  };
  for (auto const& c : commands) (void)set_template_command(c.name, c.command);
}
