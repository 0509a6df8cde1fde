/*
 * Decides whether an answered call is recorded by policy and, if so, starts the recording. Both
 * public start functions end in start_recording, which checks the row, then the account's or
 * domain's policy, then builds the file name from the template, and only then sends the command
 * and stores the name in the row's "rec" cell. That cell is also the mark that stops a second
 * start. A name that expands to somewhere outside the recordings folder comes back empty, and the
 * call goes on unrecorded.
 */
#include "callctl/call_recording.h"

#include "bus/commands.h"
#include "callctl/call_applications.h"
#include "callctl/call_rows.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "core/time_value.h"
#include "sip/syntax/name_addr.h"
#include "store/account_lookup.h"
#include "store/schema.h"

namespace {

str cell(int row, char const* column) { return calls.get(row, column); }

str local_time_text(int domain) {
  int64_t seconds = now_seconds();
  // The hook's text must have the same layout as the fallback below, since
  // expand_recording_filename splits it by blanks and colons. Without a hook the time is UTC.
  if (call_apps.domain_local_time != nullptr) return call_apps.domain_local_time(seconds, domain);
  calendar_time t = utc_calendar(seconds);
  return str_format("%d %s %s %s:%s:%s %d", int(t.year), str(t.month, 2), str(t.day, 2),
                    str(t.hour, 2), str(t.minute, 2), str(t.second, 2), t.weekday + 1);
}

// The table of the account's own settings: its agent group's or hunt group's row, else its
// extension's.
table& policy_source(int account) {
  if (users.get_equals(account, "type", "acds")) return find_table(str("acds"));
  if (users.get_equals(account, "type", "hunts")) return find_table(str("hunts"));
  return extensions;
}

// An empty cell means different things at the two levels: at the account it defers to the domain,
// at the domain it means no. The overload below must give the same answers, so change both
// together.
bool policy_records(int account, str const& account_column, str const& domain_column) {
  // The settings row is found by the "id" cell of the users row, not by the account number itself.
  int id = users.get_int(account, "id");
  str policy = policy_source(account).get(id, account_column);
  if (policy.is_empty()) return domains.get(user_domain(account), domain_column) == "true";
  return policy != "false";
}

// The same with the columns named by C text: the cells are read in place.
bool policy_records(int account, char const* account_column, char const* domain_column) {
  int id = users.get_int(account, "id");
  table& source = policy_source(account);
  if (source.get_is_empty(id, account_column))
    return domains.get_equals(user_domain(account), domain_column, "true");
  return !source.get_equals(id, account_column, "false");
}

}  // namespace

bool inside_recordings(str const& name) {
  if (!name.starts_with("recordings/")) return false;
  int start = 0;
  // Runs one step past the last character so that the final component is tested too:
  // "recordings/.." fails at i = 13, where i - start is 13 - 11 = 2. A component such as "a..b"
  // passes, because just the exact two dots are refused.
  for (int i = 0; i <= name.length(); i++) {
    if (i < name.length() && name[i] != '/') continue;
    if (i - start == 2 && name[start] == '.' && name[start + 1] == '.') return false;
    start = i + 1;
  }
  return true;
}

bool domain_has_record_code(int domain) { return !domains.get_is_empty(domain, "record_start"); }

str safe_file_name_part(str const& value) {
  str out;
  for (int i = 0; i < value.length(); i++) {
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 names, do not compare below 0x20 and turn
    // into "_".
    unsigned char c = value[i];
    // A value can add no path component of its own: "../x" becomes "_._x".
    bool bad = c == '/' || c == '\\' || c < 0x20 || c == 0x7f || (i == 0 && c == '.');
    char one = bad ? '_' : char(c);
    out += str(&one, 1);
  }
  return out;
}

