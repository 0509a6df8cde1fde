// Time-zone values for phone configuration templates, and the zone selection list of web forms.
//
// Desk phones want the zone in their own dialects: an offset in seconds or hours, "GMT+hh:mm",
// the daylight-saving rules split into fields or packed into a vendor's one-line syntax, or a
// vendor's zone index. `time_zone_variable` answers one such directive for one zone;
// `time_zone_select_html` writes the <SELECT> of a zone field.
//
// Both only read the zone table (system/time_zone.h). The phone template expander and the web
// templates call them on the control half with pbx_mutex held.
#pragma once

#include "core/str.h"
#include "store/web_session.h"

// The value of a template directive for a zone. `variable` is the directive's text (letter case
// does not matter except inside "enum" values); `phone_address` the raw address (4 or 16 bytes)
// of the phone being provisioned, used by "ntp-adr". Empty for a zone that is not in the table
// and for a variable that names nothing.
str time_zone_variable(str const& zone_name, str const& variable, str const& phone_address);

// The HTML <SELECT> of every zone in file order (the built-in GMT entry last unless the file
// lists it), with the field's current value selected. `field` is a global setting's name or a
// table-cell reference "table:column[:session variable]"; `empty_label`, when not empty, adds a
// first option with the empty value. Zone names and the label are translated through the
// dictionary section `time_zones_dictionary` in `language`.
str time_zone_select_html(web_session const& session, str const& field, str const& empty_label,
                          str const& language);

// A rule weekday (1 = Sunday .. 7 = Saturday) as ISO weekday (1 = Monday .. 7 = Sunday).
int iso_weekday(int weekday);
// The week of month limited to 5, so that "last" (stored as 9) becomes 5.
int week_of_month_capped(int week);

// ---- Services of the web templates, which sit above this library. Registered once at start-up
// before any worker thread exists; read without a lock afterwards.

// Translates a dictionary item. Null: the item comes back untranslated.
extern str (*time_zone_translator)(str const& section, str const& item, str const& language);
// Reads the table cell that a reference names for a web session. Null: only references with a
// session variable ("table:column:variable") are read here, from the row id in that variable.
extern str (*time_zone_cell_reader)(web_session const& session, str const& reference);
