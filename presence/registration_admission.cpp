#include "presence/registration_admission.h"

#include <string.h>

#include <vector>

#include "bus/bus.h"
#include "bus/commands.h"
#include "callctl/call_applications.h"
#include "callctl/call_rows.h"
#include "core/log.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "core/text.h"
#include "core/time_value.h"
#include "presence/account_state.h"
#include "presence/button_records.h"
#include "presence/call_owner.h"
#include "presence/dialog_watch.h"
#include "presence/key_messages.h"
#include "presence/presence_hooks.h"
#include "presence/presence_lists.h"
#include "presence/event_delivery.h"
#include "presence/received_messages.h"
#include "presence/registration_lookup.h"
#include "sip/syntax/name_addr.h"
#include "store/account_address.h"
#include "store/account_admin.h"
#include "store/account_lookup.h"
#include "store/dial_plan_rows.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "store/service_hooks.h"
#include "store/table.h"
#include "core/wildcard.h"
#include "apps/extcall/co_lines.h"

namespace {

// Column names, each made once: a str per look-up would cost a block and its release.
str const column_max_regs("max_regs");
str const column_instance("instance");
str const column_event("event");
str const column_tuser("tuser");
str const column_callid("callid");
str const column_contact("contact");
str const column_password("password");
str const column_auth_adr("auth_adr");
str const column_code_park("code_park");
str const column_buddies("buddies");
str const column_log_register("log_register");
str const column_domain("domain");
str const column_from("from");
str const column_to("to");
str const column_fuser("fuser");
str const column_www("www");
str const column_user_agent("user_agent");
str const column_date("date");

// The numbers of the registrations columns an admission writes. A column keeps its number once
// the table has it, so the names are looked up once instead of for every cell of every
// admission; a column the table lacks stays negative, is asked for again and is passed over.
struct admission_columns {
  int domain, from, to, fuser, tuser, event, callid, instance, contact, www, user_agent, date;
};
admission_columns written_columns = {-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1};  // pbx_mutex

admission_columns const& admission_column_numbers() {
  admission_columns& c = written_columns;
  for (int number : {c.domain, c.from, c.to, c.fuser, c.tuser, c.event, c.callid, c.instance,
                     c.contact, c.www, c.user_agent, c.date})
    if (number < 0) {
      c = {registrations.column_index(column_domain),  registrations.column_index(column_from),
           registrations.column_index(column_to),      registrations.column_index(column_fuser),
           registrations.column_index(column_tuser),   registrations.column_index(column_event),
           registrations.column_index(column_callid),  registrations.column_index(column_instance),
           registrations.column_index(column_contact), registrations.column_index(column_www),
           registrations.column_index(column_user_agent), registrations.column_index(column_date)};
      break;
    }
  return c;
}

// The expiry bounds of the last admission; refreshes (RRU) are clamped with them.
int32_t lower_bound = 0;  // guarded by pbx_mutex
int32_t upper_bound = 0;  // guarded by pbx_mutex

void log_at(int level, str const& text) {
  if (log_enabled(log_register, level)) log_message(log_register, level, text);
}

bool supported_package(str const& package) {
  return package.is_empty() || package == "message-summary" || package == "dialog" ||
         package == "x-tapi" || package == "presence" || package == "presence.winfo";
}

// A decimal expiry text read as far as it goes, saturated so that an expiry of 2^40 seconds
// stays a large positive number instead of wrapping.
int64_t read_expiry(str const& text) {
  str t = text.trim(str::lws);
  bool negative = t.starts_with("-");
  int64_t value = 0;
  for (int i = negative ? 1 : 0; i < t.length(); i++) {
    char c = char(t[i]);
    if (c < '0' || c > '9') break;
    if (value < (int64_t(1) << 40)) value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

int32_t clamp(int64_t value) {
  if (value < lower_bound) return lower_bound;
  if (value > upper_bound) return upper_bound;
  return int32_t(value);
}

void read_bounds() {
  lower_bound = get_setting_int(setting::min_expires);
  if (lower_bound < 1) lower_bound = 1;
  upper_bound = get_setting_int(setting::max_expires);
  if (upper_bound < lower_bound) upper_bound = lower_bound;
}

// The contact limit of an account: the setting, replaced by the domain's, then the extension's
// `max_regs` when it is a number.
int contact_limit(int account, int domain) {
  int limit = get_setting_int(setting::max_regs);
  str d = domains.get(domain, column_max_regs);
  if (d.is_number()) limit = d.to_int();
  str e = extension_value(account, column_max_regs);
  if (e.is_number()) limit = e.to_int();
  return limit;
}

str uri_text_of(str const& contact) {
  name_addr value(contact);
  str uri = value.uri().to_text();
  return uri.is_empty() ? contact : uri;
}

// The registrations row of a binding: by instance, by Call-ID, by account and contact.
int find_row(register_request const& r, str const& event, int account, str const& contact_uri) {
  str account_text = id_text(account);
  if (!r.instance.is_empty()) {
    int row = registrations.find_pair(column_instance, r.instance, column_event, event);
    if (row != 0 && registrations.get(row, column_tuser) == account_text) return row;
  }
  int row = registrations.find_pair(column_callid, r.call_id, column_event, event);
  if (row != 0) return row;
  return registrations.find_triple(column_tuser, account_text, column_contact, contact_uri,
                                   column_event, event);
}

void respond(register_request const& r, int code, str const& reason, int expires) {
  ctrl_send_register_response(r.call_id, r.cseq, code, reason, expires);
}

// Subscriptions held by `account` (column "fuser") or watching it ("tuser").
int subscription_count(char const* column, int account) {
  int n = 0;
  for (int row : registrations.select(str(column), id_text(account), no_limit, 0, false))
    if (!registrations.get(row, column_event).is_empty()) n++;
  return n;
}

// A contact must be a URI. An http(s) contact makes the exchange post event bodies to it, so
// only a phone that proved its password may give one (an extension without a password, or one
// trusted by address, registers unchallenged).
bool contact_is_usable(register_request const& r, str const& contact_uri, int account) {
  int colon = contact_uri.find_char(':');
  if (colon <= 0 || contact_uri.find_char('<') >= 0 || contact_uri.find_char('>') >= 0) {
    log_at(3, str_format("Registration: contact %s is not a URI", r.contact));
    respond(r, 400, str("Bad Contact"), 0);
    return false;
  }
  str scheme = contact_uri.left(colon).to_lower();
  if (scheme != "http" && scheme != "https") return true;
  if (!extension_value(account, column_password).is_empty() &&
      extension_value(account, column_auth_adr).trim(str::lws).is_empty())
    return true;
  log_at(3, str_format("Registration: %s may not register the web contact %s without a password",
                       user_name_addr(account, str()), contact_uri));
  respond(r, 403, str("Forbidden"), 0);
  return false;
}

// The items of a comma-separated header value, empty ones left out.
std::vector<str> header_items(str const& list) {
  std::vector<str> items;
  int start = 0;
  for (int i = 0; i <= list.length(); i++) {
    if (i < list.length() && list[i] != ',') continue;
    if (i > start) items.push_back(list.view(start, i));
    start = i + 1;
  }
  return items;
}

// SUBSCRIBE to the park code followed by an account name watches that account (an orbit key).
int park_code_target(str const& to, int domain) {
  str code = domains.get(domain, column_code_park);
  str user = name_addr(to).uri().user();
  if (code.is_empty() || user.length() <= code.length() || user.left(code.length()) != code)
    return 0;
  return find_user(domain, user.substr_from(code.length()));
}

// Whether the blank-separated name patterns of the account's column name `other`.
bool names_account(int account, char const* column, int other) {
  str patterns = extension_value(account, str(column));
  str name = user_name(other);
  for (int i = 0;; i++) {
    str pattern = patterns.word(i, str::lws);
    if (pattern.is_empty()) return false;
    if (wildcard_match(name, pattern)) return true;
  }
}

// Who may bind what for whom. A contact of another extension takes over its calls, so B's
// `register_permit` must name A; presence and dialog state are the watched account's calls,
// `dialog_subscribe` decides both; a mailbox summary only goes to the owner and the accounts its
// `mailbox_access` names. Answers the refusal itself.
bool subscription_permitted(register_request const& r, str const& package, int from, int to) {
  bool refused = false;
  if (package.is_empty())
    refused = from != to && !names_account(to, "register_permit", from);
  else if (package == "dialog" || package == "presence")
    refused = !may_watch_dialogs(to, from);
  else if (package == "message-summary")
    refused = from != to && !names_account(to, "mailbox_access", from);
  if (refused) {
    log_at(5, str_format("Registration: %s may not %s %s", user_name_addr(from, str()),
                         package.is_empty() ? str("register for") : str("subscribe to ") + package +
                                                                          " of",
                         user_name_addr(to, str())));
    respond(r, 403, str("Forbidden"), 0);
    return false;
  }
  if (package == "dialog" && header_list_contains(r.supported, str("eventlist")) &&
      extension_value(from, column_buddies).trim(str::lws).is_empty()) {
    respond(r, 404, str("Not Available"), 0);
    return false;
  }
  return true;
}

// The first NOTIFY of a new subscription, and the key records a new contact asked for.
void first_notify(register_request const& r, int row, str const& event, int from, int to) {
  bool list = header_list_contains(r.supported, str("eventlist"));
  if (event == "message-summary") {
    if (send_mwi_notify != nullptr) send_mwi_notify(to, row);
  } else if (event == "dialog") {
    if (list)
      dialog_list_body(from, row);
    else
      notify_account_state(to, row);
  } else if (event == "presence") {
    if (list)
      presence_list_body(from, row);
    else
      notify_presence(to, row);
  } else if (event.is_empty()) {
    str options = r.proxy_require;
    if (!options.is_empty() && !r.supported.is_empty())
      options += ",";
    options += r.supported;
    for (str const& item : header_items(options)) {
      if (!item.trim(str::lws).equals_nocase_cstr("buttons")) continue;
      registrations.set(row, str("buttons"), str("true"));
      send_buttons_to_subscriber(row);
    }
  }
}

}  // namespace

bool header_list_contains(str const& list, str const& word) {
  for (str const& item : header_items(list)) {
    int semicolon = item.find_char(';');
    str tag = semicolon >= 0 ? item.left(semicolon) : item;
    if (tag.trim(str::lws).equals_nocase(word)) return true;
  }
  return false;
}

// Whether registration_status_mail would do anything with a text for the account: a phone
// registering anew is common, and its line is most often logged at a level nobody collects.
static bool status_text_wanted(int account) {
  str how = extension_value(account, column_log_register);
  if (how.trim(str::lws).is_empty()) return log_enabled(log_register, 5);
  if (how.is_number()) return log_enabled(log_register, how.to_int());
  return true;
}

void registration_status_mail(int account, str const& text) {
  str how = extension_value(account, column_log_register);
  // An extension that asks for nothing still leaves the line in the register log at level 5,
  // where operators have always found registrations.
  if (how.trim(str::lws).is_empty()) {
    log_at(5, text);
  } else if (how.is_number()) {
    log_at(how.to_int(), text);
  } else if (how == "email_admin" || how == "email_both") {
    if (call_apps.send_admin_email != nullptr)
      call_apps.send_admin_email(setting::email_regstatus,
                                 str_format("Registration status changed for %s",
                                            user_address(account)),
                                 text);
  }
  if ((how == "email_user" || how == "email_both") && extension_status_mailer != nullptr)
    extension_status_mailer(account);
}

// Whether two name-addr texts without a display name hold the same URI byte for byte: the URI
// then ends at the first '>' (it holds none of its own), whatever parameters follow.
static bool same_angle_uri(str const& a, str const& b) {
  char const* p = a.peek();
  char const* q = b.peek();
  if (a.length() < 2 || b.length() < 2 || p[0] != '<' || q[0] != '<') return false;
  char const* close = static_cast<char const*>(memchr(p, '>', size_t(a.length())));
  if (close == nullptr) return false;
  size_t const n = size_t(close - p) + 1;
  return size_t(b.length()) >= n && memcmp(p, q, n) == 0;
}

// The account and domain of `party`, taken from those already found for `known` when both name
// the same user and host (a REGISTER's From and To nearly always do), else looked up. The same
// URI text (From and To differ in their tags) is known without reading the party's URI.
static void find_same_party(name_addr const& party, name_addr const& known, int known_account,
                            int known_domain, int& account, int& domain) {
  if (same_angle_uri(party.to_text(), known.to_text())) {
    account = known_account;
    domain = known_domain;
    return;
  }
  sip_uri const& a = party.uri();
  sip_uri const& b = known.uri();
  if (a.host() == b.host() && a.user() == b.user()) {
    account = known_account;
    domain = known_domain;
    return;
  }
  (void)find_user_by_uri(a, account, domain);
}

void register_policy(register_policy_request const& request) {
  int to_account = 0, to_domain = 0, from_account = 0, from_domain = 0;
  name_addr const from(request.from), to(request.to);
  bool found = find_user_by_uri(to.uri(), to_account, to_domain);
  find_same_party(from, to, to_account, to_domain, from_account, from_domain);
  str trusted, realm, username, password;
  if (found && from_account != 0 && from_domain == to_domain && is_extension(from_account)) {
    // The same URI text gives the same host and user: To's URI is read already.
    sip_uri const& from_uri =
        same_angle_uri(from.to_text(), to.to_text()) ? to.uri() : from.uri();
    int extension = extension_row(from_account);
    trusted = extensions.get(extension, column_auth_adr);
    realm = from_uri.host();
    username = from_uri.user();
    password = extensions.get(extension, column_password);
  }
  ctrl_send_set_register_policy(found, request.call_id, trusted, realm, username, password, str());
}

void handle_register_request(register_request const& r) {
  assert_locked(pbx_mutex, "set_min_expires");
  str package = r.event.field(0, ';').trim(str::lws).to_lower();
  if (r.event.starts_with(";")) package = str();
  if (!supported_package(package)) {
    respond(r, 489, str("Bad Event"), 0);
    return;
  }
  int from_account = 0, from_domain = 0, to_account = 0, to_domain = 0;
  name_addr const from_party(r.from), to_party(r.to);
  if (!find_user_by_uri(from_party.uri(), from_account, from_domain)) {
    if (domains.size() == 1 && domain_of_alias(from_party.uri().host()) == 0)
      log_at(5, str_format("You have only one domain and the domain %s cannot be found, consider "
                           "using \"localhost\" as the domain name",
                           from_party.uri().host()));
    respond(r, 404, str("Not Found"), 0);
    return;
  }
  find_same_party(to_party, from_party, from_account, from_domain, to_account, to_domain);
  if (to_account == 0 && to_domain != 0) to_account = park_code_target(r.to, to_domain);
  if (to_account == 0 || to_domain == 0) {
    respond(r, 404, str("Not Found"), 0);
    return;
  }
  if (from_domain != to_domain) {
    respond(r, 403, str("Forbidden"), 0);
    return;
  }
  if (!is_extension(from_account)) {
    respond(r, 404, str("Registration Not Possible"), 0);
    return;
  }
  if (!subscription_permitted(r, package, from_account, to_account)) return;
  str event = r.event.to_lower();
  str expires_text = r.expires.trim(str::lws);
  // A REGISTER or SUBSCRIBE without an expiry asks for the usual hour (RFC 3261 10.2.1 leaves
  // the default to the registrar); a text that is no number is refused rather than read as 0,
  // which would remove the binding.
  if (!expires_text.is_empty() && !expires_text.is_number()) {
    log_at(3, str_format("Registration: Cannot handle expiration %s", r.expires));
    respond(r, 400, str("Bad Request"), 0);
    return;
  }
  int64_t requested = expires_text.is_empty() ? 3600 : read_expiry(r.expires);
  // Only the status texts name the account, and most admissions write none: made when needed.
  auto account_text = [to_account] { return user_name_addr(to_account, str()); };
  if (r.contact.trim(str::lws) == "*") {
    if (requested != 0) {
      log_at(3, str("Registration: Cannot remove all registrations after a duration"));
    } else {
      if (event.is_empty())
        registration_status_mail(to_account, str("Account ") + account_text() +
                                                 " requested clearing of registration database");
      for (int row : registrations.select_pair(column_tuser, id_text(to_account), column_event,
                                               event, 1 << 30, 0, false))
        delete_registration(row);
    }
    respond(r, 200, str("Ok"), 0);
    return;
  }
  str contact_uri = uri_text_of(r.contact);
  if (!contact_is_usable(r, contact_uri, from_account)) return;
  int row = find_row(r, event, to_account, contact_uri);
  bool created = false;
  if (requested == 0) {
    if (row != 0 && event.is_empty())
      registration_status_mail(to_account,
                               str("Account ") + account_text() + " is removing a registration");
    if (row != 0) delete_registration(row);
    respond(r, 200, str("Ok"), 0);
    return;
  }
  if (row == 0) {
    if (!event.is_empty() && subscription_count("fuser", from_account) >= max_subscriptions) {
      log_at(3, str_format("Registration: %s holds %d subscriptions already, refusing another",
                           user_name_addr(from_account, str()), max_subscriptions));
      respond(r, 403, str("Too many subscriptions"), 0);
      return;
    }
    if (!event.is_empty() &&
        subscription_count("tuser", to_account) >= max_watching_subscriptions) {
      log_at(3, str_format("Registration: %d subscriptions watch %s already, refusing another",
                           max_watching_subscriptions, user_name_addr(to_account, str())));
      respond(r, 403, str("Too many subscriptions"), 0);
      return;
    }
    if (event.is_empty()) {
      int count = int(find_registrations(to_account, str()).size());
      if (count >= contact_limit(to_account, to_domain)) {
        respond(r, 403, str("Too many registrations"),
                int(requested > 0x7fffffff ? 0x7fffffff : requested));
        return;
      }
    }
    row = registrations.new_row(false);
    if (row == 0) {
      respond(r, 500, str("Server Internal Error"), 0);
      return;
    }
    created = true;
  }
  read_bounds();
  int32_t granted = clamp(requested);
  rtimestamp expiry = rtimestamp::current() + rtimestamp::from_seconds(granted + 15);
  // The row copies its cells into one block of its own, so no view of the RegisterRequest
  // envelope stays alive with it; the cells are set at once so that the block is built once,
  // from the request's own values.
  str const domain_text = id_text(from_domain), from_user = id_text(from_account),
            to_user = id_text(to_account), date = expiry.to_hex();
  admission_columns const& c = admission_column_numbers();
  registrations.set_numbered_cells(row, {{c.domain, domain_text},
                                         {c.from, r.from},
                                         {c.to, r.to},
                                         {c.fuser, from_user},
                                         {c.tuser, to_user},
                                         {c.event, event},
                                         {c.callid, r.call_id},
                                         {c.instance, r.instance},
                                         {c.contact, contact_uri},
                                         {c.www, r.www},
                                         {c.user_agent, r.user_agent},
                                         {c.date, date}});
  // After the row is complete: the status mail lists the new contact among the live ones.
  if (created && event.is_empty() && status_text_wanted(to_account))
    registration_status_mail(to_account, str_format("Account %s is registering a new contact (%s)",
                                                    account_text(), contact_uri));
  if (created && admission_usage_recorder != nullptr)
    admission_usage_recorder(uint32_t(ms_timestamp::current().to_seconds()), registrations.size(),
                             registrations.count(column_event, str()));
  respond(r, 200, str("Ok"), granted);
  if (created) first_notify(r, row, event, from_account, to_account);
}

void set_min_expires(str const& call_id, uint32_t, str const& expires) {
  assert_locked(pbx_mutex, "set_min_expires");
  int32_t seconds = clamp(read_expiry(expires));
  int row = registrations.find(column_callid, call_id);
  if (row == 0) return;
  int64_t total = seconds + (seconds > 0 ? 15 : 0);
  registrations.set(row, column_date,
                    (rtimestamp::current() + rtimestamp::from_seconds(total)).to_hex());
}

void expire_registration(str const& call_id) {
  int row = registrations.find(column_callid, call_id);
  if (row == 0) return;
  if (registrations.get(row, column_event).is_empty()) {
    int account = registrations.get(row, column_tuser).to_int();
    registration_status_mail(
        account, str("Registration for account ") + user_name_addr(account, str()) +
                     " expired, removing contact " + registrations.get(row, column_contact));
  }
  delete_registration(row);
}

// ---- Bus handlers ----------------------------------------------------------------------------

void ctrl_on_rru(str const& body) {
  bus_fields f(body);
  set_min_expires(f.text("Call-ID"), f.unsigned_number("CSeq"), f.text("Expires"));
}

void ctrl_on_register_request(str const& body) {
  bus_fields f(body);
  register_request r;
  r.call_id = f.text("Call-ID");
  r.cseq = f.unsigned_number("CSeq");
  r.from = f.text("From");
  r.to = f.text("To");
  r.expires = f.text("Expires");
  r.contact = f.text("Contact");
  r.event = f.text("Event");
  r.instance = f.text("Instance");
  r.www = f.text("WWW");
  r.user_agent = f.text("UserAgent");
  r.supported = f.text("Supported");
  r.proxy_require = f.text("ProxyRequire");
  handle_register_request(r);
}

void ctrl_on_get_register_policy(str const& body) {
  bus_fields f(body);
  register_policy_request r;
  r.call_id = f.text("Call-ID");
  r.from = f.text("From");
  r.to = f.text("To");
  register_policy(r);
}

void ctrl_on_register_expires(str const& body) {
  bus_fields f(body);
  expire_registration(f.text("Call-ID"));
}

void ctrl_on_request_password(str const& body) {
  bus_fields f(body);
  str user = f.text("User");
  str username, password;
  int domain = find_domain(f.text("Domain"));
  int account = domain != 0 ? find_user(domain, user) : 0;
  if (account != 0) {
    username = user;
    password = extension_value(account, column_password);
  }
  ctrl_send_password(f.text("Index"), username, password);
}

void ctrl_on_publish_presence(str const& body) {
  bus_fields f(body);
  int domain = find_domain(f.text("Domain"));
  if (domain == 0) return;
  int account = find_user(domain, f.text("User"));
  if (account == 0 || !is_extension(account)) return;
  int row = users.get(account, str("id")).to_int();
  if (row == 0) return;
  str index = f.text("Index");
  str text = f.text("Body");
  str before = extensions.get(row, str("pbody")), before_type = extensions.get(row, str("ptype"));
  if (!text.is_empty()) {
    extensions.set(row, str("ptag"), index);
    extensions.set(row, str("pbody"), text);
    extensions.set(row, str("ptype"), f.text("Type"), true);
  } else if (extensions.get(row, str("ptag")) == index) {
    extensions.set(row, str("ptag"), str());
    extensions.set(row, str("pbody"), str());
    extensions.set(row, str("ptype"), str(), true);
  }
  if (extensions.get(row, str("pbody")) != before || extensions.get(row, str("ptype")) != before_type)
    notify_presence(account, 0);
}

void presence_register() {
  account_state_notifier = notify_account_changed;
  account_buttons_refresher = refresh_account_buttons;
  key_message_handler = handle_key_message;
  call_apps.send_button_state = send_button_state;
  call_apps.refresh_account_buttons = refresh_account_buttons;
  call_apps.set_call_owner = set_call_owner;
  call_apps.find_registrations = find_registrations;
  call_apps.send_notify_to_subscribers = send_notify_to_subscribers;
  registration_password_pusher = push_password_to_registrations;
  ctrl_handlers.ctrl_on_rru = ctrl_on_rru;
  ctrl_handlers.ctrl_on_register_request = ctrl_on_register_request;
  ctrl_handlers.ctrl_on_get_register_policy = ctrl_on_get_register_policy;
  ctrl_handlers.ctrl_on_register_expires = ctrl_on_register_expires;
  ctrl_handlers.ctrl_on_request_password = ctrl_on_request_password;
  ctrl_handlers.ctrl_on_publish_presence = ctrl_on_publish_presence;
  ctrl_handlers.ctrl_on_message = ctrl_on_message;
}
