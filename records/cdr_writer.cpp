#include "records/cdr_writer.h"

#include "bus/bus.h"
#include "callctl/call_applications.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "core/time_value.h"
#include "records/admin_mail.h"
#include "records/mail_status.h"
#include "store/schema.h"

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
    if (row == 0 || cdr.get(row, str("ts")).to_int() >= cutoff) return;
    cdr.remove_row(row);
  }
}

void write_cdr_entry(std::vector<str> const& values) { (void)write_cdr(values); }

}  // namespace

int64_t cdr_keep_seconds(str const& setting) {
  int64_t n = setting.to_int();
  if (n <= 0) return 0;
  str t = setting.trim(str(" \t"));
  char unit = t.is_empty() ? 'd' : char(t[t.length() - 1]);
  switch (unit) {
    case 'h': return n * 3600;
    case 'm': return n * 60;
    case 's': return n;
    default: return n * 86400;
  }
}

int write_cdr(std::vector<str> const& v) {
  if (v.size() != 25) return 0;
  int64_t keep = cdr_keep_seconds(get_setting(setting::cdr_keep));
  remove_old_rows(keep);
  if (v[6].is_empty()) {
    if (log_enabled(log_app, 3))
      log_message(log_app, 3, str("Cannot write CDR because start timestamp is not set"));
    return 0;
  }
  int row = 0;
  if (keep > 0) {
    row = cdr.new_row(false);
    static char const* const columns[][2] = {
        {"y", nullptr},  {"d", nullptr},  {"l", nullptr},  {"f", nullptr},  {"t", nullptr},
        {"ts", nullptr}, {"dw", "s"},     {"dr", "s"},     {"dt", "s"},     {"dh", "s"},
        {"fu", nullptr}, {"tu", nullptr}, {"iu", nullptr}, {"ft", nullptr}, {"tt", nullptr},
        {"ca", nullptr}, {"cn", nullptr}, {"cc", nullptr}, {"sf", nullptr}, {"sr", nullptr},
        {"cs", nullptr}, {"cmc", nullptr}, {"rec", nullptr}, {"src", nullptr}};
    for (size_t i = 0; i < 24; i++) {
      str value = v[i + 1];
      if (columns[i][1] != nullptr) value = seconds_of(value);
      cdr.set(row, str(columns[i][0]), value);
    }
    (void)cdr.write_row(row, true);
  }
  // call id, type, domain, lang, from, to, calling, called, owner, origin trunk, destination
  // trunk, account, redirect, start, wait, ring, talk, hold, statistics twice, cmc, rec, source.
  send_cdr({v[0], v[1], v[2], v[3], v[4], v[5], v[11], v[12], v[13], v[14], v[15], v[16], str(),
            v[6], v[7], v[8], v[9], v[10], v[19], v[20], v[22], v[23], v[24]});
  return row;
}

void send_cdr(std::vector<str> const& values) {
  if (values.size() < 2 || !log_enabled(log_app, 7)) return;
  log_message(log_app, 7, str_format("CDR: call %s of type \"%s\"", values[0], values[1]));
}

void records_register() {
  call_apps.write_cdr = write_cdr_entry;
  call_apps.send_cdr = send_cdr;
  call_apps.send_admin_email = send_admin_email;
  ctrl_handlers.ctrl_on_admin_email = ctrl_on_admin_email;
  mail_status_register();
}
