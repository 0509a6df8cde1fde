/*
 * Turns the group's call records, live call rows and agent login history into report variables,
 * HTML rows and plain records. The report finds the start of the local day, walks the group's call
 * records from there, sums the answered calls per agent and counts the others by outcome, then
 * adds the agents' login periods. Its map `v` serves both ways: it brings the viewer's identity in
 * and takes the results out. The two queue listings read the live calls table instead and work out
 * each caller's time in the group from the same replaceable clock.
 */
#include "apps/groups/acd_report.h"

#include <ctime>
#include <set>

#include "apps/groups/acd_agents.h"
#include "callctl/call_applications.h"
#include "core/html_text.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/time_value.h"
#include "store/account_address.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/domain_names.h"
#include "store/schema.h"

// When set, replaces the system clock for everything here that asks acd_now; null means
// now_seconds.
int64_t (*acd_wall_clock)() = nullptr;

namespace {

// The local calendar fields of a moment.
struct local_moment {
  int year = 1970, month = 1, day = 1;
  int seconds_of_day = 0;
};

// Does not check its input: both characters must already be known to be digits.
int two_digits(char const* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

// From "yyyy mm dd hh:mm:ss weekday"; false when the text has another shape.
bool parse_local_text(str const& text, local_moment& m) {
  // 19 characters reach to the end of the seconds; the weekday is not read. The separators are not
  // compared. All digits are tested before the first assignment, so `m` is untouched when the
  // result is false.
  if (text.length() < 19) return false;
  char const* p = text.peek();
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
    if (p[i] < '0' || p[i] > '9') return false;
  m.year = two_digits(p) * 100 + two_digits(p + 2);
  m.month = two_digits(p + 5);
  m.day = two_digits(p + 8);
  // For example 14:30:05 gives 50400 + 1800 + 5 = 52205.
  m.seconds_of_day = two_digits(p + 11) * 3600 + two_digits(p + 14) * 60 + two_digits(p + 17);
  return true;
}

// With `system_zone` the system's zone, else that of `domain`; UTC when no zone service is
// registered.
local_moment local_time_of(int64_t seconds, bool system_zone, int domain) {
  local_moment m;
  str text;
  if (system_zone && call_apps.zone_local_time != nullptr)
    text = call_apps.zone_local_time(seconds, str());
  else if (!system_zone && call_apps.domain_local_time != nullptr)
    text = call_apps.domain_local_time(seconds, domain);
  // With no zone service `text` is still empty and fails to parse, which leads to the UTC
  // conversion below. A text of another shape takes the same way.
  if (parse_local_text(text, m)) return m;
  time_t t = time_t(seconds);
  struct tm parts;
  gmtime_r(&t, &parts);
  m.year = parts.tm_year + 1900;
  m.month = parts.tm_mon + 1;
  m.day = parts.tm_mday;
  m.seconds_of_day = parts.tm_hour * 3600 + parts.tm_min * 60 + parts.tm_sec;
  return m;
}

str pad2(int n) { return str(n, 2); }

// "HH:MM" of a moment relative to the day start, to the nearest minute. A moment before the
// day began (a stamp the daily reset did not clear) counts as midnight.
str time_of_day(int64_t moment, int64_t day_start) {
  int64_t since = moment - day_start;
  if (since < 0) since = 0;
  // Adding 30 before the division rounds to the nearest minute: 32850 seconds (09:07:30) become
  // 548 minutes, shown as 09:08.
  int64_t minutes = (since + 30) / 60;
  return str_format("%s:%s", pad2(int((minutes / 60) % 24)), pad2(int(minutes % 60)));
}

str cdr_cell(int row, char const* column) { return cdr.get(row, column); }

struct agent_sums {
  int calls = 0;
  int64_t talk = 0, hold = 0;
};

// Rows with alternating classes, as the administration lists draw them.
str alternating_rows(std::vector<str> const& cells) {
  // The cells go into the row as they are, so callers must have escaped the names in them.
  str out;
  for (size_t i = 0; i < cells.size(); i++)
    out += str_format("<tr class=\"dual_row%d\">%s</tr>\r\n", int(i % 2) + 1, cells[i]);
  return out;
}

// Sets the same variables as a full report, so that a template finds each of them and no earlier
// value in the map shows through. `calls` is set only when rows were asked for, as in
// fill_acd_report.
void fill_refused(std::map<str, str>& v, bool rows) {
  for (char const* name : {"redirect_waiting", "redirect_ringing", "hangup_waiting",
                           "hangup_ringing", "user_interaction", "reason_soap", "total_calls"})
    v[str(name)] = str("0");
  for (char const* name : {"date", "total_ivr", "total_ring", "total_talk", "total_hold", "agents"})
    v[str(name)] = str();
  if (rows) v[str("calls")] = str();
}

}  // namespace

// An administrator without a domain sees every group, one with a domain only the groups of that
// domain. Other viewers must be named in the group's `manager` list; the names are resolved in the
// group's domain and compared by account id.
bool acd_report_visible(int group, std::map<str, str> const& variables) {
  auto var = [&](char const* name) {
    auto it = variables.find(str(name));
    return it == variables.end() ? str() : it->second;
  };
  int domain = user_domain(group);
  if (var("admin") == "true") {
    str viewer_domain = var("domain");
    return viewer_domain.is_empty() || viewer_domain.to_int() == domain;
  }
  int viewer = var("id").to_int();
  // find_user returns 0 for an unknown name, so without this test a viewer without an id would
  // match a manager entry that no longer resolves.
  if (viewer == 0) return false;
  for (str const& name : acd_list_words(acds.get(acd_row_of(group), str("manager"))))
    if (find_user(domain, name, false) == viewer) return true;
  return false;
}

int64_t acd_now() { return acd_wall_clock != nullptr ? acd_wall_clock() : now_seconds(); }

// Zero and negative durations give an empty text, which leaves the table cell blank. Hours are not
// wrapped at 24: 3725 gives 1:02:05 and 90000 gives 25:00:00.
str format_hours_minutes_seconds(int64_t seconds) {
  if (seconds <= 0) return str();
  return str_format("%d:%s:%s", int(seconds / 3600), pad2(int(seconds / 60 % 60)),
                    pad2(int(seconds % 60)));
}

// Replays the login and DND entries in order and writes a time whenever the agent becomes active
// (logged in without DND) or stops being so. With D as the day start, "lt:D+28800 dt:D+43200
// df:D+46800" gives "08:00-12:00 13:00-", and the daily report closes it as "13:00-24:00".
str acd_login_periods(str const& login_stat, int group, int64_t day_start, bool daily) {
  str text;
  bool dnd = false, logged_in = false, active = false;
  for (str const& entry : acd_list_words(login_stat)) {
    if (entry.length() < 2) continue;
    char kind = char(entry[0]), value = char(entry[1]);
    if (kind == 'd') {
      dnd = value == 't';
    } else if (kind == 'l') {
      str named = entry.field(2, ':');
      // A login entry without a group in its third field applies to every group; one that names
      // another group leaves the login state as it was.
      if (named.is_empty() || named.to_int() == group) logged_in = value == 't';
    } else {
      continue;
    }
    bool now_active = logged_in && !dnd;
    int64_t moment = int64_t(entry.field(1, ':').to_unsigned());
    // An entry with moment 0 changes the state but prints nothing, so it can carry a state over
    // from before the first printed time.
    if (now_active != active && moment != 0) {
      if (!now_active)
        text += '-';
      else if (!text.is_empty())
        text += ' ';
      text += time_of_day(moment, day_start);
    }
    active = now_active;
  }
  if (active) text += '-';
  // A leading dash means the agent was active before the first printed time, so the period is
  // taken to begin at midnight. An agent active throughout has only "-" here, which becomes
  // "00:00-" and in the daily report "00:00-24:00".
  if (text.starts_with("-")) text = str("00:00") + text;
  if (daily && text.length() > 0 && text[text.length() - 1] == '-') text += "24:00";
  return text;
}

void fill_acd_report(int group, std::map<str, str>& v, bool daily, bool rows) {
  // The daily report is not tied to a viewer and skips this check; otherwise it must come before
  // `v` is filled.
  if (!daily && !acd_report_visible(group, v)) {
    if (log_enabled(log_app, 5))
      log_message(log_app, 5, str_format("ACD: Report of %s refused to viewer %s",
                                         user_name(group), v[str("id")]));
    fill_refused(v, rows);
    return;
  }
  int domain = user_domain(group);
  // Looking back a little keeps a report made just after midnight on the day that has ended: a
  // daily run at 00:10 uses 23:40 of the day before, and other reports go back one minute.
  int64_t reference = acd_now() - (daily ? 1800 : 60);
  local_moment m = local_time_of(reference, daily, domain);
  // Subtracting the local seconds of the day from the same moment gives local midnight as a UTC
  // stamp, comparable with the stamps in the rows.
  int64_t day_start = reference - m.seconds_of_day;
  v[str("date")] = str_format("%s/%s/%s", str(m.year, 4), pad2(m.month), pad2(m.day));

  std::map<str, int> counts;
  int64_t total_ivr = 0, total_ring = 0, total_talk = 0, total_hold = 0;
  int total_calls = 0;
  std::map<int, agent_sums> agents;
  str call_rows;
  str first_day = str(int(day_start), 0);
  for (int row : cdr.select(str("iu"), id_text(group), no_limit, 0, false)) {
    // Compared as text, which orders the stamps correctly while both have the same number of
    // digits before the dot. A fraction only makes `ts` longer, so a call in the first second of
    // the day is kept.
    if (cdr_cell(row, "ts") < first_day) continue;
    total_calls++;
    str caller = escape_html(party_display_text(cdr_cell(row, "f"), domain));
    str callee = escape_html(party_display_text(cdr_cell(row, "t"), domain));
    int64_t started = int64_t(cdr_cell(row, "ts").field(0, '.').to_unsigned());
    local_moment at = local_time_of(started, daily, domain);
    int sod = at.seconds_of_day;
    str start_text = str_format("%s:%s:%s", pad2(sod / 3600), pad2(sod / 60 % 60), pad2(sod % 60));
    int dw = cdr_cell(row, "dw").to_int(), dr = cdr_cell(row, "dr").to_int();
    int dt = cdr_cell(row, "dt").to_int(), dh = cdr_cell(row, "dh").to_int();
    int agent = cdr_cell(row, "tu").to_int();
    str outcome = cdr_cell(row, "cs");
    // A call counts as answered only with an empty outcome and an agent whose account still
    // exists. Only these calls enter the time totals and the agent's sums.
    if (outcome.is_empty() && agent != 0 && users.has_row(agent)) {
      total_ivr += dw;
      total_ring += dr;
      total_talk += dt;
      total_hold += dh;
      agent_sums& sums = agents[agent];
      sums.calls++;
      sums.talk += dt;
      sums.hold += dh;
      if (rows)
        call_rows += str_format(
            "<tr><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td><td>%s</td>"
            "<td>%s</td></tr>\r\n",
            caller, callee, start_text, escape_html(user_name(agent)),
            format_hours_minutes_seconds(dw), format_hours_minutes_seconds(dr),
            format_hours_minutes_seconds(dt), format_hours_minutes_seconds(dh));
    } else {
      // An answered call whose agent was deleted lands here under the empty outcome. No outcome
      // variable shows it, but `total_calls` includes it.
      counts[outcome]++;
      if (rows)
        call_rows += str_format(
            "<tr><td>%s</td><td>%s</td><td>%s</td><td></td><td>%s</td><td>%s</td></tr>\r\n",
            caller, callee, start_text, format_hours_minutes_seconds(dw),
            format_hours_minutes_seconds(dr));
    }
  }
  int acd_row = acd_row_of(group);
  str listed = acds.get(acd_row, str("agents"));
  str escalation = acds.get(acd_row, str("escagents"));
  for (str const& name : acd_list_words(listed + str(" ") + escalation)) {
    int agent = find_user(domain, name, false);
    // The lookup alone creates an entry with zero sums, so agents without a call today still get a
    // row. Agents who took calls but are no longer listed keep theirs.
    if (agent != 0) (void)agents[agent];
  }
  static char const* const outcome_vars[][2] = {
      {"redirect_waiting", "rw"}, {"redirect_ringing", "rr"}, {"hangup_waiting", "hw"},
      {"hangup_ringing", "hr"},   {"user_interaction", "user"}, {"reason_soap", "soap"}};
  // Indexing creates a missing count as 0, so an outcome that did not occur shows "0".
  for (auto const& o : outcome_vars) v[str(o[0])] = str(counts[str(o[1])], 0);
  v[str("total_ivr")] = format_hours_minutes_seconds(total_ivr);
  v[str("total_ring")] = format_hours_minutes_seconds(total_ring);
  v[str("total_talk")] = format_hours_minutes_seconds(total_talk);
  v[str("total_hold")] = format_hours_minutes_seconds(total_hold);
  v[str("total_calls")] = str(total_calls, 0);
  if (rows) v[str("calls")] = call_rows;

  // One row per name, in name order.
  std::map<str, str> by_name;
  for (auto const& [agent, sums] : agents) {
    if (!users.has_row(agent)) continue;
    str name = user_name(agent);
    // The login history belongs to the agent, not to one group; passing `group` filters out logins
    // to other groups.
    str periods =
        acd_login_periods(extension_value(agent, str("login_stat")), group, day_start, daily);
    by_name[name] = str_format(
        "<td class=\"header2\">%s</td><td class=\"header2\">%s</td><td class=\"header2\">%s</td>"
        "<td class=\"header2\">%s</td><td class=\"header2\">%s</td><td class=\"header2\">%s</td>",
        escape_html(name), escape_html(account_display_name(agent)), escape_html(periods),
        str(sums.calls, 0), format_hours_minutes_seconds(sums.talk),
        format_hours_minutes_seconds(sums.hold));
  }
  std::vector<str> cells;
  for (auto const& entry : by_name) cells.push_back(entry.second);
  v[str("agents")] = alternating_rows(cells);
}

// The three labels are inserted without escaping and must be ready for HTML. `other` stands for
// each state except "connected" and "ringing".
str acd_queue_calls_html(int domain, int group, str const& connected, str const& ringing,
                         str const& other) {
  std::vector<str> cells;
  int64_t now = acd_now();
  for (int row : calls.select_pair(str("type"), str("acd"), str("ivr_user"), id_text(group),
                                   no_limit, 0, false)) {
    str state = calls.get(row, str("ivr_state"));
    str label;
    if (state == "connected") {
      int agent = calls.get(row, str("ivr_var3")).to_int();
      label = agent != 0 && users.has_row(agent)
                  ? str_format("%s (%s)", connected, escape_html(user_name(agent)))
                  : connected;
    } else {
      label = state == "ringing" ? ringing : other;
    }
    int64_t since = now - int64_t(calls.get(row, str("start")).field(0, '.').to_unsigned());
    // An empty start would count from 0 and show the whole clock value as waiting time. A start
    // ahead of the clock is also shown as 0:00.
    if (since < 0 || calls.get(row, str("start")).is_empty()) since = 0;
    // Minutes are not folded into hours: 125 seconds show as 2:05 and 3725 as 62:05.
    cells.push_back(str_format(
        "<td class=\"header2\">%s</td><td class=\"header2\">%s</td><td class=\"header2\">%s</td>"
        "<td class=\"header2\">%s:%s</td><td class=\"header2\"></td>",
        escape_html(party_display_text(calls.get(row, str("from")), domain)),
        escape_html(party_display_text(calls.get(row, str("to")), domain)), label,
        str(int(since / 60), 0), pad2(int(since % 60))));
  }
  return alternating_rows(cells);
}

// Appends to `list` without clearing it. Connected calls are included, so a caller that wants only
// the waiting ones has to test `state`.
void acd_queue_calls(int group, std::vector<acd_queued_call>& list) {
  int64_t now = acd_now();
  for (int row : calls.select_pair(str("type"), str("acd"), str("ivr_user"), id_text(group),
                                   no_limit, 0, false)) {
    acd_queued_call c;
    c.call_id = calls.get(row, str("id"));
    c.from = calls.get(row, str("from"));
    c.to = calls.get(row, str("to"));
    str start = calls.get(row, str("start"));
    int64_t since = start.is_empty() ? 0 : now - int64_t(start.field(0, '.').to_unsigned());
    c.seconds = since < 0 ? 0 : int(since);
    c.state = calls.get(row, str("ivr_state"));
    int extension = calls.get(row, str("extension")).to_int();
    // The extension, like the agent below, is filled in only while its account exists; otherwise
    // the field keeps its initial value.
    if (extension != 0 && users.has_row(extension)) c.extension = user_address(extension);
    int agent = calls.get(row, str("ivr_var3")).to_int();
    if (agent != 0 && users.has_row(agent)) c.agent = user_name(agent);
    list.push_back(c);
  }
}