str expand_recording_filename(str const& name_template, int account, str const& direction,
                              str const& remote, str const& local_time, str const& cmc,
                              str const& call_id) {
  str out;
  // "2031 04 09 14:05:07 4" gives the date "20310409" and, from field 3, the time "140507".
  str date = local_time.field(0, ' ') + local_time.field(1, ' ') + local_time.field(2, ' ');
  str clock = local_time.field(3, ' ');
  str time = clock.field(0, ':') + clock.field(1, ':') + clock.field(2, ':');
  for (int i = 0; i < name_template.length(); i++) {
    char c = char(name_template[i]);
    if (c != '$') {
      out += str(&c, 1);
      continue;
    }
    // Steps to the letter after the "$"; a "$" that ends the template is dropped.
    if (++i >= name_template.length()) break;
    // Setting bit 0x20 makes capitals equal to small letters, so $U works as $u. It also maps the
    // control character 0x04 onto "$", hence the second test inside that case.
    switch (char(name_template[i]) | 0x20) {
      case '$' | 0x20:
        if (name_template[i] == '$') out += str("$");
        break;
      case 'r': out += str("recordings"); break;
      case 'i': out += safe_file_name_part(direction); break;
      case 'u': out += safe_file_name_part(user_name(account)); break;
      case 'n': out += safe_file_name_part(remote); break;
      case 'm': out += safe_file_name_part(domain_name(user_domain(account))); break;
      case 'd': out += safe_file_name_part(date); break;
      case 't': out += safe_file_name_part(time); break;
      case 'c': out += cmc.is_empty() ? str("%cmc%") : safe_file_name_part(cmc); break;
      case 'l': out += safe_file_name_part(call_id); break;
      default: break;
    }
  }
  // The inserted values are cleaned one by one, but the template's own text is not, so the
  // finished name is checked as a whole. A template has to begin with "$r/" or "recordings/" to
  // pass.
  if (!inside_recordings(out)) {
    if (log_enabled(log_app, 2))
      log_message(log_app, 2, str_format("Record: file name %s is outside the recordings", out));
    return str();
  }
  return out;
}

namespace {

// start_call_recording with the remote party made by `remote_of` once the recording starts.
// `text` is str or char const* (columns named by literals, read in place).
template <class text, class remote_text>
void start_recording(int row, int account, text const& direction, text const& account_column,
                     text const& domain_column, remote_text remote_of) {
  // A filled "rec" cell means the recording has already begun, so a second party with its own
  // policy does not start another.
  if (!calls.has_row(row) || !calls.get_is_empty(row, "rec")) return;
  if (!policy_records(account, account_column, domain_column)) return;
  str name_template = get_setting(setting::record_location);
  if (name_template.is_empty()) return;
  // Anything but "false" compresses, an empty setting included.
  bool compress = get_setting(setting::record_compress) != "false";
  str key = call_row_id(row);
  str const remote = remote_of();
  str file =
      expand_recording_filename(name_template, account, str(direction), remote,
                                local_time_text(user_domain(account)), cell(row, "cmc"), key);
  if (file.is_empty()) return;
  ctrl_send_set_recording(key, str("tape"), file, compress);
  // Set after the command is sent; from here on the test at the top turns further starts for this
  // row away.
  calls.set(row, "rec", file, true, true);
  int wiper = wipers.new_row(false);
  wipers.set(wiper, "name", file);
  wipers.set(wiper, "info", key);
  wipers.set(wiper, "context", str("record"), true);
}

}  // namespace

void start_call_recording(int row, int account, str const& direction, str const& account_column,
                          str const& domain_column, str const& remote) {
  // The lambda may hold a reference because start_recording calls it before returning and does not
  // keep it.
  start_recording(row, account, direction, account_column, domain_column,
                  [&remote] { return remote; });
}

void start_call_recording_with_peer(int row, int account, char const* direction,
                                    char const* account_column, char const* domain_column,
                                    int peer_row, char const* peer_column) {
  // Most answered calls are not recorded: the peer's address is parsed only for one that is.
  start_recording(row, account, direction, account_column, domain_column, [=] {
    return name_addr(calls.get(peer_row, peer_column)).uri().user();
  });
}
