// Routing an attendant call to its destination: the application of the destination's account
// type, and for an extension the decision order of ringing (own mailbox, do-not-disturb,
// unconditional forwarding, registrations, line limit, screening) and the legs themselves.
#include "apps/attendant/attendant_call.h"
#include "apps/attendant/attendant_internal.h"
#include "bus/commands.h"
#include "callctl/call_applications.h"
#include "callctl/call_hangup.h"
#include "callctl/call_routing.h"
#include "callctl/call_rows.h"
#include "callctl/call_timing.h"
#include "callctl/incoming_call.h"
#include "callctl/outgoing_legs.h"
#include "core/str_format.h"
#include "sip/syntax/name_addr.h"
#include "sip/syntax/sip_uri.h"
#include "store/account_address.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/extension_settings.h"
#include "store/schema.h"

namespace {

// Stands for "this timer is not wanted": ring_legs compares the results of get_mailbox_timeout and
// get_cfn_timeout with it, and assigns it itself to switch off one of two timers.
constexpr int no_timer = 100000;

// Texts the routing of every call passes, made once instead of from C text at each use.
str const text_alerting("alerting"), text_call_return("call_return"), text_noise("noise"),
    text_internal("internal"), text_external("external");

str domain_cell(int domain, char const* column) { return domains.get(domain, column); }

// The number of a caller as the address book files it: the user part in global form.
str caller_number(str const& from, int domain) {
  return domain_number_to_global(domain, name_addr(from).uri().user());
}

// Needs at least three digits, which one plus sign may precede: "123" and "+123" pass, "12" and
// "+12" do not. Other characters, including blanks and dashes, make it false.
bool is_phone_number(str const& text) {
  if (text.length() < (text.starts_with("+") ? 4 : 3)) return false;
  for (int32_t i = text.starts_with("+") ? 1 : 0; i < text.length(); i++)
    if (text.char_at(i) < '0' || text.char_at(i) > '9') return false;
  return true;
}

// The owner type an account type gets and the entry that starts its application; null when
// the type is none of the applications.
struct application_of_type {
  char const* type;
  char const* owner;
  // Names a slot of call_application_entries, not a function. The function pointer is read from
  // call_apps only when a call is handed over, so it can still turn out null then.
  void (*call_application_entries::*start)(int);
};

// The types "attendants" and "callingcards" are absent because they start differently, see
// hand_to_application; "extensions" never gets that far, since route_to_account rings those
// itself.
application_of_type const applications[] = {
    {"hunts", "hunt", &call_application_entries::hunt_start},
    {"conferences", "conference", &call_application_entries::conference_start},
    {"hoots", "hoot", &call_application_entries::hoot_start},
    {"acds", "acd", &call_application_entries::acd_start},
    {"srvflags", "srvflag", &call_application_entries::srvflag_start},
    {"ivrnodes", "ivrnode", &call_application_entries::ivrnode_start},
};

}  // namespace

// Only the values "false" and "orbit" switch a mailbox off; an empty setting counts as enabled.
bool mailbox_enabled(int account) {
  // Without a voicemail application no mailbox can take a call.
  if (account == 0 || call_apps.mailbox_start == nullptr || !is_extension(account)) return false;
  str enable = extension_value(account, "mb_enable");
  return enable != "false" && enable != "orbit";
}

// A caller of 0 is no extension and is always held off while the setting is "true". An extension
// gets through only when account_permits grants it "disturb"; without that hook it is held off as
// well.
bool is_dnd(int account, int caller) {
  if (extension_value(account, "dnd") != "true") return false;
  if (caller == 0) return true;
  if (call_apps.account_permits != nullptr)
    return !call_apps.account_permits(caller, account, str("disturb"));
  return true;
}

bool domain_canonical_numbers(int domain) { return domain_cell(domain, "canon") != "false"; }

bool call_from_admin_extension(int call) {
  int caller = call_cell(call, "extension").to_int();
  return caller != 0 && extension_value(caller, "admin") == "true";
}

