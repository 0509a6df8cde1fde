/*
 * Turns template text into output in one left-to-right pass: process_template copies plain text,
 * hands {ssi} commands to evaluate_variable, translates {lng} texts and gives loops to the
 * registered evaluator. The order of the commands table decides which handler a command word
 * reaches. Its first eight entries are control commands that raise or lower r.output_suppressed;
 * later ones run only while that count is zero and a session exists. Included files and loop
 * bodies come back through process_template with the same request, so output, suppression count,
 * include counters and status are shared by all levels.
 */
#include "web/templates/template_processor.h"

#include <cstring>

#include "core/html_text.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "sip/syntax/sip_keywords.h"
#include "store/schema.h"
#include "store/service_hooks.h"
#include "store/settings.h"
#include "store/table.h"
#include "web/templates/dictionary.h"
#include "web/templates/page_commands.h"
#include "web/templates/session_commands.h"

void (*template_loop_evaluator)(template_request& request, str const& spec, str const& body,
                                str const& page) = nullptr;

namespace {

void web_log(int level, str const& text) {
  if (log_enabled(log_web, level)) log_message(log_web, level, text);
}

// ---- The commands at the head of the order -------------------------------------------------

int command_li(template_request& r, str const& command, str const& page) {
  r.output += translate_for_session(r, page, command_word(command, 1));
  return template_done;
}

int command_file(template_request& r, str const& command, str const&) {
  str name = command_word(command, 1);
  // Both limits are tested before the file is read, so a file that includes itself ends at a limit
  // with a log entry, and the page goes on without the further copy.
  if (r.include_depth >= template_include_limit) {
    web_log(2, str_format("Template: %s includes files deeper than %d levels", name,
                          template_include_limit));
    return template_done;
  }
  if (r.include_count >= template_include_total) {
    web_log(2, str_format("Template: more than %d files included, %s left out",
                          template_include_total, name));
    return template_done;
  }
  str text = web_file_reader != nullptr ? web_file_reader(name) : str();
  if (text.is_empty()) return template_done;
  // Counted before the file is processed, so the files it includes already see the higher total.
  // An empty text has returned above uncounted.
  r.include_count++;
  r.include_depth++;
  // The file's own name is passed as page, so its texts are translated under that name; the depth
  // is raised for this call and lowered after it.
  process_template(r, text, name);
  r.include_depth--;
  return template_done;
}

int command_product(template_request& r, str const&, str const&) {
  r.output += get_setting(setting::app_product);
  return template_done;
}

int command_xml_config(template_request& r, str const&, str const&) {
  r.output += text_to_html(export_configuration());
  return template_done;
}

int command_oem(template_request& r, str const& command, str const&) {
  static struct {
    char const* word;
    setting which;
  } const texts[] = {{"copyright", setting::app_footer},
                     {"login", setting::app_login_text},
                     {"web", setting::app_link},
                     {"help", setting::app_help}};
  str word = command_word(command, 1);
  if (word.is_empty()) return template_done;
  for (auto const& t : texts)
    if (word.equals_cstr(t.word)) {
      r.output += get_setting(t.which);
      return template_done;
    }
  return template_done;
}

// ---- The order of the command names ----------------------------------------------------------

struct command_entry {
  // Table order settles shortened words: "list" reaches "list_timezones", the first name that
  // begins with it. A name that begins another must stand before it, as "load" before
  // "load_trunk", or its full word would select the longer entry, unless that one is exact.
  char const* name;
  // True where a shortened word must not match: "va" selects neither var nor varh.
  bool exact;
  // Null marks a name whose handler set_template_command has yet to supply; using it is logged as
  // an unknown command. The eight control entries need none, since run_control_command handles
  // them by index.
  template_command command;
};

// Written at start-up only (set_template_command), read under pbx_mutex afterwards.
command_entry commands[] = {
    // The control commands: before the gate.
    {"start_enabled", false, nullptr}, {"end_enabled", false, nullptr},
    {"lang_on", false, nullptr}, {"lang_off", false, nullptr}, {"if", false, nullptr},
    {"fi", false, nullptr}, {"ifn", false, nullptr}, {"fin", false, nullptr},
    // The gate stands here.
    {"li", false, command_li}, {"file", false, command_file}, {"product", false, command_product},
    {"xml-config", false, command_xml_config}, {"oem", false, command_oem},
    // Page frame, option lists, status figures, buttons and single values.
    {"header1", false, command_header1}, {"header1_v4", false, command_header1_v4}, {"header2", false, command_header2},
    {"header2_v4", false, command_header2_v4}, {"list_timezones", false, nullptr},
    {"list_profiles", false, nullptr}, {"list_dialplans", false, nullptr},
    {"list_melodies", false, nullptr}, {"list_avail_prompts", false, nullptr},
    {"list_domains", false, nullptr}, {"list_users", false, nullptr},
    {"list_confrooms", false, nullptr}, {"list_conferences", false, nullptr},
    {"pnp_parms", false, nullptr}, {"moh_list", false, nullptr}, {"max_calls", false, nullptr},
    {"max_registrations", false, nullptr}, {"list_languages", false, nullptr},
    {"list_moh", false, nullptr}, {"list_flags", false, nullptr}, {"list_access", false, nullptr},
    {"room_bookings", false, nullptr},
    {"button", false, command_button}, {"userphoto", false, command_userphoto}, {"link", false, command_link},
    {"xml-link", false, command_xml_link}, {"web_width", false, command_web_width}, {"permission", false, command_permission},
    {"delete_user_alias", false, nullptr}, {"version", false, command_version}, {"date", false, command_date},
    {"copyright", false, command_copyright}, {"copyright2", false, command_copyright2}, {"cwd", false, nullptr},
    {"mac", false, nullptr}, {"callstat", false, nullptr}, {"emailstat", false, nullptr},
    {"fsstat", false, nullptr}, {"uptime", false, nullptr},
    // Session variables.
    {"rvar", false, command_rvar}, {"var", true, command_var}, {"varh", true, command_varh},
    {"varv", true, command_varv}, {"varx", true, command_varx}, {"arg", true, command_arg},
    {"check", true, command_check}, {"checkn", true, command_checkn}, {"sel", true, command_check},
    {"pname", false, command_pname}, {"templc", false, nullptr}, {"template", false, command_template},
    {"dialplan_select", false, command_dialplan_select}, {"allow", false, command_allow}, {"set", false, command_set},
    {"load", false, command_load}, {"rsel", false, command_rsel}, {"dbsel", false, nullptr},
    {"ssel", false, command_check}, {"edit", false, command_edit},
    // Log view and status.
    {"rlog", false, nullptr}, {"num_regs", false, nullptr}, {"registrations", false, nullptr},
    // Lists and form loading.
    {"domain_list", false, nullptr}, {"adrbook_list", false, nullptr},
    {"padrbook_list", false, nullptr}, {"pac_adrbook", false, nullptr},
    {"dadrbook_list", false, nullptr}, {"trunk_list", false, nullptr},
    {"load_trunk", false, nullptr}, {"load_rates", false, nullptr},
    {"load_adrbook", false, nullptr}, {"load_dialplan", false, nullptr},
    {"user_list", false, nullptr}, {"user_index", false, nullptr}, {"call_list", false, nullptr},
    {"mailbox", false, nullptr}, {"pac_mailbox", false, nullptr}, {"missed", false, nullptr},
    {"pac_missed", false, nullptr}, {"allcalls", false, nullptr},
    {"pac_allcalls", false, nullptr}, {"queue_list", false, nullptr},
    {"queue_history", false, nullptr}, {"queue_agents", false, nullptr},
    {"call_history", false, nullptr}, {"button_list", false, nullptr},
    {"dial_plan_list", false, nullptr}, {"dial_plan_link_list", false, nullptr},
    {"dial_plan_show", false, nullptr}, {"dial_plan_txt", false, nullptr},
    {"button_show", false, nullptr}, {"button_user", false, nullptr},
    {"trunk_link_list", false, nullptr},
    // Packet statistics and the last few.
    {"packet_stat", false, nullptr}, {"reset_ip_cache", false, nullptr}, {"dnd", false, nullptr},
    // The domain's figures beside its limits.
    {"domain_status", false, nullptr},
    // The agent-group and park orbit pages.
    {"watch_group", false, nullptr}, {"orbit_calls", false, nullptr}, {"orbit_list", false, nullptr},
    // The DHCP options for phones.
    {"dhcp_options", false, nullptr}, {"dhcp_dnsmasq", false, nullptr},
    // The trunks' failover rules.
    {"failover_list", false, nullptr},
    // What is still to be configured.
    {"configuration_checks", false, nullptr},
    // The live figures of the home pages.
    {"live_figures", false, nullptr},
};
// Derived from the table, so new entries are searched without a second edit. gate_index is a plain
// number, and adding or removing a control command means changing it and the case numbers of
// run_control_command.
int const command_count = int(sizeof commands / sizeof commands[0]);
// Index of the first command after the gate ("li").
int const gate_index = 8;

// A command word as a byte range of the command text, so that selecting a command makes no
// string handle.
struct word_ref {
  // Points into the command text and is not terminated, so it is valid only while that text lives
  // and must be compared by length.
  char const* data;
  int32_t length;
};

// Word 0 of a command text: blanks skipped, ending at a blank, CR or LF (as str::field).
word_ref first_word(str const& command) {
  char const* d = command.data();
  int32_t n = command.length(), i = 0;
  while (i < n && d[i] == ' ') i++;
  int32_t start = i;
  while (i < n && d[i] != ' ' && d[i] != '\r' && d[i] != '\n') i++;
  return word_ref{d + start, i - start};
}

bool word_selects(word_ref word, command_entry const& e) {
  if (word.length == 0 || word.data[0] != e.name[0]) return false;
  size_t name_length = std::strlen(e.name);
  // A longer word does not select: "header1_v4" passes over "header1" and reaches its own entry,
  // while "header2_" selects "header2_v4".
  if (size_t(word.length) > name_length || (e.exact && size_t(word.length) != name_length))
    return false;
  return std::memcmp(word.data, e.name, size_t(word.length)) == 0;
}

// The session variable, looked up without entering it; empty when missing.
str find_variable(template_request& r, str const& name) {
  auto it = r.page_session->vars.find(name);
  return it == r.page_session->vars.end() ? str() : it->second;
}

// The control commands: true when the index named one and it ran.
bool run_control_command(template_request& r, int index, str const& command) {
  str a = command_word(command, 1), b = command_word(command, 2);
  switch (index) {
    case 0:
      // An opening command adds one when its condition fails, and its closing partner repeats the
      // test to subtract one, so nested blocks add up. The condition must give the same answer at
      // both ends: a variable changed in between would leave the count off zero, and any count but
      // zero suppresses output.
      if (!check_condition(r, a, b)) r.output_suppressed++;
      return true;
    case 1:
      if (!check_condition(r, a, b)) r.output_suppressed--;
      return true;
    case 2:
      if (!session_language_is(r, a)) r.output_suppressed++;
      return true;
    case 3:
      if (!session_language_is(r, a)) r.output_suppressed--;
      return true;
  }
  // if, fi, ifn, fin compare a session variable; without a session they fall through to the
  // gate like any later command.
  if (r.page_session == nullptr) return false;
  bool equal = find_variable(r, a) == b;
  switch (index) {
    case 4:
      if (!equal) r.output_suppressed++;
      break;
    case 5:
      if (!equal) r.output_suppressed--;
      break;
    case 6:
      if (equal) r.output_suppressed++;
      break;
    case 7:
      if (equal) r.output_suppressed--;
      break;
  }
  return true;
}

// Position of `marker` (length n) in d[from, end); -1 when absent.
int32_t find_marker(char const* d, int32_t from, int32_t end, char const* marker, int32_t n) {
  // A start past the end would give a negative length, which is huge once unsigned.
  if (end - from < n) return -1;
  void const* at = memmem(d + from, size_t(end - from), marker, size_t(n));
  return at == nullptr ? -1 : int32_t(static_cast<char const*>(at) - d);
}

bool marker_at(char const* d, int32_t at, int32_t end, char const* marker, int32_t n) {
  return end - at >= n && std::memcmp(d + at, marker, size_t(n)) == 0;
}

// The trimmed text from `from` (past the construct's keyword and one character) to `to`.
str construct_text(str const& text, int32_t from, int32_t to) {
  char const* d = text.data();
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (from < to && blank(d[from])) from++;
  while (to > from && blank(d[to - 1])) to--;
  // The start can lie beyond the end: in "{ssi}" at position 0 the closing brace is at 4 and the
  // start is 5, which yields the empty text.
  return from < to ? text.view(from, to) : str();
}

// Cuts the output back to before its last `cut` character, searching down to index 1.
void cut_output(template_request& r, char cut) {
  char const* d = r.output.data();
  // For output ending in input checked=" the cut at "=" leaves input checked, and the cut at a
  // blank leaves input. When the character is not found the whole output is emptied; index 0 is
  // not searched.
  for (int32_t i = r.output.length() - 1; i >= 1; i--)
    if (d[i] == cut) {
      r.output = r.output.left(i);
      return;
    }
  r.output = str();
}

}  // namespace

