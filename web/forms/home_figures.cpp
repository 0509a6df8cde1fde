/*
 * Computes the figures afresh from the tables, the spool directory and the file system each time a
 * home page is shown; nothing is cached here. The command reads its scope word, then goes through
 * the keys in order and appends one list item for each it knows, so the template decides which
 * figures appear and in what order. The helpers take the same `scope`, which either covers every
 * domain or limits the count to one.
 */
#include "web/forms/home_figures.h"

#include <dirent.h>
#include <sys/statfs.h>
#include <time.h>

#include <set>

#include "core/html_text.h"
#include "core/str_format.h"
#include "presence/registration_lookup.h"
#include "records/mail_spool.h"
#include "store/schema.h"
#include "web/forms/configuration_check.h"
#include "web/forms/status_commands.h"
#include "web/templates/dictionary.h"
#include "web/templates/page_commands.h"
#include "web/templates/template_processor.h"

namespace {

// `domain` counts only when `system` is false; the helpers test `system` first.
struct scope {
  bool system;
  int domain;
};

std::set<int> extensions_in(scope s) {
  if (s.system) return users.select(str("type"), str("extensions"), no_limit, 0, false);
  return users.select_pair(str("type"), str("extensions"), str("domain"), str(s.domain, 0),
                           no_limit, 0, false);
}

// Counts registrations, not accounts: an extension registered from three phones adds 3, one
// without a registration adds 0.
int registered_phones(scope s) {
  int phones = 0;
  for (int account : extensions_in(s)) phones += int(find_registrations(account, str()).size());
  return phones;
}

// Only rows with an empty `reference` are counted, which keeps a call with several legs at one.
int calls_now(scope s) {
  if (s.system) return calls.count(str("reference"), str());
  return calls.count_pair(str("domain"), str(s.domain, 0), str("reference"), str());
}

// Seconds since local midnight in the system's time zone, from "Y M D hh:mm:ss W".
int64_t seconds_today(int64_t now) {
  // Field 3 is the clock time: "13:05:09" gives 46800 + 300 + 9 = 47109 seconds.
  str time = page_local_time(uint32_t(now)).field(3, ' ');
  return time.field(0, ':').to_int() * 3600 + time.field(1, ':').to_int() * 60 +
         time.field(2, ':').to_int();
}

int calls_today(scope s) {
  int64_t now = int64_t(::time(nullptr));
  int64_t midnight = now - seconds_today(now);
  int n = 0;
  // Rows are kept in time order: the walk from the newest stops at the first of yesterday.
  std::set<int> rows = cdr.select_all(no_limit, 0, false);
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    // The time is tested before the domain, so an old record of any domain ends the walk, and its
    // length depends on today's records rather than on the whole history.
    if (cdr.get_int(*it, "ts") < midnight) break;
    if (s.system || cdr.get(*it, str("d")).to_int() == s.domain) n++;
  }
  return n;
}

str free_space() {
  str dir = working_directory_text();
  struct statfs fs;
  // A dash keeps the item on the page when the directory is unknown or cannot be queried.
  if (dir.is_empty() || statfs(dir.c_str(), &fs) != 0) return str("-");
  // `f_bavail` leaves out the blocks reserved for the superuser, so these count as used.
  return free_space_text(uint64_t(fs.f_bavail), uint64_t(fs.f_blocks));
}

str uptime(template_request& r, str const& page) {
  int64_t ms = status_source.uptime_milliseconds ? status_source.uptime_milliseconds() : 0;
  // Rounded to the nearest second: 1499 ms gives 1, 1500 ms gives 2. A negative reading counts as
  // 0, as does a source that is not set.
  int64_t seconds = ms < 0 ? 0 : (ms + 500) / 1000;
  int64_t rest = seconds % 86400;
  // For 93784 seconds this gives 1 day and a rest of 7384, shown as 02:03; the odd seconds are
  // dropped.
  return str_format("%d %s %02d:%02d", int(seconds / 86400),
                    text_to_html(translate_for_session(r, page, str("days_short"))),
                    int(rest / 3600), int(rest % 3600 / 60));
}

void item(template_request& r, str const& page, str const& word, str const& value,
          char const* link, char const* kind = "figure") {
  // "calls=active" gives the element id "figure_calls" and the label "active"; plain "calls"
  // serves as both.
  str key = word.field(0, '='), label = word.field(1, '=');
  if (label.is_empty()) label = key;
  r.output += str_format("<li class=\"%S\"><a id=\"figure_%s\" href=\"%S\"><span class=\"value\">"
                         "%s</span> <span class=\"label\">%s</span></a></li>\r\n",
                         kind, key, link, value,
                         text_to_html(translate_for_session(r, page, label)));
}

void open_checks(template_request& r, str const& page) {
  for (configuration_check const& c : configuration_checks()) {
    if (c.done) continue;
    // One text serves as element id and as translation key, so a new check needs a "warn_" entry
    // in the page's dictionary.
    str key = str("warn_") + str(c.name);
    r.output += str_format("<li class=\"warning\"><a id=\"figure_%s\" href=\"%S\">%s</a></li>\r\n",
                           key, c.page, text_to_html(translate_for_session(r, page, key)));
  }
}

}  // namespace

int spooled_mail_count() {
  mutex_guard hold(spool_mutex);
  DIR* dir = opendir(spool_directory.c_str());
  if (dir == nullptr) return 0;
  int n = 0;
  while (dirent* e = readdir(dir)) {
    str name(e->d_name);
    // The length test leaves out a file named just ".msg".
    if (name.length() > 4 && name.substr_from(name.length() - 4) == ".msg") n++;
  }
  closedir(dir);
  return n;
}

int command_live_figures(template_request& r, str const& command, str const& page) {
  web_session* session = r.page_session;
  if (session == nullptr) return template_done;
  // Any scope word but "system" means the session's domain. A session without a valid one gets no
  // items.
  scope s{command_word(command, 1) == "system", session->var("domain").to_int()};
  if (!s.system && (s.domain <= 0 || !domains.has_row(s.domain))) return template_done;
  auto number = [](int n) { return str(n, 0); };
  // Words 0 and 1 are the command and the scope, so keys start at 2; the first empty key ends the
  // list.
  for (int i = 2;; i++) {
    str word = command_word(command, i), key = word.field(0, '=');
    if (key.is_empty()) break;
    // A key used in a scope it does not belong to matches no branch and is passed over, so a
    // domain page that names "mail_queue" or "uptime" shows nothing for it.
    if (key == "phones")
      item(r, page, word, number(registered_phones(s)), s.system ? "reg_domains.htm" : "dom_accounts.htm");
    else if (key == "accounts" && !s.system)
      item(r, page, word, number(users.count(str("domain"), str(s.domain, 0))), "dom_accounts.htm");
    else if (key == "calls")
      item(r, page, word, number(calls_now(s)), s.system ? "reg_calls.htm" : "dom_calls.htm");
    else if (key == "calls_today")
      item(r, page, word, number(calls_today(s)),
           s.system ? "reg_call_history.htm" : "dom_call_history.htm");
    else if (key == "mail_queue" && s.system)
      item(r, page, word, number(spooled_mail_count()), "reg_email.htm");
    else if (key == "free_space" && s.system)
      item(r, page, word, free_space(), "reg_status.htm");
    else if (key == "uptime" && s.system)
      item(r, page, word, uptime(r, page), "reg_status.htm");
    else if (key == "checks" && s.system)
      open_checks(r, page);
  }
  return template_done;
}