// Returns the list type of the number, such as "white" or "black", which ring_extension and
// camp_on_allowed act on. The account's own entry wins over one of the domain.
str address_book_type(int account, str const& number) {
  // Only numbers and the domain's own accounts are filed in address books.
  if (!is_phone_number(number) && find_user(user_domain(account), number, false) == 0) return str();
  int entry = adrbook.find_pair("number", number, "user", str(account, 0));
  // The domain's rows include personal entries of other accounts. Those have a user and are
  // skipped, so that one extension's black list does not apply to another.
  if (entry == 0)
    for (int r : adrbook.select_pair("number", number, "domain",
                                     str(user_domain(account), 0), 1 << 30, 0, false))
      if (adrbook.get_is_empty(r, "user")) {
        entry = r;
        break;
      }
  return adrbook.get(entry, "type");
}

// With the prefix "8", the number "840" is looked up as the account "40". The result is 0 unless
// that account is an extension with an enabled mailbox, so a caller may go straight to the mailbox
// with any other result.
int find_mailbox_by_prefix(int domain, str const& number) {
  str prefix = domain_cell(domain, "mb_prefix");
  if (prefix.is_empty() || !number.starts_with(prefix.c_str())) return 0;
  if (!domain_cell(domain, "voicemail").is_empty()) {
    app_log(7, str("Mailbox prefix ignored because external voicemail in use"));
    return 0;
  }
  int account = find_user(domain, number.substr_from(prefix.length()), false);
  return account != 0 && users.get_equals(account, "type", "extensions") && mailbox_enabled(account)
             ? account
             : 0;
}

// The setting cfr lets the devices of another account of the same domain ring instead of the
// account's own. It is followed one step only: the other account's cfr is not read. A name that is
// no account leaves the account's own devices.
std::set<int> ringing_registrations(int account) {
  int answering = account;
  str cfr = extension_value(account, "cfr");
  if (!cfr.is_empty()) {
    int other = find_user(user_domain(account), cfr, false);
    if (other != 0) answering = other;
  }
  // Devices that registered for calls (not for an event package), in row order.
  return live_registrations(answering, str());
}

// Keeps a call from being forwarded back to the extension that is making it. The test for 0
// matters: for an outside caller both sides would be 0 whenever the name is no account, and every
// outside number would look like the caller's own.
bool attendant_call::is_own_extension(str const& name) const {
  int caller = call_cell(row, "extension").to_int();
  return caller != 0 && find_user(domain, name, false) == caller;
}

str attendant_call::forwarding_target(char const* column) const {
  return normalize_phone_number(domain, extension_value(dest, str(column)));
}

// Gives the call away: row is cleared before route_call gets it, so this object no longer holds a
// call that is being routed elsewhere. Nothing that needs row may follow a call of this method.
void attendant_call::route_to(int caller, str const& number, str const& dialled) {
  sip_uri uri = make_sip_uri(number, domain);
  int r = row;
  row = 0;
  route_call(caller, r, uri, dialled);
}

// Expects dest to be set, with 0 for a name that was not found.
void attendant_call::route_to_account() {
  stop_fax_detection();
  if (dest == 0) {
    set_state(str("not_existing"));
    return;
  }
  // Read before oext is written below, because ring_legs takes a value here as the sign of a
  // forwarded call. A first call to 40 passes on an empty text and stores 40; if the call later
  // comes to 41, the stored 40 is passed on and shown. Since only an empty oext is filled, the
  // first extension stays recorded.
  str previous_oext = call_cell(row, "oext");
  if (previous_oext.to_int() == 0 && call_cell(row, "domain").to_int() == user_domain(dest)) {
    app_log(7, str_format("Attendant: Calling extension %s", user_name(dest)));
    calls.set(row, "oext", str(dest, 0));
  }
  str type = users.get(dest, "type");
  if (type != "extensions") {
    hand_to_application(type);
    return;
  }
  ring_extension(previous_oext);
}

