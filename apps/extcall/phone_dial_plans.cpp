/*
 * Turns the XML of the desk-phone dial plans into two globals and answers lookups from them.
 * load_dial_plans picks the text, load_phone_dial_plans_from empties the globals and parses it,
 * and load_plan files a plan under its lower-case name. The lookup and the HTML list only read, so
 * a load has to come first; before it they find no plans. The file-name helpers at the end share
 * nothing with the plans.
 */
#include "apps/extcall/phone_dial_plans.h"

#include <algorithm>

#include "core/log.h"
#include "core/str_format.h"
#include "core/xml_element.h"
#include "store/service_hooks.h"

std::map<str, phone_dial_plan> phone_dial_plans;
str default_phone_dial_plan;

namespace {

// An element name found in the file counts as `expected` when it is a non-empty leading part.
bool element_is(xml_element const& e, char const* expected) {
  return !e.name().is_empty() && e.name().equals_cstr(expected);
}

// A second plan element with the same name adds its vendors to the same entry and moves the plan
// to its own, later place in the list.
void load_plan(xml_element const& element, int sequence) {
  str name = element.attribute("name").to_lower();
  if (name.is_empty()) return;
  phone_dial_plan& plan = phone_dial_plans[name];
  plan.sequence = sequence;
  str rest = element.body();
  while (!rest.is_empty()) {
    xml_element vendor(xml_next_element(rest), 0);
    if (element_is(vendor, "vendor"))
      plan.vendors.push_back({vendor.attribute("pattern"), vendor.decoded_body()});
  }
}

str html_escape_text(str const& text) {
  str out;
  // One pass over the input, so the ampersand of an inserted entity is not escaped again. The
  // single quote passes unchanged, so attribute values built from this text need double quotes.
  for (int32_t i = 0; i < text.length(); i++) {
    char c = static_cast<char>(text[i]);
    if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '&') out += "&amp;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

}  // namespace

str builtin_phone_dial_plans() {
  return str(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<dialplans default=\"row\">\n"
      "  <plan name=\"nanpa\">\n"
      "    <vendor pattern=\"snom\">([2-9]11|0T|011xxx.T|1[2-9]xx[2-9]xxxxxx|[2-9]xx[2-9]xxxxxx|"
      "[2-9]xxxxxx|*xx.T|x.#)</vendor>\n"
      "    <vendor pattern=\"polycom\">[2-9]11|0T|011xxx.T|[0-1][2-9]xx[2-9]xxxxxx|"
      "[2-9]xx[2-9]xxxxxx|[2-9]xxxxxxT|*xx.T</vendor>\n"
      "    <vendor pattern=\"cisco\">([2-9]11|0T|011xxx.T|1[2-9]xx[2-9]xxxxxx|[2-9]xx[2-9]xxxxxx|"
      "*xx.T|x.T)</vendor>\n"
      "    <vendor pattern=\"linksys\">([2-9]11|0T|011xxx.T|1[2-9]xx[2-9]xxxxxx|[2-9]xx[2-9]xxxxxx|"
      "*xx.T|x.T)</vendor>\n"
      "  </plan>\n"
      "  <plan name=\"row\">\n"
      "    <vendor pattern=\"snom\">(*xx.T|x.T|x.#)</vendor>\n"
      "    <vendor pattern=\"polycom\">*xx.T|xxxxxx.T</vendor>\n"
      "    <vendor pattern=\"cisco\">(*xx.T|x.T)</vendor>\n"
      "    <vendor pattern=\"linksys\">(*xx.T|x.T)</vendor>\n"
      "  </plan>\n"
      "</dialplans>\n");
}

void load_phone_dial_plans_from(str const& document) {
  // Emptied before the root is checked, so a text with another root leaves neither plans nor a
  // default, and lookups return empty.
  phone_dial_plans.clear();
  default_phone_dial_plan = str();
  xml_element root(document, 1);
  if (!element_is(root, "dialplans")) return;
  default_phone_dial_plan = root.attribute("default");
  static int sequence = 0;  // process-wide: a later load numbers on
  str rest = root.body();
  while (!rest.is_empty()) {
    xml_element element(xml_next_element(rest), 0);
    if (element_is(element, "plan") && !element.attribute("name").is_empty())
      load_plan(element, ++sequence);
  }
}

void load_dial_plans() {
  // The built-in text stands in only for a missing reader; an empty text from the reader is parsed
  // as it is.
  load_phone_dial_plans_from(web_file_reader != nullptr ? web_file_reader(str("dialplans.xml"))
                                                        : builtin_phone_dial_plans());
}

str dial_plan_for_vendor(str const& plan, str const& vendor) {
  auto it = phone_dial_plans.find(plan);
  // The default replaces an unknown plan, not an unknown vendor: a plan that exists but lacks the
  // vendor ends in the empty result below.
  if (it == phone_dial_plans.end()) it = phone_dial_plans.find(default_phone_dial_plan);
  if (it == phone_dial_plans.end()) return str();
  // `pattern` is compared whole, without wildcards, and the first of several equal entries wins.
  for (phone_dial_plan_vendor const& v : it->second.vendors)
    if (v.pattern.equals_nocase(vendor)) return v.text;
  if (log_enabled(log_tftp, 7))
    log_message(log_tftp, 7,
                str_format("Could not find a dial plan for vendor %s", str_arg(vendor)));
  return str();
}

str dial_plan_select_html(str const& field, str const& current, str const& empty_label,
                          str (*translate)(str const& item)) {
  // Escaping comes after the translation, so markup in a translated label shows as text.
  auto label = [translate](str const& item) {
    return html_escape_text(translate != nullptr ? translate(item) : item);
  };
  str name = html_escape_text(field);
  str out = str_format("<SELECT id=\"%s\" name=\"%s\" class=\"cselectText\">", str_arg(name),
                       str_arg(name));
  if (!empty_label.is_empty())
    out += str_format("<OPTION value=\"\">%s</OPTION>\r\n", str_arg(label(empty_label)));
  // The map iterates by name, so sorting on `sequence` restores the document's order: with row
  // before nanpa in the text, the map yields nanpa first and the sort puts row back in front.
  std::vector<std::pair<int, str>> order;
  for (auto const& [plan_name, plan] : phone_dial_plans) order.emplace_back(plan.sequence, plan_name);
  std::sort(order.begin(), order.end());
  for (auto const& [sequence, plan_name] : order) {
    (void)sequence;
    out += str_format("<OPTION value=\"%s\"%S>%s</OPTION>\r\n", str_arg(html_escape_text(plan_name)),
                      current == plan_name ? " selected" : "", str_arg(label(plan_name)));
  }
  out += "</SELECT>";
  return out;
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool matches_file_pattern(str const& name, str const& pattern) {
  if (name.length() != pattern.length()) return false;
  for (int32_t i = 0; i < name.length(); i++) {
    char p = static_cast<char>(pattern[i]), c = static_cast<char>(name[i]);
    if (p == '?') continue;
    // Pattern "a?#" takes "axF", as F is a hexadecimal digit, and refuses "axg".
    if (p == '#' ? !is_hex_digit(c) : p != c) return false;
  }
  return true;
}
