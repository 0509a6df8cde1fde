/*
 * Turns the fields of a SOAP request or a web form into a row of the trunks table and tells the
 * server half about it. Both entry points run save_trunk, which checks the name, fills the
 * columns, matches the CO-line accounts and only then writes the row. Once start_trunks has run, a
 * written row comes back through trunks_changed, which sends a setup or a delete body over
 * bus_body_sender. Each setup body draws its DID list from the account names of the whole domain,
 * so a CO line created or deleted means sending the domain's other trunks again.
 */
#include "store/trunk_rows.h"

#include <set>

#include "core/log.h"
#include "core/str_format.h"
#include "core/text.h"
#include "core/xml_element.h"
#include "store/account_admin.h"
#include "store/domain_names.h"
#include "store/schema.h"
#include "store/service_hooks.h"

// The mask clears the positions that the fixed bits take over. With mask 0x0fff and bits 0x4000, a
// random 0xabcd becomes 0x0bcd, then 0x4bcd, and prints as "4bcd". Leading zeros stay, since four
// digits are written whatever the value.
str uuid_hex_group(unsigned mask, unsigned bits) {
  unsigned value = (static_cast<unsigned>(random_number()) & mask) | bits;
  static char const digits[] = "0123456789abcdef";
  str out;
  for (int shift = 12; shift >= 0; shift -= 4) out += digits[(value >> shift) & 0xf];
  return out;
}

// Eight random groups, with dashes after the second, third, fourth and fifth, give the 8-4-4-4-12
// form. Two groups have fixed bits: the third starts with 4, and the fourth with 8, 9, a or b.
str new_urn_uuid() {
  str out("urn:uuid:");
  out += uuid_hex_group(0xffff, 0);
  out += uuid_hex_group(0xffff, 0);
  out += '-';
  out += uuid_hex_group(0xffff, 0);
  out += '-';
  out += uuid_hex_group(0x0fff, 0x4000);  // version 4
  out += '-';
  out += uuid_hex_group(0x3fff, 0x8000);  // RFC 4122 variant
  out += '-';
  for (int i = 0; i < 3; i++) out += uuid_hex_group(0xffff, 0);
  return out;
}