// Makes the application the owner of the call and starts it. The owner must be changed while row
// is still set; after that row is cleared and only the local r is used.
void attendant_call::hand_to_application(str const& type) {
  auto& apps = call_apps;
  void (*start_entry)(int) = nullptr;
  char const* owner = nullptr;
  for (auto const& a : applications)
    if (type == a.type) {
      owner = a.owner;
      start_entry = apps.*(a.start);
    }
  // These two have no table entry: an attendant is started through a new attendant_call on the
  // same call, and extcall_start takes a second argument, which the table's function type does not
  // allow.
  if (type == "attendants") owner = "attendant";
  if (type == "callingcards") owner = "extcall";
  if (owner == nullptr) {
    app_log(0, str_format("Attendant: Account %s has the unknown type %s", user_name(dest), type));
    reject("not_existing", 404, str("Not Found"));
    return;
  }
  if (domain_canonical_numbers(domain)) calls.set(row, "to", user_name_addr(dest, str()));
  change_call_owner(row, dest, str(owner));
  int r = row;
  row = 0;
  if (type == "attendants") {
    attendant_call next(call_id);
    next.start_with_number(str(), true);
  } else if (type == "callingcards" && apps.extcall_start != nullptr) {
    apps.extcall_start(r, str());
  } else if (start_entry != nullptr) {
    // The last branch below also catches known types whose entry is null, so a call for an
    // application that is not present gets a 404 instead of being left without an owner that
    // answers.
    start_entry(r);
  } else {
    reject_call(r, 404, str("Not Found"));
  }
}

// Each step either disposes of the call and returns or lets it fall through to the next, so
// ring_legs is reached only when nothing before it has taken the call. Moving a step changes which
// rule wins.
void attendant_call::ring_extension(str const& previous_oext) {
  calls.set(row, "picture", extension_value(dest, "picture"));
  int caller = call_cell(row, "extension").to_int();
  // An extension that calls itself gets its own mailbox. An outside caller has the number 0 and
  // cannot match, as dest is not 0 here.
  if (domain_cell(domain, "mailbox_call") != "false" && dest == caller && mailbox_enabled(dest)) {
    to_mailbox("unconditional");
    return;
  }
  if (domain_canonical_numbers(domain)) calls.set(row, "to", user_name_addr(dest, str()));
  if (is_dnd(dest, caller)) {
    handle_unavailable();
    return;
  }
  str cfa = forwarding_target("cfa");
  // A target that is the caller's own extension is ignored, and dest rings as if nothing were set.
  // The same holds for cfd below.
  if (!cfa.is_empty() && !is_own_extension(cfa)) {
    redirect(cfa);
    return;
  }
  std::set<int> cell_rows;
  str cell_time;
  // Asked before the registrations are checked, because cell phones alone are enough to go on:
  // with no device, no usable cfd and fork set, ring_legs gets an empty set of contacts.
  bool fork = should_fork_to_cell(cell_rows, cell_time);
  std::set<int> contacts = ringing_registrations(dest);
  if (contacts.empty()) {
    str cfd = forwarding_target("cfd");
    if (!cfd.is_empty() && !is_own_extension(cfd)) {
      redirect(cfd);
      return;
    }
    if (!fork) {
      handle_unavailable();
      return;
    }
  }
  // Comes after both forwardings, so an extension whose lines are all taken still forwards with
  // cfa.
  if (!extension_has_free_line(dest, false)) {
    handle_busy();
    return;
  }
  str cmc;
  str from = call_cell(row, "from");
  // The caller may be rewritten here, and cmc filled; both are stored in the call before
  // screening. The address book is then searched with the rewritten number.
  str canonical = canonicalise_caller(from, domain, dest, cmc);
  if (canonical != from) calls.set(row, "from", canonical);
  if (!cmc.is_empty()) calls.set(row, "cmc", cmc);
  str number = caller_number(canonical, domain);
  str listed = address_book_type(dest, number);
  str anonymous = extension_value(dest, "anonymous");
  bool known = !is_unknown_destination(name_addr(canonical));
  // A listed number is decided before the setting "anonymous" is looked at, so a white-listed
  // caller rings through even when that setting is "all".
  if (listed == "white") {
    app_log(7, str_format("Caller %s is on white list", number));
  } else if (listed == "black") {
    // For a black-listed caller the setting only chooses the treatment: "true" blocks, "reject"
    // sets the state "blocked", and anything else, even an empty setting, asks for the name. None
    // of them rings the extension.
    app_log(7, str_format("Caller %s is on black list", number));
    if (anonymous == "true")
      handle_blocked();
    else if (anonymous == "reject")
      set_state(str("blocked"));
    else
      ask_name();
    return;
  } else if (anonymous == "all") {
    // The value "all" asks every caller on neither list, known or not. The values tested next
    // concern unknown callers only; a known caller goes on to ring.
    ask_name();
    return;
  } else if (!known && (anonymous == "true" || anonymous == "ask" || anonymous == "reject")) {
    if (anonymous == "true")
      handle_blocked();
    else if (anonymous == "ask")
      ask_name();
    else
      set_state(str("blocked"));
    return;
  }
  int cell_delay = cell_time.to_int();
  if (fork && !cell_time.is_number()) {
    app_log(3, str_format("Attendant: Cell delay %s is no number; the cell phones ring at once",
                          cell_time));
    cell_delay = 0;
  }
  ring_legs(contacts, canonical, previous_oext, known, cell_delay, fork, cell_rows);
}

