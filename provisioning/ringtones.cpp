// Loading ringtones.xml.
#include "provisioning/ringtones.h"

#include "core/html_text.h"
#include "core/setting_values.h"
#include "core/str_format.h"
#include "core/xml_element.h"
#include "sip/transport/server_lock.h"
#include "web/templates/dictionary.h"
#include "web/templates/template_processor.h"

str (*ringtone_cell_reader)(web_session const& session, str const& reference) = nullptr;

namespace {

mutex ringtone_snapshot_mutex;  // guards the pointer only (a leaf lock)
std::shared_ptr<ringtone_set const> current_tones GUARDED_BY(ringtone_snapshot_mutex) =
    std::make_shared<ringtone_set const>();

ringtone_entry read_tone(xml_element const& tone) {
  ringtone_entry entry;
  entry.intercom = tone.attribute("type").equals_cstr("intercom");
  str rest = tone.body();
  while (!rest.is_empty()) {
    xml_element child(xml_next_element(rest), 0);
    if (!child.name().equals_cstr("vendor")) continue;
    ringtone_variant v;
    v.call_info = child.attribute("type").equals_cstr("call-info");
    v.ua = child.attribute("ua");
    v.text = child.decoded_body();
    entry.variants.push_back(v);
  }
  return entry;
}

}  // namespace

std::shared_ptr<ringtone_set const> ringtone_snapshot() {
  mutex_guard hold(ringtone_snapshot_mutex);
  return current_tones;
}

bool load_ringtones(str const& text) {
  xml_element root(text, 1);
  if (!root.name().equals_cstr("ringtones")) return false;
  auto next = std::make_shared<ringtone_set>(*ringtone_snapshot());
  str rest = root.body();
  while (!rest.is_empty()) {
    xml_element tone(xml_next_element(rest), 0);
    if (!tone.name().equals_cstr("tone")) continue;
    str name = tone.attribute("name");
    if (name.is_empty()) continue;
    ringtone_entry entry = read_tone(tone);
    next->tones[name] = entry;
    str type = tone.attribute("type");
    if (entry.intercom)
      next->call_info_auto_answer = name;
    else if (type.equals_cstr("internal"))
      next->default_internal_ringtone = name;
    else if (type.equals_cstr("external"))
      next->default_external_ringtone = name;
  }
  std::shared_ptr<ringtone_set const> done = next;
  {
    // A call port may hold a pointer into the old tones while it holds srv_run_mutex.
    mutex_guard server(srv_run_mutex);
    mutex_guard hold(ringtone_snapshot_mutex);
    current_tones.swap(done);
  }
  return true;
}

std::vector<ringtone_variant> const* ringtone_variants(str const& name) {
  // The snapshot stays alive past this call: a reload swaps it only with srv_run_mutex, which
  // the caller holds, and the old one is released after that.
  mutex_guard hold(ringtone_snapshot_mutex);
  auto it = current_tones->tones.find(name);
  return it == current_tones->tones.end() ? nullptr : &it->second.variants;
}

str ring_tone_name(str const& type) {
  auto tones = ringtone_snapshot();
  if (type == "intercom") return tones->call_info_auto_answer;
  if (type == "internal") return tones->default_internal_ringtone;
  if (type == "external") return tones->default_external_ringtone;
  return str();
}

str ringtone_select_html(web_session const& session, str const& field, str const& empty_label,
                         str const& language) {
  str section = get_setting(setting::ring_description);
  str current;
  int n = find_setting(field);
  if (n >= 0 && n < setting_count)
    current = get_setting(setting(n));
  else if (ringtone_cell_reader)
    current = ringtone_cell_reader(session, field);
  str out = str_format("<SELECT id=\"%s\" name=\"%s\" class=\"cselectText\">", field, field);
  if (!empty_label.is_empty())
    out += str_format("<OPTION value=\"\">%s</OPTION>\r\n",
                      dictionary_translate_or_item(section, empty_label, language));
  auto tones = ringtone_snapshot();
  for (auto const& [name, tone] : tones->tones) {
    if (tone.intercom) continue;
    // Tone names come from an uploaded file: escaped, so a quote cannot end the attribute.
    out += str_format("<OPTION value=\"%s\"%S>%s</OPTION>\r\n", escape_html(name),
                      name == current ? " selected" : "",
                      escape_html(dictionary_translate_or_item(section, name, language)));
  }
  out += "</SELECT>";
  return out;
}

int command_list_melodies(template_request& request, str const& command, str const&) {
  if (request.page_session == nullptr) return template_done;
  web_session const& session = *request.page_session;
  request.output += ringtone_select_html(session, command_word(command, 1),
                                         command_word(command, 2), session.var("lang"));
  return template_done;
}
