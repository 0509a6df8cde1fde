// Loading pnp.xml and the lookups over it.
#include "provisioning/pnp_config.h"

#include "core/log.h"
#include "core/regex.h"
#include "core/str_format.h"
#include "core/text.h"
#include "core/xml_element.h"
#include "store/schema.h"
#include "store/table.h"

mutex pnp_snapshot_mutex;

namespace {

// Starts as an empty description, so a reader that comes before the first load finds no entries
// instead of a null pointer.
std::shared_ptr<pnp_description const> current_description GUARDED_BY(pnp_snapshot_mutex) =
    std::make_shared<pnp_description const>();

str const blanks = " \t\r\n";

bool is_hex_digit(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A protocol element gives the complete list: "tftp, http" switches https off. Without the element
// the entry keeps its defaults and answers all three.
void read_protocols(pnp_entry& entry, str const& text) {
  entry.tftp = entry.http = entry.https = false;
  for (str const& piece : split_to_set(text, ',')) {
    str word = piece.trim(blanks);
    if (word.equals_nocase_cstr("tftp")) entry.tftp = true;
    if (word.equals_nocase_cstr("http")) entry.http = true;
    if (word.equals_nocase_cstr("https")) entry.https = true;
  }
}

// pnp.xml introduces parameters; once a row exists its value belongs to the administrator.
void read_parameter(xml_element const& element, str const& vendor) {
  str name = element.attribute("name");
  if (name.is_empty()) return;
  int row = pnp_parms.find("name", name);
  // Value, display and vendor are read only for a parameter that has no row yet. For an existing
  // row just the active mark is set again.
  if (row == 0) {
    str value, display;
    str rest = element.body();
    while (!rest.is_empty()) {
      xml_element child(xml_next_element(rest), 0);
      str child_name = child.name().to_lower();
      if (child_name.equals_cstr("value")) value = child.decoded_body();
      if (child_name.equals_cstr("display")) display = child.decoded_body();
    }
    // A new parameter without a display text gets no row.
    if (display.is_empty()) return;
    if (vendor.is_empty()) {
      if (log_enabled(log_general, 2))
        log_message(log_general, 2, str_format("No vendor specified for parameter %s", name));
      return;
    }
    row = pnp_parms.new_row(false);
    if (row == 0) return;
    pnp_parms.set(row, "name", name);
    pnp_parms.set(row, "value", value);
    pnp_parms.set(row, "display", display);
    pnp_parms.set(row, "vendor", vendor);
  }
  pnp_parms.set(row, "active", "true", true, true);
}

// Children are handled in document order, and a new parameter takes the vendor read so far, so the
// vendor element has to stand ahead of the parameter elements. Parameters go to the table at once,
// not into the description being built.
void read_file_element(xml_element const& element, pnp_description& out) {
  pnp_entry entry;
  str name = element.attribute("name");
  entry.encoding = element.attribute("encoding");
  str rest = element.body();
  while (!rest.is_empty()) {
    xml_element child(xml_next_element(rest), 0);
    str n = child.name().to_lower();
    if (n.is_empty()) continue;
    if (n.equals_cstr("pattern")) entry.pattern = child.decoded_body();
    else if (n.equals_cstr("vendor")) entry.vendor = child.decoded_body();
    else if (n.equals_cstr("protocol")) read_protocols(entry, child.decoded_body());
    else if (n.equals_cstr("pnp-vendor")) entry.pnp_vendor = child.decoded_body();
    else if (n.equals_cstr("pnp-model")) entry.pnp_model = child.decoded_body();
    else if (n.equals_cstr("pnp-version")) entry.pnp_version = child.decoded_body();
    else if (n.equals_cstr("pnp-url")) entry.pnp_url = child.decoded_body();
    else if (n.equals_cstr("pnp-content-type")) entry.pnp_content_type = child.decoded_body();
    else if (n.equals_cstr("parameter")) read_parameter(child, entry.vendor);
  }
  // Replaces an earlier entry of this name as a whole; fields absent from the new element fall
  // back to their defaults and are not merged.
  out.entries[name] = entry;
}

void read_mac_range(xml_element const& element, pnp_description& out) {
  str vendor = element.attribute("vendor");
  str rest = element.decoded_body();
  while (!rest.is_empty()) {
    str word = rest.field(0, ' ');
    str next = rest.field_rest(1, ' ');
    // The prefix is stored as written, while vendor_of_mac asks for six upper-cased characters, so
    // a prefix has to be written in that form to be found.
    if (!word.is_empty() && !vendor.is_empty()) out.mac_vendors[word] = vendor;
    // field_rest of a text without a further field gives the text again on some inputs:
    // stop when nothing was consumed.
    if (next.length() >= rest.length()) break;
    rest = next;
  }
}

}  // namespace

std::shared_ptr<pnp_description const> pnp_snapshot() {
  mutex_guard hold(pnp_snapshot_mutex);
  return current_description;
}

bool load_pnp_config(str const& text) {
  xml_element root(text, 1);
  // Checked ahead of any change, since the table rows are altered directly and could not be taken
  // back by dropping the new description.
  if (!root.name().equals_cstr("plug-and-play")) return false;
  auto next = std::make_shared<pnp_description>();
  // This copy and the swap at the end are separate steps under the lock. It is the caller's
  // pbx_mutex that keeps two loads from overlapping and losing each other's entries.
  next->entries = pnp_snapshot()->entries;  // entries are only ever replaced by name
  // All marks are cleared first; read_parameter then sets those of the parameters the text names.
  for (int row = pnp_parms.first_row(); row != 0; row = pnp_parms.next_row(row))
    pnp_parms.set(row, "active", "false", true, true);
  str rest = root.body();
  while (!rest.is_empty()) {
    xml_element child(xml_next_element(rest), 0);
    str name = child.name().to_lower();
    if (name.is_empty()) continue;
    if (name == "file") {
      read_file_element(child, *next);
    } else if (name.equals_cstr("http")) {
      str agents = child.body();
      while (!agents.is_empty()) {
        xml_element ua(xml_next_element(agents), 0);
        if (ua.name().to_lower().equals_cstr("ua")) next->user_agents.push_back(ua.decoded_body());
      }
    } else if (name.equals_cstr("mac-range")) {
      read_mac_range(child, *next);
    }
  }
  // Declared ahead of the guard, so it is destroyed after the mutex is released. After the swap it
  // holds the old description, which is therefore never freed under the lock.
  std::shared_ptr<pnp_description const> done = next;
  mutex_guard hold(pnp_snapshot_mutex);
  current_description.swap(done);
  return true;
}

// Letters outside the wildcards are compared with case: "ab##.cfg" matches "ab0F.cfg" but neither
// "AB0F.cfg" nor "abxy.cfg".
bool matches_hex_pattern(str const& name, str const& pattern) {
  if (name.length() != pattern.length()) return false;
  for (int i = 0; i < name.length(); i++) {
    unsigned char p = pattern[i], c = name[i];
    if (p == '?') continue;
    if (p == '#' ? !is_hex_digit(c) : p != c) return false;
  }
  return true;
}

str find_pnp_file(str const& name, str const& protocol) {
  auto description = pnp_snapshot();
  for (auto const& [file, entry] : description->entries) {
    // An entry without a pattern is never found by a requested name.
    if (entry.pattern.is_empty() || !matches_hex_pattern(name, entry.pattern)) continue;
    bool allowed = (entry.tftp && protocol == "tftp") || (entry.http && protocol == "http") ||
                   (entry.https && protocol == "https");
    // The first matching pattern ends the search even when its entry does not allow the protocol;
    // later entries are not tried.
    return allowed ? file : str();
  }
  return str();
}

str vendor_of_mac(str const& mac) {
  auto description = pnp_snapshot();
  // The text is cut before any separator is removed, so the MAC must come without them:
  // "0a1b2c3d4e5f" is looked up as "0A1B2C".
  auto it = description->mac_vendors.find(mac.left(6).to_upper());
  return it == description->mac_vendors.end() ? str() : it->second;
}

bool is_provisioning_user_agent(str const& user_agent) {
  auto description = pnp_snapshot();
  // A rule admits the agent when its rewrite gives a non-empty text, so a rule must not produce an
  // empty replacement for an agent it is meant to admit.
  for (str const& rule : description->user_agents)
    if (!regex_replace(user_agent, rule).is_empty()) return true;
  return false;
}

bool next_pnp_placeholder(str const& text, str& before, str& name, str& after) {
  int open = -1;
  for (int i = 0; i < text.length(); i++) {
    bool escaped = i > 0 && text[i - 1] == '\\';
    if (escaped) continue;
    if (text[i] == '{') {
      // A later opening brace overrides the earlier one: "a{b{ c }d" gives "a{b" ahead, the name
      // "c" and "d" behind. The backslash of an escaped brace stays in the text.
      open = i;
    } else if (text[i] == '}' && open >= 0) {
      // text is still read after this assignment, so before and name must not be the same object
      // as text.
      before = text.left(open);
      name = text.substr(open + 1, i - open - 1).trim(blanks);
      after = text.substr_from(i + 1);
      return true;
    }
  }
  return false;
}

// Only the remaining template is scanned, so braces in an inserted value stay as they are. The
// keys of values must be in lower case to be found.
str expand_pnp_placeholders(str const& text, std::map<str, str> const& values) {
  str result, rest = text, before, name, after;
  while (next_pnp_placeholder(rest, before, name, after)) {
    result += before;
    auto it = values.find(name.to_lower());
    if (it != values.end()) result += it->second;
    rest = after;
  }
  result += rest;
  return result;
}
