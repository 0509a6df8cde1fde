#include "web/forms/system_actions.h"

#include "core/file.h"
#include "core/ip_text.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "net/access_list.h"
#include "store/config_archive.h"
#include "store/schema.h"
#include "store/settings.h"
#include "web/forms/form_fields.h"
#include "web/server/http_request.h"

namespace {

void general_log(int level, str const& text) {
  if (log_enabled(log_general, level)) log_message(log_general, level, text);
}

str session_of(form_context const& c) { return session_log_name(c.request.session_key); }

void action_savetar(form_context& c) {
  str archive = form_field(c.fields, "tar");
  if (archive.is_empty()) return;
  syslog_write(str_format("Restore config (%d bytes, session=%s)", archive.length(), session_of(c)));
  bool ok = restore_configuration_archive(archive);
  c.session.set_var("restore_result", str(ok ? "ok" : "refused"));
}

void action_restore(form_context& c) {
  syslog_write(str_format("Restore default config (session=%s)", session_of(c)));
  bool ok = restore_default_configuration();
  c.session.set_var("restore_result", str(ok ? "ok" : "refused"));
}

// Only a relative path that stays below the working directory, as it was posted: no
// surrounding blanks, no "..", no absolute or drive name.
bool upload_path_allowed(str const& path) {
  return is_safe_path(path) && path == path.trim(" \t\r\n");
}

void action_upload(form_context& c) {
  str path = form_field(c.fields, "name");
  str content = form_field(c.fields, "file");
  // The upload page names the folder apart (the prompts of a language, the web files, the
  // music on hold): the file goes there under its name.
  str folder = form_field(c.fields, "folder");
  if (!folder.is_empty() && !path.is_empty())
    path = folder[folder.length() - 1] == '/' ? folder + path : folder + "/" + path;
  if (content.is_empty()) return;
  if (!upload_path_allowed(path)) {
    general_log(0, str_format("Upload to %s refused: only relative paths inside the working "
                              "directory are allowed (%d bytes)",
                              path, content.length()));
    c.session.set_var("upload_result", str("unsafe_path"));
    return;
  }
  bool written = write_file(content, path);
  general_log(0, str_format("Uploaded file %s (%d bytes)", path, content.length()));
  c.session.set_var("upload_result", str(written ? "ok" : "write_failed"));
}

void action_dump(form_context&) { str_memory_dump(); }

// Back to the installation's own certificate: without a pasted pair the server presents the
// default one again (the one of the data folder, made at the first start).
void action_resetcert(form_context& c) {
  if (get_setting(setting::http_cert_file).is_empty()) return;
  syslog_write(
      str_format("Certificate reset to the installation's own (session=%s)", session_of(c)));
  (void)set_setting(setting::http_cert_file, str(), true);
  c.session.set_var("cert_result", str("reset"));
}

// A stored mail template goes into mails and calendar entries as it stands: tabs and line
// breaks are its own, any other control byte (a NUL ends the text for some mail programs)
// and a text past 64 KB are not kept.
bool template_text_ok(str const& text) {
  if (text.length() > 65536) return false;
  for (int32_t i = 0; i < text.length(); i++) {
    unsigned char ch = (unsigned char)text[i];
    if ((ch < 0x20 && ch != '\t' && ch != '\r' && ch != '\n') || ch == 0x7f) return false;
  }
  return true;
}

void action_templates(form_context& c) {
  for (int n = 1;; n++) {
    str line = form_field(c.fields, str_format("%d", n).c_str());
    if (line.is_empty()) break;
    str rest = line.trim(" ");
    int blank = rest.find_char(' ');
    str box = blank < 0 ? rest : rest.left(blank);
    str name = blank < 0 ? str() : rest.substr_from(blank + 1).trim(" ");
    int end = name.find_char(' ');
    if (end >= 0) name = name.left(end);
    if (name.is_empty()) continue;
    if (form_field(c.fields, box.c_str()) == "true") {
      str content = form_field(c.fields, name.c_str());
      if (!template_text_ok(content) || !template_text_ok(name) || name.length() > 200) {
        if (log_enabled(log_web, 2))
          log_message(log_web, 2, str_format("Web: text of template %s refused", name.left(200)));
        c.session.set_var("templates_refused", str("true"));
        continue;
      }
      int row = email_templates.find_pair("name", name, "domain", str());
      if (row == 0) {
        row = email_templates.new_row(false);
        if (row == 0) continue;
        email_templates.set(row, "name", name);
      }
      email_templates.set(row, "content", content, true);
    } else {
      email_templates.remove_where_pair("name", name, "domain", str());
    }
  }
}

void action_clearlog(form_context&) { log_close(); }

void action_addaccess(form_context& c) {
  str fault = add_access_entry(form_field(c.fields, "ip"), form_field(c.fields, "netmask"),
                               form_field(c.fields, "type") == "true");
  c.session.set_var("access_result", fault.is_empty() ? str("ok") : fault);
}

void action_da(form_context& c) {
  if (!accesslist.has_row(c.row)) return;
  str address = parse_ip_address(accesslist.get(c.row, "adr"));
  (void)access_list_remove(address, accesslist.get(c.row, "mask").to_int());
  general_log(2, str_format("Access list: removed %s/%s", accesslist.get(c.row, "adr"),
                            accesslist.get(c.row, "mask")));
  accesslist.remove_row(c.row);
  c.session.set_var("access_result", str("removed"));
}

bool is_decimal(str const& t) {
  if (t.is_empty() || t.length() > 3) return false;
  for (int i = 0; i < t.length(); i++)
    if (t[i] < '0' || t[i] > '9') return false;
  return true;
}

}  // namespace

str session_log_name(str const& session_id) {
  return session_id.length() <= 6 ? session_id : session_id.left(6) + str("...");
}

str add_access_entry(str const& address_text, str const& prefix_text, bool allow) {
  str address;
  str t = address_text.trim(" \t");
  if (!parse_ip_text(t, address)) {
    general_log(2, str_format("Access list: %s is not an IP address", t));
    return "bad_address";
  }
  str prefix = prefix_text.trim(" \t");
  // The live list holds only some prefix lengths (net/access_list.h); a row it cannot hold
  // would show an entry that filters nothing.
  if (!is_decimal(prefix) || !access_list_set(address, prefix.to_int(), allow)) {
    general_log(2, str_format("Access list: prefix length %s is not supported for %s", prefix,
                              t));
    return "bad_prefix";
  }
  str adr = ip_address_text(address, true);
  str mask = str_format("%d", prefix.to_int());
  int row = accesslist.find_pair("adr", adr, "mask", mask);
  if (row == 0) {
    row = accesslist.new_row(false);
    if (row == 0) return "bad_address";
    accesslist.set(row, "adr", adr);
    accesslist.set(row, "mask", mask);
  }
  accesslist.set(row, "reason", str());
  accesslist.set(row, "type", str(allow ? "true" : "false"), true);
  general_log(2, str_format("Access list: %s/%s %S", adr, mask, allow ? "allowed" : "denied"));
  return str();
}

void register_system_actions() {
  struct {
    char const* field;
    form_action action;
  } const actions[] = {
      {"savetar", action_savetar},     {"restore", action_restore},
      {"upload", action_upload},       {"dump", action_dump},
      {"resetcert", action_resetcert},
      {"templates", action_templates}, {"clearlog", action_clearlog},
      {"addaccess", action_addaccess}, {"da", action_da},
  };
  for (auto const& a : actions) (void)set_form_action(a.field, a.action);
}