// Arms the timers, starts the legs and then checks that at least one exists. The contacts may be
// empty when cell phones ring.
void attendant_call::ring_legs(std::set<int> const& contacts, str const& from,
                               str const& previous_oext, bool known, int cell_delay, bool fork,
                               std::set<int> const& cell_rows) {
  int mailbox = get_mailbox_timeout(dest);
  // One timeout serves two purposes. If get_cfn_timeout gives 20, a set cfn arms the timer
  // "extension" with 20; without cfn the same 20 arms "noanswer", and that only if no mailbox
  // timer will take the call.
  bool with_cfn = !forwarding_target("cfn").is_empty();
  int extension = with_cfn ? get_cfn_timeout(dest) : no_timer;
  int noanswer = with_cfn ? no_timer : get_cfn_timeout(dest);
  if (mailbox != no_timer) set_timer(mailbox, "mailbox");
  if (extension != no_timer) set_timer(extension, "extension");
  if (noanswer != no_timer && mailbox == no_timer) set_timer(noanswer, "noanswer");
  bool cells_ring = fork && !cell_rows.empty();
  // The delay gives the devices a head start. Without devices nobody would ring during it, so the
  // cell phones are then called at once further down.
  if (cells_ring && !contacts.empty() && cell_delay > 0) set_timer(cell_delay, "cell");
  int caller = call_cell(row, "extension").to_int();
  if (caller != 0) {
    // The caller is now reaching the extension directly, so callbacks the two have requested of
    // each other, in either direction, are dropped.
    str const dest_text(dest, 0), caller_text(caller, 0);
    auto_callbacks.remove_where_pair("tuser", dest_text, "fuser", caller_text);
    auto_callbacks.remove_where_pair("tuser", caller_text, "fuser", dest_text);
  }
  set_call_state(row, text_alerting);
  str leg_from = from;
  int forwarded_by = previous_oext.to_int();
  // Shows who passed the call on: caller 123 without a display name, forwarded by 40, appears as
  // "123 R:40". The change is made in leg_from only, so that the call_return stored below keeps
  // the plain address.
  if (forwarded_by != 0) {
    name_addr shown(from);
    str name = shown.display_name().is_empty() ? shown.uri().user() : shown.display_name();
    shown.set_display_name(str_format("%s R:%s", name, user_name(forwarded_by)));
    leg_from = shown.to_text();
  }
  // Unknown callers are not stored, so the last known one stays available for calling back.
  if (known) set_extension_value(dest, text_call_return, from);
  str to = user_name_addr(dest, call_cell(row, "to"));
  str alert;
  if (call_apps.ring_tone_name != nullptr)
    alert = call_apps.ring_tone_name(caller != 0 ? text_internal : text_external);
  str picture = caller != 0 ? extension_value(caller, "picture") : str();
  (void)place_call(contacts, row, call_id, leg_from, to, 0, dest,
                   calls.get_equals(row, "secure", "true"),
                   alert, picture, false);
  if (cells_ring && (contacts.empty() || cell_delay == 0))
    for (int r : cell_rows) (void)call_cell_phone(cells.get(r, "number"));
  // Nothing rings at all (no device took the INVITE, no cell phone has a route): the caller
  // is not left waiting for the no-answer timer.
  if (calls.count("reference", call_id) == 0) {
    handle_unavailable();
    return;
  }
  set_state(text_noise);
}

