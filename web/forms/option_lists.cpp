/*
 * Writes the choices and lists of the edit forms as HTML. Each command takes its arguments from
 * the command text by word number, counted from 1, reads the current values from the session
 * variables, the settings or the store, appends to r.output and returns template_done. Some lists
 * come from builders in other modules, reached directly or through the three function pointers,
 * which are tested for null before use. register_option_list_commands connects the functions to
 * their command names and has to run before pages can use them.
 */
#include "web/forms/option_lists.h"

#include <map>

#include "apps/extcall/phone_dial_plans.h"
#include "callctl/call_applications.h"
#include "core/html_text.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "store/account_lookup.h"
#include "store/schema.h"
#include "store/settings.h"
#include "web/forms/account_csv.h"
#include "web/forms/form_values.h"
#include "web/forms/table_reference.h"
#include "web/templates/dictionary.h"
#include "web/templates/page_commands.h"
#include "web/templates/row_access.h"
#include "web/templates/template_processor.h"

str (*time_zone_select_source)(web_session const& session, str const& field, str const& empty_label,
                               str const& language) = nullptr;
str (*conference_select_source)(int domain, str const& name, str const& label) = nullptr;
str (*scheduled_conferences_source)(web_session& session, str const& selected) = nullptr;

namespace {

str word(str const& command, int n) { return command_word(command, n); }
// Reading an absent variable this way adds it to the session with an empty text; looked_up reads
// without adding.
str& var(template_request& r, str const& name) { return r.page_session->vars[name]; }
str looked_up(template_request& r, str const& name) {
  auto it = r.page_session->vars.find(name);
  return it == r.page_session->vars.end() ? str() : it->second;
}
str const c_selected(" selected");

int command_list_timezones(template_request& r, str const& command, str const&) {
  // The label for the empty option goes to the builder as written in the command, together with
  // the session's language, and is not translated here.
  if (time_zone_select_source != nullptr)
    r.output += time_zone_select_source(*r.page_session, word(command, 1), word(command, 2),
                                        var(r, str("lang")));
  return template_done;
}

int command_list_profiles(template_request& r, str const& command, str const& page) {
  // Word 1 is not the value itself but the name of the session variable that holds it. Words 3 and
  // 4 are dictionary items and are translated in the section of the page.
  str domain = var(r, str("domain")), selected = var(r, word(command, 1));
  r.output += html_button_list_select(domain, selected, word(command, 2),
                                      translate_for_session(r, page, word(command, 3)),
                                      translate_for_session(r, page, word(command, 4)));
  return template_done;
}

// The dial plan labels come from the page section in the session's language; the builder
// takes a plain function, so the two travel in these (pbx_mutex held throughout).
str plan_label_section, plan_label_language;
str translate_plan_label(str const& item) {
  str text = dictionary_translate(plan_label_section, item, plan_label_language);
  // An item the dictionary does not have is shown under its own name, so no plan is left without a
  // label.
  return text.is_empty() ? item : text;
}

int command_list_dialplans(template_request& r, str const& command, str const& page) {
  str reference = word(command, 1);
  // Both variables must be set before dial_plan_select_html runs, since it is given
  // translate_plan_label, which reads them. They keep their values afterwards, so each call has to
  // set them again.
  plan_label_section = page;
  plan_label_language = var(r, str("lang"));
  // Fields count from 0, so a reference "a:b:c" passes "b" as the first argument, while the
  // current value is looked up with the whole reference.
  r.output += dial_plan_select_html(reference.field(1, ':'), reference_value(*r.page_session, reference),
                                    word(command, 2), translate_plan_label);
  return template_done;
}

int command_list_avail_prompts(template_request& r, str const& command, str const& page) {
  str language = var(r, str("lang")), selected = looked_up(r, word(command, 1));
  // The prompts are the words from 2 on, as many as the command has; the first empty word ends the
  // list.
  for (int i = 2;; i++) {
    str prompt = word(command, i);
    if (prompt.is_empty()) break;
    // A prompt without an audio file in the session's language is left out, even when it is the
    // value selected now. In that case no option is marked.
    if (!audio_file_exists(prompt, language)) continue;
    str text = escape_html(translate_for_session(r, page, prompt));
    // The comparison uses the raw prompt name; escaping it first would stop a name with special
    // characters from matching the stored value.
    r.output += str_format("<option value=\"%s\"%s>%s</option>\r\n", escape_html(prompt),
                           prompt == selected ? c_selected : str(), text);
  }
  return template_done;
}

int command_list_domains(template_request& r, str const& command, str const&) {
  int selected = var(r, word(command, 1)).to_int();
  for (int d : domains.select_all(no_limit, 0, false))
    r.output += str_format("<option value=\"%d\"%s>%s</option>\r\n", d,
                           d == selected ? c_selected : str(), escape_html(domain_name(d)));
  return template_done;
}

int command_list_users(template_request& r, str const& command, str const&) {
  int domain = var(r, str("domain")).to_int();
  str section = word(command, 1);
  std::map<str, str> texts;
  // The arguments come in threes: words 2, 3 and 4 describe the first type, words 5, 6 and 7 the
  // next. The first of the three is the type and the last the dictionary item of its text; the
  // middle one only has to be present. A type given twice keeps its later text.
  for (int i = 2;; i += 3) {
    str type = word(command, i), w = word(command, i + 1);
    if (type.is_empty() || w.is_empty()) break;
    texts[type] = translate_for_session(r, section, word(command, i + 2));
  }
  // Unlike the commands that write options, this one outputs the accounts of the domain as the
  // text that get_users_csv returns, with the translated type texts.
  r.output += get_users_csv(domain, texts);
  return template_done;
}

int command_list_confrooms(template_request& r, str const& command, str const& page) {
  int domain = var(r, word(command, 1)).to_int();
  // A domain of 0 writes nothing, not even an empty choice.
  if (domain != 0 && conference_select_source != nullptr)
    r.output += conference_select_source(domain, word(command, 2),
                                         translate_for_session(r, page, word(command, 3)));
  return template_done;
}

int command_list_conferences(template_request& r, str const& command, str const&) {
  str selected = var(r, word(command, 1));
  if (scheduled_conferences_source != nullptr)
    r.output += scheduled_conferences_source(*r.page_session, selected);
  return template_done;
}

int command_pnp_parms(template_request& r, str const& command, str const&) {
  str cls = word(command, 1), group_class = word(command, 2);
  // Rows are gathered per vendor first, because the table may return vendors mixed. The map then
  // outputs the vendors in sorted order, while the rows of one vendor keep the order of the table.
  std::map<str, str> groups;
  for (int p : pnp_parms.select_all(no_limit, 0, false)) {
    // Only the text "false" switches a parameter off; an empty "active" column leaves it in the
    // form.
    if (pnp_parms.get(p, str("active")) == "false") continue;
    // Escaped once here because it goes into three attributes below. The dictionary lookup needs
    // the raw name and therefore reads the column again.
    str name = escape_html(pnp_parms.get(p, str("name")));
    // The label in the page's language where the dictionary has the parameter (section
    // "pnp.xml"), else the description's own text.
    str display = translate_for_session(r, str("pnp.xml"), pnp_parms.get(p, str("name")));
    if (display.is_empty()) display = pnp_parms.get(p, str("display"));
    groups[pnp_parms.get(p, str("vendor"))] += str_format(
        "<TR><TD class=\"%s\"><LABEL for=\"%s\">%s:</LABEL></TD><TD><INPUT name=\"%s\" "
        "id=\"%s\" type=\"text\" value=\"%s\"></TD></TR>\r\n",
        cls, name, escape_html(display), name, name, escape_html(pnp_parms.get(p, str("value"))));
  }
  for (auto const& [vendor, rows] : groups) {
    r.output += str_format("<TR><TD class=\"%s\">%s</TD></TR>\r\n", group_class, escape_html(vendor));
    r.output += rows;
  }
  return template_done;
}

int command_moh_list(template_request& r, str const&, str const& page) {
  r.output += html_moh_list(page);
  return template_done;
}

int command_list_languages(template_request& r, str const& command, str const& page) {
  str name = word(command, 1), label = word(command, 3);
  // Word 1 serves both as the name of the form field and as the session variable with its current
  // value.
  str selected = var(r, name);
  int n = find_setting(word(command, 2));
  r.output += str_format("<SELECT id=\"%s\" name=\"%s\" class=\"cselectText\">\r\n", name, name);
  if (!label.is_empty())
    r.output += str_format("<OPTION value=\"\"%s>%s</OPTION>\r\n",
                           selected.is_empty() ? c_selected : str(),
                           translate_for_session(r, page, label));
  // find_setting gives an index below setting_count only for a known name. For an unknown one the
  // choice is still written, with at most its empty option.
  if (n < setting_count) {
    str words = get_setting(setting(n));
    // The setting holds the languages separated by single blanks, and the first empty field ends
    // the list.
    for (int i = 0;; i++) {
      str w = words.field(i, ' ');
      if (w.is_empty()) break;
      r.output += str_format("<OPTION value=\"%s\"%s>%s</OPTION>\r\n", escape_html(w),
                             w == selected ? c_selected : str(), translate_for_session(r, page, w));
    }
  }
  r.output += "</SELECT>\r\n";
  return template_done;
}

int command_list_moh(template_request& r, str const& command, str const& page) {
  str reference = word(command, 1), id = word(command, 2), label = word(command, 3);
  // Without a second argument the reference itself becomes the field name, so that the posted
  // field names the setting or cell it belongs to.
  if (id.is_empty()) id = reference;
  if (!label.is_empty()) label = translate_for_session(r, page, label);
  int selected = reference_value(*r.page_session, reference).to_int();
  r.output += str_format("<SELECT id=\"%s\" name=\"%s\" class=\"cselectText\">\r\n", id, id);
  // The empty option exists only when the command gives a label; it is marked when the current
  // value reads as 0, that is, when no source is chosen.
  if (!label.is_empty())
    r.output += str_format("<OPTION value=\"\"%s>%s</OPTION>\r\n",
                           selected == 0 ? c_selected : str(), label);
  str domain = var(r, str("domain"));
  for (int m : mohs.select_all(no_limit, 0, false)) {
    str owner = mohs.get(m, str("domain"));
    // A source without a domain is offered to every domain; one with a domain only to its own.
    if (!owner.is_empty() && owner != domain) continue;
    r.output += str_format("<OPTION value=\"%d\"%s>%s</OPTION>\r\n", m,
                           m == selected ? c_selected : str(), escape_html(mohs.get(m, str("name"))));
  }
  r.output += "</SELECT>\r\n";
  return template_done;
}

int command_list_flags(template_request& r, str const& command, str const& page) {
  str column = word(command, 1), function = word(command, 4);
  int account = var(r, str("id")).to_int();
  // The domain comes from the account being edited, not from the session's "domain" variable, so
  // the flags offered are those of the account's own domain.
  int domain = user_domain(account);
  str current = extension_value(account, column);
  // The column can hold an account number or the word "specify", so it is compared both as a
  // number and as text.
  int selected = current.to_int();
  r.output += str_format(
      "<SELECT id=\"%s\" name=\"%s\" onChange=\"%s(this);\" class=\"cselectText\">\r\n", column,
      column, function);
  // Not marked as selected even when the column is empty: a browser shows the first option of such
  // a choice when no option is marked.
  r.output += str_format("<OPTION value=\"\">%s</OPTION>\r\n",
                         translate_for_session(r, page, word(command, 2)));
  r.output += str_format("<OPTION value=\"specify\"%s>%s</OPTION>\r\n",
                         current == "specify" ? c_selected : str(),
                         translate_for_session(r, page, word(command, 3)));
  for (int u : users.select_pair(str("type"), str("srvflags"), str("domain"), str(domain, 0),
                                 no_limit, 0, false)) {
    // Two rows are involved: the account row u of type "srvflags" points with its "id" column to
    // the row in srvflags. The option's value is the account number u, while its label comes from
    // the srvflags row. Mixing up the two numbers would store the wrong flag.
    int flag = users.get(u, str("id")).to_int();
    r.output += str_format("<OPTION value=\"%d\"%s>%s</OPTION>\r\n", u,
                           u == selected ? c_selected : str(),
                           escape_html(srvflags.get(flag, str("display"))));
  }
  r.output += "</SELECT>\r\n";
  return template_done;
}

// The bookings of the conference room being edited (session variable "id"), by start: name,
// start and end in the page's local time, and the booking's moderator.
int command_room_bookings(template_request& r, str const&, str const&) {
  int room = var(r, str("id")).to_int();
  // Account numbers are shared by all types, so an id of another kind of account has to be turned
  // away before its schedules are looked up.
  if (room == 0 || users.get(room, str("type")) != "conferences") return template_done;
  // "id" comes from the page link: another domain's room shows nothing.
  if (!session_may_read_row(*r.page_session, str("users"), room)) return template_done;
  // The key is the start as a number, then the schedule's row number. Numbers sort 900 before
  // 1000, which text would not, and the row number keeps two bookings with the same start from
  // replacing each other.
  std::map<std::pair<uint32_t, int>, str> rows;
  // In the moderator's time zone, as the moderator's own list of bookings shows them.
  auto when = [](str const& seconds, int moderator) {
    // A missing time leaves its cell empty; converted, it would show up as a real date.
    if (seconds.is_empty()) return str();
    uint32_t at = uint32_t(seconds.to_unsigned());
    str local = call_apps.account_local_time != nullptr
                    ? call_apps.account_local_time(at, moderator)
                    : page_local_time(at);
    // Joins the first three fields with "-" and keeps five characters of the fourth: "a b c
    // 14:30:00" becomes "a-b-c 14:30".
    return str_format("%s-%s-%s %s", local.field(0, ' '), local.field(1, ' '), local.field(2, ' '),
                      local.field(3, ' ').left(5));
  };
  for (int s : schedules.select(str("id"), str(room, 0), no_limit, 0, false)) {
    str start = schedules.get(s, str("start"));
    int moderator = schedules.get(s, str("moderator")).to_int();
    rows[{uint32_t(start.to_unsigned()), s}] = str_format(
        "<TR><TD>%s</TD><TD>%s</TD><TD>%s</TD><TD>%s</TD></TR>\r\n",
        escape_html(schedules.get(s, str("name"))), when(start, moderator),
        when(schedules.get(s, str("end")), moderator), escape_html(user_name(moderator)));
  }
  // Written only after all bookings are collected, since the table need not return them by start.
  for (auto const& [key, row] : rows) r.output += row;
  return template_done;
}

int command_list_access(template_request& r, str const&, str const& page) {
  // The language comes from "langsel" here, not from the "lang" variable that other commands in
  // these lists use.
  r.output += html_access_list(page, var(r, str("langsel")));
  return template_done;
}

}  // namespace