namespace {

// Looks up with find, so a missing field is not added to the map. Callers cannot tell a missing
// field from an empty one; set_columns therefore empties the column of a field that was not sent.
str field_of(std::map<str, str> const& fields, char const* name) {
  auto it = fields.find(str(name));
  return it == fields.end() ? str() : it->second;
}

// The text up to the first blank, CR or LF after leading blanks.
str first_word(str const& value) {
  // Only blanks are skipped in front, so a value that starts with CR or LF gives the empty text. "
  // host:5060 x" gives "host:5060".
  str v = value.trim_left(str(" "));
  int32_t i = 0;
  while (i < v.length() && v[i] != ' ' && v[i] != '\r' && v[i] != '\n') i++;
  return v.left(i);
}

bool is_plain_name(str const& name) {
  if (name.is_empty()) return false;
  for (int32_t i = 0; i < name.length(); i++)
    if (!is_plain_name_char(static_cast<char>(name[i]))) return false;
  return true;
}

// Steps shared by the request and the form: checks the name, finds or makes the row.
int prepare_trunk_row(web_session& session, std::map<str, str>& fields, str const& name) {
  // Outcomes of an earlier attempt go first, so the session describes this attempt alone.
  session.erase_var("dom_exists");
  session.erase_var("dom_name");
  if (!is_plain_name(name)) {
    session.set_var("dom_name", str("true"));
    session.set_var("name", name);
    return 0;
  }
  str trunk = field_of(fields, "trunk");
  int found = trunks.find_pair(str("domain"), session.var("domain"), str("name"), name);
  // A name may be found again only on the row being edited. If it belongs to row 7, an update with
  // trunk "7" passes, while trunk "9" or a new trunk is refused.
  if (found != 0 && (trunk.is_empty() || found != trunk.to_int())) {
    session.set_var("dom_exists", str("true"));
    session.set_var("name", name);
    return 0;
  }
  if (!trunk.is_empty()) return parse_row_id(trunk.data(), trunk.data() + trunk.length());
  int row = trunks.new_row(false);
  // A row that cannot be made returns 0 with neither dom_name nor dom_exists set.
  if (row == 0) return 0;
  fields[str("trunk")] = id_text(row);
  // The identifier is drawn here alone, so later updates of the row keep it.
  trunks.set(row, str("uuid"), new_urn_uuid());
  return row;
}

void set_from(int row, char const* column, str const& value) {
  trunks.set(row, str(column), value);
}

// Fills the columns that both sources share and handles the few that differ. Nothing is written
// out here; save_trunk does that once, after the CO lines are matched.
void set_columns(int row, std::map<str, str> const& f, bool form) {
  set_from(row, "type", field_of(f, "type"));
  if (!form) {
    set_from(row, "reg_pass", field_of(f, "reg_pass"));
  } else if (field_of(f, "pass1") == field_of(f, "pass2")) {
    // The form's password is stored only when both entries agree. If they differ, the old one
    // stays and the other columns are still saved. Two empty entries agree as well and store an
    // empty password.
    set_from(row, "reg_pass", field_of(f, "pass1"));
  }
  set_from(row, "dir", field_of(f, "dir"));
  set_from(row, "global", field_of(f, form ? "reg_global" : "global"));
  set_from(row, "reg_display", field_of(f, "reg_display"));
  // These columns hold a single word, so text after a blank or line break in the field is dropped.
  for (char const* c : {"reg_account", "reg_registrar", "reg_keep", "reg_user", "icid"})
    set_from(row, c, first_word(field_of(f, c)));
  set_from(row, "require", field_of(f, "require"));
  set_from(row, "outbound_proxy", first_word(field_of(f, "outbound_proxy")));
  for (char const* c : {"remote_party", "dial_extension", "prefix", "trusted", "redirect", "rfcrtp",
                        "analog", "send_email", "use_uuid"})
    set_from(row, c, field_of(f, c));
  // Only the form has this field. A request leaves the column as it is instead of emptying it.
  if (form) set_from(row, "use_epid", field_of(f, "use_epid"));
  for (char const* c : {"ring180", "failover", "privacy", "glob", "request_timeout", "codecs",
                        "codec_lock", "expires", "from_user", "tel", "dtmf"})
    set_from(row, c, field_of(f, c));
}

// Declared early for save_trunk; the definition stands below, after the helper it needs.
bool match_co_lines(int trunk_id, str const& co_lines, str const& dialog_permission);

// The trunks of a domain but one: their DID lists hold the domain's account numbers.
void sync_other_domain_trunks(int domain, int except) {
  for (int t : trunks.select(str("domain"), id_text(domain), no_limit, 0, false))
    if (t != except) sync_trunk(t);
}

// The name is trimmed before the check, so blanks around it neither fail the plain-name test nor
// hide a duplicate. The name column must be filled before write_row, because trunks_changed takes
// a row without a name for a deleted one.
int save_trunk(web_session& session, std::map<str, str>& fields, bool form) {
  str name = field_of(fields, "name").trim(str::lws);
  int row = prepare_trunk_row(session, fields, name);
  if (row == 0) return 0;
  set_from(row, "name", name);
  set_from(row, "domain", session.var("domain"));
  set_columns(row, fields, form);
  // The CO lines come first, so that the one SetupTrunk of the commit carries their numbers.
  bool accounts_changed =
      match_co_lines(row, field_of(fields, "co_lines"), field_of(fields, "dialog_permission"));
  (void)trunks.write_row(row, true);  // a failed write stays dirty and is retried
  // The saved row is left out, because its own write already announces it.
  if (accounts_changed) sync_other_domain_trunks(session.var("domain").to_int(), row);
  session.erase_var("name");
  return row;
}

// The tag name is written as it stands, so it must be a valid XML name. Only the value can be
// escaped.
void element(str& out, char const* name, str const& value, bool escape) {
  out += '<';
  out += name;
  out += '>';
  out += escape ? xml_escape(value) : value;
  out += "</";
  out += name;
  out += '>';
}

}  // namespace

int create_trunk(web_session& session, std::map<str, str>& fields) {
  return save_trunk(session, fields, false);
}

// The row id is dropped here; the page learns the outcome from the session variables, and a new id
// from the form's "trunk" field.
void create_trunk_from_form(web_session& session, std::map<str, str>& form) {
  (void)save_trunk(session, form, true);
}

