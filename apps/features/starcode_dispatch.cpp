// What a dialled feature code does: the domain's code columns, tried in one fixed order (the
// table `code_rows` below). The first code that matches and is carried out ends the walk and
// gives the call's first state; a handler that answers the empty text lets the walk go on.
#include "apps/features/account_permissions.h"
#include "apps/features/starcode_call.h"
#include "apps/groups/call_pickup.h"
#include "callctl/call_applications.h"
#include "callctl/call_hangup.h"
#include "callctl/call_routing.h"
#include "callctl/call_timing.h"
#include "core/html_text.h"
#include "core/log.h"
#include "core/str_format.h"
#include "core/text.h"
#include "core/wildcard.h"
#include "sip/syntax/name_addr.h"
#include "store/account_address.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/domain_names.h"
#include "store/extension_settings.h"
#include "store/schema.h"
#include "store/service_hooks.h"

namespace {

void app_log(int level, str const& text) {
  if (log_enabled(log_app, level)) log_message(log_app, level, text);
}

// One dispatch: the call, the dialled text, and what the walk learnt on its way.
struct walk {
  starcode_call& call;
  str const& text;
  bool pin_checked;
  str rest;     // the text behind the code of the row being tried
  str refusal;  // a refused redirect of applications: the state when nothing later matches