str reference_value(web_session const& session, str const& reference) {
  int n = find_setting(reference);
  // A setting name takes precedence, and the test must come before the cast, because an unknown
  // name has no valid setting value. What is not a setting is read as a table reference.
  if (n < setting_count) return get_setting(setting(n));
  return table_cell_by_reference(session, reference);
}

void register_option_list_commands() {
  // One row per command: a new command needs its function above and a row here, under the exact
  // name that pages use.
  static struct {
    char const* name;
    template_command command;
  } const rows[] = {
      {"list_timezones", command_list_timezones},   {"list_profiles", command_list_profiles},
      {"list_dialplans", command_list_dialplans},   {"list_avail_prompts", command_list_avail_prompts},
      {"list_domains", command_list_domains},       {"list_users", command_list_users},
      {"list_confrooms", command_list_confrooms},   {"list_conferences", command_list_conferences},
      {"pnp_parms", command_pnp_parms},             {"moh_list", command_moh_list},
      {"list_languages", command_list_languages},   {"list_moh", command_list_moh},
      {"list_flags", command_list_flags},           {"list_access", command_list_access},
      {"room_bookings", command_room_bookings},
  };
  // The result is ignored, so registration goes on with the next row whatever the call reports.
  for (auto const& row : rows) (void)set_template_command(row.name, row.command);
}