// "Name" carries the row id and "TrunkName" the readable name, so a renamed trunk keeps its
// identity on the bus. Direction, Ring180 and ProxyRequire are left out when empty; the other
// elements are sent even without a value.
str setup_trunk_body(setup_trunk_values const& v) {
  str out("<sns:SetupTrunk>");
  element(out, "Name", v.id, true);
  element(out, "TrunkName", v.name, true);
  element(out, "DisplayName", v.display, true);
  element(out, "Account", v.account, true);
  element(out, "Registrar", v.registrar, true);
  element(out, "Username", v.user, true);
  element(out, "Password", v.password, true);
  element(out, "OutboundProxy", v.outbound_proxy, true);
  element(out, "Expires", v.expires, true);
  element(out, "Keepalive", v.keepalive, true);
  element(out, "RequestTimeout", v.request_timeout, true);
  element(out, "RfcRtp", v.rfcrtp, true);
  element(out, "AnalogTrunk", v.analog, true);
  element(out, "DTMF", v.dtmf, true);
  element(out, "UseUUID", v.use_uuid, true);
  element(out, "UUID", v.uuid, true);
  if (!v.direction.is_empty()) element(out, "Direction", v.direction, true);
  if (!v.ring180.is_empty()) element(out, "Ring180", v.ring180, true);
  if (!v.require.is_empty()) element(out, "ProxyRequire", v.require, true);
  element(out, "Domains", v.domains, true);
  element(out, "IcidValue", v.icid, true);
  element(out, "DID", v.did, true);
  element(out, "AreaCode", v.area_code, true);
  element(out, "CountryCode", v.country_code, true);
  out += "</sns:SetupTrunk>";
  return out;
}

// Uses the same id that setup_trunk_body sends as "Name", which ties the two bodies to one trunk.
str delete_trunk_body(str const& id) {
  str out("<sns:DeleteTrunk>");
  element(out, "Name", id, true);
  out += "</sns:DeleteTrunk>";
  return out;
}

// Without an installed hook the body is dropped silently and not kept for later, as for the delete
// body below.
void ctrl_send_setup_trunk(setup_trunk_values const& v) {
  if (bus_body_sender != nullptr) bus_body_sender(setup_trunk_body(v));
}

void ctrl_send_delete_trunk(str const& id) {
  if (bus_body_sender != nullptr) bus_body_sender(delete_trunk_body(id));
}

// The set removes duplicates and sorts the names, so the list does not depend on the order of the
// alias rows. With global_only, names that do not start with "+" are left out.
static str did_list(int domain, bool global_only) {
  std::set<str> names;
  for (int row : user_alias.select(str("domain"), id_text(domain), no_limit, 0, false)) {
    str name = user_alias.get(row, str("name"));
    if (!global_only || name.starts_with("+")) names.insert(name);
  }
  return join_set(names);
}

// Builds the whole body from the store on each call, so sending a trunk again is enough to pass on
// any change in its domain.
void sync_trunk(int trunk_id) {
  auto col = [trunk_id](char const* c) { return trunks.get(trunk_id, str(c)); };
  setup_trunk_values v;
  v.id = id_text(trunk_id);
  v.name = col("name");
  v.uuid = col("uuid");
  v.display = col("reg_display");
  v.registrar = col("reg_registrar");
  v.keepalive = col("reg_keep");
  v.user = col("reg_user");
  v.password = col("reg_pass");
  v.direction = col("dir");
  v.icid = col("icid");
  v.require = col("require");
  v.outbound_proxy = col("outbound_proxy");
  v.rfcrtp = col("rfcrtp");
  v.analog = col("analog");
  v.dtmf = col("dtmf");
  v.use_uuid = col("use_uuid");
  v.ring180 = col("ring180");
  v.request_timeout = col("request_timeout");
  v.expires = col("expires");
  // For a gateway the account stays empty, even if the column still holds one.
  if (col("type") != "gateway") v.account = col("reg_account");
  int domain = col("domain").to_int();
  v.country_code = domains.get(domain, str("country_code"));
  v.area_code = domains.get(domain, str("area_code"));
  // Drops one leading zero: "030" is sent as "30".
  if (v.area_code.starts_with("0")) v.area_code = v.area_code.substr_from(1);
  // A domain with a country code lists only its "+" names; without one, all of its names are
  // listed.
  v.did = did_list(domain, !v.country_code.is_empty());
  v.domains = domain_alias_names(domain);
  ctrl_send_setup_trunk(v);
}