  str code(char const* column) const { return domains.get(call.domain, str(column)); }
  bool exact(char const* column) const {
    str c = code(column);
    return !c.is_empty() && text == c;
  }
  bool prefix(char const* column) {
    str c = code(column);
    if (c.is_empty() || text.left(c.length()) != c) return false;
    rest = text.substr_from(c.length());
    return true;
  }
  str setting(char const* column) const { return extension_value(call.account, str(column)); }
  void set(char const* column, str const& value) const {
    set_extension_value(call.account, str(column), value);
  }
  void status_mail() const {
    if (extension_status_mailer != nullptr) extension_status_mailer(call.account);
  }
  // Writes the column, mails the status page and answers the state.
  str switched(char const* column, char const* value, char const* state) const {
    set(column, str(value));
    status_mail();
    return str(state);
  }
  bool mailbox_usable() const {
    str enable = setting("mb_enable");
    return enable != "false" && enable != "orbit";
  }
};

using handler = str (*)(walk& w);

enum class match { exact, prefix, own };  // own: the handler tests its code columns itself

struct code_row {
  char const* column;
  match how;
  handler run;
};

str unavail(walk&) { return str("unavail"); }

str trace(walk& w) {
  bool sent = call_apps.send_trace_of_last_call != nullptr &&
              call_apps.send_trace_of_last_call(w.call.account);
  return str(sent ? "trace" : "unavail");
}

str white(walk& w) {
  return w.call.row != 0 && w.call.list_last_caller(str("white")) ? str("white") : str();
}
str black(walk& w) {
  return w.call.row != 0 && w.call.list_last_caller(str("black")) ? str("black") : str();
}

str bcide(walk& w) { return w.switched("block_cid", "true", "bcide"); }
str bcidd(walk& w) { return w.switched("block_cid", "false", "bcidd"); }
str cfr(walk&) { return str("cfr1"); }
str cfad(walk& w) { return w.switched("cfa", "", "cfad"); }
str cfbd(walk& w) { return w.switched("cfb", "", "cfbd"); }
str cfnd(walk& w) { return w.switched("cfn", "", "cfnd"); }

// The two do-not-disturb codes; equal codes toggle.
str do_not_disturb(walk& w) {
  bool off = w.exact("code_dndd"), on = w.exact("code_dnde");
  if (!off && !on) return str();
  if (off && on) on = w.setting("dnd") != "true";
  if (on) return w.switched("dnd", "true", "dnde");
  (void)w.switched("dnd", "false", "dndd");
  if (count_extension_calls(w.call.account) == 0 && call_apps.check_auto_callbacks != nullptr)
    call_apps.check_auto_callbacks(w.call.account);
  return str("dndd");
}

// The agent codes alone: every agent group of the domain; equal codes toggle.
str agent_all(walk& w) {
  bool in = w.exact("code_agent_login"), out = w.exact("code_agent_logout");
  if (!in && !out) return str();
  int a = w.call.account;
  if (in && out)
    out = call_apps.agent_in_any_acd != nullptr && call_apps.agent_in_any_acd(a);
  if (!out) {
    app_log(5, str_format("Agent %s logged in", user_address(a)));
    if (call_apps.agent_login_all == nullptr || !call_apps.agent_login_all(a)) return unavail(w);
    w.status_mail();
    return str("agent_login");
  }
  if (call_apps.agent_logout_all == nullptr || !call_apps.agent_logout_all(a)) return unavail(w);
  w.status_mail();
  app_log(5, str_format("Agent %s logged out", user_address(a)));
  return str("agent_logout");
}

// An agent code followed by the name of one agent group.
str agent_group(walk& w) {
  bool in = w.prefix("code_agent_login");
  str in_rest = w.rest;
  bool out = w.prefix("code_agent_logout");
  if (!in && !out) return str();
  str name = in ? in_rest : w.rest;
  int group = name.is_empty() ? 0 : find_user(w.call.domain, name, false);
  if (group == 0) return str();
  // The agent-group operations change the agent-group row that the account's `id` names: an
  // account of any other type would name (and change) an unrelated row.
  if (users.get(group, str("type")) != "acds") {
    app_log(5, str_format("Agent code: %s is no agent group", name));
    return unavail(w);
  }
  int a = w.call.account;
  if (in && out)
    out = call_apps.agent_in_acd != nullptr && call_apps.agent_in_acd(a, group);
  if (!out) {
    app_log(5, str_format("Agent %s logged in to %s", user_name(a), name));
    if (call_apps.agent_login == nullptr || !call_apps.agent_login(a, group, true))
      return unavail(w);
    w.status_mail();
    return str("agent_login");
  }
  if (call_apps.agent_logout == nullptr || !call_apps.agent_logout(a, group, true))
    return unavail(w);
  w.status_mail();
  app_log(5, str_format("Agent %s logged out of %s", user_name(a), name));
  return str("agent_logout");
}

str intercom(walk&) { return str("ie"); }

str clear_message_indicator(walk& w) {
  w.set("vm_indicator", str());
  if (call_apps.send_mwi_notify != nullptr) call_apps.send_mwi_notify(w.call.account);
  return str("clrvm");
}

str go_to_mailbox(walk&) { return str("mailbox"); }

// "*98*n": personal greeting n (1 to 5) of the own mailbox.
str record_personal_greeting(walk& w) {
  if (!w.mailbox_usable()) return unavail(w);
  int n = w.rest.substr_from(1).to_int();
  if (n <= 0 || n > 5) n = 1;
  std::set<str> greetings = split_to_set(w.setting("personal_greetings"), ' ');
  std::set<str> recorded = greetings, deleted = greetings;
  recorded.insert(str(n, 0));
  deleted.erase(str(n, 0));
  int a = w.call.account;
  w.call.ivr_var1 = str_format("%s %d %s %s %s %s", str("extensions"),
                               users.get(a, str("id")).to_int(),
                               personal_greeting_path(a, str(n, 0)), str("personal_greetings"),
                               url_encode(join_set(recorded)), url_encode(join_set(deleted)));
  return str("prerec");
}

// "*98" followed by an auto attendant's, IVR node's or agent group's name, and for attendants
// and agent groups "*" and the number of the prompt.
str record_application_prompt(walk& w) {
  str name = w.rest.field(0, '*');
  int k = w.rest.field(1, '*').to_int();
  int app = name.is_empty() ? 0 : find_user(w.call.domain, name, false);
  str type = users.get(app, str("type"));
  if (app == 0 || (type != "attendants" && type != "ivrnodes" && type != "acds"))
    return unavail(w);
  int id = users.get(app, str("id")).to_int();
  str descriptor;
  if (type == "attendants") {
    if (k < 0 || k > 5) k = 0;
    descriptor = k != 0 ? str_format("attendants %d recordings/att%d_%d.wav wf%d", id, k, app, k)
                        : str_format("attendants %d recordings/att%d.wav wavfile", id, app);
  } else if (type == "ivrnodes") {
    descriptor = str_format("ivrnodes %d recordings/ivr%d.wav wavfile", id, app);
  } else {
    if (k < 0 || k > 9) k = 0;
    descriptor = str_format("acds %d recordings/acd%d_%d.wav wavfile%d", id, k, app, k);
  }
  w.call.ivr_var1 = descriptor;
  str admin = find_table(type).get(id, str("admin"));
  if (admin.trim(str::lws).is_empty()) return str("prerec");
  str caller = user_name(w.call.account);
  for (int i = 0;; i++) {
    str pattern = admin.word(i, str::lws);
    if (pattern.is_empty()) return unavail(w);
    if (wildcard_match(caller, pattern)) return str("prerec");
  }
}

// The recording code ends the walk whatever comes of it.
str record(walk& w) {
  if (!w.pin_checked && domains.get(w.call.domain, str("mb_enter_pin")) != "false" &&
      !w.setting("mb_pin").is_empty()) {
    w.call.ivr_var2 = w.text;
    w.call.ivr_var1 = str();
    return str("pin");
  }
  if (w.rest.is_empty()) return str(w.mailbox_usable() ? "mailbox_rec" : "unavail");
  if (w.rest[0] == '*') return record_personal_greeting(w);
  return record_application_prompt(w);
}

str banoe(walk& w) { return w.switched("anonymous", "true", "banoe"); }
str banod(walk& w) { return w.switched("anonymous", "false", "banod"); }

str vme(walk& w) {
  if (w.setting("email_address").is_empty()) return unavail(w);
  w.set("vmail_option", str("read"));
  w.set("email_vmail", str("attach"));
  return str("vme");
}
str vmd(walk& w) {
  w.set("vmail_option", str("keep"));
  w.set("email_vmail", str("none"));
  return str("vmd");
}

// The night-service redirection of attendants, hunt groups and agent groups; a refusal lets the
// walk go on and is the answer when nothing later matches.
str redirect_applications(walk& w) {
  if (w.setting("predir").trim(str::lws).is_empty()) {
    w.refusal = str("not_allowed");
    return str();
  }
  w.call.ivr_var2 = w.rest;
  if (w.rest.is_empty()) return str("cfaa");
  int app = find_user(w.call.domain, w.rest, false);
  if (app == 0) {
    w.refusal = str("not_exist");
    return str();
  }
  str type = users.get(app, str("type"));
  if (type == "attendants" || type == "acds" || type == "hunts") return str("cfaa");
  w.refusal = str("not_allowed");
  return str();
}

str forward_always(walk& w) {
  if (w.rest.is_empty()) return str("cfae");
  str target = w.rest[0] == '-' ? w.rest.substr_from(1) : w.rest;
  w.call.ivr_var1 = target;
  if (!target.is_empty() && find_user(w.call.domain, target, false) == w.call.account)
    return w.switched("cfa", "", "cfad");
  w.set("cfa", target);
  w.status_mail();
  return str("cfae2");
}

str forward(walk& w, char const* column, char const* ask, char const* done) {
  if (w.rest.is_empty()) return str(ask);
  w.call.ivr_var1 = w.rest;
  w.set(column, w.rest);
  w.status_mail();
  return str(done);
}
str forward_busy(walk& w) { return forward(w, "cfb", "cfbe", "cfbe2"); }
str forward_no_answer(walk& w) { return forward(w, "cfn", "cfne", "cfne2"); }

str park(walk& w) {
  if (w.rest.is_empty() && w.setting("orbits") == "*") return str("pe");
  int orbit = park_call(w.call.account, w.call.row, w.rest);
  if (orbit == 0) return str("park_failed");
  w.call.ivr_var1 = user_name(orbit);
  return str("park");
}

str retrieve(walk&) { return str("re"); }

str transfer(walk& w) {
  if (w.rest.is_empty()) {
    app_log(5, str("Transfer: No destination behind the code"));
    return unavail(w);
  }
  int held = other_call_of_extension(w.call.account, w.call.row);
  int far = held != 0 ? partner_call_row(held) : 0;
  if (far == 0) return unavail(w);
  set_call_phase(far, str());
  hangup_calls_by_reference(calls.get(far, str("id")));
  route_call(w.call.account, far, make_sip_uri(w.rest, w.call.domain), str());
  return str("trans");
}

struct intercept_texts {
  char const *mode, *no_user, *denied, *no_call;
};
intercept_texts const intercepts[] = {
    {"barge", "Call barge in to %s failed, user not found",
     "Call barge in to %s failed, permission denied", "Call barge in: No call found"},
    {"teach", "Teach to %s failed, user not found", "Teach to %s failed, permission denied",
     "Teach: No call found"},
    {"listen", "Listen to %s failed, user not found", "Listen to %s failed, permission denied",
     "Listen: No call found"},
};

str intercept(walk& w, intercept_texts const& t) {
  int target = w.rest.is_empty() ? 0 : find_user(w.call.domain, w.rest, false);
  if (target == 0) {
    app_log(5, str_format(t.no_user, w.rest));
    return str();
  }
  if (!account_permits(w.call.account, target, str(t.mode))) {
    app_log(5, str_format(t.denied, w.rest));
    return str();
  }
  int found = 0;
  for (int row : calls.select(str("extension"), id_text(target), no_limit, 0, false))
    if (row != w.call.row) {
      found = row;
      break;
    }
  if (found == 0) {
    app_log(5, str(t.no_call));
    return str();
  }
  return intercept_call(found, w.call.row, str(t.mode)) ? str("tap") : str();
}
str barge(walk& w) { return intercept(w, intercepts[0]); }
str teach(walk& w) { return intercept(w, intercepts[1]); }
str listen(walk& w) { return intercept(w, intercepts[2]); }

str wakeup(walk&) { return str("wkw"); }
str credit(walk&) { return str("credit"); }

str cleanup(walk& w) {
  int target = w.rest.is_empty() ? 0 : find_user(w.call.domain, w.rest, false);
  if (target != 0 && is_extension(target)) {
    if (!account_permits(w.call.account, target, str("cleanup"))) {
      app_log(5, str_format("Cleaning up of extension %s failed, permission denied", w.rest));
      return str("not_allowed");
    }
    w.call.ivr_var1 = str(target, 0);
    return str("cleanup");
  }
  w.call.ivr_var1 = str(w.call.account, 0);
  return str("cleanup");
}

// The order of the codes. Two codes with the same text: the earlier row wins, except the
// do-not-disturb and agent pairs, which toggle.
code_row const code_rows[] = {
    {"code_trace", match::exact, trace},
    {"code_white", match::exact, white},
    {"code_black", match::exact, black},
    {"code_bcide", match::exact, bcide},
    {"code_bcidd", match::exact, bcidd},
    {"code_cfr", match::exact, cfr},
    {"code_cfad", match::exact, cfad},
    {"code_cfbd", match::exact, cfbd},
    {"code_cfnd", match::exact, cfnd},
    {nullptr, match::own, do_not_disturb},
    {nullptr, match::own, agent_all},
    {nullptr, match::own, agent_group},
    {"code_intercom", match::exact, intercom},
    {"code_clrvm", match::exact, clear_message_indicator},
    {"code_govm", match::exact, go_to_mailbox},
    {"code_rec", match::prefix, record},
    {"code_banoe", match::exact, banoe},
    {"code_banod", match::exact, banod},
    {"code_vme", match::exact, vme},
    {"code_vmd", match::exact, vmd},
    {"code_cfaa", match::prefix, redirect_applications},
    {"code_cfae", match::prefix, forward_always},
    {"code_cfbe", match::prefix, forward_busy},
    {"code_cfne", match::prefix, forward_no_answer},
    {"code_park", match::prefix, park},
    {"code_retrieve", match::exact, retrieve},
    {"code_transfer", match::prefix, transfer},
    {"code_barge", match::prefix, barge},
    {"code_teach", match::prefix, teach},
    {"code_listen", match::prefix, listen},
    {"code_wakeup", match::exact, wakeup},
    {"code_credit", match::exact, credit},
    {"code_cleanup", match::prefix, cleanup},
};

// A dialled text is a user part of a SIP URI: a code, then a number or an account name. One
// longer than any of those, or with blanks or control characters, names nothing, and its rest
// must not reach a forwarding column or a log line whole.
bool plausible_dialled_text(str const& text) {
  if (text.length() > 64) return false;
  for (int i = 0; i < text.length(); i++)
    if (text[i] <= ' ' || text[i] >= 0x7f) return false;
  return true;
}

}  // namespace

