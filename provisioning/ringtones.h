// The ring tones ("ringtones.xml"): per tone name, the header that makes each kind of phone
// play it, and the names of the intercom, internal and external tones.
//
// Like the plug-and-play description, the tones are an immutable snapshot swapped in whole.
// The call ports read a tone through `ringtone_variants` with srv_run_mutex held and keep the
// pointer only while they hold it; a reload takes srv_run_mutex (after pbx_mutex, as the lock
// order allows) for the swap, so no such pointer outlives its snapshot.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "callport/call_port_routing.h"
#include "core/str.h"
#include "store/web_session.h"
#include "web/templates/template_request.h"

struct ringtone_entry {
  std::vector<ringtone_variant> variants;
  bool intercom = false;
};

struct ringtone_set {
  std::map<str, ringtone_entry> tones;
  str call_info_auto_answer, default_internal_ringtone, default_external_ringtone;
};

// The current tones; never null. Any thread.
std::shared_ptr<ringtone_set const> ringtone_snapshot();

// Loads a text of ringtones.xml: tones are added or replaced by name, never removed; the three
// special names change only when a loaded tone takes their place. A root other than
// "ringtones" changes nothing and returns false. With pbx_mutex held or at start-up; takes
// srv_run_mutex.
bool load_ringtones(str const& text);

// The variants of a tone; null when unknown. With srv_run_mutex held: the ringtone hook of the
// call ports. Valid until srv_run_mutex is released.
std::vector<ringtone_variant> const* ringtone_variants(str const& name);

// The tone named for a call of this type ("intercom", "internal", "external") in the loaded
// file; empty when the file names none. Any thread (call_apps.ring_tone_name).
str ring_tone_name(str const& type);

// The <SELECT> of a ring-tone form field: an empty choice labelled `empty_label` when that is
// not empty, then every tone but the intercom one in name order, the field's current value
// (the global setting of that name, else the table cell it references) selected. Names and
// the label are translated in the dictionary section named by setting ring_description.
// Web connection thread, pbx_mutex held.
str ringtone_select_html(web_session const& session, str const& field, str const& empty_label,
                         str const& language);
// Template command "list_melodies REF LABEL": the select above in the session's language.
int command_list_melodies(template_request& request, str const& command, str const& page);
// The table cell a form field references (web/forms), filled at start-up; null: empty.
extern str (*ringtone_cell_reader)(web_session const& session, str const& reference);