str command_word(str const& command, int n) { return command.field(n, ' '); }
str command_rest(str const& command, int n) { return command.field_rest(n, ' '); }

bool set_template_command(char const* name, template_command command) {
  // Here the whole name must match, unlike selection by a shortened word; false means that the
  // name has no table entry, which a new command needs first.
  for (command_entry& e : commands)
    if (std::strcmp(e.name, name) == 0) {
      e.command = command;
      return true;
    }
  return false;
}

int select_template_command(str const& word) {
  word_ref w{word.data(), word.length()};
  for (int i = 0; i < command_count; i++)
    if (word_selects(w, commands[i])) return i;
  return -1;
}

char const* template_command_name(int index) {
  return index >= 0 && index < command_count ? commands[index].name : nullptr;
}

int evaluate_variable(template_request& r, str const& command, str const& page) {
  word_ref word = first_word(command);
  // Control commands run even while output is suppressed, since a closing command must be able to
  // bring the count back to zero.
  for (int i = 0; i < gate_index; i++)
    if (word_selects(word, commands[i]) && run_control_command(r, i, command))
      return template_done;
  if (r.output_suppressed != 0) return template_done;
  if (r.page_session == nullptr) {
    web_log(0, "Need a session");
    return template_done;
  }
  int index = -1;
  // The first selected entry decides even when its handler is null; the search does not go on to a
  // later name.
  for (int i = gate_index; i < command_count && index < 0; i++)
    if (word_selects(word, commands[i])) index = i;
  if (index < 0 || commands[index].command == nullptr) {
    web_log(1, str_format("Unknown SSI command %s", command_word(command, 0)));
    return template_done;
  }
  return commands[index].command(r, command, page);
}

