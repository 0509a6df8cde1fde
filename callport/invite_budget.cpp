#include "callport/invite_budget.h"

#include <deque>
#include <map>

#include "callport/call_port.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "core/ip_text.h"
#include "net/access_list.h"
#include "sip/registrar/registrations.h"
#include "sip/registrar/trunk.h"

namespace {

// All guarded by srv_run_mutex.

// An admission of the last second. `refunded` once its caller turned out unproven.
struct admission {
  rtimestamp time;
  str source;
  bool known = false;
  bool refunded = false;
};
std::deque<admission> admissions;
int refunded_admissions = 0;
int known_admissions = 0;  // of `admissions`, those of known sources

struct source_account {
  std::deque<rtimestamp> admitted;  // the last second's admissions
  std::deque<rtimestamp> strikes;   // unproven INVITEs of the last invite_strike_seconds
  rtimestamp last_seen;             // last new INVITE, admitted or not
  bool known = false;               // at last_seen
};
std::map<str, source_account> sources;
// Unknown sources that sent a new INVITE within the last second, counted at most every
// 100 ms by a walk that also forgets idle sources.
int active_unknown = 0;
rtimestamp last_count;

// The whole budget never holds more than this many admissions (as the old ring).
constexpr size_t most_admissions = 254;

void age(std::deque<rtimestamp>& times, rtimestamp now, int64_t ms) {
  while (!times.empty() && rtimestamp::ms_since(now, times.front()) > ms) times.pop_front();
}

void age_admissions(rtimestamp now) {
  while (!admissions.empty() && rtimestamp::ms_since(now, admissions.front().time) > 999) {
    if (admissions.front().refunded) refunded_admissions--;
    if (admissions.front().known) known_admissions--;
    admissions.pop_front();
  }
}

void count_active(rtimestamp now) {
  if (!last_count.is_zero() && rtimestamp::ms_since(now, last_count) < 100) return;
  last_count = now;
  active_unknown = 0;
  for (auto it = sources.begin(); it != sources.end();) {
    source_account& s = it->second;
    int64_t const idle = rtimestamp::ms_since(now, s.last_seen);
    age(s.strikes, now, int64_t(invite_strike_seconds) * 1000);
    if (idle > 999 && s.strikes.empty()) {
      it = sources.erase(it);
      continue;
    }
    if (idle <= 999 && !s.known) active_unknown++;
    ++it;
  }
}

void budget_log(int level, str const& text) {
  if (log_enabled(log_sip, level)) log_message(log_sip, level, text);
}

}  // namespace

bool invite_source_is_known(ip_port const& source) {
  if (registered_source(source)) return true;
  // The source's text is made for the first trunk address there is to compare it with: most
  // exchanges' INVITEs come from phones, with no trunk or one by name.
  str text;
  for (auto const& [name, t] : srvtrunks) {
    for (str const& address : t.addresses) {
      int colon = address.find_char(':');
      if (colon < 0) continue;
      if (text.is_empty()) text = source.to_text();
      if (address.substr_from(colon + 1) == text) return true;
    }
  }
  return false;
}

bool invite_budget_exceeded(ip_port const& source) {
  int const limit = get_setting(setting::max_udp_invite).to_int();
  if (limit <= 0) return false;
  rtimestamp const now = rtimestamp::current();
  age_admissions(now);
  count_active(now);
  source_account& s = sources[source.address];
  bool const known = invite_source_is_known(source);
  // A source that was not counted as active is counted from its first INVITE on.
  bool const was_active = !s.last_seen.is_zero() && rtimestamp::ms_since(now, s.last_seen) <= 999;
  if (!known && (!was_active || s.known)) active_unknown++;
  if (known && was_active && !s.known && active_unknown > 0) active_unknown--;
  s.last_seen = now;
  s.known = known;
  age(s.admitted, now, 999);
  age(s.strikes, now, int64_t(invite_strike_seconds) * 1000);
  // Registered phones and trunks are held only to their own admissions: what unknown senders
  // take cannot starve them. Unknown senders are held to everything admitted, and each to its
  // share of it while others send too.
  int const whole = int(admissions.size()) - refunded_admissions;
  int const counted = known ? known_admissions : whole;
  if (counted >= limit || admissions.size() >= most_admissions) {
    budget_log(3, str("DoS protection: Not accepting more calls"));
    return true;
  }
  if (!known) {
    // Rounded up: with more senders than the budget, each may still have one.
    int const senders = active_unknown > 0 ? active_unknown : 1;
    int const share = (limit + senders - 1) / senders;
    int const used = int(s.admitted.size() + s.strikes.size());
    if (used >= share) {
      budget_log(3, str_format("DoS protection: %s has taken its share of %d calls a second",
                               ip_address_text(source.address, true), share));
      return true;
    }
  }
  admissions.push_back({now, source.address, known, false});
  if (known) known_admissions++;
  s.admitted.push_back(now);
  return false;
}

void invite_budget_admitted(call_port& port, ip_port const& source) {
  port.budget_source = source.address;
  // The admission just made (none without a limit): its time names it for a refund.
  bool const just_made = !admissions.empty() && admissions.back().source == source.address;
  port.budget_time = just_made ? admissions.back().time : rtimestamp::current();
  port.budget_known = just_made ? admissions.back().known : invite_source_is_known(source);
}

void invite_budget_port_released(call_port const& port) {
  if (port.budget_source.is_empty() || !port.incoming || !port.connect_time.is_zero()) return;
  bool const challenged_in_vain = !port.challenge_nonces.empty() && !port.credentials_passed;
  bool const no_account =
      port.state_code == 404 || port.state_code == 484 || port.state_code == 604;
  if (!challenged_in_vain && !no_account) return;
  rtimestamp const now = rtimestamp::current();
  // Its place in the whole budget goes back, if it still holds one.
  for (admission& a : admissions) {
    if (a.refunded || a.source != port.budget_source || a.time.value != port.budget_time.value)
      continue;
    a.refunded = true;
    refunded_admissions++;
    break;
  }
  // On its own account it stays: the admission becomes a strike, which outlives it.
  source_account& s = sources[port.budget_source];
  if (s.last_seen.is_zero()) s.last_seen = now;
  for (auto it = s.admitted.begin(); it != s.admitted.end(); ++it) {
    if (it->value != port.budget_time.value) continue;
    s.admitted.erase(it);
    break;
  }
  s.strikes.push_back(now);
  budget_log(5, str_format("DoS protection: Call %s from %s proved no caller (%S)", port.key,
                           ip_address_text(port.budget_source, true),
                           no_account ? "no such account" : "no valid credentials"));
  // A trunk passes on its callers' wrong numbers, a registered phone its user's: neither is
  // to be blacklisted for them.
  if (!port.budget_known) report_authentication_result(now, port.budget_source, false, str("sip"));
}

int invite_budget_sources() { return int(sources.size()); }

void reset_invite_budget() {
  admissions.clear();
  refunded_admissions = 0;
  known_admissions = 0;
  sources.clear();
  active_unknown = 0;
  last_count = rtimestamp();
}
