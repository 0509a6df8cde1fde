// Request parameters: the query part of a URL and application/x-www-form-urlencoded bodies
// turned into a parameter map (names lower-cased, values trimmed, a later name replacing an
// earlier one), and URL-decoding of single values. Pure functions; any thread.
#pragma once

#include "core/str.h"
#include "web/server/web_services.h"

// Adds the parameters of a query text or form body to the map. Escapes are decoded before the
// text is split, so %26 and %3D belong to a name or value; a piece without "=" is dropped; of
// a=b=c the pair b=c is kept.
void parse_url_parameters(str const& text, parameter_map& parameters);
// Stores one parameter, the name lowered and the value trimmed of blanks, tabs, CR and LF.
void store_parameter(parameter_map& parameters, str const& name, str const& value);
// The decoded text with "&" turned into line feeds and "=" into ":".
str decode_form_urlencoded(str const& text);
// Copies one parameter when the source holds it.
void copy_parameter(parameter_map const& source, parameter_map& destination, str const& name);
