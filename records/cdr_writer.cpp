#include "records/cdr_writer.h"

#include "bus/bus.h"
#include "callctl/call_applications.h"
#include "callctl/call_journal.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "core/text.h"
#include "core/time_value.h"
#include "net/http_client.h"
#include "records/account_mail.h"
#include "records/admin_mail.h"
#include "records/cdr_format.h"
#include "records/cdr_record_writer.h"
#include "records/sql_client.h"
#include "records/mail_spool.h"
#include "records/mail_status.h"
#include "records/mail_template.h"
#include "store/account_lookup.h"
#include "store/schema.h"
#include "store/service_hooks.h"
#include "web/templates/template_processor.h"

namespace {

// A duration in milliseconds as whole seconds, rounded; empty stays empty.
str seconds_of(str const& ms) {
  if (ms.is_empty()) return str();
  return str(int((int64_t(ms.to_int()) + 500) / 1000), 0);
}

// Rows are added in time order, so the expired ones are the oldest: the walk stops at the first
// row that is still kept, and one record costs a few steps however many rows are kept.
void remove_old_rows(int64_t keep) {
  int64_t cutoff = now_seconds() - keep;
  for (int removed = 0; removed < 25; removed++) {
    int row = cdr.first_row();
    if (row == 0 || cdr.get_int(row, "ts") >= cutoff) return;
    cdr.remove_row(row);
  }
}

void write_cdr_entry(std::vector<str> const& values) { (void)write_cdr(values); }
void write_cdr_kept_entry(std::vector<str> const& values, int journal_slot) {
  (void)write_cdr_kept(values, journal_slot);
}

}  // namespace

int32_t answered_call_count = 0;
int32_t unanswered_call_count = 0;

namespace {

// The seconds of a duration text as parse_keep_duration reads it; false, without a word, for a
// text that is no duration.
bool keep_duration_of(str const& text, int64_t& seconds) {
  str t = text.trim(str(" \t\r\n"));
  seconds = 0;
  if (t.is_empty()) return true;
  // Upper-case units are taken as the lower-case ones: reading "7D" as 7 s would purge the
  // whole history at the next call.
  int64_t scale = 1;
  switch (t[t.length() - 1]) {
    case 's': case 'S': scale = 1; break;
    case 'm': case 'M': scale = 60; break;
    case 'h': case 'H': scale = 3600; break;
    case 'd': case 'D': scale = 86400; break;
    default: scale = 0;
  }
  str number = scale == 0 ? t : t.left(t.length() - 1).trim(str(" \t"));
  int32_t i = number.length() > 0 && (number[0] == '-' || number[0] == '+') ? 1 : 0;
  bool digits = i < number.length() && number.length() - i <= 9;
  for (int32_t k = i; k < number.length() && digits; k++)
    digits = number[k] >= '0' && number[k] <= '9';
  if (!digits) return false;
  seconds = int64_t(number.to_int()) * (scale == 0 ? 1 : scale);
  return true;
}

}  // namespace

int64_t parse_keep_duration(str const& text) {
  int64_t seconds = 0;
  if (keep_duration_of(text, seconds)) return seconds;
  // A typing error must not drain the table: keep the default week.
  if (log_enabled(log_app, 3))
    log_message(log_app, 3,
                str_format("CDR: cdr_keep \"%s\" is not a duration, keeping 7 days",
                           text.trim(str(" \t\r\n"))));
  return 7 * 86400;
}

namespace {

// The domain's cdr_adr, else setting soap_cdr_adr; empty when records go nowhere.
str cdr_destination(int domain) {
  str address = domain > 0 ? domains.get(domain, "cdr_adr") : str();
  if (address.is_empty()) address = get_setting(setting::soap_cdr_adr);
  return address;
}

// Setting cdr_keep in seconds, parsed again only when its text changes. Guarded by pbx_mutex.
// A text that is no duration is not remembered: it is parsed, and logged, at every record as
// before.
str kept_keep_text;
int64_t kept_keep_seconds = 0;
bool keep_known = false;

int64_t keep_seconds() {
  str text = get_setting(setting::cdr_keep);
  if (keep_known && text == kept_keep_text) return kept_keep_seconds;
  int64_t seconds = 0;
  keep_known = keep_duration_of(text, seconds);
  if (!keep_known) return parse_keep_duration(text);
  kept_keep_text = own_text(text);
  kept_keep_seconds = seconds;
  return seconds;
}

void ignore_http_response(str const&, str const&, str const&, int, str const&, str const&) {}

// Hands the 23 texts to the destination `address` (not empty) of the domain's records.
void deliver_cdr(str const& address, int domain, std::vector<str> const& values) {
  str word = address.field(0, ':');
  int port = address.field(2, ':').to_int();
  str host = address.field(1, ':');
  if (word == "cdr") {
    str target = str_format("%s:%d", host, port > 0 ? port : 12000);
    str line = format_cdr_stream_line(values);
    if (log_enabled(log_soap, 9))
      log_message(log_soap, 9, str_format("SOAP: Store CDR in %s", address), line);
    line += "\r\n";
    queue_plain_request(str(), target, line, ignore_http_response);
  } else if (word == "sql") {
    // The SQL client's own port: a MariaDB server listens on 3306.
    str target = str_format("%s:%d", host, port > 0 ? port : 3306);
    queue_sql_statement(str(), target, format_cdr_insert(values));
  } else if (word == "file") {
    str name = cdr_file_name(get_setting(setting::cdr_file_name), domain,
                             domain > 0 ? domains.get(domain, "tz") : str());
    queue_cdr_file_line(name, format_cdr_line(values));
  } else {
    str envelope = soap_envelope(format_cdr_soap_body(values)), scheme, host_port, path;
    parse_http_url(address, scheme, host_port, path);
    if (log_enabled(log_soap, 9))
      log_message(log_soap, 9, str_format("SOAP: Store CDR in %s", address), envelope);
    queue_http_request(str(), scheme, host_port, path, str("POST"), envelope,
                       str("SOAPAction: CDR\r\nContent-Type: text/xml\r\n"),
                       ignore_http_response);
  }
}

}  // namespace