// Rings an extension directly, without looking at forwarding, address book or cell phones. The
// legs of an earlier attempt are hung up first, since they hang on the same call_id as the new
// ones.
void attendant_call::call_extension(str const& name) {
  hangup_calls_by_reference(call_id);
  ctrl_send_clear_dialog_timeout(call_id);
  reset_choice(name);
  dest = find_user(domain, name, false);
  if (dest == 0) {
    set_state(str("not_existing"));
    return;
  }
  // Tested before do-not-disturb, unlike in ring_extension: an extension with no free line counts
  // as busy here even if it is also on do-not-disturb.
  if (!extension_has_free_line(dest, true)) {
    app_log(5, str_format("Extension %s has already maximum number of calls", name));
    handle_busy();
    return;
  }
  int caller = call_cell(row, "extension").to_int();
  std::set<int> contacts = ringing_registrations(dest);
  if (is_dnd(dest, caller) || contacts.empty()) {
    handle_unavailable();
    return;
  }
  calls.set(row, "to", user_name_addr(dest, call_cell(row, "to")));
  // The tone "intercom" is used only when exactly one device will ring; with several it is
  // "internal".
  str alert;
  if (call_apps.ring_tone_name != nullptr)
    alert = call_apps.ring_tone_name(str(contacts.size() == 1 ? "intercom" : "internal"));
  str picture = caller != 0 ? extension_value(caller, "picture") : str();
  (void)place_call(contacts, row, call_id, call_cell(row, "from"), call_cell(row, "to"), 0, dest,
                   call_cell(row, "secure") == "true", alert, picture, false);
  set_state(str("noise"));
}

// An account of that name wins over a mailbox prefix. If neither fits, dest stays 0 and
// route_to_account sets the state "not_existing".
void attendant_call::route_number(str const& name) {
  dest = find_user(domain, name, false);
  if (dest == 0) {
    int mailbox = find_mailbox_by_prefix(domain, name);
    if (mailbox != 0) {
      dest = mailbox;
      to_mailbox("unconditional");
      return;
    }
  }
  route_to_account();
}

// An extension routes the typed digits under its own account; an outside caller has none, so user
// stands in.
void attendant_call::route_dialled_text() {
  stop_fax_detection();
  int caller = call_cell(row, "extension").to_int();
  route_to(caller != 0 ? caller : user, digits, str());
}

// Sends the call on to another number in the name of dest, not of the caller. The loop count comes
// first, so two extensions that forward to each other end in a 482 instead of circling.
void attendant_call::redirect(str const& number) {
  if (count_redirection_loop(row)) {
    hangup_calls_by_reference(call_id);
    set_call_phase(row, str());
    hangup_call(row, 482, str("Loop Detected"));
    row = 0;
    return;
  }
  ctrl_send_clear_dialog_timeout(call_id);
  int target = find_user(domain, number, false);
  // The test for 0 keeps outside numbers out of this branch. Forwarding to oneself would only
  // repeat the same decision.
  if (target != 0 && target == dest) {
    app_log(3, str("Cannot redirect to myself"));
    handle_unavailable();
    return;
  }
  // An outside number reached while ringing is not routed here: the call stays with this object,
  // the number is kept in redirect_number and the state changes. Other cases are routed at once.
  if (state == "ringing" && target == 0) {
    app_log(5, str_format("Attendant: Redirecting to external number %s", number));
    redirect_number = number;
    set_state(str("redirecting"));
    return;
  }
  app_log(5, str_format("Attendant: Redirect to %s", number));
  stop_fax_detection();
  route_to(dest, number, str());
}

// Expects dest to be the owner of the mailbox. It tests only that the application is there, not
// mailbox_enabled. Owner and diversion are set before row is cleared, as both need it.
void attendant_call::to_mailbox(char const* reason) {
  if (call_apps.mailbox_start == nullptr) {
    app_log(3, str_format("Attendant: No voicemail for %s", user_name(dest)));
    reject("busy", 480, str("Temporarily Unavailable"));
    return;
  }
  change_call_owner(row, dest, str("mailbox"));
  set_call_diversion(row, dest, str(reason));
  int r = row;
  row = 0;
  call_apps.mailbox_start(r);
}