bool check_condition(template_request& r, str const& name, str const&) {
  web_session const* s = r.page_session;
  int access = s == nullptr ? -1 : s->access;
  if (name == "root") return access == web_session::access_admin;
  if (name == "localhost")
    return domains.size() == 1 && domain_alias.find("name", str("localhost")) == 0;
  if (name == "email_global") return get_setting(setting::email_global) != "true";
  if (name == "cdr_url_global") return get_setting(setting::cdr_url_global) != "true";
  // For a user the setting must be exactly "true", whereas passedit below holds for a user unless
  // its setting is "false"; sessions with any other access pass both.
  if (name == "usr_change_watch")
    return get_setting(setting::usr_change_watch) == "true" ||
           (s != nullptr && access != web_session::access_user);
  if (name == "passedit")
    return get_setting(setting::perm_sip_pass) != "false" ||
           (s != nullptr && access != web_session::access_user);
  // The rights the form actions grant: administrators, and domain administrators unless the
  // setting says "false"; never users, so a user's menu offers nothing the forms refuse.
  auto right = [access](setting which) {
    // Any value other than "false", an empty one included, leaves a domain administrator the
    // right.
    return access == web_session::access_admin ||
           (access == web_session::access_domain_admin && get_setting(which) != "false");
  };
  if (name == "trunks") return right(setting::trunk_dom_admin);
  if (name == "dialplans") return right(setting::dp_dom_admin);
  if (name == "accounts") return right(setting::ac_dom_admin);
  if (name == "linux") return true;
  if (name == "windows") return false;
  // Apart from filelog, a name not tested above fails, so a misspelled condition suppresses its
  // block.
  return !name.is_empty() && name.equals_cstr("filelog");
}

