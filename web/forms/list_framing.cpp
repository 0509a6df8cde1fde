/*
 * Turns the cells collected by the list builders into HTML rows and supplies small text helpers
 * for them. html_table_rows walks a sorted map, so the sort key alone decides the order of the
 * rows, and passes a copy of each row's cells through replace_image_placeholder once per icon. The
 * remaining functions share nothing but the constant decibel table.
 */
#include "web/forms/list_framing.h"

#include "core/setting_values.h"
#include "core/str_format.h"

// Entry 256 lets level_db_text read entry b + 1 for its highest step, b = 255, without leaving the
// table.
int32_t const decibel_table[257] = {
    90309, 48165, 42144, 38622, 36124, 34185, 32602, 31263, 30103, 29080,
    28165, 27337, 26581, 25886, 25242, 24643, 24082, 23556, 23059, 22590,
    22144, 21720, 21316, 20930, 20561, 20206, 19865, 19538, 19222, 18917,
    18622, 18338, 18062, 17795, 17535, 17283, 17039, 16801, 16569, 16344,
    16124, 15909, 15700, 15495, 15296, 15101, 14910, 14723, 14540, 14361,
    14185, 14013, 13845, 13679, 13517, 13358, 13201, 13047, 12896, 12748,
    12602, 12458, 12317, 12178, 12041, 11907, 11774, 11643, 11515, 11388,
    11263, 11140, 11018, 10898, 10780, 10664, 10549, 10435, 10323, 10212,
    10103, 9995, 9889, 9783, 9679, 9576, 9475, 9374, 9275, 9177,
    9080, 8984, 8889, 8795, 8702, 8610, 8519, 8429, 8340, 8252,
    8165, 8078, 7993, 7908, 7824, 7741, 7659, 7577, 7496, 7416,
    7337, 7258, 7180, 7103, 7027, 6951, 6876, 6801, 6727, 6654,
    6581, 6509, 6438, 6367, 6296, 6227, 6157, 6089, 6021, 5953,
    5886, 5819, 5753, 5688, 5623, 5558, 5494, 5430, 5367, 5305,
    5242, 5180, 5119, 5058, 4998, 4937, 4878, 4818, 4760, 4701,
    4643, 4585, 4528, 4471, 4414, 4358, 4302, 4247, 4192, 4137,
    4082, 4028, 3974, 3921, 3868, 3815, 3763, 3710, 3659, 3607,
    3556, 3505, 3454, 3404, 3354, 3304, 3255, 3205, 3156, 3108,
    3059, 3011, 2963, 2916, 2868, 2821, 2775, 2728, 2682, 2636,
    2590, 2544, 2499, 2454, 2409, 2364, 2320, 2275, 2231, 2188,
    2144, 2101, 2058, 2015, 1972, 1930, 1887, 1845, 1804, 1762,
    1720, 1679, 1638, 1597, 1557, 1516, 1476, 1436, 1396, 1356,
    1316, 1277, 1238, 1199, 1160, 1121, 1083, 1044, 1006, 968,
    930, 893, 855, 818, 780, 743, 707, 670, 633, 597,
    561, 524, 488, 453, 417, 381, 346, 311, 276, 241,
    206, 171, 137, 102, 68, 34, 0,};

namespace {

char const row_open_1[] = "<tr class=\"dual_row1\">";
char const row_open_2[] = "<tr class=\"dual_row2\">";
char const row_close[] = "</tr>\r\n";

}  // namespace

// The result is built in a separate text and the search resumes behind each marker, so a
// replacement that itself holds the marker cannot cause an endless loop.
void replace_image_placeholder(str& text, char letter, str const& replacement) {
  char const marker[3] = {'$', letter, 0};
  int32_t at = text.find(str(marker));
  if (at < 0) return;
  str out;
  int32_t from = 0;
  while (at >= 0) {
    out += text.substr(from, at - from);
    out += replacement;
    from = at + 2;
    at = -1;
    for (int32_t i = from; i + 1 < text.length(); i++)
      if (text[i] == '$' && text[i + 1] == static_cast<unsigned char>(letter)) {
        at = i;
        break;
      }
  }
  out += text.substr_from(from);
  text = out;
}

str html_table_rows(row_map const& rows, bool alternate) {
  str edit = get_setting(setting::html_edit_transparent);
  str remove = get_setting(setting::html_delete_transparent);
  str copy = get_setting(setting::html_copy_transparent);
  str out;
  bool first_class = true;
  for (auto const& [key, cells] : rows) {
    out += alternate && first_class ? row_open_1 : row_open_2;
    // The map is const and the placeholders are replaced in place, so each row works on its own
    // copy.
    str row = cells;
    replace_image_placeholder(row, 'e', edit);
    replace_image_placeholder(row, 'd', remove);
    replace_image_placeholder(row, 'c', copy);
    out += row;
    out += row_close;
    if (alternate) first_class = !first_class;
  }
  return out;
}

// One pass from left to right: "$$1" gives the text "$1", because the second "$" is used up with
// the first and the "1" is then ordinary text.
str fill_row_template(str const& row_template, str const& first, str const& second) {
  str out;
  int32_t n = row_template.length(), from = 0;
  for (int32_t i = 0; i < n; i++) {
    if (row_template[i] != '$') continue;
    out += row_template.substr(from, i - from);
    unsigned char next = i + 1 < n ? row_template[i + 1] : 0;
    if (next == '1')
      out += first;
    else if (next == '2')
      out += second;
    else if (next == '$')
      out += '$';
    i++;  // the character after the "$" is used up, whatever it was
    from = i + 1;
  }
  // After a "$" at the very end, from is n + 1, so this test also keeps substr_from inside the
  // template.
  if (from < n) out += row_template.substr_from(from);
  return out;
}

str level_db_text(str const& level) {
  if (level.is_empty()) return str();
  int l = level.to_int();
  int v;
  // Both limits keep the index in range: -16 would give b = -1, and 4096 would read entry 257.
  if (l <= -16) {
    v = decibel_table[0] / 100;
  } else if (l >= 4096) {
    v = 0;
  } else {
    // From -15 to -1 the step is 0 and f negative: the line through entries 0 and 1 goes on.
    int b = l / 16, f = l % 16;
    // Linear interpolation; 1600 is 16 for the weights times 100 from thousandths to tenths. Level
    // 1000 gives b = 62 and f = 8, so (12317 * 8 + 12178 * 8) / 1600 = 122, shown as " (-12.2)".
    v = int((int64_t(decibel_table[b]) * (16 - f) + int64_t(decibel_table[b + 1]) * f) / 1600);
  }
  if (v > 0) return str_format(" (-%d.%d)", v / 10, v % 10);
  // Level 4095 already comes down to 0 here and shows " (0.0)" without a minus sign.
  return str_format(" (%d.%d)", -v / 10, -v % 10);
}

// Only the field is lowered, so the caller must pass the filter in lower case: "Ab" is not found
// in "abc".
bool matches_filter(str const& filter, str const& field) {
  if (filter.is_empty()) return true;
  return field.to_lower().find(filter) >= 0;
}
