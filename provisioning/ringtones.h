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
// "ringtones" changes nothing. With pbx_mutex held or at start-up; takes srv_run_mutex.
void load_ringtones(str const& text);

// The variants of a tone; null when unknown. With srv_run_mutex held: the ringtone hook of the
// call ports. Valid until srv_run_mutex is released.
std::vector<ringtone_variant> const* ringtone_variants(str const& name);
