#include "web/forms/account_list.h"

#include "apps/attendant/attendant_call.h"
#include "apps/extcall/co_lines.h"
#include "apps/features/service_flags.h"
#include "apps/voicemail/voicemail_store.h"
#include "core/html_text.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "presence/registration_lookup.h"
#include "sip/syntax/name_addr.h"
#include "store/account_lookup.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "store/settings.h"
#include "web/forms/form_values.h"
#include "web/forms/list_framing.h"
#include "web/templates/dictionary.h"

namespace {

void general_log(int level, str const& text) {
  if (log_enabled(log_general, level)) log_message(log_general, level, text);
}

// A phone's web address goes into an href: only plain http(s) addresses, escaped, so that a
// registration cannot put a script link or markup into the administrator's page.
bool is_web_address(str const& www) {
  return www.starts_with_nocase("http://") || www.starts_with_nocase("https://");
}

str user_part(str const& address) { return name_addr(address).uri().user(); }

struct account_texts {
  str name, status;
  bool admin = false;
};

// The service flag's state in the page's language ("Set" and "Clear" in English).
str flag_state_text(bool set, str const& language) {
  str shown = dictionary_translate(str("account_list"), str(set ? "flag_set" : "flag_clear"),
                                   language);
  return shown.is_empty() ? str(set ? "Set" : "Clear") : shown;
}

account_texts texts_of(int account, str const& type, str const& alias_display,
                       str const& language) {
  account_texts t;
  int row = users.get(account, str("id")).to_int();
  if (type == "extensions") {
    str first = extensions.get(row, str("first_name")), last = extensions.get(row, str("display_name"));
    t.name = first;
    if (!first.is_empty() && !last.is_empty()) t.name += ' ';
    t.name += last;
    t.status = extension_status_text(account, language);
    t.admin = extensions.get(row, str("admin")) == "true";
  } else if (type == "srvflags") {
    t.name = srvflags.get(row, str("display"));
    t.status = flag_state_text(service_flag_state(account) == "true", language);
  } else if (type == "hoots" || type == "hunts" || type == "ivrnodes" || type == "attendants" ||
             type == "acds") {
    t.name = find_table(type).get(row, str("display"));
  } else if (type == "colines") {
    t.name = trunks.get(colines.get(row, str("trunk")).to_int(), str("name"));
    t.status = co_line_status_text(account, alias_display);
  } else if (type == "conferences") {
    t.name = conferences.get(row, str("name"));
  }
  return t;
}

str account_row(int alias, str const& page, str const& language,
                std::map<str, str> const& edit_pages,
                std::map<str, str> const& labels, bool deletable, bool& listed) {
  listed = false;
  int account = user_alias.get(alias, str("user")).to_int();
  str name = user_alias.get(alias, str("name")), display = user_alias.get(alias, str("display"));
  str type = users.get(account, str("type"));
  auto edit = edit_pages.find(type);
  if (edit == edit_pages.end()) {
    general_log(5, str_format("Unknown account type %s", type));
    return str();
  }
  account_texts t = texts_of(account, type, display, language);
  str primary = user_name(account);
  str cells = str("<td class=\"dual_row_left\">") + escape_html(display);
  if (primary != name) cells += str_format(" &#60;%s&#62;", escape_html(primary));
  if (t.admin) cells += '*';
  cells += "</td><td class=\"dual_row_left\">";
  auto label = labels.find(type);
  if (label != labels.end()) cells += label->second;
  if (!t.name.is_empty()) cells += str(" (") + text_to_html(t.name) + ")";
  cells += str("</td><td class=\"dual_row_left\">") + t.status + "</td>";
  if (edit->second == "-") {
    cells += "<td></td><td></td>";
  } else {
    cells += str_format("<td align=center><a href=\"%s?id=%d\"><img src=\"$e\"></a></td>",
                        edit->second, account);
    if (deletable)
      cells += str_format(
          "<td align=center><a href=\"%s?%S=%d\" onclick=\"return confirm_delete();\">"
          "<img src=\"$d\"></a></td>",
          page, "delalias", alias);
  }
  listed = true;
  return cells;
}

}  // namespace

str extension_status_text(int account) { return extension_status_text(account, str()); }

str extension_status_text(int account, str const& language) {
  // The units in the page's language where the dictionary has them; "Regs" and "Msg" without.
  auto unit = [&language](char const* key, char const* english) {
    str shown = language.is_empty() ? str() : dictionary_translate(str("account_list"), str(key),
                                                                   language);
    return shown.is_empty() ? str(english) : shown;
  };
  str status;
  std::set<int> regs = find_registrations(account, str());
  if (!regs.empty()) {
    status += str_format("%d %s", int(regs.size()), unit("registrations", "Regs"));
    str links;
    int counter = 1;
    for (int r : regs) {
      str www = registrations.get(r, str("www"));
      if (!www.is_empty() && is_web_address(www)) {
        if (!links.is_empty()) links += ' ';
        links += str_format("<a href=\"%s\" target=\"_blank\">%d</a>", escape_html(www), counter);
      }
      counter++;
    }
    if (!links.is_empty()) status += str(" (") + links + ")";
  }
  mailbox_counts counts;
  (void)list_mailbox_messages(account, counts);
  if (counts.new_count + counts.saved > 0) {
    if (!status.is_empty()) status += ", ";
    status += str_format("%d/%d %s", counts.new_count, counts.saved, unit("messages", "Msg"));
  }
  if (is_dnd(account, 0))
    status += str_format(" <img src=\"img/dnd.gif\" alt=\"%s\">",
                         escape_html(unit("do_not_disturb", "DND")));
  return status;
}

str co_line_status_text(int account, str const& alias_display) {
  int line = users.get(account, str("id")).to_int();
  str call = colines.get(line, str("call"));
  if (!call.is_empty() && call != "0") {
    int c = call.to_int();
    if (c > 0 && calls.has_row(c))
      return escape_html(str_format("%s %s", user_part(calls.get(c, str("from"))),
                                    user_part(calls.get(c, str("to")))));
    general_log(2, str_format("Clearing CO line %s", alias_display));
    return str();
  }
  int holder = colines.get(line, str("user")).to_int();
  if (holder == 0 || release_expired_co_line(line)) return str();
  return str_format("[%s]", escape_html(user_name(holder)));
}

str html_account_list(web_session& s, str const& page, std::map<str, str> const& edit_pages,
                      std::map<str, str> const& labels) {
  str language = s.var("langsel").is_empty() ? str("en") : s.var("langsel");
  int d = s.vars[str("domain")].to_int();
  int skip = s.vars[str("skip")].to_int();
  if (skip < 0) skip = 0;
  auto entry = domain_accounts.find(d);
  if (entry == domain_accounts.end()) return str();
  bool deletable =
      s.access == web_session::access_admin || get_setting(setting::ac_dom_admin) != "false";
  std::vector<int> const& list = entry->second;
  row_map rows;
  for (int64_t i = skip; i < int64_t(skip) + accounts_per_page && i < int64_t(list.size()); i++) {
    int alias = list[size_t(i)];
    bool listed = false;
    str cells = account_row(alias, page, language, edit_pages, labels, deletable, listed);
    if (listed) rows[user_alias.get(alias, str("name"))] = cells;
  }
  return html_table_rows(rows, true);
}
