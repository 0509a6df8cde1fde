// The plug-and-play description ("pnp.xml"): which provisioning files exist, the requested
// names and protocols each answers, the user agents that may read raw files over HTTP and the
// MAC prefixes of the phone vendors; and the placeholders in braces of provisioning URLs and
// ring-tone headers.
//
// The loaded description is an immutable snapshot. `load_pnp_config` builds a new one and
// swaps it in under `pnp_snapshot_mutex`, so a reader on any thread (the TFTP server and web
// threads under pbx_mutex, the ua-profile handler under srv_run_mutex) sees either the old or
// the new description whole, never one half loaded.
#pragma once

#include <map>
#include <memory>
#include <vector>

#include "core/lock.h"
#include "core/str.h"

struct pnp_entry {
  str encoding;  // "xml": the template expander XML-escapes inserted values
  str pattern;   // requested names: "?" any byte, "#" a hex digit, else the byte itself
  str vendor;
  str pnp_vendor, pnp_model, pnp_version, pnp_url, pnp_content_type;  // ua-profile
  bool tftp = true, http = true, https = true;
};

struct pnp_description {
  std::map<str, pnp_entry> entries;  // by file name (the template's name)
  std::vector<str> user_agents;      // rewrite rules (core/regex.h) admitting HTTP agents
  std::map<str, str> mac_vendors;    // MAC prefix -> vendor
};

// Guards the current snapshot pointer only (a leaf lock).
extern mutex pnp_snapshot_mutex;
// The current description; never null. Any thread; the caller keeps the snapshot alive.
std::shared_ptr<pnp_description const> pnp_snapshot();

// Loads a text of pnp.xml: entries are added or replaced by name (never removed), the agents
// and MAC prefixes replaced, and the "active" column of table pnp_parms set to the parameters
// the text names (new ones get a row, existing rows keep their value). A text whose root is not
// "plug-and-play" changes nothing and returns false. Control half, with pbx_mutex held (or at
// start-up).
bool load_pnp_config(str const& text);

// The file name of the entry serving a requested name over "tftp", "http" or "https"; empty
// when none. The first entry (by file name) whose pattern matches decides.
str find_pnp_file(str const& name, str const& protocol);
// The vendor of a MAC address text by its first six characters, upper-cased; empty if unknown.
str vendor_of_mac(str const& mac);
// True when a rule of the "http" element admits the User-Agent.
bool is_provisioning_user_agent(str const& user_agent);

// Same length, and per byte: "?" any, "#" a hexadecimal digit, else equal.
bool matches_hex_pattern(str const& name, str const& pattern);

// Finds the next placeholder "{name}" of `text` (a brace right behind a backslash is text; of
// several opening braces the last before the closing one counts). On success sets the text
// ahead, the trimmed name and the text behind, and returns true; else leaves them unchanged.
bool next_pnp_placeholder(str const& text, str& before, str& name, str& after);
// Replaces every placeholder by values[lower-cased name]; unknown names vanish with the braces.
str expand_pnp_placeholders(str const& text, std::map<str, str> const& values);
