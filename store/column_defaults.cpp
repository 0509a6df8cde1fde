#include "store/column_defaults.h"

#include <cstring>

namespace {

struct empty_meaning {
  char const* table_name;
  char const* column;
  char const* value;
};

// Each line follows the code that reads the column: "mb_enable" is on unless "false", the
// voicemail mail goes out only for "plain" or "attach", the attendant asks for confirmation
// unless "verify" is "false", and so on.
empty_meaning const meanings[] = {
    {"extensions", "mb_enable", "true"},     {"extensions", "name_use", "false"},
    {"extensions", "dnd", "false"},          {"extensions", "block_cid", "false"},
    {"extensions", "anonymous", "false"},    {"extensions", "email_missed", "true"},
    {"extensions", "email_all", "false"},    {"extensions", "email_status", "true"},
    {"extensions", "cell_mwi", "false"},     {"extensions", "cell_hunt", "false"},
    {"extensions", "cell_acd", "false"},     {"extensions", "admin", "false"},
    {"extensions", "email_vmail", "none"},   {"extensions", "vmail_option", "keep"},
    {"attendants", "se", "true"},            {"attendants", "sd", "true"},
    {"attendants", "sl", "true"},            {"attendants", "verify", "true"},
    {"acds", "rec", "false"},               {"acds", "algorithm", "random"},
    {"callingcards", "block_cid", "false"}, {"srvflags", "state", "false"},
};

}  // namespace

str empty_column_meaning(str const& table_name, str const& column) {
  for (empty_meaning const& m : meanings)
    if (table_name.equals_cstr(m.table_name) && column.equals_cstr(m.column)) return str(m.value);
  return str();
}

str column_value_in_effect(str const& table_name, str const& column, str const& stored) {
  if (!stored.is_empty()) return stored;
  return empty_column_meaning(table_name, column);
}

bool posted_value_keeps_cell(str const& table_name, str const& column, str const& stored,
                             str const& posted) {
  if (!stored.is_empty() || posted.is_empty()) return false;
  str meaning = empty_column_meaning(table_name, column);
  return !meaning.is_empty() && meaning == posted;
}
