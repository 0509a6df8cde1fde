// The phone template expander: a provisioning file made from a template with placeholders in
// braces for one device, its accounts and its device values ("mac", "ip", "filename" and the
// request's parameters). Control keywords switch sections off and on (if_gt, if_parm, fi_...),
// repeat a body per account (loop-start ... loop-end) or per address-book entry
// (adrbook-start ... adrbook-end) and include plug-and-play parameters, which are templates
// themselves; the other keywords insert values, XML-escaped for files of encoding "xml".
//
// Control half, with pbx_mutex held (reads the tables and the settings).
#pragma once

#include <map>
#include <vector>

#include "core/str.h"

// Included parameters nest at most this deep; a deeper one (a parameter including itself) is
// logged and left out.
constexpr int pnp_include_depth = 8;

// The expanded text; empty when `file_name` is no plug-and-play entry. `accounts` are users
// rows (inside an address-book pass one adrbook row); `counter` is 1 for a whole file.
str expand_pnp_template(str const& text, str const& file_name, str const& encoding,
                        std::vector<int> const& accounts, std::map<str, str> const& values,
                        int counter, int depth = 0);
// The value XML-escaped when `encoding` is "xml", else as it is.
str encode_pnp_value(str const& value, str const& encoding);

// The accounts the phone of this MAC serves: those that own it, else an extension offered
// for permanent binding ("*", then bound), else one lent for this request ("?", unregistered).
std::vector<int> bind_mac(str const& mac);
// The generated file for the accounts; a copy per account goes to
// "generated/<domain>/<account>/<name>" when tftp_log is "true". The name is the requested
// file name up to its "?", and only a safe relative name is written.
str write_generated_file(std::vector<int> const& accounts, str const& file_name,
                         std::map<str, str> const& values);
