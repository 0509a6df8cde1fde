// Start-up of phone provisioning: loads the plug-and-play description and the ring tones and
// registers the services that the web server, the page templates, the call ports and the call
// applications call.
#pragma once

#include <map>

#include "core/str.h"

// Main thread, before the worker threads start and after the built-in web files are
// registered (the files come through read_web_file).
void start_provisioning();

// An administrator's new texts of the plug-and-play description and the ring tones (either may
// be empty: that file is left alone). Each non-empty text is loaded and, when it parses, written
// to the html directory under the name its setting gives; a text that does not parse is
// refused (logged) and the stored file kept.
// Web connection thread, pbx_mutex held.
void store_provisioning_texts(str const& pnp, str const& ringtones);

// The administrator's values of plug-and-play parameters: every field that names a row of
// pnp_parms sets its value (fields in name order); other fields are ignored, no row is made.
// Web connection thread, pbx_mutex held.
void save_pnp_parameters(std::map<str, str> const& fields);
