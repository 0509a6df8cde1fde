#include "web/forms/save_handlers.h"

#include <cstring>

#include "callctl/call_hangup.h"
#include "callctl/call_timing.h"
#include "core/encoding.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "core/time_value.h"
#include "crypto/md5.h"
#include "crypto/tls.h"
#include "store/account_lookup.h"
#include "store/domain_admin.h"
#include "store/domain_archive.h"
#include "store/extension_settings.h"
#include "store/schema.h"
#include "store/service_hooks.h"
#include "store/settings.h"
#include "web/forms/form_fields.h"

void (*registration_usage_recorder)(uint32_t seconds, int all, int plain) = nullptr;
void (*acd_caller_hangup)(int call_row, str const& call_id) = nullptr;

namespace {

void web_log(int level, str const& text) {
  if (log_enabled(log_web, level)) log_message(log_web, level, text);
}

// Text a settings file can hold: no NUL and no control character besides tab, CR and LF.
bool is_storable_text(str const& value) {
  for (int32_t i = 0; i < value.length(); i++) {
    unsigned char c = value[i];
    if (c < 0x20 && c != '\t' && c != '\r' && c != '\n') return false;
    if (c == 0x7f) return false;
  }
  return true;
}

bool ends_with(str const& text, char const* tail) {
  int32_t n = static_cast<int32_t>(std::strlen(tail));
  return text.length() >= n && text.substr_from(text.length() - n) == tail;
}

// Settings that go into mail headers, SMTP commands, SIP headers, socket addresses, address
// lists and the log's own lines: a line break there would start a header or command of its own.
bool is_one_line_setting(str const& name) {
  str lower = name.to_lower();
  for (char const* prefix : {"email_", "smtp_", "port_", "log_", "ip_", "tos_", "nat_", "max_",
                             "min_", "timeout_", "blacklist_", "html_", "cdr_", "mysql_",
                             "conf_", "code_"})
    if (lower.starts_with(prefix)) return true;
  for (char const* whole : {"sys_name", "app_user_agent", "ntp_host", "mcast_addresses",
                            "performance_limit", "packet_size", "seize_timeout",
                            "cellphone_timeout", "app_product", "app_link", "app_help",
                            "web_width", "diversion_style", "soap_cdr_adr", "codec_preference",
                            "timezone"})
    if (lower.equals_cstr(whole)) return true;
  return ends_with(lower, "_port") || ends_with(lower, "_trusted_ip");
}

// Longest value of a one-line setting (a list of a few dozen addresses or routes fits).
int32_t const one_line_setting_limit = 4096;
// Longest value of any other setting (a certificate chain with its key fits many times).
int32_t const setting_limit = 65536;

// The DER bytes of the first certificate block of a PEM text; empty when it has none.
str first_certificate(str const& pem) {
  str lower = pem.to_lower();
  int32_t begin = lower.find(str("begin certificate"));
  if (begin < 0) return str();
  int32_t start = lower.substr_from(begin).find_char('\n');
  if (start < 0) return str();
  start += begin + 1;
  int32_t end = lower.substr_from(start).find(str("end certificate"));
  if (end < 0) return str();
  str body = pem.substr_from(start).left(end);
  int32_t dashes = body.find_char('-');
  return base64_decode(dashes < 0 ? body : body.left(dashes));
}

// The pasted certificate and key take the place of the pair in use only when the loader
// accepts them; otherwise the old text stays, so that the next start does not fall back to
// the default pair. An empty paste changes nothing. True when the text was refused.
bool save_certificate(str const& pem) {
  if (pem.trim(" \t\r\n").is_empty()) return false;
  str lower = pem.to_lower();
  if (lower.find("begin certificate") < 0 || lower.find("private key") < 0) {
    web_log(1, str("Settings: the certificate text holds no certificate and key"));
    return true;
  }
  str old = get_setting(setting::http_cert_file);
  if (pem == old) return false;
  set_setting(setting::http_cert_file, pem, false);
  // In use means the server now presents the pasted certificate: a text the loader cannot
  // read brings the default pair, a key that does not match keeps the old one.
  auto identity = tls_server_identity();
  if (identity && identity->chain_length > 0 && identity->chain[0] == first_certificate(pem))
    return false;
  // A text the loader could not read may have brought the default pair: the old one again.
  store_setting(setting::http_cert_file, old);
  if (server_certificate_loader != nullptr) server_certificate_loader(old, true);
  web_log(1, str("Settings: the certificate and key were refused, the pair in use stays"));
  return true;
}

bool has_line_break(str const& value) {
  return value.find_char('\r') >= 0 || value.find_char('\n') >= 0;
}

// A decimal integer and nothing else (the limit cells of a domain).
bool is_decimal(str const& text) {
  if (text.is_empty()) return false;
  for (int32_t i = 0; i < text.length(); i++)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

bool max_regs_allowed(int access, int account, int wanted) {
  int global = get_setting_int(setting::max_regs);
  if (access == web_session::access_admin) return true;
  if (access == web_session::access_domain_admin) return global >= wanted;
  if (access != web_session::access_user) return false;
  str limit = domains.get(user_domain(account), str("max_regs"));
  return is_decimal(limit) ? limit.to_int() >= wanted : global >= wanted;
}

}  // namespace

bool save_settings_form(parameter_map const& fields) {
  bool refused = false;
  for (auto const& [name, value] : fields) {
    if (name.equals_nocase_cstr("http_cert_file")) {
      refused = (is_storable_text(value) && value.length() <= setting_limit
                     ? save_certificate(value)
                     : true) ||
                refused;
      continue;
    }
    if (name.equals_cstr("pw_pass1")) {
      if (value == form_field(fields, "pw_pass2"))
        set_setting(setting::pw_pass, value.is_empty() ? str() : md5_hex(value), false);
      continue;
    }
    if (name.equals_cstr("email_pass")) {
      if (value == form_field(fields, "email_pass2"))
        set_setting(setting::email_pass, value, false);
      continue;
    }
    if (name.equals_cstr("pw_pass2") || name.equals_cstr("email_pass2") ||
        name.equals_cstr("save") || name.equals_cstr("session"))
      continue;
    if (name.equals_cstr("pw_user") && (value.is_empty() || !value.field(1, '@').is_empty()))
      continue;
    int number = find_setting(name);
    if (number >= setting_count) continue;
    if (!is_storable_text(value) || (is_one_line_setting(name) && has_line_break(value))) {
      web_log(1, str_format("Settings: refused a control character in %s", name));
      continue;
    }
    if (value.length() > (is_one_line_setting(name) ? one_line_setting_limit : setting_limit)) {
      web_log(1, str_format("Settings: refused an overlong value of %s", name));
      continue;
    }
    set_setting(setting(number), value, false);
  }
  (void)save_settings();
  return !refused;
}

int add_domain_form(web_session& session, parameter_map const& fields) {
  str kept = session.var("domain");
  bool had = session.vars.count(str("domain")) != 0;
  session.set_var("domain", "0");
  int id = create_domain(session, form_field(fields, "primary_name"),
                         form_field(fields, "alias_name"));
  if (had)
    session.set_var("domain", kept);
  else
    session.erase_var("domain");
  str file = form_field(fields, "file");
  if (id != 0 && !file.is_empty() && !import_domain(id, file))
    web_log(2, str_format("Add domain: the file for domain %d could not be imported", id));
  return id;
}

bool set_special_account_field(int access, str const& table_name, int account, int,
                               str const& column, str const& value) {
  if (table_name == "extensions") {
    if (column == "max_regs" && !max_regs_allowed(access, account, value.to_int())) return true;
    set_extension_value(account, column, value);
    return true;
  }
  if (table_name != "users") return false;
  if (column == "epid") {
    if (value == "*") {
      users.set(account, str("epid"), new_epid(), true);
      return true;
    }
    int holder = value.is_empty() ? 0 : users.find(str("epid"), value);
    if (holder == 0 || holder == account) users.set(account, str("epid"), value, true);
    return true;
  }
  if (column == "ani") {
    if (access == web_session::access_admin) return false;
    return get_setting(setting::trunk_dom_admin) == "false";
  }
  return false;
}

void clear_duplicate_speed_dials(str const& domain, int adrbook_row, str const& speed) {
  if (speed.is_empty()) return;
  for (int row : adrbook.select_pair(str("speed"), speed, str("domain"), domain, 2147483647, 0,
                                     false)) {
    if (row == adrbook_row) continue;
    web_log(5, str_format("Setting speed dial number: %s is ambiguous, erasing old entry", speed));
    adrbook.set(row, str("speed"), str(), true);
  }
}

void add_registration(web_session& session, str const& contact, str const& event) {
  int d = session.var("domain").to_int();
  if (d <= 0 || !domains.has_row(d)) {
    web_log(1, str_format("Add Registration: Domain %d does not exist", d));
    return;
  }
  int u = session.var("id").to_int();
  if (u <= 0 || users.get(u, str("domain")).to_int() != d) {
    web_log(1, str_format("Add Registration: User %d is not in domain %d", u, d));
    return;
  }
  int row = registrations.new_row(false);
  if (row == 0) return;
  str name = user_name(u);
  str lowered;
  for (int32_t i = 0; i < event.length(); i++) {
    char c = char(event[i]);
    lowered += (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  registrations.set(row, str("domain"), str(d, 0));
  registrations.set(row, str("from"), name);
  registrations.set(row, str("to"), name);
  registrations.set(row, str("fuser"), str(u, 0));
  registrations.set(row, str("tuser"), str(u, 0));
  registrations.set(row, str("contact"), contact);
  registrations.set(row, str("event"), lowered, true);
  if (registration_usage_recorder != nullptr)
    registration_usage_recorder(uint32_t(now_seconds()), registrations.size(),
                                registrations.count(str("event"), str()));
}

void drop_call(int call_row) {
  if (call_row <= 0 || !calls.has_row(call_row)) return;
  if (calls.get(call_row, str("type")) == "acd" && acd_caller_hangup != nullptr)
    acd_caller_hangup(call_row, calls.get(call_row, str("id")));
  set_call_phase(call_row, str());
  hangup_call_and_legs(call_row);
}