str starcode_call::dispatch(str const& dialled, bool pin_checked) {
  if (dialled.is_empty()) return str("unavail");
  if (!plausible_dialled_text(dialled)) {
    app_log(5, str_format("Starcode: Ignoring a dialled text of %d characters", dialled.length()));
    return str("unavail");
  }
  walk w{*this, dialled, pin_checked, str(), str()};
  for (code_row const& r : code_rows) {
    w.rest = str();
    if (r.how == match::exact && !w.exact(r.column)) continue;
    if (r.how == match::prefix && !w.prefix(r.column)) continue;
    str state = r.run(w);
    if (!state.is_empty()) return state;
  }
  return w.refusal.is_empty() ? str("unavail") : w.refusal;
}

bool starcode_call::list_last_caller(str const& list) {
  std::set<int> latest = cdr.select(str("tu"), id_text(account), 1, 0, true);
  if (latest.empty()) return false;
  name_addr from(cdr.get(*latest.begin(), str("f")));
  if (is_unknown_destination(from)) return false;
  str number = from.uri().user();
  ivr_var1 = number;
  str owner = id_text(account);
  int entry = adrbook.find_pair(str("number"), number, str("user"), owner);
  if (entry == 0) {
    entry = adrbook.new_row(false);
    if (entry == 0) return false;
    adrbook.set(entry, str("domain"), id_text(user_domain(account)));
    adrbook.set(entry, str("user"), owner);
    adrbook.set(entry, str("number"), number);
    adrbook.set(entry, str("display_number"), number);
  }
  adrbook.set(entry, str("type"), list, true, true);
  return true;
}