namespace {
int add_cdr(std::vector<str> const& v, int journal_slot);
}  // namespace

int write_cdr(std::vector<str> const& v) { return write_cdr_kept(v, -1); }

int write_cdr_kept(std::vector<str> const& v, int journal_slot) {
  int const row = add_cdr(v, journal_slot);
  // No row file to wait for: the journal can let go now.
  if (row == 0) journal_record_written(journal_slot);
  return row;
}

namespace {

int add_cdr(std::vector<str> const& v, int journal_slot) {
  if (v.size() != 25) return 0;
  int64_t keep = keep_seconds();
  remove_old_rows(keep);
  if (v[9].is_empty())
    unanswered_call_count++;
  else
    answered_call_count++;
  if (v[6].is_empty()) {
    if (log_enabled(log_app, 3))
      log_message(log_app, 3, str("Cannot write CDR because start timestamp is not set"));
    return 0;
  }
  int row = 0;
  if (keep > 0) {
    row = cdr.new_row(false);
    // The row is built once with every cell, from the record's own values.
    str const seconds[4] = {seconds_of(v[7]), seconds_of(v[8]), seconds_of(v[9]),
                            seconds_of(v[10])};
    auto column = [](char const* name) { return cdr.column_index(name); };
    // In the order of the table's columns, which the row takes in one pass.
    cdr.set_numbered_cells(
        row, {{column("y"), v[1]},    {column("f"), v[4]},    {column("t"), v[5]},
              {column("fu"), v[11]},  {column("tu"), v[12]},  {column("iu"), v[13]},
              {column("d"), v[2]},    {column("ts"), v[6]},   {column("dw"), seconds[0]},
              {column("dr"), seconds[1]}, {column("dt"), seconds[2]},
              {column("dh"), seconds[3]}, {column("cn"), v[17]},
              {column("ca"), v[16]},  {column("cc"), v[18]},  {column("cs"), v[21]},
              {column("tt"), v[15]},  {column("ft"), v[14]},  {column("l"), v[3]},
              {column("sf"), v[19]},  {column("sr"), v[20]},  {column("cmc"), v[22]},
              {column("rec"), v[23]}, {column("src"), v[24]}});
    // The row file is the writer's: the hang-up does not wait for the disk.
    queue_cdr_row_file(row, journal_slot);
    // Accounts that asked for a mail of every call get its trace, one each.
    int caller = v[11].to_int(), callee = v[12].to_int();
    if (caller > 0 && extension_value(caller, "email_all") == "true")
      send_call_trace_email(row, caller);
    if (callee > 0 && callee != caller && extension_value(callee, "email_all") == "true")
      send_call_trace_email(row, callee);
  }
  // The texts to deliver are made only when there is somewhere to deliver them.
  int domain = v[2].to_int();
  str address = cdr_destination(domain);
  if (!address.is_empty()) deliver_cdr(address, domain, cdr_record_for_delivery(v));
  return row;
}

}  // namespace

std::vector<str> cdr_record_for_delivery(std::vector<str> const& v) {
  // call id, type, domain, lang, from, to, calling, called, owner, origin trunk, destination
  // trunk, account, charged number, start, wait, ring, talk, hold, statistics twice, cmc, rec,
  // source; cost and outcome stay in the row.
  return {v[0],  v[1],  v[2],  v[3],  v[4],  v[5],  v[11], v[12],
          v[13], v[14], v[15], v[16], v[17], v[6],  seconds_of(v[7]), seconds_of(v[8]),
          seconds_of(v[9]), seconds_of(v[10]), v[19], v[20], v[22], v[23], v[24]};
}

void send_cdr(std::vector<str> const& values) {
  if (values.size() != 23) return;
  int domain = values[2].to_int();
  str address = cdr_destination(domain);
  if (!address.is_empty()) deliver_cdr(address, domain, values);
}

// Template command "callstat": the call counters, the kept records and the calls.
static int command_callstat(template_request& request, str const&, str const&) {
  request.output += str_format("%d/%d (CDR: %d) %d/%d Calls", int(answered_call_count),
                               int(unanswered_call_count), int(cdr.size()),
                               int(calls.count(str("reference"), str())), int(calls.size()));
  return template_done;
}

void records_register() {
  (void)set_template_command("callstat", command_callstat);
  call_apps.write_cdr = write_cdr_entry;
  call_apps.write_cdr_kept = write_cdr_kept_entry;
  call_apps.send_cdr = send_cdr;
  call_apps.send_missed_call_email = [](int account, int call) {
    (void)send_missed_call_email(account, call);
  };
  call_apps.send_trace_of_last_call = send_trace_of_last_call;
  extension_status_mailer = [](int account) { (void)send_extension_status_email(account); };
  call_apps.send_admin_email = send_admin_email;
  call_apps.load_mail_template = load_mail_template;
  call_apps.expand_mail_template = expand_mail_template;
  call_apps.mail_to_account = mail_copies_to_account;
  ctrl_handlers.ctrl_on_admin_email = ctrl_on_admin_email;
  mail_status_register();
}
