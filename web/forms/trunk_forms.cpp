/*
 * Moves trunk and music-on-hold data between table rows and the session variables that the edit
 * pages print. Loading writes each variable even when there is no row to show, so nothing of a row
 * opened earlier stays behind. Saving a music-on-hold source ends by loading it again, and the
 * page then shows what was stored.
 */
#include "web/forms/trunk_forms.h"

#include "apps/extcall/co_lines.h"
#include "core/log.h"
#include "core/str_format.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "web/forms/form_fields.h"

namespace {

// Form variable and `trunks` cell, in the order the form variables are written.
struct trunk_field {
  char const* variable;
  // Differs from the variable name only for "reg_global", which reads the cell `global`.
  char const* column;
};
trunk_field const trunk_fields[] = {
    {"name", "name"},
    {"type", "type"},
    {"dir", "dir"},
    {"reg_global", "global"},
    {"reg_display", "reg_display"},
    {"reg_account", "reg_account"},
    {"icid", "icid"},
    {"reg_registrar", "reg_registrar"},
    {"reg_keep", "reg_keep"},
    {"reg_user", "reg_user"},
    {"reg_pass", "reg_pass"},
    {"require", "require"},
    {"outbound_proxy", "outbound_proxy"},
    {"remote_party", "remote_party"},
    {"dial_extension", "dial_extension"},
    {"prefix", "prefix"},
    {"trusted", "trusted"},
    {"redirect", "redirect"},
    {"rfcrtp", "rfcrtp"},
    {"analog", "analog"},
    {"send_email", "send_email"},
    {"use_uuid", "use_uuid"},
    {"use_epid", "use_epid"},
    {"ring180", "ring180"},
    {"failover", "failover"},
    {"privacy", "privacy"},
    {"glob", "glob"},
    {"request_timeout", "request_timeout"},
    {"codecs", "codecs"},
    {"codec_lock", "codec_lock"},
    {"expires", "expires"},
    {"from_user", "from_user"},
    {"tel", "tel"},
    {"dtmf", "dtmf"},
};

}  // namespace

void load_trunk_form_values(web_session& session, str const& trunk_id) {
  session.set_var("trunk", trunk_id);
  int row = trunk_id.to_int();
  str domain = session.var("domain");
  // A session without a domain matches no trunk, not even one whose own domain cell is empty.
  if (row != 0 && trunks.has_row(row) &&
      (domain.is_empty() || trunks.get(row, str("domain")) != domain)) {
    if (log_enabled(log_web, 2))
      log_message(log_web, 2,
                  str_format("Web: trunk %d is not of this session's domain, not shown", row));
    // From here on the refused trunk is treated like id 0: the variables are written empty, the
    // registration password among them.
    row = 0;
  }
  for (trunk_field const& f : trunk_fields)
    session.set_var(f.variable, row == 0 ? str() : trunks.get(row, str(f.column)));
  str list, permission;
  if (row != 0) get_trunk_co_lines(row, list, permission);
  session.set_var("co_lines", list);
  session.set_var("dialog_permission", permission);
}

void load_moh_form_values(web_session& session, int moh_id) {
  bool found = moh_id > 0 && mohs.has_row(moh_id);
  auto value = [&](char const* column) { return found ? mohs.get(moh_id, str(column)) : str(); };
  session.set_var("moh_id", found ? id_text(moh_id) : str());
  session.set_var("moh_name", value("name"));
  session.set_var("moh_type", value("type"));
  session.set_var("moh_file", value("file"));
  session.set_var("moh_domain", value("domain"));
}

void save_moh_form(web_session& session, parameter_map const& fields) {
  str name = form_field(fields, "name"), type = form_field(fields, "type");
  str file = form_field(fields, "file"), domain = form_field(fields, "domain");
  if (name.is_empty() || type.is_empty()) return;
  int row = form_field(fields, "moh").to_int();
  // An id that names no row is refused instead of becoming a new source; only 0 creates one.
  if (row < 0 || (row != 0 && !mohs.has_row(row))) {
    if (log_enabled(log_web, 2))
      log_message(log_web, 2, str_format("Web: no music-on-hold source %d to save", row));
    return;
  }
  if (row == 0) row = mohs.new_row(false);
  if (row == 0) return;
  mohs.set(row, str("name"), name);
  mohs.set(row, str("type"), type);
  mohs.set(row, str("file"), file);
  mohs.set(row, str("domain"), domain);
  // Trimming applies to this string alone: the `file` cell above keeps the text as posted.
  str source = type == "wavein" || file.is_empty()
                   ? type
                   : str_format("%s:%s", type, file.trim(str(" \t\r\n")));
  mohs.set(row, str("string"), source, true);
  // Gives the page the id of a newly made row in "moh_id".
  load_moh_form_values(session, row);
}
