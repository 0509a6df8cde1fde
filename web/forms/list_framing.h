// Framing of the administration and personal lists: the list builders collect the cells of each
// row in an ordered map by a sort key, and html_table_rows turns the map into table rows with
// alternating classes and the current icon images. The table element and its heading belong to
// the page template. Also the small texts the list builders share.
//
// Web connection thread with pbx_mutex held (get_setting takes the settings mutex itself).
#pragma once

#include <cstdint>
#include <map>

#include "core/str.h"

using row_map = std::map<str, str>;

// The rows of the map in key order, each "<tr class=\"dual_row1\">" or "...dual_row2..." (with
// `alternate` the first, third... rows get dual_row1; without, every row dual_row2), its cells
// with "$e", "$d" and "$c" replaced by the image names of settings 159, 160 and 161, and
// "</tr>\r\n".
str html_table_rows(row_map const& rows, bool alternate);
// Replaces every "$" + letter by the replacement; inserted text is not searched again.
void replace_image_placeholder(str& text, char letter, str const& replacement);
// The template with "$1" as the first value, "$2" as the second, "$$" as one "$"; any other "$"
// sequence (and a "$" at the end) is dropped. Inserted values are not scanned.
str fill_row_template(str const& row_template, str const& first, str const& second);

// Thousandths of a decibel below a full scale of 256 steps: entry k (1..256) is
// 20000 * log10(256 / k) rounded, entry 0 is 90309.
extern int32_t const decibel_table[257];
// An audio level (0..4096, full scale 4096) as " (-12.3)" decibels; empty for an empty text.
str level_db_text(str const& level);
// True when the filter is empty or occurs in the field lowered to ASCII lower case.
bool matches_filter(str const& filter, str const& field);
