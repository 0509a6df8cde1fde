// Loading ringtones.xml.
#include "provisioning/ringtones.h"

#include "core/xml_element.h"
#include "sip/transport/server_lock.h"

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

void load_ringtones(str const& text) {
  xml_element root(text, 1);
  if (!root.name().equals_cstr("ringtones")) return;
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
}

std::vector<ringtone_variant> const* ringtone_variants(str const& name) {
  // The snapshot stays alive past this call: a reload swaps it only with srv_run_mutex, which
  // the caller holds, and the old one is released after that.
  mutex_guard hold(ringtone_snapshot_mutex);
  auto it = current_tones->tones.find(name);
  return it == current_tones->tones.end() ? nullptr : &it->second.variants;
}