// An empty name is the mark of a deleted row, since the callback receives no other sign of what
// happened.
void trunks_changed(table& changed, int row_id) {
  if (changed.get(row_id, str("name")).is_empty())
    ctrl_send_delete_trunk(id_text(row_id));
  else
    sync_trunk(row_id);
}

void start_trunks() {
  pbx_mutex.lock();
  for (int row : trunks.select_all(no_limit, 0, false)) {
    trunks.set(row, str("status"), str(), true, true);
    trunks.set(row, str("minor"), str(), true, true);
    sync_trunk(row);
  }
  // Installed after the loop, so the status resets above do not run trunks_changed and send the
  // trunks a second time.
  trunks.set_change_callback(trunks_changed);
  pbx_mutex.unlock();
}

// One CO-line account of the trunk: kept with the item's type when its name is listed, deleted
// otherwise. True when it was deleted.
static bool keep_or_delete_co_line(int account, std::map<str, str>& wanted,
                                   str const& dialog_permission) {
  // The name comes from the account's primary alias row, and this is what the list is compared
  // with.
  str name = user_alias.get(users.get(account, str("alias")).to_int(), str("name"));
  auto it = wanted.find(name);
  if (it == wanted.end()) {
    delete_user(account);
    return true;
  }
  colines.set(users.get(account, str("id")).to_int(), str("type"), it->second, true, true);
  users.set(account, str("dialog_subscribe"), dialog_permission, true, true);
  // Removing the matched name leaves only names without an account in the map, and match_co_lines
  // creates exactly those.
  wanted.erase(it);
  return false;
}

namespace {

// Makes the trunk's CO-line accounts match the list without telling the server half; true when
// an account was created or deleted, so that the domain's trunks must be sent again.
bool match_co_lines(int trunk_id, str const& co_lines, str const& dialog_permission) {
  // Maps each name to its type. A name listed twice keeps the last type: "co1:a co1:b" gives one
  // entry, co1 with b.
  std::map<str, str> wanted;
  for (str const& item : split_to_list(co_lines, ' '))
    wanted[item.field(0, ':')] = item.field(1, ':');
  if (trunk_id <= 0) return false;
  bool changed = false;
  for (int row : colines.select(str("trunk"), id_text(trunk_id), no_limit, 0, false)) {
    int account = users.find_pair(str("type"), str("colines"), str("id"), id_text(row));
    // The call stands on the right of |=, so it runs for every line even after a change was seen.
    if (account != 0) changed |= keep_or_delete_co_line(account, wanted, dialog_permission);
  }
  str domain = trunks.get(trunk_id, str("domain"));
  for (auto const& item : wanted) {
    // Accounts are created through a temporary administrator session that carries the trunk's
    // domain, whoever started the save.
    web_session creator;
    creator.access = web_session::access_admin;
    creator.set_var("domain", domain);
    std::vector<str> names{item.first};
    int account = create_user(creator, names, str("colines"), false);
    int row = account == 0 ? 0 : colines.new_row(false);
    // A name that fails is logged and skipped, and the remaining names are still tried.
    if (row == 0) {
      if (log_enabled(log_general, 5))
        log_message(log_general, 5, str_format("Could not create CO line %s", str_arg(item.first)));
      continue;
    }
    changed = true;
    colines.set(row, str("trunk"), id_text(trunk_id));
    colines.set(row, str("type"), item.second, true, true);
    // Links the account to its CO line. The lookup by type and id in the loop above relies on this
    // value at the next call.
    users.set(account, str("id"), id_text(row));
    users.set(account, str("dialog_subscribe"), dialog_permission, true, true);
  }
  return changed;
}

}  // namespace

// No trunk row is saved here, so the trunk itself must be sent too. Row ids start above 0, so the
// 0 excludes none.
void set_trunk_co_lines(int trunk_id, str const& co_lines, str const& dialog_permission) {
  if (match_co_lines(trunk_id, co_lines, dialog_permission))
    sync_other_domain_trunks(trunks.get(trunk_id, str("domain")).to_int(), 0);
}