bool session_language_is(template_request& r, str const& language) {
  if (r.page_session == nullptr) return language == lang_en;
  static str const langsel("langsel");
  // Indexing enters langsel as empty when it is missing; the empty value then counts as lang_en.
  str const& chosen = r.page_session->vars[langsel];
  return chosen == language || (chosen.is_empty() && language == lang_en);
}

void process_template(template_request& r, str const& text, str const& page) {
  // A text at depth 0 starts the total from zero; the texts of included files run at depth 1 or
  // more and keep adding to it.
  if (r.include_depth == 0) r.include_count = 0;
  char const* d = text.data();
  int32_t end = text.length(), at = 0;
  auto copy = [&](int32_t from, int32_t to) {
    // With x holding 2, a{ssi if x 1}b{ssi fi x 1}c gives "ac": the count is 1 when b is reached
    // and 0 again at c.
    if (r.output_suppressed == 0 && to > from) r.output.append_bytes(d + from, to - from);
  };
  // A command that changes the status, as permission does with 403, ends the pass here; the same
  // status then ends the including text too.
  while (r.status == 200) {
    int32_t p = at < end ? text.find_char('{', at) : -1;
    if (p < 0) {
      copy(at, end);
      return;
    }
    if (marker_at(d, p, end, "{ssi", 4)) {
      // Text before the command must be written before it runs, because the command may append to
      // the output, may cause it to be cut back, and may change the suppression that copy tests.
      copy(at, p);
      int32_t close = text.find_char('}', p);
      if (close < 0) {
        copy(p, end);
        return;
      }
      int result = evaluate_variable(r, construct_text(text, p + 5, close), page);
      at = close + 1;
      if (result == template_drop_attribute || result == template_keep_name) {
        // The template's quote after the command closes the attribute value whose opening quote is
        // about to be cut, so it is passed over.
        if (at < end && d[at] == '"') at++;
        cut_output(r, result == template_drop_attribute ? ' ' : '=');
      }
    } else if (marker_at(d, p, end, "{lng", 4)) {
      int32_t close = text.find_char('}', p);
      if (close < 0) {
        copy(at, end);
        return;
      }
      if (r.output_suppressed == 0) {
        copy(at, p);
        r.output += translate_for_session(r, page, construct_text(text, p + 5, close));
      }
      at = close + 1;
    } else if (marker_at(d, p, end, "{loop start", 11)) {
      int32_t head_close = text.find_char('}', p);
      // The first end marker closes the loop, so a loop inside a loop's body is not paired with
      // its own end.
      int32_t tail = head_close < 0 ? -1 : find_marker(d, head_close, end, "{loop end", 9);
      if (tail < 0) {
        copy(at, end);
        return;
      }
      copy(at, p);
      int32_t tail_close = text.find_char('}', tail);
      if (tail_close < 0) {
        copy(p, end);
        return;
      }
      str spec = construct_text(text, p + 11, head_close);
      str body = text.view(head_close + 1, tail);
      // Called even while output is suppressed: the rows still set their variables, and the body's
      // text is held back by process_template.
      if (template_loop_evaluator != nullptr)
        template_loop_evaluator(r, spec, body, page);
      else
        web_log(3, str_format("Unknown loop type %s", command_word(spec, 0)));
      at = tail_close + 1;
    } else {
      // Other braces, such as those of scripts and styles, are plain text; the search goes on
      // after this one.
      copy(at, p + 1);
      at = p + 1;
    }
  }
}
